/*
 * Unit tests that drive the copy-family command-line front end through its entry points: the
 * dash-value rule, source-selector collection and checks, what parse_front_end does with the first
 * word, invocation normalization, deprecation warnings, handler choice, a full run with captured
 * output, and help topics. Most expectations compare exact message text, so any change to
 * user-facing wording in the front end must be matched here. parse_front_end results are read
 * through refusal_text and parser_exit, which also record a failure when the front end ended the
 * other way. The run tests share one OutputCapture and take stdout or stderr after each call, so
 * each expectation sees only the text written by that call.
 */
#include "cli/front_end.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/help.h"
#include "cli/top_level.h"
#include "front_end_results.h"
#include "testing/output_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::OutputCapture;
using testing::parser_exit;
using testing::refusal_text;
using testing::words;

// Each row gives words for check_dash_values and the `--opt=-` spelling the refusal must suggest;
// an empty hint means the words are accepted. The rows show the rule reaching the short -C (the
// hint names --cwd), later values of --srcs in either spelling, --src-dirs and --ignore-from. They
// also show where it stops: after `--`, once another option such as --cwd x or --follow comes
// between, for --mapping, and for a bare `-`.
TEST(DashValueRule, Table) {
  const std::string prefix =
      "a native path or pattern value beginning with `-` must be attached with `=`; use ";
  const struct {
    std::vector<std::string> words;
    std::string hint;  // empty: accepted
  } cases[] = {
      {words({"--src", "-", "dst"}), "--src=-"},
      {words({"--src=-", "dst"}), ""},
      {words({"--", "--src", "-"}), ""},
      {words({"-C", "-", "x"}), "--cwd=-"},
      {words({"--into-existing", "-"}), "--into-existing=-"},
      {words({"--srcs", "a", "b", "-", "c"}), "--srcs=-"},
      {words({"--srcs=a", "b", "-"}), "--srcs=-"},
      {words({"--src-dirs", "-"}), "--src-dirs=-"},
      {words({"--srcs", "a", "--cwd", "x", "-"}), ""},
      {words({"--srcs", "a", "--follow", "-"}), ""},
      {words({"--src-non-dirs", "a", "--", "-"}), ""},
      {words({"--mapping", "-"}), ""},
      {words({"-"}), ""},
      {words({"--ignore-from", "-"}), "--ignore-from=-"},
  };
  for (const auto& c : cases) {
    Status status = check_dash_values(c.words);
    if (c.hint.empty()) {
      EXPECT_OK(status);
    } else {
      // The refusal is the fixed prefix plus the hint, so for {"-C", "-", "x"} the whole text ends
      // in "; use --cwd=-".
      EXPECT_ERROR_TEXT(status, prefix + c.hint);
    }
  }
}

// Builds a small command with --root, one raw repeatable long option for each entry of
// kCopySelectorOptions, and a trailing raw positional "sources". Option ids are used verbatim as
// long names, so the tests below write them with underscores, such as --src_dir.
Command selector_command() {
  Command cmd("vez map");
  cmd.add(Arg::value("root").long_option("root").raw());
  for (const SelectorOption& option : kCopySelectorOptions) {
    // "sources" is skipped here because it is declared once, as the positional added after the
    // loop.
    if (std::string_view(option.id) == "sources") continue;
    Arg arg = Arg::repeatable(std::string(option.id)).long_option(std::string(option.id)).raw();
    if (option.id == "srcs" || option.id == "src_dirs" || option.id == "src_non_dirs") {
      arg.multiple_values();
    }
    cmd.add(std::move(arg));
  }
  cmd.add(Arg::positional("sources").raw().multiple_values());
  return cmd;
}

