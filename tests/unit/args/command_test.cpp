/*
 * Tests the command-line layer: commands declared with Arg builders, the checker that rejects
 * malformed declarations, parse_command_line turning words into ArgMatches, and render_help. Most
 * parse tests run against sample_command, which declares one of each kind of argument. They check
 * typed accessors, value sources, word positions, and exact refusal texts. Refusals come back as
 * errors with status 2. Help and version output also arrive in the error slot, but with status 0,
 * so a caller prints the text and exits the same way in both cases. tree builds nested subcommands
 * for the subcommand tests.
 */
#include "args/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/test_util.h"

namespace vez {
namespace {

// Only the last character is examined, so "14" is accepted and yields 4; empty text or an odd
// final digit gives the "must be even" failure that the refusal test expects.
Result<TypedValue> parse_even(std::string_view text) {
  if (text.empty() || (text.back() - '0') % 2 != 0) return fail("must be even");
  return TypedValue{static_cast<uint64_t>(text.back() - '0')};
}

// A small command that uses every kind of declaration.
Command sample_command() {
  // Declaration order here is the order these arguments appear in help, and the refusal texts
  // below depend on these exact names and value names.
  Command cmd("vez sample");
  cmd.add_group(ArgGroup("Marker"));
  cmd.add(Arg::flag("dry_run").letter('n').long_option("dry-run").help("Preview"));
  cmd.add(Arg::count("verbose").letter('v').long_option("verbose").help("More output"));
  // raw lets bytes that are not UTF-8 through: "d\xff" is kept as typed, while the same byte given
  // to --even is refused as invalid UTF-8.
  cmd.add(Arg::value("cwd").letter('C').long_option("cwd").value_name("DIR").raw());
  // The conflict is reported from whichever of --root and --cwd was typed first, as the two
  // matching refusal cases show.
  cmd.add(Arg::value("root").long_option("root").value_name("DIR").raw().conflicts_with({"cwd"}));
  cmd.add(Arg::repeatable("src").long_option("src").value_name("PATH").raw());
  // With multiple_values, the option keeps taking the plain words that follow it until it meets an
  // option or "--".
  cmd.add(Arg::repeatable("srcs").long_option("srcs").value_name("PATH").raw().multiple_values());
  // A separate word such as "-1" is not taken as this value, but "--fd=-3" is; values outside the
  // signed 32-bit range are refused with the range shown.
  cmd.add(Arg::value("fd").long_option("fd").value_name("FD").signed_range(INT32_MIN, INT32_MAX));
  cmd.add(
      Arg::value("entries").long_option("entries").value_name("N").unsigned_range(0, UINT64_MAX));
  // Each value is stored as its index in choices, so "permissions,times" then "times" reads back
  // as 1, 0, 0; the comma splits one word into several values.
  cmd.add(Arg::repeatable("preserve")
              .long_option("preserve")
              .value_name("FEATURE")
              .choices({{"times", "Times"}, {"permissions", "Modes"}})
              .delimiter(','));
  cmd.add(Arg::value("even").long_option("even").value_name("N").parser(parse_even));
  // allow_hyphen_values lets "-1" be taken as a separate value word, and giving --max-delete
  // without --prune is refused.
  cmd.add(Arg::value("max_delete")
              .long_option("max-delete")
              .value_name("N")
              .allow_hyphen_values()
              .requires_args({"prune"}));
  // The alias parses like --prune but is left out of help.
  cmd.add(Arg::flag("prune").long_option("prune").alias("delete-after"));
  // Whichever of the pair is given last wins, in both orders, and the other goes back to absent.
  cmd.add(Arg::flag("progress").long_option("progress").overrides({"no_progress"}));
  cmd.add(Arg::flag("no_progress").long_option("no-progress"));
  cmd.add(Arg::flag("compress").letter('z').long_option("compress").default_value("true"));
  cmd.add(Arg::value("ports").long_option("ports").value_name("LO-HI").default_value("1-2"));
  // Two arguments in the same group cannot be given together, so --into with --as is refused.
  cmd.add(Arg::value("into").long_option("into").value_name("DIR").raw().in_group("placement"));
  cmd.add(Arg::value("as").long_option("as").value_name("PATH").raw().in_group("placement"));
  // exclusive refuses --self-update alongside any other given argument; defaults do not count as
  // given.
  cmd.add(Arg::flag("self_update").long_option("self-update").exclusive().hide());
  cmd.add(Arg::positional("sources").value_name("PATH").raw().multiple_values());
  return cmd;
}

using testing::words;

// On failure this records the error text as a test failure but still returns empty matches, so the
// test can keep going.
ArgMatches parse_ok(const Command& cmd, std::vector<std::string> args) {
  auto m = parse_command_line(cmd, args);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text);
  return m ? *m : ArgMatches{};
}

TEST(CommandDefinition, SampleIsWellFormed) {
  ASSERT_OK(check_command_definition(sample_command()));
}

// Each command has one declaration mistake, and the checker names the command in its message.
TEST(CommandDefinition, FindsDeclarationMistakes) {
  Command twice("vez x");
  twice.add(Arg::flag("a").long_option("a"));
  twice.add(Arg::flag("a").long_option("b"));
  EXPECT_ERROR_TEXT(check_command_definition(twice),
                    "definition of vez x: identifier a used twice");
  Command longs("vez x");
  longs.add(Arg::flag("a").long_option("a"));
  // An alias shares the long-name namespace, so aliasing b as "a" clashes with a's long option.
  longs.add(Arg::flag("b").long_option("b").alias("a"));
  EXPECT_ERROR_TEXT(check_command_definition(longs),
                    "definition of vez x: long name --a used twice");
  Command unknown("vez x");
  unknown.add(Arg::flag("a").long_option("a").conflicts_with({"zz"}));
  EXPECT_ERROR_TEXT(check_command_definition(unknown),
                    "definition of vez x: a names unknown argument zz");
  Command order("vez x");
  // A positional that takes every remaining word cannot be followed by another positional.
  order.add(Arg::positional("all").multiple_values());
  order.add(Arg::positional("last"));
  EXPECT_ERROR_TEXT(check_command_definition(order),
                    "definition of vez x: positional last follows one taking all");
}

TEST(Parse, KindsAndDefaults) {
  const Command cmd = sample_command();
  // With no words, flags read false, counts read 0, and defaults fill in while given stays false
  // and the source is kDefault.
  ArgMatches m = parse_ok(cmd, {});
  EXPECT_EQ(*m.flag("dry_run"), false);
  EXPECT_EQ(*m.count("verbose"), 0);
  EXPECT_EQ(*m.flag("compress"), true);
  EXPECT_EQ(m.one("ports"), "1-2");
  EXPECT_EQ(m.source("ports"), ValueSource::kDefault);
  EXPECT_FALSE(m.given("ports"));
  EXPECT_EQ(m.one("cwd"), std::nullopt);
  EXPECT_TRUE(m.all("src").empty());
  // defines is true for any declared id even with no values; asking flag or count for an
  // undeclared id gives the required-argument error.
  EXPECT_TRUE(m.defines("src"));
  EXPECT_FALSE(m.defines("nothing"));
  EXPECT_ERROR_TEXT(m.flag("nothing"), "the following required argument was not provided: nothing");
  EXPECT_ERROR_TEXT(m.count("nothing"),
                    "the following required argument was not provided: nothing");

  // "-nvv" bundles n with two v, and "-v" adds one more for a count of 3; "--src=-b" can start
  // with a hyphen because it is attached with "=".
  m = parse_ok(cmd, words({"-nvv", "-v", "-C", "d\xff", "--src", "a", "--src=-b", "--fd=-3",
                           "--entries", "18446744073709551615", "--preserve", "permissions,times",
                           "--preserve=times", "--even", "4", "--ports=9-9", "x", "y"}));
  EXPECT_TRUE(*m.flag("dry_run"));
  EXPECT_EQ(*m.count("verbose"), 3);
  EXPECT_EQ(m.one("cwd"), "d\xff");
  EXPECT_EQ(m.all("src"), (std::vector<std::string>{"a", "-b"}));
  EXPECT_EQ(m.one_signed("fd"), -3);
  EXPECT_EQ(m.one_unsigned("entries"), UINT64_MAX);
  EXPECT_EQ(m.all_unsigned("preserve"), (std::vector<uint64_t>{1, 0, 0}));
  EXPECT_EQ(m.one_unsigned("even"), 4u);
  EXPECT_EQ(m.one("ports"), "9-9");
  EXPECT_TRUE(m.given("ports"));
  EXPECT_EQ(m.all("sources"), (std::vector<std::string>{"x", "y"}));
}

// 300 occurrences of -v would pass 255, and the count stops there.
TEST(Parse, CountSaturatesAt255) {
  std::vector<std::string> args(300, "-v");
  EXPECT_EQ(*parse_ok(sample_command(), args).count("verbose"), 255);
}

TEST(Parse, ValueWordsAndTheDoubleDash) {
  const Command cmd = sample_command();
  // Several-value options take plain words until an option.
  ArgMatches m = parse_ok(cmd, words({"--srcs", "a", "b", "-", "--dry-run", "c"}));
  EXPECT_EQ(m.all("srcs"), (std::vector<std::string>{"a", "b", "-"}));
  EXPECT_EQ(m.all("sources"), (std::vector<std::string>{"c"}));
  // A value attached with "=" still lets the following plain words join; after "--" every word is
  // positional, even ones shaped like options.
  m = parse_ok(cmd, words({"--srcs=a", "b", "--", "-c", "--srcs"}));
  EXPECT_EQ(m.all("srcs"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.all("sources"), (std::vector<std::string>{"-c", "--srcs"}));
  // A lone dash is a value; a hyphen word is one only where allowed.
  m = parse_ok(cmd, words({"--cwd", "-", "--max-delete", "-1", "--prune"}));
  EXPECT_EQ(m.one("cwd"), "-");
  EXPECT_EQ(m.one("max_delete"), "-1");
  // Short options take the rest of their word, with or without "=".
  m = parse_ok(cmd, words({"-nCdir"}));
  EXPECT_EQ(m.one("cwd"), "dir");
  m = parse_ok(cmd, words({"-C=dir"}));
  EXPECT_EQ(m.one("cwd"), "dir");
  // Hidden aliases parse like the name.
  EXPECT_TRUE(*parse_ok(cmd, words({"--delete-after"})).flag("prune"));
}

TEST(Parse, PositionsFollowTheTypedOrder) {
  const Command cmd = sample_command();
  // Values land in three ids, but each keeps the index of its word, so sorting by position
  // rebuilds the typed order.
  ArgMatches m = parse_ok(
      cmd, words({"b", "--src", "s1", "--srcs", "m1", "m2", "-n", "c", "--src=s2", "--into", "d"}));
  std::vector<std::pair<size_t, std::string>> seen;
  for (const char* id : {"sources", "src", "srcs"}) {
    for (const MatchedValue& v : m.values(id)) seen.emplace_back(v.position, v.text);
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> order;
  for (auto& [pos, text] : seen) order.push_back(text);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "s1", "m1", "m2", "c", "s2"}));
  // Occurrence positions are those of the option words, so the --src word comes before its value
  // and --into comes after the second src value.
  ASSERT_EQ(m.occurrence_positions("into").size(), 1u);
  EXPECT_GT(m.occurrence_positions("into")[0], m.values("src")[1].position);
  EXPECT_LT(m.occurrence_positions("src")[0], m.values("src")[0].position);
}

