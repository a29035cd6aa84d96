/*
 * Tests parse_performance_tuning and its canonical text form, the option wrapper that joins
 * repeated --performance-tuning texts, and parse_size_in_bounds. It also tests the helpers that
 * derive a request size, a streaming block size and a pipeline-depth description from a tuning
 * record and an optional bandwidth limiter. Accepted texts must format to a fixed form that parses
 * back to an equal record. Refusals are compared as exact messages.
 */
#include "tune/transfer_tuning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bwlimit/bwlimit.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Formatting drops leading zeros and plus signs and writes durations in ms, for example 10s as
// 10000ms. Sizes are written in bytes, with K, M and G as powers of 1024: 64K is 65536 and 5M is
// 5242880. Keys come out in the record's own order rather than as written, so pipeline-depth
// precedes copy-path. Spaces around a size and a lower-case suffix are accepted, as " 5g " gives
// 5368709120, while "workers= 8" is refused below.
TEST(ParsePerformanceTuning, AcceptedTextsAndTheirTextForm) {
  const struct {
    std::string text;
    std::string formatted;
  } cases[] = {
      {"workers=8,s3-objects=2", "workers=8,s3-objects=2"},
      {"workers=08", "workers=8"},
      {"workers=+8", "workers=8"},
      {"s3-retries=0", "s3-retries=0"},
      {"s3-retries=100", "s3-retries=100"},
      {"bw-pacing=10s", "bw-pacing=10000ms"},
      {"bw-pacing=1ms", "bw-pacing=1ms"},
      {"bw-pacing=1s", "bw-pacing=1000ms"},
      {"bw-pacing=average", "bw-pacing=average"},
      {"copy-path=auto-streaming,pipeline-depth=64", "pipeline-depth=64,copy-path=auto-streaming"},
      {"comparison-block-size=64K,request-size=512,split-min-size=1G",
       "comparison-block-size=65536,request-size=512,split-min-size=1073741824"},
      {"s3-part-size=5M,s3-parts-per-object=1024,s3-requests=65536,batch-files=4096,"
       "batch-bytes=64M",
       "s3-requests=65536,s3-parts-per-object=1024,s3-part-size=5242880,batch-files=4096,"
       "batch-bytes=67108864"},
      {"s3-part-size= 5g ", "s3-part-size=5368709120"},
  };
  for (const auto& c : cases) {
    auto tuning = parse_performance_tuning(c.text);
    ASSERT_OK(tuning);
    EXPECT_EQ(format_transfer_tuning(*tuning), c.formatted) << c.text;
    // The text form reads back to the same record.
    auto again = parse_performance_tuning(c.formatted);
    ASSERT_OK(again);
    EXPECT_EQ(*again, *tuning) << c.text;
  }
  // An empty record formats as an empty string.
  EXPECT_EQ(format_transfer_tuning(TransferTuning{}), "");
}

