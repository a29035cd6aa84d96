// The rsync front end (parse_rsync, declared in cli/front_ends.h) and the
// pieces it is made of. Before parsing it refuses the lifecycle options and,
// each with its own explanation, the rsync options vez does not implement;
// after parsing it checks the operands, runs the shared option checks,
// loads the ignore rules and reads the --files-from list, so the copy
// driver receives only validated, fully loaded values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/invocation.h"
#include "fsops/operator_path.h"

namespace vez {

// The explanation for an rsync option vez does not implement, by its long
// name without "--" and without "=VALUE", or nullopt.
std::optional<std::string_view> rsync_refusal(std::string_view name);

// The record every front end starts from: the rsync option set's own
// defaults with `recursive`, `links` and `times` on and no operands. Equal
// to NativeInvocation{}; stops the process if the option set cannot parse
// its own placeholder command line.
NativeInvocation internal_defaults();

// Reads a --files-from list from `fd` through an 8192-byte buffer. Records
// end at NUL with `from0`, else at a newline (a carriage return before it
// is dropped too). Empty records and those beginning with "#" or ";" are
// skipped; each other record loses empty and "." components and becomes
// the rest joined with "/". Refused, with the record in quoted debug form:
// "--files-from: {} contains a NUL byte (is this a --from0 list?)",
// "--files-from: {} contains a `..` component", "--files-from: {} names
// the source root itself". A read error gets `read_error_context` as its
// context when given.
Result<std::vector<std::string>> read_files_from_list(
    int fd, bool from0, std::optional<std::string_view> read_error_context);

// The list named by `path`: "-" reads standard input, anything else is
// opened as an operator file under `policy` ("--files-from {path}: {error}"
// when it cannot be opened or read).
Result<std::vector<std::string>> read_files_from(std::string_view path, bool from0,
                                                 SymlinkPolicy policy);

}  // namespace vez
