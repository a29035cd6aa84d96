/*
 * Runs `vez persist destinations`. It parses the words against the destinations arguments under
 * the name "vez persist destinations" and turns the chosen subcommand into a destination request.
 * If the parser exits for help or a refusal, that status is returned before any request is built.
 */
#include "cli/persist_destinations.h"

#include "cli/destinations_args.h"
#include "cli/help_layout.h"
#include "destination/destinations_command.h"

namespace vez {

Result<int> run_persist_destinations(std::span<const std::string> words) {
  const Command definition =
      render_command_help(define_destinations_args(Command("vez persist destinations")));
  auto parsed = parse_command_line(definition, words);
  if (!parsed) return print_parser_exit(parsed.error());
  VEZ_TRY(DestinationsCommand chosen, read_destinations_command(*parsed));
  destination::DestinationsRequest request;
  // Only forget and wait copy data into the request. Any other choice leaves request
  // default-constructed.
  if (const auto* forget = std::get_if<ForgetDestination>(&chosen)) {
    request = destination::ForgetName{forget->name};
  } else if (const auto* wait = std::get_if<WaitForDestination>(&chosen)) {
    request = destination::WaitForName{wait->name, wait->timeout};
  }
  return destination::manage_registered_destinations(request);
}

}  // namespace vez
