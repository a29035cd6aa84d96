/*
 * Tests how S3 removal turns selectors into keys and into (key, version) entries.
 * resolve_s3_removal_key checks one selector, and check_s3_version_page validates one
 * ListVersionsResult page. list_s3_object_versions pages through a fake transport that answers
 * with canned XML. plan_s3_removal combines these per selector, either listing every version or,
 * in current mode, heading each key. Helpers build the XML and flatten results or errors into
 * strings, so each case compares one value.
 */
#include <gtest/gtest.h>

#include "fake_s3.h"
#include "s3/removal_plan.h"

namespace vez {
namespace {

using testing::FakeTransport;
using testing::fake_client;
using testing::xml_response;

using Kind = S3RemovalSelectorKind;

// Returns "key:" plus the resolved key, or the error text, so success and refusal compare as one
// string; an empty key shows as "key:".
std::string resolve(std::string_view base, std::string path, Kind kind, bool version = false) {
  auto r = resolve_s3_removal_key(base, S3RemovalSelector{std::move(path), kind}, version);
  return r ? "key:" + *r : r.error().to_string();
}

TEST(S3RemovalKey, ResolvesOrRefuses) {
  const char* root = "select bucket contents explicitly with --srcs-in .; S3 removal does not remove buckets";
  struct Case {
    std::string base, path;
    Kind kind;
    bool version;
    std::string want;
  };
  // base is joined in front of path, and a trailing slash on a tree is dropped. "." resolves to
  // the empty key only as contents of the whole bucket. "photos/" as a non-directory is refused
  // unless version is set, in which case the slash stays part of the key.
  const Case cases[] = {
      {"", "photos", Kind::kTree, false, "key:photos"},
      {"", "photos/", Kind::kTree, false, "key:photos"},
      {"top", "photos", Kind::kContents, false, "key:top/photos"},
      {"", ".", Kind::kContents, false, "key:"},
      {"", ".", Kind::kTree, false, root},
      {"", ".", Kind::kNonDirectory, false, root},
      {"", "photos/", Kind::kNonDirectory, false, "S3 tree removal requires --src-dir or --srcs-in: \"photos/\""},
      {"", "photos/", Kind::kNonDirectory, true, "key:photos/"},
      {"top", "a/b", Kind::kNonDirectory, false, "key:top/a/b"},
      {"", std::string("a\xff", 2), Kind::kNonDirectory, false, "S3 keys require UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.base, c.path, c.kind, c.version), c.want) << c.path;
  }
  // Keys that climb with ".." are refused by the key rules; only part of that message is checked.
  EXPECT_NE(resolve("", "a/../b", Kind::kNonDirectory).find("S3 keys used as paths"), std::string::npos);
}

// Builds a ListVersionsResult page: IsTruncated, then each next marker only when given, then the
// items.
std::string page(const std::string& items, bool truncated = false, std::optional<std::string> key_marker = {},
                 std::optional<std::string> version_marker = {}) {
  std::string out = "<ListVersionsResult><IsTruncated>" + std::string(truncated ? "true" : "false") +
                    "</IsTruncated>";
  if (key_marker) out += "<NextKeyMarker>" + *key_marker + "</NextKeyMarker>";
  if (version_marker) out += "<NextVersionIdMarker>" + *version_marker + "</NextVersionIdMarker>";
  return out + items + "</ListVersionsResult>";
}
std::string version(const std::string& key, const std::string& id) {
  return "<Version><Key>" + key + "</Key><VersionId>" + id + "</VersionId></Version>";
}
std::string marker(const std::string& key, const std::string& id) {
  return "<DeleteMarker><Key>" + key + "</Key><VersionId>" + id + "</VersionId></DeleteMarker>";
}

// The whole page is refused when any item lacks a key, has an empty or missing version ID, or lies
// outside the prefix, delete markers included. A body whose root is another element is refused as
// well.
TEST(S3VersionPage, ChecksEveryItem) {
  struct Case {
    std::string body, prefix;
    bool exact;
    std::string want;
  };
  const Case cases[] = {
      {page(version("p/a", "1")), "p/", false, "ok"},
      {page("<Version><VersionId>1</VersionId></Version>"), "p/", false, "S3 version listing omitted key"},
      {page(version("q/a", "1")), "p/", false, "S3 version listing returned a key outside the requested prefix"},
      {page(marker("q/a", "1")), "p/", false, "S3 version listing returned a key outside the requested prefix"},
      {page(version("p/a", "")), "p/", false, "S3 version listing omitted version ID"},
      {page("<Version><Key>p/a</Key></Version>"), "p/", false, "S3 version listing omitted version ID"},
      {"<ListBucketResult/>", "p/", false,
       "response error: the version listing page is not a ListVersionsResult"},
  };
  for (const Case& c : cases) {
    auto r = check_s3_version_page(c.body, c.prefix, c.exact);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.want) << c.body;
  }
  // Versions come before delete markers; exact-key mode skips other keys.
  auto r = check_s3_version_page(
      page(marker("a", "m") + version("a", "2") + version("a.txt", "3") +
           "<CommonPrefixes><Prefix>a/</Prefix></CommonPrefixes>"),
      "a", true);
  ASSERT_TRUE(r);
  // Entries hold key, version ID, a zero third field and the delete-marker flag. Version "2" comes
  // before marker "m" although the page listed the marker first. "a.txt" is skipped but sets
  // other_key, and the CommonPrefixes entry "a/" sets deeper_prefix.
  EXPECT_EQ(r->entries, (std::vector<S3RemovalEntry>{{"a", "2", 0, false}, {"a", "m", 0, true}}));
  EXPECT_TRUE(r->other_key);
  EXPECT_TRUE(r->deeper_prefix);
}

// A transport answering ListObjectVersions with the given pages in turn.
std::shared_ptr<FakeTransport> pages(std::vector<std::string> bodies) {
  auto t = std::make_shared<FakeTransport>();
  // The counter sits behind a shared_ptr so every copy of the lambda advances the same position.
  // Once the bodies run out, the last one is answered again.
  auto next = std::make_shared<size_t>(0);
  t->answer = [bodies, next](const HttpRequest&, const testing::SeenRequest&) -> HttpResult {
    size_t i = std::min(*next, bodies.size() - 1);
    ++*next;
    return xml_response(200, bodies[i]);
  };
  return t;
}

// Flattens entries as "key@version " with "(m)" for delete markers, or returns the error text.
std::string listing(std::shared_ptr<FakeTransport> t, const std::string& prefix, bool exact) {
  auto r = list_s3_object_versions(*fake_client(t), "bkt", prefix, exact);
  if (!r) return r.error().to_string();
  std::string out;
  for (const auto& e : *r) out += e.key + "@" + *e.version_id + (e.delete_marker ? "(m)" : "") + " ";
  return out;
}

TEST(S3VersionListing, PagesAndStops) {
  // Unversioned objects list as version "null"; pages follow the markers.
  auto t = pages({page(version("p/a", "null"), true, "p/a", "null"), page(version("p/b", "null"))});
  EXPECT_EQ(listing(t, "p/", false), "p/a@null p/b@null ");
  auto seen = t->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query.count("versions"), 1u);
  EXPECT_EQ(seen[0].query.at("prefix"), "p/");
  // A prefix listing sends neither a delimiter nor max-keys.
  EXPECT_EQ(seen[0].query.count("delimiter"), 0u);
  EXPECT_EQ(seen[0].query.count("max-keys"), 0u);
  EXPECT_EQ(seen[1].query.at("key-marker"), "p/a");
  EXPECT_EQ(seen[1].query.at("version-id-marker"), "null");