TEST(CollectSourceSelectors, TypedOrderAndChecks) {
  const Command cmd = selector_command();
  auto matches = parse_command_line(cmd, words({"--src_dir", "b//", "--src", "a", "--srcs", "x/",
                                                "y", "--srcs_in", "/", "pos", "--src_non_dir=n"}));
  // Streams the parser's text so that a refusal shows why the words were rejected.
  ASSERT_TRUE(matches.has_value()) << matches.error().text;
  // The same endpoint is copied into every expected selector below.
  const ParsedEndpoint endpoint{"nas", std::nullopt, std::nullopt};
  auto selectors = collect_source_selectors(*matches, kCopySelectorOptions, endpoint, false);
  ASSERT_OK(selectors);
  // Selectors come back in command-line order, with the positional "pos" at its own place.
  // Trailing slashes are trimmed ("b//" gives "b", "x/" gives "x"), but "/" stays "/". The kind
  // follows the option: src_dir gives kDirectory, srcs_in gives kContents, src_non_dir gives
  // kNonDirectory, and src, srcs or the positional give kAnyType.
  const std::vector<SourceSelector> expected = {
      {"b", endpoint, std::nullopt, SelectorKind::kDirectory},
      {"a", endpoint, std::nullopt, SelectorKind::kAnyType},
      {"x", endpoint, std::nullopt, SelectorKind::kAnyType},
      {"y", endpoint, std::nullopt, SelectorKind::kAnyType},
      {"/", endpoint, std::nullopt, SelectorKind::kContents},
      {"pos", endpoint, std::nullopt, SelectorKind::kAnyType},
      {"n", endpoint, std::nullopt, SelectorKind::kNonDirectory},
  };
  EXPECT_EQ(*selectors, expected);

  // More than twenty values keep their order too.
  std::vector<std::string> many;
  // With i = 0, 3, 6, … the word is --src_dir and otherwise --src, so the two options alternate
  // unevenly and only position across options gives p0…p29.
  for (int i = 0; i < 30; ++i) {
    many.push_back(i % 3 == 0 ? "--src_dir" : "--src");
    many.push_back("p" + std::to_string(i));
  }
  auto many_matches = parse_command_line(cmd, many);
  ASSERT_TRUE(many_matches.has_value());
  // A missing endpoint (std::nullopt) is accepted as well.
  auto ordered = collect_source_selectors(*many_matches, kCopySelectorOptions, std::nullopt, false);
  ASSERT_OK(ordered);
  ASSERT_EQ(ordered->size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ((*ordered)[i].path, "p" + std::to_string(i));

  // The parse result is dereferenced without a check, so these words must parse. When the last
  // argument is true, finding no selector at all is refused.
  auto none = parse_command_line(cmd, words({"--root", "r"}));
  EXPECT_ERROR_TEXT(collect_source_selectors(*none, kCopySelectorOptions, std::nullopt, true),
                    "native operations need at least one source selector");
  auto absolute = parse_command_line(cmd, words({"--src", "ok", "--src", "/etc/"}));
  // "/etc/" is reported as "/etc", so trimming happens before the check. The same matches pass
  // when the last argument is false, so that flag turns on the relative-path rule.
  EXPECT_ERROR_TEXT(collect_source_selectors(*absolute, kCopySelectorOptions, std::nullopt, true),
                    "source selector \"/etc\" beneath --root must be relative");
  EXPECT_OK(collect_source_selectors(*absolute, kCopySelectorOptions, std::nullopt, false));
}

// On success check_source_selector yields a count, 3 for "abc". "~" and "~/x" are refused beneath
// --root, but "~x" is not. An absolute path passes when the flag is false.
TEST(CheckSourceSelector, Rules) {
  EXPECT_EQ(*check_source_selector("abc", true), 3u);
  EXPECT_ERROR_TEXT(check_source_selector("", false), "source selectors may not be empty");
  EXPECT_ERROR_TEXT(check_source_selector("~", true),
                    "source selector \"~\" beneath --root must be relative");
  EXPECT_ERROR_TEXT(check_source_selector("~/x", true),
                    "source selector \"~/x\" beneath --root must be relative");
  EXPECT_OK(check_source_selector("~x", true));
  EXPECT_OK(check_source_selector("/abs", false));
  // The length 3 keeps the embedded NUL; built from the plain literal, the string would end at it.
  EXPECT_ERROR_TEXT(check_source_selector(std::string("a\0b", 3), false),
                    "source selector contains NUL");
}

TEST(ParseFrontEnd, SelectionByFirstWord) {
  // With no words the front end ends as a parser exit with status 0 and the short top-level help.
  const ParserExit help = parser_exit(parse_front_end({}));
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.text, render_help(top_level_help_command(false), false));
  for (const char* word : {"-h", "--help"}) {
    const std::vector<std::string> args = {word};
    EXPECT_EQ(parser_exit(parse_front_end(args)).text, help.text);
  }
  // --help-all ignores the words after it. Its full help lists tuning-cache, which the short help
  // leaves out.
  const ParserExit full = parser_exit(parse_front_end(words({"--help-all", "ignored"})));
  EXPECT_EQ(full.text, render_help(top_level_help_command(true), true));
  EXPECT_NE(full.text.find("tuning-cache"), std::string::npos);
  EXPECT_EQ(help.text.find("tuning-cache"), std::string::npos);
  for (const char* word : {"-V", "--version"}) {
    // The trailing "extra" shows that -V and --version ignore later words.
    const std::vector<std::string> args = {word, "extra"};
    const ParserExit version = parser_exit(parse_front_end(args));
    EXPECT_EQ(version.text, "vez 0.7.0\n");
    EXPECT_EQ(version.status, 0);
  }

  // The first word is matched case-sensitively, so "Cp" is refused by the front end itself, not by
  // a parser.
  EXPECT_EQ(refusal_text(parse_front_end(words({"Cp"}))),
            "unrecognized command or option \"Cp\"; run `vez --help` for commands and standalone "
            "options such as `--self-update`");
  // The byte 0xff makes the word invalid UTF-8, which gets its own message instead of the
  // unrecognized-command text.
  EXPECT_EQ(refusal_text(parse_front_end(words({"caf\xff"}))), "command name is not valid UTF-8");
  // After the command word, cp's words go through the dash-value rule first.
  EXPECT_EQ(refusal_text(parse_front_end(words({"cp", "--src", "-"}))),
            "a native path or pattern value beginning with `-` must be attached with `=`; use "
            "--src=-");
  // rsync has no dash-value rule: its own parser refuses the option.
  EXPECT_EQ(parser_exit(parse_front_end(words({"rsync", "--src", "-"})))
                .text.rfind("error: unexpected argument '--src' found\n", 0),
            0u);
}

