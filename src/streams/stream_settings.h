// What a stream copy (a descriptor copy or one entry of a stream mapping)
// can honour of the copy options. A stream moves one object's bytes, so it
// has no file comparison, no small-file batches and, for S3, only the part
// controls.
#pragma once

#include "base/error.h"
#include "cli/invocation.h"

namespace vez {

// Refuses the options a stream copy cannot honour, first failure wins:
// "--performance-tuning streaming copy paths cannot be combined with
// pipeline-depth", "--performance-tuning bw-pacing requires a nonzero
// resource-limits bandwidth", "--performance-tuning range copy paths cannot
// be combined with batch controls", "performance control {key} is not
// supported with this descriptor copy: ..." (keys other than workers,
// bw-pacing, request-size and pipeline-depth, or other than s3-* with an S3
// side), "descriptor copies always transfer the selected bytes; content
// comparison is not supported" and, with an S3 side, "extra S3 stream
// verification is not supported: ...". Then, with an S3 side, lowers the
// per-object part concurrency to the s3-requests override and to the
// s3-requests and s3-parts-per-object limits. Expects the parsed tuning,
// limits and integrity fields of the invocation to be filled.
Status validate_stream_copy_controls(NativeInvocation& invocation);

}  // namespace vez
