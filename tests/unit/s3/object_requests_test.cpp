/*
 * Tests the S3 object request helpers against canned responses and a FakeTransport. The helpers
 * turn HEAD and GET responses into S3ObjectInfo, classify object kinds, handle HEAD statuses and
 * fall back from checksum mode. They also list a prefix for existence, match keys and their
 * ancestors against ignore rules, compute part checksums, recognise endpoints and discover bucket
 * regions. Where a transport is used, an answer lambda scripts each reply and seen() records every
 * request, so tests can count requests and inspect query parameters.
 */
#include "s3/object_requests.h"

#include <gtest/gtest.h>

#include "fake_s3.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::FakeTransport;
using testing::fake_client;
using testing::head_response;

// Content-Length and ETag are both required. Last-Modified in HTTP date form becomes Unix seconds,
// and without x-amz-meta-vez-* headers the metadata stays empty.
TEST(S3ObjectInfo, FromHead) {
  EXPECT_ERROR_TEXT(s3_object_info_from_head("k", head_response({{"etag", "\"e\""}})),
                    "S3 HEAD omitted Content-Length");
  EXPECT_ERROR_TEXT(s3_object_info_from_head("k", head_response({{"content-length", "3"}})),
                    "S3 HEAD omitted ETag");
  auto foreign = s3_object_info_from_head(
      "k", head_response({{"content-length", "3"}, {"etag", "\"e\""}, {"x-amz-version-id", "v1"},
                   {"last-modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}));
  ASSERT_OK(foreign);
  EXPECT_EQ(foreign->size, 3u);
  EXPECT_EQ(foreign->etag, "\"e\"");
  EXPECT_EQ(foreign->version_id, "v1");
  EXPECT_EQ(foreign->last_modified, 1445412480);
  EXPECT_FALSE(foreign->metadata);
  // Directory metadata is valid only on a key ending in "/" whose length is 0. A key without the
  // slash or a non-zero length is refused as an invalid marker.
  std::vector<HttpHeader> dir = {{"etag", "\"e\""},          {"x-amz-meta-vez-format", "1"},
                                 {"x-amz-meta-vez-kind", "dir"}, {"x-amz-meta-vez-mode", "493"},
                                 {"x-amz-meta-vez-uid", "0"},    {"x-amz-meta-vez-gid", "0"},
                                 {"x-amz-meta-vez-mtime", "1"},  {"x-amz-meta-vez-mtime-nsec", "0"}};
  // Copies dir each time, so every call builds its own header list with just one Content-Length.
  auto with_length = [&](std::string length) {
    auto h = dir;
    h.push_back({"content-length", length});
    return head_response(h);
  };
  EXPECT_OK(s3_object_info_from_head("d/", with_length("0")));
  EXPECT_ERROR_TEXT(s3_object_info_from_head("d", with_length("0")), "invalid vez directory marker");
  EXPECT_ERROR_TEXT(s3_object_info_from_head("d/", with_length("1")), "invalid vez directory marker");
}

// A ranged answer passes only when the Content-Range total equals the object size the caller
// expects, here 20971520. A total of 20971521 means the object changed since it was listed.
TEST(S3ObjectInfo, FromGetChecksTheRange) {
  const char* changed = "S3 object size changed after listing or GET returned an unexpected range";
  auto ranged = head_response({{"etag", "\"e\""}, {"content-length", "8388608"},
                        {"content-range", "bytes 0-8388607/20971520"}});
  EXPECT_OK(s3_object_info_from_get("k", 20971520, 8388608, ranged));
  auto wrong_range = head_response({{"etag", "\"e\""}, {"content-length", "8388608"},
                             {"content-range", "bytes 0-8388607/20971521"}});
  EXPECT_ERROR_TEXT(s3_object_info_from_get("k", 20971520, 8388608, wrong_range), changed);
  auto whole = head_response({{"etag", "\"e\""}, {"content-length", "5"}});
  EXPECT_OK(s3_object_info_from_get("k", 5, 5, whole));
  // A whole-object answer of 5 bytes passes even when 1 << 20 bytes were asked for, because its
  // length equals the expected size.
  EXPECT_OK(s3_object_info_from_get("k", 5, 1 << 20, whole));
  auto extra_range = head_response({{"etag", "\"e\""}, {"content-length", "5"}, {"content-range", "bytes 0-4/5"}});
  // A Content-Range on an answer that should be whole is refused, as is a whole answer whose
  // length differs from the expected 6.
  EXPECT_ERROR_TEXT(s3_object_info_from_get("k", 5, 5, extra_range), changed);
  EXPECT_ERROR_TEXT(s3_object_info_from_get("k", 6, 6, whole), changed);
  EXPECT_ERROR_TEXT(s3_object_info_from_get("k", 5, 5, head_response({{"content-length", "5"}})),
                    "S3 GET omitted ETag");
}

// Without metadata, the kind comes from the key and size: a trailing "/" with size 0 is a
// directory, and a trailing "/" with size 1 is a file. Metadata, once present, decides the kind
// regardless of the key.
TEST(S3ObjectInfo, Kinds) {
  S3ObjectInfo info;
  info.key = "a/";
  EXPECT_EQ(s3_object_kind(info), S3ObjectKind::kDir);
  info.key = "a";
  EXPECT_EQ(s3_object_kind(info), S3ObjectKind::kFile);
  info.key = "a/";
  info.size = 1;
  EXPECT_EQ(s3_object_kind(info), S3ObjectKind::kFile);
  info.metadata = S3ObjectMetadata{};
  info.metadata->kind = S3ObjectKind::kSymlink;
  EXPECT_EQ(s3_object_kind(info), S3ObjectKind::kSymlink);
}

// status is captured by reference, so each call below sees the value set just before it. A 404
// gives success with no object, while 403 and 301 are errors that keep the status. The 301 message
// names the region from x-amz-bucket-region.
TEST(S3Head, AbsentForbiddenAndRedirected) {
  auto transport = std::make_shared<FakeTransport>();
  int status = 404;
  transport->answer = [&](const HttpRequest&, const testing::SeenRequest&) -> HttpResult {
    HttpResponse r;
    r.status = status;
    if (status == 301) r.headers.push_back({"x-amz-bucket-region", "us-east-2"});
    return r;
  };
  auto client = fake_client(transport, 0);
  auto absent = s3_stat_object(*client, "bkt", "k");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  status = 403;
  auto forbidden = s3_stat_object(*client, "bkt", "k");
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().error.to_string(), "S3 HEAD failed (HTTP 403): service error: Forbidden");
  EXPECT_EQ(forbidden.error().status, 403);
  status = 301;
  auto moved = s3_stat_object(*client, "bkt", "k");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().error.to_string(),
            "S3 HEAD failed (HTTP 301): the bucket is in region us-east-2; pass --s3-region us-east-2 "
            "or set AWS_REGION: service error: Moved Permanently");
}

// The first HEAD carries x-amz-checksum-mode and gets 501, so the client sets the flag and retries
// without the header: two requests. The second call reads the flag and sends a single request,
// making three in all.
TEST(S3Head, ChecksumModeFallsBackOnce) {
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [&](const HttpRequest& r, const testing::SeenRequest&) -> HttpResult {
    HttpResponse out;
    bool checksums = false;
    for (const auto& h : r.headers) checksums = checksums || h.name == "x-amz-checksum-mode";
    out.status = checksums ? 501 : 200;
    return out;
  };
  auto client = fake_client(transport, 0);
  std::atomic<bool> unsupported{false};
  ASSERT_TRUE(s3_head_object(*client, "bkt", "k", &unsupported).has_value());
  EXPECT_TRUE(unsupported.load());
  EXPECT_EQ(transport->seen().size(), 2u);
  ASSERT_TRUE(s3_head_object(*client, "bkt", "k", &unsupported).has_value());
  EXPECT_EQ(transport->seen().size(), 3u);
}

// A truncated listing with no object is an error, not an answer of "no objects".
TEST(S3ExistenceListing, TruncatedWithoutObject) {
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [&](const HttpRequest&, const testing::SeenRequest&) -> HttpResult {
    return testing::xml_response(200, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>");
  };
  auto client = fake_client(transport, 0);
  auto r = s3_prefix_has_objects(*client, "bkt", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.to_string(), "S3 existence listing was truncated without an object");
  // With answer cleared, the fake serves its keys list. The existence check asks for at most one
  // key.
  transport->answer = nullptr;
  transport->keys = {{"p/a", 1}};
  EXPECT_TRUE(*s3_prefix_has_objects(*client, "bkt", "p/"));
  EXPECT_FALSE(*s3_prefix_has_objects(*client, "bkt", "q/"));
  EXPECT_EQ(transport->seen().back().query.at("max-keys"), "1");
}

// Matches exact paths only, looking in dirs or files according to is_directory.
struct NamedRules final : S3IgnoreRules {
  std::set<std::string> dirs, files;
  bool ignores(std::string_view path, bool is_directory) const override {
    return (is_directory ? dirs : files).contains(std::string(path));
  }
};

// A null rule set never ignores. An ignored ancestor directory gives kThroughPrefix with that
// prefix, without its slash, and a directory key's trailing slash is trimmed before matching. The
// file rule "x.tmp" matches only that exact path. Prefixes already in the ignored set count as
// ignored ancestors even when no rule lists them.
TEST(S3IgnoreTest, KeysAndAncestors) {
  NamedRules rules;
  rules.dirs = {"node_modules", "a/cache"};
  rules.files = {"x.tmp"};
  std::set<std::string> ignored;
  using Kind = S3IgnoreMatch::Kind;
  EXPECT_EQ(s3_key_matching_prefix(nullptr, "node_modules/x", false, ignored).kind, Kind::kNotIgnored);
  auto through = s3_key_matching_prefix(&rules, "node_modules/x/y", false, ignored);
  EXPECT_EQ(through.kind, Kind::kThroughPrefix);
  EXPECT_EQ(through.prefix, "node_modules");
  auto trimmed = s3_key_matching_prefix(&rules, "node_modules/", true, ignored);
  EXPECT_EQ(trimmed.kind, Kind::kThroughPrefix);
  EXPECT_EQ(trimmed.prefix, "node_modules");
  EXPECT_EQ(s3_key_matching_prefix(&rules, "x.tmp", false, ignored).kind, Kind::kItself);
  EXPECT_EQ(s3_key_matching_prefix(&rules, "src/x.tmp", false, ignored).kind, Kind::kNotIgnored);
  ignored.insert("src/gen");
  auto known = s3_key_matching_prefix(&rules, "src/gen/f", false, ignored);
  EXPECT_EQ(known.kind, Kind::kThroughPrefix);
  EXPECT_EQ(known.prefix, "src/gen");
  EXPECT_EQ(s3_key_matching_prefix(&rules, "a/cache/z", false, ignored).prefix, "a/cache");
  // A nullopt key is always reported as new. A named key is new only the first time, so the
  // duplicate returns false.
  EXPECT_TRUE(s3_seen_keys_insert(std::nullopt, ignored));
  EXPECT_TRUE(s3_seen_keys_insert(std::string("n"), ignored));
  EXPECT_FALSE(s3_seen_keys_insert(std::string("n"), ignored));
}

// Each algorithm's base64 digest is checked against fixed values for the empty input and for
// "abc".
TEST(S3PartChecksums, EmptyAndKnownInputs) {
  EXPECT_EQ(part_checksum_base64(PartChecksumAlgorithm::kMd5, ""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(part_checksum_base64(PartChecksumAlgorithm::kSha256, ""),
            "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(part_checksum_base64(PartChecksumAlgorithm::kSha256, "abc"),
            "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

// Only a host under the R2 storage domain counts. nullopt, text that is not a URL, a local IP
// endpoint, and a host with further labels after that domain are all refused.
TEST(S3Providers, R2Endpoints) {
  EXPECT_FALSE(s3_endpoint_is_r2(std::nullopt));
  EXPECT_FALSE(s3_endpoint_is_r2(std::string("not a url")));
  EXPECT_FALSE(s3_endpoint_is_r2(std::string("http://127.0.0.1:9000")));
  EXPECT_TRUE(s3_endpoint_is_r2(std::string("https://acct.r2.cloudflarestorage.com")));
  EXPECT_FALSE(s3_endpoint_is_r2(std::string("https://r2.cloudflarestorage.com.evil.test")));
}

// A region named in the response wins with no notice. A 200 without one falls back to the given
// default with a notice, and a 301 failure carrying a region uses that region. A dispatch failure
// falls back to the default, and its notice includes the error's context before the cause.
TEST(S3RegionDiscovery, FromTheProbe) {
  HttpResponse named;
  named.status = 200;
  named.headers = {{"x-amz-bucket-region", "eu-west-1"}};
  auto found = discover_s3_bucket_region("us-east-1", [&] { return S3Result<HttpResponse>(named); });
  EXPECT_EQ(found.region, "eu-west-1");
  EXPECT_FALSE(found.notice);
  HttpResponse silent;
  silent.status = 200;
  auto unnamed = discover_s3_bucket_region("us-east-1", [&] { return S3Result<HttpResponse>(silent); });
  EXPECT_EQ(unnamed.region, "us-east-1");
  EXPECT_EQ(unnamed.notice, "could not look up the bucket's region, signing for us-east-1: the "
                            "response did not name a region");
  S3Failure redirect;
  redirect.status = 301;
  redirect.region = "us-east-2";
  auto moved = discover_s3_bucket_region("us-west-2", [&] { return S3Result<HttpResponse>(std::unexpected(redirect)); });
  EXPECT_EQ(moved.region, "us-east-2");
  S3Failure offline;
  offline.error = Error("connection refused");
  offline.error.context("dispatch failure");
  auto none = discover_s3_bucket_region("us-west-2", [&] { return S3Result<HttpResponse>(std::unexpected(offline)); });
  EXPECT_EQ(none.region, "us-west-2");
  EXPECT_EQ(none.notice, "could not look up the bucket's region, signing for us-west-2: dispatch "
                         "failure: connection refused");
}

}  // namespace
}  // namespace vez
