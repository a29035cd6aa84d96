// The option tables of cp, rm, map, clean-partials and persist
// destinations: declaration order, relations the parser enforces, and the
// group readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cp_definition.h"
#include "cli/destinations_args.h"
#include "cli/help_layout.h"
#include "cli/native_groups.h"
#include "cli/removal_definitions.h"
#include "cli/typed_value_parsers.h"
#include "front_end_results.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::arg_ids;
using testing::words;

// Builds the cp table with the copy-family help applied, which is the definition the parser sees
// for cp, so refusals carry cp's usage block.
Command cp_definition() {
  return apply_copy_family_help(define_native_copy_args(Command("vez cp")));
}

// Parses against a new cp definition on each call. The expected holds either the matches or a
// ParserExit that carries an exit status and the full message text.
std::expected<ArgMatches, ParserExit> parse_cp_words(const std::vector<std::string>& w) {
  return parse_command_line(cp_definition(), w);
}
// Same as for cp, but over the rm table with the copy-family help applied.
std::expected<ArgMatches, ParserExit> parse_rm_words(const std::vector<std::string>& w) {
  return parse_command_line(apply_copy_family_help(define_native_rm_command()), w);
}

// Each of the five tables must pass check_command_definition. The ones that copy_family_kind
// recognises by name must also stay well formed after apply_copy_family_help adds its help
// arguments, because that is the form the parser actually gets.
TEST(OptionTables, DefinitionsAreWellFormed) {
  for (const Command& cmd : {define_native_copy_args(Command("vez cp")), define_native_rm_command(),
                             define_native_map_command(), define_clean_partials_command(),
                             define_destinations_args(Command("destinations"))}) {
    SCOPED_TRACE(cmd.name);
    EXPECT_OK(check_command_definition(cmd));
    if (copy_family_kind(cmd.name)) {
      SCOPED_TRACE(cmd.name);
      EXPECT_OK(check_command_definition(apply_copy_family_help(cmd)));
    }
  }
}

// arg_ids returns argument ids in declaration order, and help and parsing follow that order.
// Adding, removing or moving an argument in any table changes one of these lists, so the change
// has to be repeated here.
TEST(OptionTables, DeclarationOrder) {
  EXPECT_EQ(arg_ids(define_native_copy_args(Command("vez cp"))),
            (std::vector<std::string>{"s3_endpoint",
                                      "s3_region",
                                      "s3_profile",
                                      "s3_header",
                                      "src_fd",
                                      "as_fd",
                                      "stream_commit_fd",
                                      "delegated_operands_b64",
                                      "suppress_summary",
                                      "from",
                                      "cwd",
                                      "root",
                                      "follow",
                                      "follow_src",
                                      "src",
                                      "srcs_in",
                                      "src_non_dir",
                                      "src_dir",
                                      "src_non_dirs",
                                      "src_dirs",
                                      "srcs",
                                      "sources",
                                      "to",
                                      "follow_dst",
                                      "into",
                                      "into_new",
                                      "into_existing",
                                      "as",
                                      "as_new",
                                      "as_existing",
                                      "mapping",
                                      "stream_mapping_fd",
                                      "stream_concurrency",
                                      "results",
                                      "results_fd",
                                      "dry_run",
                                      "verbose",
                                      "quiet",
                                      "performance_tuning",
                                      "progress",
                                      "no_progress",
                                      "hash",
                                      "ignore_existing",
                                      "existing",
                                      "update",
                                      "no_compress",
                                      "resource_limits_arg",
                                      "integrity_checking_arg",
                                      "stats",
                                      "ignore",
                                      "ignore_from",
                                      "preserve",
                                      "inplace",
                                      "receiver_max_entries",
                                      "receiver_max_bytes",
                                      "receiver_receipt",
                                      "auth_from",
                                      "coordinate_at",
                                      "rsh",
                                      "vez_path",
                                      "no_bootstrap",
                                      "tcp_plain",
                                      "no_tcp",
                                      "tcp_ports",
                                      "tcp_congestion",
                                      "detach",
                                      "peer_auth",
                                      "pscope",
                                      "prune",
                                      "max_delete"}));
  // The rm table starts with auth_from. It has the two S3 version arguments that cp lacks, and it
  // has none of cp's placement, transfer or TCP arguments.
  EXPECT_EQ(arg_ids(define_native_rm_command()),
            (std::vector<std::string>{"auth_from",     "s3_endpoint",  "s3_region",
                                      "s3_profile",    "s3_header",    "s3_all_versions",
                                      "s3_version_id", "from",         "cwd",
                                      "root",          "follow",       "follow_src",
                                      "src",           "srcs_in",      "src_non_dir",
                                      "src_dir",       "src_non_dirs", "src_dirs",
                                      "srcs",          "sources",      "dry_run",
                                      "verbose",       "quiet",        "performance_tuning",
                                      "progress",      "no_progress",  "vez_path",
                                      "no_bootstrap",  "results",      "results_fd",
                                      "pscope"}));
  // The map table holds only the source-selection group, followed by as.
  EXPECT_EQ(arg_ids(define_native_map_command()),
            (std::vector<std::string>{"cwd", "root", "follow", "follow_src", "src", "srcs_in",
                                      "src_non_dir", "src_dir", "src_non_dirs", "src_dirs", "srcs",
                                      "sources", "as"}));
  // clean-partials starts with its positional trees and on. After those come the shared
  // operational, helper and results groups, without any source selectors.
  EXPECT_EQ(arg_ids(define_clean_partials_command()),
            (std::vector<std::string>{"trees", "on", "cwd", "root", "dry_run", "verbose", "quiet",
                                      "performance_tuning", "progress", "no_progress", "vez_path",
                                      "no_bootstrap", "results", "results_fd"}));
  // The cp sections come in the order of their numbers.
  int last = -1;
  // Hidden arguments and help_all are skipped because they sit outside the numbered sections. For
  // each remaining argument, the section order must be no lower than the one before it. For
  // example, section orders 0, 0, 1, 3 pass, but 1 followed by 0 fails on the second argument.
  for (const Arg& arg : cp_definition().args) {
    if (arg.hidden || arg.id == "help_all") continue;
    const int order = copy_option_section(arg.id).order;
    EXPECT_GE(order, last) << arg.id;
    last = order;
  }
}

