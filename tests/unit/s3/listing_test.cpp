/*
 * Tests the S3 listing layer. check_s3_listing_page validates and decodes one ListObjectsV2 page,
 * small helpers judge crowding, ordering and coverage, and list_s3_prefix runs end to end against
 * FakeTransport. The helpers page and check build a response body from keys and prefixes and
 * reduce a check to "ok" or its error text. The end-to-end tests read the requests the fake
 * recorded to confirm how many listings, descents and probes were sent.
 */
#include "s3/listing.h"

#include <gtest/gtest.h>

#include "fake_s3.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::FakeTransport;
using testing::fake_client;

// Keys and prefixes go in unescaped, and every key gets the same size text, so a bad size can be
// injected.
std::string page(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes = {},
                 std::optional<std::string> token = std::nullopt, bool truncated = false,
                 std::string size = "1") {
  std::string out = "<ListBucketResult><IsTruncated>" + std::string(truncated ? "true" : "false") +
                    "</IsTruncated>";
  if (token) out += "<NextContinuationToken>" + *token + "</NextContinuationToken>";
  for (const auto& k : keys) out += "<Contents><Key>" + k + "</Key><Size>" + size + "</Size></Contents>";
  for (const auto& p : prefixes) out += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
  return out + "</ListBucketResult>";
}

std::string check(S3ListingVariant v, const std::string& body, const std::string& prefix,
                  bool delimited = false, std::optional<std::string> token = std::nullopt) {
  // The last argument, a start-after key, is never set through this helper.
  auto r = check_s3_listing_page(v, body, prefix, delimited, token, std::nullopt);
  return r ? "ok" : r.error().error.to_string();
}

