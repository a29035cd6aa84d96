// `vez exec --on @NAME [-C DIR] -- PROGRAM ARGS...`: the command line of a
// command run on a named receiving machine. The work is in
// destination/exec_command.h.
#pragma once

#include <span>
#include <string>

#include "args/command.h"
#include "base/error.h"

namespace vez {

// The definition, laid out for help.
Command exec_command_definition();

// Parses the words after "vez exec" and runs the command: the program's
// exit status, 0 for a help display, 2 for a refused command line (printed
// by the parser; a program not preceded by "--" is refused too), or the
// error the caller prints as "vez exec: {}" (exit 1).
Result<int> run_exec_front_end(std::span<const std::string> words);

}  // namespace vez