// An empty piece anywhere, whether trailing, alone or between two commas, is reported with nothing
// after "got". Keys match exactly, so a capital letter or a trailing space makes the key unknown.
// workers=4,workers=x reports the bad value rather than a duplicate, so the second piece's value
// is checked before the repeat is noticed. 20 digits overflow and are reported as not an integer.
// 4KB is refused because the suffix is more than one letter, and 1m is refused because only ms and
// s are units.
TEST(ParsePerformanceTuning, Refusals) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"workers=8,", "expected a tuning KEY=VALUE pair, got ; see --help-all"},
      {"", "expected a tuning KEY=VALUE pair, got ; see --help-all"},
      {"workers=1,,s3-retries=1", "expected a tuning KEY=VALUE pair, got ; see --help-all"},
      {"workers", "expected a tuning KEY=VALUE pair, got workers; see --help-all"},
      {"Workers=8", "unknown tuning option Workers; see --help-all"},
      {"workers =8", "unknown tuning option workers ; see --help-all"},
      {"threads=8", "unknown tuning option threads; see --help-all"},
      {"workers=-8", "workers must be an integer"},
      {"workers=", "workers must be an integer"},
      {"workers=+", "workers must be an integer"},
      {"workers= 8", "workers must be an integer"},
      {"workers=99999999999999999999", "workers must be an integer"},
      {"workers=0", "workers must be between 1 and 65536"},
      {"workers=65537", "workers must be between 1 and 65536"},
      {"s3-parts-per-object=1025", "s3-parts-per-object must be between 1 and 1024"},
      {"pipeline-depth=65", "pipeline-depth must be between 1 and 64"},
      {"workers=4,workers=4", "duplicate tuning option workers"},
      {"workers=4,workers=x", "workers must be an integer"},
      {"s3-retries=101", "s3-retries must be 0..100"},
      {"s3-retries=-1", "s3-retries must be 0..100"},
      {"s3-retries=", "s3-retries must be 0..100"},
      {"bw-pacing=0ms", "bw-pacing interval must be between 1ms and 10s"},
      {"bw-pacing=10001ms", "bw-pacing interval must be between 1ms and 10s"},
      {"bw-pacing=11s", "bw-pacing interval must be between 1ms and 10s"},
      {"bw-pacing=ms", "bw-pacing interval must be between 1ms and 10s"},
      {"bw-pacing=-1ms", "bw-pacing interval must be between 1ms and 10s"},
      {"bw-pacing=1m", "bw-pacing needs average or an integer interval with ms or s units"},
      {"bw-pacing=", "bw-pacing needs average or an integer interval with ms or s units"},
      {"bw-pacing=Average", "bw-pacing needs average or an integer interval with ms or s units"},
      {"split-min-size=0", "split-min-size must be between 1 and 1073741824 bytes"},
      {"comparison-block-size=65535",
       "comparison-block-size must be between 65536 and 67108864 bytes"},
      {"comparison-block-size=4KB", "comparison-block-size: bad size suffix in 4KB"},
      {"s3-part-size=6G", "s3-part-size must be between 5242880 and 5368709120 bytes"},
      {"request-size=511", "request-size must be between 512 and 67108864 bytes"},
      {"copy-path=Auto", "copy-path must be auto, ranges, streaming or auto-streaming"},
      {"copy-path=auto,copy-path=ranges", "duplicate tuning option copy-path"},
  };
  for (const auto& c : cases) {
    EXPECT_ERROR_TEXT(parse_performance_tuning(c.text), c.message);
  }
}

// Two occurrences parse to the same record as one comma-joined text. Errors from the option
// wrapper carry the "invalid --performance-tuning: " prefix. batch-files counts as a key other
// than workers, and neither key counts as an S3 key.
TEST(ParsePerformanceTuning, OptionJoinsOccurrencesAndNamesTheOption) {
  const std::vector<std::string> two = {"workers=2", "batch-files=8"};
  auto joined = parse_performance_tuning_option(two);
  ASSERT_OK(joined);
  EXPECT_EQ(*joined, *parse_performance_tuning("workers=2,batch-files=8"));
  EXPECT_TRUE(joined->any_key_besides_workers());
  EXPECT_FALSE(joined->any_s3_key());

  const std::vector<std::string> repeated = {"workers=4", "workers=x"};
  EXPECT_ERROR_TEXT(parse_performance_tuning_option(repeated),
                    "invalid --performance-tuning: workers must be an integer");
  const std::vector<std::string> pacing = {"bw-pacing=10001ms"};
  EXPECT_ERROR_TEXT(parse_performance_tuning_option(pacing),
                    "invalid --performance-tuning: bw-pacing interval must be between 1ms and 10s");
}

// Without a label, the range error is bare and a malformed size reads "bad size" plus the text.
// With a label, both are prefixed by the label and a colon. 64M is 67108864, which is accepted at
// the inclusive upper bound.
TEST(ParseSizeInBounds, LabelIsContextAndPrefix) {
  EXPECT_ERROR_TEXT(parse_size_in_bounds("65535", std::nullopt, 65536, 67108864),
                    "must be between 65536 and 67108864 bytes");
  EXPECT_ERROR_TEXT(parse_size_in_bounds("1..5", std::nullopt, 1, 2), "bad size 1..5");
  EXPECT_ERROR_TEXT(parse_size_in_bounds("1..5", "batch-bytes", 1, 2),
                    "batch-bytes: bad size 1..5");
  auto ok = parse_size_in_bounds("64M", std::nullopt, 65536, 67108864);
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, 67108864u);
}

