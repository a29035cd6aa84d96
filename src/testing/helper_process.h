// The real vez binary in server mode as a child of a test, talking over
// pipes: its standard input and output are ours, its standard error goes
// to a file the test reads afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace vez::testing {

// The vez binary under test: $VEZ_BINARY when set, else the one built
// beside the tests (VEZ_PROGRAM).
std::string vez_program();

struct HelperProcess {
  pid_t pid = -1;
  platform::UniqueFd input;   // the child's standard input (write end)
  platform::UniqueFd output;  // the child's standard output (read end)
  std::string stderr_path;
};

// Starts `vez --server` (or `args` after the program name when given),
// with `extra_env` ("NAME=value") added to this process's environment.
// Failures are test failures (pid stays -1).
HelperProcess spawn_vez(const std::string& stderr_path, std::vector<std::string> args = {"--server"},
                        const std::vector<std::string>& extra_env = {});

// Starts `program` with `args` the same way.
HelperProcess spawn_program(const std::string& program, std::vector<std::string> args,
                            const std::string& stderr_path,
                            const std::vector<std::string>& extra_env = {});

// Waits for the child and returns its wait status.
int wait_for_exit(pid_t pid);

}  // namespace vez::testing
