// `vez help [TOPIC...] [-h | --help | --help-all]`: prints the short or full
// help of any command, nested subcommands included, without parsing that
// command's options.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "args/command.h"
#include "base/error.h"

namespace vez {

// Prints the help of the topic named by `args` (the words after "help") on
// standard output. Errors: "help topic is not UTF-8", "unknown help topic
// {}" (the word in quoted debug form), a definition this build lacks
// (not_built), or the write error.
Status run_help_command(std::span<const std::string> args);

// The laid-out definition of a copy-family command or of `_ls` by name
// ("cp", "rsync", "rm", "map", "clean-partials", "_ls"); nullopt for any
// other name; the not_built error while this build lacks its builder.
Result<std::optional<Command>> build_subcommand_definition(std::string_view name);

}  // namespace vez
