// The S3-side request record of a parsed `cp` with an S3 side, as the S3
// copy command reads it.
#pragma once

#include "base/error.h"
#include "cli/invocation.h"
#include "s3/copy_request.h"
#include "s3/removal_command.h"

namespace vez {

// Loads the --ignore-from patterns into the invocation on the way. Errors:
// those of the pattern files and of parse_size_with_suffix for
// --min-size/--max-size.
Result<S3CopyRequest> s3_copy_request_for(NativeInvocation& invocation);

// The removal request of a parsed `vez rm --on s3://BUCKET`.
S3RemovalRequest s3_removal_request_for(const NativeInvocation& invocation);

}  // namespace vez
