// `vez persist`: its command line and its entry point. The subcommands on,
// off, status and connect run in persist/persist_command.h; receive is not
// part of this build yet; destinations is answered before this front end
// is reached (cli.cpp).
#pragma once

#include <span>
#include <string>

#include "args/command.h"
#include "base/error.h"

namespace vez {

// The definition, laid out for help: subcommands receive, destinations,
// connect, on, off and status.
Command persist_command_definition();

// Parses the words after "vez persist" and runs the subcommand. Returns the
// subcommand's status, 0 for a help display, 2 for a refusal of the command
// line (the parser has printed it; no word at all shows the help on
// standard error), or the command's error, which the caller prints as "vez
// persist: {}" (exit 1).
Result<int> run_persist_command(std::span<const std::string> words);

}  // namespace vez
