/*
 * Opens confined roots and walks beneath them one component at a time with no-follow opens, each
 * relative to the previous directory descriptor, then inspects, reads and lists entries by (parent
 * descriptor, name). resolve_confined_parent is the central step: it opens the chain of parent
 * directories and returns that parent with the final name. While a ParentReuseScope is active on
 * the thread, it lends a held descriptor instead. Scopes nest through a thread-local pointer, and
 * each holds up to 16 opened parents keyed by root identity and joined components. Per-device
 * component-name limits are cached process-wide behind a mutex.
 */
#include "fsops/rooted.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/fault_points.h"
#include "platform/fs.h"
#include "platform/unix_socket.h"

namespace vez {
namespace {

using platform::retry_eintr;

// At this size the limit cache is cleared wholesale rather than trimmed.
constexpr size_t kComponentLimitCacheMax = 1024;
// The readlink buffer doubles from 256 bytes and gives up once it reaches 1 MiB.
constexpr size_t kSymlinkTargetMax = 1u << 20;
// O_NOFOLLOW makes a symlink component fail instead of being followed; these descriptors serve
// only as bases for further *at calls.
constexpr int kDirectoryComponentFlags = platform::kOpenSearch | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

std::unexpected<Error> os_error(int code, std::string context = {}) {
  return fail_os(code, std::move(context));
}

// Uses the checked conversion, so out-of-range nanoseconds are refused, unlike fstat_descriptor.
Result<PathStat> fstat_checked(int fd) {
  struct stat st;
  if (platform::injected_fault(platform::FsCall::kFstat) || ::fstat(fd, &st) != 0) return fail_last_os();
  return path_stat_from_stat(st);
}

// Keyed by device number: the limit is asked once per file system.
struct ComponentLimitCache {
  Mutex mutex;
  std::unordered_map<uint64_t, uint64_t> by_device GUARDED_BY(mutex);
};

// A function-local static is built on first use, with initialization safe across threads.
ComponentLimitCache& component_limit_cache() {
  static ComponentLimitCache cache;
  return cache;
}

// At most 16 parents are held per scope; further ones are opened per call and closed with it.
constexpr size_t kReusedParentsMax = 16;

}  // namespace

// One held parent: the root it lies beneath (its descriptor number and
// identity, so that a root closed and another opened under the same number
// never matches), its components joined by '/', the open directory and,
// once asked for, the device holding it.
struct ParentReuseScope::Impl {
  // The root's descriptor number plus its device and inode identify the root, so a reused
  // descriptor number on another root never matches.
  struct Held {
    int root_fd = -1;
    uint64_t root_dev = 0;
    uint64_t root_ino = 0;
    std::string parent;
    platform::UniqueFd fd;
    std::optional<uint64_t> device;
  };
  // The scope that was innermost when this one was made; it becomes innermost again when this one
  // ends.
  Impl* outer = nullptr;
  std::vector<Held> held;

  // For example {"a", "b"} gives "a/b"; callers pass at least one component.
  static std::string key(std::span<const std::string> components) {
    std::string joined;
    for (const auto& c : components) {
      if (!joined.empty()) joined.push_back('/');
      joined += c;
    }
    return joined;
  }

  // A linear search, bounded by the 16 held entries.
  Held* find(const ConfinedRoot& root, std::string_view parent) {
    for (auto& h : held) {
      if (h.root_fd == root.get() && h.root_dev == root.dev && h.root_ino == root.ino &&
          h.parent == parent) {
        return &h;
      }
    }
    return nullptr;
  }

