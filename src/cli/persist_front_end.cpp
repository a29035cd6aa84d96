#include "cli/persist_front_end.h"

#include "cli/cli.h"
#include "cli/destinations_args.h"
#include "cli/help_layout.h"
#include "cli/value_parsers.h"
#include "persist/persist_command.h"

namespace vez {
namespace {

Arg pscope_option(std::string help) {
  return std::move(
      Arg::value("pscope").long_option("pscope").value_name("PATH").raw().help(std::move(help)));
}

Error missing(std::string_view id) {
  return Error("the following required argument was not provided: " + std::string(id),
               ErrorKind::kUsage);
}

Result<PersistConnect> read_connect(const ArgMatches& m) {
  std::optional<std::string> host = m.one("host");
  if (!host) return fail(missing("host"));
  std::optional<uint64_t> timeout = m.one_unsigned("timeout");
  if (!timeout) return fail(missing("timeout"));
  auto parsed = parse_endpoint_arg(*host);
  if (!parsed) return fail(std::move(parsed.error()));
  if (!parsed->has_value()) return fail(missing("host"));
  const ParsedEndpoint& endpoint = **parsed;
  if (endpoint.is_named_destination()) {
    return fail("persist connect needs an SSH server, not a receiving name");
  }
  PersistConnect request;
  request.user = endpoint.user;
  request.host = endpoint.host;
  request.port = endpoint.port;
  request.vez_path = m.one("vez_path");
  VEZ_TRY(request.no_bootstrap, m.flag("no_bootstrap"));
  request.timeout = *timeout;
  request.pscope = m.one("pscope");
  return request;
}

}  // namespace

Command persist_command_definition() {
  Command cmd("vez persist");
  cmd.usage_name = "vez persist";
  cmd.about = "Manage persistent SSH connections, receiving, and return destinations";
  cmd.long_about =
      "Manage reusable SSH connections, helper sessions, and background receiving. Receiving "
      "requires local approval for each copy by default; configure or disable it with vez "
      "persist receive. Use vez persist connect HOST to connect without copying files and wait "
      "for receiving. Durable connections have no idle expiry. The durable setting applies to "
      "later vez transfer commands. An ephemeral scope only reuses forward SSH logins, with a "
      "five-minute idle timeout. Select it by passing its printed path back with --pscope.";
  cmd.subcommand_required = true;
  cmd.help_on_missing_subcommand = true;

  Command receive("receive");
  receive.about = "Configure receiving and decide incoming copy or command requests";
  cmd.add_subcommand(std::move(receive));

  Command destinations = define_destinations_args(Command("destinations"));
  destinations.about = "Inspect named return destinations available to this server account";
  cmd.add_subcommand(std::move(destinations));

  Command connect("connect");
  connect.about = "Connect to an SSH server and wait until enabled receiving is ready";
  connect.add(Arg::positional("host").value_name("HOST").require().help(
      "SSH endpoint ([USER@]HOST[:PORT]); receiving names are not accepted"));
  connect.add(Arg::value("vez_path")
                  .long_option("vez-path")
                  .value_name("PATH")
                  .conflicts_with({"no_bootstrap"})
                  .help("Use this remote vez executable instead of installing a matching helper"));
  connect.add(Arg::flag("no_bootstrap")
                  .long_option("no-bootstrap")
                  .conflicts_with({"vez_path"})
                  .help("Use vez on the remote PATH instead of installing a matching helper"));
  connect.add(Arg::value("timeout")
                  .long_option("timeout")
                  .value_name("TIMEOUT")
                  .unsigned_range(1, 3600)
                  .default_value("30")
                  .help("Wait this many seconds for receiving after SSH/helper setup"));
  connect.add(pscope_option(
      "Reuse forward SSH in an existing ephemeral scope, without enabling receiving"));
  cmd.add_subcommand(std::move(connect));

  Command on("on");
  on.about = "Enable persistent connections for later vez commands";
  on.add(
      Arg::flag("ephemeral")
          .long_option("ephemeral")
          .help(
              "Create an ephemeral scope and print its path instead of changing the user setting"));
  cmd.add_subcommand(std::move(on));

  Command off("off");
  off.about = "Disable persistence and close its live SSH control connections";
  off.add(pscope_option("Operate on this ephemeral persistence scope instead of the user setting"));
  cmd.add_subcommand(std::move(off));

  Command status("status");
  status.about = "Show connection readiness and any receiving problem";
  status.add(Arg::flag("json").long_option("json").help("Print structured connection state"));
  status.add(pscope_option("Inspect this ephemeral persistence scope instead of the user setting"));
  cmd.add_subcommand(std::move(status));

  return render_command_help(std::move(cmd));
}

Result<int> run_persist_command(std::span<const std::string> words) {
  if (!words.empty() && words.front() == "receive") {
    return fail(not_built("vez persist receive"));
  }
  const Command definition = persist_command_definition();
  auto parsed = parse_command_line(definition, words);
  if (!parsed) return print_parser_exit(parsed.error());
  const ArgMatches* sub = parsed->subcommand();
  const std::string_view name = parsed->subcommand_name();
  if (sub == nullptr) {
    return fail("a subcommand is required but one was not provided", ErrorKind::kUsage);
  }
  if (name == "connect") {
    VEZ_TRY(PersistConnect request, read_connect(*sub));
    return run_persist_connect(request);
  }
  if (name == "on") {
    PersistOn request;
    VEZ_TRY(request.ephemeral, sub->flag("ephemeral"));
    return run_persist_on(request);
  }
  if (name == "off") return run_persist_off(PersistOff{sub->one("pscope")});
  if (name == "status") {
    PersistStatus request;
    VEZ_TRY(request.json, sub->flag("json"));
    request.pscope = sub->one("pscope");
    return run_persist_status(request);
  }
  return fail("the subcommand '" + std::string(name) + "' wasn't recognized", ErrorKind::kUsage);
}

}  // namespace vez
