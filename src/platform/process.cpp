/*
 * Turns SpawnOptions into posix_spawn file actions and attributes, then starts the program with
 * posix_spawnp. Each standard stream is either left as the parent's, put on /dev/null, or given a
 * pipe whose parent end goes into the returned ChildProcess. The descriptors handed to the child
 * are moved to 3 or above and are close-on-exec, so that only the dup2 targets 0..2 survive into
 * the program. ChildProcess caches the reaped status, which try_wait, wait and kill all check, so
 * a pid is never waited for or signalled after it was reaped. reap_in_background and
 * describe_wait_status serve children whose status is no longer needed, or is only to be reported.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/signal_dispatcher.h"
#include "platform/threads.h"

extern char** environ;

namespace vez::platform {
namespace {

// Pipe ends and /dev/null descriptors are kept at 3 or above, so that the
// dup2 onto 0..2 in the child always clears close-on-exec.
Result<UniqueFd> above_standard(UniqueFd fd) {
  if (fd.get() >= 3) return fd;
  // F_DUPFD_CLOEXEC picks the lowest free number from 3 up. The low descriptor is closed when `fd`
  // is destroyed on return, so the move does not leak it. Example: with stdin closed in the
  // parent, pipe2 may hand out 0, and this moves it to 3 or higher.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail_last_os("move descriptor above the standard streams");
  return UniqueFd(moved);
}

// Returns (read end, write end), both close-on-exec and both at 3 or above.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_last_os("create pipe");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  VEZ_TRY(read_end, above_standard(std::move(read_end)));
  VEZ_TRY(write_end, above_standard(std::move(write_end)));
  return std::pair(std::move(read_end), std::move(write_end));
}

class FileActions {
 public:
  // ok_ records whether init succeeded, so destroy only ever runs on an initialised object.
  // spawn_process checks ok() before using it.
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t& get() { return attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// The pointers borrow from `words`, so `words` must outlive the spawn. The trailing nullptr ends
// the array as posix_spawn expects, and const_cast fits its char* const* parameters.
std::vector<char*> c_strings(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const std::string& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

// Unlisted numbers, such as real-time signals, give nullptr; describe_wait_status then prints the
// number alone.
const char* signal_name(int signo) {
  switch (signo) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) return fail("spawn: empty command line", ErrorKind::kInvalidInput);
  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail_os(ENOMEM, "prepare child process");

  ChildProcess child;
  // Child ends live until the spawn has returned.
  std::vector<UniqueFd> child_ends;
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  UniqueFd* parent_ends[3] = {&child.stdin_pipe, &child.stdout_pipe, &child.stderr_pipe};
  for (int target = 0; target < 3; ++target) {
    UniqueFd child_end;
    switch (modes[target]) {
      case StdioMode::kInherit:
        continue;
      case StdioMode::kNull: {
        // The child only reads stdin and only writes stdout and stderr, hence the access mode
        // chosen per target.
        UniqueFd null(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!null) return fail_last_os("open /dev/null");
        VEZ_TRY(child_end, above_standard(std::move(null)));
        break;
      }
      case StdioMode::kPipe: {
        VEZ_TRY(auto ends, make_pipe());
        // For stdin the child reads the pipe and the parent writes it; for stdout and stderr the
        // directions are reversed.
        if (target == 0) {
          child_end = std::move(ends.first);
          *parent_ends[target] = std::move(ends.second);
        } else {
          child_end = std::move(ends.second);
          *parent_ends[target] = std::move(ends.first);
        }
        break;
      }
    }
    // Inherited streams never reach this: `continue` skips it, so the child keeps the parent's
    // 0..2 unchanged.
    if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
        rc != 0) {
      return fail_os(rc, "prepare child process");
    }
    child_ends.push_back(std::move(child_end));
  }
  // Only the three standard streams reach the program.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
    return fail_os(rc, "prepare child process");
  }
  if (options.cwd) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());
        rc != 0) {
      return fail_os(rc, "prepare child process");
    }
  }
  VEZ_TRY(set_default_child_signals(attr.get()));
  if (options.new_session) {
    // Reads the flags already set by set_default_child_signals and ORs SETSID in, so those flags
    // are kept. If getflags fails, `flags` stays 0.
    short flags = 0;
    ::posix_spawnattr_getflags(&attr.get(), &flags);
    if (int rc = ::posix_spawnattr_setflags(&attr.get(), flags | POSIX_SPAWN_SETSID); rc != 0) {
      return fail_os(rc, "prepare child process");
    }
  }

  std::vector<char*> argv = c_strings(options.argv);
  std::vector<char*> envp = c_strings(options.env);
  pid_t pid = -1;
  // The posix_spawn family returns an error number instead of setting errno, hence fail_os(rc).
  int rc = ::posix_spawnp(&pid, argv[0], actions.get(), &attr.get(), argv.data(), envp.data());
  if (rc != 0) return fail_os(rc);
  // pid_ is only set on success. A default ChildProcess keeps -1, which kill() refuses to signal.
  child.pid_ = pid;
  return child;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  // A cached status is returned without a second waitpid: once the child is reaped, its pid may
  // belong to another process or give ECHILD.
  if (status_) return status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail_last_os("wait for child process");
  // WNOHANG returns 0 while the child still runs, which becomes an empty optional rather than an
  // error.
  if (got == 0) return std::optional<int>();
  status_ = status;
  return status_;
}

Result<int> ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail_last_os("wait for child process");
  status_ = status;
  return status;
}

void ChildProcess::kill() {
  // After reaping, the pid may have been reused, so no signal is sent.
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

Result<int> run_to_completion(std::vector<std::string> argv, std::vector<std::string> env) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.stdin_mode = StdioMode::kNull;
  options.stdout_mode = StdioMode::kNull;
  options.stderr_mode = StdioMode::kNull;
  VEZ_TRY(ChildProcess child, spawn_process(options));
  return child.wait();
}

void reap_in_background(pid_t pid) {
  // std::thread's constructor can throw when no thread can be started. That is swallowed, and the
  // child then stays a zombie.
  try {
    std::thread([pid] {
      set_current_thread_name("vez-reaper");
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

std::string describe_wait_status(int status) {
  // Example: a normal exit with code 127 gives "exit status: 127"; death by signal 9 gives
  // "signal: 9 (SIGKILL)".
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signo = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(signo);
    if (const char* name = signal_name(signo)) text += std::string(" (") + name + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(status)) return "stopped (not terminated) by signal: " + std::to_string(WSTOPSIG(status));
  return "unrecognised wait status: " + std::to_string(status);
}

std::optional<int> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

Result<std::string> current_executable_path() {
  std::string buffer(4096, '\0');
  for (;;) {
    // readlink neither null-terminates nor reports truncation. A result that fills the buffer may
    // be cut short, so the buffer doubles (4096, then 8192, and so on) until the length comes out
    // smaller than the buffer.
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail_last_os("find the running executable");
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vez::platform