  // The directory of `components` beneath `root`: held, or opened now and
  // held while a slot is free. Held descriptors stay open until the scope
  // ends, since operations keep the numbers they were lent; once every
  // slot is taken a new directory is opened into `owned` instead. The plain
  // OS error of the walk.
  Result<Held*> directory(const ConfinedRoot& root, std::span<const std::string> components,
                          platform::UniqueFd& owned) {
    std::string parent = key(components);
    // A returned null means every slot was taken and the caller must use `owned`.
    if (Held* h = find(root, parent)) return h;
    VEZ_TRY(platform::UniqueFd fd, open_directory_chain(root.get(), components));
    if (held.size() >= kReusedParentsMax) {
      owned = std::move(fd);
      return nullptr;
    }
    // Slots are never freed, so once full, every later miss in this scope opens a directory of its
    // own.
    held.push_back(
        Held{root.get(), root.dev, root.ino, std::move(parent), std::move(fd), std::nullopt});
    return &held.back();
  }
};

namespace {

// Each thread sees only its own innermost scope; null means no reuse.
thread_local ParentReuseScope::Impl* t_parent_reuse = nullptr;

}  // namespace

// Reserving all 16 slots up front means push_back never reallocates, so Held pointers returned
// earlier stay valid as more parents are added.
ParentReuseScope::ParentReuseScope() : impl_(std::make_unique<Impl>()) {
  impl_->held.reserve(kReusedParentsMax);
  impl_->outer = t_parent_reuse;
  t_parent_reuse = impl_.get();
}

// Scopes on one thread must end in reverse order of creation; the held descriptors close when
// impl_ is destroyed after this.
ParentReuseScope::~ParentReuseScope() { t_parent_reuse = impl_->outer; }

Result<PathStat> path_stat_from_stat(const struct stat& st) {
  // A tv_nsec that does not fit the unsigned 32-bit field is refused instead of cast.
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > UINT32_MAX) {
    return fail("negative mtime nanoseconds");
  }
  if (st.st_ctim.tv_nsec < 0 || st.st_ctim.tv_nsec > UINT32_MAX) {
    return fail("negative ctime nanoseconds");
  }
  return path_stat_from_stat_unchecked(st);
}

PathStat path_stat_from_stat_unchecked(const struct stat& st) {
  // Casts each field without range checks; callers that need them use path_stat_from_stat.
  PathStat s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.nlink = static_cast<uint64_t>(st.st_nlink);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  s.ctime = static_cast<int64_t>(st.st_ctim.tv_sec);
  s.rdev = static_cast<uint64_t>(st.st_rdev);
  s.mode = static_cast<uint32_t>(st.st_mode);
  s.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  s.ctime_nsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  s.uid = static_cast<uint32_t>(st.st_uid);
  s.gid = static_cast<uint32_t>(st.st_gid);
  return s;
}

// ---- Roots ----

Result<ConfinedRoot> open_confined_root(std::string_view host_path) {
  std::string shown = utf8_lossy(host_path);
  // Checked first because c_str stops at the first NUL and would open a different path.
  if (host_path.find('\0') != std::string_view::npos) {
    return fail(Error("file name contained an unexpected NUL byte")
                    .context(fmt::format("open confined root {}", shown)));
  }
  std::string path(host_path);
  // The root itself is opened following links; confinement only starts beneath it.
  int fd = retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return fail_last_os(fmt::format("open confined root {}", shown));
  // The device and inode recorded here are what check_confined_root_identity and ParentReuseScope
  // later compare.
  return with_context(stat_confined_root(platform::UniqueFd(fd)),
                      fmt::format("validate confined root {}", shown));
}

Result<ConfinedRoot> stat_confined_root(platform::UniqueFd fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("stat confined root descriptor");
  if (!S_ISDIR(st.st_mode)) return fail("confined root descriptor is not a directory");
  return ConfinedRoot{.dev = static_cast<uint64_t>(st.st_dev),
                      .ino = static_cast<uint64_t>(st.st_ino),
                      .fd = std::move(fd)};
}

Result<ConfinedRoot> check_confined_root_identity(std::string_view host_path, uint64_t dev,
                                                  uint64_t ino) {
  VEZ_TRY(ConfinedRoot root, open_confined_root(host_path));
  if (root.dev == dev && root.ino == ino) return root;
  return fail(fmt::format("confined root {} changed identity (expected {}:{}, found {}:{})",
                          utf8_lossy(host_path), dev, ino, root.dev, root.ino));
}

