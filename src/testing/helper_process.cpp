/*
 * Starts the vez binary, or another program, as a child whose standard input and output are pipe
 * ends held by the test and whose standard error goes to a truncated file, and waits for such
 * children. spawn_vez only picks the program and forwards to spawn_program. A failed step is
 * reported through ADD_FAILURE and leaves pid at -1 with no descriptors, so a caller checks pid
 * before using the pipes.
 */
#include "testing/helper_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/signal_dispatcher.h"

extern char** environ;

namespace vez::testing {

std::string vez_program() {
  // The variable is used only when it is non-empty and names a file this process may execute;
  // otherwise the path fixed at build time is used.
  if (const char* env = std::getenv("VEZ_BINARY"); env && *env && ::access(env, X_OK) == 0) {
    return env;
  }
#ifdef VEZ_PROGRAM
  return VEZ_PROGRAM;
#else
  return "vez";
#endif
}

HelperProcess spawn_vez(const std::string& stderr_path, std::vector<std::string> args,
                        const std::vector<std::string>& extra_env) {
  return spawn_program(vez_program(), std::move(args), stderr_path, extra_env);
}

HelperProcess spawn_program(const std::string& program, std::vector<std::string> args,
                            const std::string& stderr_path,
                            const std::vector<std::string>& extra_env) {
  HelperProcess helper;
  helper.stderr_path = stderr_path;
  int in[2], out[2];
  // Both pipes are close-on-exec, so the child keeps only the copies placed on descriptors 0 and
  // 1, because dup2 clears the flag on the new descriptor.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return helper;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (auto set = platform::set_default_child_signals(attr); !set) {
    ADD_FAILURE() << set.error().to_string();
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed in this process so that closing `input` gives the child end of
  // file, and reading `output` reaches end of file once the child exits; on failure the test's
  // ends are closed as well.
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << program << " failed: " << rc;
    ::close(in[1]);
    ::close(out[0]);
    return helper;
  }
  helper.pid = pid;
  helper.input.reset(in[1]);
  helper.output.reset(out[0]);
  return helper;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Returns the raw status for WIFEXITED and the like, or -1 when waitpid fails for a reason other
  // than an interrupted call.
  return r == pid ? status : -1;
}

}  // namespace vez::testing
