// Parsers of the textual values on copy-family command lines: SSH and
// named-destination endpoints, rsync-style operands and path base names.
// (The remote-shell command: base/shell_words.h; byte sizes:
// base/value_text.h.) Each is pure:
// it returns a value or an error whose message names the offending text in
// full, for the caller to print or wrap.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/shell_words.h"
#include "base/value_text.h"
#include "cli/invocation.h"
#include "fsops/path_text.h"

namespace vez {

// "@NAME" (a named destination: 1-64 ASCII letters, digits, "-" or "_"), or
// [USER@]HOST[:PORT] with an IPv6 host in brackets. Absent text gives no
// endpoint. Errors name the whole argument, e.g. "invalid SSH port in
// endpoint host:/tmp; pass paths separately with --cwd and source/placement
// arguments"; the user is checked first, then the port, then the host.
Result<std::optional<ParsedEndpoint>> parse_endpoint_arg(std::optional<std::string_view> text);

// An rsync operand: local (beginning with "/", "./" or "../", holding no
// ":", or with a "/" before its first ":") or [USER@]HOST:PATH, an empty
// remote path meaning ".". The result is a selector of kind 0 whose endpoint
// (when remote) has no port. Errors: "rsync daemon syntax ({}) is not
// supported", "empty host in {}", "host in {} must not start with a dash".
Result<SourceSelector> split_rsync_operand(std::string_view text);

// True when the endpoints of both selectors have equal (or both absent)
// users, hosts and ports.
bool same_rsync_remote(const SourceSelector& a, const SourceSelector& b);

// For an rsync operand: whether its spelling names a directory's contents
// (ends with "/", is "." or "..", or ends with "/." or "/.."). Other kinds
// give `default_answer`.
bool operand_spells_directory(const SourceSelector& selector, bool default_answer);

// Whether `name` (without "@") is a destination name: 1-64 ASCII letters,
// digits, "-" or "_".
bool is_destination_name(std::string_view name);

// "destination name must contain 1–64 letters, digits, hyphens, or
// underscores".
Error destination_name_error();

}  // namespace vez
