/*
 * Checks that split_shell_words splits text into words as a shell would, handling quotes,
 * backslashes, comments and blanks. It also checks that unclosed quotes are refused, and that any
 * word passed through quote_shell_word splits back into exactly that one word.
 */
#include "base/shell_words.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWords, Table) {
  // Inside double quotes a backslash before n stays as two characters. A lone trailing backslash
  // is kept as it is. A # starts a comment only at the start of a word, so "a#b" survives.
  const std::pair<std::string, Words> cases[] = {
      {"", {}},
      {"   \t\n ", {}},
      {"--dry-run -v", {"--dry-run", "-v"}},
      {"--exclude 'a b'", {"--exclude", "a b"}},
      {"\"a \\\"q\\\" \\$x \\n\"", {"a \"q\" $x \\n"}},
      {"a\\ b c", {"a b", "c"}},
      {"'' \"\"", {"", ""}},
      {"a#b #comment\nc", {"a#b", "c"}},
      {"x'y'\"z\"", {"xyz"}},
      {"trailing\\", {"trailing\\"}},
  };
  for (const auto& [input, expected] : cases) {
    auto words = split_shell_words(input);
    ASSERT_OK(words);
    EXPECT_EQ(*words, expected) << "input: " << input;
  }
}

TEST(SplitShellWords, UnclosedQuotes) {
  for (const char* input : {"\"", "'abc", "a \"b", "\"a\\"}) {
    EXPECT_ERROR_TEXT(split_shell_words(input), "missing closing quote");
  }
}

TEST(QuoteShellWord, RoundTrips) {
  for (const char* word : {"plain", "", "a b", "it's", "$HOME", "-x=1", "a\nb"}) {
    auto words = split_shell_words(quote_shell_word(word));
    ASSERT_OK(words);
    ASSERT_EQ(words->size(), 1u) << word;
    EXPECT_EQ((*words)[0], word);
  }
}

}  // namespace
}  // namespace vez
