/*
 * Tests for help layout. render_command_help adds the standard help, version and help-all options,
 * chooses what short help shows, and labels advanced commands and sets footers.
 * apply_copy_family_help gives cp, rsync, rm, clean-partials and map their sections, order and
 * replacement help text. The tests also cover the section-table lookups and the top-level and
 * install-lifecycle definitions. Args are looked up by id through the local arg helper, and
 * several tests compare whole rendered help strings, so the exact headings, order and footer
 * wording are fixed here. The commands built here declare only the ids that the layout reacts to.
 */
#include "cli/help_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/top_level.h"
#include "front_end_results.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::arg_ids;

// Looks up an arg by id. When it is absent, records a failure naming the id and returns a static
// default Arg, so later checks fail instead of dereferencing null.
const Arg& arg(const Command& cmd, std::string_view id) {
  const Arg* found = cmd.find_arg(id);
  EXPECT_NE(found, nullptr) << id;
  static const Arg none;
  return found ? *found : none;
}

TEST(HelpLayout, HelpOptions) {
  Command plain("vez exec");
  plain.add(Arg::value("on").long_option("on").value_name("@NAME").help("Destination"));
  plain.add(Arg::flag("version").long_option("version-of-program").help("Own version option"));
  const Command exec = render_command_help(plain);
  // Standard help and help_all are appended after the declared args. No version arg is added
  // because the command sets no version.
  EXPECT_EQ(arg_ids(exec), (std::vector<std::string>{"on", "version", "help", "help_all"}));
  // Without a version the command's own option of that identifier stays.
  EXPECT_EQ(arg(exec, "version").long_name, "version-of-program");
  // The added help takes -h and the "Help and version" heading, and both footers are derived from
  // the command path.
  EXPECT_EQ(arg(exec, "help").short_letter, 'h');
  EXPECT_EQ(arg(exec, "help").kind, ArgKind::kShortHelp);
  EXPECT_EQ(arg(exec, "help").help_text, "Show common usage and options");
  EXPECT_EQ(arg(exec, "help").help_heading, "Help and version");
  EXPECT_EQ(arg(exec, "help_all").long_name, "help-all");
  EXPECT_EQ(arg(exec, "help_all").kind, ArgKind::kFullHelp);
  EXPECT_EQ(arg(exec, "help_all").help_text, "Show all options and details");
  EXPECT_EQ(exec.after_help, "All options and details: vez exec --help-all");
  EXPECT_EQ(exec.after_long_help, "Documentation: https://vez.dev/docs");

  // Sets a version, declares its own help action, and gives -h to human_readable.
  Command rsync("vez rsync");
  rsync.version = "0.7.0";
  rsync.add(Arg::action("help", ArgKind::kShortHelp).long_option("help").help("Print help"));
  rsync.add(Arg::flag("human_readable").letter('h').long_option("human-readable"));
  rsync.after_help = "builder text";
  const Command laid = render_command_help(rsync);
  // The declared help is moved after the other args, and version and help_all follow it.
  EXPECT_EQ(arg_ids(laid), (std::vector<std::string>{"human_readable", "help", "version", "help_all"}));
  // The help keeps no short letter, which leaves -h to human_readable.
  EXPECT_EQ(arg(laid, "help").short_letter, std::nullopt);
  EXPECT_EQ(arg(laid, "help").display_position, std::nullopt);  // replaced: listed last
  // The version added because of cmd.version takes -V.
  EXPECT_EQ(arg(laid, "version").short_letter, 'V');
  EXPECT_EQ(arg(laid, "version").kind, ArgKind::kVersion);
  EXPECT_EQ(arg(laid, "version").help_text, "Print version");
  EXPECT_TRUE(arg(laid, "version").display_position.has_value());
  // after_help is replaced even though the builder set its own text. For rsync, after_long_help
  // puts an environment line before the documentation line.
  EXPECT_EQ(laid.after_help, "All options and details: vez rsync --help-all");
  EXPECT_EQ(laid.after_long_help,
            "Environment: VEZ_RSYNC_OPTIONS holds extra arguments, inserted before those on the "
            "command line.\n\nDocumentation: https://vez.dev/docs");
}

