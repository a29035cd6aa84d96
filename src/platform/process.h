// Child processes: spawning with an explicit environment and exactly three
// descriptors, waiting, and the text of a wait status.
//
// A child gets the argument vector, the environment and the three standard
// streams it is given, nothing more: every other descriptor is closed in the
// child before the program runs, its signal mask is empty and SIGPIPE is at
// its default disposition. A program name without "/" is looked up in PATH.
// A failure to start the program (not found, not executable) is the spawn's
// error, never a child that exits 127.
//
// Ownership: a ChildProcess owns the parent's ends of the pipes it made and
// the duty to reap the child. Destroying it closes the pipe ends but neither
// kills nor waits for the child; whoever drops an unreaped child must have
// handed that duty on (reap_in_background). One thread at a time uses a
// ChildProcess.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez::platform {

enum class StdioMode : unsigned char {
  kInherit,  // the parent's own descriptor
  kNull,     // /dev/null
  kPipe,     // a new pipe; the parent keeps the other end
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program; never empty
  std::vector<std::string> env;   // "NAME=value" entries, exactly these
  StdioMode stdin_mode = StdioMode::kNull;
  StdioMode stdout_mode = StdioMode::kNull;
  StdioMode stderr_mode = StdioMode::kInherit;
  bool new_session = false;  // the child calls setsid before it runs
  // The child's working directory; none keeps the parent's. A directory
  // the child cannot enter fails the spawn with that error.
  std::optional<std::string> cwd;
};

// This process's environment as an explicit list, for a child that should
// see what we see.
std::vector<std::string> current_environment();

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;

  pid_t pid() const { return pid_; }
  // The wait status once the child was reaped.
  std::optional<int> status() const { return status_; }
  bool reaped() const { return status_.has_value(); }

  // The parent's pipe ends (invalid unless that stream was piped). Callers
  // may move them out.
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

  // Reaps the child if it has exited, without blocking: its wait status, or
  // none while it runs. The status is kept; later calls return it again.
  Result<std::optional<int>> try_wait();
  // Waits for the child (retrying interrupted waits) and keeps its status.
  Result<int> wait();
  // Sends SIGKILL unless the child was already reaped.
  void kill();

 private:
  friend Result<ChildProcess> spawn_process(const SpawnOptions& options);
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Starts a child. Failures: pipe or /dev/null set-up errors, and the
// operating-system error of the spawn itself (ENOENT for a missing program).
Result<ChildProcess> spawn_process(const SpawnOptions& options);

// Runs the child to its end with stdin, stdout and stderr on /dev/null and
// returns its wait status.
Result<int> run_to_completion(std::vector<std::string> argv, std::vector<std::string> env);

// A thread of its own waits for `pid` so that it is reaped when it ends.
// Never fails; if no thread can be started the child stays a zombie until
// this process ends.
void reap_in_background(pid_t pid);

// "exit status: 127", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core
// dumped)": the usual words for a wait status.
std::string describe_wait_status(int status);
// The exit code when the child exited normally.
std::optional<int> exit_code_of(int status);

// The path of the running executable (/proc/self/exe).
Result<std::string> current_executable_path();

}  // namespace vez::platform
