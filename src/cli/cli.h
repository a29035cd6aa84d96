// The life of a vez process above the subsystems: which role this process
// plays (a hidden mode started by another vez or by sshd, a subcommand with
// its own parser, or a copy-family command), handing control to exactly one
// entry point, and turning its result into the exit status and, on failure,
// one line on standard error.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/startup.h"

namespace vez {

// Runs everything after the single-threaded start-up steps. `args` is the
// raw argument vector, program name first. Returns the exit status.
int run_main(std::vector<std::string> args, const std::vector<CapturedDefaultOptions>& defaults);

// The --build-identity mode: prints kBuildIdentity on standard output;
// status 1 with a "vez: " line when that write fails. Needs none of the
// process-wide start-up steps, so main runs it before them.
int run_build_identity_mode();

// The --receive-service mode (the background receiver); `args` are the
// words after the mode word. It handles SIGINT and SIGTERM itself, so main
// runs it before the signal dispatcher starts.
int run_receive_service_front_end(std::span<const std::string> args);

// The error of an entry point that this build does not contain yet.
Error not_built(std::string_view what);

// The final command line, recorded once for a later return handoff.
const std::vector<std::string>& recorded_command_line();

}  // namespace vez
