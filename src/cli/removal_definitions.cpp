/*
 * Builds the command-line definitions of `vez rm`, `vez map` and `vez clean-partials`. Each
 * define_ helper takes a Command by value, adds a group and its options, and returns it, so the
 * command builders thread one Command through a chain of these helpers. The option ids set here
 * ("from", "on", "s3_version_id", "pscope", "as", "trees") are the keys the front ends read back
 * from the parsed matches, so renaming an id here needs the same rename where it is read.
 * read_remove_flags turns the two removal flags back into a typed RemoveFlags.
 */
#include "cli/removal_definitions.h"

#include "base/version.h"
#include "cli/native_groups.h"
#include "cli/s3_flags.h"
#include "cli/typed_value_parsers.h"

namespace vez {

// Adds rm's selector options through add_selection_options, using the texts in kHelp, and adds the
// endpoint option here. The group's member list must name ids that this function and
// add_selection_options actually define.
Command define_native_rm_selection_args(Command cmd) {
  // Help texts keyed by selector id. .src and .src_non_dir carry the same text because the front
  // end's kRemovalSelectorOptions gives both ids the non-directory kind.
  static constexpr SelectionHelp kHelp = {
      .cwd = "Resolve relative selectors from DIR at the removal endpoint",
      .root = "Confine resolution and removal beneath DIR",
      .follow = "Like --follow-src; also follow symlinks in the --results path",
      .follow_src =
          "Follow symlinks in --cwd, --root, and selector parent directories; always "
          "unlink a final selected symlink",
      .src = "Select a non-directory object; attach =PATH when it begins with `-` (repeatable)",
      .srcs_in =
          "Recursively select a directory's contents, keeping the directory; attach =DIR when it "
          "begins with `-` (repeatable)",
      .src_non_dir =
          "Select a non-directory object; attach =PATH when it begins with `-` (repeatable)",
      .src_dir = "Select a directory tree; attach =DIR when it begins with `-` (repeatable)",
      .src_non_dirs = "Select several non-directory objects",
      .src_dirs = "Select several directory trees",
      .srcs = "Select several non-directory objects",
      .sources = "Selected objects (shorthand for --src)",
  };
  cmd.add_group(
      ArgGroup("NativeRmSelectionArgs")
          .with_members({"from", "cwd", "root", "follow", "follow_src", "src", "srcs_in",
                         "src_non_dir", "src_dir", "src_non_dirs", "src_dirs", "srcs", "sources"}));
  cmd.add(Arg::value("from")
              .long_option("on")
              .value_name("ENDPOINT")
              .help("Removal endpoint ([USER@]HOST[:PORT] or s3://BUCKET); omitted means local"));
  // cmd is moved into add_selection_options, which returns the finished command.
  return add_selection_options(std::move(cmd), kHelp);
}

Command define_remove_flags(Command cmd) {
  // The two removal flags share one group. Whether they are allowed depends on the value of --on,
  // so that check happens in build_rm rather than at parse time.
  cmd.add_group(ArgGroup("RemoveFlags").with_members({"s3_all_versions", "s3_version_id"}));
  // --s3-all-versions and --s3-version-id refuse each other while the command line is parsed,
  // before any rule in build_rm runs.
  cmd.add(Arg::flag("s3_all_versions")
              .long_option("s3-all-versions")
              .conflicts_with({"s3_version_id"})
              .heading("Object storage")
              .help("Permanently remove all selected S3 object versions and delete markers"));
  cmd.add(Arg::value("s3_version_id")
              .long_option("s3-version-id")
              .value_name("ID")
              .heading("Object storage")
              .help("Permanently remove one version or delete marker of one exact S3 key"));
  return cmd;
}

// flag() can fail, and VEZ_TRY passes that error on. An absent --s3-version-id stays an empty
// optional; an empty ID that was given is refused later in build_rm, not here.
Result<RemoveFlags> read_remove_flags(const ArgMatches& matches) {
  RemoveFlags flags;
  VEZ_TRY(flags.s3_all_versions, matches.flag("s3_all_versions"));
  flags.s3_version_id = matches.one("s3_version_id");
  return flags;
}

// auth_from is checked by parse_auth_from_arg during parsing. build_rm then parses the same text
// again with parse_auth_from to obtain the typed value.
Command define_native_rm_command() {
  Command cmd("vez rm");
  cmd.add_group(ArgGroup("NativeRmCommand"));
  cmd.add(Arg::value("auth_from")
              .long_option("auth-from")
              .value_name("@NAME")
              .parser(parse_auth_from_arg)
              .help("Request storage authorization from a connected receiving machine"));
  // Each group helper consumes cmd and returns it, so cmd is reassigned at every step. Dropping a
  // reassignment would leave later steps working on a moved-from Command.
  cmd = define_s3_flags(std::move(cmd));
  cmd = define_remove_flags(std::move(cmd));
  cmd = define_native_rm_selection_args(std::move(cmd));
  cmd = define_native_operational_args(std::move(cmd));
  cmd = define_native_remote_helper_args(std::move(cmd));
  cmd = define_native_results_args(std::move(cmd));
  // A raw value, read back by build_rm through m.one("pscope") and passed through unchanged.
  cmd.add(Arg::value("pscope").long_option("pscope").value_name("PATH").raw().help(
      "Use an ephemeral SSH persistence scope created by `vez persist on --ephemeral`"));
  // All three commands report the same build version string.
  cmd.version = std::string(kVezVersion);
  cmd.about =
      "Remove selected files, directory trees, or S3 objects and prefixes.\n"
      "\n"
      "Named paths must be non-directories. --src-dir recursively removes a tree; --srcs-in "
      "recursively removes its contents, keeping the directory.\n"
      "Selected symlinks are always removed as links. --follow-src permits parent-directory "
      "symlink traversal; directory and contents selectors reject final symlinks.";
  cmd.before_help =
      "Examples:\n"
      "  vez rm --dry-run --src-dir old-backup\n"
      "  vez rm --src-dir old-backup\n"
      "  vez rm --on nas --srcs-in /backup/old\n"
      "  vez rm --on s3://bucket --src-dir old --s3-all-versions --dry-run";
  cmd.long_about =
      "Remove selected files, directory trees, or S3 objects and prefixes. Use --on s3://BUCKET "
      "for S3; ordinary removal respects bucket versioning. Named paths must be non-directories. "
      "--src-dir recursively removes a tree; --srcs-in recursively removes its contents, keeping "
      "the directory. Selected symlinks are always removed as links. --follow-src permits "
      "parent-directory symlink traversal; directory and contents selectors reject final "
      "symlinks.\n"
      "\n"
      "Attach path option values beginning with `-` by using `=`, for example --src-dir=-.";
  // Replaces the generated usage line with rm's two forms: named paths, or --srcs-in with a
  // directory.
  cmd.usage_override =
      "vez rm [OPTIONS] PATH...\n"
      "       vez rm [OPTIONS] --srcs-in DIR";
  return cmd;
}

// map uses the copy family's source options from define_native_source_args, not rm's selection
// set, so build_map reads its selectors with kCopySelectorOptions.
Command define_native_map_command() {
  Command cmd("vez map");
  cmd.add_group(ArgGroup("NativeMapCommand"));
  cmd = define_native_source_args(std::move(cmd));
  // Raw, so the PATH is kept as typed. build_map trims it and validates it as a mapping path.
  cmd.add(Arg::value("as").long_option("as").value_name("PATH").raw().help(
      "Emit the single selected root at PATH, relative to the future destination container; PATH "
      "may be nested"));
  cmd.version = std::string(kVezVersion);
  cmd.about =
      "Print source-to-destination mappings as NDJSON.\n"
      "\n"
      "Scan local sources and write one JSON object per line for later cp --mapping.\n"
      "--as changes placement relative to that copy's destination directory.\n"
      "Named selectors must be relative (use -C for the source base).\n"
      "--srcs-in must be the only selector; --as requires one named object.\n"
      "Names must be valid UTF-8. No destination is contacted.";
  cmd.before_help =
      "Examples:\n"
      "  vez map --srcs-in photos\n"
      "  vez map photos --as archive/photos > mapping.ndjson\n"
      "  vez cp --mapping mapping.ndjson --into backup";
  cmd.long_about =
      "Print source-to-destination mappings as NDJSON.\n"
      "\n"
      "Scan local sources for later cp --mapping. Named selectors must be relative (use -C for the "
      "source base). --srcs-in must be the only selector; --as requires one named object and "
      "changes its placement relative to the future destination directory.\n"
      "\n"
      "One JSON object per line: tagged src and dst paths (src relative to the source base, dst "
      "relative to a future target container), the object kind, and size/mtime for regular files. "
      "Emission is local and read-only. Names must be valid UTF-8. Attach path option values "
      "beginning with `-` by using `=`, for example --src-dir=-.";
  cmd.usage_override =
      "vez map [OPTIONS] PATH...\n"
      "       vez map [OPTIONS] --srcs-in DIR";
  return cmd;
}

// Here the endpoint id is "on" itself, unlike rm's "from". trees is a required positional that
// takes several values, so a command line with no tree is refused by the parser.
Command define_clean_partials_command() {
  Command cmd("vez clean-partials");
  cmd.add_group(ArgGroup("CleanPartialsCommand"));
  cmd.add(Arg::positional("trees").value_name("TREE").raw().multiple_values().require().help(
      "Directory trees to search"));
  cmd.add(Arg::value("on")
              .long_option("on")
              .value_name("ENDPOINT")
              .help("Removal endpoint ([USER@]HOST[:PORT]); omitted means local"));
  // Only cwd and root are added here. There are no selector options; the positional trees play
  // that role.
  cmd.add(cwd_option("Resolve relative trees from DIR at the removal endpoint"));
  cmd.add(root_option("Confine traversal beneath DIR"));
  cmd = define_native_operational_args(std::move(cmd));
  cmd = define_native_remote_helper_args(std::move(cmd));
  cmd = define_native_results_args(std::move(cmd));
  cmd.version = std::string(kVezVersion);
  cmd.about = "Delete vez partial files below the selected directories.";
  cmd.before_help =
      "Examples:\n"
      "  vez clean-partials --dry-run backup\n"
      "  vez clean-partials --on nas /backup";
  cmd.long_about =
      "Delete new-format vez partial files recursively, leaving other files and directories "
      "intact. Stop copies writing into these trees first. Older partial formats are not selected. "
      "Symlinks are not followed.";
  return cmd;
}

}  // namespace vez
