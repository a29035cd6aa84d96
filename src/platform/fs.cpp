/*
 * Thin Linux wrappers around renames, clones, statx attributes, extended attributes, ACLs,
 * handle-based metadata changes and OFD locks. The rename and fsync wrappers first ask
 * injected_fault, so a test hook can fail them with errno already set. The second half opens a
 * directory beneath a base descriptor. It uses openat2 where the kernel has it and otherwise walks
 * component by component with openat. A process-wide flag remembers once openat2 has proved
 * unavailable.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/fault_points.h"

namespace vez::platform {

// Only ENOTDIR is reconsidered: if lstat of the name shows a symbolic link, ELOOP is returned.
int refused_link_errno(int dir_fd, const char* name, int code) {
  if (code != ENOTDIR) return code;
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return code;
}

int rename_exchange_at(int from_dir, const char* from, int to_dir, const char* to) {
  // On an injected fault the hook has already set errno, and no rename is made.
  if (injected_fault(FsCall::kRename)) return -1;
  return ::renameat2(from_dir, from, to_dir, to, RENAME_EXCHANGE);
}

int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (injected_fault(FsCall::kRename)) return -1;
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

int clone_file(int dst, int src) { return ::ioctl(dst, FICLONE, src); }

bool clone_errno_is_unsupported(int code) {
  return code == EOPNOTSUPP || code == ENOTSUP || code == EXDEV || code == EINVAL ||
         code == ENOTTY || code == ENOSYS;
}

// Linear search of a fixed table; a number not in it yields "unknown".
std::string_view filesystem_type_name(uint64_t magic) {
  struct Entry {
    uint64_t magic;
    std::string_view name;
  };
  static constexpr Entry kNames[] = {
      {EXT4_SUPER_MAGIC, "ext4"},  // ext2 and ext3 share the number
      {BTRFS_SUPER_MAGIC, "btrfs"},
      {XFS_SUPER_MAGIC, "xfs"},
      {TMPFS_MAGIC, "tmpfs"},
      {RAMFS_MAGIC, "ramfs"},
      {OVERLAYFS_SUPER_MAGIC, "overlay"},
      {NFS_SUPER_MAGIC, "nfs"},
      {SMB2_SUPER_MAGIC, "smb2"},
      {CIFS_SUPER_MAGIC, "cifs"},
      {F2FS_SUPER_MAGIC, "f2fs"},
      {0xca451a4e, "bcachefs"},
      {0x2fc12fc1, "zfs"},
      {0x7461636f, "ocfs2"},
      {0x65735546, "fuse"},
      {SQUASHFS_MAGIC, "squashfs"},
      {ISOFS_SUPER_MAGIC, "iso9660"},
      {MSDOS_SUPER_MAGIC, "vfat"},
      {EXFAT_SUPER_MAGIC, "exfat"},
      {0x5346544e, "ntfs"},
      {0x482b, "hfsplus"},
      {PROC_SUPER_MAGIC, "proc"},
      {SYSFS_MAGIC, "sysfs"},
      {DEVPTS_SUPER_MAGIC, "devpts"},
      {CGROUP2_SUPER_MAGIC, "cgroup2"},
  };
  for (const auto& e : kNames) {
    if (e.magic == magic) return e.name;
  }
  return "unknown";
}

Result<std::string> filesystem_type_name_of(int fd) {
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return fail_last_os();
  return std::string(filesystem_type_name(static_cast<uint64_t>(st.f_type)));
}

// Matches names from filesystem_type_name, so "ext4", "tmpfs" and "unknown" answer false.
bool filesystem_can_clone(std::string_view type_name) {
  return type_name == "btrfs" || type_name == "xfs" || type_name == "bcachefs" ||
         type_name == "ocfs2" || type_name == "zfs" || type_name == "nfs" || type_name == "smb2" ||
         type_name == "cifs" || type_name == "overlay";
}

Result<FileAttributes> file_attributes(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, 0, &sx) != 0) return fail_last_os();
  FileAttributes a;
  // Only bits listed in stx_attributes_mask are trusted. An attribute the file system does not
  // report reads as false.
  auto known = [&](uint64_t bit) { return (sx.stx_attributes_mask & bit) != 0; };
  auto set = [&](uint64_t bit) { return known(bit) && (sx.stx_attributes & bit) != 0; };
  a.compressed = set(STATX_ATTR_COMPRESSED);
  a.immutable = set(STATX_ATTR_IMMUTABLE);
  a.append_only = set(STATX_ATTR_APPEND);
  return a;
}

Result<std::vector<std::string>> list_extended_attributes(int fd) {
  // Asks for the size, then fills. ERANGE on the fill means the list grew in between, so the size
  // is asked again.
  for (;;) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return fail_last_os();
    if (size == 0) return std::vector<std::string>{};
    std::string buf(static_cast<size_t>(size), '\0');
    ssize_t got = ::flistxattr(fd, buf.data(), buf.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 0) return fail_last_os();
    buf.resize(static_cast<size_t>(got));
    std::vector<std::string> names;
    size_t start = 0;
    // Splits on NUL and skips empty pieces: "user.a\0user.b\0" gives two names.
    while (start < buf.size()) {
      size_t end = buf.find('\0', start);
      if (end == std::string::npos) end = buf.size();
      if (end > start) names.emplace_back(buf.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }
}

int remove_extended_attribute(int fd, const char* name) { return ::fremovexattr(fd, name); }

bool is_user_extended_attribute(std::string_view name) { return name.starts_with("user."); }

// Goes through the /proc/self/fd path so that an O_PATH descriptor can be queried.
int directory_has_default_acl(int dir_fd) {
  std::string path = proc_fd_path(dir_fd);
  ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_default", nullptr, 0);
  // A present but empty attribute counts as no default ACL.
  if (n >= 0) return n > 0 ? 1 : 0;
  if (errno == ENODATA || errno == EOPNOTSUPP) return 0;
  return -1;
}

int chmod_handle(int fd, mode_t mode) { return ::chmod(proc_fd_path(fd).c_str(), mode); }

int chown_handle(int fd, uid_t owner, gid_t group) {
  return ::fchownat(fd, "", owner, group, AT_EMPTY_PATH);
}

int set_times_handle(int fd, const struct timespec times[2]) {
  return ::utimensat(AT_FDCWD, proc_fd_path(fd).c_str(), times, 0);
}

ssize_t readlink_handle(int fd, char* buf, size_t size) { return ::readlinkat(fd, "", buf, size); }

// O_NONBLOCK applies only to the open itself, so that a FIFO does not wait for a writer. It is
// cleared before returning.
int open_state_file(const char* path, int flags, mode_t mode) {
  const int fd = retry_eintr(
      [&] { return ::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode); });
  if (fd < 0) return -1;
  const int status = ::fcntl(fd, F_GETFL);
  // errno is saved across close so the caller sees the fcntl failure.
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

// The zeroed l_start and l_len cover the whole file. F_OFD_SETLK fails at once instead of waiting.
int lock_file_shared(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  return retry_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); });
}

// A write-lock probe conflicts with any lock held by another description. This description's own
// locks never conflict, so they are not reported.
int file_lock_held_elsewhere(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (retry_eintr([&] { return ::fcntl(fd, F_OFD_GETLK, &lock); }) != 0) return -1;
  return lock.l_type == F_UNLCK ? 0 : 1;
}

int full_fsync(int fd) { return injected_fault(FsCall::kSync) ? -1 : ::fsync(fd); }

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }


namespace {

constexpr int kReadDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// Longest stretch of a path handed to the kernel in one call (below PATH_MAX).
constexpr size_t kStretch = 3072;

// Shared by all threads, set on ENOSYS or EPERM and never cleared. Relaxed order is enough, since
// a stale false costs only one more failing call.
std::atomic<bool> openat2_missing{false};

// openat2 with no symbolic link and no escape; -2 when the kernel lacks it.
int open_stretch_kernel(int dir_fd, const std::string& stretch, int flags) {
  if (openat2_missing.load(std::memory_order_relaxed)) return -2;
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // Refuses every symbolic link and /proc magic link, and any step outside dir_fd through ".." or
  // an absolute path.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, dir_fd, stretch.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    // A rename racing the walk; try again, then walk by component.
    if (errno == EAGAIN && tries < 3) continue;
    // EPERM is treated like a missing syscall. EAGAIN left after three retries falls back for this
    // call only, without setting the flag.
    if (errno == ENOSYS || errno == EPERM || errno == EAGAIN) {
      if (errno != EAGAIN) openat2_missing.store(true, std::memory_order_relaxed);
      return -2;
    }
    return -1;
  }
}

// Intermediate components open as O_PATH | O_NOFOLLOW directories, so a link among them fails.
// Each descriptor is closed once the next one is open, and dir_fd itself is never closed.
int open_stretch_by_component(int dir_fd, std::string_view stretch, int final_flags) {
  int current = dir_fd;
  size_t start = 0;
  for (;;) {
    size_t end = stretch.find('/', start);
    const bool last = end == std::string_view::npos;
    std::string name(stretch.substr(start, last ? std::string_view::npos : end - start));
    int flags = last ? final_flags : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int next = retry_eintr([&] { return ::openat(current, name.c_str(), flags); });
    // Saved before close, which may overwrite errno.
    const int saved = errno;
    if (current != dir_fd) ::close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (last) return next;
    current = next;
    start = end + 1;
  }
}

}  // namespace

int open_directory_beneath(int dir_fd, std::string_view relative) {
  if (relative.empty()) return retry_eintr([&] { return ::openat(dir_fd, ".", kReadDirectory); });
  int current = dir_fd;
  while (!relative.empty()) {
    size_t cut = relative.size();
    // A long path is cut at the last '/' within the first kStretch bytes. For a 5000-byte path
    // with '/' at 3000, the stretches are 3000 and 1999 bytes. With no such '/', or only one at
    // offset 0, the result is ENAMETOOLONG.
    if (cut > kStretch) {
      cut = relative.rfind('/', kStretch);
      if (cut == std::string_view::npos || cut == 0) {
        errno = ENAMETOOLONG;
        if (current != dir_fd) ::close(current);
        return -1;
      }
    }
    const bool last = cut == relative.size();
    const std::string stretch(relative.substr(0, cut));
    // Only the final stretch gets the read flags; earlier stretches are search-only O_PATH
    // handles.
    const int flags = last ? kReadDirectory : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int next = open_stretch_kernel(current, stretch, flags);
    // -2 means openat2 is unusable, so this stretch is walked one component at a time.
    if (next == -2) next = open_stretch_by_component(current, stretch, flags);
    const int saved = errno;
    if (current != dir_fd) ::close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    current = next;
    // Skips the '/' at the cut.
    relative = last ? std::string_view() : relative.substr(cut + 1);
  }
  return current;
}

}  // namespace vez::platform
