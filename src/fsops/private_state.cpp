/*
 * Keeps small private state files in directories that must belong to the effective user with mode
 * 0700, and reads private files only when they are regular, owned by that user and of bounded
 * size. Writes never change a file in place: write_through_temporary creates a fresh temporary
 * beside the target, writes and flushes it, renames it over the target and flushes the directory.
 * write_private_state_locked fixes the order of a guarded write: check the directory, open it,
 * take an exclusive flock, then write. The lock lasts while the directory descriptor stays open.
 */
#include "fsops/private_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "fsops/path_text.h"
#include "platform/fd_io.h"
#include "platform/fs.h"

namespace vez {
namespace {

using platform::retry_eintr;

constexpr const char* kPathHasNul = "path contains a NUL byte";

// A name must be one non-empty component other than "." or "..", with no NUL, which would cut
// short the C string passed to openat.
Status validate_state_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail("invalid private state filename");
  }
  if (name.find('\0') != std::string_view::npos) return fail("private state filename contains NUL");
  return {};
}

using platform::write_all;

Status fsync_plain(int fd) {
  if (retry_eintr([&] { return platform::full_fsync(fd); }) != 0) return fail_last_os();
  return {};
}

// Holds the error contexts for the three failing steps and the mode for the new file;
// set_exact_mode applies that mode again with fchmod, since the mode given to openat is reduced by
// the umask.
struct AtomicWrite {
  std::string_view temp_prefix;
  const char* entropy_context;
  const char* create_context;
  const char* publish_context;
  mode_t create_mode;
  bool set_exact_mode;
};

// Writes `bytes` under a fresh temporary name, flushes, renames it over
// `name` and flushes the directory; removes the temporary on failure.
Status write_through_temporary(int dir_fd, std::string_view name, std::string_view bytes,
                               const AtomicWrite& how) {
  uint64_t random = 0;
  if (::getentropy(&random, sizeof random) != 0) return fail_last_os(how.entropy_context);
  // For example ".vez-write-4242-1234567"; O_EXCL below makes a name collision fail rather than
  // reuse an existing file.
  std::string temp = fmt::format("{}{}-{}", how.temp_prefix, ::getpid(), random);
  VEZ_TRY(validate_state_name(temp));
  std::string target(name);
  int fd = retry_eintr([&] {
    return ::openat(dir_fd, temp.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    how.create_mode);
  });
  if (fd < 0) return fail_last_os(how.create_context);
  platform::UniqueFd file(fd);
  auto steps = [&]() -> Status {
    if (how.set_exact_mode &&
        retry_eintr([&] { return ::fchmod(file.get(), how.create_mode); }) != 0) {
      return fail_last_os();
    }
    // The file is flushed before the rename so that the target name never refers to unflushed
    // data; the directory flush afterwards makes the rename itself durable.
    VEZ_TRY(write_all(file.get(), bytes));
    VEZ_TRY(fsync_plain(file.get()));
    if (retry_eintr([&] { return ::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()); }) !=
        0) {
      return fail_last_os(how.publish_context);
    }
    return fsync_plain(dir_fd);
  }();
  // The descriptor is closed before any removal. If only the final directory flush failed, the
  // temporary has already been renamed and unlinkat finds nothing; its result is ignored in every
  // case.
  file.reset();
  if (!steps) retry_eintr([&] { return ::unlinkat(dir_fd, temp.c_str(), 0); });
  return steps;
}

}  // namespace

Result<platform::UniqueFd> open_private_directory(std::string_view path) {
  std::string p(path);
  // O_NOFOLLOW refuses a symbolic link as the last component; O_DIRECTORY refuses anything that is
  // not a directory.
  int fd = retry_eintr([&] {
    return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) {
    return fail_os(platform::refused_link_errno(AT_FDCWD, p.c_str(), errno),
                   fmt::format("open private directory {}", utf8_lossy(path)));
  }
  return platform::UniqueFd(fd);
}

Status lock_private_directory(int dir_fd) {
  // Blocks until no other open file description holds the lock; the lock is released when this one
  // is closed.
  if (retry_eintr([&] { return ::flock(dir_fd, LOCK_EX); }) != 0) {
    return fail_last_os("lock private directory");
  }
  return {};
}

Status check_private_dir_fd(int dir_fd, std::string_view path) {
  std::string shown = utf8_lossy(path);
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) {
    return fail_last_os(fmt::format("inspect replay state directory {}", shown));
  }
  // The mask 0777 ignores the setuid, setgid and sticky bits, so 01700 passes while 0750 fails as
  // "found 0750".
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(fmt::format("private directory {} must be target-owned and not a symlink", shown));
  }
  if ((st.st_mode & 0777) != 0700) {
    return fail(fmt::format("private directory {} must have mode 0700 (found {:04o})", shown,
                            st.st_mode & 0777));
  }
  return {};
}

