/*
 * Tests the rsync-syntax command: its declared options and help, what the parser refuses and
 * accepts, and how read_rsync_args turns parser matches into a NativeInvocation. definition()
 * builds the command once and every test shares it. read() parses against the bare definition and
 * reads the matches. The refusal and help tests parse against
 * apply_copy_family_help(definition()). Refusals are compared by first line and status 2, while
 * help and version come back as errors with status 0 that carry the rendered text.
 */
#include "cli/rsync_args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cli/help_layout.h"
#include "cli/help_texts.h"
#include "cli/rsync_texts.h"
#include "front_end_results.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::words;

const Command& definition() {
  // A function-local static built on first use, so every test reads one shared Command and
  // returned references stay valid.
  static const Command rsync = rsync_command_args(Command("vez rsync"));
  return rsync;
}

Result<NativeInvocation> read(const std::vector<std::string>& args) {
  auto matches = parse_command_line(definition(), args);
  // Prefixes parser errors with "parser ended:", so a parser refusal can be told apart from a
  // reader refusal in failure output.
  if (!matches) return fail("parser ended: " + matches.error().text);
  return read_rsync_args(*matches);
}

// The first line of the parser's refusal of `args` ("" when it accepted).
std::string parser_refusal(const std::vector<std::string>& args) {
  auto matches = parse_command_line(apply_copy_family_help(definition()), args);
  if (matches) return "";
  // Every refusal must carry status 2; help and version use status 0, and those are checked
  // elsewhere.
  EXPECT_EQ(matches.error().status, 2);
  const std::string& text = matches.error().text;
  // Cutting at the first newline leaves out the usage block that follows each refusal.
  return text.substr(0, text.find('\n'));
}

TEST(RsyncDefinition, DeclaresTheOptionSet) {
  const Command& rsync = definition();
  ASSERT_OK(check_command_definition(rsync));
  // There are 52 arguments. The first kRsyncOptionCount of them must match the kRsyncOptionHelp
  // table in order, by id and help text, and each must have a display position.
  ASSERT_EQ(rsync.args.size(), 52u);
  for (int i = 0; i < kRsyncOptionCount; ++i) {
    const Arg& arg = rsync.args[static_cast<size_t>(i)];
    EXPECT_EQ(arg.id, kRsyncOptionHelp[i].name);
    EXPECT_EQ(arg.help_text, std::string(kRsyncOptionHelp[i].help)) << arg.id;
    EXPECT_FALSE(arg.display_position == std::nullopt) << arg.id;
  }
  // All 52 arguments sit in the "Args" group, which allows several members together and requires
  // none.
  const ArgGroup* group = rsync.find_group("Args");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->members.size(), 52u);
  EXPECT_TRUE(group->multiple);
  EXPECT_FALSE(group->required);

  std::string letters;
  for (const Arg& arg : rsync.args) {
    if (arg.short_letter) letters += *arg.short_letter;
  }
  // Sorting makes the check independent of declaration order: 18 short letters, with upper case
  // before lower case in byte order.
  std::sort(letters.begin(), letters.end());
  EXPECT_EQ(letters, "BDPaceghlnopqrtuvz");

  // Exactly two options are hidden. The three advanced controls, in declaration order, are the
  // only ones with a heading, which must be "Advanced controls", and the only ones with long help.
  std::vector<std::string> hidden, headed, long_help;
  for (const Arg& arg : rsync.args) {
    if (arg.hidden) hidden.push_back(arg.id);
    if (arg.help_heading) {
      EXPECT_EQ(*arg.help_heading, "Advanced controls");
      headed.push_back(arg.id);
    }
    if (arg.long_help_text) long_help.push_back(arg.id);
  }
  EXPECT_EQ(hidden, (std::vector<std::string>{"self_update", "register_standalone_install"}));
  const std::vector<std::string> controls = {"performance_tuning", "resource_limits_arg",
                                             "integrity_checking_arg"};
  EXPECT_EQ(headed, controls);
  EXPECT_EQ(long_help, controls);
  EXPECT_EQ(rsync.find_arg("performance_tuning")->long_help_text,
            std::string(kPerformanceTuningLongHelp));
  EXPECT_EQ(rsync.find_arg("resource_limits_arg")->long_help_text,
            std::string(kResourceLimitsLongHelp));
  EXPECT_EQ(rsync.find_arg("integrity_checking_arg")->long_help_text,
            std::string(kIntegrityCheckingLongHelp));

  EXPECT_EQ(rsync.version, "0.7.0");
  EXPECT_EQ(rsync.about, std::string(kRsyncAbout));
  EXPECT_EQ(rsync.long_about, std::nullopt);
  EXPECT_EQ(rsync.before_help, std::string(kRsyncBeforeHelp));
  // Three usage forms. The continuation lines start with seven spaces, the width of the "Usage: "
  // prefix seen in refusal text.
  EXPECT_EQ(render_usage(rsync),
            "vez rsync [OPTIONS] SRC... DEST\n"
            "       vez rsync [OPTIONS] [USER@]HOST:SRC... DEST\n"
            "       vez rsync [OPTIONS] SRC... [USER@]HOST:DEST");
}

