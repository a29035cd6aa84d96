// `vez tuning-cache`: the command line of the tuning-history viewer (list,
// show, export, clear) and its entry point. The work itself is in
// tune/tuning_cache_command.h.
#pragma once

#include <span>
#include <string>

#include "args/command.h"
#include "base/error.h"

namespace vez {

// The definition, laid out for help.
Command tuning_cache_command();

// Parses the words after "vez tuning-cache" and runs the subcommand.
// Returns 0 on success, 0 for a help display, 2 for a refusal of the
// command line (the parser has printed it), or the command's error, which
// the caller prints as "vez tuning-cache: {}" (exit 1).
Result<int> run_tuning_cache_command(std::span<const std::string> words);

}  // namespace vez
