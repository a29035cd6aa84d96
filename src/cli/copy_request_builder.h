// Turns the parsed invocation of `vez cp` or `vez rsync` into the copy job
// the copy driver runs. The invocation stays here; the driver sees only
// typed fields.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "cli/invocation.h"
#include "copy/copy_request.h"

namespace vez {

// Splits rsync operands (their errors are returned as they are), maps
// selector kinds, placement, preservation, selection, transport,
// integrity, worker and reporting settings. Size limits are parsed with
// parse_size_with_suffix under "--max-size" / "--min-size".
Result<CopyRequest> build_copy_request(const NativeInvocation& invocation);

}  // namespace vez