// Outside the copy family, short-help visibility is looked up by the command's exact path. For
// "vez exec", on and cwd are shown, other is hidden, and the required option needed is shown.
TEST(HelpLayout, ShortHelpSelectionOutsideTheCopyFamily) {
  Command exec("vez exec");
  exec.add(Arg::value("on").long_option("on"));
  exec.add(Arg::value("cwd").long_option("cwd"));
  exec.add(Arg::flag("other").long_option("other"));
  exec.add(Arg::value("needed").long_option("needed").require());
  exec.add(Arg::positional("program").value_name("PROGRAM"));
  exec.find_arg("program")->hidden_in_short_help = true;
  const Command laid = render_command_help(exec);
  EXPECT_FALSE(arg(laid, "on").hidden_in_short_help);
  EXPECT_FALSE(arg(laid, "cwd").hidden_in_short_help);
  EXPECT_TRUE(arg(laid, "other").hidden_in_short_help);
  EXPECT_FALSE(arg(laid, "needed").hidden_in_short_help);
  // program was marked hidden before rendering and ends up shown, so rendering overwrites the
  // flag.
  EXPECT_FALSE(arg(laid, "program").hidden_in_short_help);

  // A path that differs in case or spacing matches no row.
  Command shouting("vez EXEC");
  shouting.add(Arg::value("on").long_option("on"));
  // "vez EXEC" matches no row, so even on is hidden.
  EXPECT_TRUE(arg(render_command_help(shouting), "on").hidden_in_short_help);
  Command ls("vez _ls");
  ls.add(Arg::value("concurrency").long_option("concurrency"));
  // For "vez _ls", concurrency is shown.
  EXPECT_FALSE(arg(render_command_help(ls), "concurrency").hidden_in_short_help);
}

// Builds "vez persist" with destinations, which holds list and wait, and receive, which has no
// about and holds one hidden wait. This gives advanced labels and footers at two depths, plus a
// case where every child is hidden.
Command persist_like() {
  Command wait("wait");
  wait.about = "Wait for a destination to respond; exit nonzero after the deadline";
  wait.add(Arg::positional("name").value_name("NAME").require());
  wait.add(Arg::value("timeout").long_option("timeout").value_name("TIMEOUT").default_value("30"));
  wait.add(Arg::flag("other").long_option("other"));
  Command list("list");
  list.about = "Print registrations";
  Command destinations("destinations");
  destinations.about = "Inspect named return destinations available to this server account";
  destinations.add_subcommand(list);
  destinations.add_subcommand(wait);
  Command no_about("receive");
  Command hidden_wait("wait");
  hidden_wait.about = "Hidden waiting";
  hidden_wait.hidden = true;
  no_about.add_subcommand(hidden_wait);
  Command persist("vez persist");
  persist.add_subcommand(destinations);
  persist.add_subcommand(no_about);
  return persist;
}

TEST(HelpLayout, AdvancedCommandsAndFooters) {
  const Command persist = render_command_help(persist_like());
  const Command& destinations = persist.subcommands[0];
  // An advanced command's about becomes "\nAdvanced: " plus its table summary. The about it
  // declared moves to long_about because none was declared.
  EXPECT_EQ(destinations.about, "\nAdvanced: Inspect or recover named return destinations");
  EXPECT_EQ(destinations.long_about,
            "Inspect named return destinations available to this server account");
  const Command& wait = destinations.subcommands[1];
  EXPECT_EQ(wait.about, "\nAdvanced: Wait for a connection with a deadline");
  EXPECT_FALSE(arg(wait, "timeout").hidden_in_short_help);
  EXPECT_FALSE(arg(wait, "name").hidden_in_short_help);
  EXPECT_TRUE(arg(wait, "other").hidden_in_short_help);
  EXPECT_EQ(wait.after_help, "All options and details: vez persist destinations wait --help-all");
  // A command with visible subcommands gets the "All commands, options, and details" footer.
  EXPECT_EQ(destinations.after_help,
            "All commands, options, and details: vez persist destinations --help-all");
  // The long footer lists only the advanced subcommands one level down, each with the about it
  // declared before relabelling. persist lists destinations but not the nested wait.
  EXPECT_EQ(destinations.after_long_help,
            "Advanced commands:\n"
            "  vez persist destinations wait: Wait for a destination to respond; exit nonzero "
            "after the deadline\n\nDocumentation: https://vez.dev/docs");
  EXPECT_EQ(persist.after_long_help,
            "Advanced commands:\n"
            "  vez persist destinations: Inspect named return destinations available to this "
            "server account\n\nDocumentation: https://vez.dev/docs");
  // A hidden advanced subcommand is labelled but not listed.
  const Command& receive = persist.subcommands[1];
  EXPECT_EQ(receive.subcommands[0].about, "\nAdvanced: Wait for a connection with a deadline");
  EXPECT_EQ(receive.after_long_help, "Documentation: https://vez.dev/docs");
  // receive has only a hidden child, so it gets the plain options footer and its long footer lists
  // nothing.
  EXPECT_EQ(receive.after_help, "All options and details: vez persist receive --help-all");

  // An advanced command without any about text gets the label, and is not
  // listed under "Advanced commands:".
  Command top("vez");
  top.add_subcommand(Command("map"));
  const Command laid = render_command_help(top);
  EXPECT_EQ(laid.subcommands[0].about,
            "\nAdvanced: Print source-to-destination mappings as NDJSON");
  // With no about declared, long_about stays unset instead of receiving the label.
  EXPECT_EQ(laid.subcommands[0].long_about, std::nullopt);
  EXPECT_EQ(laid.after_long_help, "Documentation: https://vez.dev/docs");
}

