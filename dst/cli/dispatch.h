// The copy-family dispatch: every command line that no hidden mode and no
// subcommand with its own parser claimed (cp, rsync, rm, map,
// clean-partials, the top-level help, version and lifecycle options, and
// every unknown first word). It has the line parsed into one invocation,
// warns about deprecated options, applies the rsync shorthands and worker
// defaults, runs the lifecycle requests, asks for named-destination
// approval where the command needs it, and hands the invocation to exactly
// one handler, whose status becomes the exit status.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "cli/invocation.h"

namespace vez {

// Runs the command line `args` (the words after the program name) and
// returns the status the process ends with.
int run_copy_family_command(std::span<const std::string> args);

// The one warning line about deprecated spellings the invocation used
// ("--only-existing", "--skip-newer", "--integrity-checking compare"), or
// nullopt.
std::optional<std::string> deprecated_options_warning(const NativeInvocation& invocation);

// Prints the warning, if any, on standard error.
void warn_deprecated_options(const NativeInvocation& invocation);

// The shorthands applied after parsing: --no-compress clears compress,
// recursive_given records -r before -a sets recursive, links, perms, times,
// group, owner and devices, -P sets progress and partial, and the worker
// count is settled (the workers override, else 8 and automatic).
void normalize_invocation(NativeInvocation& invocation);

enum class CopyFamilyHandler : unsigned char {
  kStreamMapping,
  kDescriptorCopy,
  kS3Transfer,
  kMap,
  kRemoval,
  kCopy,
};

// The handler an invocation goes to: the first of stream mapping, descriptor
// copy, S3 side, map, removal, and otherwise the copy driver.
CopyFamilyHandler select_handler(const NativeInvocation& invocation);

}  // namespace vez