// Checks identity by stat alone, following links like open_confined_root, without keeping a
// descriptor; a non-directory is reported as ENOTDIR.
Status check_confined_root_path(std::string_view host_path, uint64_t dev, uint64_t ino) {
  std::string shown = utf8_lossy(host_path);
  if (host_path.find('\0') != std::string_view::npos) {
    return fail(Error("file name contained an unexpected NUL byte")
                    .context(fmt::format("open confined root {}", shown)));
  }
  std::string path(host_path);
  struct stat st;
  if (retry_eintr([&] { return ::stat(path.c_str(), &st); }) != 0) {
    return fail_last_os(fmt::format("open confined root {}", shown));
  }
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR, fmt::format("open confined root {}", shown));
  const auto found_dev = static_cast<uint64_t>(st.st_dev);
  const auto found_ino = static_cast<uint64_t>(st.st_ino);
  if (found_dev == dev && found_ino == ino) return {};
  return fail(fmt::format("confined root {} changed identity (expected {}:{}, found {}:{})", shown,
                          dev, ino, found_dev, found_ino));
}

// ---- Walks ----

Result<platform::UniqueFd> open_directory_component(int dir_fd, const char* name) {
  int fd = retry_eintr([&] { return ::openat(dir_fd, name, kDirectoryComponentFlags, 0); });
  if (fd >= 0) return platform::UniqueFd(fd);
  return os_error(platform::refused_link_errno(dir_fd, name, errno));
}

Result<platform::UniqueFd> open_directory_chain(int dir_fd,
                                                std::span<const std::string> components) {
  // An empty chain returns a duplicate, so the caller always owns the result and dir_fd stays the
  // caller's.
  if (components.empty()) return platform::duplicate_cloexec(dir_fd);
  platform::UniqueFd current;
  // Each step opens relative to the previous directory, which closes when `current` is reassigned.
  for (const auto& c : components) {
    VEZ_TRY(platform::UniqueFd next,
            open_directory_component(current ? current.get() : dir_fd, c.c_str()));
    current = std::move(next);
  }
  return current;
}

Result<ConfinedParent> resolve_confined_parent(const ConfinedRoot& root, const RelativePath& path) {
  if (path.is_root()) return fail(std::string(kDescendantRequired));
  const auto& comps = path.components();
  // A single component needs no open: the root's descriptor is used with that name.
  if (comps.size() == 1) return ConfinedParent(root.get(), comps.back());
  // All components but the last: for "a/b/c" the walk opens "a" then "b", and the name is "c".
  auto parents = std::span(comps).first(comps.size() - 1);
  if (ParentReuseScope::Impl* scope = t_parent_reuse) {
    platform::UniqueFd owned;
    VEZ_TRY_CTX(ParentReuseScope::Impl::Held * held, scope->directory(root, parents, owned),
                fmt::format("resolve confined parent for {}", display_relative_path(path)));
    // A held descriptor is lent; it stays open until the scope ends.
    if (held) return ConfinedParent(held->fd.get(), comps.back());
    return ConfinedParent(std::move(owned), comps.back());
  }
  VEZ_TRY_CTX(auto parent, open_directory_chain(root.get(), parents),
              fmt::format("resolve confined parent for {}", display_relative_path(path)));
  return ConfinedParent(std::move(parent), comps.back());
}

Result<ConfinedParent> resolve_second_confined_parent(const ConfinedRoot& root,
                                                      const RelativePath& first,
                                                      const ConfinedParent& first_parent,
                                                      const RelativePath& second) {
  if (first.is_root() || second.is_root()) return fail(std::string(kDescendantRequired));
  // Paths in one directory share the first parent's descriptor instead of walking again.
  if (first.same_parent(second)) return ConfinedParent(first_parent.fd(), second.final_component());
  return resolve_confined_parent(root, second);
}

Result<platform::UniqueFd> open_confined_beneath(const ConfinedRoot& root, const RelativePath& path,
                                                 int flags, mode_t mode) {
  // Whether the final component may be a link depends on the caller's flags; open_at_path only
  // adds O_CLOEXEC.
  VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, path));
  return open_at_path(parent.fd(), parent.name(), flags, mode);
}

