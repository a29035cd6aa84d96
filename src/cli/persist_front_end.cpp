/*
 * Defines the `vez persist` command tree and dispatches the parsed subcommand.
 * persist_command_definition builds the receive subtree from receive_command_definition, adds the
 * shared destinations arguments and the connect, on, off and status subcommands, and lays the
 * whole tree out for help. run_persist_command parses the words against that tree and reads the
 * one chosen subcommand's matches into a request struct for its runner. receive goes through
 * run_receive, which repeats the same step one level deeper. Values the definitions mark as
 * required are checked again after parsing, and a missing one is reported in the parser's own
 * wording.
 */
#include "cli/persist_front_end.h"

#include "cli/cli.h"
#include "cli/destinations_args.h"
#include "cli/help_layout.h"
#include "cli/value_parsers.h"
#include "persist/persist_command.h"
#include "persist/receive_command.h"

namespace vez {
namespace {

// Shared by connect, off and status so that each reads the value under the same "pscope" id.
Arg pscope_option(std::string help) {
  return std::move(
      Arg::value("pscope").long_option("pscope").value_name("PATH").raw().help(std::move(help)));
}

// Builds a usage-kind error in the parser's own wording. It is used for values that should already
// be present after a successful parse.
Error missing(std::string_view id) {
  return Error("the following required argument was not provided: " + std::string(id),
               ErrorKind::kUsage);
}

// Turns connect's matches into a PersistConnect. host must parse as an SSH endpoint, and an
// endpoint that names a receiving destination is refused. vez_path and pscope stay optional;
// no_bootstrap is unwrapped from flag().
Result<PersistConnect> read_connect(const ArgMatches& m) {
  std::optional<std::string> host = m.one("host");
  if (!host) return fail(missing("host"));
  std::optional<uint64_t> timeout = m.one_unsigned("timeout");
  if (!timeout) return fail(missing("timeout"));
  auto parsed = parse_endpoint_arg(*host);
  if (!parsed) return fail(std::move(parsed.error()));
  // parse_endpoint_arg can succeed and still yield no endpoint; that case is reported as a missing
  // host.
  if (!parsed->has_value()) return fail(missing("host"));
  const ParsedEndpoint& endpoint = **parsed;
  if (endpoint.is_named_destination()) {
    return fail("persist connect needs an SSH server, not a receiving name");
  }
  PersistConnect request;
  request.user = endpoint.user;
  request.host = endpoint.host;
  request.port = endpoint.port;
  // The definition makes vez_path and no_bootstrap conflict, so at most one of them arrives set.
  request.vez_path = m.one("vez_path");
  VEZ_TRY(request.no_bootstrap, m.flag("no_bootstrap"));
  // Connect's timeout defaults to "30" and is limited to 1..3600, so the check above normally
  // passes and the value is in that range.
  request.timeout = *timeout;
  request.pscope = m.one("pscope");
  return request;
}

// Shared by receive pending and receive wait. Unlike connect's timeout, it accepts 0 up to
// UINT64_MAX; the default is "30".
Arg timeout_option() {
  return std::move(Arg::value("timeout")
                       .long_option("timeout")
                       .value_name("TIMEOUT")
                       .unsigned_range(0, UINT64_MAX)
                       .default_value("30"));
}

// An empty help string leaves the argument without help text; receive status passes one.
Arg name_option(std::string help) {
  Arg arg = Arg::value("name").long_option("name").value_name("NAME");
  if (!help.empty()) arg.help(std::move(help));
  return arg;
}

Command receive_command_definition() {
  Command receive("receive");
  receive.about = "Configure receiving and decide incoming copy or command requests";
  receive.long_about =
      "Configure background receiving for persistent SSH connections. Copies require local "
      "approval by default.";
  receive.subcommand_required = true;

  Command pending("pending");
  pending.about = "Show incoming copy and command requests awaiting approval on this machine";
  pending.add(Arg::flag("json").long_option("json"));
  pending.add(
      Arg::flag("wait").long_option("wait").help("Wait for an incoming request, with a deadline"));
  pending.add(timeout_option());
  receive.add_subcommand(std::move(pending));

  // approve and deny are built in one loop. Both take a required ID positional, and only the about
  // text differs ("Allow" or "Deny").
  for (const char* verb : {"approve", "deny"}) {
    Command answer(verb);
    answer.about = std::string(verb == std::string_view("approve") ? "Allow" : "Deny") +
                   " one pending request using the ID from persist receive pending";
    answer.add(Arg::positional("id").value_name("ID").require());
    receive.add_subcommand(std::move(answer));
  }

  Command on("on");
  on.about = "Enable or configure a receiving profile (without --name, use the first profile)";
  on.add(Arg::value("auto_approve_root")
             .long_option("auto-approve-root")
             .value_name("AUTO_APPROVE_ROOT")
             .raw()
             .help("Automatically approve downloads confined to this directory"));
  on.add(Arg::flag("no_auto_approve_root")
             .long_option("no-auto-approve-root")
             .help("Require approval for every download again"));
  on.add(Arg::repeatable("servers").long_option("server").value_name("SERVERS").help(
      "Limit this profile to these SSH destinations (repeat to allow several)"));
  on.add(Arg::flag("all_servers")
             .long_option("all-servers")
             .help("Make this profile available through every connected server"));
  // Only desktop and off are accepted. run_receive maps "off" to kOff and any other given value to
  // kDesktop.
  on.add(Arg::value("notifications")
             .long_option("notify")
             .value_name("NOTIFICATIONS")
             .choices({{"desktop", ""}, {"off", ""}})
             .help("Show desktop prompts, or use only local pending/approve/deny commands"));
  on.add(name_option("Create or update this named profile; omitted means the first profile"));
  on.add(Arg::value("cwd").long_option("cwd").letter('C').value_name("CWD").raw().help(
      "Default destination directory; absolute paths and .. may select elsewhere"));
  on.add(Arg::flag("auto_cwd")
             .long_option("auto-cwd")
             .help("Choose cwd from root, auto-approve-root, then HOME"));
  on.add(Arg::value("root").long_option("root").value_name("ROOT").raw().help(
      "Confinement boundary for every download, even with approval"));
  on.add(Arg::flag("no_root").long_option("no-root").help("Remove the hard download boundary"));
  // max_bytes has no unsigned_range and is handed to run_receive_on as text, so a suffixed size
  // like the 100G named in the help is not parsed here.
  on.add(Arg::value("max_bytes")
             .long_option("max-bytes")
             .value_name("MAX_BYTES")
             .help("Maximum bytes one transfer may reserve/write (default: 100G)"));
  on.add(Arg::value("max_entries")
             .long_option("max-entries")
             .value_name("MAX_ENTRIES")
             .unsigned_range(0, UINT64_MAX)
             .help("Maximum entries one transfer may touch (default: 1000000)"));
  on.add(Arg::value("max_delete")
             .long_option("max-delete")
             .value_name("MAX_DELETE")
             .unsigned_range(0, UINT64_MAX)
             .help("Permit pruning up to N entries per transfer (default: 0)"));
  receive.add_subcommand(std::move(on));

  Command off("off");
  off.about = "Disable receiving and stop its background connections; keep ordinary persistence";
  off.add(name_option("Stop only this profile; without --name, stop all profiles"));
  receive.add_subcommand(std::move(off));

  Command remove("remove");
  remove.about = "Remove a saved receiving profile and stop its connections";
  remove.add(Arg::positional("name").value_name("NAME").require());
  receive.add_subcommand(std::move(remove));

  Command status("status");
  status.about = "Show receiving settings and background connection state";
  status.add(Arg::flag("json").long_option("json"));
  status.add(name_option(""));
  receive.add_subcommand(std::move(status));

  Command wait("wait");
  wait.about = "Wait until the receiving connection through HOST is ready";
  wait.add(Arg::positional("host").value_name("HOST").require());
  wait.add(name_option("Wait for this profile; otherwise wait for every enabled profile"));
  wait.add(timeout_option());
  receive.add_subcommand(std::move(wait));
  return receive;
}

// Dispatches one receive subcommand by name. Each branch copies its matches into the arguments of
// the matching run_receive_* function and returns 0 once that succeeds. Errors from the runners
// pass through unchanged.
Result<int> run_receive(const ArgMatches& m) {
  const ArgMatches* sub = m.subcommand();
  const std::string_view name = m.subcommand_name();
  if (sub == nullptr) {
    return fail("a subcommand is required but one was not provided", ErrorKind::kUsage);
  }
  if (name == "on") {
    // A flag pair such as root/no_root is both copied as given; this function does not decide
    // between them.
    ReceiveConfigure c;
    c.name = sub->one("name");
    c.cwd = sub->one("cwd");
    VEZ_TRY(c.auto_cwd, sub->flag("auto_cwd"));
    c.root = sub->one("root");
    VEZ_TRY(c.no_root, sub->flag("no_root"));
    c.auto_approve_root = sub->one("auto_approve_root");
    VEZ_TRY(c.no_auto_approve_root, sub->flag("no_auto_approve_root"));
    c.servers = sub->all("servers");
    VEZ_TRY(c.all_servers, sub->flag("all_servers"));
    c.max_bytes = sub->one("max_bytes");
    c.max_entries = sub->one_unsigned("max_entries");
    c.max_delete = sub->one_unsigned("max_delete");
    // c.notifications is assigned only when --notify was given; otherwise it keeps its default.
    if (std::optional<std::string> notify = sub->one("notifications")) {
      c.notifications = *notify == "off" ? Notifications::kOff : Notifications::kDesktop;
    }
    VEZ_TRY(run_receive_on(c));
    return 0;
  }
  if (name == "off") {
    VEZ_TRY(run_receive_off(sub->one("name")));
    return 0;
  }
  if (name == "remove") {
    std::optional<std::string> profile = sub->one("name");
    if (!profile) return fail(missing("name"));
    VEZ_TRY(run_receive_remove(*profile));
    return 0;
  }
  if (name == "status") {
    bool json = false;
    VEZ_TRY(json, sub->flag("json"));
    VEZ_TRY(run_receive_status(sub->one("name"), json));
    return 0;
  }
  if (name == "pending") {
    // flag() returns a result here, so each flag is unwrapped with VEZ_TRY and a failure aborts
    // the subcommand.
    bool json = false, wait = false;
    VEZ_TRY(json, sub->flag("json"));
    VEZ_TRY(wait, sub->flag("wait"));
    // value_or(30) repeats the option's default, for matches that carry no timeout.
    VEZ_TRY(run_receive_pending(json, wait, sub->one_unsigned("timeout").value_or(30)));
    return 0;
  }
  if (name == "approve" || name == "deny") {
    std::optional<std::string> id = sub->one("id");
    if (!id) return fail(missing("id"));
    // The same runner handles both verbs; the boolean is true only for approve.
    VEZ_TRY(run_receive_answer(*id, name == "approve"));
    return 0;
  }
  if (name == "wait") {
    std::optional<std::string> host = sub->one("host");
    if (!host) return fail(missing("host"));
    VEZ_TRY(run_receive_wait(*host, sub->one("name"), sub->one_unsigned("timeout").value_or(30)));
    return 0;
  }
  // Reached only for a name not handled above, with the parser's wording as a usage error.
  return fail("the subcommand '" + std::string(name) + "' wasn't recognized", ErrorKind::kUsage);
}

}  // namespace

// Builds the full `vez persist` tree, including the receive subtree and the shared destinations
// arguments, and lays it out for help with render_command_help.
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
  // With no subcommand word, the parser shows help instead of only refusing the line.
  cmd.help_on_missing_subcommand = true;