TEST(HelpLayout, AdvancedSummaries) {
  // Summaries are looked up by exact path.
  EXPECT_EQ(advanced_command_summary("vez map"), "Print source-to-destination mappings as NDJSON");
  EXPECT_EQ(advanced_command_summary("vez receiver enroll"),
            "Manually enroll or refresh a receiver");
  EXPECT_EQ(advanced_command_summary("vez completion cache"),
            "Inspect or clear cached endpoint suggestions");
  // A doubled space, a capital V, or a command that is not advanced ("vez cp") gives no summary.
  EXPECT_EQ(advanced_command_summary("vez  map"), std::nullopt);
  EXPECT_EQ(advanced_command_summary("Vez map"), std::nullopt);
  EXPECT_EQ(advanced_command_summary("vez cp"), std::nullopt);
}

// A small stand-in for the cp table: the layout works on identifiers.
Command cp_like() {
  // The declaration order is scrambled against the expected order. s3_endpoint is declared under
  // "Object storage" before the heading is cleared. stream_commit_fd and update are hidden, and
  // invented appears in no section table.
  Command cmd("vez cp");
  cmd.version = "0.7.0";
  cmd.set_heading("Object storage");
  cmd.add(Arg::value("s3_endpoint").long_option("s3-endpoint").value_name("URL").help("S3 URL"));
  cmd.set_heading(std::nullopt);
  cmd.add(Arg::value("src_fd").long_option("src-fd").value_name("FD").help("From a descriptor"));
  cmd.add(Arg::value("stream_commit_fd").long_option("stream-commit-fd").hide().help("Internal"));
  cmd.add(Arg::value("to").long_option("to").value_name("ENDPOINT").help("Destination"));
  cmd.add(Arg::repeatable("src").long_option("src").value_name("PATH").help("A source"));
  cmd.add(Arg::positional("sources").value_name("PATH").multiple_values().help("Sources"));
  cmd.add(Arg::count("verbose").letter('v').long_option("verbose").help("Increase verbosity"));
  cmd.add(Arg::flag("update").long_option("skip-newer").hide().help("Deprecated"));
  cmd.add(Arg::flag("hash").long_option("hash").help("Hash files"));
  cmd.add(Arg::flag("invented").long_option("invented").help("Not in any table"));
  cmd.add(Arg::value("root").long_option("root").value_name("DIR").help("Root"));
  return cmd;
}

