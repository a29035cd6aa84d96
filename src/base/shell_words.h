// POSIX shell word splitting and quoting, without any expansion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez {

// Splits `text` into words with shell rules: blanks (space, tab, newline)
// separate words; single quotes keep everything literally; double quotes
// keep everything but a backslash before $ ` " \ or newline; a backslash
// outside quotes takes the next character literally (backslash-newline is
// removed); "#" at the start of a word begins a comment to the end of the
// line. No variables or globs are expanded. An unclosed quote fails with
// "missing closing quote".
Result<std::vector<std::string>> split_shell_words(std::string_view text);

// The words of a --rsh/-e command: "ssh" when absent, else the text split
// with shell rules ("missing closing quote"; "empty -e command").
Result<std::vector<std::string>> split_rsh_command(std::optional<std::string_view> text);

// Quotes `word` for a POSIX shell so that it splits back into itself. Words
// made only of safe characters are returned unchanged.
std::string quote_shell_word(std::string_view word);

}  // namespace vez