  cmd.add_subcommand(receive_command_definition());

  // Uses the same argument definition as run_persist_destinations, so both accept the same words.
  Command destinations = define_destinations_args(Command("destinations"));
  destinations.about = "Inspect named return destinations available to this server account";
  cmd.add_subcommand(std::move(destinations));

  Command connect("connect");
  connect.about = "Connect to an SSH server and wait until enabled receiving is ready";
  connect.add(Arg::positional("host").value_name("HOST").require().help(
      "SSH endpoint ([USER@]HOST[:PORT]); receiving names are not accepted"));
  // vez_path and no_bootstrap each name the other as a conflict, so the parser refuses the line
  // when both are given.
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
  // off and status without --pscope act on the user setting, per their help texts.
  off.add(pscope_option("Operate on this ephemeral persistence scope instead of the user setting"));
  cmd.add_subcommand(std::move(off));

  Command status("status");
  status.about = "Show connection readiness and any receiving problem";
  status.add(Arg::flag("json").long_option("json").help("Print structured connection state"));
  status.add(pscope_option("Inspect this ephemeral persistence scope instead of the user setting"));
  cmd.add_subcommand(std::move(status));

  return render_command_help(std::move(cmd));
}

// Parses the words and runs one subcommand. Parser exits (help or refusal) come back from
// print_parser_exit. Otherwise the subcommand's runner decides the status.
Result<int> run_persist_command(std::span<const std::string> words) {
  const Command definition = persist_command_definition();
  auto parsed = parse_command_line(definition, words);
  if (!parsed) return print_parser_exit(parsed.error());
  const ArgMatches* sub = parsed->subcommand();
  const std::string_view name = parsed->subcommand_name();
  // subcommand_required should make the parser refuse a line with no subcommand. This check still
  // keeps the dispatch below from dereferencing null.
  if (sub == nullptr) {
    return fail("a subcommand is required but one was not provided", ErrorKind::kUsage);
  }
  if (name == "receive") return run_receive(*sub);
  if (name == "connect") {
    VEZ_TRY(PersistConnect request, read_connect(*sub));
    return run_persist_connect(request);
  }
  if (name == "on") {
    PersistOn request;
    VEZ_TRY(request.ephemeral, sub->flag("ephemeral"));
    return run_persist_on(request);
  }
  // A missing --pscope is passed on as nullopt inside PersistOff.
  if (name == "off") return run_persist_off(PersistOff{sub->one("pscope")});
  if (name == "status") {
    PersistStatus request;
    VEZ_TRY(request.json, sub->flag("json"));
    request.pscope = sub->one("pscope");
    return run_persist_status(request);
  }
  // Reached only for a name not handled above.
  return fail("the subcommand '" + std::string(name) + "' wasn't recognized", ErrorKind::kUsage);
}

}  // namespace vez
