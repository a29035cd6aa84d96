// The rules of server-side copies: copy-source naming, part plans and the
// single/multipart threshold, the same-bucket overlap check, the unchanged
// test's head and checksum comparisons, and the tag header.
#include "s3/server_copy.h"

#include <gtest/gtest.h>

#include "base/byte_units.h"
#include "fake_s3.h"

namespace vez {
namespace {

// Five GiB, the largest size the cases expect to copy in one request.
constexpr uint64_t k5GiB = 5368709120;

using testing::head_response;

// The bucket stays unencoded while the key is percent-encoded, slashes and non-ASCII bytes
// included. Only letters, digits and - . _ ~ pass unchanged. A set version adds an encoded
// versionId query.
TEST(ServerCopySource, PercentEncodesEverythingButUnreservedBytes) {
  struct Case {
    std::string bucket, key;
    std::optional<std::string> version;
    std::string want;
  } cases[] = {
      {"src", "a/b c", std::nullopt, "src/a%2Fb%20c"},
      {"src", "photos/a b.jpg", std::nullopt, "src/photos%2Fa%20b.jpg"},
      {"b.1", "x~y_z-.", std::nullopt, "b.1/x~y_z-."},
      {"src", "caf\xc3\xa9+%", std::nullopt, "src/caf%C3%A9%2B%25"},
      {"src", "k", "v1/+=", "src/k?versionId=v1%2F%2B%3D"},
  };
  for (const Case& c : cases) {
    S3ObjectInfo info;
    info.key = c.key;
    info.version_id = c.version;
    EXPECT_EQ(s3_copy_source_value(c.bucket, info), c.want) << c.key;
  }
}

// Up to k5GiB, or up to the configured part size when one is given, an object copies in one
// request. Beyond that it uses parts of 256 MiB by default or of the configured size. A 200 GiB
// object is 204800 MiB, which over 10000 parts needs 20.48 MiB each, rounded up to 21 MiB,
// overriding the configured 8 MiB.
TEST(ServerCopySizing, ThresholdAndPartSize) {
  struct Case {
    uint64_t size;
    std::optional<uint64_t> configured;
    bool multipart;
    uint64_t part_size;
  } cases[] = {
      {k5GiB, std::nullopt, false, 0},
      {k5GiB + 1, std::nullopt, true, 256 * kMiB},
      {10 * kMiB, 8 * kMiB, true, 8 * kMiB},
      {8 * kMiB, 8 * kMiB, false, 0},
      {0, 8 * kMiB, false, 0},
      // 200 GiB needs parts of at least ceil(S / 10000) rounded up to a MiB.
      {200 * 1024 * kMiB, 8 * kMiB, true, 21 * kMiB},
  };
  for (const Case& c : cases) {
    auto sizing = s3_server_copy_sizing(c.size, c.configured);
    ASSERT_TRUE(sizing) << c.size;
    EXPECT_EQ(sizing->multipart, c.multipart) << c.size;
    EXPECT_EQ(sizing->part_size, c.part_size) << c.size;
  }
  // Fitting this in 10000 parts would take parts of k5GiB plus one MiB, so sizing fails.
  auto too_big = s3_server_copy_sizing(10000 * (k5GiB + kMiB), std::nullopt);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(), "object exceeds the S3 multipart size limit");
}

// Ranges are inclusive byte offsets: part i starts at i times the part size, and the last ends at
// size minus 1. So 20 MiB in 8 MiB parts ends at 20971519, a short third part.
TEST(ServerCopyParts, RangesCoverTheObjectWithoutAnEmptyLastPart) {
  EXPECT_EQ(s3_copy_part_range(20 * kMiB, 8 * kMiB, 0), std::make_pair(uint64_t{0}, uint64_t{8388607}));
  EXPECT_EQ(s3_copy_part_range(20 * kMiB, 8 * kMiB, 1), std::make_pair(uint64_t{8388608}, uint64_t{16777215}));
  EXPECT_EQ(s3_copy_part_range(20 * kMiB, 8 * kMiB, 2), std::make_pair(uint64_t{16777216}, uint64_t{20971519}));
  // An exact multiple ends with a full part.
  EXPECT_EQ(s3_copy_part_range(16 * kMiB, 8 * kMiB, 1), std::make_pair(uint64_t{8388608}, uint64_t{16777215}));
  EXPECT_EQ(s3_copy_part_range(100, 8 * kMiB, 0), std::make_pair(uint64_t{0}, uint64_t{99}));
}

// Prefixes end in "/" and cover only whole components, so "x/" covers "x/y" but not "xy/". The key
// "x/y" is not inside the prefix "x/y/". An empty prefix stands for the whole bucket and overlaps
// anything.
TEST(ServerCopyOverlap, SameBucketSourcesAndDestinations) {
  using Items = std::vector<S3OverlapItem>;
  struct Case {
    const char* name;
    Items sources, destinations;
    bool overlap;
  } cases[] = {
      {"destination key inside source prefix", {{"x/", true}}, {{"x/y", false}}, true},
      {"source key inside destination prefix", {{"x/y", false}}, {{"x/", true}}, true},
      {"destination key beside a deeper source prefix", {{"x/y/", true}}, {{"x/y", false}}, false},
      {"destination is the source object", {{"x/a", false}}, {{"x/a", false}}, true},
      {"whole bucket as source", {{"", true}}, {{"z/q", false}}, true},
      {"whole bucket as destination", {{"x/a", false}}, {{"", true}}, true},
      {"disjoint prefixes", {{"x/", true}}, {{"y/x/", true}}, false},
      {"sibling with shared leading text", {{"x/", true}}, {{"xy/", true}}, false},
      {"nested destination prefix", {{"x/", true}}, {{"x/y/x/", true}}, true},
  };
  for (const Case& c : cases) {
    Status checked = check_s3_copy_overlap(c.sources, c.destinations);
    EXPECT_EQ(!checked, c.overlap) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().to_string(), "S3 source and destination paths overlap in the same bucket");
    }
  }
}

