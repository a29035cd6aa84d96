// The copy-family dispatch: `cp`, `rsync`, `rm`, `map` and `clean-partials`
// command lines, and every first word no other mode claimed.
#pragma once

#include <span>
#include <string>

namespace vez {

// Parses the arguments after the program name into one invocation, hands it
// to exactly one handler and returns the exit status the process ends with.
int run_copy_family_command(std::span<const std::string> args);

}  // namespace vez
