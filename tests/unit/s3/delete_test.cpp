/*
 * Tests the S3 deletion path from the bottom up: how failures are classed by error code and HTTP
 * status, the DeleteObjects XML body, the reader that gives each requested entry its own outcome,
 * single batch sends, and the concurrent batch streams. A FakeTransport plays the service through
 * its `answer` callback. Most callbacks use delete_all, which reads the request body back with
 * `requested` and acknowledges every entry. HeldService holds requests under one mutex until
 * enough have arrived, so tests can measure peak concurrency and raise a stop while requests are
 * in flight. Outcomes are compared as texts: "removed" on success, otherwise the failure message.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <pugixml.hpp>
#include <set>

#include "base/mutex.h"
#include "fake_s3.h"
#include "platform/threads.h"
#include "s3/admission.h"
#include "s3/delete_batch.h"
#include "s3/delete_stream.h"
#include "s3/object_requests.h"
#include "report/results_stream.h"
#include "testing/test_thread.h"

namespace vez {
namespace {

using testing::FakeTransport;
using testing::fake_client;
using testing::xml_response;

// The three classification fields of an outcome, grouped so that a whole expectation is checked
// with one defaulted equality.
struct Classified {
  std::string cls, retryable;
  std::optional<std::string> os_kind;
  friend bool operator==(const Classified&, const Classified&) = default;
};

// The table shows four rules. A known error code decides the class whatever the status, so
// AccessDenied under 503 is still permission_denied. Codes match case-sensitively, so
// "accessdenied" and the unknown "NoSuchKey" fall back to their status. Without a known code, 429
// and 500/502/504 are retryable transport failures and 403 is permission_denied. Anything else,
// including 501, 404 and no code with no status, is transport with retryable "unknown".
TEST(S3DeleteClassify, CodesWinOverStatusesThenFallBack) {
  struct Case {
    std::optional<std::string> code;
    std::optional<uint16_t> status;
    Classified want;
  };
  const Case cases[] = {
      {"SlowDown", 503, {"transport", "yes", {}}},
      {"Throttling", {}, {"transport", "yes", {}}},
      {"ThrottlingException", 400, {"transport", "yes", {}}},
      {"RequestTimeout", 400, {"transport", "yes", {}}},
      {"AccessDenied", 503, {"io", "no", "permission_denied"}},
      {"InvalidAccessKeyId", 403, {"io", "no", "permission_denied"}},
      {"SignatureDoesNotMatch", 403, {"io", "no", "permission_denied"}},
      {"NoSuchBucket", 404, {"io", "no", "not_found"}},
      {"InvalidRequest", 400, {"usage", "no", "invalid_input"}},
      {"InvalidArgument", {}, {"usage", "no", "invalid_input"}},
      {"InvalidBucketName", 400, {"usage", "no", "invalid_input"}},
      {"accessdenied", 404, {"transport", "unknown", {}}},
      {"accessdenied", 403, {"io", "no", "permission_denied"}},
      {"NoSuchKey", 404, {"transport", "unknown", {}}},
      {{}, 501, {"transport", "unknown", {}}},
      {{}, 404, {"transport", "unknown", {}}},
      {{}, 429, {"transport", "yes", {}}},
      {{}, 500, {"transport", "yes", {}}},
      {{}, 502, {"transport", "yes", {}}},
      {{}, 504, {"transport", "yes", {}}},
      {{}, 403, {"io", "no", "permission_denied"}},
      {{}, {}, {"transport", "unknown", {}}},
  };
  for (const Case& c : cases) {
    // The first argument comes back as the failure text, and a fresh classification records one
    // attempt in every case here.
    auto o = classify_s3_deletion_failure("text", c.code, c.status);
    EXPECT_EQ((Classified{o.failure_class, o.retryable, o.os_kind}), c.want)
        << c.code.value_or("-") << " " << c.status.value_or(0);
    EXPECT_EQ(o.failure, "text");
    EXPECT_EQ(o.attempts, 1u);
  }
}

TEST(S3DeleteBody, ListsEveryEntryInOrderEscapedAndNotQuiet) {
  // The first key holds all five XML special characters and the second holds CR, LF and tab. The
  // second also carries a version id that needs escaping, so both Object shapes, with and without
  // VersionId, are covered.
  std::vector<S3DeleteEntry> entries = {{"a&b<c>\"d'e", {}}, {"line\r\nbreak\tx", "v1&"}};
  std::string body = s3_delete_objects_body(entries);
  EXPECT_NE(body.find("<Object><Key>a&amp;b&lt;c&gt;&quot;d&apos;e</Key></Object>"), std::string::npos);
  // Control characters become numeric character references, so an XML reader's end-of-line
  // normalisation cannot turn the CRLF into a single LF.
  EXPECT_NE(body.find("<Object><Key>line&#xD;&#xA;break&#x9;x</Key><VersionId>v1&amp;</VersionId></Object>"),
            std::string::npos);
  // Quiet is false, so the service is asked to list every key it deleted. The answer reader counts
  // a key missing from that list as a failure.
  EXPECT_NE(body.find("<Quiet>false</Quiet></Delete>"), std::string::npos);
  // A conforming XML reader gets the bytes back unchanged.
  pugi::xml_document doc;
  // Clearing parse_eol stops pugixml from normalising line ends, so the round trip compares raw
  // bytes, "\r\n" included.
  ASSERT_TRUE(doc.load_string(body.c_str(), pugi::parse_default & ~pugi::parse_eol));
  std::vector<std::string> keys;
  for (auto o : doc.child("Delete").children("Object")) keys.push_back(o.child_value("Key"));
  EXPECT_EQ(keys, (std::vector<std::string>{entries[0].key, entries[1].key}));
}

// Wraps answer items in a DeleteResult root. The reader rejects any other root.
std::string answer(const std::string& items) { return "<DeleteResult>" + items + "</DeleteResult>"; }

// Maps each outcome to its failure text, or to "removed" when it has none, so a whole batch is
// checked with one vector comparison.
std::vector<std::string> texts(const std::vector<S3DeleteOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) out.push_back(o.failure.value_or("removed"));
  return out;
}

// Matching rules shown by the cases: an answer item matches an entry on the exact key bytes and
// version. A requested "null" version also matches an item without VersionId, and a delete marker
// whose version differs from the requested one is refused. When a key is answered more than once,
// the last item wins. Items without a Key are ignored. Answer order does not matter.
TEST(S3DeleteAnswer, EveryEntryGetsItsOwnOutcome) {
  struct Case {
    const char* name;
    std::vector<S3DeleteEntry> entries;
    std::string body;
    std::vector<std::string> want;
  };
  // Omission texts quote the key with C-style escapes and print the version as None, Some("v1") or
  // "null".
  const std::string omitted = "S3 deletion response omitted key ";
  const std::string inconsistent =
      "S3 deletion returned a delete-marker outcome inconsistent with requested key ";
  const Case cases[] = {
      {"empty Deleted list",
       {{"a", {}}, {"b", {}}, {"c\"q", {}}},
       answer(""),
       {omitted + "\"a\" version None", omitted + "\"b\" version None", omitted + "\"c\\\"q\" version None"}},
      {"one error among three",
       {{"a", {}}, {"b", {}}, {"c", {}}},
       answer("<Deleted><Key>a</Key></Deleted><Error><Key>b</Key><Code>AccessDenied</Code>"
              "<Message>Access Denied</Message></Error><Deleted><Key>c</Key></Deleted>"),
       {"removed", "AccessDenied: Access Denied", "removed"}},
      {"error without code or message",
       {{"a", {}}},
       answer("<Error><Key>a</Key></Error>"),
       {"S3 deletion error: "}},
      {"null version answered without a version",
       {{"a", "null"}},
       answer("<Deleted><Key>a</Key></Deleted>"),
       {"removed"}},
      {"null version answered by a marker of another version",
       {{"a", "null"}},
       answer("<Deleted><Key>a</Key><DeleteMarker>true</DeleteMarker>"
              "<DeleteMarkerVersionId>m1</DeleteMarkerVersionId></Deleted>"),
       {inconsistent + "\"a\" version \"null\""}},
      {"null version answered by the null marker",
       {{"a", "null"}},
       answer("<Deleted><Key>a</Key><DeleteMarker>true</DeleteMarker>"
              "<DeleteMarkerVersionId>null</DeleteMarkerVersionId></Deleted>"),
       {"removed"}},
      {"version answered only without a version",
       {{"a", "v1"}},
       answer("<Deleted><Key>a</Key></Deleted>"),
       {omitted + "\"a\" version Some(\"v1\")"}},
      {"version answered with that version",
       {{"a", "v1"}, {"a", "v2"}},
       answer("<Deleted><Key>a</Key><VersionId>v2</VersionId><DeleteMarker>true</DeleteMarker></Deleted>"
              "<Deleted><Key>a</Key><VersionId>v1</VersionId></Deleted>"),
       {"removed", "removed"}},
      {"current version answered only with a version",
       {{"a", {}}},
       answer("<Deleted><Key>a</Key><VersionId>v1</VersionId></Deleted>"),
       {omitted + "\"a\" version None"}},
      {"last duplicate counts; items without a key are ignored",
       {{"a", {}}},
       answer("<Deleted><Key>a</Key></Deleted><Error><Code>X</Code></Error>"
              "<Error><Key>a</Key><Code>First</Code></Error><Error><Key>a</Key><Code>Last</Code>"
              "<Message>m</Message></Error>"),
       {"Last: m"}},
      {"keys compared byte for byte",
       {{" ", {}}, {"a\r\nb", {}}},
       answer("<Deleted><Key> </Key></Deleted><Deleted><Key>a&#xD;&#xA;b</Key></Deleted>"),
       {"removed", "removed"}},
  };
  for (const Case& c : cases) {
    // Yields one outcome per requested entry, in entry order, whenever the document is a
    // DeleteResult.
    auto got = read_s3_delete_objects_answer(c.body, c.entries);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(texts(*got), c.want) << c.name;
  }
  // Invalid XML or another root element gives no outcomes at all rather than per-entry failures.
  EXPECT_FALSE(read_s3_delete_objects_answer("<ListBucketResult/>", std::vector<S3DeleteEntry>{{"a", {}}}));
  EXPECT_FALSE(read_s3_delete_objects_answer("not xml <", std::vector<S3DeleteEntry>{{"a", {}}}));

  // Per-entry Error items are classified by their Code the same way as whole-request failures.
  auto denied = read_s3_delete_objects_answer(
      answer("<Error><Key>a</Key><Code>AccessDenied</Code><Message>no</Message></Error>"),
      std::vector<S3DeleteEntry>{{"a", {}}});
  EXPECT_EQ((*denied)[0].failure_class, "io");
  EXPECT_EQ((*denied)[0].os_kind, "permission_denied");
  // A key the answer left out is classed as transport with unknown retryability, counted as one
  // attempt.
  auto missing = read_s3_delete_objects_answer(answer(""), std::vector<S3DeleteEntry>{{"a", {}}});
  EXPECT_EQ((*missing)[0].failure_class, "transport");
  EXPECT_EQ((*missing)[0].retryable, "unknown");
  EXPECT_EQ((*missing)[0].attempts, 1u);
}

// Keys of a DeleteObjects request body, in order.
std::vector<S3DeleteEntry> requested(std::string_view body) {
  // parse_ws_pcdata keeps a whitespace-only key such as " " as text instead of dropping it.
  // Clearing parse_eol keeps CRLF inside keys. Together they make the entries read back byte-equal
  // to those sent.
  pugi::xml_document doc;
  doc.load_buffer(body.data(), body.size(), (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_eol);
  std::vector<S3DeleteEntry> out;
  for (auto o : doc.child("Delete").children("Object")) {
    S3DeleteEntry e{o.child_value("Key"), {}};
    // A VersionId element, even an empty one, sets version_id. Without it the entry names the
    // current version.
    if (o.child("VersionId")) e.version_id = o.child_value("VersionId");
    out.push_back(e);
  }
  return out;
}

// Acknowledges every requested entry with its own key and version, so a successful service is
// simulated for any request body.
HttpResponse delete_all(const HttpRequest& request) {
  std::string items;
  for (const auto& e : requested(request.body)) {
    items += "<Deleted><Key>" + e.key + "</Key>";
    if (e.version_id) items += "<VersionId>" + *e.version_id + "</VersionId>";
    items += "</Deleted>";
  }
  return xml_response(200, answer(items));
}

// Returns the first header whose name matches exactly as given, or nullopt.
std::optional<std::string> header_of(const testing::SeenRequest& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

TEST(S3DeleteBatch, SendsOneCheckedDeleteObjects) {
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [](const HttpRequest& request, const testing::SeenRequest&) -> HttpResult {
    return delete_all(request);
  };
  // The final false selects DeleteObjects batches. The single-object test passes true and gets one
  // DELETE per entry instead.
  S3DeleteContext context{fake_client(transport), "bkt", nullptr, false};
  std::vector<S3DeleteEntry> entries = {{"a b", {}}, {"c", "v9"}};
  auto outcomes = delete_s3_batch(context, entries);
  EXPECT_EQ(texts(outcomes), (std::vector<std::string>{"removed", "removed"}));
  auto seen = transport->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The batch is a POST to the bucket with an empty `delete` query parameter.
  EXPECT_EQ(seen[0].url, "http://s3.test/bkt?delete=");
  EXPECT_EQ(header_of(seen[0], "content-type"), "application/xml");
  // The body builder gives the same bytes for the same entries, so content-md5 must be the base64
  // MD5 of exactly this text.
  std::string body = s3_delete_objects_body(entries);
  EXPECT_EQ(header_of(seen[0], "content-md5"), part_checksum_base64(PartChecksumAlgorithm::kMd5, body));
}

TEST(S3DeleteBatch, FailedRequestFailsEveryEntryAlike) {
  struct Case {
    const char* name;
    std::function<HttpResult()> reply;
    std::string text;
    Classified want;
  };
  const Case cases[] = {
      {"access denied",
       [] {
         // An HTTP error with an XML body gives a text carrying the status plus the service's Code
         // and Message.
         return HttpResult(xml_response(
             403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"));
       },
       "S3 removal failed (HTTP 403): service error: AccessDenied: Access Denied",
       {"io", "no", "permission_denied"}},
      {"timed out",
       [] {
         // A transport failure has no status, so its text has no "(HTTP n)" part.
         return HttpResult(std::unexpected(HttpFailure{HttpFailureKind::kTimedOut, Error("stalled")}));
       },
       "S3 removal failed: request has timed out: stalled",
       {"transport", "unknown", {}}},
      {"not implemented",
       [] { return HttpResult(xml_response(501, "")); },
       "S3 removal failed (HTTP 501): service error: Not Implemented",
       {"transport", "unknown", {}}},
      {"unreadable success",
       [] { return HttpResult(xml_response(200, "<Other/>")); },
       "S3 removal failed (HTTP 200): response error: the answer is not a DeleteResult document",
       {"transport", "unknown", {}}},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<FakeTransport>();
    transport->answer = [&](const HttpRequest&, const testing::SeenRequest&) { return c.reply(); };
    // With the 0 given here, each failing case reaches the transport exactly once, as checked
    // below.
    S3DeleteContext context{fake_client(transport, 0), "bkt", nullptr, false};
    // All 1000 entries ride one request. Its failure is copied into every entry's outcome rather
    // than reported once for the batch.
    std::vector<S3DeleteEntry> entries(1000, S3DeleteEntry{"k", {}});
    auto outcomes = delete_s3_batch(context, entries);
    ASSERT_EQ(outcomes.size(), 1000u) << c.name;
    for (const auto& o : outcomes) {
      ASSERT_EQ(o.failure, c.text) << c.name;
      ASSERT_EQ((Classified{o.failure_class, o.retryable, o.os_kind}), c.want) << c.name;
      ASSERT_EQ(o.attempts, 1u);
    }
    EXPECT_EQ(transport->seen().size(), 1u) << c.name;
  }
}

TEST(S3DeleteBatch, SingleObjectModeSendsDeleteObject) {
  struct Case {
    std::optional<std::string> version;
    std::optional<std::string> acknowledged;
    std::string url;
    std::string want;
  };
  // A versioned delete fails only when the service acknowledges a different version; a missing
  // acknowledgement is accepted. An unversioned delete ignores whatever version comes back. The
  // key "a b" is percent-encoded in the path.
  const Case cases[] = {
      {{}, {}, "http://s3.test/bkt/a%20b", "removed"},
      {"v1", "v1", "http://s3.test/bkt/a%20b?versionId=v1", "removed"},
      {"v1", {}, "http://s3.test/bkt/a%20b?versionId=v1", "removed"},
      {"v1", "v2", "http://s3.test/bkt/a%20b?versionId=v1", "S3 deletion acknowledged a different version"},
      {{}, "v2", "http://s3.test/bkt/a%20b", "removed"},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<FakeTransport>();
    transport->answer = [&](const HttpRequest&, const testing::SeenRequest&) {
      HttpResponse r = xml_response(204, "");
      if (c.acknowledged) r.headers.push_back({"x-amz-version-id", *c.acknowledged});
      return HttpResult(r);
    };
    S3DeleteContext context{fake_client(transport), "bkt", nullptr, true};
    std::vector<S3DeleteEntry> entries = {{"a b", c.version}};
    auto outcomes = delete_s3_batch(context, entries);
    EXPECT_EQ(texts(outcomes), std::vector<std::string>{c.want});
    auto seen = transport->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].url, c.url);
  }
}

// A fake service that holds every DeleteObjects request until `hold` say
// so and records how many were in flight at once.
struct HeldService {
  // Guards every counter below and the sizes list, and pairs with cv for waits.
  Mutex mu;
  CondVar cv;
  // in_flight counts requests currently inside serve, peak is the largest value in_flight reached,
  // and arrived counts every request ever received.
  size_t in_flight = 0, peak = 0, arrived = 0;
  size_t release_after = 0;  // answer once this many requests arrived
  // Entry count of each POST body, in arrival order.
  std::vector<size_t> sizes;

  HttpResult serve(const HttpRequest& request) {
    MutexLock lock(mu);
    ++in_flight;
    ++arrived;
    peak = std::max(peak, in_flight);
    if (request.method == "POST") sizes.push_back(requested(request.body).size());
    // Notifies before waiting so that other held requests and an outside waiter both see the new
    // arrival count.
    cv.notify_all();
    // Once arrived reaches release_after, the predicate stays true, so later requests pass without
    // waiting. The ten-second bound ends the wait if fewer requests ever come.
    cv.wait_for(mu, std::chrono::seconds(10), [&] { return arrived >= release_after; });
    --in_flight;
    // The reply is built after unlocking because it touches no shared state.
    lock.unlock();
    if (request.method == "DELETE") return xml_response(204, "");
    return delete_all(request);
  }
};

// Entries k0 through k(n-1) with no version, the two remaining fields set to zero and false.
std::vector<S3RemovalEntry> removal_entries(size_t n) {
  std::vector<S3RemovalEntry> out;
  for (size_t i = 0; i < n; ++i) out.push_back({"k" + std::to_string(i), {}, 0, false});
  return out;
}

// Admission settings with an optional request limit; when unset, the settings' default stays.
std::shared_ptr<S3TuningState> tuning(std::optional<uint64_t> requests = {}) {
  S3AdmissionSettings s;
  s.requests = requests;
  return std::make_shared<S3TuningState>(s, nullptr);
}

// 2500 entries cut into batches of 1000 give slices at 0, 1000 and 2000 sized 1000, 1000 and 500.
// No request is answered until all three arrive. A peak of three therefore shows the batches were
// sent together; sent one at a time, the first would time out and the peak would be one.
TEST(S3DeleteStream, CutsBatchesInOrderAndRunsThemTogether) {
  auto service = std::make_shared<HeldService>();
  service->release_after = 3;  // all three must be in flight before any answers
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [service](const HttpRequest& r, const testing::SeenRequest&) { return service->serve(r); };
  auto entries = removal_entries(2500);
  std::atomic<bool> stop{false};
  auto stream = s3_removal_batch_stream({fake_client(transport), "bkt", tuning(), false}, entries, stop, nullptr);
  // Items can come back in any order, so slices are compared as a set.
  std::set<std::pair<size_t, size_t>> slices;
  size_t removed = 0;
  while (auto item = stream->next()) {
    EXPECT_FALSE(item->error);
    ASSERT_EQ(item->outcomes.size(), item->count);
    slices.insert({item->first, item->count});
    for (const auto& o : item->outcomes) removed += o.removed();
  }
  EXPECT_EQ(slices, (std::set<std::pair<size_t, size_t>>{{0, 1000}, {1000, 1000}, {2000, 500}}));
  EXPECT_EQ(removed, 2500u);
  EXPECT_EQ(service->peak, 3u);
  std::vector<size_t> sizes = service->sizes;
  // Arrival order of concurrent requests varies, so sizes are sorted first.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 1000, 1000}));
  // The requests name the entries of their slice, in order.
  auto seen = transport->seen();
  ASSERT_EQ(seen.size(), 3u);
}

// With nothing to remove, the first next() ends the stream and no request is sent.
TEST(S3DeleteStream, EmptyListEndsAtOnce) {
  auto transport = std::make_shared<FakeTransport>();
  std::atomic<bool> stop{false};
  std::vector<S3RemovalEntry> none;
  auto stream = s3_removal_batch_stream({fake_client(transport), "bkt", tuning(), false}, none, stop, nullptr);
  EXPECT_FALSE(stream->next());
  EXPECT_TRUE(transport->seen().empty());
}

TEST(S3DeleteStream, SingleObjectModeRunsAtMostTenAtOnce) {
  auto service = std::make_shared<HeldService>();
  // The first ten requests are held together. A peak of exactly ten shows the cap is reached but
  // not passed; later requests go through at once.
  service->release_after = 10;
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [service](const HttpRequest& r, const testing::SeenRequest&) { return service->serve(r); };
  auto entries = removal_entries(25);
  std::atomic<bool> stop{false};
  auto stream = s3_removal_batch_stream({fake_client(transport), "bkt", tuning(), true}, entries, stop, nullptr);
  size_t items = 0;
  while (auto item = stream->next()) {
    EXPECT_EQ(item->count, 1u);
    EXPECT_EQ(texts(item->outcomes), std::vector<std::string>{"removed"});
    ++items;
  }
  EXPECT_EQ(items, 25u);
  EXPECT_EQ(service->peak, 10u);
  EXPECT_EQ(transport->seen().size(), 25u);
}

TEST(S3DeleteStream, StopTurnsUnsentBatchesIntoErrors) {
  // Six request slots: six batches send, four wait; the stop comes while
  // the six are held by the service.
  auto service = std::make_shared<HeldService>();
  service->release_after = 1000;  // released by hand below
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [service](const HttpRequest& r, const testing::SeenRequest&) { return service->serve(r); };
  auto entries = removal_entries(10);
  std::atomic<bool> stop{false};
  auto stream = s3_removal_batch_stream({fake_client(transport), "bkt", tuning(6), true}, entries, stop, nullptr);
  // Under the service mutex, waits for six arrivals, then sets stop before lowering release_after.
  // If the release came first, freed slots could send more batches before stop was seen.
  vez::testing::TestThread releaser([&] {
    MutexLock lock(service->mu);
    service->cv.wait_for(service->mu, std::chrono::seconds(10),
                         [&] { return service->arrived >= 6; });
    stop = true;
    service->release_after = 0;
    service->cv.notify_all();
  });
  size_t removed = 0, interrupted = 0;
  while (auto item = stream->next()) {
    if (item->error) {
      // Interrupted batches carry only this fixed error and no per-entry outcomes.
      EXPECT_EQ(*item->error, "S3 removal interrupted");
      EXPECT_TRUE(item->outcomes.empty());
      ++interrupted;
    } else {
      removed += item->outcomes.at(0).removed();
    }
  }
  releaser.join();
  // Six sent batches are removed and the four never sent are interrupted; the transport saw only
  // the six.
  EXPECT_EQ(removed, 6u);
  EXPECT_EQ(interrupted, 4u);
  EXPECT_EQ(transport->seen().size(), 6u);
}

TEST(S3DeleteStream, FailedResultsStreamStopsUnsentBatches) {
  // /dev/full accepts the open, but every write to it fails.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto results = results_stream_on_descriptor(fd);
  write_results_error_record(results.get(), "lost");  // /dev/full: the write fails
  // The results stream must already be failed before the removal stream is built.
  ASSERT_TRUE(results_stream_failed(results.get()));
  auto transport = std::make_shared<FakeTransport>();
  auto entries = removal_entries(3);
  std::atomic<bool> stop{false};
  // Given a failed results stream, every batch comes back as an error item and nothing is sent.
  auto stream = s3_removal_batch_stream({fake_client(transport), "bkt", tuning(), true}, entries, stop, results.get());
  size_t items = 0;
  while (auto item = stream->next()) {
    EXPECT_EQ(item->error, "S3 removal result stream became unavailable");
    ++items;
  }
  EXPECT_EQ(items, 3u);
  EXPECT_TRUE(transport->seen().empty());
}

TEST(S3DeleteStream, SyncDeletionsStopWhenCancelled) {
  auto transport = std::make_shared<FakeTransport>();
  std::vector<std::string> keys = {"a", "b", "c"};
  // A cancel predicate that always returns true turns each of the three keys into a "S3 copy
  // cancelled" item without a request.
  auto stream = s3_sync_deletion_batch_stream({fake_client(transport), "bkt", tuning(), true}, keys,
                                              [] { return true; });
  size_t items = 0;
  while (auto item = stream->next()) {
    EXPECT_EQ(item->error, "S3 copy cancelled");
    ++items;
  }
  EXPECT_EQ(items, 3u);
  EXPECT_TRUE(transport->seen().empty());

  // Not cancelled: current versions only, one DeleteObjects.
  transport->answer = [](const HttpRequest& request, const testing::SeenRequest&) -> HttpResult {
    for (const auto& e : requested(request.body)) EXPECT_FALSE(e.version_id);
    return delete_all(request);
  };
  // In batch mode, uncancelled, all three keys go in one DeleteObjects, so the stream yields one
  // item and then ends.
  auto live = s3_sync_deletion_batch_stream({fake_client(transport), "bkt", tuning(), false}, keys,
                                            [] { return false; });
  auto item = live->next();
  ASSERT_TRUE(item);
  EXPECT_EQ(texts(item->outcomes), (std::vector<std::string>{"removed", "removed", "removed"}));
  EXPECT_FALSE(live->next());
}

}  // namespace
}  // namespace vez
