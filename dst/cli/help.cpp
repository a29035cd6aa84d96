/*
 * Resolves help topics to command definitions and prints their help without parsing their options.
 * The first topic word picks a registered or lifecycle definition, or a copy-family or _ls one;
 * each later word descends through subcommands by name or alias.
 */
#include "cli/help.h"

#include "base/text.h"
#include "cli/cli.h"
#include "cli/command_registry.h"
#include "cli/help_layout.h"
#include "cli/top_level.h"
#include "output/output.h"

namespace vez {
namespace {

Error unknown_topic(std::string_view word) {
  return Error("unknown help topic " + debug_quote(word), ErrorKind::kUsage);
}

Result<Command> registered_or_not_built(RegisteredCommand which, std::string_view name) {
  std::optional<Command> definition = registered_definition(which);
  // A nullopt from the registry becomes the not_built error naming the command.
  if (!definition) return fail(not_built("the " + std::string(name) + " command definition"));
  return std::move(*definition);
}

// The definition the first topic word selects, laid out under its own name.
Result<Command> topic_definition(std::string_view word) {
  if (word == "exec") return registered_or_not_built(RegisteredCommand::kExec, "vez exec");
  if (word == "persist") return registered_or_not_built(RegisteredCommand::kPersist, "vez persist");
  if (word == "receiver") {
    return registered_or_not_built(RegisteredCommand::kReceiver, "vez receiver");
  }
  if (word == "completion") {
    return registered_or_not_built(RegisteredCommand::kCompletion, "vez completion");
  }
  if (word == "tuning-cache") {
    return registered_or_not_built(RegisteredCommand::kTuningCache, "vez tuning-cache");
  }
  // --self-update is accepted as a topic and shows the lifecycle definition.
  if (word == "--self-update") return define_install_lifecycle_args();
  VEZ_TRY(std::optional<Command> sub, build_subcommand_definition(word));
  if (!sub) return fail(unknown_topic(word));
  return std::move(*sub);
}

Status print_help(const Command& command, bool full) {
  std::string text = render_help(command, full);
  text.pop_back();  // write_stdout_line ends the line
  return write_stdout_line(text);
}

}  // namespace

Result<std::optional<Command>> build_subcommand_definition(std::string_view name) {
  struct Entry {
    std::string_view name;
    RegisteredCommand which;
    bool copy_family;
  };
  // Only the five copy-family entries pass through apply_copy_family_help; _ls comes laid out by
  // its builder.
  static constexpr Entry kEntries[] = {
      {"cp", RegisteredCommand::kCp, true},
      {"rsync", RegisteredCommand::kRsync, true},
      {"rm", RegisteredCommand::kRm, true},
      {"map", RegisteredCommand::kMap, true},
      {"clean-partials", RegisteredCommand::kCleanPartials, true},
      {"_ls", RegisteredCommand::kLs, false},
  };
  for (const Entry& entry : kEntries) {
    if (entry.name != name) continue;
    VEZ_TRY(Command definition,
            registered_or_not_built(entry.which, "vez " + std::string(entry.name)));
    if (entry.copy_family) definition = apply_copy_family_help(std::move(definition));
    return std::optional<Command>(std::move(definition));
  }
  // An empty optional, not an error, for an unlisted name, so the caller picks its own error.
  return std::optional<Command>();
}

Status run_help_command(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    // Every word, flags included, must be valid UTF-8 before any lookup.
    if (!is_valid_utf8(arg)) return fail("help topic is not UTF-8", ErrorKind::kUsage);
  }
  bool full = false;
  std::span<const std::string> topics = args;
  if (!args.empty()) {
    const std::string& last = args.back();
    // Only the last word is taken as a help flag: "help -h cp" treats -h as a topic and fails as
    // unknown.
    if (last == "-h" || last == "--help" || last == "--help-all") {
      full = last == "--help-all";
      topics = args.first(args.size() - 1);
    }
  }
  if (topics.empty()) return print_help(top_level_help_command(full), full);

  VEZ_TRY(Command current, topic_definition(topics.front()));
  for (const std::string& word : topics.subspan(1)) {
    const Command* next = nullptr;
    for (const Command& sub : current.subcommands) {
      bool named = sub.name == word;
      for (const ArgAlias& alias : sub.name_aliases) named = named || alias.name == word;
      if (named) {
        next = &sub;
        break;
      }
    }
    // Hidden subcommands, directly or by propagation, are reported as unknown rather than shown.
    if (!next || next->hidden || next->hidden_propagated) return fail(unknown_topic(word));
    // Copied before current is replaced, since next points into current's subcommands.
    Command sub = *next;
    // The usage path joins the parent's shown name with the word as typed, which may be an alias.
    sub.usage_name = current.shown_name() + " " + word;
    current = std::move(sub);
  }
  return print_help(current, full);
}

}  // namespace vez
