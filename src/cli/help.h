// `vez help [COMMAND...]`: prints the help of a command.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace vez {

// Prints the help of the topic named by `args` (the words after "help").
// An unknown topic is a refusal.
Status run_help_command(std::span<const std::string> args);

}  // namespace vez
