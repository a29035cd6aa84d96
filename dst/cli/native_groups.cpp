/*
 * Builds and reads back the option groups that the native commands share. Each define_* builder
 * declares an ArgGroup naming its member ids, then adds the Args under those same ids, and returns
 * the Command by value so the builders can be chained on one definition. After a parse, each
 * read_* reader looks the values up in ArgMatches by the same ids and copies them into a plain
 * struct, so an id spelled differently in the builder and the reader would leave that value
 * unread. add_selection_options is the group-less core that other definitions reuse with their own
 * help texts.
 */
#include "cli/native_groups.h"

#include <climits>

#include "cli/help_texts.h"

namespace vez {
namespace {

// A usage-kind error that names the internal id, such as "vez_path", rather than the option
// spelling "--vez-path".
Error missing_argument(std::string_view id) {
  return Error("the following required argument was not provided: " + std::string(id),
               ErrorKind::kUsage);
}

}  // namespace

// Each value counts separately, duplicates included, and cwd, root and the follow flags never
// count. For example, --src a --srcs b c plus one positional source gives 1 + 2 + 1 = 4, and 0
// means no selector was given at all.
size_t NativeSourceArgs::selector_count() const {
  return src.size() + srcs_in.size() + src_non_dir.size() + src_dir.size() + src_non_dirs.size() +
         src_dirs.size() + srcs.size() + sources.size();
}

// The conflict with root is declared only on this option, so root_option carries no conflict of
// its own; raw() keeps the directory as an OS string.
Arg cwd_option(std::string help) {
  return std::move(Arg::value("cwd")
                       .long_option("cwd")
                       .letter('C')
                       .value_name("DIR")
                       .raw()
                       .conflicts_with({"root"})
                       .help(std::move(help)));
}

Arg root_option(std::string help) {
  return std::move(
      Arg::value("root").long_option("root").value_name("DIR").raw().help(std::move(help)));
}

// The Command is taken by value, changed and returned, which lets callers write cmd =
// add_selection_options(std::move(cmd), help).
Command add_selection_options(Command cmd, const SelectionHelp& help) {
  // Arg::help takes a std::string, so each string_view help text is copied here.
  const auto text = [](std::string_view t) { return std::string(t); };
  cmd.add(cwd_option(text(help.cwd)));
  cmd.add(root_option(text(help.root)));
  cmd.add(Arg::flag("follow").long_option("follow").help(text(help.follow)));
  cmd.add(Arg::flag("follow_src").long_option("follow-src").help(text(help.follow_src)));
  // Every selector is repeatable; only the rows with several set also take several values per
  // occurrence. The id, with underscores, is what the readers look up, and the name, with hyphens,
  // is the long option.
  const struct {
    const char* id;
    const char* name;
    const char* value_name;
    bool several;
    std::string_view help;
  } selectors[] = {
      {"src", "src", "PATH", false, help.src},
      {"srcs_in", "srcs-in", "DIR", false, help.srcs_in},
      {"src_non_dir", "src-non-dir", "PATH", false, help.src_non_dir},
      {"src_dir", "src-dir", "DIR", false, help.src_dir},
      {"src_non_dirs", "src-non-dirs", "PATH", true, help.src_non_dirs},
      {"src_dirs", "src-dirs", "DIR", true, help.src_dirs},
      {"srcs", "srcs", "PATH", true, help.srcs},
  };
  for (const auto& s : selectors) {
    Arg arg = Arg::repeatable(s.id).long_option(s.name).value_name(s.value_name).raw();
    // This runs before help() so that the flag is set on the same Arg that is then moved into the
    // command.
    if (s.several) arg.multiple_values();
    cmd.add(std::move(arg.help(text(s.help))));
  }
  // The positional sources form the eighth list that selector_count adds up.
  cmd.add(Arg::positional("sources").value_name("PATH").raw().multiple_values().help(
      text(help.sources)));
  return cmd;
}

Command define_native_source_args(Command cmd) {
  // Static constexpr string_views point at literals, so these texts outlive every call, although
  // add_selection_options copies them anyway.
  static constexpr SelectionHelp kHelp = {
      .cwd = "Resolve relative source selectors from DIR",
      .root = "Resolve source selectors beneath DIR and refuse any escape",
      .follow = "Follow symlinks in all directly supplied filesystem paths",
      .follow_src = "Follow symlinks in directly supplied source paths",
      .src = "Select a named source object; attach =PATH when it begins with `-` (repeatable)",
      .srcs_in = "Select a directory's contents; attach =DIR when it begins with `-` (repeatable)",
      .src_non_dir =
          "Select a named non-directory source object; attach =PATH when it begins with "
          "`-` (repeatable)",
      .src_dir =
          "Select a named source directory; attach =DIR when it begins with `-` (repeatable)",
      .src_non_dirs = "Select several named non-directory source objects",
      .src_dirs = "Select several named source directories",
      .srcs = "Select several named source objects",
      .sources = "Named source objects (shorthand for --src)",
  };
  // The group is declared before its options; its twelve members are exactly the ids that
  // add_selection_options adds.
  cmd.add_group(
      ArgGroup("NativeSourceArgs")
          .with_members({"cwd", "root", "follow", "follow_src", "src", "srcs_in", "src_non_dir",
                         "src_dir", "src_non_dirs", "src_dirs", "srcs", "sources"}));
  return add_selection_options(std::move(cmd), kHelp);
}

Command define_native_operational_args(Command cmd) {
  cmd.add_group(ArgGroup("NativeOperationalArgs")
                    .with_members({"dry_run", "verbose", "quiet", "performance_tuning", "progress",
                                   "no_progress"}));
  cmd.add(Arg::flag("dry_run").long_option("dry-run").letter('n').help(
      "Preview without changing copy/removal data; remote setup may still cache the helper or "
      "install vez; requested results files are still written"));
  // A count option, so -vv reads back as 2 into the uint8_t verbose.
  cmd.add(Arg::count("verbose").long_option("verbose").letter('v').help("Increase verbosity"));
  cmd.add(Arg::flag("quiet").long_option("quiet").letter('q').help("Suppress non-error messages"));
  cmd.add(Arg::repeatable("performance_tuning")
              .long_option("performance-tuning")
              .value_name("KEY=VALUE,...")
              .heading("Advanced controls")
              .help("Override performance settings (normally automatic)")
              .long_help(std::string(kPerformanceTuningLongHelp)));
  // Both flags are kept as separate booleans by the reader; the override only decides which one
  // the parse reports as set.
  cmd.add(Arg::flag("progress")
              .long_option("progress")
              .overrides({"no_progress"})
              .help("Show progress even when stderr is not a terminal"));
  cmd.add(Arg::flag("no_progress")
              .long_option("no-progress")
              .help("Never show the human progress display"));
  return cmd;
}

Command define_native_results_args(Command cmd) {
  cmd.add_group(ArgGroup("NativeResultsArgs").with_members({"results", "results_fd"}));
  cmd.add(Arg::value("results").long_option("results").value_name("FILE").raw().help(
      "Write the machine-readable NDJSON result stream to FILE (created fresh; an existing file is "
      "refused)"));
  // The range only guarantees that the value fits int32_t; 0, 1, 2 and negative numbers still pass
  // here and are refused later by check_results_fd.
  cmd.add(Arg::value("results_fd")
              .long_option("results-fd")
              .value_name("FD")
              .signed_range(INT32_MIN, INT32_MAX)
              .conflicts_with({"results"})
              .help("Write the result stream to an inherited file descriptor the caller opened "
                    "(e.g. `--results-fd 3 3>run.ndjson`); must be above 2"));
  return cmd;
}

Command define_native_remote_helper_args(Command cmd) {
  cmd.add_group(ArgGroup("NativeRemoteHelperArgs").with_members({"vez_path", "no_bootstrap"}));
  cmd.add(Arg::value("vez_path")
              .long_option("vez-path")
              .value_name("PATH")
              .conflicts_with({"no_bootstrap"})
              .help("Use this remote vez executable instead of installing a helper"));
  cmd.add(Arg::flag("no_bootstrap")
              .long_option("no-bootstrap")
              .help("Use vez on the remote PATH instead of installing a helper"));
  return cmd;
}

// An absent value option gives nullopt and an absent list gives an empty vector. Only the flag
// lookups can fail, and VEZ_TRY returns that failure at once.
Result<NativeSourceArgs> read_native_source_args(const ArgMatches& m) {
  NativeSourceArgs args;
  args.cwd = m.one("cwd");
  args.root = m.one("root");
  VEZ_TRY(args.follow, m.flag("follow"));
  VEZ_TRY(args.follow_src, m.flag("follow_src"));
  args.src = m.all("src");
  args.srcs_in = m.all("srcs_in");
  args.src_non_dir = m.all("src_non_dir");
  args.src_dir = m.all("src_dir");
  args.src_non_dirs = m.all("src_non_dirs");
  args.src_dirs = m.all("src_dirs");
  args.srcs = m.all("srcs");
  args.sources = m.all("sources");
  return args;
}

Result<NativeOperationalArgs> read_native_operational_args(const ArgMatches& m) {
  NativeOperationalArgs args;
  VEZ_TRY(args.dry_run, m.flag("dry_run"));
  VEZ_TRY(args.verbose, m.count("verbose"));
  VEZ_TRY(args.quiet, m.flag("quiet"));
  args.performance_tuning = m.all("performance_tuning");
  VEZ_TRY(args.progress, m.flag("progress"));
  VEZ_TRY(args.no_progress, m.flag("no_progress"));
  return args;
}

// No Result is needed, because one() and one_signed() only yield optionals.
NativeResultsArgs read_native_results_args(const ArgMatches& m) {
  NativeResultsArgs args;
  args.results = m.one("results");
  // The cast keeps the value unchanged, since the parser limited it to INT32_MIN..INT32_MAX.
  if (auto fd = m.one_signed("results_fd")) args.results_fd = static_cast<int32_t>(*fd);
  return args;
}

Result<NativeRemoteHelperArgs> read_native_remote_helper_args(const ArgMatches& m) {
  NativeRemoteHelperArgs args;
  args.vez_path = m.one("vez_path");
  VEZ_TRY(args.no_bootstrap, m.flag("no_bootstrap"));
  return args;
}

// nullopt passes. For example, 3 is accepted, while 2, 0 and -1 are all refused.
Status check_results_fd(std::optional<int32_t> results_fd) {
  if (results_fd && *results_fd < 3) {
    return fail(
        "--results-fd needs a descriptor above 2 (0-2 are stdin, stdout, and stderr); open one "
        "in the caller, e.g. --results-fd 3 3>run.ndjson",
        ErrorKind::kUsage);
  }
  return {};
}

// For ids whose definition supplies a default, so the failure branch is reached only when that
// default is missing.
Result<std::string> read_defaulted(const ArgMatches& matches, std::string_view id) {
  std::optional<std::string> text = matches.one(id);
  if (!text) return fail(missing_argument(id));
  return std::move(*text);
}

}  // namespace vez
