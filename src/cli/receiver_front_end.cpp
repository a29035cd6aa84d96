/*
 * Defines `vez receiver` with enroll, list and revoke, and runs the chosen subcommand.
 * run_receiver_command parses the words. list goes to restricted::list_receivers with a writer for
 * standard output. enroll and revoke read the optional --via endpoint, call their restricted
 * runner, and print the single line it returns.
 */
#include "cli/receiver_front_end.h"

#include "cli/help_layout.h"
#include "cli/value_parsers.h"
#include "output/output.h"
#include "restricted/receiver_command.h"

namespace vez {

Command receiver_command_definition() {
  // One help text shared by the --via options of enroll and revoke.
  static constexpr std::string_view kViaHelp =
      "Retry through this SSH jump host if the direct management connection fails";
  Command cmd("vez receiver");
  cmd.about = "Manage command-restricted receiver enrollments";
  cmd.subcommand_required = true;

  Command enroll("enroll");
  enroll.about = "Enroll a destination below an existing directory, or refresh its receiver";
  enroll.long_about =
      "Enroll a destination, or refresh its receiver. The enrollment covers the destination and "
      "everything below it; the destination need not exist yet, its parent directory must. A "
      "destination inside an existing enrollment is refused: that enrollment keeps its scope. "
      "Copies normally enroll receivers automatically. Use this command for manual setup or to "
      "refresh a receiver after rebuilding vez.";
  enroll.after_help =
      "Copies normally enroll receivers automatically. Use this command for manual setup or "
      "refresh.";
  enroll.add(Arg::positional("target")
                 .value_name("[USER@]HOST:DESTINATION")
                 .require()
                 .raw()
                 .help("Remote destination, e.g. backup@archive:/srv/incoming"));
  enroll.add(
      Arg::value("via").long_option("via").value_name("ENDPOINT").help(std::string(kViaHelp)));
  cmd.add_subcommand(std::move(enroll));

  Command list("list");
  list.about = "List local active and pending enrollments";
  cmd.add_subcommand(std::move(list));

  Command revoke("revoke");
  revoke.about = "Stop active receivers and remove their enrollment from both machines";
  revoke.add(Arg::positional("id")
                 .value_name("ENROLLMENT-ID")
                 .require()
                 .help("Enrollment ID printed by vez receiver list"));
  revoke.add(
      Arg::value("via").long_option("via").value_name("ENDPOINT").help(std::string(kViaHelp)));
  cmd.add_subcommand(std::move(revoke));

  return render_command_help(std::move(cmd));
}

Result<int> run_receiver_command(std::span<const std::string> words) {
  const Command definition = receiver_command_definition();
  auto parsed = parse_command_line(definition, words);
  if (!parsed) return print_parser_exit(parsed.error());
  const ArgMatches* sub = parsed->subcommand();
  const std::string_view name = parsed->subcommand_name();
  if (sub == nullptr) return fail("a subcommand is required");
  // Passed to list_receivers and used for the enroll and revoke result lines. Each call writes one
  // line to standard output, and its result is propagated.
  auto write_line = [](std::string_view line) { return write_stdout_line(line); };

  if (name == "list") {
    VEZ_TRY(restricted::list_receivers(write_line));
    return 0;
  }
  // via is read once for both enroll and revoke. via_view borrows from via, so via must stay alive
  // through the runner calls below.
  const std::optional<std::string> via = sub->one("via");
  std::optional<std::string_view> via_view;
  if (via) via_view = *via;
  if (name == "enroll") {
    // The definition marks target as required, so the empty fallback only keeps the type simple.
    const std::string target = sub->one("target").value_or("");
    // The target must split as an rsync operand with an endpoint. A local path such as
    // /srv/incoming is refused as not remote.
    VEZ_TRY(SourceSelector operand, split_rsync_operand(target));
    if (!operand.endpoint) return fail("enrollment target must be remote");
    std::optional<std::string_view> user;
    // The user part is optional; without one, user stays nullopt for enroll_receiver_command.
    if (operand.endpoint->user) user = *operand.endpoint->user;
    VEZ_TRY(std::string line, restricted::enroll_receiver_command(operand.endpoint->host, user,
                                                                  operand.path, via_view));
    VEZ_TRY(write_line(line));
    return 0;
  }
  // Every subcommand other than list and enroll reaches this call and is run as a revoke. In the
  // definition above, revoke is the only other subcommand.
  VEZ_TRY(std::string line,
          restricted::revoke_receiver_command(sub->one("id").value_or(""), via_view));
  VEZ_TRY(write_line(line));
  return 0;
}

}  // namespace vez
