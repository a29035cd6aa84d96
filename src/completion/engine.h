// The completion engine: from the words of a command line as the shell
// split them and the index of the word under the cursor, the ordered
// candidates for that word. It has no option table of its own: it reads
// the definitions that parse real command lines (through
// CompletionServices) and adds the few rules they cannot say: which words
// are paths, hosts, named destinations or receiving profiles, and which
// options stop being offered once others are present.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "completion/options.h"
#include "completion/records.h"
#include "completion/services.h"

namespace vez {

// The only entry point. Errors: "remote endpoint is not UTF-8", the
// endpoint parser's errors, and those of host and path completion.
Result<Candidates> complete_words(const CompletionServices& services, size_t cursor,
                                  std::vector<std::string> words);

// The candidates for the value of `option` given as `typed`.
Result<Candidates> complete_option_value(const CompletionServices& services,
                                         std::string_view subcommand, const OptionScanState& state,
                                         const Command& command, const Arg& option,
                                         std::string_view typed);

// Operands and source-path values of cp, rm, map and clean-partials: local,
// or on the host of --from (cp) or --on (rm, clean-partials).
Result<Candidates> complete_source_path(const CompletionServices& services,
                                        std::string_view subcommand,
                                        std::span<const std::string> option_words,
                                        std::string_view word, bool is_source);

}  // namespace vez
