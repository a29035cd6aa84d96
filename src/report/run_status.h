// The statuses a copy ends with, their exit codes and their texts: one
// table for copies between trees and S3 copies.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vez {

enum class CopyStatus : unsigned char { kAborted, kPartial, kRefused, kSuccess };

// The outcome of a copy that ran to the end of the driver; the checks run
// in this order: stopped, errors counted, deletions refused.
CopyStatus decide_copy_status(bool stopped, uint64_t errors, bool deletions_refused);

// The two kinds of copy word one status differently: an S3 copy that ended
// early "failed" where a copy between trees was "aborted".
enum class StatusWording : unsigned char { kTrees, kS3 };

// "aborted" (S3: "failed"), "partial", "refused", "success".
std::string_view copy_status_text(CopyStatus status, StatusWording wording = StatusWording::kTrees);
int copy_status_exit_code(CopyStatus status);  // 1, 23, 25, 0

}  // namespace vez
