// The S3 copy command: from the S3-side request record to the exit status.
// It opens the results stream, shows progress, builds the S3 client and the
// admission state, runs the copy driver while SIGINT and SIGTERM cancel it
// cleanly, and ends with the S3 diagnostics line, the final "result"
// record, the summary line and the status: 0 success, 23 when entries
// failed, 1 when the copy failed as a whole ("failed").
//
// Runs on the calling thread (the driver), which must be the only S3 copy
// of the process.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "s3/copy_request.h"

namespace vez {

// The status of a finished S3 copy: `copied` tells whether the copy as a
// whole succeeded, `errors` counts the entries that failed, and
// `deletions_refused` whether a failure was the refusal of its deletions.
// 0 "success"; 23 "partial" when entries failed; 25 "refused" when the
// deletions were refused; 1 "failed" otherwise.
struct S3CopyStatus {
  int exit_code = 0;
  std::string_view text;
  friend bool operator==(const S3CopyStatus&, const S3CopyStatus&) = default;
};
S3CopyStatus decide_s3_copy_status(bool copied, uint64_t errors, bool deletions_refused);

// The exit status; an error (printed by the caller as "vez: {}", status 1)
// only for a refused results stream, a failed results stream ("S3 result
// stream could not be completed") or a panicked progress thread.
Result<int> run_s3_copy_command(const S3CopyRequest& request);

}  // namespace vez
