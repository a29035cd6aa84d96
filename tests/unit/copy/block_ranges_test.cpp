/*
 * Tests the block and range arithmetic used by copies. differing_block_ranges compares per-block
 * digests of source and destination and returns merged byte ranges to send. seed_ranges_outside,
 * single_range_list and total_range_bytes build complements, whole-file ranges and byte totals.
 * reused_seeded_ranges checks digests returned for seeded blocks. range_transport_settings derives
 * request size, stream block and pipeline depths from transport inputs.
 */
#include "copy/block_ranges.h"

#include <gtest/gtest.h>

#include <limits>

namespace vez {
namespace {

// Block size for every case, 10 KiB.
constexpr uint64_t K = 10240;

// Fills every byte with v, so distinct v give distinct digests.
Digest32 digest(uint8_t v) {
  Digest32 d{};
  d.fill(v);
  return d;
}

// Block i covers [i*K, (i+1)*K), clipped to the length. Neighbouring differing blocks merge into
// one range. Every block past the shorter digest list is sent, so one destination digest for three
// blocks gives [K, 3K).
TEST(DifferingBlockRangesTest, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> source;
    std::vector<uint8_t> destination;
    uint64_t length;
    ByteRanges expected;
  };
  const Case cases[] = {
      {"empty file has no blocks", {}, {}, 0, {}},
      {"all equal", {1, 2, 3}, {1, 2, 3}, 3 * K, {}},
      {"middle block differs", {1, 2, 3}, {1, 9, 3}, 3 * K, {{K, 2 * K}}},
      {"adjacent differing blocks merge", {1, 2, 3}, {7, 8, 3}, 3 * K, {{0, 2 * K}}},
      {"short last block ends at the length", {1, 2, 3}, {1, 2, 4}, 2 * K + 5, {{2 * K, 2 * K + 5}}},
      {"fewer destination digests send the rest", {1, 2, 3}, {1}, 3 * K, {{K, 3 * K}}},
      {"fewer source digests send the rest", {1}, {1, 2, 3}, 3 * K, {{K, 3 * K}}},
      {"separate ranges stay apart", {1, 2, 3, 4}, {0, 2, 0, 4}, 4 * K, {{0, K}, {2 * K, 3 * K}}},
  };
  for (const Case& c : cases) {
    std::vector<Digest32> s, d;
    for (uint8_t v : c.source) s.push_back(digest(v));
    for (uint8_t v : c.destination) d.push_back(digest(v));
    EXPECT_EQ(differing_block_ranges(s, d, K, c.length), c.expected) << c.name;
  }
}

// Returns the parts of [0, length) outside the given ranges. 25*1024 is 25600, which is 2K+5120,
// so the last block is short.
TEST(SeedRangesTest, GapsAndTail) {
  EXPECT_EQ(seed_ranges_outside({}, 3 * K), (ByteRanges{{0, 3 * K}}));
  EXPECT_EQ(seed_ranges_outside({{K, 2 * K}}, 3 * K), (ByteRanges{{0, K}, {2 * K, 3 * K}}));
  EXPECT_EQ(seed_ranges_outside({{0, 3 * K}}, 3 * K), ByteRanges{});
  EXPECT_EQ(seed_ranges_outside({{0, K}, {2 * K, 25 * 1024}}, 25 * 1024), (ByteRanges{{K, 2 * K}}));
  EXPECT_EQ(single_range_list(0), ByteRanges{});
  EXPECT_EQ(single_range_list(7), (ByteRanges{{0, 7}}));
  EXPECT_EQ(total_range_bytes({{0, 5}, {10, 12}}), 7u);
}

// Returned digests pair in order with the seeded blocks 0 and 2. When both match, only block 1,
// [K, 2K), is left to send. When block 2 mismatches, [2K, 25600) joins [K, 2K) to give [K, 25600).
TEST(ReusedSeededRangesTest, PairsDigestsWithTheSeededBlocks) {
  // Seed ranges over blocks 0 and 2 of a 3-block file; block 1 differed.
  std::vector<Digest32> source = {digest(1), digest(2), digest(3)};
  ByteRanges seed = {{0, K}, {2 * K, 25 * 1024}};
  auto reused = reused_seeded_ranges(source, seed, {digest(1), digest(3)}, K, 25 * 1024);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(*reused, (ByteRanges{{K, 2 * K}}));

  // A seeded block whose digest differs after all is sent too.
  reused = reused_seeded_ranges(source, seed, {digest(1), digest(9)}, K, 25 * 1024);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(*reused, (ByteRanges{{K, 25 * 1024}}));

  // The destination stopped early (a shorter basis): the unpaired block goes.
  reused = reused_seeded_ranges(source, seed, {digest(1)}, K, 25 * 1024);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(*reused, (ByteRanges{{K, 25 * 1024}}));

  // More returned digests than seeded blocks is an error.
  auto too_many = reused_seeded_ranges(source, seed, {digest(1), digest(3), digest(3)}, K,
                                       25 * 1024);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().to_string(), "too many seeded block hashes");
}