TEST(Parse, OverridesKeepTheLastGiven) {
  const Command cmd = sample_command();
  ArgMatches m = parse_ok(cmd, words({"--progress", "--no-progress"}));
  EXPECT_FALSE(*m.flag("progress"));
  EXPECT_TRUE(*m.flag("no_progress"));
  m = parse_ok(cmd, words({"--no-progress", "--progress"}));
  EXPECT_TRUE(*m.flag("progress"));
  EXPECT_FALSE(*m.flag("no_progress"));
  // The overridden flag reports kAbsent as its source, not merely false.
  EXPECT_EQ(m.source("no_progress"), ValueSource::kAbsent);
}

TEST(Parse, Displays) {
  Command cmd = sample_command();
  cmd.version = "0.7.0";
  cmd.add(Arg::action("help", ArgKind::kShortHelp).letter('h').long_option("help"));
  cmd.add(Arg::action("help_all", ArgKind::kFullHelp).long_option("help-all"));
  cmd.add(Arg::action("version", ArgKind::kVersion).letter('V').long_option("version"));
  // Parsing stops at the first display action, so "--bogus" after -V is never seen and the version
  // text comes back with status 0.
  auto v = parse_command_line(cmd, words({"-n", "-V", "--bogus"}));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().status, 0);
  EXPECT_EQ(v.error().text, "vez sample 0.7.0\n");
  auto h = parse_command_line(cmd, words({"--help"}));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().status, 0);
  EXPECT_EQ(h.error().text, render_help(cmd, false));
  auto full = parse_command_line(cmd, words({"--help-all"}));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text, render_help(cmd, true));
  // The first thing typed wins: an unknown option before --help is refused.
  auto refused = parse_command_line(cmd, words({"--bogus", "--help"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 2);
}

struct RefusalCase {
  std::vector<std::string> args;
  std::string text;
};

// Refusals about values (range, parse, choice, custom parser) end without the usage block; the
// others, including the UTF-8 one, end with it.
TEST(Parse, RefusalTexts) {
  const std::string usage = "\nUsage: vez sample [OPTIONS] [PATH]...\n";
  const RefusalCase cases[] = {
      {words({"--bogus=1"}), "error: unexpected argument '--bogus' found\n" + usage},
      {words({"-nx"}), "error: unexpected argument '-x' found\n" + usage},
      {words({"--dry-run", "-n"}),
       "error: the argument '--dry-run' cannot be used multiple times\n" + usage},
      {words({"--cwd", "a", "-C", "b"}),
       "error: the argument '--cwd <DIR>' cannot be used multiple times\n" + usage},
      {words({"--cwd"}),
       "error: a value is required for '--cwd <DIR>' but none was supplied\n" + usage},
      {words({"--src", "-x"}),
       "error: a value is required for '--src <PATH>' but none was supplied\n" + usage},
      {words({"--fd", "-1"}),
       "error: a value is required for '--fd <FD>' but none was supplied\n" + usage},
      {words({"--preserve"}),
       "error: a value is required for '--preserve <FEATURE>' but none was supplied\n"
       "  [possible values: times, permissions]\n" +
           usage},
      {words({"--dry-run=yes"}),
       "error: unexpected value 'yes' for '--dry-run' found; no more were expected\n" + usage},
      {words({"--fd=4294967296"}),
       "error: invalid value '4294967296' for '--fd <FD>': 4294967296 is not in "
       "-2147483648..=2147483647\n"},
      {words({"--fd=x"}),
       "error: invalid value 'x' for '--fd <FD>': invalid digit found in string\n"},
      {words({"--fd="}),
       "error: invalid value '' for '--fd <FD>': cannot parse integer from empty string\n"},
      {words({"--entries=-1"}),
       "error: invalid value '-1' for '--entries <N>': invalid digit found in string\n"},
      {words({"--entries=1.5"}),
       "error: invalid value '1.5' for '--entries <N>': invalid digit found in string\n"},
      {words({"--entries=18446744073709551616"}),
       "error: invalid value '18446744073709551616' for '--entries <N>': number too large to "
       "fit in target type\n"},
      {words({"--preserve=times,colour"}),
       "error: invalid value 'colour' for '--preserve <FEATURE>'\n"
       "  [possible values: times, permissions]\n"},
      {words({"--even", "3"}), "error: invalid value '3' for '--even <N>': must be even\n"},
      {words({"--even", "\xff"}),
       "error: invalid UTF-8 was detected in one or more arguments\n" + usage},
      {words({"--root", "r", "-C", "c"}),
       "error: the argument '--root <DIR>' cannot be used with '--cwd <DIR>'\n" + usage},
      {words({"-C", "c", "--root", "r"}),
       "error: the argument '--cwd <DIR>' cannot be used with '--root <DIR>'\n" + usage},
      {words({"--into", "a", "--as", "b"}),
       "error: the argument '--into <DIR>' cannot be used with '--as <PATH>'\n" + usage},
      {words({"--max-delete", "5"}),
       "error: the following required arguments were not provided:\n  --prune\n" + usage},
      {words({"-n", "--self-update"}),
       "error: the argument '--self-update' cannot be used with one or more of the other "
       "specified arguments\n" +
           usage},
  };
  // Every case must fail with status 2 and exactly the listed text.
  const Command cmd = sample_command();
  for (const auto& c : cases) {
    auto m = parse_command_line(cmd, c.args);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().status, 2);
    EXPECT_EQ(m.error().text, c.text);
  }
  // Exclusive alone is fine; defaults never count as given.
  EXPECT_TRUE(*parse_ok(cmd, words({"--self-update"})).flag("self_update"));
}

