// `vez completion` as start-up runs it: the completion command with the
// command definitions and the endpoint parser of this front end.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace vez {

// Runs one completion command line (the words after "completion"); the
// exit status, or an error to print as "vez completion: {}".
Result<int> run_completion_front_end(std::span<const std::string> words);

}  // namespace vez