Status open_private_dir_checked(std::string_view path) {
  std::string shown = utf8_lossy(path);
  if (path.find('\0') != std::string_view::npos) {
    return fail(Error(kPathHasNul, ErrorKind::kInvalidInput)
                    .context(fmt::format("open private directory {}", shown)));
  }
  std::string p(path);
  int fd = retry_eintr([&] {
    return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) {
    return fail_os(platform::refused_link_errno(AT_FDCWD, p.c_str(), errno),
                   fmt::format("open private directory {}", shown));
  }
  // The descriptor closes on return, so callers that need one open the directory again.
  platform::UniqueFd dir(fd);
  return check_private_dir_fd(dir.get(), path);
}

Result<std::string> read_private_file_by_path(std::string_view path, std::string_view label,
                                              uint64_t max_bytes) {
  const std::string shown = utf8_lossy(path);
  const std::string open_context = fmt::format("open {} {}", label, shown);
  if (path.find('\0') != std::string_view::npos) {
    return fail(Error(kPathHasNul, ErrorKind::kInvalidInput).context(open_context));
  }
  const std::string display = fmt::format("{} {}", label, shown);
  std::string p(path);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before fstat rejects it as not
  // regular.
  int fd = retry_eintr(
      [&] { return ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return fail_last_os(open_context);
  platform::UniqueFd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail_last_os(fmt::format("inspect {}", display));
  // Here the mask is 07777, so a setuid, setgid or sticky bit also fails the exact 0600 test.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
    return fail(fmt::format("{} must be a target-owned mode-0600 regular file", display));
  }
  std::string out;
  char buf[65536];
  // Up to max_bytes + 1 bytes are read, so an oversize file is caught without reading all of it:
  // with max_bytes 100, reading stops at 101 bytes and the check below fails.
  while (out.size() <= max_bytes) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, max_bytes + 1 - out.size()));
    ssize_t got = ::read(file.get(), buf, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_last_os();
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  // An empty file is refused as well as an oversize one.
  if (out.empty() || out.size() > max_bytes) {
    return fail(fmt::format("{} size is outside the supported range", display));
  }
  return out;
}

Status require_regular_executable(std::string_view path, std::string_view label) {
  const std::string shown = utf8_lossy(path);
  const std::string context = fmt::format("inspect {} {}", label, shown);
  if (path.find('\0') != std::string_view::npos) {
    return fail(Error(kPathHasNul, ErrorKind::kInvalidInput).context(context));
  }
  std::string p(path);
  struct stat st;
  // stat follows symbolic links, unlike the other checks here; any one execute bit is enough.
  if (::stat(p.c_str(), &st) != 0) return fail_last_os(context);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return fail(fmt::format("{} {} must be a regular executable file", label, shown));
  }
  return {};
}

Status create_private_directory_mode(std::string_view path, mode_t mode) {
  std::string p(path);
  std::string shown = utf8_lossy(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) {
    // An existing directory is accepted whatever its owner or mode; lstat does not treat a
    // symbolic link as a directory, so a link fails.
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fmt::format("{} is not a real directory", shown));
  }
  if (errno != ENOENT) return fail_last_os(fmt::format("inspect directory {}", shown));
  // The mode passed to mkdir is reduced by the umask.
  if (::mkdir(p.c_str(), mode) != 0) {
    return fail_last_os(fmt::format("create private directory {}", shown));
  }
  return {};
}

Result<std::string> create_private_directory(std::string_view base,
                                             std::span<const std::string_view> components) {
  std::string path(base);
  // Each level is created in turn with mode 0700, so every missing intermediate directory is
  // private too.
  for (auto c : components) {
    path = push_path(path, c);
    VEZ_TRY(create_private_directory_mode(path, 0700));
  }
  return path;
}

