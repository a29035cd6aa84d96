#include "cli/rsync_args.h"

#include <string>

#include "cli/help_texts.h"
#include "cli/rsync_texts.h"
#include "cli/typed_value_parsers.h"

namespace vez {
namespace {

constexpr std::string_view kAdvancedControls = "Advanced controls";

std::string help_of(std::string_view id) {
  for (const RsyncOptionHelp& entry : kRsyncOptionHelp) {
    if (entry.id == id) return std::string(entry.help);
  }
  return {};
}

// Every option gets its help text from the table by identifier.
Arg flag(std::string id, std::string long_name) {
  Arg arg = Arg::flag(std::move(id));
  arg.long_option(std::move(long_name)).help(help_of(arg.id));
  return arg;
}
Arg letter_flag(std::string id, char letter, std::string long_name) {
  Arg arg = flag(std::move(id), std::move(long_name));
  arg.letter(letter);
  return arg;
}
Arg letter_only_flag(std::string id, char letter) {
  Arg arg = Arg::flag(std::move(id));
  arg.letter(letter).help(help_of(arg.id));
  return arg;
}
Arg value(std::string id, std::string long_name, std::string value_name) {
  Arg arg = Arg::value(std::move(id));
  arg.long_option(std::move(long_name)).value_name(std::move(value_name)).help(help_of(arg.id));
  return arg;
}
Arg repeatable(std::string id, std::string long_name, std::string value_name) {
  Arg arg = Arg::repeatable(std::move(id));
  arg.long_option(std::move(long_name)).value_name(std::move(value_name)).help(help_of(arg.id));
  return arg;
}
Arg advanced_control(std::string id, std::string long_name, std::string_view long_help) {
  Arg arg = repeatable(std::move(id), std::move(long_name), "KEY=VALUE,...");
  arg.long_help(std::string(long_help)).heading(std::string(kAdvancedControls));
  return arg;
}

}  // namespace

Command rsync_command_args(Command cmd) {
  ArgGroup group("Args");
  for (const RsyncOptionHelp& entry : kRsyncOptionHelp) group.members.emplace_back(entry.id);
  cmd.add_group(std::move(group));

  cmd.add(Arg::action("help", ArgKind::kShortHelp).long_option("help").help(help_of("help")));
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
  cmd.add(
      letter_flag("compress", 'z', "compress").default_value("true").overrides({"no_compress"}));
  cmd.add(flag("no_compress", "no-compress").overrides({"compress"}));
  cmd.add(letter_flag("dry_run", 'n', "dry-run"));
  cmd.add(letter_flag("human_readable", 'h', "human-readable"));
  cmd.add(flag("numeric_ids", "numeric-ids"));
  cmd.add(value("block_size", "block-size", "SIZE")
              .letter('B')
              .parser(parse_block_size_arg)
              .default_value("4M"));
  cmd.add(advanced_control("performance_tuning", "performance-tuning", kPerformanceTuningLongHelp));
  cmd.add(advanced_control("resource_limits_arg", "resource-limits", kResourceLimitsLongHelp));
  cmd.add(
      advanced_control("integrity_checking_arg", "integrity-checking", kIntegrityCheckingLongHelp));
  cmd.add(value("bwlimit", "bwlimit", "RATE"));
  cmd.add(flag("progress", "progress").overrides({"no_progress"}));
  cmd.add(flag("no_progress", "no-progress"));
  cmd.add(letter_only_flag("p_flag", 'P'));
  cmd.add(flag("partial", "partial"));
  cmd.add(flag("stats", "stats"));
  cmd.add(letter_flag("checksum", 'c', "checksum"));
  cmd.add(flag("inplace", "inplace").conflicts_with({"update", "ignore_existing"}));
  cmd.add(value("rsh", "rsh", "COMMAND").letter('e'));
  cmd.add(value("vez_path", "rsync-path", "PATH"));
  cmd.add(flag("no_bootstrap", "vez-no-bootstrap"));
  cmd.add(flag("tcp_plain", "vez-tcp-plain"));
  cmd.add(flag("no_tcp", "vez-no-tcp"));
  cmd.add(value("tcp_ports", "vez-tcp-ports", "LO-HI").default_value("47600-47699"));
  cmd.add(value("tcp_congestion", "vez-tcp-congestion", "ALGO")
              .parser(parse_tcp_congestion_arg)
              .conflicts_with({"no_tcp"}));
  cmd.add(value("pscope", "vez-pscope", "PATH").raw().conflicts_with({"rsh"}));
  cmd.add(repeatable("ignore", "vez-ignore", "PATTERN").allow_hyphen_values());
  cmd.add(repeatable("ignore_from", "vez-ignore-from", "FILE").raw());
  cmd.add(flag("delete", "delete")
              .alias("delete-after")
              .alias("delete-delay")
              .conflicts_with({"files_from"}));
  cmd.add(flag("delete_excluded", "delete-excluded").requires_args({"delete"}));
  cmd.add(
      value("max_delete", "max-delete", "N").parser(parse_max_delete_arg).allow_hyphen_values());
  cmd.add(letter_flag("update", 'u', "update"));
  cmd.add(flag("ignore_existing", "ignore-existing"));
  cmd.add(flag("existing", "existing"));
  cmd.add(value("max_size", "max-size", "SIZE"));
  cmd.add(value("min_size", "min-size", "SIZE"));
  cmd.add(
      value("files_from", "files-from", "FILE").raw().conflicts_with({"ignore", "ignore_from"}));
  cmd.add(flag("from0", "from0").requires_args({"files_from"}));
  cmd.add(Arg::positional("paths")
              .value_name("PATH")
              .multiple_values()
              .required_unless({"self_update", "register_standalone_install"})
              .help(help_of("paths")));

  cmd.version = "0.7.0";
  cmd.about = std::string(kRsyncAbout);
  cmd.before_help = std::string(kRsyncBeforeHelp);
  cmd.usage_override = std::string(kRsyncUsage);
  return cmd;
}

Result<NativeInvocation> read_rsync_args(const ArgMatches& m) {
  NativeInvocation inv;
  inv.command = CommandKind::kRsync;
  VEZ_TRY(inv.self_update, m.flag("self_update"));
  VEZ_TRY(inv.register_standalone_install, m.flag("register_standalone_install"));
  VEZ_TRY(inv.archive, m.flag("archive"));
  VEZ_TRY(inv.recursive, m.flag("recursive"));
  VEZ_TRY(inv.links, m.flag("links"));
  VEZ_TRY(inv.insecure_links, m.flag("insecure_links"));
  VEZ_TRY(inv.perms, m.flag("perms"));
  VEZ_TRY(inv.times, m.flag("times"));
  VEZ_TRY(inv.group, m.flag("group"));
  VEZ_TRY(inv.owner, m.flag("owner"));
  VEZ_TRY(inv.devices, m.flag("devices"));
  VEZ_TRY(inv.verbose, m.count("verbose"));
  VEZ_TRY(inv.quiet, m.flag("quiet"));
  VEZ_TRY(inv.compress, m.flag("compress"));
  VEZ_TRY(inv.no_compress, m.flag("no_compress"));
  VEZ_TRY(inv.dry_run, m.flag("dry_run"));
  VEZ_TRY(inv.human_readable, m.flag("human_readable"));
  VEZ_TRY(inv.numeric_ids, m.flag("numeric_ids"));
  const std::optional<uint64_t> block_size = m.one_unsigned("block_size");
  if (!block_size) return fail("the following required argument was not provided: block_size");
  inv.block_size = *block_size;
  inv.performance_tuning = m.all("performance_tuning");
  inv.resource_limits = m.all("resource_limits_arg");
  inv.integrity_checking = m.all("integrity_checking_arg");
  inv.bwlimit = m.one("bwlimit");
  VEZ_TRY(inv.progress, m.flag("progress"));
  VEZ_TRY(inv.no_progress, m.flag("no_progress"));
  VEZ_TRY(inv.p_flag, m.flag("p_flag"));
  VEZ_TRY(inv.partial, m.flag("partial"));
  VEZ_TRY(inv.stats, m.flag("stats"));
  VEZ_TRY(inv.checksum, m.flag("checksum"));
  VEZ_TRY(inv.inplace, m.flag("inplace"));
  inv.rsh = m.one("rsh");
  inv.vez_path = m.one("vez_path");
  VEZ_TRY(inv.no_bootstrap, m.flag("no_bootstrap"));
  VEZ_TRY(inv.tcp_plain, m.flag("tcp_plain"));
  VEZ_TRY(inv.no_tcp, m.flag("no_tcp"));
  std::optional<std::string> tcp_ports = m.one("tcp_ports");
  if (!tcp_ports) return fail("the following required argument was not provided: tcp_ports");
  inv.tcp_ports = std::move(*tcp_ports);
  inv.tcp_congestion = m.one("tcp_congestion");
  inv.pscope = m.one("pscope");
  inv.ignore = m.all("ignore");
  inv.ignore_from = m.all("ignore_from");
  VEZ_TRY(inv.delete_extraneous, m.flag("delete"));
  VEZ_TRY(inv.delete_excluded, m.flag("delete_excluded"));
  inv.max_delete = m.one_unsigned("max_delete");
  VEZ_TRY(inv.update, m.flag("update"));
  VEZ_TRY(inv.ignore_existing, m.flag("ignore_existing"));
  VEZ_TRY(inv.existing, m.flag("existing"));
  inv.max_size = m.one("max_size");
  inv.min_size = m.one("min_size");
  inv.files_from = m.one("files_from");
  VEZ_TRY(inv.from0, m.flag("from0"));
  inv.rsync_operands = m.all("paths");
  return inv;
}

}  // namespace vez
