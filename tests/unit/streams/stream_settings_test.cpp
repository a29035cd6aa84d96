/*
 * Tests check_stream_copy_controls, which refuses --performance-tuning, resource-limit and
 * integrity settings that a descriptor copy cannot honour and, when an S3 side is given, sets its
 * part_workers. settings_with builds a StreamCopySettings from plain options as the front end
 * would: it parses the tuning texts into a record and also lists every key written. check wraps
 * that with an optional S3Options. Errors are compared as exact text, so any change to a message
 * must be made here too.
 */
#include "streams/stream_settings.h"

#include <gtest/gtest.h>

#include "base/value_text.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// The settings of a stream copy with the given --performance-tuning texts,
// parsed as the front end parses them, and the other figures as given.
struct Options {
  std::vector<std::string> tuning;
  uint64_t bandwidth = 0;
  std::optional<uint64_t> s3_requests, s3_parts_per_object;  // --resource-limits
  bool compares_content = false, transfer_check = false;     // --integrity-checking
};

// The parsed record and the key list both come from o.tuning. A parse failure fails the test but
// still returns settings with the default tuning, so the caller's own expectation still runs on
// them.
StreamCopySettings settings_with(const Options& o) {
  StreamCopySettings s;
  if (!o.tuning.empty()) {
    auto parsed = parse_performance_tuning_option(o.tuning);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
    if (parsed) s.tuning = *parsed;
  }
  // Keys are collected even when parsing failed, one entry per piece of each text, in the order
  // written across all texts.
  for (const std::string& text : o.tuning) {
    for (const KeyValuePiece& piece : split_key_value_pieces(text)) {
      s.tuning_keys.emplace_back(piece.key);
    }
  }
  s.bandwidth = o.bandwidth;
  s.s3_request_limit = o.s3_requests;
  s.s3_parts_per_object_limit = o.s3_parts_per_object;
  s.compares_content = o.compares_content;
  s.transfer_check = o.transfer_check;
  return s;
}

Status check(const Options& o, bool s3) {
  std::optional<S3Options> side;
  // An engaged S3Options stands for an S3 side, and nullopt for a plain stream.
  if (s3) side = S3Options{};
  return check_stream_copy_controls(settings_with(o), side);
}

// Every case is checked without an S3 side, and an empty error means the case must be accepted.
// The auto-streaming case with pipeline-depth in a separate text shows that the refusals look at
// keys joined across texts.
TEST(CheckStreamCopyControls, TuningRefusals) {
  const struct {
    Options options;
    std::string error;  // empty: accepted
  } cases[] = {
      {{.tuning = {"workers=4,request-size=1M"}}, ""},
      {{.tuning = {"pipeline-depth=4"}}, ""},
      {{.tuning = {"copy-path=streaming,pipeline-depth=4"}},
       "--performance-tuning streaming copy paths cannot be combined with pipeline-depth"},
      {{.tuning = {"copy-path=auto-streaming", "pipeline-depth=2"}},
       "--performance-tuning streaming copy paths cannot be combined with pipeline-depth"},
      {{.tuning = {"bw-pacing=average"}, .bandwidth = 0},
       "--performance-tuning bw-pacing requires a nonzero resource-limits bandwidth"},
      {{.tuning = {"bw-pacing=50ms"}, .bandwidth = 1048576}, ""},
      {{.tuning = {"copy-path=ranges,batch-files=8"}},
       "--performance-tuning range copy paths cannot be combined with batch controls"},
      {{.tuning = {"copy-path=streaming,batch-bytes=1M"}},
       "--performance-tuning range copy paths cannot be combined with batch controls"},
      {{.tuning = {"copy-path=auto-streaming,batch-files=8"}},
       "performance control copy-path is not supported with this descriptor copy: streams "
       "transfer one object without file comparison or small-file batching; S3 uses its part "
       "controls"},
      {{.tuning = {"workers=2", "comparison-block-size=1M"}},
       "performance control comparison-block-size is not supported with this descriptor copy: "
       "streams transfer one object without file comparison or small-file batching; S3 uses its "
       "part controls"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_OK(check(c.options, false));
    } else {
      EXPECT_ERROR_TEXT(check(c.options, false), c.error);
    }
  }
}

// The expected part_workers trace the clamp. s3-parts-per-object 4 lowers s3-requests 8 to 4, and
// a request limit of 6 lowers it to 6. With no limits, 8 is kept, and with no tuning at all the
// value is 64.
TEST(CheckStreamCopyControls, S3KeysOnlyWithS3AndPartClamp) {
  EXPECT_OK(check({.tuning = {"workers=2"}}, false));
  const struct {
    Options options;
    uint64_t part_workers;
  } cases[] = {
      {{.tuning = {"s3-requests=8"}, .s3_parts_per_object = 4}, 4},
      {{.tuning = {"s3-requests=8"}, .s3_requests = 6}, 6},
      {{.tuning = {"s3-requests=8"}}, 8},
      {{}, 64},
  };
  for (const auto& c : cases) {
    // The clamp is read from s3 after the call, so check_stream_copy_controls must write it into
    // the object passed in.
    std::optional<S3Options> s3 = S3Options{};
    ASSERT_OK(check_stream_copy_controls(settings_with(c.options), s3));
    EXPECT_EQ(s3->part_workers, c.part_workers);
  }
}

// Content comparison is refused without S3. The transfer check is accepted without S3 but refused
// with it, and empty settings pass with S3.
TEST(CheckStreamCopyControls, IntegrityChecks) {
  EXPECT_ERROR_TEXT(check({.compares_content = true}, false),
                    "descriptor copies always transfer the selected bytes; content comparison is "
                    "not supported");
  EXPECT_OK(check({.transfer_check = true}, false));
  EXPECT_ERROR_TEXT(check({.transfer_check = true}, true),
                    "extra S3 stream verification is not supported: raw objects have no vez hash "
                    "metadata (provider checksums remain enabled)");
  EXPECT_OK(check({}, true));
}

}  // namespace
}  // namespace vez
