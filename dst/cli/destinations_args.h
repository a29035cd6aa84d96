// The arguments of `vez persist destinations`: its subcommands `list`,
// `forget NAME` and `wait NAME [--timeout TIMEOUT]`, and the reader of the
// chosen one. The persist command builds the `destinations` subcommand,
// adds these declarations and carries out what the reader returns.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "args/command.h"
#include "base/error.h"

namespace vez {

// Adds the group Destinations, the three subcommands with their groups
// (Forget: name; Wait: name, timeout) and descriptions, the description of
// `destinations` itself, and the rule that a subcommand must follow:
// without one the parse answers with the command's short help on standard
// error (status 2). --timeout is an unsigned 64-bit number of seconds,
// default 30; the registry judges its range and the name's form.
Command define_destinations_args(Command destinations);

struct ListDestinations {};
struct ForgetDestination {
  std::string name;
};
struct WaitForDestination {
  std::string name;
  uint64_t timeout = 30;
};
using DestinationsCommand = std::variant<ListDestinations, ForgetDestination, WaitForDestination>;

// The chosen subcommand of parsed `destinations` arguments. Errors: "a
// subcommand is required but one was not provided", "the subcommand '{}'
// wasn't recognized", "the following required argument was not provided:
// name" (or timeout).
Result<DestinationsCommand> read_destinations_command(const ArgMatches& matches);

}  // namespace vez
