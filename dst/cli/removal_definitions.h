// The option tables of `vez rm`, `vez map` and `vez clean-partials`: the
// removal selection options (the removal endpoint --on, -C/--cwd, --root,
// the symlink switches, eight selectors), the object-version flags of S3
// removals, and the three command definitions with their texts. The
// callers name nothing: each builder returns its whole definition, before
// the help layout.
#pragma once

#include <optional>
#include <string>

#include "args/command.h"
#include "base/error.h"

namespace vez {

// Adds the group NativeRmSelectionArgs: --on ENDPOINT (id `from`, UTF-8
// text), -C/--cwd and --root (conflicting), --follow, --follow-src and the
// selectors of the source table with the removal meanings and texts.
Command define_native_rm_selection_args(Command command);

// Adds the group RemoveFlags: --s3-all-versions and --s3-version-id ID,
// conflicting, under the heading "Object storage".
Command define_remove_flags(Command command);

struct RemoveFlags {
  bool s3_all_versions = false;
  std::optional<std::string> s3_version_id;
};
// Fails only on a definition without the group ("the following required
// argument was not provided: s3_all_versions").
Result<RemoveFlags> read_remove_flags(const ArgMatches& matches);

// "vez rm": --auth-from @NAME, the S3 options, RemoveFlags, the removal
// selection, the operational, remote-helper and results options, --pscope.
Command define_native_rm_command();
// "vez map": the source selection options and --as PATH.
Command define_native_map_command();
// "vez clean-partials": the required TREE operands, --on, -C/--cwd,
// --root, the operational, remote-helper and results options.
Command define_clean_partials_command();

}  // namespace vez