// With usage_on_invalid_value, refused values of every kind carry the usage
// block; the other refusals carry it either way.
TEST(Parse, UsageOnInvalidValue) {
  const std::string usage = "\nUsage: vez sample [OPTIONS] [PATH]...\n";
  Command cmd = sample_command();
  // With this set, refused values also carry the usage block, while other refusals keep theirs
  // either way.
  cmd.usage_on_invalid_value = true;
  const RefusalCase cases[] = {
      {words({"--even", "3"}), "error: invalid value '3' for '--even <N>': must be even\n" + usage},
      {words({"--fd=x"}),
       "error: invalid value 'x' for '--fd <FD>': invalid digit found in string\n" + usage},
      {words({"--preserve=colour"}),
       "error: invalid value 'colour' for '--preserve <FEATURE>'\n"
       "  [possible values: times, permissions]\n" +
           usage},
      {words({"--bogus"}), "error: unexpected argument '--bogus' found\n" + usage},
  };
  for (const auto& c : cases) {
    auto m = parse_command_line(cmd, c.args);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().status, 2);
    EXPECT_EQ(m.error().text, c.text);
  }
}

TEST(Parse, ConflictWithSeveralNamesThemAll) {
  Command cmd("vez x");
  // Only a declares conflicts, yet typing b or c first still reports a conflict with --a, so the
  // check works in both directions.
  cmd.add(Arg::flag("a").long_option("a").conflicts_with({"b", "c"}));
  cmd.add(Arg::flag("b").long_option("b"));
  cmd.add(Arg::flag("c").long_option("c"));
  auto m = parse_command_line(cmd, words({"--c", "--b", "--a"}));
  ASSERT_FALSE(m.has_value());
  // "--c" was typed first; its only conflict is --a.
  EXPECT_EQ(m.error().text,
            "error: the argument '--c' cannot be used with '--a'\n\nUsage: vez x [OPTIONS]\n");
  // When the first typed argument conflicts with several, the refusal lists each on its own line.
  auto m2 = parse_command_line(cmd, words({"--a", "--b", "--c"}));
  ASSERT_FALSE(m2.has_value());
  EXPECT_EQ(m2.error().text,
            "error: the argument '--a' cannot be used with:\n  --b\n  --c\n\nUsage: vez x "
            "[OPTIONS]\n");
}