// Parser refusals of the cp table: each line is refused with status 2.
TEST(CpTable, ParserRefusals) {
  // Each line breaks one rule of the table. The cases are: a second placement (--into with --as or
  // --into-new, or --into twice), fd forms mixed with operands or destinations, and negative fds.
  // They also cover stream options without their partner or outside 1..256, -C repeated or used
  // with --root, and a dashed value given as a separate word. The rest are wrong-case choice
  // values, an empty --coordinate-at, --max-delete without --prune or below zero, pairs that
  // exclude each other, a results fd past 32 bits, a fractional count, and a repeated flag.
  const std::vector<std::vector<std::string>> refused = {
      words({"a", "--into", "d", "--as", "t"}),
      words({"a", "--into", "d", "--into-new", "e"}),
      words({"a", "--into", "d", "--into", "e"}),
      words({"--src-fd", "0", "--from", "h", "--as", "t"}),
      words({"--src-fd", "0", "--mapping", "m", "--as", "t"}),
      words({"--src-fd", "0", "a", "--as", "t"}),
      words({"a", "--as-fd", "1", "--to", "h"}),
      words({"a", "--as-fd", "1", "--into", "d"}),
      words({"a", "--stream-commit-fd", "3", "--as", "t"}),
      words({"--src-fd", "0", "--stream-commit-fd", "2", "--as", "t"}),
      words({"--src-fd", "0", "--stream-commit-fd", "3", "--as-fd", "1"}),
      words({"--src-fd=-1", "--as", "t"}),
      words({"--src-fd", "-1", "--as", "t"}),
      words({"a", "--into", "d", "--stream-mapping-fd", "5"}),
      words({"--mapping", "m", "--into", "d", "--stream-mapping-fd", "5", "--stream-concurrency",
             "0"}),
      words({"--mapping", "m", "--into", "d", "--stream-mapping-fd", "5", "--stream-concurrency",
             "257"}),
      words({"--mapping", "m", "--into", "d", "--stream-concurrency", "4"}),
      words({"-C", "x", "--root", "y", "a", "--into", "d"}),
      words({"-C", "x", "-C", "y", "a", "--into", "d"}),
      words({"--src", "-x", "--into", "d"}),
      words({"a", "--into", "d", "--peer-auth", "Broker"}),
      words({"a", "--into", "d", "--coordinate-at", "Local"}),
      words({"a", "--into", "d", "--coordinate-at="}),
      words({"a", "--into", "d", "--max-delete", "5"}),
      words({"a", "--into", "d", "--prune", "--max-delete=-1"}),
      words({"--mapping", "m", "--into", "d", "--prune"}),
      words({"a", "--into", "d", "--tcp-congestion", "bbr", "--no-tcp"}),
      words({"a", "--into", "d", "--vez-path", "/v", "--no-bootstrap"}),
      words({"a", "--into", "d", "--results", "r", "--results-fd", "3"}),
      words({"a", "--into", "d", "--results-fd", "4294967296"}),
      words({"a", "--into", "d", "--only-new", "--inplace"}),
      words({"a", "--as-new", "t", "--only-existing"}),
      words({"a", "--into", "d", "--skip-newer", "--only-new"}),
      words({"a", "--into", "d", "--preserve", "colour"}),
      words({"a", "--into", "d", "--preserve", "Times"}),
      words({"a", "--into", "d", "--receiver-max-entries=-1"}),
      words({"a", "--into", "d", "--receiver-max-entries", "1.5"}),
      words({"a", "--into", "d", "--auth-from", "Auto"}),
      words({"a", "--into", "d", "--dry-run", "--dry-run"}),
  };
  // The words are joined into one string so that a failing assertion shows which line was
  // accepted. Every refusal must exit with status 2 and a message that starts with "error: ".
  for (const auto& line : refused) {
    auto parsed = parse_cp_words(line);
    std::string shown;
    for (const auto& w : line) shown += w + " ";
    ASSERT_FALSE(parsed.has_value()) << shown;
    EXPECT_EQ(parsed.error().status, 2) << shown;
    EXPECT_TRUE(parsed.error().text.starts_with("error: ")) << shown;
  }
  // One conflict's complete text, in order: the error line, a blank line, the usage block with
  // cp's three forms, and the pointer to --help.
  EXPECT_EQ(parse_cp_words(words({"a", "--into", "d", "--as", "t"})).error().text,
            "error: the argument '--into <DIR>' cannot be used with '--as <PATH>'\n\n"
            "Usage: vez cp [OPTIONS] SOURCE... [PLACEMENT]\n"
            "       vez cp [OPTIONS] --src-fd FD --as PATH\n"
            "       vez cp [OPTIONS] SOURCE --as-fd FD\n\n"
            "For more information, try '--help'.\n");
  // A byte that is not valid UTF-8 inside cp's --to value is refused by the parser itself. Only
  // the first 52 characters are compared, which covers the fixed opening of that message.
  EXPECT_EQ(
      parse_cp_words(words({"a", "--to", std::string("h\xff").c_str()})).error().text.substr(0, 52),
      "error: invalid UTF-8 was detected in one or more arg");
  // The value check for --auth-from accepts auto, ssh or @NAME. In "@a.b" the name holds a dot,
  // which the name rule refuses. This message ends at the --help line and has no usage block.
  EXPECT_EQ(parse_cp_words(words({"a", "--into", "d", "--auth-from", "@a.b"})).error().text,
            "error: invalid value '@a.b' for '--auth-from <auto|ssh|@NAME>': destination name "
            "must contain 1–64 letters, digits, hyphens, or underscores\n\n"
            "For more information, try '--help'.\n");
}

