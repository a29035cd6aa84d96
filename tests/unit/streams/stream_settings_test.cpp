#include "cli/stream_controls.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace vez {
namespace {

// A descriptor copy's record with the given option texts, parsed the way
// the front end parses them before it asks about the stream controls.
NativeInvocation with_options(std::vector<std::string> tuning, std::vector<std::string> limits,
                              std::vector<std::string> integrity, bool s3) {
  NativeInvocation inv;
  inv.performance_tuning = std::move(tuning);
  if (!inv.performance_tuning.empty()) {
    auto parsed = parse_performance_tuning_option(inv.performance_tuning);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
    if (parsed) inv.tuning = *parsed;
  }
  for (const std::string& text : limits) {
    auto parsed = parse_resource_limits(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
    if (!parsed) continue;
    inv.limits = *parsed;
    if (parsed->bandwidth) inv.bwlimit_bytes = *parsed->bandwidth == "0" ? 0 : 1048576;
  }
  for (const std::string& text : integrity) {
    auto parsed = parse_integrity_checking(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
    if (!parsed) continue;
    inv.integrity = *parsed;
    inv.transfer_hash = chosen_hash(parsed->transfer);
  }
  if (s3) inv.s3_target = S3Options{};
  return inv;
}

TEST(ValidateStreamCopyControls, TuningRefusals) {
  const struct {
    std::vector<std::string> tuning, limits;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"workers=4,request-size=1M"}, {}, ""},
      {{"pipeline-depth=4"}, {}, ""},
      {{"copy-path=streaming,pipeline-depth=4"},
       {},
       "--performance-tuning streaming copy paths cannot be combined with pipeline-depth"},
      {{"copy-path=auto-streaming", "pipeline-depth=2"},
       {},
       "--performance-tuning streaming copy paths cannot be combined with pipeline-depth"},
      {{"bw-pacing=average"},
       {"bandwidth=0"},
       "--performance-tuning bw-pacing requires a nonzero resource-limits bandwidth"},
      {{"bw-pacing=50ms"}, {"bandwidth=1M"}, ""},
      {{"copy-path=ranges,batch-files=8"},
       {},
       "--performance-tuning range copy paths cannot be combined with batch controls"},
      {{"copy-path=streaming,batch-bytes=1M"},
       {},
       "--performance-tuning range copy paths cannot be combined with batch controls"},
      {{"copy-path=auto-streaming,batch-files=8"},
       {},
       "performance control copy-path is not supported with this descriptor copy: streams "
       "transfer one object without file comparison or small-file batching; S3 uses its part "
       "controls"},
      {{"workers=2", "comparison-block-size=1M"},
       {},
       "performance control comparison-block-size is not supported with this descriptor copy: "
       "streams transfer one object without file comparison or small-file batching; S3 uses its "
       "part controls"},
  };
  for (const auto& c : cases) {
    NativeInvocation inv = with_options(c.tuning, c.limits, {}, false);
    if (c.error.empty()) {
      EXPECT_OK(validate_stream_copy_controls(inv));
    } else {
      EXPECT_ERROR_TEXT(validate_stream_copy_controls(inv), c.error);
    }
  }
}

TEST(ValidateStreamCopyControls, S3KeysOnlyWithS3AndPartClamp) {
  NativeInvocation local = with_options({"workers=2"}, {}, {}, false);
  EXPECT_OK(validate_stream_copy_controls(local));
  NativeInvocation s3 = with_options({"s3-requests=8"}, {"s3-parts-per-object=4"}, {}, true);
  ASSERT_OK(validate_stream_copy_controls(s3));
  EXPECT_EQ(s3.s3_target->part_workers, 4u);
  NativeInvocation requests = with_options({"s3-requests=8"}, {"s3-requests=6"}, {}, true);
  ASSERT_OK(validate_stream_copy_controls(requests));
  EXPECT_EQ(requests.s3_target->part_workers, 6u);
  NativeInvocation untouched = with_options({}, {}, {}, true);
  ASSERT_OK(validate_stream_copy_controls(untouched));
  EXPECT_EQ(untouched.s3_target->part_workers, 64u);
}

TEST(ValidateStreamCopyControls, IntegrityChecks) {
  NativeInvocation compare = with_options({}, {}, {"compare=sha256"}, false);
  EXPECT_ERROR_TEXT(validate_stream_copy_controls(compare),
                    "descriptor copies always transfer the selected bytes; content comparison is "
                    "not supported");
  NativeInvocation size_mtime = with_options({}, {}, {"compare=size-mtime,transfer=md5"}, false);
  EXPECT_OK(validate_stream_copy_controls(size_mtime));
  NativeInvocation s3_verify = with_options({}, {}, {"compare=size-mtime,transfer=md5"}, true);
  EXPECT_ERROR_TEXT(validate_stream_copy_controls(s3_verify),
                    "extra S3 stream verification is not supported: raw objects have no vez hash "
                    "metadata (provider checksums remain enabled)");
  NativeInvocation s3_off = with_options({}, {}, {"transfer=off"}, true);
  EXPECT_OK(validate_stream_copy_controls(s3_off));
}

}  // namespace
}  // namespace vez
