// Turns the parsed invocation of `vez cp` or `vez rsync` into the copy job
// its driver runs: the copy engine's, that of a copy between two hosts, and
// the approval of a copy to a named destination.
// The invocation stays here; the drivers see only typed fields.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "cli/invocation.h"
#include "copy/copy_request.h"
#include "named_copy/named_copy_request.h"
#include "remote_to_remote/remote_copy_request.h"

namespace vez {

// Splits rsync operands (their errors are returned as they are), maps
// selector kinds, placement, preservation, selection, transport,
// integrity, worker and reporting settings. Size limits are parsed with
// parse_size_with_suffix under "--max-size" / "--min-size".
Result<CopyRequest> build_copy_request(const NativeInvocation& invocation);

// An endpoint operand as the requests carry it; none for a local one.
std::optional<CopyEndpoint> copy_endpoint_of(const std::optional<ParsedEndpoint>& endpoint);

// True for a cp whose first source and destination are two different SSH
// endpoints and whose coordinator is not this machine.
bool is_remote_coordinated_copy(const NativeInvocation& invocation);

// The request of such a copy: its operands, how the coordinator is reached,
// the grant settings of a command-restricted peer and the options the
// delegated copy is handed.
RemoteToRemoteRequest build_remote_to_remote_request(const NativeInvocation& invocation);

// What the approval of a copy to a named destination needs of a
// copy-family command (any command without an S3 side asks it first).
NamedCopyRequest build_named_copy_request(const NativeInvocation& invocation);

}  // namespace vez
