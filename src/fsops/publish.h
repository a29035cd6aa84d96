// Staged publication and swap replacement beneath a ConfinedRoot.
//
// A file is written under a staging name beside its target and then
// published under its final name; an existing special file or link that
// must change is replaced through a swap sidecar. The rules every operation
// keeps:
// - every step works on (parent descriptor, name) pairs; no link is
//   followed;
// - the staged object is identified by the device and inode the caller took
//   from its own open descriptor, and must still be that singly-linked
//   regular file when publication starts;
// - the replacing forms never leave the final name missing (one rename,
//   link or exchange puts the new object there);
// - the checked forms remove an old object only after proving by device
//   and inode that the name holds exactly what was inspected; when that
//   proof fails they stop with an error and remove nothing.
// The root path is refused with "operation requires a descendant path".
// Errors keep the OS error innermost. The operations may run concurrently
// on one root; they share only the process-wide sidecar counter.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fsops/partial_names.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"

namespace vez {

// The device and inode of an object, from fstat of the caller's own
// descriptor (staged files) or from its inspection (destinations).
struct ObjectIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// A change time (ctime seconds and nanoseconds) expected at a destination.
struct ChangeTime {
  int64_t sec = 0;
  uint32_t nsec = 0;
};

// Renames the staged file onto the final name, replacing whatever
// non-directory is there. "publish confined path {final}".
Status publish_confined_path(const ConfinedRoot& root, const RelativePath& staged,
                             const RelativePath& final_path, ObjectIdentity staged_identity);
// Publishes only when the final name is free (a no-replace rename; where
// the file system cannot, hard link, check and unlink of the staged name);
// never replaces anything. "publish new confined path {} as {}" (EEXIST
// when taken: the name keeps what is there, the staged file stays);
// "confined staged path {} changed during publication"; "remove staged
// confined path {}". After a failure past the link the file may have both
// names.
Status publish_new_confined_path(const ConfinedRoot& root, const RelativePath& staged,
                                 const RelativePath& final_path, ObjectIdentity staged_identity);
// Replaces exactly the inspected non-directory at the final name (device,
// inode and, when given, change time; a regular file, or a symlink or
// special file that becomes a file) by exchanging the two names, then
// removes the displaced object. "confined destination {} changed before
// publication" changes nothing; "atomically publish confined path {}";
// after the exchange "confined staged path {} changed during publication",
// "confined destination {} changed during publication" and "remove
// displaced confined path {}" remove nothing more.
Status swap_publish_confined_path(const ConfinedRoot& root, const RelativePath& staged,
                                  const RelativePath& final_path, ObjectIdentity staged_identity,
                                  ObjectIdentity expected_destination,
                                  std::optional<ChangeTime> expected_ctime);
// Replaces the existing non-directory at `path` by a new symbolic link
// through a sidecar, without identity checks. "cannot replace directory {}
// with a non-directory"; "publish replacement for {}" (the sidecar is
// removed again).
Status replace_with_swap_sidecar(const ConfinedRoot& root, const RelativePath& path,
                                 std::string_view symlink_target);
// Same, with a special file made by mknodat(mode, device).
Status replace_node_with_swap_sidecar(const ConfinedRoot& root, const RelativePath& path,
                                      mode_t mode, dev_t device);
// Replaces exactly the inspected non-directory (a special file, symlink or
// regular file of any type) by a new special file of `mode` and removes the
// old: "confined destination {} changed before replacement", "cannot
// replace directory {} with a non-directory" (nothing changed), "confined
// replacement for {} is not safe", "atomically
// replace confined path {}", "confined replacement for {} changed during
// replacement", "confined destination {} changed during replacement",
// "remove replaced confined path {}".
Status swap_replace_confined_node(const ConfinedRoot& root, const RelativePath& path, mode_t mode,
                                  dev_t device, ObjectIdentity expected);
// Same with a new symbolic link to `symlink_target`.
Status swap_replace_confined_symlink(const ConfinedRoot& root, const RelativePath& path,
                                     std::string_view symlink_target, ObjectIdentity expected);

// Creates an object under a fresh sidecar name in `dir_fd` with `create`
// (called as create(dir_fd, name), returning 0 or -1 with errno), trying up
// to 32 names. Returns the name used. "create replacement sidecar" for a
// failure other than EEXIST; "could not allocate a replacement sidecar
// name" after 32 names were taken.
template <typename Create>
Result<std::string> allocate_swap_sidecar(int dir_fd, Create&& create);

// What remove_entry_aside found.
struct AsideRemoval {
  enum class Outcome : unsigned char {
    kRemoved,  // the expected object was at the name and is gone
    kAbsent,   // nothing was at the name
    kChanged,  // another object was there (or it could not be inspected): kept
  };
  Outcome outcome = Outcome::kRemoved;
  std::optional<PathStat> found;       // kChanged: the object at the name, when it could be inspected
  std::optional<std::string> left_at;  // kChanged: its sidecar name when it could not be moved back
};

// The one way an inspected entry is removed: `name` beneath `dir_fd` is
// first renamed, never replacing, to a fresh sidecar name in the same
// directory, inspected there, and unlinked there (removed as a directory
// when `directory`) only when it still has the device, inode and file type
// of `expected`; any other object is renamed back. An object that takes the
// name after the move is never touched, and nothing is removed by a name
// that was checked earlier. Errors: the plain OS error of the move or of
// the unlink (ENOTEMPTY for a directory that gained entries), the latter
// with "the object was left at {sidecar}" when the object could not be
// moved back; "could not allocate a replacement sidecar name".
Result<AsideRemoval> remove_entry_aside(int dir_fd, const char* name, const PathStat& expected,
                                        bool directory);

// ---------------------------------------------------------------------------

namespace publish_detail {
inline constexpr int kSidecarAttempts = 32;
Error sidecar_create_error(int code);
Error sidecar_exhausted_error();
}  // namespace publish_detail

template <typename Create>
Result<std::string> allocate_swap_sidecar(int dir_fd, Create&& create) {
  for (int attempt = 0; attempt < publish_detail::kSidecarAttempts; ++attempt) {
    std::string name = next_swap_sidecar_name();
    int r;
    do {
      r = create(dir_fd, name.c_str());
    } while (r == -1 && errno == EINTR);
    if (r == 0) return name;
    if (errno != EEXIST) return std::unexpected(publish_detail::sidecar_create_error(errno));
  }
  return std::unexpected(publish_detail::sidecar_exhausted_error());
}

}  // namespace vez
