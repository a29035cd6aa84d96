/*
 * Makes single-object filesystem changes beneath a confined root. Each one resolves the path's
 * parent directory to an open descriptor plus a final name, then makes one *at system call
 * relative to that descriptor. at_parent holds the shared pattern: resolve, retry on EINTR, then
 * wrap errno in a context. The open, chown and times operations write this out themselves because
 * they add a root-path case or checks after the open. Most operations ask the fault-injection hook
 * just before their system call so a test can force a failure. create_confined_parents instead
 * walks the directory components one at a time and creates whichever are missing.
 */
#include "fsops/rooted_change.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fault_points.h"
#include "platform/fs.h"
#include "platform/unix_socket.h"

namespace vez {
namespace {

using platform::retry_eintr;

// Runs `call(parent_fd, name)` on the resolved parent of `path`, wrapping an
// OS failure in `context`.
template <typename Call>
Status at_parent(const ConfinedRoot& root, const RelativePath& path, const std::string& context,
                 Call&& call) {
  // A resolution failure is returned as its own error, not under `context`.
  VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, path));
  if (retry_eintr([&] { return call(parent.fd(), parent.name()); }) != 0) {
    // fail_last_os reads errno right after the retried call, so nothing may run in between.
    return fail_last_os(context);
  }
  return {};
}

// The file was opened with O_NONBLOCK and no other status flag that
// F_SETFL changes (O_APPEND, O_ASYNC, O_DIRECT, O_NOATIME), so setting the
// status flags to none clears exactly O_NONBLOCK without reading them first.
Result<platform::UniqueFd> finish_regular_open(platform::UniqueFd fd, const RelativePath& path) {
  struct stat st;
  // fstat is taken on the opened descriptor, not the name, so the type checked is the object that
  // was actually opened.
  if (::fstat(fd.get(), &st) != 0) return fail_last_os();
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("confined path {} is not a regular file", display_relative_path(path)));
  }
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) {
    return fail_last_os(
        fmt::format("normalize confined file flags for {}", display_relative_path(path)));
  }
  return fd;
}

}  // namespace

Status check_regular_file_descriptor(int fd, std::string_view shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_last_os();
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("confined path {} is not a regular file", shown));
  return {};
}

Status clear_nonblocking_flag(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail_last_os();
  // Writes the flags back only when O_NONBLOCK is set, and keeps every other status flag, unlike
  // finish_regular_open, which writes 0.
  if ((flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_last_os();
  return {};
}

Result<platform::UniqueFd> create_confined_file(const ConfinedRoot& root, const RelativePath& path,
                                                mode_t mode) {
  VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, path));
  int fd = retry_eintr([&] {
    // A forced fault returns -1 in place of the open and skips openat.
    if (platform::injected_fault(platform::FsCall::kOpen)) return -1;
    // O_EXCL either makes a new regular file or fails; it never opens a
    // FIFO, so the file is opened blocking and needs no flag fix-up after.
    return ::openat(parent.fd(), parent.name(),
                    O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode & 0777);
  });
  // The masked mode keeps only the permission bits, so 04755 becomes 0755; the process umask still
  // applies on top.
  if (fd < 0)
    return fail_last_os(fmt::format("create confined file {}", display_relative_path(path)));
  // O_CREAT | O_EXCL succeeds only by making a new regular file, so the
  // result needs no type check.
  return platform::UniqueFd(fd);
}

Result<platform::UniqueFd> open_confined_regular_file(const ConfinedRoot& root,
                                                      const RelativePath& path, int access) {
  VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, path));
  int fd = retry_eintr([&] {
    if (platform::injected_fault(platform::FsCall::kOpen)) return -1;
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end, and O_NOFOLLOW makes a
    // link in the final component fail. Masking with O_ACCMODE drops every other flag the caller
    // passed, so O_RDWR | O_TRUNC opens as plain O_RDWR.
    return ::openat(parent.fd(), parent.name(),
                    (access & O_ACCMODE) | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
  });
  if (fd < 0)
    return fail_last_os(fmt::format("open confined regular file {}", display_relative_path(path)));
  // The descriptor is owned before the checks, so it is closed if the type check or the flag
  // change fails.
  return finish_regular_open(platform::UniqueFd(fd), path);
}

Status create_confined_node(const ConfinedRoot& root, const RelativePath& path, mode_t mode,
                            dev_t device) {
  return at_parent(root, path, fmt::format("create confined node {}", display_relative_path(path)),
                   [&](int dir, const char* name) { return ::mknodat(dir, name, mode, device); });
}

Status create_confined_directory(const ConfinedRoot& root, const RelativePath& path, mode_t mode) {
  return at_parent(root, path,
                   fmt::format("create confined directory {}", display_relative_path(path)),
                   [&](int dir, const char* name) {
                     // As in create_confined_file, only the permission bits of `mode` reach
                     // mkdirat.
                     return platform::injected_fault(platform::FsCall::kMkdir) ? -1 : ::mkdirat(dir, name, mode & 0777);
                   });
}