// With both ends remote and a 4 MiB default, the stream block is half the request and both depths
// are 4. The window is 4 × 4 MiB = 16 MiB, and only longer ranges use the read stream.
TEST(RangeTransportTest, RequestSizesDepthsAndStreams) {
  const uint64_t R = 4194304;
  RangeTransportInputs remote;
  remote.default_request_size = R;
  remote.source_remote = true;
  remote.destination_remote = true;
  RangeTransportSettings s = range_transport_settings(remote);
  EXPECT_EQ(s.request_size, R);
  EXPECT_EQ(s.stream_block, 2097152u);
  EXPECT_EQ(s.read_depth, 4u);
  EXPECT_EQ(s.write_depth, 4u);
  // Exactly one request window goes by ordinary requests, one byte more streams.
  EXPECT_FALSE(range_uses_read_stream(s, 4 * R));
  EXPECT_TRUE(range_uses_read_stream(s, 4 * R + 1));
  EXPECT_EQ(continuation_limit(s), 4 * R);

  // A local source reads with depth 1, never streams and has no continuation limit.
  RangeTransportInputs local = remote;
  local.source_remote = false;
  local.local_copy = true;
  s = range_transport_settings(local);
  EXPECT_EQ(s.read_depth, 1u);
  EXPECT_EQ(s.write_depth, 4u);
  EXPECT_FALSE(range_uses_read_stream(s, 100 * R));
  EXPECT_EQ(continuation_limit(s), std::numeric_limits<uint64_t>::max());

  // An explicit pipeline depth sets the read depth, and a 100-request range then stays off the
  // read stream.
  RangeTransportInputs depth = remote;
  depth.pipeline_depth = 7;
  s = range_transport_settings(depth);
  EXPECT_EQ(s.read_depth, 7u);
  EXPECT_FALSE(range_uses_read_stream(s, 100 * R));

  // On the streaming path the stream block follows a 512-byte request size, and even a 1-byte
  // range streams.
  RangeTransportInputs small = remote;
  small.request_size = 512;
  small.path = RangeTransportInputs::Path::kStreaming;
  s = range_transport_settings(small);
  EXPECT_EQ(s.stream_block, 512u);
  EXPECT_TRUE(range_uses_read_stream(s, 1));

  // A paced request is bandwidth × 125 ms with a 512-byte floor and capped at the default.
  // 80,000,000 B/s gives 10,000,000, which is capped to 4,194,304. With average pacing and
  // restriction, 8000 B/s gives 1000.
  RangeTransportInputs paced = remote;
  paced.bandwidth = 1000;
  s = range_transport_settings(paced);
  EXPECT_EQ(s.request_size, 512u);  // 1000 B/s x 125 ms is below 512
  paced.bandwidth = 80000000;
  s = range_transport_settings(paced);
  EXPECT_EQ(s.request_size, 10000000u > R ? R : 10000000u);
  paced.average_pacing = true;
  paced.restricted = true;
  paced.bandwidth = 8000;
  s = range_transport_settings(paced);
  EXPECT_EQ(s.request_size, 1000u);
}

}  // namespace
}  // namespace vez