Result<DeepestDirectory> open_deepest_existing_directory(const ConfinedRoot& root,
                                                         std::span<const std::string> components) {
  VEZ_TRY_CTX(auto dup, platform::duplicate_cloexec(root.get()), "duplicate root fd");
  DeepestDirectory out{.fd = std::move(dup), .opened = 0};
  // Stops at the first component that cannot be opened, for any reason: with only "a" of a/b/c
  // present, the result is a's descriptor with opened 1.
  for (const auto& c : components) {
    int fd = retry_eintr([&] {
      return ::openat(out.fd.get(), c.c_str(), platform::kOpenSearch | O_NOFOLLOW | O_CLOEXEC, 0);
    });
    if (fd < 0) break;
    out.fd.reset(fd);
    ++out.opened;
  }
  return out;
}

// ---- Inspection ----

Result<PathStat> stat_entry_at(int dir_fd, const char* name) {
  struct stat st;
  if (retry_eintr([&] {
        // AT_SYMLINK_NOFOLLOW inspects a link itself, not its target.
        return platform::injected_fault(platform::FsCall::kStat) ? -1 : ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return fail_last_os();
  }
  return path_stat_from_stat_unchecked(st);
}

Result<PathStat> stat_confined_path_entry(const ConfinedRoot& root, const RelativePath& path) {
  // The root path is answered from the root descriptor itself.
  if (path.is_root()) return fstat_checked(root.get());
  VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, path));
  VEZ_TRY_CTX(auto st, stat_entry_at(parent.fd(), parent.name()),
              fmt::format("stat confined path {}", display_relative_path(path)));
  return st;
}

Result<std::optional<PathStat>> stat_confined_path(const ConfinedRoot& root,
                                                   const RelativePath& path) {
  if (path.is_root()) {
    VEZ_TRY(PathStat st, fstat_checked(root.get()));
    return std::optional<PathStat>(st);
  }
  VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, path));
  auto st = stat_entry_at(parent.fd(), parent.name());
  if (!st) {
    // Only a missing final entry yields nullopt; a missing parent directory fails in
    // resolve_confined_parent and is returned as an error.
    if (st.error().os_code() == ENOENT) return std::optional<PathStat>();
    return fail(std::move(st.error())
                    .context(fmt::format("stat confined path {}", display_relative_path(path))));
  }
  return std::optional<PathStat>(*st);
}

Result<PathStat> stat_confined_directory_entry(int dir_fd, std::string_view name) {
  VEZ_TRY(std::string checked, validate_directory_entry_name(name));
  VEZ_TRY_CTX(auto st, stat_entry_at(dir_fd, checked.c_str()), "stat confined directory entry");
  return st;
}

Result<platform::UniqueFd> open_confined_directory(const ConfinedRoot& root,
                                                   const RelativePath& path) {
  VEZ_TRY_CTX(auto fd, open_directory_chain(root.get(), path.components()),
              fmt::format("open confined directory {}", display_relative_path(path)));
  return fd;
}

Result<platform::UniqueFd> open_confined_directory_checked(const ConfinedRoot& root,
                                                           const RelativePath& path,
                                                           const PathStat& expected) {
  VEZ_TRY(platform::UniqueFd fd, open_confined_directory(root, path));
  VEZ_TRY(PathStat st, fstat_checked(fd.get()));
  // The walk refuses links, and this identity check catches a directory replaced since the caller
  // inspected it.
  if (!st.same_identity(expected))
    return fail("confined directory changed identity", ErrorKind::kChanged);
  return fd;
}

Result<platform::UniqueFd> open_confined_child_dir(int dir_fd, std::string_view name,
                                                   const PathStat& expected) {
  VEZ_TRY(std::string checked, validate_directory_entry_name(name));
  VEZ_TRY_CTX(auto fd, open_directory_component(dir_fd, checked.c_str()),
              "open confined child directory");
  VEZ_TRY(PathStat st, fstat_checked(fd.get()));
  if (!st.same_identity(expected)) {
    return fail("confined child directory changed identity", ErrorKind::kChanged);
  }
  return fd;
}

