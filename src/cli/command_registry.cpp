#include "cli/command_registry.h"

namespace vez {

std::optional<Command> registered_definition(RegisteredCommand which) {
  switch (which) {
    case RegisteredCommand::kCp:
    case RegisteredCommand::kRsync:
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
