/*
 * Supplies the completion engine with three lookups and runs it over the given words. The lookups
 * are a command's definition by name, the top-level command and endpoint parsing. The definitions
 * come from the command registry, and copy-family commands get their help applied, so completion
 * sees the same layout as the parser.
 */
#include "cli/completion_front_end.h"

#include "cli/command_registry.h"
#include "cli/help_layout.h"
#include "cli/top_level.h"
#include "cli/value_parsers.h"
#include "completion/command.h"

namespace vez {
namespace {

// The definitions completion reads, laid out as the parser sees them.
std::optional<Command> completion_definition(std::string_view name) {
  struct Entry {
    std::string_view name;
    RegisteredCommand which;
    bool copy_family;
  };
  // Each name a user can type maps to its registry entry. `copy_family` marks the entries whose
  // definition needs the copy-family help applied.
  static constexpr Entry kEntries[] = {
      {"cp", RegisteredCommand::kCp, true},
      {"rsync", RegisteredCommand::kRsync, true},
      {"rm", RegisteredCommand::kRm, true},
      {"map", RegisteredCommand::kMap, true},
      {"clean-partials", RegisteredCommand::kCleanPartials, true},
      {"_ls", RegisteredCommand::kLs, false},
      {"exec", RegisteredCommand::kExec, false},
      {"persist", RegisteredCommand::kPersist, false},
      {"receiver", RegisteredCommand::kReceiver, false},
      {"completion", RegisteredCommand::kCompletion, false},
      {"tuning-cache", RegisteredCommand::kTuningCache, false},
  };
  // "--self-update" is not in the registry and is checked before the table.
  if (name == "--self-update") return define_install_lifecycle_args();
  for (const Entry& entry : kEntries) {
    if (entry.name != name) continue;
    std::optional<Command> definition = registered_definition(entry.which);
    // This is skipped when the registry returns no definition, so an empty result passes through
    // unchanged.
    if (definition && entry.copy_family)
      definition = apply_copy_family_help(std::move(*definition));
    return definition;
  }
  return std::nullopt;
}

Command completion_top_level() { return build_top_level_command(); }

Result<CompletionEndpoint> completion_parse_endpoint(std::string_view text) {
  VEZ_TRY(std::optional<ParsedEndpoint> parsed, parse_endpoint_arg(text));
  // parse_endpoint_arg gives nullopt for a local path, which completion does not expect here, so
  // it is an error.
  if (!parsed) return fail("validated endpoint unexpectedly became local");
  const bool named = parsed->is_named_destination();
  return CompletionEndpoint{std::move(parsed->user), std::move(parsed->host), parsed->port, named};
}

}  // namespace

Result<int> run_completion_front_end(std::span<const std::string> words) {
  // The services are built once, on first call, and only hold the three functions above.
  static const CompletionServices kServices{completion_definition, completion_top_level,
                                            completion_parse_endpoint};
  return run_completion_command(kServices, words);
}

}  // namespace vez
