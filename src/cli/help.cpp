/*
 * Refuses every help request with not_built, whatever topic words follow.
 */
#include "cli/help.h"

#include "cli/cli.h"

namespace vez {

Status run_help_command(std::span<const std::string>) {
  return std::unexpected(not_built("help topics"));
}

}  // namespace vez
