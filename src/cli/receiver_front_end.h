// `vez receiver enroll|list|revoke`: the command line of the receiver
// enrollment commands and its entry point. The work is in
// restricted/receiver_command.h.
#pragma once

#include <span>
#include <string>

#include "args/command.h"
#include "base/error.h"

namespace vez {

// The definition, laid out for help.
Command receiver_command_definition();

// Parses the words after "vez receiver" and runs the subcommand: 0 on
// success or for a help display, 2 for a refused command line (printed by
// the parser), or the command's error (printed as "vez: {}", exit 1).
Result<int> run_receiver_command(std::span<const std::string> words);

}  // namespace vez
