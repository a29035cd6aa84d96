/*
 * Tests how shell completion reads the typed line and shapes its answers. split_completion_line
 * cuts the line into the words of the last simple command, along with the index of the word being
 * completed. strip_replacement_prefix trims candidates to the part readline will replace. The
 * completion command definition is checked for its subcommands and for how it parses a hidden
 * completion request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "completion/command.h"

namespace vez {
namespace {

using namespace std::string_literals;
using Words = std::vector<std::string>;

// The index is always the last word. A trailing blank adds an empty word, and an unclosed quote
// still ends its word. A backslash-newline vanishes, while a lone trailing backslash is kept. ";",
// "|", "&&" and "(" start a new command, but redirections stay ordinary words. A trailing ";"
// leaves one empty word.
TEST(SplitCompletionLine, QuotesBackslashesAndCommands) {
  struct Case {
    std::string line;
    Words words;
  };
  const std::vector<Case> cases = {
      {"vez cp ", {"vez", "cp", ""}},
      {"vez cp", {"vez", "cp"}},
      {"", {""}},
      {"vez cp 'a b", {"vez", "cp", "a b"}},
      {"vez cp \"a \\\"b\\$ \\x", {"vez", "cp", "a \"b$ \\x"}},
      {"vez cp a\\ b", {"vez", "cp", "a b"}},
      {"vez cp a\\", {"vez", "cp", "a\\"}},
      {"vez cp a\\\nb", {"vez", "cp", "ab"}},
      {"echo x; vez c", {"vez", "c"}},
      {"a | b && vez rm x", {"vez", "rm", "x"}},
      {"(vez", {"vez"}},
      {"vez cp <in >out", {"vez", "cp", "<in", ">out"}},
      {"vez ''", {"vez", ""}},
      {"vez\tcp\t", {"vez", "cp", ""}},
      {"vez cp x;", {""}},
  };
  for (const Case& c : cases) {
    const SplitLine split = split_completion_line(c.line);
    EXPECT_EQ(split.words, c.words) << c.line;
    EXPECT_EQ(split.index, c.words.size() - 1) << c.line;
  }
}

// Traced: with "HOST:DIR/FI" replaced by "DIR/FI", "HOST:DIR/FILE" becomes "DIR/FILE" while
// "X:DIR/FI" stays whole. With "root@HO" replaced by "HO", "root@HOST:" becomes "@HOST:". When the
// replacement does not end the current word, as with "ab" and "xb", candidates are untouched.
TEST(StripReplacementPrefix, KeepsWhatReadlineReplaces) {
  struct Case {
    std::string current, replacement;
    std::vector<std::string> before, after;
  };
  const std::vector<Case> cases = {
      {"root@HO", "HO", {"root@HOST:", "other"}, {"@HOST:", "other"}},
      {"HOST:DIR/FI",
       "DIR/FI",
       {"HOST:DIR/FILE", "HOST:DIR/FIG/", "X:DIR/FI"},
       {"DIR/FILE", "DIR/FIG/", "X:DIR/FI"}},
      {"same", "same", {"same1"}, {"same1"}},
      {"ab", "xb", {"ab1"}, {"ab1"}},
      {"--results=o", "o", {"--results=out"}, {"out"}},
  };
  for (const Case& c : cases) {
    Candidates candidates;
    for (const std::string& v : c.before) candidates.push_back({v, std::nullopt, {}});
    strip_replacement_prefix(c.current, c.replacement, candidates);
    std::vector<std::string> values;
    for (const CompletionCandidate& candidate : candidates) values.push_back(candidate.value);
    EXPECT_EQ(values, c.after) << c.current;
  }
}

// Subcommands come back in declaration order, and two of them are hidden. A request naming shell
// "ksh" is refused with status 2. A valid request gathers every word after "--" into "words",
// including the empty word being completed.
TEST(CompletionCommandDefinition, Declared) {
  const Command command = completion_command_definition();
  ASSERT_TRUE(check_command_definition(command).has_value());
  std::vector<std::string> names;
  for (const Command& sub : command.subcommands) {
    names.push_back(sub.name + (sub.hidden ? "(hidden)" : ""));
  }
  EXPECT_EQ(names, (Words{"bash", "zsh", "fish", "cache", "__complete(hidden)",
                          "__complete-bash(hidden)"}));
  const std::vector<std::string> refused = {"__complete", "ksh", "0", "--"};
  auto parsed = parse_command_line(command, refused);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().status, 2);
  const std::vector<std::string> words = {"__complete", "zsh", "3", "--", "vez", "-x", ""};
  auto request = parse_command_line(command, words);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->subcommand()->all("words"), (Words{"vez", "-x", ""}));
}

}  // namespace
}  // namespace vez
