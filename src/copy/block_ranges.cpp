// Block reuse compares fixed-size blocks by their 32-byte digests: equal
// digests mean the destination already holds the block, anything else
// (a differing digest, a block one side has no digest for) is sent. After
// a seed from the retained final file the destination answers only for the
// blocks it seeded, in order, so the digests are paired with the blocks of
// the seed ranges before they are compared.
#include "copy/block_ranges.h"

#include <algorithm>
#include <limits>

namespace vez {
namespace {

// Merges a block with the previous range when they touch. For example, [0,4096) followed by
// [4096,8192) becomes [0,8192). Callers add blocks in ascending order.
void add_block(ByteRanges& out, uint64_t start, uint64_t end) {
  if (!out.empty() && out.back().second == start) {
    out.back().second = end;
  } else {
    out.emplace_back(start, end);
  }
}

// For example, a=10000 and b=4096 gives 2+1=3. b must be nonzero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Caps the streamed block at 2097152 bytes, but only when no request-size override is given.
constexpr uint64_t kMaxStreamBlock = 2097152;

}  // namespace

ByteRanges single_range_list(uint64_t size) {
  // An empty file gets no ranges, so nothing is sent.
  if (size == 0) return {};
  return {{0, size}};
}

ByteRanges differing_block_ranges(const std::vector<Digest32>& source,
                                  const std::vector<Digest32>& destination, uint64_t block_size,
                                  uint64_t length) {
  ByteRanges out;
  for (uint64_t j = 0; j < ceil_div(length, block_size); ++j) {
    // A block missing a digest on either side is sent. For example, length 10000 with block 4096
    // gives three blocks, the last being [8192,10000).
    bool equal = j < source.size() && j < destination.size() && source[j] == destination[j];
    if (!equal) add_block(out, j * block_size, std::min(length, (j + 1) * block_size));
  }
  return out;
}

ByteRanges seed_ranges_outside(const ByteRanges& ranges, uint64_t length) {
  ByteRanges out;
  uint64_t at = 0;
  for (const auto& [start, end] : ranges) {
    // at tracks the furthest end seen, so overlapping ranges never produce a reversed gap. For
    // example, [(100,200)] with length 300 gives [(0,100),(200,300)].
    if (start > at) out.emplace_back(at, start);
    at = std::max(at, end);
  }
  if (at < length) out.emplace_back(at, length);
  return out;
}

Result<ByteRanges> reused_seeded_ranges(const std::vector<Digest32>& source,
                                        const ByteRanges& seed,
                                        const std::vector<Digest32>& hashes, uint64_t block_size,
                                        uint64_t length) {
  uint64_t seeded_blocks = 0;
  for (const auto& [start, end] : seed) seeded_blocks += ceil_div(end - start, block_size);
  // Each seed range counts its own blocks by its length. More hashes than seeded blocks cannot be
  // paired, so the answer is refused.
  if (hashes.size() > seeded_blocks) return fail("too many seeded block hashes");
  // block index -> position of its digest in `hashes`
  std::vector<std::pair<uint64_t, size_t>> paired;
  size_t next = 0;
  for (const auto& [start, end] : seed) {
    // Hashes are given out in range order until they run out. Blocks past that point stay
    // unpaired, so they are sent.
    for (uint64_t i = start / block_size; i < ceil_div(end, block_size) && next < hashes.size();
         ++i) {
      paired.emplace_back(i, next++);
    }
  }
  // Sorting by block index lets a single forward pass pair them with the block loop. If a block
  // index appears twice, its first sorted pair is the one compared.
  std::sort(paired.begin(), paired.end());
  ByteRanges out;
  size_t p = 0;
  for (uint64_t i = 0; i < ceil_div(length, block_size); ++i) {
    while (p < paired.size() && paired[p].first < i) ++p;
    bool reused = i < source.size() && p < paired.size() && paired[p].first == i &&
                  hashes[paired[p].second] == source[i];
    if (!reused) add_block(out, i * block_size, std::min(length, i * block_size + block_size));
  }
  return out;
}

uint64_t total_range_bytes(const ByteRanges& ranges) {
  uint64_t total = 0;
  for (const auto& [start, end] : ranges) total += end - start;
  return total;
}

RangeTransportSettings range_transport_settings(const RangeTransportInputs& in) {
  using Path = RangeTransportInputs::Path;
  RangeTransportSettings s;
  uint64_t r = in.request_size.value_or(in.default_request_size);
  if (in.bandwidth > 0) {
    if (!in.average_pacing) {
      uint64_t per_interval =
          in.bandwidth > std::numeric_limits<uint64_t>::max() / std::max<uint64_t>(1, in.pacing_interval_ms)
              ? std::numeric_limits<uint64_t>::max()
              : in.bandwidth * in.pacing_interval_ms / 1000;
      // For example, 1,000,000 B/s with a 125 ms interval gives 125000 bytes per interval, and the
      // request is capped there with a floor of 512. The overflow guard saturates instead of
      // wrapping.
      r = std::min(r, std::max<uint64_t>(512, per_interval));
    }
    // With restricted set, a request is at most an eighth of a second's bandwidth, with a floor of
    // 512.
    if (in.restricted) r = std::min(r, std::max<uint64_t>(512, in.bandwidth / 8));
  }
  s.request_size = std::max<uint64_t>(1, r);
  s.stream_block = in.request_size ? s.request_size : std::min(s.request_size, kMaxStreamBlock);
  // A default depth of 4 applies only to a remote side; a local side keeps one request in flight.
  s.read_depth = in.source_remote ? in.pipeline_depth.value_or(4) : 1;
  s.write_depth = in.destination_remote ? in.pipeline_depth.value_or(4) : 1;
  // 4 * request_size is used below, and an overflowing product disables streams.
  bool window_overflows = s.request_size > std::numeric_limits<uint64_t>::max() / 4;
  s.always_stream = in.path == Path::kStreaming || in.path == Path::kAutoStreaming;
  s.force_ordinary = in.path == Path::kRanges || in.pipeline_depth.has_value() || in.local_copy ||
                     window_overflows;
  return s;
}

bool range_uses_read_stream(const RangeTransportSettings& s, uint64_t length) {
  if (s.always_stream) return true;
  if (s.force_ordinary) return false;
  // A range streams once it exceeds four requests. For example, with 1 MiB requests, ranges over 4
  // MiB are streamed.
  return 4 * s.request_size < length;
}

uint64_t continuation_limit(const RangeTransportSettings& s) {
  // Without streams there is no continuation cap.
  if (s.force_ordinary) return std::numeric_limits<uint64_t>::max();
  return 4 * s.request_size;
}

}  // namespace vez