TEST(Parse, RequiredPositionalsAndRequiredUnless) {
  Command cmd("vez x");
  cmd.add(Arg::flag("lifecycle").long_option("lifecycle").exclusive());
  // paths is required unless lifecycle is given, which also makes usage show <PATH>... in angle
  // brackets instead of [PATH]....
  cmd.add(
      Arg::positional("paths").value_name("PATH").multiple_values().required_unless({"lifecycle"}));
  auto missing = parse_command_line(cmd, words({}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text,
            "error: the following required arguments were not provided:\n  <PATH>...\n\n"
            "Usage: vez x [OPTIONS] <PATH>...\n");
  EXPECT_TRUE(parse_command_line(cmd, words({"--lifecycle"})).has_value());
  EXPECT_EQ(parse_ok(cmd, words({"a"})).all("paths"), (std::vector<std::string>{"a"}));
  // A command with no positionals refuses any plain word and prints a usage line without
  // [OPTIONS].
  auto extra = parse_command_line(Command("vez y"), words({"a"}));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().text, "error: unexpected argument 'a' found\n\nUsage: vez y\n");
}

// destinations requires a subcommand and answers a missing one with its help; top requires one
// without help, and secret is hidden but reachable through its alias.
Command tree() {
  Command wait("wait");
  wait.about = "Wait for a destination";
  wait.add(Arg::positional("name").value_name("NAME").require());
  wait.add(Arg::value("timeout")
               .long_option("timeout")
               .value_name("TIMEOUT")
               .unsigned_range(0, UINT64_MAX)
               .default_value("30"));
  Command list("list");
  list.about = "Print registrations";
  Command dest("destinations");
  dest.about = "Inspect destinations";
  dest.subcommand_required = true;
  dest.help_on_missing_subcommand = true;
  dest.add_subcommand(list);
  dest.add_subcommand(wait);
  Command top("vez persist");
  top.subcommand_required = true;
  Command hidden("secret");
  hidden.hidden = true;
  hidden.name_aliases.push_back({"s", false});
  top.add_subcommand(dest);
  top.add_subcommand(hidden);
  return top;
}

