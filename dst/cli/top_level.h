// The two definitions above the per-command option tables: `vez` itself
// (its description, usage, examples, version, --self-update and the list of
// subcommands, used by help and completion) and the installation lifecycle
// options (--self-update, the hidden --register-standalone-install), which
// a lifecycle command line is parsed against. Both are built afresh on
// every call and already laid out for help.
#pragma once

#include "args/command.h"

namespace vez {

// The top-level definition, with every subcommand entry (`_ls` hidden).
Command build_top_level_command();

// The lifecycle definition; both options are exclusive.
Command define_install_lifecycle_args();

// The top-level definition as help prints it: `tuning-cache` and `_ls` are
// listed only in the full help (`full`).
Command top_level_help_command(bool full);

}  // namespace vez
