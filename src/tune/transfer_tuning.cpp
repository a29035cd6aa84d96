/*
 * Parses the --performance-tuning KEY=VALUE list into a TransferTuning whose fields are all
 * optional, and formats one back into text. Each key has its own parser and bounds, and a key may
 * be set only once. From the parsed settings it also derives the request size and streaming block
 * size actually used: a bandwidth limiter may lower them, and the streaming block has a fixed
 * ceiling. It also builds the text that describes the pipeline depth in effect.
 */
#include "tune/transfer_tuning.h"

#include <algorithm>

#include "base/byte_units.h"
#include "base/saturating.h"
#include "base/value_text.h"
#include "bwlimit/bwlimit.h"

namespace vez {
namespace {

// The pacing interval that applies when a limiter is active and bw-pacing was not given.
constexpr uint64_t kDefaultPacingIntervalMs = 125;
// The ceiling applies only to a default block size, never to an explicit request-size.
constexpr uint64_t kStreamingBlockCeiling = 2 * kMiB;
constexpr uint64_t kDefaultPipelineDepth = 4;

// Unlike the other counts, zero is allowed here, meaning no retries.
Result<uint32_t> parse_retries(std::string_view value) {
  auto n = parse_plain_unsigned(value);
  if (!n || *n > 100) return fail("s3-retries must be 0..100");
  return static_cast<uint32_t>(*n);
}

Result<CopyPathMode> parse_copy_path(std::string_view value) {
  if (value == "auto") return CopyPathMode::kAuto;
  if (value == "ranges") return CopyPathMode::kRanges;
  if (value == "streaming") return CopyPathMode::kStreaming;
  if (value == "auto-streaming") return CopyPathMode::kAutoStreaming;
  return fail("copy-path must be auto, ranges, streaming or auto-streaming");
}

std::string_view copy_path_name(CopyPathMode mode) {
  switch (mode) {
    case CopyPathMode::kAuto:
      return "auto";
    case CopyPathMode::kRanges:
      return "ranges";
    case CopyPathMode::kStreaming:
      return "streaming";
    case CopyPathMode::kAutoStreaming:
      return "auto-streaming";
  }
  // Reached only for a value outside the enum's named cases.
  return "auto";
}

Result<BandwidthPacing> parse_bw_pacing(std::string_view value) {
  if (value == "average") return BandwidthPacing{};
  uint64_t scale;
  std::string_view number;
  // "ms" is tested before "s" because a millisecond value such as "250ms" also ends in "s".
  if (value.ends_with("ms")) {
    scale = 1;
    number = value.substr(0, value.size() - 2);
  } else if (value.ends_with("s")) {
    scale = 1000;
    number = value.substr(0, value.size() - 1);
  } else {
    return fail("bw-pacing needs average or an integer interval with ms or s units");
  }
  const char* range = "bw-pacing interval must be between 1ms and 10s";
  auto n = parse_plain_unsigned(number);
  // The bound is checked before multiplying, so the product cannot overflow. For example, "10s"
  // gives scale 1000 and 10 ≤ 10, so 10000 ms is accepted, while "11s" is rejected. "0ms" passes
  // this check and is caught by the next one.
  if (!n || *n > 10000 / scale) return fail(range);
  const uint64_t ms = *n * scale;
  if (ms < 1) return fail(range);
  return BandwidthPacing{BandwidthPacing::Kind::kIntervalMs, ms};
}

template <typename T>
Status store(std::optional<T>& field, Result<T> parsed, std::string_view key) {
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (field) return fail("duplicate tuning option " + std::string(key));
  field = std::move(*parsed);
  return {};
}

Status apply_pair(TransferTuning& t, std::string_view key, std::string_view value) {
  // Some keys fill fields with other names: s3-objects sets s3_object_workers and
  // s3-parts-per-object sets s3_part_workers.
  if (key == "workers") return store(t.workers, parse_count_in_bounds(value, key, 65536), key);
  if (key == "s3-requests") {
    return store(t.s3_requests, parse_count_in_bounds(value, key, 65536), key);
  }
  if (key == "s3-objects") {
    return store(t.s3_object_workers, parse_count_in_bounds(value, key, 65536), key);
  }
  if (key == "s3-parts-per-object") {
    return store(t.s3_part_workers, parse_count_in_bounds(value, key, 1024), key);
  }
  if (key == "s3-part-size") {
    return store(t.s3_part_size, parse_size_in_bounds(value, key, 5 * kMiB, 5 * kGiB), key);
  }
  if (key == "s3-retries") return store(t.s3_retries, parse_retries(value), key);
  if (key == "comparison-block-size") {
    return store(t.comparison_block_size, parse_size_in_bounds(value, key, 64 * kKiB, 64 * kMiB),
                 key);
  }
  if (key == "request-size") {
    return store(t.request_size, parse_size_in_bounds(value, key, 512, 64 * kMiB), key);
  }
  if (key == "pipeline-depth") {
    return store(t.pipeline_depth, parse_count_in_bounds(value, key, 64), key);
  }
  if (key == "copy-path") return store(t.copy_path, parse_copy_path(value), key);
  if (key == "batch-files") {
    return store(t.batch_files, parse_count_in_bounds(value, key, 4096), key);
  }
  if (key == "batch-bytes") {
    return store(t.batch_bytes, parse_size_in_bounds(value, key, 512, 64 * kMiB), key);
  }
  if (key == "split-min-size") {
    return store(t.split_min_size, parse_size_in_bounds(value, key, 1, kGiB), key);
  }
  if (key == "bw-pacing") return store(t.bw_pacing, parse_bw_pacing(value), key);
  return fail("unknown tuning option " + std::string(key) + "; see --help-all");
}

// Without a limiter the size passes through unchanged. Otherwise, unless pacing is average, the
// size is capped at the bytes the rate allows in one interval, never below 512. For example, a
// rate of 1,000,000 B/s with the default 125 ms caps an 8 MiB request at 125,000 bytes.
uint64_t cap_to_limiter(const TransferTuning& tuning, uint64_t size,
                        const BandwidthLimiter* limiter, bool restricted_receiver) {
  if (limiter == nullptr) return size;
  const uint64_t rate = limiter->rate();
  const bool average =
      tuning.bw_pacing && tuning.bw_pacing->kind == BandwidthPacing::Kind::kAverage;
  if (!average) {
    const uint64_t interval =
        tuning.bw_pacing ? tuning.bw_pacing->interval_ms : kDefaultPacingIntervalMs;
    size = std::min(size, std::max<uint64_t>(saturating_mul(rate, interval) / 1000, 512));
  }
  // A restricted receiver is further capped at an eighth of the per-second rate, again never below
  // 512. For example, at 1000 B/s both caps come out at 512.
  if (restricted_receiver) size = std::min(size, std::max<uint64_t>(rate / 8, 512));
  return size;
}

}  // namespace

bool TransferTuning::any_s3_key() const {
  return s3_requests || s3_object_workers || s3_part_workers || s3_part_size || s3_retries;
}

// workers is the only key that neither test covers.
bool TransferTuning::any_key_besides_workers() const {
  return any_s3_key() || comparison_block_size || request_size || pipeline_depth || copy_path ||
         batch_files || batch_bytes || split_min_size || bw_pacing;
}

Result<uint64_t> parse_count_in_bounds(std::string_view value, std::string_view key, uint64_t max) {
  auto n = parse_plain_unsigned(value);
  if (!n) return fail(std::string(key) + " must be an integer");
  // Zero is rejected for every count key.
  if (*n < 1 || *n > max) {
    return fail(std::string(key) + " must be between 1 and " + std::to_string(max));
  }
  return *n;
}

Result<uint64_t> parse_size_in_bounds(std::string_view value, std::optional<std::string_view> label,
                                      uint64_t min, uint64_t max) {
  auto size = parse_size_with_suffix(value);
  if (!size) {
    // When a label is given, it is added as context to the suffix parser's error; the range
    // message below uses it as its first word.
    if (label) size.error().context(std::string(*label));
    return size;
  }
  if (*size < min || *size > max) {
    std::string prefix = label ? std::string(*label) + " " : std::string();
    return fail(prefix + "must be between " + std::to_string(min) + " and " + std::to_string(max) +
                " bytes");
  }
  return *size;
}

Result<TransferTuning> parse_performance_tuning(std::string_view text) {
  TransferTuning tuning;
  for (const KeyValuePiece& piece : split_key_value_pieces(text)) {
    if (!piece.has_equals) {
      return fail("expected a tuning KEY=VALUE pair, got " + std::string(piece.text) +
                  "; see --help-all");
    }
    VEZ_TRY(apply_pair(tuning, piece.key, piece.value));
  }
  return tuning;
}

// Repeated options are joined with commas and parsed as one list, so the duplicate check works
// across separate occurrences as well as within one.
Result<TransferTuning> parse_performance_tuning_option(std::span<const std::string> texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += ',';
    joined += texts[i];
  }
  return with_context(parse_performance_tuning(joined), "invalid --performance-tuning");
}