TEST(CopyFamilyHelp, CpPlacementAndSectionOrder) {
  const Command cp = apply_copy_family_help(cp_like());
  // Args are placed by section order; args in the same section keep the order they were declared
  // in (src_fd, src, sources, root). help, version and help_all come last, after the "Other
  // options" arg invented.
  EXPECT_EQ(arg_ids(cp), (std::vector<std::string>{"src_fd", "src", "sources", "root", "to", "update",
                                               "hash", "s3_endpoint", "verbose", "stream_commit_fd",
                                               "invented", "help", "version", "help_all"}));
  // The declared "Object storage" heading is replaced by the section table's heading.
  EXPECT_EQ(arg(cp, "s3_endpoint").help_heading, "S3 connection settings");
  EXPECT_TRUE(arg(cp, "s3_endpoint").hidden_in_short_help);
  EXPECT_FALSE(arg(cp, "src_fd").hidden_in_short_help);
  // In short help, src is hidden while src_fd and the positional sources are shown.
  EXPECT_TRUE(arg(cp, "src").hidden_in_short_help);
  EXPECT_FALSE(arg(cp, "sources").hidden_in_short_help);
  EXPECT_TRUE(arg(cp, "root").hidden_in_short_help);  // primary only for removals
  EXPECT_EQ(arg(cp, "invented").help_heading, "Other options");
  // verbose gets replacement short text. cp declared no long help for it, so long_help_text stays
  // unset.
  EXPECT_EQ(arg(cp, "verbose").help_text,
            "List files with -v; explain helpers and transport with -vv");
  EXPECT_EQ(arg(cp, "verbose").long_help_text, std::nullopt);
  // Hidden options keep what they declared.
  EXPECT_EQ(arg(cp, "stream_commit_fd").help_heading, std::nullopt);
  EXPECT_EQ(arg(cp, "update").help_heading, std::nullopt);

  // Short help lists only shown args, under their section headings in order, and leaves out
  // sections that end up empty.
  EXPECT_EQ(render_help(cp, false),
            "Usage: vez cp [OPTIONS] [PATH]...\n"
            "\n"
            "Sources and filtering:\n"
            "      --src-fd <FD>  From a descriptor\n"
            "  [PATH]...          Sources\n"
            "\n"
            "Destination and mapping:\n"
            "      --to <ENDPOINT>  Destination\n"
            "\n"
            "Verification:\n"
            "      --hash  Hash files\n"
            "\n"
            "Preview, progress, and results:\n"
            "  -v, --verbose...  List files with -v; explain helpers and transport with -vv\n"
            "\n"
            "Help and version:\n"
            "  -h, --help      Show common usage and options\n"
            "  -V, --version   Print version\n"
            "      --help-all  Show all options and details\n"
            "\n"
            "All options and details: vez cp --help-all\n");
  // Full help adds the S3 and "Other options" sections and the VEZ_CP_OPTIONS environment line,
  // and it still leaves out the hidden --stream-commit-fd.
  const std::string full = render_help(cp, true);
  EXPECT_NE(full.find("S3 connection settings:\n      --s3-endpoint <URL>\n          S3 URL\n"),
            std::string::npos);
  EXPECT_NE(full.find("Other options:\n      --invented\n"), std::string::npos);
  EXPECT_EQ(full.find("--stream-commit-fd"), std::string::npos);
  EXPECT_NE(full.find("Environment: VEZ_CP_OPTIONS holds extra arguments, inserted before those "
                      "on the command line.\n\nDocumentation: https://vez.dev/docs\n"),
            std::string::npos);
}