TEST(ParseFrontEnd, LifecycleOnlyRecord) {
  // --self-update alone must give an invocation equal to a default one with only self_update set.
  auto update = parse_front_end(words({"--self-update"}));
  ASSERT_TRUE(update.has_value());
  NativeInvocation expected;
  expected.self_update = true;
  EXPECT_EQ(*update, expected);
  auto record = parse_front_end(words({"--register-standalone-install"}));
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->register_standalone_install);
  // The recorded invocation carries the command kind kRsync.
  EXPECT_EQ(record->command, CommandKind::kRsync);

  // Words after a lifecycle option go to the lifecycle parser, which refuses an unknown option
  // with status 2 and its own usage line.
  const ParserExit bogus = parser_exit(parse_front_end(words({"--self-update", "--bogus"})));
  EXPECT_EQ(bogus.status, 2);
  EXPECT_EQ(bogus.text,
            "error: unexpected argument '--bogus' found\n\nUsage: vez --self-update\n\n"
            "For more information, try '--help'.\n");
  const ParserExit both =
      parser_exit(parse_front_end(words({"--self-update", "--register-standalone-install"})));
  EXPECT_EQ(both.status, 2);
  // -h after --self-update shows the lifecycle command's short help, not the top-level help.
  const ParserExit lifecycle_help = parser_exit(parse_front_end(words({"--self-update", "-h"})));
  EXPECT_EQ(lifecycle_help.status, 0);
  EXPECT_EQ(lifecycle_help.text, render_help(define_install_lifecycle_args(), false));
}

