/*
 * Rewrites a parsed command tree so that its help output has the intended layout.
 * apply_copy_family_help handles cp, rsync, rm, map and clean-partials: each visible option gets a
 * heading, a short-help visibility and sometimes a shorter text, and cp's options are sorted by
 * section. It then passes the command to render_command_help, which runs apply_help_layout on the
 * whole tree. apply_help_layout handles subcommands depth first, then the command itself: it marks
 * advanced commands, decides short-help visibility for commands outside the copy family, builds
 * the full-help footer and installs the help, version and help-all options. Every lookup here
 * matches full command paths such as "vez persist receive on", so the root command's name must
 * already hold its full path.
 */
#include "cli/help_layout.h"

#include <algorithm>
#include <initializer_list>
#include <span>

#include "cli/help_texts.h"

namespace vez {

// Printed as the last footer line of every command's full help.
const std::string_view kDocumentationAddress = "https://vez.dev/docs";

namespace {

using Ids = std::initializer_list<std::string_view>;

// A linear search; every list it scans holds a few dozen identifiers at most.
bool contains(Ids ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Options shown in the short help of commands outside the copy family,
// besides help, version and self_update.
struct ShortHelpRow {
  // The full command path, matched exactly against the path apply_help_layout builds.
  std::string_view path;
  // When true, every option of the command shows in short help, and `ids` is not read.
  bool every_option;
  Ids ids;
};
// The first row whose path matches decides. A command with no row shows only help, version,
// self_update, positionals and required options in its short help.
std::span<const ShortHelpRow> short_help_rows() {
  static const ShortHelpRow rows[] = {
      {"vez _ls", true, {}},
      {"vez exec", false, {"on", "cwd"}},
      {"vez persist connect", false, {"timeout"}},
      {"vez persist receive on",
       false,
       {"auto_approve_root", "no_auto_approve_root", "servers", "all_servers", "notifications",
        "name", "root", "auto_cwd", "cwd", "no_root"}},
      {"vez persist receive off", false, {"name"}},
      {"vez persist receive wait", false, {"timeout", "name"}},
      {"vez persist receive status", false, {"name"}},
      {"vez persist receive pending", false, {"wait", "timeout"}},
      {"vez persist destinations wait", false, {"timeout", "name"}},
  };
  return rows;
}

// Example: "vez exec" with id "cwd" finds its row, every_option is false, "cwd" is listed, so the
// result is true. With "timeout" the result is false. "vez _ls" gives true for any id, and a path
// with no row gives false.
bool shown_in_short_help(std::string_view path, std::string_view id) {
  if (id == "help" || id == "version" || id == "self_update") return true;
  for (const ShortHelpRow& row : short_help_rows()) {
    if (row.path == path) return row.every_option || contains(row.ids, id);
  }
  return false;
}

// Only these three commands name an environment variable, and the footer mentions it only for
// them.
std::optional<std::string_view> environment_variable(std::string_view path) {
  if (path == "vez cp") return "VEZ_CP_OPTIONS";
  if (path == "vez rsync") return "VEZ_RSYNC_OPTIONS";
  if (path == "vez rm") return "VEZ_RM_OPTIONS";
  return std::nullopt;
}

// A subcommand marked hidden either directly or through a parent counts as invisible, both for the
// label choice and for the advanced-commands footer.
bool visible(const Command& sub) { return !sub.hidden && !sub.hidden_propagated; }

// Replaces an option of the same identifier (listed after the positioned
// options of its section) or appends it with the next display position.
void install(Command& command, Arg arg) {
  // remove_arg returns true only when the command already declared this identifier. The standard
  // help or version option then replaces the command's own declaration, and no duplicate
  // identifier is left.
  if (command.remove_arg(arg.id)) {
    command.add_unpositioned(std::move(arg));
  } else {
    command.add(std::move(arg));
  }
}

// Callers add the long name and, where wanted, the letter. The heading is the same text as cp's
// "Help and version" section, so cp's installed options land under the heading they were sorted
// into.
Arg help_option(ArgKind kind, std::string id, std::string_view text) {
  return Arg::action(std::move(id), kind)
      .help(std::string(text))
      .heading(std::string(kHelpAndVersionHeading));
}

// "Primary" options are the only ones shown in the copy family's short help. rsync checks its own
// list alone. Every other kind checks the native list, and root is added for rm and
// clean-partials, on and trees for clean-partials. Example: map with "root" is not in the native
// list and is not a removal kind, so it stays hidden in short help.
bool is_primary(CopyFamilyKind kind, std::string_view id) {
  static const Ids kRsyncPrimary = {"help",    "paths",   "quiet",    "ignore",
                                    "delete",  "archive", "dry_run",  "verbose",
                                    "bwlimit", "version", "checksum", "no_progress"};
  static const Ids kNativePrimary = {
      "to",      "as",       "cwd",        "from",       "into",       "hash",
      "help",    "as_fd",    "quiet",      "prune",      "src_fd",     "ignore",
      "follow",  "sources",  "srcs_in",    "dry_run",    "verbose",    "bwlimit",
      "version", "preserve", "follow_src", "follow_dst", "no_progress"};
  if (kind == CopyFamilyKind::kRsync) return contains(kRsyncPrimary, id);
  if (contains(kNativePrimary, id)) return true;
  if ((kind == CopyFamilyKind::kRm || kind == CopyFamilyKind::kCleanPartials) && id == "root") {
    return true;
  }
  return kind == CopyFamilyKind::kCleanPartials && (id == "on" || id == "trees");
}

struct SectionRow {
  std::string_view heading;
  Ids ids;
};
// The row order is cp's section order: copy_option_section returns a row's index as the sort key,
// so reordering rows reorders cp's help.
std::span<const SectionRow> copy_sections() {
  static const SectionRow rows[] = {
      {"Sources and filtering",
       {"src", "cwd", "srcs", "from", "root", "sources", "srcs_in", "src_dir", "src_fd", "ignore",
        "src_dirs", "min_size", "max_size", "src_non_dir", "ignore_from", "src_non_dirs"}},
      {"Destination and mapping",
       {"to", "as", "into", "as_fd", "as_new", "mapping", "into_new", "as_existing",
        "into_existing"}},
      {"Updates and deletion",
       {"prune", "update", "inplace", "existing", "max_delete", "ignore_existing"}},
      {"Metadata and symlinks", {"follow", "preserve", "follow_src", "follow_dst"}},
      {"Verification", {"hash", "integrity_checking_arg"}},
      {"Connections and remote execution",
       {"rsh", "no_tcp", "pscope", "detach", "vez_path", "auth_from", "tcp_plain", "tcp_ports",
        "peer_auth", "no_compress", "no_bootstrap", "coordinate_at", "tcp_congestion",
        "receiver_receipt", "receiver_max_bytes", "receiver_max_entries"}},
      {"S3 connection settings", {"s3_region", "s3_header", "s3_profile", "s3_endpoint"}},
      {"Performance and resource limits", {"performance_tuning", "resource_limits_arg"}},
      {"Preview, progress, and results",
       {"quiet", "stats", "dry_run", "verbose", "results", "progress", "results_fd",
        "no_progress"}},
      {"Help and version", {"help", "version"}},
  };
  return rows;
}
// Heading for cp options listed in no row; its order is the row count, so it sorts after every
// section.
constexpr std::string_view kCopyOtherSection = "Other options";

// Used only for the non-cp kinds, whose options keep their declared order, so the row order here
// never affects sorting. The first row listing an identifier wins.
std::span<const SectionRow> family_headings() {
  static const SectionRow rows[] = {
      {"Sources and selection",
       {"on", "src", "cwd", "srcs", "from", "root", "follow", "src_fd", "src_dirs", "src_non_dirs",
        "trees", "paths", "sources", "srcs_in", "src_dir", "src_non_dir", "follow_src"}},
      {"Destination placement",
       {"to", "as", "into", "as_fd", "as_new", "into_new", "follow_dst", "as_existing",
        "into_existing"}},
      {"Integrity checking", {"hash", "integrity_checking_arg"}},
      {"SSH and transport",
       {"rsh", "no_tcp", "pscope", "compress", "vez_path", "auth_from", "tcp_plain", "tcp_ports",
        "no_compress", "no_bootstrap", "tcp_congestion"}},
      {"Remote-to-remote transfers",
       {"detach", "peer_auth", "coordinate_at", "receiver_receipt", "receiver_max_bytes",
        "receiver_max_entries"}},
      {"Resource limits", {"resource_limits_arg"}},
      {"Performance tuning", {"block_size", "performance_tuning"}},
      {"Progress and results", {"stats", "results", "progress", "results_fd", "no_progress"}},
      {"Preview and output", {"quiet", "dry_run", "verbose"}},
      {"Help and version", {"help", "version"}},
  };
  return rows;
}
// Fallback heading for any non-cp option absent from every row.
constexpr std::string_view kFamilyOtherHeading = "Copy policy and filtering";

// Example: "block_size" gives "Performance tuning", while "update" appears in no row and gives
// "Copy policy and filtering".
std::string_view family_heading(std::string_view id) {
  for (const SectionRow& row : family_headings()) {
    if (contains(row.ids, id)) return row.heading;
  }
  return kFamilyOtherHeading;
}

// Replaces the short help text, keeping the declared one for the full help.
void replace_short_help_keeping_declared(Arg& arg, std::string_view text) {
  // Only the first replacement saves the declared text. A second call keeps the earlier
  // long_help_text, so the short override never leaks into the full help.
  if (!arg.long_help_text) arg.long_help_text = arg.help_text;
  arg.help_text = std::string(text);
}

}  // namespace

// A linear scan of kAdvancedCommands by exact full path; any unlisted path gives nullopt.
std::optional<std::string_view> advanced_command_summary(std::string_view path) {
  for (const AdvancedCommand& entry : kAdvancedCommands) {
    if (entry.path == path) return entry.summary;
  }
  return std::nullopt;
}

// Subcommands are laid out first, so a child that is an advanced command already carries its
// long_about when this command's footer loop reads it below.
Command apply_help_layout(Command command, std::string_view path) {
  const std::string full_path(path);
  for (Command& sub : command.subcommands) {
    // The path is read before the command is moved into the call: argument
    // evaluation order is the compiler's choice.
    const std::string sub_path = full_path + " " + sub.name;
    sub = apply_help_layout(std::move(sub), sub_path);
  }

  // The declared about moves to long_about, unless one is already set, and about becomes the
  // advanced marker. Example: "vez map" gets about "\nAdvanced: Print source-to-destination
  // mappings as NDJSON", and its old about becomes the footer text of its parent.
  if (auto summary = advanced_command_summary(path)) {
    if (command.about && !command.long_about) command.long_about = command.about;
    command.about = "\nAdvanced: " + std::string(*summary);
  }

  // Copy-family options already got their visibility from place_copy_family_option and are left
  // alone. For every other command, positionals and required options always show in short help,
  // and the rest follow the short-help table.
  if (!copy_family_kind(path)) {
    for (Arg& arg : command.args) {
      if (arg.is_positional() || arg.required) {
        arg.hidden_in_short_help = false;
      } else {
        arg.hidden_in_short_help = !shown_in_short_help(path, arg.id);
      }
    }
  }

  // The label of the --help-all pointer mentions commands only when at least one subcommand is
  // visible.
  const bool has_visible_subcommand =
      std::any_of(command.subcommands.begin(), command.subcommands.end(), visible);
  const std::string_view label =
      has_visible_subcommand ? kLabelWithCommands : kLabelWithoutCommands;

  std::string footer;
  bool listed_advanced = false;
  // Lists only visible subcommands that are advanced and have a long_about. The "Advanced
  // commands:" heading is written once, before the first such entry.
  for (const Command& sub : command.subcommands) {
    if (!visible(sub) || !sub.long_about) continue;
    if (!advanced_command_summary(full_path + " " + sub.name)) continue;
    if (!listed_advanced) footer += "Advanced commands:\n";
    listed_advanced = true;
    footer += "  " + full_path + " " + sub.name + ": " + *sub.long_about + "\n\n";
  }
  if (auto variable = environment_variable(path)) {
    footer += "Environment: " + std::string(*variable) +
              " holds extra arguments, inserted before those on the command line.\n\n";
  }
  footer += "Documentation: " + std::string(kDocumentationAddress);

  // Every command gets --help. Every command except "vez rsync" also gets the -h letter, so
  // rsync's -h stays unassigned here.
  Arg help = help_option(ArgKind::kShortHelp, "help", kHelpOptionHelp).long_option("help");
  if (path != "vez rsync") help.letter('h');
  install(command, std::move(help));
  // --version is installed only on commands that set a version.
  if (command.version) {
    install(command, help_option(ArgKind::kVersion, "version", kVersionOptionHelp)
                         .letter('V')
                         .long_option("version"));
  }
  // help-all goes through add, not install, so it takes the next display position after the
  // options above.
  command.add(
      help_option(ArgKind::kFullHelp, "help_all", kHelpAllOptionHelp).long_option("help-all"));

  // Example: "vez cp" has no visible subcommands, so its short help ends with "All options and
  // details: vez cp --help-all". The footer appears only in the full help.
  command.after_help = std::string(label) + ": " + full_path + " --help-all";
  command.after_long_help = std::move(footer);
  return command;
}

// The command's own name is used as the layout path, so it must be the full path; copy_family_kind
// and every table compare full paths.
Command render_command_help(Command command) {
  const std::string path = command.name;
  return apply_help_layout(std::move(command), path);
}

// Exact full-path matches only; any other name, including a bare "cp", is outside the copy family.
std::optional<CopyFamilyKind> copy_family_kind(std::string_view name) {
  if (name == "vez cp") return CopyFamilyKind::kCp;
  if (name == "vez rsync") return CopyFamilyKind::kRsync;
  if (name == "vez rm") return CopyFamilyKind::kRm;
  if (name == "vez map") return CopyFamilyKind::kMap;
  if (name == "vez clean-partials") return CopyFamilyKind::kCleanPartials;
  return std::nullopt;
}

// Example: "hash" is in the fifth row, so this returns "Verification" with order 4. An unlisted
// identifier returns "Other options" with order equal to the row count, 10.
CopySection copy_option_section(std::string_view id) {
  const std::span<const SectionRow> sections = copy_sections();
  for (size_t i = 0; i < sections.size(); ++i) {
    if (contains(sections[i].ids, id)) {
      return CopySection{sections[i].heading, static_cast<int>(i)};
    }
  }
  return CopySection{kCopyOtherSection, static_cast<int>(sections.size())};
}

// Hidden options keep their heading and visibility untouched. rsync's ignore and delete keep their
// declared text for the full help. The removal and verbose overrides overwrite help_text without
// saving it, so their full help also shows the override unless long_help_text was already set.
void place_copy_family_option(Arg& arg, CopyFamilyKind kind) {
  if (arg.hidden) return;
  arg.hidden_in_short_help = !is_primary(kind, arg.id);
  arg.help_heading = std::string(kind == CopyFamilyKind::kCp ? copy_option_section(arg.id).heading
                                                             : family_heading(arg.id));
  const bool removal = kind == CopyFamilyKind::kRm || kind == CopyFamilyKind::kCleanPartials;
  if (kind == CopyFamilyKind::kRsync && arg.id == "ignore") {
    replace_short_help_keeping_declared(arg, kRsyncIgnoreShortHelp);
  } else if (kind == CopyFamilyKind::kRsync && arg.id == "delete") {
    replace_short_help_keeping_declared(arg, kRsyncDeleteShortHelp);
  } else if (removal && arg.id == "verbose") {
    arg.help_text = std::string(kRemovalVerboseShortHelp);
  } else if (removal && arg.id == "vez_path") {
    arg.help_text = std::string(kRemovalVezPathShortHelp);
  } else if ((kind == CopyFamilyKind::kCp || kind == CopyFamilyKind::kRsync) &&
             arg.id == "verbose") {
    arg.help_text = std::string(kCopyVerboseShortHelp);
  }
}

// Non-copy commands pass straight to rendering. For cp, stable_sort keeps the declared order
// within a section and orders only by section index.
Command apply_copy_family_help(Command command) {
  const std::optional<CopyFamilyKind> kind = copy_family_kind(command.name);
  if (kind) {
    for (Arg& arg : command.args) place_copy_family_option(arg, *kind);
    if (*kind == CopyFamilyKind::kCp) {
      std::stable_sort(command.args.begin(), command.args.end(), [](const Arg& a, const Arg& b) {
        return copy_option_section(a.id).order < copy_option_section(b.id).order;
      });
    }
  }
  return render_command_help(std::move(command));
}

}  // namespace vez
