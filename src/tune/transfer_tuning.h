// The --performance-tuning overrides: fixed values for copy internals that
// are otherwise tuned automatically. A user writes them as comma-separated
// KEY=VALUE pairs; every field left unset means "tune automatically" (or
// the reader's default).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

class BandwidthLimiter;

// The worker count of a command that names none: the start of an automatic
// copy with a host at one end, and the count of `vez rm`.
inline constexpr uint64_t kDefaultWorkerCount = 8;

// The block size of a copy that names none: the unit of comparison digests
// and of ranged transfers.
inline constexpr uint64_t kDefaultBlockSize = 4194304;

enum class CopyPathMode : unsigned char {
  kAuto = 0,       // "auto"
  kRanges,         // "ranges"
  kStreaming,      // "streaming"
  kAutoStreaming,  // "auto-streaming"
};

// How paced requests are spread under a bandwidth limit: each block waits for
// its whole byte budget ("average"), or requests are cut to fit a fixed
// interval of the schedule.
struct BandwidthPacing {
  enum class Kind : unsigned char { kAverage, kIntervalMs };
  Kind kind = Kind::kAverage;
  uint64_t interval_ms = 0;  // 1..10000 for kIntervalMs

  friend bool operator==(const BandwidthPacing&, const BandwidthPacing&) = default;
};

// The parsed overrides, in the order of their keys.
struct TransferTuning {
  std::optional<uint64_t> workers;                // workers, 1..65536
  std::optional<uint64_t> s3_requests;            // s3-requests, 1..65536
  std::optional<uint64_t> s3_object_workers;      // s3-objects, 1..65536
  std::optional<uint64_t> s3_part_workers;        // s3-parts-per-object, 1..1024
  std::optional<uint64_t> s3_part_size;           // s3-part-size, 5 MiB..5 GiB
  std::optional<uint32_t> s3_retries;             // s3-retries, 0..100
  std::optional<uint64_t> comparison_block_size;  // comparison-block-size, 64 KiB..64 MiB
  std::optional<uint64_t> request_size;           // request-size, 512..64 MiB
  std::optional<uint64_t> pipeline_depth;         // pipeline-depth, 1..64
  std::optional<CopyPathMode> copy_path;          // copy-path
  std::optional<uint64_t> batch_files;            // batch-files, 1..4096
  std::optional<uint64_t> batch_bytes;            // batch-bytes, 512..64 MiB
  std::optional<uint64_t> split_min_size;         // split-min-size, 1..1 GiB
  std::optional<BandwidthPacing> bw_pacing;       // bw-pacing

  // True when any of the five S3 keys is set.
  bool any_s3_key() const;
  // True when any key other than workers is set.
  bool any_key_besides_workers() const;

  friend bool operator==(const TransferTuning&, const TransferTuning&) = default;
};

// Parses one comma-separated KEY=VALUE text. Pieces are taken left to right
// and nothing is trimmed; the first failure ends the parse:
// "expected a tuning KEY=VALUE pair, got {}; see --help-all",
// "unknown tuning option {}; see --help-all", the value's own error, then
// "duplicate tuning option {}" for a key set twice.
Result<TransferTuning> parse_performance_tuning(std::string_view text);

// The texts of every --performance-tuning occurrence joined with "," and
// parsed; an error carries the context "invalid --performance-tuning".
Result<TransferTuning> parse_performance_tuning_option(std::span<const std::string> texts);

// The set fields as KEY=VALUE joined by "," in key order (sizes in bytes,
// bw-pacing as "average" or "{}ms"); the empty text when nothing is set.
std::string format_transfer_tuning(const TransferTuning& tuning);

// An unsigned decimal count with an optional "+", within 1..max:
// "{key} must be an integer", "{key} must be between 1 and {max}".
Result<uint64_t> parse_count_in_bounds(std::string_view value, std::string_view key, uint64_t max);

// A size (parse_size_with_suffix) within min..max. A malformed size is
// returned with `label` as its context (unchanged without a label); a size
// outside the bounds gives "{label} must be between {min} and {max} bytes"
// ("must be between ..." without a label).
Result<uint64_t> parse_size_in_bounds(std::string_view value, std::optional<std::string_view> label,
                                      uint64_t min, uint64_t max);

// The size of ordinary copy requests: request-size or `default_size`, cut
// under a limiter to one pacing interval of its rate (unless pacing is
// "average"; at least 512 bytes) and, for a restricted receiver, to an eighth
// of a second of it (at least 512 bytes).
uint64_t effective_request_size(const TransferTuning& tuning, uint64_t default_size,
                                const BandwidthLimiter* limiter, bool restricted_receiver);

// Like effective_request_size, and at most 2 MiB unless request-size is set.
uint64_t effective_streaming_block_size(const TransferTuning& tuning, uint64_t default_size,
                                        const BandwidthLimiter* limiter, bool restricted_receiver);

// The text shown after "pipeline-depth=" in the copy's tuning summary.
std::string describe_pipeline_depth_setting(const TransferTuning& tuning,
                                            bool streaming_unavailable,
                                            uint64_t effective_request_size);

}  // namespace vez
