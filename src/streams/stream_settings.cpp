#include "cli/stream_controls.h"

#include <algorithm>
#include <string>

#include "base/value_text.h"

namespace vez {
namespace {

bool streaming_family(CopyPathMode mode) {
  return mode == CopyPathMode::kStreaming || mode == CopyPathMode::kAutoStreaming;
}

bool range_family(CopyPathMode mode) {
  return mode == CopyPathMode::kRanges || mode == CopyPathMode::kStreaming;
}

bool accepted_key(std::string_view key, bool s3) {
  if (s3) return key.starts_with("s3-");
  return key == "workers" || key == "bw-pacing" || key == "request-size" || key == "pipeline-depth";
}

}  // namespace

Status validate_stream_copy_controls(NativeInvocation& inv) {
  const bool s3 = inv.s3_target.has_value();
  if (!inv.performance_tuning.empty() && inv.tuning) {
    const TransferTuning& tuning = *inv.tuning;
    const CopyPathMode mode = tuning.copy_path.value_or(CopyPathMode::kAuto);
    if (streaming_family(mode) && tuning.pipeline_depth) {
      return fail(
          "--performance-tuning streaming copy paths cannot be combined with pipeline-depth",
          ErrorKind::kUsage);
    }
    if (tuning.bw_pacing && inv.bwlimit_bytes == 0) {
      return fail("--performance-tuning bw-pacing requires a nonzero resource-limits bandwidth",
                  ErrorKind::kUsage);
    }
    if (range_family(mode) && (tuning.batch_files || tuning.batch_bytes)) {
      return fail("--performance-tuning range copy paths cannot be combined with batch controls",
                  ErrorKind::kUsage);
    }
  }
  for (const std::string& text : inv.performance_tuning) {
    for (const KeyValuePiece& piece : split_key_value_pieces(text)) {
      if (accepted_key(piece.key, s3)) continue;
      return fail("performance control " + std::string(piece.key) +
                      " is not supported with this descriptor copy: streams transfer one object "
                      "without file comparison or small-file batching; S3 uses its part controls",
                  ErrorKind::kUsage);
    }
  }
  if (inv.integrity && chosen_hash(inv.integrity->compare)) {
    return fail(
        "descriptor copies always transfer the selected bytes; content comparison is not supported",
        ErrorKind::kUsage);
  }
  if (s3 && inv.transfer_hash) {
    return fail(
        "extra S3 stream verification is not supported: raw objects have no vez hash metadata "
        "(provider checksums remain enabled)",
        ErrorKind::kUsage);
  }
  if (s3) {
    uint64_t& parts = inv.s3_target->part_workers;
    if (inv.tuning && inv.tuning->s3_requests) parts = std::min(parts, *inv.tuning->s3_requests);
    if (inv.limits) {
      if (inv.limits->s3_requests) parts = std::min(parts, *inv.limits->s3_requests);
      if (inv.limits->s3_parts_per_object) {
        parts = std::min(parts, *inv.limits->s3_parts_per_object);
      }
    }
  }
  return {};
}

}  // namespace vez