TEST(S3ListingPage, Checks) {
  auto P = S3ListingVariant::kPrefix;
  std::vector<std::string> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back("p/" + std::to_string(i));
  // A full page of 1000 keys is accepted; one common prefix more makes 1001 items, which is over
  // the page size.
  EXPECT_EQ(check(P, page(thousand), "p/"), "ok");
  EXPECT_EQ(check(P, page(thousand, {"p/d/"}), "p/", true), "S3 listing exceeded the requested page size");
  // A truncated page needs a non-empty token that differs from the one just sent; an unchanged
  // token would request the same page again.
  EXPECT_EQ(check(P, page({"p/a"}, {}, "t", true), "p/", false, "t"),
            "S3 listing returned an invalid continuation token");
  EXPECT_EQ(check(P, page({"p/a"}, {}, "", true), "p/"), "S3 listing returned an invalid continuation token");
  EXPECT_EQ(check(P, page({"p/a"}, {}, "t", true), "p/"), "ok");
  EXPECT_EQ(check(P, page({"p/a"}, {}, std::nullopt, true), "p/"),
            "truncated S3 listing omitted continuation token");
  // When the page is not truncated, any token it carries is dropped.
  auto untruncated = check_s3_listing_page(P, page({"p/a"}, {}, "t", false), "p/", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(untruncated.has_value());
  EXPECT_FALSE(untruncated->next_token);
  EXPECT_EQ(check(P, page({"q/a"}), "p/"), "S3 listing returned a key outside the requested prefix");
  // A common prefix is valid only in a delimited listing. It must start with the requested prefix,
  // be longer than it and end with '/'.
  EXPECT_EQ(check(P, page({}, {"p/d/"}), "p/", false), "S3 listing returned an invalid common prefix");
  EXPECT_EQ(check(P, page({}, {"p/"}), "p/", true), "S3 listing returned an invalid common prefix");
  EXPECT_EQ(check(P, page({}, {"p/d"}), "p/", true), "S3 listing returned an invalid common prefix");
  EXPECT_EQ(check(P, page({}, {"q/d/"}), "p/", true), "S3 listing returned an invalid common prefix");
  // A negative size fails in both variants, but with different error texts.
  EXPECT_EQ(check(P, page({"p/a"}, {}, std::nullopt, false, "-1"), "p/"),
            "out of range integral type conversion attempted");
  EXPECT_EQ(check(S3ListingVariant::kPattern, page({"p/a"}, {}, std::nullopt, false, "-1"), "p/"),
            "S3 listing returned a negative size");
  // Each Contents element must carry both Key and Size.
  EXPECT_EQ(check(P, "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>", ""),
            "S3 listing omitted key");
  EXPECT_EQ(check(P, "<ListBucketResult><Contents><Key>a</Key></Contents></ListBucketResult>", ""),
            "S3 listing omitted size");
  EXPECT_EQ(check(P, page({"a"}), ""), "ok");
}

TEST(S3ListingPage, StartAfterAndDecoding) {
  // Entries at or before the start-after key are dropped, so after b only c is left.
  auto r = check_s3_listing_page(S3ListingVariant::kPrefix, page({"a", "b", "c"}), "", false,
                                 std::nullopt, std::string("b"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_EQ(r->entries[0].key, "c");
  std::string encoded =
      "<ListBucketResult><EncodingType>url</EncodingType><IsTruncated>false</IsTruncated>"
      "<Contents><Key>a%2Bb+c</Key><Size>1</Size><LastModified>2026-01-02T03:04:05.000Z</LastModified>"
      "<ETag>\"e\"</ETag></Contents></ListBucketResult>";
  auto d = check_s3_listing_page(S3ListingVariant::kPattern, encoded, "", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(d.has_value());
  // With EncodingType url, %2B decodes to '+' and a literal '+' decodes to a space.
  EXPECT_EQ(d->entries[0].key, "a+b c");
  // The timestamp comes back with a zero fraction removed, and a fraction of .120 is shortened to
  // .12.
  EXPECT_EQ(d->entries[0].last_modified, "2026-01-02T03:04:05Z");
  EXPECT_EQ(d->entries[0].etag, "\"e\"");
  std::string not_utf8 =
      "<ListBucketResult><EncodingType>url</EncodingType><IsTruncated>false</IsTruncated>"
      "<Contents><Key>%FF</Key><Size>1</Size></Contents></ListBucketResult>";
  // Decoded keys must be valid UTF-8.
  EXPECT_EQ(check(S3ListingVariant::kPattern, not_utf8, ""), "S3 listing returned a key that is not UTF-8");
  EXPECT_EQ(s3_rfc3339_time("2026-01-02T03:04:05.120Z"), "2026-01-02T03:04:05.12Z");
}

// Keys are decoded exactly when the answer says it encoded them, whichever
// listing asked: a service that ignores encoding-type sends keys as stored.
TEST(S3ListingPage, DecodesOnlyWhatTheAnswerEncoded) {
  struct Case {
    S3ListingVariant variant;
    bool answer_encoded;
    std::string key_text;
    std::string prefix_text;
    std::string key;
    std::string prefix;
  } cases[] = {
      {S3ListingVariant::kPrefix, true, "d/c%0Dd", "d/e%20f/", "d/c\rd", "d/e f/"},
      {S3ListingVariant::kPattern, true, "d/c%0Dd", "d/e+f/", "d/c\rd", "d/e f/"},
      {S3ListingVariant::kPrefix, false, "d/c%0Dd", "d/e+f/", "d/c%0Dd", "d/e+f/"},
      {S3ListingVariant::kPattern, false, "d/100%", "d/%41/", "d/100%", "d/%41/"},
  };
  // Each row pairs the raw text with the expected key and prefix. Rows without EncodingType expect
  // the text back unchanged, even a lone '%'.
  for (const Case& c : cases) {
    std::string body = "<ListBucketResult>";
    if (c.answer_encoded) body += "<EncodingType>url</EncodingType>";
    body += "<IsTruncated>false</IsTruncated><Contents><Key>" + c.key_text +
            "</Key><Size>3</Size></Contents><CommonPrefixes><Prefix>" + c.prefix_text +
            "</Prefix></CommonPrefixes></ListBucketResult>";
    auto r = check_s3_listing_page(c.variant, body, "d/", true, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << c.key_text << ": " << r.error().error.to_string();
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].key, c.key) << c.key_text;
    ASSERT_EQ(r->common_prefixes.size(), 1u);
    EXPECT_EQ(r->common_prefixes[0], c.prefix) << c.prefix_text;
  }
  EXPECT_EQ(decode_s3_listed_key("a%2Fb+c", true).value(), "a/b c");
  EXPECT_EQ(decode_s3_listed_key("a%2Fb+c", false).value(), "a%2Fb+c");
  // A decoded byte sequence that is not valid UTF-8 is an error, not a key.
  EXPECT_EQ(decode_s3_listed_key("%C3", true).error().to_string(),
            "S3 listing returned a key that is not UTF-8");
}

std::vector<S3ListingEntry> entries(std::vector<std::string> keys) {
  std::vector<S3ListingEntry> out;
  // Only the key varies; the other fields are fixed.
  for (auto& k : keys) out.push_back({k, std::nullopt, std::nullopt, 0});
  return out;
}

TEST(S3ListingHelpers, Crowding) {
  std::vector<std::string> keys;
  for (int i = 0; i < 256; ++i) keys.push_back("p/a/" + std::to_string(i));
  for (int i = 0; i < 255; ++i) keys.push_back("p/b/" + std::to_string(i));
  keys.push_back("p/flat");
  // 256 keys under p/a/ make that child crowded, while 255 under p/b/ do not. The flat key is no
  // child directory, so the count is 1.
  EXPECT_EQ(count_crowded_children("p/", entries(keys)), 1u);
  // Equal neighbours fail the strict check.
  EXPECT_TRUE(keys_strictly_increasing(entries({"a", "b"})));
  EXPECT_FALSE(keys_strictly_increasing(entries({"a", "a"})));
  EXPECT_FALSE(keys_strictly_increasing(entries({"b", "a"})));
  S3ListingPage probe;
  probe.entries = entries({"top"});
  probe.common_prefixes = {"a/", "b/"};
  // Every key must be a listed entry or lie under one of the page's common prefixes; c/1 is
  // neither.
  EXPECT_TRUE(keys_covered_by_delimited_page(entries({"a/1", "top", "b/x/y"}), probe));
  EXPECT_FALSE(keys_covered_by_delimited_page(entries({"a/1", "c/1"}), probe));
  // A page with a token yields exactly one follow-up page job. The job carries the returned token,
  // the delimited flag and the start-after key.
  auto r = page_job_result("p/", true, S3ListingPage{entries({"p/x"}), {"p/d/"}, "tok"}, std::string("p/w"));
  ASSERT_EQ(r.jobs.size(), 1u);
  EXPECT_EQ(r.jobs[0].kind, S3ListingJob::Kind::kPage);
  EXPECT_EQ(r.jobs[0].token, "tok");
  EXPECT_TRUE(r.jobs[0].delimited);
  EXPECT_EQ(r.jobs[0].start_after, "p/w");
}

TEST(S3PrefixListing, ConcurrencyBounds) {
  auto transport = std::make_shared<FakeTransport>();
  transport->keys = {{"a", 1}, {"a/b", 2}, {"a-b", 3}};
  auto client = fake_client(transport);
  std::set<std::string> ignored;
  // Concurrency 0 is refused and 100 is accepted; the bounds in the error are 1 and 256.
  auto zero = list_s3_prefix(*client, "bkt", "", nullptr, 0, ignored);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().error.to_string(), "concurrency must be between 1 and 256");
  auto many = list_s3_prefix(*client, "bkt", "", nullptr, 100, ignored);
  ASSERT_TRUE(many.has_value());
  std::vector<std::string> keys;
  for (auto& o : many->objects) keys.push_back(o.key);
  // Results are sorted by byte order, in which '-' comes before '/'.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a-b", "a/b"}));
  EXPECT_TRUE(many->found);
}

// Ten directories of 600 keys: the first listing probes and splits; when
// the delimited probe is refused with 403, the whole listing is made again
// at concurrency 1 and still returns every key, sorted.
TEST(S3PrefixListing, ForbiddenProbeFallsBackToPlainPaging) {
  auto transport = std::make_shared<FakeTransport>();
  for (int d = 0; d < 10; ++d) {
    for (int i = 0; i < 600; ++i) {
      char key[32];
      snprintf(key, sizeof key, "d%d/%04d", d, i);
      transport->keys[key] = 1;
    }
  }
  // Every delimited request is refused, and plain listings fall through to the default pager.
  transport->answer = [&](const HttpRequest&, const testing::SeenRequest& r) -> HttpResult {
    if (r.query.contains("delimiter")) return testing::xml_response(403, "<Error><Code>AccessDenied</Code></Error>");
    return transport->list(r);
  };
  // With no retries, each refusal is final at once.
  auto client = fake_client(transport, 0);
  std::set<std::string> ignored;
  auto listing = list_s3_prefix(*client, "bkt", "", nullptr, 8, ignored);
  ASSERT_TRUE(listing.has_value()) << listing.error().error.to_string();
  ASSERT_EQ(listing->objects.size(), 6000u);
  EXPECT_TRUE(std::is_sorted(listing->objects.begin(), listing->objects.end(),
                             [](auto& a, auto& b) { return a.key < b.key; }));
  size_t delimited = 0;
  for (const auto& r : transport->seen()) delimited += r.query.contains("delimiter");
  // Only the probe was delimited; the fallback pages without a delimiter.
  EXPECT_EQ(delimited, 1u);
  // A refusal of the plain first request is not retried.
  transport->answer = [&](const HttpRequest&, const testing::SeenRequest&) -> HttpResult {
    return testing::xml_response(403, "<Error><Code>AccessDenied</Code></Error>");
  };
  // When the plain request is refused too, the 403 and the service's error code surface in the
  // error.
  auto refused = list_s3_prefix(*client, "bkt", "", nullptr, 8, ignored);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.to_string(),
            "S3 listing failed (HTTP 403): service error: AccessDenied");
}

// Ignores directories named in dirs, given without a trailing slash; files are never ignored.
struct DirRules final : S3IgnoreRules {
  std::set<std::string> dirs;
  bool ignores(std::string_view path, bool is_directory) const override {
    return is_directory && dirs.contains(std::string(path));
  }
};

TEST(S3IgnoreListing, DescendsPastAnIgnoredDirectory) {
  auto transport = std::make_shared<FakeTransport>();
  // Sorted, the 1500 node_modules keys fill the whole first 1000-key page, ahead of src/main.c and
  // zz-readme.
  for (int i = 0; i < 1500; ++i) transport->keys["node_modules/" + std::to_string(1000 + i)] = 1;
  transport->keys["src/main.c"] = 5;
  transport->keys["zz-readme"] = 2;
  auto client = fake_client(transport, 0);
  DirRules rules;
  rules.dirs = {"node_modules"};
  // Shared by both listings below, so directories ignored by the first are already in it for the
  // second.
  std::set<std::string> ignored;
  auto answered = [&](const HttpRequest& h, const testing::SeenRequest& r) -> HttpResult {
    // The service's page size without max-keys: make the first page full of
    // ignored keys.
    testing::SeenRequest capped = r;
    if (!capped.query.contains("max-keys")) capped.query["max-keys"] = "1000";
    (void)h;
    return transport->list(capped);
  };
  transport->answer = answered;
  auto listing = list_s3_prefix(*client, "bkt", "", &rules, 8, ignored);
  ASSERT_TRUE(listing.has_value()) << listing.error().error.to_string();
  std::vector<std::string> keys;
  for (auto& o : listing->objects) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zz-readme", "src/main.c"}));
  // node_modules counts once as an ignored directory, not once per key.
  EXPECT_EQ(listing->ignored_count, 1u);
  EXPECT_TRUE(listing->found);
  // First page, one delimited descent, then src/.
  auto seen = transport->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].query.contains("delimiter"));
  EXPECT_EQ(seen[2].query.at("prefix"), "src/");
  // An ignored prefix is settled by one existence request.
  auto self = list_s3_prefix(*client, "bkt", "node_modules/", &rules, 8, ignored);
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->found);
  EXPECT_EQ(self->ignored_count, 0u);  // already in the set
  // The existence check asks for a single key.
  EXPECT_EQ(transport->seen().back().query.at("max-keys"), "1");
}

}  // namespace
}  // namespace vez
