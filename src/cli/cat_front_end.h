// The command line of `vez cat`: its operands, with no options to speak of.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "streams/slow_cat.h"

namespace vez {

// The operands of the words after "cat" ("-" when there are none); "--"
// ends the options, before which any other word starting with "-" and
// longer than one byte is refused: "unsupported option {}; this cat is not
// very capable".
Result<CatRequest> read_cat_command(std::span<const std::string> args);

// Runs `vez cat` with the words after "cat": what run_cat returns, or the
// refusal of an option.
Result<int> run_cat_command(std::span<const std::string> args);

}  // namespace vez