TEST(CopyFamilyHelp, OtherCommands) {
  Command rsync("vez rsync");
  rsync.add(Arg::action("help", ArgKind::kShortHelp).long_option("help").help("Print help"));
  rsync.add(Arg::flag("archive").letter('a').long_option("archive").help("Archive mode"));
  rsync.add(Arg::repeatable("ignore").long_option("vez-ignore").help("Declared ignore text"));
  rsync.add(
      Arg::flag("delete").long_option("delete").help("Declared delete").long_help("Long delete"));
  rsync.add(Arg::count("verbose").letter('v').long_option("verbose").help("Declared verbose"));
  rsync.add(Arg::value("block_size").letter('B').long_option("block-size").help("Block"));
  rsync.add(Arg::positional("paths").value_name("PATH").multiple_values().help("Paths"));
  // rsync uses its own section names and has no version arg here because none was set. The
  // declared help is still moved next to help_all at the end.
  const Command r = apply_copy_family_help(rsync);
  EXPECT_EQ(arg_ids(r), (std::vector<std::string>{"archive", "ignore", "delete", "verbose",
                                              "block_size", "paths", "help", "help_all"}));
  EXPECT_EQ(arg(r, "archive").help_heading, "Copy policy and filtering");
  EXPECT_FALSE(arg(r, "archive").hidden_in_short_help);
  EXPECT_EQ(arg(r, "ignore").help_text,
            "Skip paths matching a gitignore-style pattern (repeatable)");
  // When replacement short text is given and no long help was declared, the declared short text
  // becomes the long help. A declared long help, as for delete, is kept.
  EXPECT_EQ(arg(r, "ignore").long_help_text, "Declared ignore text");
  EXPECT_EQ(arg(r, "delete").help_text,
            "Remove destination-only paths after copying; ignored paths stay protected");
  EXPECT_EQ(arg(r, "delete").long_help_text, "Long delete");
  EXPECT_EQ(arg(r, "verbose").help_text,
            "List files with -v; explain helpers and transport with -vv");
  EXPECT_EQ(arg(r, "block_size").help_heading, "Performance tuning");
  // block_size goes under "Performance tuning" and is hidden from short help.
  EXPECT_TRUE(arg(r, "block_size").hidden_in_short_help);
  EXPECT_EQ(arg(r, "paths").help_heading, "Sources and selection");
  EXPECT_EQ(arg(r, "help").short_letter, std::nullopt);

  Command rm("vez rm");
  rm.add(Arg::value("from").long_option("on").help("Endpoint"));
  rm.add(Arg::value("root").long_option("root"));
  rm.add(Arg::count("verbose").letter('v').long_option("verbose").help("Increase verbosity"));
  rm.add(Arg::value("vez_path").long_option("vez-path").help("Use this remote vez"));
  rm.add(Arg::flag("s3_all_versions").long_option("s3-all-versions").heading("Object storage"));
  // For rm, "from" (spelled --on) and root are primary, so both are shown in short help.
  const Command removal = apply_copy_family_help(rm);
  EXPECT_EQ(arg(removal, "from").help_heading, "Sources and selection");
  EXPECT_FALSE(arg(removal, "from").hidden_in_short_help);
  EXPECT_FALSE(arg(removal, "root").hidden_in_short_help);
  // Unlike rsync, the declared "Increase verbosity" is not kept as long help.
  EXPECT_EQ(arg(removal, "verbose").help_text, "List removed paths");
  EXPECT_EQ(arg(removal, "verbose").long_help_text, std::nullopt);
  EXPECT_EQ(arg(removal, "vez_path").help_text,
            "Use this exact vez executable on the remote removal endpoint");
  EXPECT_EQ(arg(removal, "vez_path").help_heading, "SSH and transport");
  // The declared "Object storage" heading is overridden by the removal section table.
  EXPECT_EQ(arg(removal, "s3_all_versions").help_heading, "Copy policy and filtering");
  // after_long_help is dereferenced directly, so the test relies on rm always getting a long
  // footer; it names VEZ_RM_OPTIONS.
  EXPECT_NE(removal.after_long_help->find("VEZ_RM_OPTIONS"), std::string::npos);

  Command clean("vez clean-partials");
  clean.add(Arg::positional("trees").value_name("TREE").multiple_values().require());
  clean.add(Arg::value("on").long_option("on"));
  clean.add(Arg::value("root").long_option("root"));
  clean.add(Arg::count("verbose").letter('v').long_option("verbose").help("Increase verbosity"));
  const Command c = apply_copy_family_help(clean);
  EXPECT_FALSE(arg(c, "trees").hidden_in_short_help);
  EXPECT_FALSE(arg(c, "on").hidden_in_short_help);
  EXPECT_FALSE(arg(c, "root").hidden_in_short_help);
  EXPECT_EQ(arg(c, "verbose").help_text, "List removed paths");
  // clean-partials gets no environment line, only the documentation footer.
  EXPECT_EQ(c.after_long_help, "Documentation: https://vez.dev/docs");

  Command map("vez map");
  map.about = "Print source-to-destination mappings as NDJSON.";
  map.long_about = "Long map text";
  map.add(Arg::value("root").long_option("root"));
  map.add(Arg::count("verbose").letter('v').long_option("verbose").help("Increase verbosity"));
  const Command m = apply_copy_family_help(map);
  // For map, root is hidden and verbose keeps its declared text.
  EXPECT_TRUE(arg(m, "root").hidden_in_short_help);
  EXPECT_EQ(arg(m, "verbose").help_text, "Increase verbosity");
  // The label comes from the summary table, so the declared about's trailing period is gone. The
  // declared long_about is kept instead of being replaced by the old about.
  EXPECT_EQ(m.about, "\nAdvanced: Print source-to-destination mappings as NDJSON");
  EXPECT_EQ(m.long_about, "Long map text");
  EXPECT_EQ(m.after_long_help, "Documentation: https://vez.dev/docs");
}

