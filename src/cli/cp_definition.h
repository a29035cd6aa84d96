// The option tables of `vez cp`: the copy fields (descriptors, the source
// endpoint, source selection, the destination endpoint, placement, the
// mapping manifest and stream mapping), the results options, the copy
// policy options, the remote-transfer options and the command's texts. The
// tables only declare; what the values mean together is the cp front end's.
#pragma once

#include <vector>

#include "args/command.h"
#include "cli/invocation.h"

namespace vez {

// The values of --coordinate-at, --peer-auth and --receiver-receipt with the
// texts the full help lists.
std::vector<PossibleValue> coordinate_at_possible_values();
std::vector<PossibleValue> peer_auth_possible_values();
std::vector<PossibleValue> receipt_detail_possible_values();

// Adds the group NativeCopyFields, --src-fd, --as-fd and the hidden
// --stream-commit-fd, --delegated-operands-b64 and --suppress-summary, the
// group NativeSelectionArgs, --from, the source selection options, --to,
// --follow-dst, the six placement options (at most one: group "placement"),
// --mapping, the hidden --stream-mapping-fd and --stream-concurrency, the
// results options and the copy policy options.
Command define_native_copy_fields(Command command);

// Adds the group NativeCopyOperationalArgs, the operational options, and
// --hash, --only-new, the hidden --only-existing and --skip-newer,
// --no-compress, --resource-limits, --integrity-checking, --stats,
// --ignore, --ignore-from, --preserve, --inplace, --receiver-max-entries,
// --receiver-max-bytes and --receiver-receipt.
Command define_native_copy_operational_args(Command command);

// The whole `vez cp` table, in declaration order: the group
// NativeCopyCommand, the S3 options, the copy fields, the group
// NativeRemoteArgs with --auth-from, --coordinate-at, --rsh, the
// remote-helper options, --tcp-plain, --no-tcp, --tcp-ports,
// --tcp-congestion, --detach, --peer-auth, --pscope, then --prune,
// --max-delete, and the version, about, examples, long about and usage
// texts. The caller names the command ("vez cp") and applies the help
// layout.
Command define_native_copy_args(Command command);

}  // namespace vez
