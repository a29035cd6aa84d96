/*
 * Splits shell-style command text into words with a one-pass, character-by-character state
 * machine, and quotes single words for a shell. split_shell_words keeps the current word in `word`
 * and moves it into `words` when a blank or the end closes it. split_rsh_command adds a default
 * command and an emptiness check on top of the splitter. quote_shell_word works in the other
 * direction and shares no state with the splitter.
 */
#include "base/shell_words.h"

namespace vez {

Result<std::vector<std::string>> split_shell_words(std::string_view text) {
  enum class State {
    kDelimiter,
    kBackslash,
    kUnquoted,
    kUnquotedBackslash,
    kSingle,
    kDouble,
    kDoubleBackslash,
    kComment,
  };
  std::vector<std::string> words;
  std::string word;
  State state = State::kDelimiter;
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  // The loop runs one step past the last character, with end true and c set to '\0'; every state
  // returns on end, so this is the loop's only exit.
  for (size_t i = 0;; ++i) {
    const bool end = i == text.size();
    const char c = end ? '\0' : text[i];
    switch (state) {
      case State::kDelimiter:
        if (end) return words;
        // An opening quote starts a word even if nothing follows it, so '' yields one empty word.
        if (c == '\'') state = State::kSingle;
        else if (c == '"') state = State::kDouble;
        else if (c == '\\') state = State::kBackslash;
        else if (is_blank(c)) state = State::kDelimiter;
        else if (c == '#') state = State::kComment;
        else {
          word += c;
          state = State::kUnquoted;
        }
        break;
      case State::kBackslash:
      case State::kUnquotedBackslash:
        if (end) {
          word += '\\';
          words.push_back(std::move(word));
          return words;
        }
        if (c == '\n') {
          // Backslash-newline joins lines: before any word has started it returns to kDelimiter,
          // and inside a word it only continues that word.
          state = state == State::kBackslash ? State::kDelimiter : State::kUnquoted;
        } else {
          word += c;
          state = State::kUnquoted;
        }
        break;
      case State::kUnquoted:
        if (end) {
          words.push_back(std::move(word));
          return words;
        }
        if (c == '\'') state = State::kSingle;
        else if (c == '"') state = State::kDouble;
        else if (c == '\\') state = State::kUnquotedBackslash;
        else if (is_blank(c)) {
          words.push_back(std::move(word));
          word.clear();
          state = State::kDelimiter;
        } else {
          word += c;
        }
        break;
      case State::kSingle:
        if (end) return fail("missing closing quote");
        if (c == '\'') state = State::kUnquoted;
        else word += c;
        break;
      case State::kDouble:
        if (end) return fail("missing closing quote");
        if (c == '"') state = State::kUnquoted;
        else if (c == '\\') state = State::kDoubleBackslash;
        else word += c;
        break;
      case State::kDoubleBackslash:
        if (end) return fail("missing closing quote");
        // Inside double quotes only these four characters lose their backslash, and
        // backslash-newline vanishes; any other pair keeps both characters, so "\n" stays
        // backslash-n.
        if (c == '$' || c == '`' || c == '"' || c == '\\') {
          word += c;
        } else if (c != '\n') {
          word += '\\';
          word += c;
        }
        state = State::kDouble;
        break;
      case State::kComment:
        if (end) return words;
        if (c == '\n') state = State::kDelimiter;
        break;
    }
  }
}

std::string quote_shell_word(std::string_view word) {
  const auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == ',' || c == '.' || c == '_' || c == '+' || c == ':' || c == '@' || c == '%' ||
           c == '/' || c == '-' || c == '=';
  };
  // The empty word is never returned bare, because it would vanish when split again; it falls
  // through to become ''.
  if (!word.empty()) {
    bool all_safe = true;
    for (char c : word) all_safe = all_safe && safe(c);
    if (all_safe) return std::string(word);
  }
  std::string out = "'";
  for (char c : word) {
    // A quote cannot appear inside single quotes, so each one closes the quote, adds an escaped
    // quote and reopens: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

Result<std::vector<std::string>> split_rsh_command(std::optional<std::string_view> text) {
  // Without -e the command is ssh; an -e text that splits to nothing, such as blanks or only a
  // comment, is refused.
  if (!text) return std::vector<std::string>{"ssh"};
  VEZ_TRY(auto words, split_shell_words(*text));
  if (words.empty()) return fail("empty -e command");
  return words;
}

}  // namespace vez