TEST(CopyFamilyHelp, SectionTable) {
  // Each id gives its section heading and order number, such as sources at 0.
  EXPECT_EQ(copy_option_section("sources").heading, "Sources and filtering");
  EXPECT_EQ(copy_option_section("sources").order, 0);
  EXPECT_EQ(copy_option_section("rsh").heading, "Connections and remote execution");
  EXPECT_EQ(copy_option_section("s3_header").order, 6);
  EXPECT_EQ(copy_option_section("results_fd").heading, "Preview, progress, and results");
  EXPECT_EQ(copy_option_section("version").order, 9);
  // An id with no table row, such as stream_commit_fd, falls to "Other options" with order 10,
  // after version's 9.
  EXPECT_EQ(copy_option_section("stream_commit_fd").heading, "Other options");
  EXPECT_EQ(copy_option_section("stream_commit_fd").order, 10);
  EXPECT_EQ(copy_family_kind("vez cp"), CopyFamilyKind::kCp);
  EXPECT_EQ(copy_family_kind("vez clean-partials"), CopyFamilyKind::kCleanPartials);
  // copy_family_kind also matches the command path exactly, so a doubled space gives no kind.
  EXPECT_EQ(copy_family_kind("vez  cp"), std::nullopt);
}

TEST(TopLevel, Definitions) {
  const Command top = build_top_level_command();
  // The whole top-level tree must pass check_command_definition before its parts are inspected.
  ASSERT_OK(check_command_definition(top));
  std::vector<std::string> names;
  for (const Command& sub : top.subcommands) names.push_back(sub.name);
  EXPECT_EQ(names, (std::vector<std::string>{"cp", "exec", "rm", "clean-partials", "_ls", "map",
                                             "rsync", "persist", "completion", "tuning-cache",
                                             "receiver", "help"}));
  // By the names list, index 4 is _ls, which the definition hides, and index 9 is tuning-cache,
  // which it does not.
  EXPECT_TRUE(top.subcommands[4].hidden);
  EXPECT_FALSE(top.subcommands[9].hidden);
  EXPECT_EQ(top.version, "0.7.0");
  EXPECT_EQ(top.after_help, "All commands, options, and details: vez --help-all");

  const std::vector<std::string> version = {"--version"};
  auto shown = parse_command_line(top, version);
  ASSERT_FALSE(shown.has_value());
  // --version and -V end parsing with status 0 and the version line as the text.
  EXPECT_EQ(shown.error().status, 0);
  EXPECT_EQ(shown.error().text, "vez 0.7.0\n");
  const std::vector<std::string> short_version = {"-V"};
  EXPECT_EQ(parse_command_line(top, short_version).error().text, "vez 0.7.0\n");

  const Command short_help = top_level_help_command(false);
  const Command full_help = top_level_help_command(true);
  for (const Command& sub : short_help.subcommands) {
    // Short help hides exactly _ls and tuning-cache, while full help hides no subcommand,
    // including _ls.
    EXPECT_EQ(sub.hidden, sub.name == "_ls" || sub.name == "tuning-cache") << sub.name;
  }
  for (const Command& sub : full_help.subcommands) EXPECT_FALSE(sub.hidden) << sub.name;
}

TEST(TopLevel, LifecycleDefinition) {
  const Command lifecycle = define_install_lifecycle_args();
  ASSERT_OK(check_command_definition(lifecycle));
  EXPECT_EQ(lifecycle.after_help, "All options and details: vez --self-update --help-all");
  // Each row gives lifecycle words and whether the parser accepts them. The two options exclude
  // each other, neither may repeat, and no positional is allowed.
  const struct {
    std::vector<std::string> args;
    bool accepted;
  } cases[] = {
      {{"--self-update"}, true},
      {{"--register-standalone-install"}, true},
      {{"--self-update", "--register-standalone-install"}, false},
      {{"--self-update", "--self-update"}, false},
      {{"--self-update", "x"}, false},
  };
  for (const auto& c : cases) {
    auto m = parse_command_line(lifecycle, c.args);
    // Streams the word count so that a failing row can be told apart.
    EXPECT_EQ(m.has_value(), c.accepted) << c.args.size();
    if (!m) {
      // Every refusal here is a parser exit with status 2.
      EXPECT_EQ(m.error().status, 2);
    }
  }
  const std::vector<std::string> both = {"--self-update", "--register-standalone-install"};
  EXPECT_EQ(parse_command_line(lifecycle, both).error().text,
            "error: the argument '--self-update' cannot be used with one or more of the other "
            "specified arguments\n\nUsage: vez --self-update\n\n"
            "For more information, try '--help'.\n");
  // The hidden option is missing from both forms of help.
  EXPECT_EQ(render_help(lifecycle, true).find("--register"), std::string::npos);
  // --register-standalone-install is absent from both short and full help.
  EXPECT_EQ(render_help(lifecycle, false).find("--register"), std::string::npos);
}

}  // namespace
}  // namespace vez