  // Exact key: delimiter "/", stops after a page that showed another key.
  auto exact = pages({page(version("a", "1") + version("a.txt", "2"), true, "a.txt", "2"), page(version("a", "9"))});
  EXPECT_EQ(listing(exact, "a", true), "a@1 ");
  EXPECT_EQ(exact->seen().size(), 1u);
  EXPECT_EQ(exact->seen()[0].query.at("delimiter"), "/");

  // A truncated page without NextKeyMarker is an error. With one body the transport answers the
  // same page again, so the second page repeats the markers already sent and listing fails instead
  // of looping.
  EXPECT_EQ(listing(pages({page(version("p/a", "1"), true)}), "p/", false),
            "truncated S3 version listing omitted key marker");
  EXPECT_EQ(listing(pages({page(version("p/a", "1"), true, "p/a", "1")}), "p/", false),
            "S3 version listing repeated pagination markers");

  auto denied = std::make_shared<FakeTransport>();
  denied->answer = [](const HttpRequest&, const testing::SeenRequest&) -> HttpResult {
    return xml_response(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
  };
  EXPECT_EQ(listing(denied, "p/", false), "list S3 versions failed (HTTP 403): service error: AccessDenied: no");
}

// The fake answers by prefix: the tree selector "p" lists "p/", and each non-directory selector
// lists its exact key. p/a's version and marker are found by the first and second selectors yet
// appear once, with index 0 of the first selector that found them. p/b carries 1 and q carries 2.
// All versions precede all delete markers, each group in selector order.
TEST(S3RemovalPlanning, VersionsOfOverlappingSelectorsPlannedOnceMarkersLast) {
  auto t = std::make_shared<FakeTransport>();
  t->answer = [](const HttpRequest&, const testing::SeenRequest& r) -> HttpResult {
    const std::string& prefix = r.query.at("prefix");
    if (prefix == "p/") {
      return xml_response(200, page(version("p/a", "1") + version("p/b", "2") + marker("p/a", "m1") +
                                    marker("p/b", "m2")));
    }
    if (prefix == "p/a") return xml_response(200, page(version("p/a", "1") + marker("p/a", "m1")));
    return xml_response(200, page(version("q", "3") + marker("q", "m3")));
  };
  S3RemovalPlanInput input;
  input.bucket = "bkt";
  input.mode = S3RemovalMode::kAllVersions;
  input.selectors = {{"p/a", Kind::kNonDirectory}, {"p", Kind::kTree}, {"q", Kind::kNonDirectory}};
  S3RemovalSelectorCounts counts;
  auto plan = plan_s3_removal(*fake_client(t), input, counts, nullptr);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(*plan, (std::vector<S3RemovalEntry>{{"p/a", "1", 0, false},
                                               {"p/b", "2", 1, false},
                                               {"q", "3", 2, false},
                                               {"p/a", "m1", 0, true},
                                               {"p/b", "m2", 1, true},
                                               {"q", "m3", 2, true}}));
  EXPECT_EQ(counts.resolved, 3u);
  EXPECT_EQ(counts.missing, 0u);
}

// In current mode each non-directory key is headed. A 200 gives an entry with no version ID, a 404
// counts the selector as missing, and a 403 fails the whole plan. Other requests go to the fake's
// listing, where "photos" appears only as the prefix of "photos/a", so a non-directory selector
// naming it is refused.
TEST(S3RemovalPlanning, CurrentModeHeadsAndRefusesPrefixes) {
  auto t = std::make_shared<FakeTransport>();
  t->keys = {{"photos/a", 1}};
  // Captures a raw pointer because t owns this lambda; capturing the shared_ptr would make the
  // transport keep itself alive.
  t->answer = [raw = t.get()](const HttpRequest& request, const testing::SeenRequest& r) -> HttpResult {
    if (request.method == "HEAD") {
      if (r.url.ends_with("/bkt/file")) return xml_response(200, "");
      if (r.url.ends_with("/bkt/denied")) return xml_response(403, "");
      return xml_response(404, "");
    }
    return raw->list(r);
  };
  auto plan_of = [&](std::vector<S3RemovalSelector> selectors, S3RemovalSelectorCounts& counts) {
    S3RemovalPlanInput input;
    input.bucket = "bkt";
    input.selectors = std::move(selectors);
    return plan_s3_removal(*fake_client(t, 0), input, counts, nullptr);
  };
  S3RemovalSelectorCounts counts;
  auto plan = plan_of({{"file", Kind::kNonDirectory}, {"gone", Kind::kNonDirectory}}, counts);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(*plan, (std::vector<S3RemovalEntry>{{"file", std::nullopt, 0, false}}));
  EXPECT_EQ(counts.resolved, 1u);
  EXPECT_EQ(counts.missing, 1u);

  S3RemovalSelectorCounts other;
  auto refused = plan_of({{"photos", Kind::kNonDirectory}}, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "S3 non-directory selector names a prefix: \"photos\"; use --src-dir to remove a tree or --srcs-in "
            "to remove its contents");
  auto denied = plan_of({{"denied", Kind::kNonDirectory}}, other);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(), "resolve S3 removal key failed (HTTP 403): service error: Forbidden");
}

}  // namespace
}  // namespace vez