// ETags and header order are ignored. An extra content header such as expires, a changed metadata
// value or a missing content-type makes the heads differ.
TEST(ServerCopyUnchanged, HeadsMatchOnMetadataAndContentHeaders) {
  HttpResponse a = head_response({{"etag", "\"e\""}, {"x-amz-meta-k", "v"}, {"content-type", "text/plain"}});
  HttpResponse b = head_response({{"content-type", "text/plain"}, {"x-amz-meta-k", "v"}, {"etag", "\"other\""}});
  EXPECT_TRUE(s3_heads_match(a, b));
  HttpResponse c = b;
  c.headers.push_back({"expires", "not a date"});
  EXPECT_FALSE(s3_heads_match(a, c));
  HttpResponse d = head_response({{"x-amz-meta-k", "w"}, {"content-type", "text/plain"}});
  EXPECT_FALSE(s3_heads_match(a, d));
  HttpResponse e = head_response({{"x-amz-meta-k", "v"}});
  EXPECT_FALSE(s3_heads_match(a, e));
}

// Equal when the algorithms both sides report agree, different when a shared algorithm disagrees,
// and unknown when they share none.
TEST(ServerCopyUnchanged, FullObjectChecksums) {
  auto full = [](std::vector<HttpHeader> h) {
    h.push_back({"x-amz-checksum-type", "FULL_OBJECT"});
    return head_response(std::move(h));
  };
  EXPECT_EQ(compare_s3_full_object_checksums(full({{"x-amz-checksum-crc32", "A"}}), full({{"x-amz-checksum-crc32", "A"}})),
            S3ChecksumComparison::kEqual);
  EXPECT_EQ(compare_s3_full_object_checksums(full({{"x-amz-checksum-crc32", "A"}, {"x-amz-checksum-sha256", "S"}}),
                                             full({{"x-amz-checksum-crc32", "A"}, {"x-amz-checksum-sha256", "T"}})),
            S3ChecksumComparison::kDifferent);
  EXPECT_EQ(compare_s3_full_object_checksums(full({{"x-amz-checksum-crc32", "A"}}), full({{"x-amz-checksum-sha1", "A"}})),
            S3ChecksumComparison::kUnknown);
  // Composite (per-part) checksums say nothing about the whole object.
  EXPECT_EQ(compare_s3_full_object_checksums(head_response({{"x-amz-checksum-crc32", "A"}, {"x-amz-checksum-type", "COMPOSITE"}}),
                                             full({{"x-amz-checksum-crc32", "A"}})),
            S3ChecksumComparison::kUnknown);
}

// Sizes that differ are never current, and with equal sizes a matching ETag suffices. The helper
// sets empty metadata when asked, so in the last case both sides carry matching metadata.
TEST(ServerCopyUnchanged, IsCurrentFallsBackToEtagThenToStoredMetadata) {
  auto described = [](uint64_t size, std::string etag, bool vez) {
    S3CopySourceHead h;
    h.info.size = size;
    h.info.etag = etag;
    h.info.key = "k";
    if (vez) h.info.metadata = S3ObjectMetadata{};
    h.head = head_response({{"etag", etag}});
    return h;
  };
  EXPECT_TRUE(s3_server_copy_is_current(described(5, "\"a\"", false), described(5, "\"a\"", false)));
  EXPECT_FALSE(s3_server_copy_is_current(described(5, "\"a\"", false), described(6, "\"a\"", false)));
  // A multipart copy has another ETag: current only when vez metadata matched.
  EXPECT_FALSE(s3_server_copy_is_current(described(5, "\"a\"", false), described(5, "\"b-3\"", false)));
  EXPECT_TRUE(s3_server_copy_is_current(described(5, "\"a\"", true), described(5, "\"b-3\"", true)));
}

// The entity &amp; is decoded first. Values are then percent-encoded with spaces as %20, and &, =,
// + and / are encoded too, while the key keeps * - . _ unchanged. An empty TagSet gives an empty
// header, and any other root element is an error.
TEST(ServerCopyTags, FormEncodedWithSpacesAsPercent20) {
  auto tags = s3_tagging_header_from_answer(
      "<Tagging><TagSet><Tag><Key>team</Key><Value>a b</Value></Tag>"
      "<Tag><Key>t*-._</Key><Value>x&amp;y=+/\xc3\xa9</Value></Tag></TagSet></Tagging>");
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, "team=a%20b&t*-._=x%26y%3D%2B%2F%C3%A9");
  auto none = s3_tagging_header_from_answer("<Tagging><TagSet/></Tagging>");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  auto bad = s3_tagging_header_from_answer("<Other/>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "S3 GetObjectTagging returned an unreadable answer");
}

}  // namespace
}  // namespace vez
