/*
 * Maps each RegisteredCommand to its command-line definition for other code, such as completion,
 * that needs a command's options without running it.
 */
#include "cli/command_registry.h"

#include "cli/cp_definition.h"
#include "cli/exec_front_end.h"
#include "cli/help_layout.h"
#include "cli/ls_front_end.h"
#include "cli/persist_front_end.h"
#include "cli/receiver_front_end.h"
#include "cli/removal_definitions.h"
#include "cli/rsync_args.h"
#include "cli/tuning_cache_front_end.h"
#include "completion/command.h"

namespace vez {

// The ls and completion definitions pass through render_command_help before they are returned; the
// others are returned as their builders make them.
std::optional<Command> registered_definition(RegisteredCommand which) {
  switch (which) {
    case RegisteredCommand::kCp:
      return define_native_copy_args(Command("vez cp"));
    case RegisteredCommand::kRsync:
      return rsync_command_args(Command("vez rsync"));
    case RegisteredCommand::kRm:
      return define_native_rm_command();
    case RegisteredCommand::kMap:
      return define_native_map_command();
    case RegisteredCommand::kCleanPartials:
      return define_clean_partials_command();
    case RegisteredCommand::kLs:
      return render_command_help(define_ls_command());
    case RegisteredCommand::kPersist:
      return persist_command_definition();
    case RegisteredCommand::kExec:
      return exec_command_definition();
    case RegisteredCommand::kReceiver:
      return receiver_command_definition();
    case RegisteredCommand::kCompletion:
      return render_command_help(completion_command_definition());
    case RegisteredCommand::kTuningCache:
      return tuning_cache_command();
  }
  // Reached only when `which` matches none of the cases above, in which case there is no
  // definition.
  return std::nullopt;
}

}  // namespace vez
