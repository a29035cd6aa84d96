/*
 * Tests transport compression: when a body goes out compressed, how the codec setting follows the
 * measured send rate, and how LZ4 and zstd payloads are refused when malformed or when they would
 * decompress past a limit. CompressionState holds the current setting and rate accumulators.
 * compress returns an empty optional when compression does not save enough, and choose takes each
 * frame's byte count and duration and returns true when the setting changed. LZ4 payloads are
 * built by hand so tests can state any size prefix, right or wrong.
 */
#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <random>

#include "testing/test_util.h"
#include "wire/compression.h"

namespace vez {
namespace {

// Deterministic pseudo-random bytes, which barely compress; the seed fixes the content so results
// repeat.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Builds the LZ4 payload layout the decoder reads: a 4-byte little-endian stated size (any value,
// including a wrong one), then a raw LZ4 block of body.
std::vector<uint8_t> lz4_payload(const std::vector<uint8_t>& body, uint32_t stated) {
  std::vector<uint8_t> out(4 + LZ4_compressBound(static_cast<int>(body.size())));
  out[0] = static_cast<uint8_t>(stated);
  out[1] = static_cast<uint8_t>(stated >> 8);
  out[2] = static_cast<uint8_t>(stated >> 16);
  out[3] = static_cast<uint8_t>(stated >> 24);
  int n = LZ4_compress_default(reinterpret_cast<const char*>(body.data()),
                               reinterpret_cast<char*>(out.data() + 4),
                               static_cast<int>(body.size()), static_cast<int>(out.size() - 4));
  // Trims to the prefix plus the bytes LZ4 actually produced.
  out.resize(4 + n);
  return out;
}

TEST(CompressionTest, SendsCompressedOnlyWhenItSavesOnePercent) {
  for (auto setting : {TransportCompression::kLz4, TransportCompression::kZstd1,
                       TransportCompression::kZstd3}) {
    SCOPED_TRACE(transport_compression_name(setting));
    CompressionState state;
    state.set_setting_for_testing(setting);

    // 1000 identical bytes compress far below 990 bytes, the most a 1000-byte body may take and
    // still count as a 1% saving.
    std::vector<uint8_t> text(1000, 'a');
    auto compressed = state.compress(text);
    ASSERT_OK(compressed);
    ASSERT_TRUE(compressed->has_value());
    EXPECT_LE((*compressed)->payload.size(), 990u);
    const uint8_t expected_flags =
        setting == TransportCompression::kLz4 ? kFrameFlagsLz4 : kFrameFlagsZstd;
    EXPECT_EQ((*compressed)->flags, expected_flags);
    std::vector<uint8_t> payload((*compressed)->payload.begin(), (*compressed)->payload.end());
    // Decoding with a 1 MiB limit must restore the text, confirming the flags select the matching
    // decoder.
    auto back = expected_flags == kFrameFlagsLz4 ? decompress_lz4_frame(payload, 1 << 20)
                                                 : decompress_zstd_frame(payload, 1 << 20);
    ASSERT_OK(back);
    EXPECT_EQ(*back, text);

    // Random bytes do not shrink by 1%, so compress succeeds but returns no payload, meaning the
    // body goes plain.
    auto noise = random_bytes(1000, 3);
    auto refused = state.compress(noise);
    ASSERT_OK(refused);
    EXPECT_FALSE(refused->has_value());
  }
}

TEST(CompressionTest, SavingRuleBoundary) {
  // A body that LZ4 shrinks by exactly the required 1% is sent compressed;
  // by one byte less it is not. Find such bodies by mixing noise with runs.
  CompressionState state;
  // Each pass swaps `run` trailing noise bytes for a run of 'z', keeping 1000 bytes in total. The
  // compressed size falls gradually and crosses 990 for some run.
  for (size_t run = 0; run < 60; ++run) {
    auto body = random_bytes(1000 - run, 11);
    body.insert(body.end(), run, 'z');
    auto c = state.compress(body);
    ASSERT_OK(c);
    // The expected size is the 4-byte prefix plus LZ4_compress_fast at acceleration 4, which the
    // test takes as what a default CompressionState produces.
    const size_t lz4_size = [&] {
      std::vector<uint8_t> tmp(LZ4_compressBound(1000));
      return 4 + static_cast<size_t>(LZ4_compress_fast(
                     reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(tmp.data()),
                     1000, static_cast<int>(tmp.size()), 4));
    }();
    // The payload is sent exactly when that size is at most 990: 990 passes, 991 does not.
    EXPECT_EQ(c->has_value(), lz4_size <= 990) << "run " << run << " size " << lz4_size;
  }
}

TEST(CompressionTest, ChooserFollowsTheMeasuredRate) {
  constexpr uint64_t kMiB = 1'048'576;
  // Turns a rate in MiB/s into one 8 MiB frame and its duration of 8 / rate seconds in
  // nanoseconds. For example, 160 MiB/s gives 50,000,000 ns.
  auto rate_frame = [](double mib_per_s) {
    // One frame of 8 MiB taking the time that rate implies.
    const uint64_t bytes = 8 * kMiB;
    return std::pair{bytes, static_cast<uint64_t>(8.0 / mib_per_s * 1e9)};
  };
  struct Case {
    TransportCompression from;
    double rate;
    TransportCompression to;
  };
  // Rows bracket the switching rates from both sides. LZ4 holds at 170 but not at 140, and zstd
  // level 1 moves to LZ4 at 201. This shows the rates for leaving a setting differ by direction
  // and by starting point.
  const Case cases[] = {
      {TransportCompression::kLz4, 170, TransportCompression::kLz4},
      {TransportCompression::kLz4, 140, TransportCompression::kZstd1},
      {TransportCompression::kLz4, 5, TransportCompression::kZstd3},
      {TransportCompression::kZstd1, 201, TransportCompression::kLz4},
      {TransportCompression::kZstd1, 100, TransportCompression::kZstd1},
      {TransportCompression::kZstd1, 5.9, TransportCompression::kZstd3},
      {TransportCompression::kZstd3, 8, TransportCompression::kZstd3},
      {TransportCompression::kZstd3, 11, TransportCompression::kZstd1},
      {TransportCompression::kZstd3, 250, TransportCompression::kLz4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    CompressionState state;
    state.set_setting_for_testing(c.from);
    auto [bytes, ns] = rate_frame(c.rate);
    // choose returns true only when the setting changed, so rows that keep their setting expect
    // false.
    EXPECT_EQ(state.choose(bytes, ns), c.from != c.to);
    EXPECT_EQ(state.setting(), c.to);
  }
}

TEST(CompressionTest, ChooserWaitsForEnoughMeasurement) {
  // A fresh state starts on LZ4, as the check after the first frames confirms.
  CompressionState state;
  EXPECT_FALSE(state.choose(1'000'000, 0));  // zero duration is ignored
  // 70,005 bytes in 50 ms: at least 64 KiB but below 4 MiB and 100 ms.
  EXPECT_FALSE(state.choose(70'005, 50'000'000));
  EXPECT_EQ(state.setting(), TransportCompression::kLz4);
  // The second frame brings the time to 100 ms: 140,010 bytes in 0.1 s is
  // 1.3 MiB/s, so the writer moves to strong compression.
  EXPECT_TRUE(state.choose(70'005, 50'000'000));
  EXPECT_EQ(state.setting(), TransportCompression::kZstd3);
  // The accumulators started again: a small frame decides nothing.
  EXPECT_FALSE(state.choose(1'000, 1'000'000'000));
}

TEST(CompressionTest, Lz4PayloadRefusals) {
  const char* kLimit = "decompressed frame exceeds limit";
  // Three bytes cannot hold the 4-byte size prefix.
  EXPECT_ERROR_TEXT(decompress_lz4_frame(std::vector<uint8_t>{1, 0, 0}, 1 << 20),
                    "missing lz4 size prefix");
  std::vector<uint8_t> body(5000, 'q');
  // A stated size equal to the limit is refused and one byte more headroom accepts it, so the
  // limit is exclusive. The check uses the prefix alone.
  EXPECT_ERROR_TEXT(decompress_lz4_frame(lz4_payload(body, 5000), 5000), kLimit);
  EXPECT_OK(decompress_lz4_frame(lz4_payload(body, 5000), 5001));
  // A stated size of 2^31 is refused even when the caller's limit is UINT64_MAX.
  EXPECT_ERROR_TEXT(decompress_lz4_frame(lz4_payload(body, 0x80000000u), UINT64_MAX), kLimit);
  // A prefix larger than the real output decodes but mismatches. A smaller one makes the LZ4 block
  // decode itself fail, with LZ4's own message.
  EXPECT_ERROR_TEXT(decompress_lz4_frame(lz4_payload(body, 6000), 1 << 20),
                    "lz4 decoded size does not match its prefix");
  EXPECT_ERROR_TEXT(decompress_lz4_frame(lz4_payload(body, 4000), 1 << 20),
                    "Decompression failed. Input invalid or too long?");
  // Cutting 3 bytes breaks the block, and the failure is classed as invalid data.
  auto corrupt = lz4_payload(body, 5000);
  corrupt.resize(corrupt.size() - 3);
  auto r = decompress_lz4_frame(corrupt, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidData);
}

TEST(CompressionTest, ZstdPayloadLimits) {
  std::vector<uint8_t> body(100'000, 'r');
  std::vector<uint8_t> frame(ZSTD_compressBound(body.size()));
  // A one-shot zstd frame records its content size in the header, letting the decoder check the
  // limit before decompressing.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), body.data(), body.size(), 1));
  // A stated size at the limit is refused before any work.
  EXPECT_ERROR_TEXT(decompress_zstd_frame(frame, 100'000), "decompressed frame exceeds limit");
  auto ok = decompress_zstd_frame(frame, 100'001);
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, body);

  // A frame that states no size is stopped as soon as its output reaches
  // the limit.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // With the content-size flag off, the header states no size (confirmed by
  // ZSTD_CONTENTSIZE_UNKNOWN), so the limit must be enforced while output is produced.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::vector<uint8_t> unsized(ZSTD_compressBound(body.size()));
  unsized.resize(ZSTD_compress2(cctx, unsized.data(), unsized.size(), body.data(), body.size()));
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(ZSTD_getFrameContentSize(unsized.data(), unsized.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  // 50,000 is reached halfway through the 100,000-byte output and refused, while a limit of
  // 100,001 lets it through.
  EXPECT_ERROR_TEXT(decompress_zstd_frame(unsized, 50'000), "decompressed frame exceeds limit");
  EXPECT_OK(decompress_zstd_frame(unsized, 100'001));

  // Half a frame and five arbitrary bytes both fail; only the absence of a value is checked.
  auto truncated = frame;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(decompress_zstd_frame(truncated, 1 << 20).has_value());
  EXPECT_FALSE(decompress_zstd_frame(std::vector<uint8_t>{1, 2, 3, 4, 5}, 1 << 20).has_value());
}

}  // namespace
}  // namespace vez
