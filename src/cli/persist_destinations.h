// `vez persist destinations list|forget|wait`: parses the words after
// `destinations` and hands the chosen subcommand to the destination
// registry. The persist command calls it for its `destinations` subcommand.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace vez {

// The exit status: the parser's for help and refusals (printed here), 0 on
// success; an error for the caller to print after "vez persist: " (exit 1).
Result<int> run_persist_destinations(std::span<const std::string> words);

}  // namespace vez
