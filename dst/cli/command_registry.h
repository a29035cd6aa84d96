// The command definitions that other parts of the program declare, looked up
// by name for the help command (and shell completion). Each part that
// declares one fills in its case in command_registry.cpp.
#pragma once

#include <optional>

#include "args/command.h"

namespace vez {

enum class RegisteredCommand : unsigned char {
  kCp,             // define_native_copy_args(Command("vez cp"))
  kRsync,          // rsync_command_args(Command("vez rsync"))
  kRm,             // define_native_rm_command()
  kMap,            // define_native_map_command()
  kCleanPartials,  // define_clean_partials_command()
  kLs,             // define_ls_command(), laid out by its builder
  kExec,           // exec_command_definition(), laid out
  kPersist,        // persist_command_definition(), laid out
  kReceiver,       // receiver_command_definition(), laid out
  kCompletion,     // the completion command definition, laid out
  kTuningCache,    // tuning_cache_command(), laid out
};

// The definition as its builder makes it (the five copy-family definitions
// before apply_copy_family_help, the others laid out), or nullopt while this
// build does not contain its builder.
std::optional<Command> registered_definition(RegisteredCommand which);

}  // namespace vez
