/*
 * Runs a program to completion with files in a temporary directory, not pipes, for all three
 * standard streams. The input is written out before the start, and the outputs are read back only
 * after the child is reaped, so a child that writes much and reads little cannot stall on a full
 * pipe.
 */
#include "testing/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signal_dispatcher.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace vez::testing {

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input) {
  ProgramRun run;
  TempDir dir;
  dir.write("in", input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, dir.join("in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dir.join("out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, dir.join("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (auto set = platform::set_default_child_signals(attr); !set) {
    ADD_FAILURE() << set.error().to_string();
  }
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0]; the copy in `words` supplies the non-const char
  // pointers the call takes.
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": error " << rc;
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal leaves exit_code at -1, while its output is still collected.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = dir.read("out");
  run.err = dir.read("err");
  return run;
}

}  // namespace vez::testing
