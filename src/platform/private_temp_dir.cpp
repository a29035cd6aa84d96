// Why a lock and not a process id: a directory name cannot say whether its
// owner still runs (process ids are reused, and another pid namespace may
// share /tmp), and an empty directory has nothing else to ask. An flock on
// the directory itself goes away with the last descriptor of its owner,
// however that owner ended, so "the lock can be taken" is exactly "no
// process owns this any more". The sweeper holds that lock while it looks
// inside and removes, so an owner cannot come back in between; an owner
// that lost its fresh directory to a sweeper before it could lock it sees
// the directory unlinked (no links left) and makes another.
#include "platform/private_temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/signal_dispatcher.h"

namespace vez::platform {
namespace {

constexpr size_t kRandomCharacters = 6;

// Runs between mkdtemp and the open of a new directory (tests only).
void (*made_hook)(const std::string& path) = nullptr;

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// True when something may still listen on the socket at `path`: anything
// but a refused connection (or a socket that is gone) counts as alive.
bool socket_may_be_alive(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return true;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return true;
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  return !(errno == ECONNREFUSED || errno == ENOENT);
}

// The entries of the directory open at `fd` (without "." and ".."), or
// nothing when it cannot be read.
std::optional<std::vector<std::string>> entries_of(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

bool sweep_one(int base_fd, std::string_view base, const std::string& name,
               std::string_view entry_name, PrivateEntryKind entry_kind) {
  struct stat seen {};
  if (::fstatat(base_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid()) return false;
  UniqueFd dir(::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0 || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino || opened.st_uid != ::geteuid()) {
    return false;
  }
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its owner is alive
  std::optional<std::vector<std::string>> names = entries_of(dir.get());
  if (!names || names->size() > 1) return false;
  if (names->size() == 1) {
    if ((*names)[0] != entry_name) return false;
    struct stat entry {};
    if (::fstatat(dir.get(), (*names)[0].c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (entry_kind == PrivateEntryKind::kSocket) {
      if (!S_ISSOCK(entry.st_mode)) return false;
      if (socket_may_be_alive(join(join(base, name), entry_name))) return false;
    } else if (!S_ISREG(entry.st_mode) || entry.st_uid != ::geteuid()) {
      return false;
    }
    if (::unlinkat(dir.get(), (*names)[0].c_str(), 0) != 0) return false;
  }
  return ::unlinkat(base_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

struct CleanupSet {
  std::mutex mu;
  std::set<std::string, std::less<>> directories;  // guarded by mu
  // Children working in a directory, as pidfds (guarded by mu).
  std::multimap<std::string, UniqueFd, std::less<>> children;
  bool ran = false;  // the clean-up has run (guarded by mu)
  std::once_flag start_once;
  std::optional<Error> start_error;  // written once inside start_once
  SignalSubscription subscription;
};

// Never destroyed: the signal thread may read it while exit() runs.
CleanupSet& cleanup_set() {
  static CleanupSet* set = new CleanupSet;
  return *set;
}

// True once the process behind `pidfd` has ended (without waiting).
bool child_ended(int pidfd) {
  struct pollfd p {
    pidfd, POLLIN, 0
  };
  return ::poll(&p, 1, 0) != 0;
}

// True once the child behind `pidfd` is stopped or has ended. Neither
// reaps it nor consumes the news: its owner still waits for it.
bool child_halted(int pidfd) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info,
               WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) {
    return true;  // nothing left to wait for
  }
  return info.si_pid != 0;
}

// The children are stopped first, so that none can find its directory
// gone (and say so on the terminal), then the directories go, then the
// children are killed. They are not killed first: the threads that own
// them would report their deaths as failures while the process ends.
void remove_registered_directories(int /*signo*/) {
  CleanupSet& set = cleanup_set();
  std::vector<std::string> copy;
  std::multimap<std::string, UniqueFd, std::less<>> children;
  {
    std::lock_guard lock(set.mu);
    set.ran = true;
    copy.assign(set.directories.begin(), set.directories.end());
    children.swap(set.children);
  }
  for (const auto& [directory, pidfd] : children) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGSTOP, nullptr, 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (const auto& [directory, pidfd] : children) {
    while (!child_halted(pidfd.get()) && std::chrono::steady_clock::now() < deadline) {
      ::usleep(2000);
    }
  }
  for (const auto& directory : copy) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  for (const auto& [directory, pidfd] : children) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  }
}

Status start_signal_cleanup(CleanupSet& set) {
  std::call_once(set.start_once, [&set] {
    auto subscription =
        subscribe_termination_signals(SignalPhase::kCleanup, remove_registered_directories);
    if (subscription) {
      set.subscription = std::move(*subscription);
    } else {
      set.start_error = std::move(subscription.error());
    }
  });
  if (set.start_error) return fail(*set.start_error);
  return {};
}

// Sweeps once per (base, prefix) in this process.
void sweep_once(std::string_view base, std::string_view prefix, std::string_view entry_name,
                PrivateEntryKind entry_kind) {
  static std::mutex mu;
  static std::set<std::string, std::less<>>* swept = new std::set<std::string, std::less<>>;
  std::string key = join(base, prefix);
  {
    std::lock_guard lock(mu);
    if (!swept->insert(key).second) return;
  }
  (void)sweep_stale_private_directories(base, prefix, entry_name, entry_kind);
}

}  // namespace

std::string system_temp_directory() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  return "/tmp";
}

void set_private_directory_made_hook_for_testing(void (*hook)(const std::string& path)) {
  made_hook = hook;
}

namespace {

Result<PrivateTempDirectory> make_private_temp_directory(std::string_view base,
                                                         std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string path = join(base, prefix) + std::string(kRandomCharacters, 'X');
    if (::mkdtemp(path.data()) == nullptr) return fail_last_os();
    if (made_hook) made_hook(path);
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      // A sweeper may also take the directory before it is even opened.
      if (errno == ENOENT && attempt < 3) continue;
      Error error = Error::last_os();
      ::rmdir(path.c_str());
      return fail(std::move(error));
    }
    struct stat st {};
    const bool locked = ::flock(dir.get(), LOCK_EX | LOCK_NB) == 0;
    if (locked && ::fstat(dir.get(), &st) == 0 && st.st_nlink > 0) {
      return PrivateTempDirectory{std::move(path), std::move(dir)};
    }
    // A sweeper took the directory between mkdtemp and the lock.
    if (attempt >= 3) {
      if (locked) ::rmdir(path.c_str());
      return fail(Error::io(ErrorKind::kOther, "private directory was removed while it was made"));
    }
  }
}

}  // namespace

Result<PrivateTempDirectory> create_private_temp_directory(std::string_view base,
                                                           std::string_view prefix,
                                                           std::string_view entry_name,
                                                           PrivateEntryKind entry_kind) {
  sweep_once(base, prefix, entry_name, entry_kind);
  return make_private_temp_directory(base, prefix);
}

Result<PrivateTempDirectory> create_signal_cleaned_temp_directory(std::string_view base,
                                                                  std::string_view prefix,
                                                                  std::string_view socket_name) {
  sweep_once(base, prefix, socket_name, PrivateEntryKind::kSocket);
  CleanupSet& set = cleanup_set();
  VEZ_TRY(start_signal_cleanup(set));
  std::lock_guard lock(set.mu);
  if (set.ran) {
    return fail(Error("private directory not made: the process is ending", ErrorKind::kInterrupted));
  }
  VEZ_TRY(PrivateTempDirectory made, make_private_temp_directory(base, prefix));
  set.directories.emplace(made.path);
  return made;
}

Status spawn_signal_cleanup_child(std::string_view path,
                                  const std::function<Result<int>()>& spawn) {
  CleanupSet& set = cleanup_set();
  // Held across the spawn: a clean-up waits for the child to be known.
  std::lock_guard lock(set.mu);
  if (set.ran) {
    return fail(Error("private directory not used: the process is ending", ErrorKind::kInterrupted));
  }
  VEZ_TRY(int pid, spawn());
  if (!set.directories.contains(path)) return {};
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec
  if (pidfd < 0) return {};  // it ended already
  // Children that ended need no kill: their pidfds go.
  std::erase_if(set.children, [](const auto& entry) { return child_ended(entry.second.get()); });
  set.children.emplace(std::string(path), UniqueFd(static_cast<int>(pidfd)));
  return {};
}

size_t sweep_stale_private_directories(std::string_view base, std::string_view prefix,
                                       std::string_view entry_name, PrivateEntryKind entry_kind) {
  const std::string base_path(base);
  UniqueFd base_fd(::open(base_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return 0;
  std::optional<std::vector<std::string>> names = entries_of(base_fd.get());
  if (!names) return 0;
  size_t removed = 0;
  for (const std::string& name : *names) {
    if (name.size() != prefix.size() + kRandomCharacters || !name.starts_with(prefix)) continue;
    if (sweep_one(base_fd.get(), base, name, entry_name, entry_kind)) ++removed;
  }
  return removed;
}

void remove_private_temp_directory(const PrivateTempDirectory& directory,
                                   std::string_view entry_name) {
  if (!directory.lock) return;
  const std::string name(entry_name);
  if (::unlinkat(directory.lock.get(), name.c_str(), 0) != 0 && errno != ENOENT) return;
  ::rmdir(directory.path.c_str());
}

Status register_signal_cleanup_directory(std::string_view path) {
  CleanupSet& set = cleanup_set();
  VEZ_TRY(start_signal_cleanup(set));
  std::lock_guard lock(set.mu);
  set.directories.emplace(path);
  return {};
}

void unregister_signal_cleanup_directory(std::string_view path) {
  CleanupSet& set = cleanup_set();
  std::lock_guard lock(set.mu);
  if (auto it = set.directories.find(path); it != set.directories.end()) {
    set.directories.erase(it);
  }
  auto [first, last] = set.children.equal_range(path);
  set.children.erase(first, last);
}

}  // namespace vez::platform
