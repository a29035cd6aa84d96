// Files the operator names as inputs or outputs of a command rather than
// as things to copy: --mapping and stream-mapping manifests, --files-from
// lists, ignore-rule files and the results file. The path is resolved with
// the operator path resolver and the file opened beneath the descriptor of
// its resolved parent, re-checked against the identity the resolution
// recorded, so the file opened is the one the path named. Descriptors are
// close-on-exec and in blocking mode. Thread-safe (no shared state).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "fsops/operator_path.h"
#include "platform/unique_fd.h"

namespace vez {

struct ResolvedOperatorText {
  std::string absolute_path;
  OperatorResolution resolution;
};

// Expands "~", makes the text absolute against the working directory (its
// OS error when unknown), refuses "operator path contains NUL", and
// resolves it selecting the final entry and following a final link.
Result<ResolvedOperatorText> resolve_operator_path_text(std::string_view text, SymlinkPolicy policy,
                                                        bool allow_missing);
// Opens an existing input file for reading. "operator file path has a
// trailing slash", "operator path selects a directory, not a regular
// file", ENOENT for a missing file, and the errors of
// open_selected_operator_file.
Result<platform::UniqueFd> open_operator_file_path(std::string_view text, SymlinkPolicy policy);
// Opens a selected leaf for reading (consumes its descriptors): the FIFO
// advice, "operator path does not select a readable file", "operator file
// changed identity during resolution", "open selected operator file",
// "normalize selected operator file flags".
Result<platform::UniqueFd> open_selected_operator_file(SelectedEntry entry);
// Creates the one missing file of `missing` exclusively (mode & 0777) and
// returns it open for writing. More than one missing component is ENOENT
// and creates nothing. "operator path component contains NUL", "create
// selected operator file", "created operator path is not a regular file",
// "normalize selected operator file flags".
Result<platform::UniqueFd> create_selected_operator_file(OperatorMissing missing, mode_t mode);

inline constexpr std::string_view kFifoInputAdvice =
    "selected FIFO control input cannot be reopened through an exact descriptor on this platform; "
    "use --files-from - or --mapping -, or materialize ignore rules in a regular file";

}  // namespace vez