Status create_confined_symlink(const ConfinedRoot& root, const RelativePath& path,
                               std::string_view target) {
  // The target is checked before the parent is resolved, so a bad target touches nothing.
  VEZ_TRY(check_symlink_target(target));
  // Copied because a string_view need not end in NUL, and symlinkat needs a C string.
  std::string text(target);
  return at_parent(root, path,
                   fmt::format("create confined symlink {}", display_relative_path(path)),
                   [&](int dir, const char* name) { return ::symlinkat(text.c_str(), dir, name); });
}

Status unlink_confined_path(const ConfinedRoot& root, const RelativePath& path, int flags,
                            std::string_view verb) {
  return at_parent(root, path,
                   fmt::format("{} confined path {}", verb, display_relative_path(path)),
                   [&](int dir, const char* name) {
                     return platform::injected_fault(platform::FsCall::kUnlink) ? -1 : ::unlinkat(dir, name, flags);
                   });
}

Status chown_confined_path(const ConfinedRoot& root, const RelativePath& path,
                           std::optional<uid_t> owner, std::optional<gid_t> group) {
  // An id of -1 tells fchownat to leave that id unchanged.
  uid_t uid = owner ? *owner : static_cast<uid_t>(-1);
  gid_t gid = group ? *group : static_cast<gid_t>(-1);
  // The root has no parent and final name, so it is changed through "." relative to the root
  // descriptor itself.
  if (path.is_root()) {
    if (retry_eintr([&] {
          return platform::injected_fault(platform::FsCall::kChown) ? -1 : ::fchownat(root.get(), ".", uid, gid, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
      return fail_last_os();
    }
    return {};
  }
  auto parent = resolve_confined_parent(root, path);
  if (!parent) return fail(Error(parent.error().to_string()));
  if (retry_eintr([&] {
        if (platform::injected_fault(platform::FsCall::kChown)) return -1;
        return ::fchownat(parent->fd(), parent->name(), uid, gid, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return fail_last_os();
  }
  return {};
}

Status set_confined_path_times(const ConfinedRoot& root, const RelativePath& path,
                               const struct timespec times[2]) {
  // Built once and shared by the root branch and the descendant branch.
  std::string context = fmt::format("set times on confined path {}", display_relative_path(path));
  if (path.is_root()) {
    if (retry_eintr([&] {
          return platform::injected_fault(platform::FsCall::kSetTimes) ? -1 : ::utimensat(root.get(), ".", times, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
      return fail_last_os(context);
    }
    return {};
  }
  return at_parent(root, path, context, [&](int dir, const char* name) {
    return platform::injected_fault(platform::FsCall::kSetTimes) ? -1 : ::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
  });
}

Status create_confined_parents(const ConfinedRoot& root, const RelativePath& path, mode_t mode,
                               uint64_t* created) {
  if (path.is_root()) return fail(std::string(kDescendantRequired));
  const auto& comps = path.components();
  // Drops the final component, so for a/b/c only a and b are walked.
  auto parents = std::span(comps).first(comps.size() - 1);
  // When the whole chain already opens, nothing is created and `created` stays unchanged.
  if (open_directory_chain(root.get(), parents)) return {};
  // A duplicate lets the walk replace `current` without ever closing the root's own descriptor.
  VEZ_TRY_CTX(platform::UniqueFd current, platform::duplicate_cloexec(root.get()),
              "duplicate root fd");
  std::string shown = display_relative_path(path);
  for (const auto& c : parents) {
    auto next = open_directory_component(current.get(), c.c_str());
    // Only a missing entry leads to mkdirat. Any other failure, such as a link or a non-directory,
    // ends the walk below.
    if (!next && next.error().os_code() == ENOENT) {
      if (retry_eintr([&] { return ::mkdirat(current.get(), c.c_str(), mode & 0777); }) != 0) {
        // EEXIST means another party made the directory after the failed open. It is accepted but
        // not counted.
        if (errno != EEXIST) return fail_last_os(fmt::format("create confined parent for {}", shown));
      } else if (created) {
        ++*created;
      }
      // mkdirat returns no descriptor, so the entry is opened again, and this open also confirms
      // that it is a directory.
      next = open_directory_component(current.get(), c.c_str());
      if (!next) {
        return fail(std::move(next.error())
                        .context(fmt::format("open created confined parent for {}", shown)));
      }
    } else if (!next) {
      return fail(
          std::move(next.error()).context(fmt::format("resolve confined parent for {}", shown)));
    }
    // Assigning closes the previous directory's descriptor, so only one directory is held open at
    // a time.
    current = std::move(*next);
  }
  return {};
}

}  // namespace vez