Result<std::vector<std::string>> read_directory_names_fd(platform::UniqueFd fd) {
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return fail_last_os();  // `fd` closes it
  // On success the DIR owns the descriptor, so the UniqueFd lets go of it and closedir closes it.
  fd.release();
  std::vector<std::string> names;
  for (;;) {
    // Reset so that a null from readdir can be told apart: errno 0 means end of directory,
    // anything else a read error.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  int code = errno;
  ::closedir(dir);
  if (code != 0) return os_error(code);
  return names;
}

Result<std::vector<std::string>> open_readable_confined_directory(int dir_fd) {
  // Reopening "." with O_RDONLY gives a descriptor readdir can use, unlike the search-only walk
  // descriptors, with its own read offset.
  int fd = retry_eintr([&] {
    return ::openat(dir_fd, ".",
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  });
  if (fd < 0) return fail_last_os("open readable confined directory");
  VEZ_TRY_CTX(auto names, read_directory_names_fd(platform::UniqueFd(fd)),
              "read confined directory");
  return names;
}

Result<std::vector<std::string>> read_confined_directory(const ConfinedRoot& root,
                                                         const RelativePath& path) {
  VEZ_TRY(platform::UniqueFd fd, open_confined_directory(root, path));
  VEZ_TRY_CTX(auto names, open_readable_confined_directory(fd.get()),
              fmt::format("read confined directory {}", display_relative_path(path)));
  return names;
}

Result<std::string> read_directory_entry_symlink(int dir_fd, std::string_view name) {
  VEZ_TRY(std::string checked, validate_directory_entry_name(name));
  // readlinkat truncates silently, so a result filling the buffer may be cut short: a 300-byte
  // target returns 256, the buffer grows to 512, and the second call returns 300, which fits.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n =
        retry_eintr([&] { return ::readlinkat(dir_fd, checked.c_str(), buf.data(), buf.size()); });
    if (n < 0) return fail_last_os("read confined directory-entry symlink");
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= kSymlinkTargetMax) return fail("confined symlink target exceeds size limit");
    buf.assign(buf.size() * 2, '\0');
  }
}

Status check_symlink_target(std::string_view target) {
  if (target.find('\0') == std::string_view::npos) return {};
  return fail(Error("nul byte found in provided data").context("symlink target contains NUL"));
}

Result<std::string> read_confined_symlink(const ConfinedRoot& root, const RelativePath& path) {
  // The lambda gathers failures of both resolution and readlink so one context is added to either.
  auto target = [&]() -> Result<std::string> {
    VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, path));
    return read_directory_entry_symlink(parent.fd(), parent.name_bytes());
  }();
  if (!target) {
    return fail(std::move(target.error())
                    .context(fmt::format("read confined symlink {}", display_relative_path(path))));
  }
  return target;
}

Result<platform::UniqueFd> open_confined_metadata_handle(const ConfinedRoot& root,
                                                         const RelativePath& path) {
  auto handle = [&]() -> Result<platform::UniqueFd> {
    // O_NONBLOCK keeps a FIFO from blocking the open.
    constexpr int kFlags =
        platform::kOpenMetadataHandle | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    platform::UniqueFd fd;
    if (path.is_root()) {
      VEZ_TRY(fd, open_at_path(root.get(), ".", kFlags, 0));
    } else {
      VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, path));
      VEZ_TRY(fd, open_at_path(parent.fd(), parent.name(), kFlags, 0));
    }
    // An O_PATH | O_NOFOLLOW open yields the link itself where other
    // systems refuse it; refuse it the same way.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail_last_os();
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    return fd;
  }();
  if (!handle) {
    return fail(
        std::move(handle.error())
            .context(fmt::format("open confined metadata handle {}", display_relative_path(path))));
  }
  return handle;
}

