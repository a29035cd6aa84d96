// The command line of `vez _ls`: its definition and the reading of its
// words into the listing's settings.
#pragma once

#include <span>
#include <string>

#include "args/command.h"
#include "base/error.h"

namespace vez {

// The definition of "vez _ls", before the program's help layout.
Command define_ls_command();

// Runs `vez _ls` with the words after "_ls", parsed against `definition`
// (define_ls_command laid out for help). Returns the parser's status for
// help (0) or a refused command line (2), otherwise what run_ls_command
// returns; an error is printed by the caller as "vez _ls: {}" with exit
// status 1.
Result<int> run_ls_front_end(const Command& definition, std::span<const std::string> args);

}  // namespace vez
