// The builders of the copy-family commands. Each takes the words after its
// command name (for cp, rm, map and clean-partials they have passed the
// dash-value rule) and returns a complete NativeInvocation, a refusal, or
// the parser's own ending (help, version, parser refusal), as
// cli/front_end.h describes. A builder starts from NativeInvocation{} (the
// internal defaults), parses against its definition passed through
// apply_copy_family_help, and sets only the fields its command owns.
#pragma once

#include <span>
#include <string>

#include "cli/front_end.h"

namespace vez {

FrontEndResult parse_cp(std::span<const std::string> words);
FrontEndResult parse_rsync(std::span<const std::string> words);
FrontEndResult parse_rm(std::span<const std::string> words);
FrontEndResult parse_map(std::span<const std::string> words);
FrontEndResult parse_clean_partials(std::span<const std::string> words);

}  // namespace vez
