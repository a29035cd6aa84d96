/*
 * Declares the three destinations subcommands on a Command and reads the parsed matches back into
 * a DestinationsCommand variant. The reader relies on the names declared here, so "name",
 * "timeout" and the subcommand names must stay the same in both functions.
 */
#include "cli/destinations_args.h"

namespace vez {
namespace {

Error missing(std::string_view id) {
  return Error("the following required argument was not provided: " + std::string(id),
               ErrorKind::kUsage);
}

// Shared by forget and wait; require() marks NAME as required for both.
Arg name_argument() { return std::move(Arg::positional("name").value_name("NAME").require()); }

}  // namespace

Command define_destinations_args(Command destinations) {
  destinations.add_group(ArgGroup("Destinations"));

  Command list("list");
  list.about = "Print registrations and whether their receiving laptop responds";

  Command forget("forget");
  forget.about = "Remove an offline destination name so another laptop can register it";
  forget.add_group(ArgGroup("Forget").with_members({"name"}));
  forget.add(name_argument());

  Command wait("wait");
  wait.about = "Wait for a destination to respond; exit nonzero after the deadline";
  wait.add_group(ArgGroup("Wait").with_members({"name", "timeout"}));
  wait.add(name_argument());
  wait.add(Arg::value("timeout")
               .long_option("timeout")
               .value_name("TIMEOUT")
               .unsigned_range(0, UINT64_MAX)
               .default_value("30"));

  destinations.add_subcommand(std::move(list));
  destinations.add_subcommand(std::move(forget));
  destinations.add_subcommand(std::move(wait));
  destinations.about = "Inspect named destinations available to this server account";
  destinations.subcommand_required = true;
  destinations.help_on_missing_subcommand = true;
  return destinations;
}

Result<DestinationsCommand> read_destinations_command(const ArgMatches& matches) {
  const ArgMatches* sub = matches.subcommand();
  const std::string_view chosen = matches.subcommand_name();
  // With no subcommand match the reader refuses before looking at the chosen name.
  if (!sub) {
    return fail("a subcommand is required but one was not provided", ErrorKind::kUsage);
  }
  // list carries no arguments, so it returns before any value is read.
  if (chosen == "list") return DestinationsCommand(ListDestinations{});
  if (chosen != "forget" && chosen != "wait") {
    return fail("the subcommand '" + std::string(chosen) + "' wasn't recognized",
                ErrorKind::kUsage);
  }
  // Reached only for forget and wait, which both declare name.
  std::optional<std::string> name = sub->one("name");
  if (!name) return fail(missing("name"));
  if (chosen == "forget") return DestinationsCommand(ForgetDestination{std::move(*name)});
  // Only wait declares timeout; forget has already returned.
  std::optional<uint64_t> timeout = sub->one_unsigned("timeout");
  if (!timeout) return fail(missing("timeout"));
  return DestinationsCommand(WaitForDestination{std::move(*name), *timeout});
}

}  // namespace vez