// Emits only the fields that are set, in this fixed order rather than the input's order. Sizes are
// written as plain byte counts, and a pacing interval is always in milliseconds: "2s" comes back
// as "2000ms".
std::string format_transfer_tuning(const TransferTuning& t) {
  std::string out;
  auto add = [&](std::string_view key, const std::string& value) {
    append_key_value(out, key, value);
  };
  auto add_number = [&](std::string_view key, const auto& field) {
    if (field) add(key, std::to_string(*field));
  };
  add_number("workers", t.workers);
  add_number("s3-requests", t.s3_requests);
  add_number("s3-objects", t.s3_object_workers);
  add_number("s3-parts-per-object", t.s3_part_workers);
  add_number("s3-part-size", t.s3_part_size);
  add_number("s3-retries", t.s3_retries);
  add_number("comparison-block-size", t.comparison_block_size);
  add_number("request-size", t.request_size);
  add_number("pipeline-depth", t.pipeline_depth);
  if (t.copy_path) add("copy-path", std::string(copy_path_name(*t.copy_path)));
  add_number("batch-files", t.batch_files);
  add_number("batch-bytes", t.batch_bytes);
  add_number("split-min-size", t.split_min_size);
  if (t.bw_pacing) {
    add("bw-pacing", t.bw_pacing->kind == BandwidthPacing::Kind::kAverage
                         ? std::string("average")
                         : std::to_string(t.bw_pacing->interval_ms) + "ms");
  }
  return out;
}