// At 102400 B/s, an eighth of a second is 12800 bytes, which replaces the 4 MiB base. At 1024 B/s,
// that eighth is 128 bytes and is raised to the 512 minimum. At 1 GiB/s the eighth is 128 MiB, so
// a 4 MiB base is kept, while a 256 MiB base with the last flag true is cut to 128 MiB.
TEST(EffectiveRequestSize, LimiterAndReceiverCaps) {
  TransferTuning none;
  const uint64_t four_mib = 4u << 20;
  EXPECT_EQ(effective_request_size(none, four_mib, nullptr, false), four_mib);
  BandwidthLimiter slow(102400);  // 100 KiB/s: 125 ms is 12800 bytes
  EXPECT_EQ(effective_request_size(none, four_mib, &slow, false), 12800u);
  EXPECT_EQ(effective_request_size(none, four_mib, &slow, true), 12800u);
  BandwidthLimiter tiny(1024);  // 125 ms is 128 bytes, raised to 512
  EXPECT_EQ(effective_request_size(none, four_mib, &tiny, false), 512u);
  EXPECT_EQ(effective_request_size(none, four_mib, &tiny, true), 512u);
  BandwidthLimiter fast(1u << 30);
  EXPECT_EQ(effective_request_size(none, four_mib, &fast, false), four_mib);
  EXPECT_EQ(effective_request_size(none, 256u << 20, &fast, true), (1u << 30) / 8);

  // With average pacing and request-size 1M, the flag false gives the set 1 MiB and the flag true
  // still caps it at 12800. A 1 s interval takes a full second of the rate, 102400 bytes. A rate
  // near UINT64_MAX still yields the 4 MiB base.
  TransferTuning average = *parse_performance_tuning("bw-pacing=average,request-size=1M");
  EXPECT_EQ(effective_request_size(average, four_mib, &slow, false), 1u << 20);
  EXPECT_EQ(effective_request_size(average, four_mib, &slow, true), 12800u);
  TransferTuning second = *parse_performance_tuning("bw-pacing=1s");
  EXPECT_EQ(effective_request_size(second, four_mib, &slow, false), 102400u);
  BandwidthLimiter huge(UINT64_MAX / 1024 * 1024);
  EXPECT_EQ(effective_request_size(second, four_mib, &huge, false), four_mib);
}

// Without request-size, the streaming block is 2 MiB whatever the 4 MiB base. A 100 KiB/s limiter
// caps it to the same 12800 bytes. request-size=8M is used even though it exceeds the base.
TEST(EffectiveStreamingBlockSize, TwoMiBUnlessRequestSizeIsSet) {
  TransferTuning none;
  EXPECT_EQ(effective_streaming_block_size(none, 4u << 20, nullptr, false), 2u << 20);
  BandwidthLimiter slow(102400);
  EXPECT_EQ(effective_streaming_block_size(none, 4u << 20, &slow, false), 12800u);
  TransferTuning big = *parse_performance_tuning("request-size=8M");
  EXPECT_EQ(effective_streaming_block_size(big, 4u << 20, nullptr, false), 8u << 20);
}

// The default depth is 4. Here 16777216 is 4 times the 4 MiB base. The streaming note is dropped
// when the second argument is true, when the base is 2^62, when a depth is set, or when copy-path
// is ranges. copy-path=streaming reports the depth as unused.
TEST(DescribePipelineDepthSetting, Forms) {
  EXPECT_EQ(describe_pipeline_depth_setting(TransferTuning{}, false, 4u << 20),
            "4(ordinary ranges only; streaming above 16777216 bytes)");
  EXPECT_EQ(describe_pipeline_depth_setting(TransferTuning{}, true, 4u << 20),
            "4(ordinary ranges only)");
  EXPECT_EQ(describe_pipeline_depth_setting(TransferTuning{}, false, uint64_t{1} << 62),
            "4(ordinary ranges only)");
  EXPECT_EQ(describe_pipeline_depth_setting(*parse_performance_tuning("pipeline-depth=9"), false,
                                            4u << 20),
            "9(ordinary ranges only)");
  EXPECT_EQ(describe_pipeline_depth_setting(*parse_performance_tuning("copy-path=ranges"), false,
                                            4u << 20),
            "4(ordinary ranges only)");
  EXPECT_EQ(describe_pipeline_depth_setting(*parse_performance_tuning("copy-path=streaming"), false,
                                            4u << 20),
            "unused(streaming)");
}

}  // namespace
}  // namespace vez
