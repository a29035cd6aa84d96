// Giving a file or directory its metadata: permission bits, owner, group
// and modification time, on an object the caller already holds open.
//
// apply_metadata_to_descriptor compares with the status the caller took of
// the same descriptor just before and changes only what differs and what
// the flags ask for, in this order: owner and group (one fchown), mode,
// modification time (the access time is never changed). An object whose
// metadata already matches gets no system call at all, so its change time
// stays as it was. The descriptor may be of any access mode, an O_PATH
// handle included; it is never opened, closed or stat'ed here.
//
// Rules:
// - the owner is changed only with kOwner, when the process runs as uid 0
//   or kOwnerRequired is set, and the uid differs; the group rides along in
//   the same fchown when kGroup is set and the gid differs;
// - otherwise a group-only fchown is made with kGroup when the gid differs;
//   its permission failure (EPERM, EACCES) is ignored unless
//   kGroupRequired is set, and then the object counts as unchanged;
// - the mode (mode & 07777) is applied with kPermissions or kReceiverMode
//   when it differs, or when the ownership step changed the object and the
//   mode carries setuid or setgid (chown clears them);
// - the time is applied with kTimes when seconds or nanoseconds differ.
// The first failing call ends the work with its plain OS error (callers add
// their context); what was applied before stays applied.
//
// Thread-safe: nothing is shared.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "base/error.h"
#include "base/metadata_flags.h"

namespace vez {

// The metadata a request carries for one object.
struct FileMetadata {
  uint32_t mode = 0;  // only mode & 07777 is ever applied
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime = 0;
  uint32_t mtime_nsec = 0;
};

// Applies `meta` under `flags` to `fd`, comparing with `current` (fstat of
// `fd` taken by the caller). Returns the plain OS error of the first
// failing call.
Status apply_metadata_to_descriptor(int fd, const FileMetadata& meta, MetadataFlags flags,
                                    const struct stat& current);

// Returns at once when no bit of METADATA_APPLY_MASK is set; otherwise
// fstat (its plain OS error) and apply_metadata_to_descriptor.
Status apply_metadata_to_open_file(int fd, const FileMetadata& meta, MetadataFlags flags);

}  // namespace vez
