/*
 * Declares the `vez rsync` option set on a Command and reads a successful parse back into a
 * NativeInvocation. The builder helpers fetch each option's help text from kRsyncOptionHelp by
 * identifier. An identifier with no row there gets empty help. read_rsync_args walks three tables
 * of pointers to members (booleans, optional texts, string lists) to copy matched values into
 * their fields, then handles compression, verbosity, the defaulted block size and port range, and
 * --max-delete by hand. The identifiers passed to cmd.add must match those in the field tables and
 * the help table for values and help to arrive.
 */
#include "cli/rsync_args.h"

#include <string>

#include "base/version.h"
#include "cli/help_texts.h"
#include "cli/rsync_texts.h"
#include "cli/typed_value_parsers.h"

namespace vez {
namespace {

// Help heading under which advanced_control lists the three KEY=VALUE controls apart from the
// ordinary options.
constexpr std::string_view kAdvancedControls = "Advanced controls";

// Linear search of the help table by argument identifier. An identifier with no row yields an
// empty string, so a typo here silently produces an option without help.
std::string help_of(std::string_view id) {
  for (const NamedHelp& entry : kRsyncOptionHelp) {
    if (entry.name == id) return std::string(entry.help);
  }
  return {};
}

// Every option gets its help text from the table by identifier.
Arg flag(std::string id, std::string long_name) {
  // The id is moved into the Arg, so the help lookup reads arg.id rather than the moved-from
  // parameter.
  Arg arg = Arg::flag(std::move(id));
  arg.long_option(std::move(long_name)).help(help_of(arg.id));
  return arg;
}
// Builds on flag, so the option carries both its long name and its help text, then adds the short
// letter.
Arg letter_flag(std::string id, char letter, std::string long_name) {
  Arg arg = flag(std::move(id), std::move(long_name));
  arg.letter(letter);
  return arg;
}
// No long option at all: such options are reachable only as a letter, as with -D and -P.
Arg letter_only_flag(std::string id, char letter) {
  Arg arg = Arg::flag(std::move(id));
  arg.letter(letter).help(help_of(arg.id));
  return arg;
}
// An option taking one value, shown in help as VALUE_NAME after the long name.
Arg value(std::string id, std::string long_name, std::string value_name) {
  Arg arg = Arg::value(std::move(id));
  arg.long_option(std::move(long_name)).value_name(std::move(value_name)).help(help_of(arg.id));
  return arg;
}
// Accepts the option any number of times; read_rsync_args collects every occurrence with m.all.
Arg repeatable(std::string id, std::string long_name, std::string value_name) {
  Arg arg = Arg::repeatable(std::move(id));
  arg.long_option(std::move(long_name)).value_name(std::move(value_name)).help(help_of(arg.id));
  return arg;
}
// Repeatable KEY=VALUE,... control with a separate long help text, grouped under the advanced
// heading instead of with the ordinary options.
Arg advanced_control(std::string id, std::string long_name, std::string_view long_help) {
  Arg arg = repeatable(std::move(id), std::move(long_name), "KEY=VALUE,...");
  arg.long_help(std::string(long_help)).heading(std::string(kAdvancedControls));
  return arg;
}

// Where the reader puts each value, by kind.
struct FlagField {
  std::string_view id;
  // Pointer to a bool member, so read_rsync_args can store into any listed field with inv.*field.
  bool NativeInvocation::*field;
};
// Identifiers here must match the flags declared in rsync_command_args. "delete" lands in
// delete_extraneous. "compress" is absent: the compression setting is derived from no_compress
// alone.
constexpr FlagField kFlagFields[] = {
    {"self_update", &NativeInvocation::self_update},
    {"register_standalone_install", &NativeInvocation::register_standalone_install},
    {"archive", &NativeInvocation::archive},
    {"recursive", &NativeInvocation::recursive},
    {"links", &NativeInvocation::links},
    {"insecure_links", &NativeInvocation::insecure_links},
    {"perms", &NativeInvocation::perms},
    {"times", &NativeInvocation::times},
    {"group", &NativeInvocation::group},
    {"owner", &NativeInvocation::owner},
    {"devices", &NativeInvocation::devices},
    {"quiet", &NativeInvocation::quiet},
    {"dry_run", &NativeInvocation::dry_run},
    {"human_readable", &NativeInvocation::human_readable},
    {"numeric_ids", &NativeInvocation::numeric_ids},
    {"progress", &NativeInvocation::progress},
    {"no_progress", &NativeInvocation::no_progress},
    {"p_flag", &NativeInvocation::p_flag},
    {"partial", &NativeInvocation::partial},
    {"stats", &NativeInvocation::stats},
    {"checksum", &NativeInvocation::checksum},
    {"inplace", &NativeInvocation::inplace},
    {"no_bootstrap", &NativeInvocation::no_bootstrap},
    {"tcp_plain", &NativeInvocation::tcp_plain},
    {"no_tcp", &NativeInvocation::no_tcp},
    {"delete", &NativeInvocation::delete_extraneous},
    {"delete_excluded", &NativeInvocation::delete_excluded},
    {"update", &NativeInvocation::update},
    {"ignore_existing", &NativeInvocation::ignore_existing},
    {"existing", &NativeInvocation::existing},
    {"from0", &NativeInvocation::from0},
};

struct TextField {
  std::string_view id;
  // An option that was not given reads back as nullopt and leaves the field empty.
  std::optional<std::string> NativeInvocation::*field;
};
// block_size, tcp_ports and max_delete are not listed because read_rsync_args reads them
// separately (unsigned parse, required default, "-1" check).
constexpr TextField kTextFields[] = {
    {"bwlimit", &NativeInvocation::bwlimit},
    {"rsh", &NativeInvocation::rsh},
    {"vez_path", &NativeInvocation::vez_path},
    {"tcp_congestion", &NativeInvocation::tcp_congestion},
    {"pscope", &NativeInvocation::pscope},
    {"max_size", &NativeInvocation::max_size},
    {"min_size", &NativeInvocation::min_size},
    {"files_from", &NativeInvocation::files_from},
};

struct ListField {
  std::string_view id;
  // Receives every occurrence in command-line order; an option not given yields an empty list.
  std::vector<std::string> NativeInvocation::*field;
};
// Two identifiers differ from their fields: "resource_limits_arg" fills resource_limits and
// "paths" fills rsync_operands.
constexpr ListField kListFields[] = {
    {"performance_tuning", &NativeInvocation::performance_tuning},
    {"resource_limits_arg", &NativeInvocation::resource_limits},
    {"integrity_checking_arg", &NativeInvocation::integrity_checking},
    {"ignore", &NativeInvocation::ignore},
    {"ignore_from", &NativeInvocation::ignore_from},
    {"paths", &NativeInvocation::rsync_operands},
};

// Builds the error for a defaulted option that came back without a value, which can only happen
// for matches produced by a different definition.
Error missing_default_argument(std::string_view id) {
  return Error("the following required argument was not provided: " + std::string(id));
}

}  // namespace

// Adds every option in sequence and sets the program texts; the caller supplies the command name
// and applies the help layout afterwards.
Command rsync_command_args(Command cmd) {
  ArgGroup group("Args");
  // The "Args" group is built from the help table rows, so its members are exactly the identifiers
  // listed there.
  for (const NamedHelp& entry : kRsyncOptionHelp) group.members.emplace_back(entry.name);
  cmd.add_group(std::move(group));

  cmd.add(Arg::action("help", ArgKind::kShortHelp).long_option("help").help(help_of("help")));
  // Hidden from help and exclusive, so neither lifecycle flag combines with other arguments.
  cmd.add(flag("self_update", "self-update").hide().exclusive());
  cmd.add(flag("register_standalone_install", "register-standalone-install").hide().exclusive());
  cmd.add(letter_flag("archive", 'a', "archive"));
  cmd.add(letter_flag("recursive", 'r', "recursive"));
  cmd.add(letter_flag("links", 'l', "links"));
  cmd.add(flag("insecure_links", "insecure-links"));
  cmd.add(letter_flag("perms", 'p', "perms"));
  cmd.add(letter_flag("times", 't', "times"));
  cmd.add(letter_flag("group", 'g', "group"));
  cmd.add(letter_flag("owner", 'o', "owner"));
  cmd.add(letter_only_flag("devices", 'D'));
  cmd.add(Arg::count("verbose").letter('v').long_option("verbose").help(help_of("verbose")));
  cmd.add(letter_flag("quiet", 'q', "quiet"));
  // Defaults to true, and -z and --no-compress each override the other, so whichever appears last
  // stands.
  cmd.add(
      letter_flag("compress", 'z', "compress").default_value("true").overrides({"no_compress"}));
  cmd.add(flag("no_compress", "no-compress").overrides({"compress"}));
  cmd.add(letter_flag("dry_run", 'n', "dry-run"));
  cmd.add(letter_flag("human_readable", 'h', "human-readable"));
  cmd.add(flag("numeric_ids", "numeric-ids"));
  // Parsed by parse_block_size_arg; the "4M" default means the value is present even when -B is
  // not given.
  cmd.add(value("block_size", "block-size", "SIZE")
              .letter('B')
              .parser(parse_block_size_arg)
              .default_value("4M"));
  cmd.add(advanced_control("performance_tuning", "performance-tuning", kPerformanceTuningLongHelp));
  cmd.add(advanced_control("resource_limits_arg", "resource-limits", kResourceLimitsLongHelp));
  cmd.add(
      advanced_control("integrity_checking_arg", "integrity-checking", kIntegrityCheckingLongHelp));
  cmd.add(value("bwlimit", "bwlimit", "RATE"));
  // Only --progress declares the override of --no-progress.
  cmd.add(flag("progress", "progress").overrides({"no_progress"}));
  cmd.add(flag("no_progress", "no-progress"));
  cmd.add(letter_only_flag("p_flag", 'P'));
  cmd.add(flag("partial", "partial"));
  cmd.add(flag("stats", "stats"));
  cmd.add(letter_flag("checksum", 'c', "checksum"));
  // Refused together with -u or --ignore-existing, for the reason given in the inplace help text.
  cmd.add(flag("inplace", "inplace").conflicts_with({"update", "ignore_existing"}));
  cmd.add(value("rsh", "rsh", "COMMAND").letter('e'));
  cmd.add(value("vez_path", "rsync-path", "PATH"));
  cmd.add(flag("no_bootstrap", "vez-no-bootstrap"));
  cmd.add(flag("tcp_plain", "vez-tcp-plain"));
  cmd.add(flag("no_tcp", "vez-no-tcp"));
  // The range stays text here; "47600-47699" applies when the option is absent.
  cmd.add(value("tcp_ports", "vez-tcp-ports", "LO-HI").default_value("47600-47699"));
  cmd.add(value("tcp_congestion", "vez-tcp-congestion", "ALGO")
              .parser(parse_tcp_congestion_arg)
              .conflicts_with({"no_tcp"}));
  // Raw value, and conflicts with -e/--rsh.
  cmd.add(value("pscope", "vez-pscope", "PATH").raw().conflicts_with({"rsh"}));
  // Hyphen values allowed so a pattern beginning with "-" is taken as the pattern rather than as
  // an option.
  cmd.add(repeatable("ignore", "vez-ignore", "PATTERN").allow_hyphen_values());
  cmd.add(repeatable("ignore_from", "vez-ignore-from", "FILE").raw());
  // --delete-after and --delete-delay parse as this same flag.
  cmd.add(flag("delete", "delete")
              .alias("delete-after")
              .alias("delete-delay")
              .conflicts_with({"files_from"}));
  // Accepted only when --delete is also given.
  cmd.add(flag("delete_excluded", "delete-excluded").requires_args({"delete"}));
  // Hyphen values allowed so "--max-delete -1" parses as a value; read_rsync_args records the "-1"
  // separately.
  cmd.add(
      value("max_delete", "max-delete", "N").parser(parse_max_delete_arg).allow_hyphen_values());
  cmd.add(letter_flag("update", 'u', "update"));
  cmd.add(flag("ignore_existing", "ignore-existing"));
  cmd.add(flag("existing", "existing"));
  cmd.add(value("max_size", "max-size", "SIZE"));
  cmd.add(value("min_size", "min-size", "SIZE"));
  cmd.add(
      value("files_from", "files-from", "FILE").raw().conflicts_with({"ignore", "ignore_from"}));
  // NUL separation is meaningful only with a --files-from list.
  cmd.add(flag("from0", "from0").requires_args({"files_from"}));
  // Operands are required unless a lifecycle flag is given, which is how `vez rsync --self-update`
  // parses without paths.
  cmd.add(Arg::positional("paths")
              .value_name("PATH")
              .multiple_values()
              .required_unless({"self_update", "register_standalone_install"})
              .help(help_of("paths")));

  cmd.version = std::string(kVezVersion);
  cmd.about = std::string(kRsyncAbout);
  cmd.before_help = std::string(kRsyncBeforeHelp);
  cmd.usage_override = std::string(kRsyncUsage);
  cmd.usage_on_invalid_value = true;
  return cmd;
}

// Fills a fresh NativeInvocation marked kRsync; each VEZ_TRY either assigns the value or returns
// the error from the match.
Result<NativeInvocation> read_rsync_args(const ArgMatches& m) {
  NativeInvocation inv;
  inv.command = CommandKind::kRsync;
  for (const FlagField& entry : kFlagFields) {
    VEZ_TRY(inv.*entry.field, m.flag(entry.id));
  }
  // -z and --no-compress override each other: the last one given stands.
  VEZ_TRY(bool no_compress, m.flag("no_compress"));
  // Only the uncompressed case is set; otherwise compression keeps its NativeInvocation default.
  if (no_compress) inv.compression = Compression::kUncompressed;
  VEZ_TRY(inv.verbose, m.count("verbose"));
  const std::optional<uint64_t> block_size = m.one_unsigned("block_size");
  if (!block_size) return fail(missing_default_argument("block_size"));
  inv.block_size = *block_size;
  std::optional<std::string> tcp_ports = m.one("tcp_ports");
  if (!tcp_ports) return fail(missing_default_argument("tcp_ports"));
  inv.tcp_ports = std::move(*tcp_ports);
  inv.max_delete = m.one_unsigned("max_delete");
  // Compares the raw text, so --max-delete -1 sets this flag whatever the unsigned read of the
  // same value returned.
  inv.max_delete_minus_one = m.one("max_delete") == "-1";
  for (const TextField& text : kTextFields) inv.*text.field = m.one(text.id);
  // An option given several times keeps all values, e.g. two --vez-ignore yield a two-element
  // list.
  for (const ListField& list : kListFields) inv.*list.field = m.all(list.id);
  return inv;
}

}  // namespace vez
