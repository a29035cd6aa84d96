/*
 * Applies owner, group, permission bits and modification time to an open descriptor. Each field is
 * compared against a stat snapshot, so only fields that differ are changed. Ownership goes first
 * and mode after it, because changing the owner can clear set-id bits; the mode is rewritten when
 * set-id bits are wanted after an ownership change. Times come last, and the access time is left
 * as it is. Each change call falls back to the handle form when the descriptor refuses it with
 * EBADF.
 */
#include "fsops/metadata_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault_points.h"
#include "platform/fs.h"

namespace vez {
namespace {

using namespace metadata_flag;

// Permission, set-user-ID, set-group-ID and sticky bits.
constexpr uint32_t kModeBits = 07777;

// An O_PATH handle refuses fchmod, fchown and futimens with EBADF; the
// handle forms reach the same object without needing access to it.
int change_owner(int fd, uid_t owner, gid_t group) {
  if (platform::injected_fault(platform::FsCall::kChown)) return -1;
  int r = ::fchown(fd, owner, group);
  if (r == -1 && errno == EBADF) r = platform::chown_handle(fd, owner, group);
  return r;
}

int change_mode(int fd, mode_t mode) {
  if (platform::injected_fault(platform::FsCall::kChmod)) return -1;
  int r = ::fchmod(fd, mode);
  if (r == -1 && errno == EBADF) r = platform::chmod_handle(fd, mode);
  return r;
}

int change_times(int fd, const struct timespec times[2]) {
  if (platform::injected_fault(platform::FsCall::kSetTimes)) return -1;
  int r = ::futimens(fd, times);
  if (r == -1 && errno == EBADF) r = platform::set_times_handle(fd, times);
  return r;
}

}  // namespace

Status apply_metadata_to_descriptor(int fd, const FileMetadata& meta, MetadataFlags flags,
                                    const struct stat& current) {
  bool group_differs = (flags & kGroup) && current.st_gid != meta.gid;
  // The owner is changed only when kOwnerRequired is set or the process runs as root; otherwise it
  // is skipped without an error.
  bool owner_change = (flags & kOwner) && current.st_uid != meta.uid &&
                      ((flags & kOwnerRequired) || ::geteuid() == 0);

  bool ownership_changed = false;
  if (owner_change) {
    // A group of -1 tells fchown to leave the group unchanged.
    gid_t group = group_differs ? static_cast<gid_t>(meta.gid) : static_cast<gid_t>(-1);
    if (change_owner(fd, meta.uid, group) == -1) return fail_os(errno);
    ownership_changed = true;
  } else if (group_differs) {
    if (change_owner(fd, static_cast<uid_t>(-1), meta.gid) == -1) {
      int code = errno;
      // A group change refused with EPERM or EACCES is skipped unless kGroupRequired is set.
      bool refused = code == EPERM || code == EACCES;
      if (!refused || (flags & kGroupRequired)) return fail_os(code);
    } else {
      ownership_changed = true;
    }
  }

  if (flags & (kPermissions | kReceiverMode)) {
    uint32_t wanted = meta.mode & kModeBits;
    bool differs = wanted != (current.st_mode & kModeBits);
    // Example: wanted mode 04755 after a chown is written again even when the snapshot showed
    // 04755.
    bool restore_set_id = ownership_changed && (wanted & (S_ISUID | S_ISGID));
    if (differs || restore_set_id) {
      if (platform::retry_eintr([&] { return change_mode(fd, wanted); }) == -1) {
        return fail_os(errno);
      }
    }
  }

  if (flags & kTimes) {
    bool differs = current.st_mtim.tv_sec != meta.mtime ||
                   static_cast<uint32_t>(current.st_mtim.tv_nsec) != meta.mtime_nsec;
    if (differs) {
      struct timespec times[2];
      // UTIME_OMIT leaves the access time unchanged, so only the modification time is set.
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(meta.mtime);
      times[1].tv_nsec = static_cast<long>(meta.mtime_nsec);
      if (change_times(fd, times) == -1) return fail_os(errno);
    }
  }
  return {};
}

Status apply_metadata_to_open_file(int fd, const FileMetadata& meta, MetadataFlags flags) {
  // With no applicable flag set, the function returns before calling fstat.
  if ((flags & METADATA_APPLY_MASK) == 0) return {};
  struct stat current {};
  if (::fstat(fd, &current) == -1) return fail_os(errno);
  return apply_metadata_to_descriptor(fd, meta, flags, current);
}

}  // namespace vez
