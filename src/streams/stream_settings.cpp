/*
 * Checks the settings of a stream copy against what a stream can honour and, when there is an S3
 * side, lowers its per-object part concurrency; the first refusal returns at once, so on failure
 * the S3 options are left untouched.
 */
#include "streams/stream_settings.h"

#include <algorithm>
#include <string>

namespace vez {
namespace {

bool streaming_family(CopyPathMode mode) {
  // kStreaming belongs to this family and to the range family, so it refuses both pipeline depth
  // and batch controls; an absent copy path counts as kAuto, which belongs to neither.
  return mode == CopyPathMode::kStreaming || mode == CopyPathMode::kAutoStreaming;
}

bool range_family(CopyPathMode mode) {
  return mode == CopyPathMode::kRanges || mode == CopyPathMode::kStreaming;
}

bool accepted_key(std::string_view key, bool s3) {
  // With an S3 side only s3- keys pass, so workers is refused there; without one only these four
  // keys pass, so any s3- key is refused.
  if (s3) return key.starts_with("s3-");
  return key == "workers" || key == "bw-pacing" || key == "request-size" || key == "pipeline-depth";
}

}  // namespace

Status check_stream_copy_controls(const StreamCopySettings& settings,
                                  std::optional<S3Options>& s3) {
  if (settings.tuning) {
    const TransferTuning& tuning = *settings.tuning;
    const CopyPathMode mode = tuning.copy_path.value_or(CopyPathMode::kAuto);
    if (streaming_family(mode) && tuning.pipeline_depth) {
      return fail(
          "--performance-tuning streaming copy paths cannot be combined with pipeline-depth",
          ErrorKind::kUsage);
    }
    if (tuning.bw_pacing && settings.bandwidth == 0) {
      return fail("--performance-tuning bw-pacing requires a nonzero resource-limits bandwidth",
                  ErrorKind::kUsage);
    }
    if (range_family(mode) && (tuning.batch_files || tuning.batch_bytes)) {
      return fail("--performance-tuning range copy paths cannot be combined with batch controls",
                  ErrorKind::kUsage);
    }
  }
  // Keys are checked in command-line order, and the first one refused is the one named in the
  // error.
  for (const std::string& key : settings.tuning_keys) {
    if (accepted_key(key, s3.has_value())) continue;
    return fail("performance control " + key +
                    " is not supported with this descriptor copy: streams transfer one object "
                    "without file comparison or small-file batching; S3 uses its part controls",
                ErrorKind::kUsage);
  }
  if (settings.compares_content) {
    return fail(
        "descriptor copies always transfer the selected bytes; content comparison is not supported",
        ErrorKind::kUsage);
  }
  if (s3 && settings.transfer_check) {
    return fail(
        "extra S3 stream verification is not supported: raw objects have no vez hash metadata "
        "(provider checksums remain enabled)",
        ErrorKind::kUsage);
  }
  if (s3) {
    // Part concurrency is only ever lowered: with 16 part workers, an s3-requests override of 8
    // and a parts-per-object limit of 4, it ends at 4.
    uint64_t& parts = s3->part_workers;
    if (settings.tuning && settings.tuning->s3_requests) {
      parts = std::min(parts, *settings.tuning->s3_requests);
    }
    if (settings.s3_request_limit) parts = std::min(parts, *settings.s3_request_limit);
    if (settings.s3_parts_per_object_limit) {
      parts = std::min(parts, *settings.s3_parts_per_object_limit);
    }
  }
  return {};
}

}  // namespace vez
