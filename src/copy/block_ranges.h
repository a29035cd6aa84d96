// Which byte ranges of a file still have to cross the wire, from block
// digests of the two sides, and how a copy moves a range: the request size,
// the pipeline depths and whether a read stream is used.
//
// Every function here is pure: the worker (copy/worker.cpp) feeds it the
// digests it got from the sessions. Ranges are half-open [start, end) byte
// offsets in ascending order; adjacent ranges are merged.
//
// Failures: `reused_seeded_ranges` fails with "too many seeded block hashes";
// nothing else fails. Threads: no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wire/records.h"

namespace vez {

using ByteRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// [(0, size)], or nothing for an empty file.
ByteRanges single_range_list(uint64_t size);

// The blocks of [0, length) (of `block_size` bytes, the last one shorter)
// whose digests differ or are missing on either side. block_size > 0.
ByteRanges differing_block_ranges(const std::vector<Digest32>& source,
                                  const std::vector<Digest32>& destination, uint64_t block_size,
                                  uint64_t length);

// The parts of [0, length) not covered by `ranges`.
ByteRanges seed_ranges_outside(const ByteRanges& ranges, uint64_t length);

// After a seed from the retained final file over `seed` ranges: `hashes`
// are the digests of the seeded blocks, in the order of the ranges' blocks
// (fewer when the destination stopped early). The result is every block
// not proven equal to the source's digest.
Result<ByteRanges> reused_seeded_ranges(const std::vector<Digest32>& source,
                                        const ByteRanges& seed,
                                        const std::vector<Digest32>& hashes, uint64_t block_size,
                                        uint64_t length);

// The sum of the ranges' lengths.
uint64_t total_range_bytes(const ByteRanges& ranges);

// How one copy moves ranges between its two sessions.
struct RangeTransportSettings {
  uint64_t request_size = 0;   // bytes per ordinary request
  uint64_t stream_block = 0;   // bytes per streamed block
  uint64_t read_depth = 1;     // read requests in flight
  uint64_t write_depth = 1;    // write requests in flight
  bool force_ordinary = false;  // the copy path or the depth excludes streams
  bool always_stream = false;   // copy path "streaming" or "auto-streaming"
};

struct RangeTransportInputs {
  uint64_t default_request_size = 0;  // the comparison block size
  std::optional<uint64_t> request_size;  // request-size override
  std::optional<uint64_t> pipeline_depth;
  enum class Path : unsigned char { kAuto, kRanges, kStreaming, kAutoStreaming } path = Path::kAuto;
  uint64_t bandwidth = 0;  // bytes per second, 0 without a limit
  bool average_pacing = false;
  uint64_t pacing_interval_ms = 125;
  bool restricted = false;
  bool local_copy = false;   // both endpoints on this machine
  bool source_remote = false;
  bool destination_remote = false;
};

RangeTransportSettings range_transport_settings(const RangeTransportInputs& inputs);

// Whether a range of `length` bytes goes by read stream.
bool range_uses_read_stream(const RangeTransportSettings& settings, uint64_t length);

// The largest continuation range a pipelined copy takes of the same file.
uint64_t continuation_limit(const RangeTransportSettings& settings);

}  // namespace vez