TEST(Dispatch, NormalizeInvocation) {
  // archive is set while recursive, links and times are explicitly false, to show that
  // normalization turns them on anyway.
  NativeInvocation archive;
  archive.archive = true;
  archive.recursive = false;
  archive.links = false;
  archive.times = false;
  normalize_invocation(archive);
  EXPECT_FALSE(archive.recursive_given);
  EXPECT_TRUE(archive.recursive && archive.links && archive.perms && archive.times &&
              archive.group && archive.owner && archive.devices);
  EXPECT_FALSE(archive.insecure_links);
  // With no worker count given, the result is automatic with 8 workers.
  EXPECT_TRUE(archive.workers_automatic);
  EXPECT_EQ(archive.worker_count, 8u);

  NativeInvocation plain;
  plain.compression = Compression::kUncompressed;
  // p_flag expands into progress and partial. Without archive, perms stays false.
  plain.p_flag = true;
  plain.workers = 3;
  // workers_automatic is set true beforehand to show that an explicit workers value of 3 clears
  // it.
  plain.workers_automatic = true;
  normalize_invocation(plain);
  EXPECT_TRUE(plain.recursive_given);
  EXPECT_EQ(plain.compression, Compression::kUncompressed);
  EXPECT_TRUE(plain.progress && plain.partial);
  EXPECT_FALSE(plain.perms);
  EXPECT_FALSE(plain.workers_automatic);
  EXPECT_EQ(plain.worker_count, 3u);
}

// For a cp invocation, deprecated options are named in a fixed order (--only-existing,
// --skip-newer, then --integrity-checking compare), joined by ", ", whatever order they were set
// in. For the invocation left at its default command, update and existing give no warning, and
// neither does an integrity transfer choice alone. A compare choice does.
TEST(Dispatch, DeprecationWarning) {
  NativeInvocation cp;
  cp.command = CommandKind::kCp;
  EXPECT_EQ(deprecated_options_warning(cp), std::nullopt);
  cp.update = true;
  EXPECT_EQ(deprecated_options_warning(cp),
            "vez: warning: --skip-newer: unsupported and may be removed without notice");
  cp.existing = true;
  cp.integrity = IntegrityChecking{.compare = IntegrityChoice::kNonHash};
  EXPECT_EQ(deprecated_options_warning(cp),
            "vez: warning: --only-existing, --skip-newer, --integrity-checking compare: "
            "unsupported and may be removed without notice");
  NativeInvocation rsync;
  rsync.update = true;
  rsync.existing = true;
  EXPECT_EQ(deprecated_options_warning(rsync), std::nullopt);
  rsync.integrity = IntegrityChecking{.transfer = IntegrityChoice::kMd5};
  EXPECT_EQ(deprecated_options_warning(rsync), std::nullopt);
  rsync.integrity->compare = IntegrityChoice::kBlake3;
  EXPECT_EQ(deprecated_options_warning(rsync),
            "vez: warning: --integrity-checking compare: unsupported and may be removed without "
            "notice");
}

