#include "cli/command_registry.h"

#include "cli/rsync_args.h"

namespace vez {

std::optional<Command> registered_definition(RegisteredCommand which) {
  switch (which) {
    case RegisteredCommand::kRsync:
      return rsync_command_args(Command("vez rsync"));
    case RegisteredCommand::kCp:
    case RegisteredCommand::kRm:
    case RegisteredCommand::kMap:
    case RegisteredCommand::kCleanPartials:
    case RegisteredCommand::kLs:
    case RegisteredCommand::kExec:
    case RegisteredCommand::kPersist:
    case RegisteredCommand::kReceiver:
    case RegisteredCommand::kCompletion:
    case RegisteredCommand::kTuningCache:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vez