TEST(Parse, Subcommands) {
  const Command top = tree();
  ASSERT_OK(check_command_definition(top));
  // Each level's matches hold the next level's, so wait's values sit two subcommands down; timeout
  // falls back to its default of 30.
  ArgMatches m = parse_ok(top, words({"destinations", "wait", "laptop"}));
  EXPECT_EQ(m.subcommand_name(), "destinations");
  const ArgMatches* wait = m.subcommand()->subcommand();
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(m.subcommand()->subcommand_name(), "wait");
  EXPECT_EQ(wait->one("name"), "laptop");
  EXPECT_EQ(wait->one_unsigned("timeout"), 30u);
  // The alias "s" selects the subcommand, but subcommand_name reports its real name.
  EXPECT_EQ(parse_ok(top, words({"s"})).subcommand_name(), "secret");

  // "-1" is not taken as a timeout value, and the usage line gives the full path of the nested
  // command.
  auto bad_timeout =
      parse_command_line(top, words({"destinations", "wait", "x", "--timeout", "-1"}));
  ASSERT_FALSE(bad_timeout.has_value());
  EXPECT_EQ(bad_timeout.error().text,
            "error: a value is required for '--timeout <TIMEOUT>' but none was supplied\n\n"
            "Usage: vez persist destinations wait [OPTIONS] <NAME>\n");

  // help_on_missing_subcommand turns the missing subcommand into destinations' help, listing its
  // subcommands with their about text, still with status 2.
  auto nothing = parse_command_line(top, words({"destinations"}));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().status, 2);
  EXPECT_EQ(nothing.error().text,
            "Inspect destinations\n\nUsage: vez persist destinations <COMMAND>\n\nCommands:\n"
            "  list  Print registrations\n  wait  Wait for a destination\n");

  // Without help on missing, the refusal lists the visible subcommands, so the hidden secret is
  // left out.
  auto none = parse_command_line(top, words({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text,
            "error: 'vez persist' requires a subcommand but one was not provided\n"
            "  [subcommands: destinations]\n\nUsage: vez persist <COMMAND>\n");
  auto unknown = parse_command_line(top, words({"bogus"}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text,
            "error: unrecognized subcommand 'bogus'\n\nUsage: vez persist <COMMAND>\n");
  auto extra = parse_command_line(top, words({"destinations", "list", "extra"}));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().text,
            "error: unexpected argument 'extra' found\n\nUsage: vez persist destinations list\n");
}

// Short help uses about and after_help and omits arguments hidden in short help. Full help swaps
// in long_about, long_help and after_long_help, adds defaults and described choices, and puts each
// help text on its own indented line. The hidden flag appears in neither form, and neither does
// its heading.
TEST(Help, ShortAndFullForms) {
  Command cmd("vez demo");
  cmd.before_help = "Examples:\n  vez demo a";
  cmd.about = "Demonstrate help";
  cmd.long_about = "Demonstrate help.\n\nAt length.";
  cmd.after_help = "More: vez demo --help-all";
  cmd.after_long_help = "Documentation: here";
  cmd.add(Arg::positional("paths").value_name("PATH").multiple_values().help("Things to show"));
  cmd.add(Arg::flag("archive").letter('a').long_option("archive").help("Archive mode"));
  cmd.add(Arg::flag("devices").letter('D').help("Devices"));
  cmd.add(Arg::count("verbose").letter('v').long_option("verbose").help("Louder"));
  cmd.add(Arg::value("block_size")
              .letter('B')
              .long_option("block-size")
              .value_name("SIZE")
              .default_value("4M")
              .help("Block size")
              .hide_in_short_help());
  cmd.add(Arg::repeatable("preserve")
              .long_option("preserve")
              .value_name("FEATURE")
              .choices({{"times", "Keep times"}, {"permissions", "Keep modes"}})
              .help("Preserve things")
              .heading("Metadata"));
  cmd.add(Arg::value("tuning")
              .long_option("tuning")
              .value_name("KEY=VALUE,...")
              .help("Tune")
              .long_help("Tune at length.\n\nSecond paragraph.")
              .heading("Metadata"));
  cmd.add(Arg::flag("secret").long_option("secret").hide().heading("Hidden only"));
  cmd.add(Arg::action("help", ArgKind::kShortHelp)
              .letter('h')
              .long_option("help")
              .help("Show help")
              .heading("Help"));
  ASSERT_OK(check_command_definition(cmd));

  // Within a section, help text lines up at the widest switch plus two spaces, and each heading
  // section pads on its own.
  EXPECT_EQ(
      render_help(cmd, false),
      "Examples:\n"
      "  vez demo a\n"
      "\n"
      "Demonstrate help\n"
      "\n"
      "Usage: vez demo [OPTIONS] [PATH]...\n"
      "\n"
      "Arguments:\n"
      "  [PATH]...  Things to show\n"
      "\n"
      "Options:\n"
      "  -a, --archive     Archive mode\n"
      "  -D                Devices\n"
      "  -v, --verbose...  Louder\n"
      "\n"
      "Metadata:\n"
      "      --preserve <FEATURE>      Preserve things [possible values: times, permissions]\n"
      "      --tuning <KEY=VALUE,...>  Tune\n"
      "\n"
      "Help:\n"
      "  -h, --help  Show help\n"
      "\n"
      "More: vez demo --help-all\n");

  EXPECT_EQ(render_help(cmd, true),
            "Examples:\n"
            "  vez demo a\n"
            "\n"
            "Demonstrate help.\n"
            "\n"
            "At length.\n"
            "\n"
            "Usage: vez demo [OPTIONS] [PATH]...\n"
            "\n"
            "Arguments:\n"
            "  [PATH]...\n"
            "          Things to show\n"
            "\n"
            "Options:\n"
            "  -a, --archive\n"
            "          Archive mode\n"
            "\n"
            "  -D\n"
            "          Devices\n"
            "\n"
            "  -v, --verbose...\n"
            "          Louder\n"
            "\n"
            "  -B, --block-size <SIZE>\n"
            "          Block size\n"
            "\n"
            "          [default: 4M]\n"
            "\n"
            "Metadata:\n"
            "      --preserve <FEATURE>\n"
            "          Preserve things\n"
            "\n"
            "          Possible values:\n"
            "          - times:       Keep times\n"
            "          - permissions: Keep modes\n"
            "\n"
            "      --tuning <KEY=VALUE,...>\n"
            "          Tune at length.\n"
            "\n"
            "          Second paragraph.\n"
            "\n"
            "Help:\n"
            "  -h, --help\n"
            "          Show help\n"
            "\n"
            "Documentation: here\n");
}

// A switch too wide for the column moves the help of every entry in that section to the next line,
// including the short --b.
TEST(Help, LongSwitchesMoveShortHelpToTheNextLine) {
  Command cmd("vez wide");
  cmd.add(Arg::value("a_very_long_option")
              .long_option("a-very-long-option-name-indeed")
              .value_name("SOMETHING_LONG")
              .help(std::string(70, 'x')));
  cmd.add(Arg::flag("b").long_option("b").help("short"));
  EXPECT_EQ(render_help(cmd, false),
            "Usage: vez wide [OPTIONS]\n\nOptions:\n"
            "      --a-very-long-option-name-indeed <SOMETHING_LONG>\n"
            "          " +
                std::string(70, 'x') +
                "\n"
                "      --b\n"
                "          short\n");
}

// Subcommand help lists visible subcommands only. An about starting with a newline prints on the
// line below the name. Arguments added with add keep their declaration order, and add_unpositioned
// ones come after them in their heading.
TEST(Help, SubcommandListAndDisplayPositions) {
  Command cmd("vez");
  Command map("map");
  map.about = "\nAdvanced: Print mappings";
  Command cp("cp");
  cp.about = "Copy";
  Command hidden("_ls");
  hidden.about = "List";
  hidden.hidden = true;
  cmd.add_subcommand(cp);
  cmd.add_subcommand(map);
  cmd.add_subcommand(hidden);
  cmd.add(Arg::flag("z").long_option("zzz").help("Last declared, first shown").heading("H"));
  cmd.add_unpositioned(Arg::flag("a").long_option("aaa").help("Unpositioned").heading("H"));
  cmd.add(Arg::flag("m").long_option("mmm").help("Positioned").heading("H"));
  EXPECT_EQ(render_help(cmd, false),
            "Usage: vez [OPTIONS] [COMMAND]\n\nCommands:\n"
            "  cp   Copy\n"
            "  map\n"
            "       Advanced: Print mappings\n"
            "\n"
            "H:\n"
            "      --zzz  Last declared, first shown\n"
            "      --mmm  Positioned\n"
            "      --aaa  Unpositioned\n");
}

}  // namespace
}  // namespace vez