TEST(CpTable, AcceptedValuesAndDefaults) {
  // With only a placement given, one() still returns the defaults of coordinate_at, peer_auth and
  // tcp_ports. given() stays false for a default, so callers can tell a default apart from a value
  // the user typed.
  auto plain = parse_cp_words(words({"a", "--into", "d"}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->one("coordinate_at"), "auto");
  EXPECT_EQ(plain->one("peer_auth"), "restricted");
  EXPECT_EQ(plain->one("tcp_ports"), "47600-47699");
  EXPECT_FALSE(plain->given("tcp_ports"));

  // One accepted line with many options. --srcs takes words until the next option, and --follow
  // ends that list, so "p" becomes a positional source. The "=" form lets a value begin with a
  // dash. Repeated --preserve lists merge, -vvv counts three, and -nq bundles dry-run with quiet.
  auto many = parse_cp_words(words({"--srcs",
                                    "a",
                                    "b",
                                    "c",
                                    "--follow",
                                    "p",
                                    "--src=-x",
                                    "--into=-d",
                                    "--preserve",
                                    "times,ownership",
                                    "--preserve",
                                    "specials",
                                    "-vvv",
                                    "--performance-tuning",
                                    "workers=8,x=1",
                                    "--performance-tuning",
                                    "workers=2",
                                    "--progress",
                                    "--no-progress",
                                    "--mapping",
                                    "-",
                                    "--stream-mapping-fd=-5",
                                    "--stream-concurrency",
                                    "256",
                                    "--receiver-receipt",
                                    "hashes",
                                    "--receiver-max-entries",
                                    "18446744073709551615",
                                    "--tcp-ports",
                                    "9-1",
                                    "--tcp-plain",
                                    "--no-tcp",
                                    "--detach",
                                    "--peer-auth",
                                    "broker",
                                    "-nq"}));
  ASSERT_TRUE(many.has_value()) << many.error().text;
  EXPECT_EQ(many->all("srcs"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(many->all("sources"), (std::vector<std::string>{"p"}));
  EXPECT_EQ(many->all("src"), (std::vector<std::string>{"-x"}));
  EXPECT_EQ(many->one("into"), "-d");
  // Choice values are stored as their index in the possible-values list: times is 0, ownership 2
  // and specials 3.
  EXPECT_EQ(many->all_unsigned("preserve"), (std::vector<uint64_t>{0, 2, 3}));
  EXPECT_EQ(*many->count("verbose"), 3);
  // Repeated tuning strings are kept whole and in order. Splitting them and letting the later
  // workers win is left to the code that reads them.
  EXPECT_EQ(many->all("performance_tuning"),
            (std::vector<std::string>{"workers=8,x=1", "workers=2"}));
  // When --no-progress follows --progress, progress reads as unset and no_progress as set.
  EXPECT_FALSE(*many->flag("progress"));
  EXPECT_TRUE(*many->flag("no_progress"));
  EXPECT_EQ(many->one("mapping"), "-");
  EXPECT_EQ(many->one_signed("stream_mapping_fd"), -5);
  // 256 is the largest concurrency accepted, since 257 and 0 are refused above. "hashes" is stored
  // as choice index 1, and the largest 64-bit value parses without overflow.
  EXPECT_EQ(many->one_unsigned("stream_concurrency"), 256u);
  EXPECT_EQ(many->one_unsigned("receiver_receipt"), 1u);
  EXPECT_EQ(many->one_unsigned("receiver_max_entries"), UINT64_MAX);
  EXPECT_TRUE(*many->flag("dry_run") && *many->flag("quiet"));

  // --src-fd with --stream-commit-fd 3 and --as is accepted, while the same line with commit fd 2
  // is refused above. src_fd is read back as a signed value.
  auto fds = parse_cp_words(words({"--src-fd", "2", "--stream-commit-fd", "3", "--as", "t"}));
  ASSERT_TRUE(fds.has_value());
  EXPECT_EQ(fds->one_signed("src_fd"), 2);
  // A zero delete limit is accepted together with --prune, while -1 is refused.
  auto prune = parse_cp_words(words({"a", "--into", "d", "--prune", "--max-delete", "0"}));
  ASSERT_TRUE(prune.has_value());
  EXPECT_EQ(prune->one_unsigned("max_delete"), 0u);
  // --only-existing with --skip-newer parses, unlike --skip-newer with --only-new, which is
  // refused above.
  auto only = parse_cp_words(words({"a", "--into", "d", "--only-existing", "--skip-newer"}));
  EXPECT_TRUE(only.has_value());
}

TEST(GroupReaders, ReadBackAndMissingGroups) {
  auto matches =
      parse_cp_words(words({"--src", "x", "--src", "y", "--srcs-in", "d", "-C", "c", "--into", "t",
                            "--results-fd", "3", "-vv", "--vez-path", "/v"}));
  ASSERT_TRUE(matches.has_value());
  // Two --src values and one --srcs-in give three selectors. root is left empty because only -C
  // was given.
  auto source = read_native_source_args(*matches);
  ASSERT_OK(source);
  EXPECT_EQ(source->src, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(source->srcs_in, (std::vector<std::string>{"d"}));
  EXPECT_EQ(source->cwd, "c");
  EXPECT_EQ(source->root, std::nullopt);
  EXPECT_EQ(source->selector_count(), 3u);
  // The results reader returns its group directly, with no error path, and converts --results-fd
  // into results_fd 3.
  EXPECT_EQ(read_native_results_args(*matches).results_fd, 3);
  auto op = read_native_operational_args(*matches);
  ASSERT_OK(op);
  EXPECT_EQ(op->verbose, 2);
  auto helper = read_native_remote_helper_args(*matches);
  ASSERT_OK(helper);
  EXPECT_EQ(helper->vez_path, "/v");

  // Readers applied to a definition without their group.
  auto map = parse_command_line(define_native_map_command(), words({"x"}));
  ASSERT_TRUE(map.has_value());
  EXPECT_ERROR_TEXT(read_native_operational_args(*map),
                    "the following required argument was not provided: dry_run");
  EXPECT_ERROR_TEXT(read_native_remote_helper_args(*map),
                    "the following required argument was not provided: no_bootstrap");
  EXPECT_ERROR_TEXT(read_remove_flags(*map),
                    "the following required argument was not provided: s3_all_versions");
  EXPECT_FALSE(read_native_results_args(*map).results_fd.has_value());
}

TEST(RmTable, SelectionAndVersionFlags) {
  // rm spells the from selector as --on, and its value lands under the id "from".
  auto on = parse_rm_words(words({"--on", "nas", "--srcs-in", "/backup/old"}));
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(on->one("from"), "nas");
  EXPECT_EQ(on->all("srcs_in"), (std::vector<std::string>{"/backup/old"}));
  auto positional = parse_rm_words(words({"--srcs", "a", "--follow", "b"}));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->all("srcs"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(positional->all("sources"), (std::vector<std::string>{"b"}));
  auto versions =
      parse_rm_words(words({"--on", "s3://b", "--src", "k", "--s3-version-id", "ver7"}));
  ASSERT_TRUE(versions.has_value());
  auto flags = read_remove_flags(*versions);
  ASSERT_OK(flags);
  EXPECT_FALSE(flags->s3_all_versions);
  EXPECT_EQ(flags->s3_version_id, "ver7");
  // "--src=-x" attaches a dashed value, and "--" ends option parsing, so "-y" becomes a positional
  // source.
  auto dashed = parse_rm_words(words({"--src=-x", "--", "-y"}));
  ASSERT_TRUE(dashed.has_value());
  EXPECT_EQ(dashed->all("src"), (std::vector<std::string>{"-x"}));
  EXPECT_EQ(dashed->all("sources"), (std::vector<std::string>{"-y"}));
  // For rm, bytes that are not valid UTF-8 are accepted in the -C and --src values, while the --on
  // value refuses them below.
  auto raw = parse_rm_words(words({"-C", "\xff", "--src", "\xfe"}));
  EXPECT_TRUE(raw.has_value());

  // rm refuses --from even though its id is from. It also refuses a dashed --src value given as a
  // separate word, -C with --root, --on twice, --on with a value that is not valid UTF-8, and both
  // S3 version flags together. The last two cases are an --auth-from without "@" and a bare "@".
  for (const auto& line :
       {words({"--from", "h", "--src", "a"}), words({"--src", "-x"}),
        words({"-C", "/data", "--root", "/data", "--src", "a"}),
        words({"--on", "a", "--on", "b", "--src", "x"}), words({"--on", "\xff", "--src", "x"}),
        words({"--on", "s3://b", "--s3-all-versions", "--s3-version-id", "v", "--src", "a"}),
        words({"--auth-from", "nas", "--src", "a"}), words({"--auth-from", "@", "--src", "a"})}) {
    auto parsed = parse_rm_words(line);
    ASSERT_FALSE(parsed.has_value()) << line.front();
    EXPECT_EQ(parsed.error().status, 2);
  }
  // rm's --auth-from accepts only the @NAME form, as its value name shows, so the message differs
  // from cp's.
  EXPECT_EQ(parse_rm_words(words({"--auth-from", "nas", "--src", "a"})).error().text,
            "error: invalid value 'nas' for '--auth-from <@NAME>': receiver references require "
            "@NAME\n\nFor more information, try '--help'.\n");
}

TEST(CleanPartialsTable, Trees) {
  const Command cmd = apply_copy_family_help(define_clean_partials_command());
  // clean-partials needs at least one tree. With no words at all, the refusal names the missing
  // <TREE>... argument.
  auto none = parse_command_line(cmd, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().text.starts_with(
      "error: the following required arguments were not provided:\n  <TREE>...\n"));
  // After "--", "-x" is taken as one more tree instead of an option.
  auto trees = parse_command_line(cmd, words({"a", "b", "c", "--", "-x"}));
  ASSERT_TRUE(trees.has_value());
  EXPECT_EQ(trees->all("trees"), (std::vector<std::string>{"a", "b", "c", "-x"}));
  // -C and --root refuse each other here as well, while -C alone with one tree is accepted.
  EXPECT_FALSE(parse_command_line(cmd, words({"-C", "base", "--root", "base", "t"})).has_value());
  EXPECT_TRUE(parse_command_line(cmd, words({"-C", "base", "t"})).has_value());
}

TEST(DestinationsArgs, SubcommandsAndReader) {
  const Command cmd = define_destinations_args(Command("destinations"));
  EXPECT_EQ(cmd.about, "Inspect named destinations available to this server account");
  // Turns a parser refusal into a failed Result that carries its text. Otherwise it reads the
  // chosen subcommand into its typed variant.
  const auto read = [&](std::vector<std::string> w) -> Result<DestinationsCommand> {
    auto matches = parse_command_line(cmd, w);
    if (!matches) return fail(matches.error().text);
    return read_destinations_command(*matches);
  };
  auto list = read({"list"});
  ASSERT_OK(list);
  EXPECT_TRUE(std::holds_alternative<ListDestinations>(*list));
  auto wait = read({"wait", "laptop"});
  ASSERT_OK(wait);
  EXPECT_EQ(std::get<WaitForDestination>(*wait).name, "laptop");
  // wait has a default timeout of 30, accepts an explicit 0, and keeps 5 when 5 is given.
  EXPECT_EQ(std::get<WaitForDestination>(*wait).timeout, 30u);
  EXPECT_EQ(
      std::get<WaitForDestination>(read({"wait", "laptop", "--timeout", "5"}).value()).timeout, 5u);
  EXPECT_EQ(std::get<WaitForDestination>(read({"wait", "l", "--timeout", "0"}).value()).timeout,
            0u);
  // forget stores the name exactly as given, including the "@".
  EXPECT_EQ(std::get<ForgetDestination>(read({"forget", "@laptop"}).value()).name, "@laptop");
  // Refused, each with status 2: a negative timeout, forget without a name, an extra word after
  // list, an unknown subcommand, and --timeout given twice.
  for (const auto& line :
       {words({"wait", "laptop", "--timeout", "-1"}), words({"forget"}), words({"list", "extra"}),
        words({"nope"}), words({"wait", "a", "--timeout", "1", "--timeout", "2"})}) {
    auto parsed = parse_command_line(cmd, line);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 2);
  }
  // Without a subcommand the answer is the command's own short help.
  auto bare = parse_command_line(cmd, {});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().status, 2);
  EXPECT_EQ(bare.error().text, render_help(cmd, false));
  EXPECT_NE(bare.error().text.find("forget"), std::string::npos);
  // A default ArgMatches holds no subcommand, so the reader reports that one is required.
  ArgMatches empty;
  EXPECT_ERROR_TEXT(read_destinations_command(empty),
                    "a subcommand is required but one was not provided");
}

}  // namespace
}  // namespace vez