TEST(RsyncDefinition, BuildsIdenticallyEveryTime) {
  // A second build from a fresh Command must render the same full help and compress default text
  // as the shared one.
  const Command again = rsync_command_args(Command("vez rsync"));
  EXPECT_EQ(render_help(again, true), render_help(definition(), true));
  EXPECT_EQ(again.find_arg("compress")->default_text,
            definition().find_arg("compress")->default_text);
}

TEST(RsyncDefinition, ShortHelpShowsThePrimaryOptions) {
  const std::string help = render_help(apply_copy_family_help(definition()), false);
  // rfind at position 0 returning 0 means the short help starts with the before-help text, a blank
  // line, then the about text.
  EXPECT_EQ(help.rfind(std::string(kRsyncBeforeHelp) + "\n\n" + std::string(kRsyncAbout), 0), 0u);
  // The leading spaces and trailing space in "    --help " match the bare --help line and not
  // --help-all.
  for (const char* shown :
       {"-a, --archive", "-v, --verbose", "-q, --quiet", "-n, --dry-run", "--bwlimit <RATE>",
        "--no-progress", "-c, --checksum", "--vez-ignore <PATTERN>", "--delete", "<PATH>...",
        "--help-all", "-V, --version", "    --help "}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  }
  // The short help leaves out secondary options such as these; "-h," being absent means no option
  // is listed with a -h short form.
  for (const char* absent : {"--recursive", "--links", "--perms", "--times", "--compress", "--rsh",
                             "--block-size", "--files-from", "--self-update", "-h,"}) {
    EXPECT_EQ(help.find(absent), std::string::npos) << absent;
  }
  // --delete appears in the short help with its own short text.
  EXPECT_NE(help.find(std::string(kRsyncDeleteShortHelp)), std::string::npos);
  const std::string full = render_help(apply_copy_family_help(definition()), true);
  // Entry 41 of the help table is --delete's full text, which must appear in the full help.
  EXPECT_NE(full.find(std::string(kRsyncOptionHelp[41].help)), std::string::npos);  // --delete
  // --self-update stays out of even the full help, and --delete-after and --delete-delay never
  // start their own help lines.
  EXPECT_EQ(full.find("--self-update"), std::string::npos);
  EXPECT_EQ(full.find("\n      --delete-after"), std::string::npos);
  EXPECT_EQ(full.find("\n      --delete-delay"), std::string::npos);
}

TEST(RsyncReader, RecordOfOperandsAlone) {
  auto record = read(words({"a", "b"}));
  ASSERT_OK(record);
  NativeInvocation expected;
  // With operands alone the record equals a default one except that recursive, links and times are
  // false. So those fields default to true in NativeInvocation, and rsync syntax turns them off
  // without -a.
  expected.recursive = expected.links = expected.times = false;
  expected.rsync_operands = {"a", "b"};
  EXPECT_EQ(*record, expected);
  EXPECT_EQ(record->command, CommandKind::kRsync);
  // The default block size is 4194304 bytes, which is 4 × 1024 × 1024.
  EXPECT_EQ(record->block_size, 4194304u);
  EXPECT_EQ(record->tcp_ports, "47600-47699");
  EXPECT_EQ(record->compression, Compression::kCompressed);
}

