// Runs another program to completion, as tests use third-party tools
// (ssh-keygen, ...) to check what vez writes and to make what vez reads.
#pragma once

#include <string>
#include <vector>

namespace vez::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when it did not exit normally or did not start
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH) with `input` as its standard input, with
// default signal dispositions and this process's environment; waits for it.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace vez::testing