Result<uint64_t> query_directory_component_limit(const ConfinedRoot& root,
                                                 const RelativePath& path) {
  // The limit is asked of the directory that would hold the final component, or the nearest
  // existing ancestor.
  if (path.is_root()) return fail(std::string(kDescendantRequired));
  RelativePath candidate = path.parent();
  platform::UniqueFd opened;
  int dir = -1;
  uint64_t dev = 0;
  ParentReuseScope::Impl* scope = t_parent_reuse;
  if (scope && !candidate.is_root()) {
    // The parent is usually held already: its device is asked once.
    auto held = scope->directory(root, candidate.components(), opened);
    // With a held parent its device is stored after the first fstat; without a free slot, the
    // parent was opened into `opened`. A failed lookup leaves `dir` at -1 so the walk below
    // retries.
    if (held && *held) {
      if (!(*held)->device) {
        struct stat st;
        if (::fstat((*held)->fd.get(), &st) != 0) return fail_last_os();
        (*held)->device = static_cast<uint64_t>(st.st_dev);
      }
      dir = (*held)->fd.get();
      dev = *(*held)->device;
    } else if (held) {
      struct stat st;
      if (::fstat(opened.get(), &st) != 0) return fail_last_os();
      dir = opened.get();
      dev = static_cast<uint64_t>(st.st_dev);
    }
  }
  // Walks upward past missing directories: for a/b/c with a/b absent, "a/b" fails as missing and
  // "a" is used; the root ends the walk.
  while (dir < 0) {
    if (candidate.is_root()) {
      dir = root.get();
      dev = root.dev;
      break;
    }
    auto fd = [&]() -> Result<platform::UniqueFd> {
      VEZ_TRY(ConfinedParent parent, resolve_confined_parent(root, candidate));
      return open_directory_component(parent.fd(), parent.name());
    }();
    if (fd) {
      struct stat st;
      if (::fstat(fd->get(), &st) != 0) return fail_last_os();
      opened = std::move(*fd);
      dir = opened.get();
      dev = static_cast<uint64_t>(st.st_dev);
      break;
    }
    // Any error other than a missing path stops the query.
    if (!error_is_missing_path(fd.error())) return fail(std::move(fd.error()));
    candidate = candidate.parent();
  }
  auto& cache = component_limit_cache();
  MutexLock lock(cache.mutex);
  if (auto it = cache.by_device.find(dev); it != cache.by_device.end()) return it->second;
  // fpathconf returns -1 without changing errno when there is no limit, so errno is cleared to
  // tell that apart from an error.
  errno = 0;
  long limit = ::fpathconf(dir, _PC_NAME_MAX);
  uint64_t value;
  if (limit >= 1) {
    value = static_cast<uint64_t>(limit);
  } else if (errno != 0) {
    return fail_last_os("query confined directory component limit");
  } else {
    // With no limit reported, 255 is used.
    value = 255;
  }
  // Clearing keeps the cache at most 1024 devices.
  if (cache.by_device.size() >= kComponentLimitCacheMax) cache.by_device.clear();
  cache.by_device.emplace(dev, value);
  return value;
}

// ---- Plain descriptor calls ----

Result<PathStat> fstat_descriptor(int fd) {
  struct stat st;
  // Unlike fstat_checked, converts without range checks.
  if (platform::injected_fault(platform::FsCall::kFstat) || ::fstat(fd, &st) != 0) return fail_last_os();
  return path_stat_from_stat_unchecked(st);
}

Status rename_swap_at(int from_dir, const char* from, int to_dir, const char* to) {
  // Both names must exist; the exchange swaps them in one step.
  if (retry_eintr([&] { return platform::rename_exchange_at(from_dir, from, to_dir, to); }) != 0) {
    return fail_last_os();
  }
  return {};
}

Status unlink_entry_at(int dir_fd, const char* name) {
  // Flags 0, so a directory cannot be removed this way.
  if (retry_eintr([&] { return platform::injected_fault(platform::FsCall::kUnlink) ? -1 : ::unlinkat(dir_fd, name, 0); }) != 0) {
    return fail_last_os();
  }
  return {};
}

Result<platform::UniqueFd> open_at_path(int dir_fd, const char* name, int flags, mode_t mode) {
  int fd = retry_eintr(
      [&] { return platform::injected_fault(platform::FsCall::kOpen) ? -1 : ::openat(dir_fd, name, flags | O_CLOEXEC, mode); });
  if (fd < 0) return fail_last_os();
  return platform::UniqueFd(fd);
}

Status touch_descriptor_times(int fd) {
  // A null time array sets both access and modification time to the current time.
  if (retry_eintr([&] { return ::futimens(fd, nullptr); }) != 0) return fail_last_os();
  return {};
}

Status set_private_file_mode_at(int dir_fd, const char* name) {
  // Sets exactly 0600 on the entry itself, not a link target; the umask does not apply to chmod.
  if (retry_eintr([&] { return ::fchmodat(dir_fd, name, 0600, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return fail_last_os();
  }
  return {};
}

}  // namespace vez
