// The Linux forms of the file-system calls the confined file layer was
// designed around: search-only and event-only descriptors, swap and
// exclusive renames, copy-on-write clones, file-system type names, inode
// attributes, user extended attributes, default ACLs, and metadata changes
// through handles that grant neither read nor write access.
//
// Unless a function says otherwise it returns what the system call returns
// (0 or a descriptor on success, -1 with errno set on failure) and makes the
// call once; callers that repeat a call on EINTR wrap it in retry_eintr().
// Every descriptor opened here is close-on-exec. All functions may be called
// from any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez::platform {

// A directory opened for search only (lookups beneath it), needing no read
// permission on it: O_PATH | O_DIRECTORY.
inline constexpr int kOpenSearch = O_PATH | O_DIRECTORY;
// A handle on any object for fstat and metadata changes, needing neither
// read nor write permission on it. With O_NOFOLLOW it opens a symbolic link
// itself instead of failing, so callers that must refuse links check the
// type of what they got.
inline constexpr int kOpenMetadataHandle = O_PATH;
// A handle on a symbolic link itself, for readlink_handle().
inline constexpr int kOpenLinkHandle = O_PATH | O_NOFOLLOW;

// Calls `fn` again while it fails with EINTR; returns its last result.
template <typename Fn>
auto retry_eintr(Fn&& fn) {
  for (;;) {
    auto r = fn();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

// Opens the file at `path` for a small state file's reader or locker:
// without following a final symbolic link, close-on-exec, with no
// controlling terminal, and without waiting on what the path names (a FIFO
// opens at once instead of blocking until a writer comes), so the caller's
// type check can refuse anything that is not a regular file. `flags` holds
// the access mode and O_CREAT or O_EXCL as needed. The descriptor is
// switched back to blocking I/O before it is returned. A descriptor, or -1
// with errno as open(2) sets it.
int open_state_file(const char* path, int flags, mode_t mode = 0600);

// The errno to report for a failed no-follow directory open of `name`
// beneath `dir_fd` (AT_FDCWD for a path): Linux refuses a symbolic link
// under O_DIRECTORY | O_NOFOLLOW with ENOTDIR; this answers ELOOP for a
// link, as every other no-follow open does, and `code` otherwise.
int refused_link_errno(int dir_fd, const char* name, int code);

// Opens the directory `relative` beneath `dir_fd` for reading, following
// no symbolic link on the way and never leaving `dir_fd` (one openat2 call
// per stretch of the path where the kernel has it, one openat per
// component otherwise). `relative` is "/"-separated without empty, "." or
// ".." components; the empty text opens `dir_fd` itself. Returns the new
// close-on-exec descriptor, or -1 with errno (ELOOP or ENOTDIR for a link,
// ENOENT, EACCES, ...).
int open_directory_beneath(int dir_fd, std::string_view relative);

// Exchanges two names atomically (renameat2 RENAME_EXCHANGE). EINVAL means
// the file system cannot.
int rename_exchange_at(int from_dir, const char* from, int to_dir, const char* to);
// Renames only when the target name is free (renameat2 RENAME_NOREPLACE):
// EEXIST when it is taken, EINVAL when the file system cannot.
int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to);

// Makes `dst` (a regular file open for writing) share all of `src`'s data
// extents (ioctl FICLONE). Made once, never repeated.
int clone_file(int dst, int src);
// True for the errno values with which a clone is refused because the file
// systems cannot share extents between these two files (ext4, tmpfs, two
// devices, a reflink-less XFS).
bool clone_errno_is_unsupported(int code);

// The name of the file-system type of a statfs f_type magic number
// ("ext4", "btrfs", "xfs", "tmpfs", ...), or "unknown".
std::string_view filesystem_type_name(uint64_t magic);
// fstatfs of `fd` (an O_PATH descriptor is fine) and the type's name.
Result<std::string> filesystem_type_name_of(int fd);
// True for file systems that can share extents between files (FICLONE).
bool filesystem_can_clone(std::string_view type_name);

// Inode attributes from statx: what a source file's flags say about
// cloning it.
struct FileAttributes {
  bool compressed = false;   // the file system compresses its data
  bool immutable = false;    // may not change (a super-user flag)
  bool append_only = false;  // may only grow (a super-user flag)
};
Result<FileAttributes> file_attributes(int fd);

// The names of the extended attributes of `fd` (which must not be an O_PATH
// descriptor), in list order. Failure: the plain OS error.
Result<std::vector<std::string>> list_extended_attributes(int fd);
// fremovexattr.
int remove_extended_attribute(int fd, const char* name);
// True for names in the "user." namespace: the only ones this program
// copies or strips (never "security.", "system." or "trusted.").
bool is_user_extended_attribute(std::string_view name);

// Whether the directory behind `dir_fd` (O_PATH is fine) carries a default
// ACL, which new entries inherit. 1 yes, 0 no (including a file system
// without ACLs), -1 with errno on another failure.
int directory_has_default_acl(int dir_fd);

// Metadata changes through a handle that may be an O_PATH descriptor of a
// non-link object. chmod and the times go through /proc/self/fd/N, the owner
// through fchownat(AT_EMPTY_PATH). `times` as for utimensat; nullptr means
// now.
int chmod_handle(int fd, mode_t mode);
int chown_handle(int fd, uid_t owner, gid_t group);
int set_times_handle(int fd, const struct timespec times[2]);

// readlinkat(fd, "") on a handle opened with kOpenLinkHandle.
ssize_t readlink_handle(int fd, char* buf, size_t size);

// Flushes a file's data and metadata to stable storage (the strongest
// flush Linux offers for one file: fsync).
int full_fsync(int fd);

// "/proc/self/fd/N".
std::string proc_fd_path(int fd);

// Whole-file locks owned by the open file description (not the process),
// so they last while any duplicate of the descriptor is open, vanish when
// the last one closes or the process dies, and conflict between two opens
// of one file even within one process.
// Takes a shared lock without waiting; `fd` must be open for reading. 0, or
// -1 with errno (EAGAIN: another description holds an exclusive lock).
int lock_file_shared(int fd);
// 1 when another open file description holds any lock on the file, 0 when
// none does, -1 with errno when the kernel cannot tell.
int file_lock_held_elsewhere(int fd);

}  // namespace vez::platform