TEST(RsyncReader, ValuesAsTheParserDelivers) {
  // The reader stores values raw. -vvP counts two -v and sets p_flag without setting progress or
  // partial. Repeated --performance-tuning values stay as strings while tuning and limits remain
  // unset. --bwlimit "1.5M" stays text with bwlimit_bytes 0.
  auto record = read(words({"-vvP",
                            "--performance-tuning",
                            "workers=2",
                            "--performance-tuning",
                            "batch-files=8",
                            "--resource-limits",
                            "workers=3",
                            "--integrity-checking",
                            "transfer=md5",
                            "--bwlimit",
                            "1.5M",
                            "--vez-tcp-ports",
                            "1-2",
                            "--max-size",
                            "1G",
                            "--vez-ignore-from",
                            "f\xff",
                            "-B",
                            "128K",
                            "--max-delete",
                            "-1",
                            "a",
                            "b",
                            "c"}));
  ASSERT_OK(record);
  EXPECT_EQ(record->verbose, 2);
  EXPECT_TRUE(record->p_flag);
  EXPECT_FALSE(record->progress);
  EXPECT_FALSE(record->partial);
  EXPECT_EQ(record->performance_tuning, (std::vector<std::string>{"workers=2", "batch-files=8"}));
  EXPECT_EQ(record->resource_limits, (std::vector<std::string>{"workers=3"}));
  EXPECT_EQ(record->integrity_checking, (std::vector<std::string>{"transfer=md5"}));
  EXPECT_EQ(record->tuning, std::nullopt);
  EXPECT_EQ(record->limits, std::nullopt);
  EXPECT_EQ(record->bwlimit, "1.5M");
  EXPECT_EQ(record->bwlimit_bytes, 0u);
  EXPECT_EQ(record->tcp_ports, "1-2");
  EXPECT_EQ(record->max_size, "1G");
  // --vez-ignore-from keeps a value holding a byte that is not valid UTF-8, while --vez-ignore
  // with such a byte is refused below.
  EXPECT_EQ(record->ignore_from, (std::vector<std::string>{"f\xff"}));
  // "128K" is read as 128 × 1024 = 131072.
  EXPECT_EQ(record->block_size, 131072u);
  // --max-delete -1 leaves max_delete at 0.
  EXPECT_EQ(record->max_delete, 0u);
  EXPECT_EQ(record->rsync_operands, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(RsyncReader, MissingValuesOfAnotherDefinition) {
  // Matches from an unrelated command hold none of the rsync arguments, so reading them fails, and
  // the error names self_update.
  auto matches = parse_command_line(Command("vez other"), {});
  ASSERT_TRUE(matches.has_value());
  EXPECT_ERROR_TEXT(read_rsync_args(*matches),
                    "the following required argument was not provided: self_update");
}

TEST(RsyncParser, RefusesWhatTheOptionSetDeclares) {
  // Some rows show non-obvious rules. -aa counts as a repeat. --delete-after and --delete-delay
  // are reported as '--delete', so they share that argument. --delete-excluded and --from0 alone,
  // like -v with no operands, are refused for missing required arguments. -B must lie between
  // 65536 and 67108864 bytes, which is 64 KiB to 64 MiB. A 16-character congestion algorithm is
  // over the 15-byte limit.
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {words({"-a", "-a", "x", "y"}),
       "error: the argument '--archive' cannot be used multiple times"},
      {words({"-aa", "x", "y"}), "error: the argument '--archive' cannot be used multiple times"},
      {words({"-e", "ssh", "-e", "rsh", "x", "y"}),
       "error: the argument '--rsh <COMMAND>' cannot be used multiple times"},
      {words({"--delete", "--delete-after", "x", "y"}),
       "error: the argument '--delete' cannot be used multiple times"},
      {words({"--inplace", "-u", "x", "y"}),
       "error: the argument '--inplace' cannot be used with '--update'"},
      {words({"--ignore-existing", "--inplace", "x", "y"}),
       "error: the argument '--ignore-existing' cannot be used with '--inplace'"},
      {words({"--vez-tcp-congestion", "bbr", "--vez-no-tcp", "x", "y"}),
       "error: the argument '--vez-tcp-congestion <ALGO>' cannot be used with '--vez-no-tcp'"},
      {words({"--vez-pscope", "p", "-e", "ssh", "x", "y"}),
       "error: the argument '--vez-pscope <PATH>' cannot be used with '--rsh <COMMAND>'"},
      {words({"--delete-delay", "--files-from", "f", "x", "y"}),
       "error: the argument '--delete' cannot be used with '--files-from <FILE>'"},
      {words({"--files-from", "f", "--vez-ignore", "i", "x", "y"}),
       "error: the argument '--files-from <FILE>' cannot be used with '--vez-ignore <PATTERN>'"},
      {words({"--files-from", "f", "--vez-ignore-from", "i", "x", "y"}),
       "error: the argument '--files-from <FILE>' cannot be used with '--vez-ignore-from <FILE>'"},
      {words({"--delete-excluded", "x", "y"}),
       "error: the following required arguments were not provided:"},
      {words({"--from0", "x", "y"}), "error: the following required arguments were not provided:"},
      {words({"-v"}), "error: the following required arguments were not provided:"},
      {words({"--devices", "x", "y"}), "error: unexpected argument '--devices' found"},
      {words({"-avZ", "x", "y"}), "error: unexpected argument '-Z' found"},
      {words({"--bwlimit"}),
       "error: a value is required for '--bwlimit <RATE>' but none was supplied"},
      {words({"-B", "65535", "x", "y"}),
       "error: invalid value '65535' for '--block-size <SIZE>': must be between 65536 and "
       "67108864 bytes"},
      {words({"--block-size=67108865", "x", "y"}),
       "error: invalid value '67108865' for '--block-size <SIZE>': must be between 65536 and "
       "67108864 bytes"},
      {words({"--max-delete", "-2", "x", "y"}),
       "error: invalid value '-2' for '--max-delete <N>': must be a non-negative integer or -1"},
      {words({"--vez-tcp-congestion", "0123456789abcdef", "x", "y"}),
       "error: invalid value '0123456789abcdef' for '--vez-tcp-congestion <ALGO>': "
       "congestion-control algorithm must be at most 15 bytes"},
      {words({"--vez-ignore", "p\xff", "x", "y"}),
       "error: invalid UTF-8 was detected in one or more arguments"},
      {words({"x\xff", "y"}), "error: invalid UTF-8 was detected in one or more arguments"},
      {words({"--self-update", "x"}),
       "error: the argument '--self-update' cannot be used with one or more of the other "
       "specified arguments"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parser_refusal(c.args), c.first_line) << c.args.front();
    // Every refusal, a refused value too, carries the rsync usage block.
    auto refused = parse_command_line(apply_copy_family_help(definition()), c.args);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text.find("\n\nUsage: vez rsync [OPTIONS] SRC... DEST\n"),
              std::string::npos)
        << c.first_line;
  }
  // The bare definition, without the copy-family help, also lists --delete on its own line as the
  // missing requirement of --delete-excluded and still prints the usage line.
  auto missing = parse_command_line(definition(), words({"--delete-excluded", "x"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text.find("\n  --delete\n"), std::string::npos);
  EXPECT_NE(missing.error().text.find("\nUsage: vez rsync [OPTIONS] SRC... DEST\n"),
            std::string::npos);
}

TEST(RsyncParser, AcceptsRepeatsOverridesAndHyphenValues) {
  // Each row pairs words with a check on the resulting record; the lambdas capture nothing, so
  // they convert to plain function pointers.
  const struct {
    std::vector<std::string> args;
    void (*check)(const NativeInvocation&);
  } cases[] = {
      {words({"-v", "-v", "-vv", "x"}), [](const NativeInvocation& r) { EXPECT_EQ(r.verbose, 4); }},
      {words({"--no-compress", "-z", "x"}),
       [](const NativeInvocation& r) { EXPECT_EQ(r.compression, Compression::kCompressed); }},
      {words({"-z", "--no-compress", "x"}),
       [](const NativeInvocation& r) { EXPECT_EQ(r.compression, Compression::kUncompressed); }},
      {words({"--progress", "--no-progress", "x"}),
       [](const NativeInvocation& r) { EXPECT_TRUE(!r.progress && r.no_progress); }},
      {words({"--no-progress", "--progress", "x"}),
       [](const NativeInvocation& r) { EXPECT_TRUE(r.progress && !r.no_progress); }},
      {words({"--vez-tcp-plain", "--vez-no-tcp", "x"}),
       [](const NativeInvocation& r) { EXPECT_TRUE(r.tcp_plain && r.no_tcp); }},
      {words({"--max-delete=-1", "x"}),
       [](const NativeInvocation& r) {
         // -1 does not become a count: max_delete stays 0 and max_delete_minus_one records the -1.
         EXPECT_EQ(r.max_delete, 0u);
         EXPECT_TRUE(r.max_delete_minus_one);
       }},
      {words({"--max-delete=0", "x"}),
       [](const NativeInvocation& r) {
         // An explicit 0 also gives max_delete 0, but leaves the flag clear, which is what tells
         // it apart from -1.
         EXPECT_EQ(r.max_delete, 0u);
         EXPECT_FALSE(r.max_delete_minus_one);
       }},
      {words({"--vez-ignore", "-x", "--vez-ignore=-y", "x"}),
       [](const NativeInvocation& r) {
         // Values starting with a hyphen are taken as --vez-ignore values, in separate or "="
         // form, rather than as options.
         EXPECT_EQ(r.ignore, (std::vector<std::string>{"-x", "-y"}));
       }},
      {words({"-B64K", "x"}), [](const NativeInvocation& r) { EXPECT_EQ(r.block_size, 65536u); }},
      {words({"-h", "x"}), [](const NativeInvocation& r) { EXPECT_TRUE(r.human_readable); }},
      {words({"-ae", "ssh -x", "x"}),
       [](const NativeInvocation& r) { EXPECT_TRUE(r.archive && r.rsh == "ssh -x"); }},
      {words({"x", "--", "--acls"}),
       [](const NativeInvocation& r) {
         EXPECT_EQ(r.rsync_operands, (std::vector<std::string>{"x", "--acls"}));
       }},
  };
  // -v, -v and -vv add up to verbose 4. For --no-compress/-z and --progress/--no-progress the last
  // option given wins, while --vez-tcp-plain and --vez-no-tcp both stay set. -B64K is the 65536
  // lower bound, and -ae takes "ssh -x" as its value.
  for (const auto& c : cases) {
    auto record = read(c.args);
    ASSERT_OK(record);
    c.check(*record);
  }
}

// Only the long --help prints help, since -h sets human_readable. Help and version come back as
// errors with status 0 whose text is the output.
TEST(RsyncParser, HelpIsTheLongOptionOnly) {
  const Command laid = apply_copy_family_help(definition());
  auto help = parse_command_line(laid, words({"--help"}));
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_EQ(help.error().text, render_help(laid, false));
  // --help-all after an operand still returns the full help.
  auto full = parse_command_line(laid, words({"x", "--help-all"}));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text, render_help(laid, true));
  auto version = parse_command_line(laid, words({"-V"}));
  ASSERT_FALSE(version.has_value());
  // -V prints the command name and version followed by a newline.
  EXPECT_EQ(version.error().text, "vez rsync 0.7.0\n");
}

}  // namespace
}  // namespace vez
