/*
 * Tests the option scanner that completion uses, run against a sample definition.
 * scan_option_words walks the typed words and rewrites each recognised option as "--long=value" or
 * a short flag. It also tracks an option still waiting for values, the operand and source counts,
 * and whether "--" was seen. The other tests cover option name candidates, group and conflict
 * rules, splitting a value attached to an option word, and the helpers that read the last value,
 * persistence scope, symlink follow mode and remote-shell option from the words.
 */
#include "completion/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vez {
namespace {

using Words = std::vector<std::string>;

// A small definition with every shape the scanner reads.
Command sample_command() {
  // Covers long and short flags, an alias, a value that accepts leading hyphens, a three-value
  // option, a hidden option, a two-member group and a conflicting pair.
  Command cmd("vez sample");
  cmd.add(Arg::flag("archive").letter('a').long_option("archive"));
  cmd.add(Arg::flag("verbose").letter('v'));
  cmd.add(Arg::value("block").letter('B').long_option("block-size"));
  cmd.add(Arg::value("pscope").long_option("pscope").alias("scope", false));
  cmd.add(Arg::value("offset").long_option("offset").allow_hyphen_values());
  Arg triple = Arg::value("triple").long_option("triple");
  triple.max_values = 3;
  cmd.add(triple);
  cmd.add(Arg::value("secret").long_option("secret").hide());
  cmd.add(Arg::value("src").long_option("src"));
  cmd.add(Arg::value("one").long_option("one").in_group("pick"));
  cmd.add(Arg::value("two").long_option("two").in_group("pick"));
  cmd.add(Arg::flag("left").long_option("left").conflicts_with({"right"}));
  cmd.add(Arg::flag("right").long_option("right"));
  cmd.add(Arg::positional("paths").multiple_values());
  return cmd;
}

// "--pscope -x" records nothing, because a value may start with a hyphen only when it is a lone
// "-" or the option allows hyphen values. The alias "--scope" is recorded as "--pscope". "-avB"
// leaves "block" pending, and an unknown "-q" ends a bundle after "-a". "--triple 1 2" stays
// pending, while a fourth word becomes an operand. Words after "--" count as operands. "--src a b"
// counts two sources but one operand.
TEST(ScanOptionWords, Table) {
  struct Case {
    Words words;
    Words values;
    std::string pending;  // identifier, or empty
    size_t operands;
    size_t sources;
    bool after_dash;
  };
  const std::vector<Case> cases = {
      {{"--pscope", "-x"}, {}, "", 0, 0, false},
      {{"--pscope", "-"}, {"--pscope=-"}, "", 0, 0, false},
      {{"--pscope="}, {"--pscope="}, "", 0, 0, false},
      {{"--scope", "s"}, {"--pscope=s"}, "", 0, 0, false},
      {{"-avB=x"}, {"--archive", "-v", "--block-size=x"}, "", 0, 0, false},
      {{"-avB"}, {"--archive", "-v"}, "block", 0, 0, false},
      {{"-avB", "64K"}, {"--archive", "-v", "--block-size=64K"}, "", 0, 0, false},
      {{"--nosuch", "-q", "x"}, {}, "", 1, 1, false},
      {{"-aq", "x"}, {"--archive"}, "", 1, 1, false},
      {{"--", "-a", "--pscope"}, {}, "", 2, 2, true},
      {{"--triple", "1", "2"}, {"--triple=1", "--triple=2"}, "triple", 0, 0, false},
      {{"--triple", "1", "2", "3", "x"},
       {"--triple=1", "--triple=2", "--triple=3"},
       "",
       1,
       1,
       false},
      {{"--offset", "-5"}, {"--offset=-5"}, "", 0, 0, false},
      {{"--secret", "s"}, {"--secret=s"}, "", 0, 0, false},
      {{"--src", "a", "b"}, {"--src=a"}, "", 1, 2, false},
      {{"x"}, {}, "", 1, 1, false},
  };
  const Command cmd = sample_command();
  for (const Case& c : cases) {
    const OptionScanState state = scan_option_words(cmd, c.words);
    const std::string words = ::testing::PrintToString(c.words);
    EXPECT_EQ(state.values, c.values) << words;
    EXPECT_EQ(state.pending ? state.pending->id : "", c.pending) << words;
    EXPECT_EQ(state.operand_count, c.operands) << words;
    EXPECT_EQ(state.source_count, c.sources) << words;
    EXPECT_EQ(state.after_double_dash, c.after_dash) << words;
  }
}

// Long names sort before short ones, and the hidden "--secret" and the alias "--scope" are left
// out. The typed prefix filters the list, so "--t" keeps only "--triple" and "--two".
TEST(OptionNames, SortedLongFirstWithoutHidden) {
  const Command cmd = sample_command();
  std::vector<std::string> names;
  for (const CompletionCandidate& c : option_name_candidates(cmd, "-")) names.push_back(c.value);
  EXPECT_EQ(names, (Words{"--archive", "--block-size", "--left", "--offset", "--one", "--pscope",
                          "--right", "--src", "--triple", "--two", "-B", "-a", "-v"}));
  names.clear();
  for (const CompletionCandidate& c : option_name_candidates(cmd, "--t")) names.push_back(c.value);
  EXPECT_EQ(names, (Words{"--triple", "--two"}));
}

// Once one member of group "pick" has a value, the other is no longer offered, though the used one
// still is. The conflict works in both directions even though only "left" declares it.
TEST(OptionApplicability, GroupsAndConflicts) {
  const Command cmd = sample_command();
  struct Case {
    Words words;
    std::string option;
    bool applicable;
  };
  const std::vector<Case> cases = {
      {{}, "two", true},
      {{"--one", "x"}, "two", false},
      {{"--one", "x"}, "one", true},
      {{"--left"}, "right", false},
      {{"--right"}, "left", false},
      {{"--archive"}, "left", true},
  };
  for (const Case& c : cases) {
    const OptionScanState state = scan_option_words(cmd, c.words);
    EXPECT_EQ(option_is_applicable(state, "sample", cmd, *cmd.find_arg(c.option)), c.applicable)
        << ::testing::PrintToString(c.words) << " " << c.option;
  }
}

// front is the word up to the value, including "=" when present, and "-aB" gives an empty value.
// Flags that take no value, unknown options and a bundle broken by the unknown "-q" give no
// result.
TEST(AttachedOptionValue, LongAndShortForms) {
  const Command cmd = sample_command();
  struct Case {
    std::string word;
    std::string id, value, front;  // id empty: no result
  };
  const std::vector<Case> cases = {
      {"--pscope=/tm", "pscope", "/tm", "--pscope="},
      {"--archive=x", "", "", ""},
      {"--nosuch=x", "", "", ""},
      {"-avBx", "block", "x", "-avB"},
      {"-avB=x", "block", "x", "-avB="},
      {"-aB", "block", "", "-aB"},
      {"-av", "", "", ""},
      {"-qB", "", "", ""},
      {"plain", "", "", ""},
  };
  for (const Case& c : cases) {
    const auto attached = split_attached_option_value(cmd, c.word);
    if (c.id.empty()) {
      EXPECT_FALSE(attached.has_value()) << c.word;
      continue;
    }
    ASSERT_TRUE(attached.has_value()) << c.word;
    EXPECT_EQ(attached->option->id, c.id);
    EXPECT_EQ(attached->value, c.value);
    EXPECT_EQ(attached->front, c.front);
  }
}

// last_option_value takes the last complete value before "--", so a trailing "--to" with nothing
// after it is ignored. The persistence scope for rsync traces to "b", and bytes that are not UTF-8
// give no scope.
TEST(TypedLineReaders, LastValueScopeFollowAndRemoteShell) {
  const Words words = {"--to", "a", "--to=b", "--follow-dst", "--", "--to", "c", "--follow"};
  EXPECT_EQ(last_option_value(words, "--to"), "b");
  EXPECT_EQ(last_option_value(Words{"--to"}, "--to"), std::nullopt);
  EXPECT_EQ(last_option_value(Words{"--to", "x", "--to", "--"}, "--to"), "x");
  EXPECT_EQ(persistence_scope_argument("rsync", Words{"--pscope", "a", "--vez-pscope", "b"}), "b");
  EXPECT_EQ(persistence_scope_argument("cp", Words{"--pscope", "\xff"}), std::nullopt);
  EXPECT_EQ(symlink_follow_mode("cp", words, false), FollowMode::kFollow);
  EXPECT_EQ(symlink_follow_mode("cp", words, true), FollowMode::kNoFollow);
  EXPECT_EQ(symlink_follow_mode("rsync", Words{}, true), FollowMode::kRsyncRules);

  struct Case {
    std::string subcommand;
    Words words;
    bool present;
  };
  // "-e" counts only for rsync, even bundled after flags as in "-avze". In "-Be" the "e" is taken
  // as B's value instead. "--rsh" counts for both subcommands but must match exactly. Words after
  // "--" never count.
  const std::vector<Case> cases = {
      {"rsync", {"-avze", "ssh"}, true}, {"rsync", {"-Be"}, false},      {"rsync", {"-e"}, true},
      {"rsync", {"--rsh=ssh -x"}, true}, {"rsync", {"--", "-e"}, false}, {"cp", {"-e"}, false},
      {"cp", {"--rsh", "ssh"}, true},    {"cp", {"--rshx"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remote_shell_option_present(c.subcommand, c.words), c.present)
        << c.subcommand << " " << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace vez