Result<Account> resolve_current_account() {
  uid_t euid = ::geteuid();
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed size, and 16384 is used then; other suggestions are
  // clamped to the range 1 KiB to 1 MiB.
  size_t size =
      suggested <= 0 ? 16384 : std::clamp<size_t>(static_cast<size_t>(suggested), 1024, 1048576);
  std::vector<char> buf(size);
  struct passwd pw;
  struct passwd* found = nullptr;
  int r = ::getpwuid_r(euid, &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns its error number directly rather than setting errno; success with a null
  // result means there is no entry.
  if (r != 0) return fail_os(r, "resolve current account");
  if (!found || !pw.pw_name || !pw.pw_dir) return fail("current effective uid has no passwd entry");
  std::string name(pw.pw_name);
  // Only the account name must be UTF-8; the home directory is kept as raw bytes.
  if (!is_valid_utf8(name)) return fail("current account name is not UTF-8");
  return Account{std::move(name), std::string(pw.pw_dir)};
}

Result<std::optional<std::string>> read_private_state_file(int dir_fd, std::string_view name,
                                                           uint64_t limit, bool check_owner) {
  VEZ_TRY(validate_state_name(name));
  std::string n(name);
  int fd = retry_eintr([&] {
    return ::openat(dir_fd, n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) {
    // A missing file gives an empty result rather than an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_last_os(fmt::format("open private state {}", debug_quote(name)));
  }
  platform::UniqueFd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail_last_os();
  if (!S_ISREG(st.st_mode)) return fail("state file must be a regular file");
  // With check_owner false, the file must still be regular, but any owner and mode are accepted.
  if (check_owner && ((st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid())) {
    return fail("private state file must be target-owned with mode 0600");
  }
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit + 1 - out.size()));
    ssize_t got = ::read(file.get(), buf, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_last_os();
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  // Unlike read_private_file_by_path, this accepts an empty file, and a file of exactly limit
  // bytes passes.
  if (out.size() > limit) return fail(fmt::format("private state file exceeds {} bytes", limit));
  return std::optional<std::string>(std::move(out));
}

Status write_atomic_private_state_file(int dir_fd, std::string_view name, std::string_view bytes,
                                       mode_t mode, bool check_existing) {
  VEZ_TRY(validate_state_name(name));
  // The existing file is read only to validate it. A missing file passes, but a non-regular or
  // oversize one stops the write, as does, with check_existing, one with the wrong owner or mode.
  VEZ_TRY(read_private_state_file(dir_fd, name, kPrivateStateReadLimit, check_existing));
  // mode & 0600 keeps only the owner's read and write bits: 0644 becomes 0600 and 0400 stays 0400.
  // Without set_exact_mode, the umask may narrow the mode further.
  return write_through_temporary(dir_fd, name, bytes,
                                 AtomicWrite{.temp_prefix = ".vez-write-",
                                             .entropy_context = "generate atomic state filename",
                                             .create_context = "create atomic private state file",
                                             .publish_context = "publish atomic private state file",
                                             .create_mode = static_cast<mode_t>(mode & 0600),
                                             .set_exact_mode = false});
}

Status write_private_state_locked(std::string_view dir_path, std::string_view name,
                                  std::string_view bytes, mode_t mode) {
  // Order matters: the directory is checked, then opened and locked, and the write happens only
  // while the lock is held.
  VEZ_TRY(open_private_dir_checked(dir_path));
  VEZ_TRY(platform::UniqueFd dir, open_private_directory(dir_path));
  VEZ_TRY(lock_private_directory(dir.get()));
  return write_atomic_private_state_file(dir.get(), name, bytes, mode, true);
}

Status write_atomic_receiver_file(int dir_fd, std::string_view name, std::string_view bytes) {
  VEZ_TRY(validate_state_name(name));
  // The receiver file is created executable (0700), and fchmod restores that mode whatever the
  // umask; no existing file is read first.
  return write_through_temporary(dir_fd, name, bytes,
                                 AtomicWrite{.temp_prefix = ".vez-receiver-write-",
                                             .entropy_context = "generate atomic receiver filename",
                                             .create_context = "create atomic restricted receiver",
                                             .publish_context = "publish restricted receiver",
                                             .create_mode = 0700,
                                             .set_exact_mode = true});
}

}  // namespace vez