uint64_t effective_request_size(const TransferTuning& tuning, uint64_t default_size,
                                const BandwidthLimiter* limiter, bool restricted_receiver) {
  return cap_to_limiter(tuning, tuning.request_size.value_or(default_size), limiter,
                        restricted_receiver);
}

uint64_t effective_streaming_block_size(const TransferTuning& tuning, uint64_t default_size,
                                        const BandwidthLimiter* limiter, bool restricted_receiver) {
  uint64_t size = effective_request_size(tuning, default_size, limiter, restricted_receiver);
  // Example: with a default of 8 MiB, no request-size and no limiter, the block is 2 MiB. With
  // request-size=8M it stays 8 MiB.
  if (!tuning.request_size) size = std::min(size, kStreamingBlockCeiling);
  return size;
}

std::string describe_pipeline_depth_setting(const TransferTuning& tuning,
                                            bool streaming_unavailable,
                                            uint64_t effective_request_size) {
  if (tuning.copy_path == CopyPathMode::kStreaming ||
      tuning.copy_path == CopyPathMode::kAutoStreaming) {
    return "unused(streaming)";
  }
  // Streaming is not described when it is unavailable, forced off, or when the depth was set
  // explicitly. The size limit keeps 4 times the request size within 64 bits in the branch below.
  if (streaming_unavailable || effective_request_size > (uint64_t{1} << 62) - 1 ||
      tuning.pipeline_depth || tuning.copy_path == CopyPathMode::kRanges) {
    return std::to_string(tuning.pipeline_depth.value_or(kDefaultPipelineDepth)) +
           "(ordinary ranges only)";
  }
  // The streaming threshold is the default depth times the request size. For example, a 1 MiB
  // request gives "4(ordinary ranges only; streaming above 4194304 bytes)".
  return std::to_string(kDefaultPipelineDepth) + "(ordinary ranges only; streaming above " +
         std::to_string(kDefaultPipelineDepth * effective_request_size) + " bytes)";
}

}  // namespace vez