// Fields are added one at a time, so each step shows that the new field outranks the earlier ones.
// s3_target beats removal, descriptor_copy beats s3_target, and stream_mapping_fd beats
// descriptor_copy.
TEST(Dispatch, ExactlyOneHandler) {
  NativeInvocation copy;
  EXPECT_EQ(select_handler(copy), CopyFamilyHandler::kCopy);
  NativeInvocation removal;
  removal.command = CommandKind::kRemoval;
  removal.removal = true;
  EXPECT_EQ(select_handler(removal), CopyFamilyHandler::kRemoval);
  NativeInvocation map;
  map.command = CommandKind::kMap;
  EXPECT_EQ(select_handler(map), CopyFamilyHandler::kMap);
  removal.s3_target = S3Options{};
  EXPECT_EQ(select_handler(removal), CopyFamilyHandler::kS3Transfer);
  map.descriptor_copy = DescriptorCopy{};
  map.s3_target = S3Options{};
  EXPECT_EQ(select_handler(map), CopyFamilyHandler::kDescriptorCopy);
  map.stream_mapping_fd = 3;
  EXPECT_EQ(select_handler(map), CopyFamilyHandler::kStreamMapping);
}

TEST(Dispatch, StatusesAndOutput) {
  OutputCapture capture(0);
  EXPECT_EQ(run_copy_family_command(words({"--version"})), 0);
  EXPECT_EQ(capture.take_stdout(), "vez 0.7.0\n");
  // The front end's own refusal exits 2 and goes to stderr with a "vez: " prefix.
  EXPECT_EQ(run_copy_family_command(words({"Cp"})), 2);
  EXPECT_EQ(capture.take_stderr(),
            "vez: unrecognized command or option \"Cp\"; run `vez --help` for commands and "
            "standalone options such as `--self-update`\n");
  // A parser refusal also exits 2, with the parser's text on stderr.
  EXPECT_EQ(run_copy_family_command(words({"--self-update", "--register-standalone-install"})), 2);
  EXPECT_NE(capture.take_stderr().find("error: the argument '--self-update' cannot be used"),
            std::string::npos);
  {
    // This test program has no install receipt, so it is refused before
    // anything is asked of the network.
    testing::TempDir config;
    // getenv's pointer can be overwritten by a later setenv, so the old value is copied into kept
    // before XDG_CONFIG_HOME is pointed at the empty temporary directory.
    const char* old_config = std::getenv("XDG_CONFIG_HOME");
    const std::string kept = old_config ? old_config : "";
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // With no install.json under <config>/vez the self-update is refused with status 1, and the
    // read error is part of the message.
    EXPECT_EQ(run_copy_family_command(words({"--self-update"})), 1);
    EXPECT_EQ(capture.take_stderr(),
              "vez: self-update is only available for installs made by the standalone installer; "
              "Homebrew installs should use `brew upgrade vez`, and source builds should be "
              "rebuilt or replaced with a standalone install: read " +
                  config.path() + "/vez/install.json: No such file or directory (os error 2)\n");
    EXPECT_EQ(capture.take_stdout(), "");
    // Restores the variable, or removes it if it was unset, so that later tests see the original
    // environment.
    if (old_config) {
      ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  // An accepted removal reaches its handler.
  EXPECT_EQ(run_copy_family_command(words({"rm", "vez-test-no-such-selector"})), 0);
  // The elapsed time depends on the machine's load.
  std::string removed = capture.take_stdout();
  // Elapsed time is matched as 0:0[0-9], so this removal must finish in under ten seconds.
  EXPECT_TRUE(std::regex_match(
      removed, std::regex("vez: removed 0 entries in 0:0[0-9], 1 missing selectors\n")))
      << removed;
  EXPECT_EQ(capture.take_stderr(), "");
  // rm with no selectors is refused with status 2 before any output reaches stdout.
  EXPECT_EQ(run_copy_family_command(words({"rm"})), 2);
  EXPECT_EQ(capture.take_stderr(), "vez: vez rm needs at least one source selector\n");
  EXPECT_EQ(capture.take_stdout(), "");
}

TEST(HelpCommand, Topics) {
  OutputCapture capture(0);
  // run_help_command with no words prints the short top-level help to stdout, and --help prints
  // the same text.
  ASSERT_OK(run_help_command({}));
  const std::string short_help = capture.take_stdout();
  EXPECT_EQ(short_help, render_help(top_level_help_command(false), false));
  ASSERT_OK(run_help_command(words({"--help"})));
  EXPECT_EQ(capture.take_stdout(), short_help);
  ASSERT_OK(run_help_command(words({"--help-all"})));
  EXPECT_EQ(capture.take_stdout(), render_help(top_level_help_command(true), true));
  // A lifecycle option followed by --help-all gives the lifecycle command's full help.
  ASSERT_OK(run_help_command(words({"--self-update", "--help-all"})));
  EXPECT_EQ(capture.take_stdout(), render_help(define_install_lifecycle_args(), true));

  // Topics are matched exactly. "-h" and "help" are not topics, and neither are a wrong-cased "CP"
  // or "cat".
  EXPECT_ERROR_TEXT(run_help_command(words({"-h", "cp"})), "unknown help topic \"-h\"");
  EXPECT_ERROR_TEXT(run_help_command(words({"-h", "--help-all"})), "unknown help topic \"-h\"");
  EXPECT_ERROR_TEXT(run_help_command(words({"help"})), "unknown help topic \"help\"");
  EXPECT_ERROR_TEXT(run_help_command(words({"cat"})), "unknown help topic \"cat\"");
  EXPECT_ERROR_TEXT(run_help_command(words({"CP"})), "unknown help topic \"CP\"");
  // The quoted topic is escaped, so a tab becomes \t and a quote becomes \".
  EXPECT_ERROR_TEXT(run_help_command(words({"a\tb\"c"})), "unknown help topic \"a\\tb\\\"c\"");
  EXPECT_ERROR_TEXT(run_help_command(words({"--self-update", "extra"})),
                    "unknown help topic \"extra\"");
  EXPECT_ERROR_TEXT(run_help_command(words({"cp", "\xff"})), "help topic is not UTF-8");
  // The first word "cat" is not a topic, yet the non-UTF-8 message wins, so the UTF-8 check runs
  // over all words before any topic lookup.
  EXPECT_ERROR_TEXT(run_help_command(words({"cat", "--help-all\xff"})), "help topic is not UTF-8");
  // `exec` is declared by its own front end.
  ASSERT_OK(run_help_command(words({"exec"})));
  const std::string exec_help = capture.take_stdout();
  EXPECT_NE(exec_help.find("Run a command on a named receiving machine after local approval"),
            std::string::npos);
  EXPECT_NE(exec_help.find("--on <@NAME>"), std::string::npos) << exec_help;
}

// build_subcommand_definition returns a status holding an optional. Copy-family names, _ls and
// rsync give a definition named "vez <name>" with the --help-all footer.
TEST(HelpCommand, SubcommandDefinitionsByName) {
  for (const char* name : {"cp", "rm", "map", "clean-partials"}) {
    auto definition = build_subcommand_definition(name);
    ASSERT_OK(definition);
    ASSERT_TRUE(definition->has_value()) << name;
    EXPECT_EQ((*definition)->name, "vez " + std::string(name));
    EXPECT_EQ((*definition)->after_help,
              "All options and details: vez " + std::string(name) + " --help-all");
  }
  auto ls = build_subcommand_definition("_ls");
  ASSERT_OK(ls);
  ASSERT_TRUE(ls->has_value());
  EXPECT_EQ((*ls)->name, "vez _ls");
  auto rsync = build_subcommand_definition("rsync");
  ASSERT_OK(rsync);
  ASSERT_TRUE(rsync->has_value());
  EXPECT_EQ((*rsync)->after_help, "All options and details: vez rsync --help-all");
  // exec, cat, CP and an empty name give an empty optional, not an error, even though help does
  // answer for exec.
  for (const char* name : {"exec", "cat", "CP", ""}) {
    auto definition = build_subcommand_definition(name);
    ASSERT_OK(definition);
    EXPECT_FALSE(definition->has_value()) << name;
  }
}

}  // namespace
}  // namespace vez
