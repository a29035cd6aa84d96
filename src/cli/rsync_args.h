// The `vez rsync` option set: rsync's letters and long names where vez
// gives them rsync's meaning, a few rsync options accepted without effect
// (-h, --numeric-ids, --partial; --delete-after and --delete-delay mean
// --delete), and the "--vez-" extensions with the copy controls shared by
// the copy family. Options vez does not implement are not declared; the
// rsync front end refuses them with its own explanations before parsing.
#pragma once

#include "args/command.h"
#include "base/error.h"
#include "cli/invocation.h"

namespace vez {

// Adds the argument group "Args", the 52 options in declaration order, the
// program version, the about text, the examples (before the help) and the
// three-line usage to `command` (normally Command("vez rsync")). Never
// fails; the help layout (apply_copy_family_help) is the caller's.
Command rsync_command_args(Command command);

// The record of a successful parse against rsync_command_args: every value
// stored as delivered (sizes, rates and the port range unparsed, -a and -P
// not expanded, `compress` true by its default) in the field of its name,
// `resource_limits_arg` into `resource_limits`, `integrity_checking_arg`
// into `integrity_checking`, the operands into `rsync_operands`; every
// other field keeps the defaults of NativeInvocation. Fails only with the
// parser's missing-argument error for matches of another definition.
Result<NativeInvocation> read_rsync_args(const ArgMatches& matches);

}  // namespace vez
