// Process start-up steps that run while the process still has one thread:
// capturing the default-option variables and raising the open-file limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vez {

// One captured default-option variable: the subcommand it belongs to, its
// name and its raw value (not yet checked for UTF-8).
struct CapturedDefaultOptions {
  std::string command;   // "cp", "rsync" or "rm"
  std::string variable;  // "VEZ_CP_OPTIONS", ...
  std::string value;
};

// Reads VEZ_CP_OPTIONS, VEZ_RSYNC_OPTIONS and VEZ_RM_OPTIONS (in that
// order), keeping those present (an empty value counts), and removes each
// from the environment at once so no child ever inherits it. Start-up only.
std::vector<CapturedDefaultOptions> capture_default_option_variables();

// Inserts the words of the variable belonging to the first word of `args`
// (args[0] is the program name) directly after that word. Fails with
// "{} is not valid UTF-8" or "{} is not a valid shell word list: {}".
Status insert_default_options(const std::vector<CapturedDefaultOptions>& captured,
                              std::vector<std::string>& args);

struct OpenFileLimits {
  uint64_t soft;
  uint64_t hard;  // RLIM_INFINITY stands for "unlimited"
};

// The soft limit to set, or nullopt to leave it: the smallest of the hard
// limit, `ceiling` and 1048576, when that is above the soft limit.
std::optional<uint64_t> open_file_limit_target(OpenFileLimits current, int64_t ceiling);

// Raises the soft limit of open descriptors as open_file_limit_target says,
// with the ceiling from platform::max_files_per_process(). Failures are
// ignored. Start-up only.
void raise_open_file_limit();

}  // namespace vez
