// The copying machine's side of storage authorization: the session's cache
// and its states, the connector that rewrites the S3 client's requests to
// their signed URLs, and the authorization request of a copy or removal.
#include "s3/storage_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_s3.h"
#include "s3/authorization_request.h"
#include "s3/authorized_connector.h"
#include "s3/endpoint_url.h"
#include "s3/storage_signer.h"
#include "s3/transfer_authorization.h"
#include "s3/upload.h"

namespace vez {
namespace {

// Fixed clock start; the fixture's session expires one hour after it.
constexpr uint64_t kNow = 1767323045;  // 2026-01-02T03:04:05Z

// Shared between a test and the channel it hands to the session. It holds every batch the session
// asked to sign, the number of finish calls, and a switch that makes each answer one URL short.
struct ChannelLog {
  std::vector<std::vector<StorageRequest>> batches;
  int finishes = 0;
  bool short_answer = false;
};

// Signs with a real signer (approved for all of bucket "bkt") or answers
// "url:{method} {key}".
class ScriptedChannel final : public StorageSigningChannel {
 public:
  // signer may be null, which selects the fake url: answers; now is shared with the fixture so a
  // test can move the clock the real signer reads.
  ScriptedChannel(std::shared_ptr<ChannelLog> log, std::shared_ptr<StorageSigner> signer,
                  std::shared_ptr<uint64_t> now)
      : log_(std::move(log)), signer_(std::move(signer)), now_(std::move(now)) {}
  // The batch is logged before signing, so even a failed or short answer appears in log_->batches;
  // an error from the real signer returns early through VEZ_TRY.
  Result<std::vector<std::string>> sign(const std::vector<StorageRequest>& requests) override {
    log_->batches.push_back(requests);
    std::vector<std::string> urls;
    for (const StorageRequest& r : requests) {
      if (signer_) {
        VEZ_TRY(std::string url, sign_storage_request(*signer_, r, *now_));
        urls.push_back(std::move(url));
      } else {
        urls.push_back("url:" + r.method + " " + r.key);
      }
    }
    // Drops the last URL so the answer is shorter than the batch, exercising the session's
    // completeness check.
    if (log_->short_answer) urls.pop_back();
    return urls;
  }
  // Counted so tests can see that finishing reaches the channel only once.
  Status finish() override {
    ++log_->finishes;
    return {};
  }

 private:
  std::shared_ptr<ChannelLog> log_;
  std::shared_ptr<StorageSigner> signer_;
  std::shared_ptr<uint64_t> now_;
};

// Builds a StorageAuthorization for bucket "bkt" around a scripted channel and a clock that reads
// the shared now, so a test moves time by assigning *now.
struct SessionFixture {
  std::shared_ptr<ChannelLog> log = std::make_shared<ChannelLog>();
  std::shared_ptr<uint64_t> now = std::make_shared<uint64_t>(kNow);
  std::shared_ptr<StorageSigner> signer;
  std::shared_ptr<StorageAuthorization> authorization;

  explicit SessionFixture(bool real_signer = false, std::string endpoint = "http://s3.test") {
    // Without a real signer the session expires one hour after kNow, with 604800 as the requested
    // lifetime.
    StorageConfiguration configuration{endpoint, "us-east-1", kNow + 3600, 604800};
    if (real_signer) {
      StorageAuthorizationRequest approved;
      approved.bucket = "bkt";
      approved.endpoint = endpoint;
      // An empty key with descendants approves the whole bucket, and the private ACL matches the
      // header authorized_test_client configures.
      approved.scopes = {{"", true}};
      approved.acl = {{"x-amz-acl", "private"}};
      approved.upload = true;
      approved.delete_objects = true;
      approved.lifetime = 3600;
      // The credentials include a session token, so presigned URLs carry X-Amz-Security-Token;
      // kNow is the signing start.
      StorageSignerSetup setup{
          StorageSignerCredentials{{"AKIDEXAMPLE", "SECRETKEY", std::string("SESSIONTOKEN")}, {}},
          "us-east-1", kNow};
      auto made = make_storage_signer(approved, std::move(setup));
      EXPECT_TRUE(made.has_value());
      signer = std::make_shared<StorageSigner>(*made);
      // With a real signer the session takes the signer's configuration, so endpoint and expiry
      // follow the approved request.
      configuration = signer->configuration();
    }
    // The lambda holds its own copy of the shared pointer, keeping the counter alive as long as
    // the authorization.
    auto clock = now;
    authorization = std::make_shared<StorageAuthorization>(
        configuration, "bkt", std::make_unique<ScriptedChannel>(log, signer, now),
        [clock] { return *clock; });
  }
};

StorageRequest get(std::string key) { return new_unsigned_storage_request("GET", std::move(key)); }

TEST(StorageSession, CachesSignsOnceAndServesOnlyPreparedRequestsAfterFinishing) {
  SessionFixture f;
  StorageRequest upload = new_unsigned_storage_request("PUT", "dir/a");
  upload = unsigned_storage_request_with_header(std::move(upload), "x-amz-meta-m", "1");
  // Three uncached requests go to the channel as one batch.
  ASSERT_TRUE(ensure_storage_requests_signed(*f.authorization, {get("a"), get("b"), upload}));
  ASSERT_EQ(f.log->batches.size(), 1u);
  EXPECT_EQ(f.log->batches[0].size(), 3u);
  // Cached requests cause no exchange; the uncached one alone is sent.
  ASSERT_TRUE(ensure_storage_requests_signed(*f.authorization, {get("a"), get("c")}));
  ASSERT_EQ(f.log->batches.size(), 2u);
  EXPECT_EQ(f.log->batches[1], std::vector<StorageRequest>{get("c")});

  // Finishing twice reaches the channel once; after that, requests already cached succeed with no
  // new batch.
  ASSERT_TRUE(finish_storage_session(*f.authorization));
  ASSERT_TRUE(finish_storage_session(*f.authorization));
  EXPECT_EQ(f.log->finishes, 1);
  ASSERT_TRUE(ensure_storage_requests_signed(*f.authorization, {get("a"), get("b")}));
  EXPECT_EQ(f.log->batches.size(), 2u);

  auto cached = authorized_storage_url(*f.authorization, get("b"));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, "url:GET b");
  // The real upload carries the length and digest its preparation left out.
  StorageRequest real = unsigned_storage_request_with_header(upload, "content-length", "5");
  real = unsigned_storage_request_with_header(std::move(real), "content-md5", "AAAA");
  // A request that differs from the prepared upload only by these two headers is still matched to
  // its cached URL.
  auto put = authorized_storage_url(*f.authorization, real);
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(*put, "url:PUT dir/a");

  // An unprepared request after finishing is refused without a new batch. The error names the
  // query and header fields but not the version id or ETag values.
  StorageRequest missing = unsigned_storage_request_with_query(get("secret/key"), "versionId", "V-SECRET");
  missing = unsigned_storage_request_with_header(std::move(missing), "if-match", "ETAG-SECRET");
  auto refused = authorized_storage_url(*f.authorization, missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "request StorageRequest { bucket: None, method: \"GET\", key: \"secret/key\", "
            "query_fields: [\"versionId\"], header_fields: [\"if-match\"], .. } was not prepared "
            "before storage authorization disconnected; rerun for fresh approval");
  EXPECT_EQ(f.log->batches.size(), 2u);
}

TEST(StorageSession, ExpiryEndsEvenCachedRequests) {
  SessionFixture f;
  ASSERT_TRUE(ensure_storage_requests_signed(*f.authorization, {get("a")}));
  *f.now = kNow + 3599;
  EXPECT_TRUE(authorized_storage_url(*f.authorization, get("a")).has_value());
  *f.now = kNow + 3600;
  auto expired = authorized_storage_url(*f.authorization, get("a"));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().to_string(), "storage authorization expired; rerun the copy for fresh approval");
  // describe shows only the expiry, kNow plus 3600.
  EXPECT_EQ(f.authorization->describe(), "StorageAuthorization { expires_at: 1767326645, .. }");
}

TEST(StorageSession, ShortAnswerCachesNothing) {
  SessionFixture f;
  // A short answer fails the whole batch and caches none of it: after the switch is cleared, a and
  // b are sent again as a second batch of two.
  f.log->short_answer = true;
  auto signed_ = ensure_storage_requests_signed(*f.authorization, {get("a"), get("b")});
  ASSERT_FALSE(signed_.has_value());
  EXPECT_EQ(signed_.error().to_string(), "incomplete storage authorization response");
  f.log->short_answer = false;
  ASSERT_TRUE(ensure_storage_requests_signed(*f.authorization, {get("a"), get("b")}));
  EXPECT_EQ(f.log->batches.size(), 2u);
  EXPECT_EQ(f.log->batches[1].size(), 2u);
}

TEST(StorageSession, ExpiryTextIsUtc) {
  EXPECT_EQ(format_storage_expiry(kNow).value(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(format_storage_expiry(0).value(), "1970-01-01T00:00:00Z");
  // The largest 64-bit count of seconds cannot be formatted, so no value is returned.
  EXPECT_FALSE(format_storage_expiry(UINT64_MAX).has_value());
}

struct HttpMappingCase {
  const char* name;
  const char* endpoint;
  HttpRequest request;
  std::string outcome;  // the request's message form and its query/header values, or the error
};

HttpRequest http(std::string method, std::string url, std::vector<HttpHeader> headers = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// The message form followed by the values it hides, query fields before header fields, each in the
// order of the request's maps.
std::string shown(const StorageRequest& r) {
  std::string out = describe_storage_request(r);
  for (const auto& [name, value] : r.query_fields) out += " ?" + name + "=" + value;
  for (const auto& [name, value] : r.header_fields) out += " " + name + ": " + value;
  return out;
}

TEST(AuthorizedConnector, OutgoingRequestsBecomeStorageRequests) {
  // A default port written out still matches the endpoint. Under a path prefix, the next segment
  // names the bucket, and a bucket other than "bkt" is kept. %2F decodes into the key, and x-id is
  // dropped from the query. x-amz-date, x-amz-content-sha256, x-amz-sdk-checksum-algorithm,
  // user-agent and content-type are dropped. Checksums and conditions are kept with lowercased
  // names. content-length is dropped on a copy and on a GET.
  const std::vector<HttpMappingCase> cases = {
      {"explicit default port", "http://s3.test", http("GET", "http://s3.test:80/bkt/a%20b"),
       "StorageRequest { bucket: None, method: \"GET\", key: \"a b\", query_fields: [], "
       "header_fields: [], .. }"},
      {"path prefix", "https://h.test/base/", http("HEAD", "https://h.test:443/base/other/k"),
       "StorageRequest { bucket: Some(\"other\"), method: \"HEAD\", key: \"k\", query_fields: [], "
       "header_fields: [], .. }"},
      {"encoded slash", "http://s3.test", http("GET", "http://s3.test/bkt/a%2Fb"),
       "StorageRequest { bucket: None, method: \"GET\", key: \"a/b\", query_fields: [], "
       "header_fields: [], .. }"},
      {"bucket listing", "http://s3.test",
       http("GET", "http://s3.test/bkt?list-type=2&prefix=a%2Fb%20c&x-id=ListObjectsV2"),
       "StorageRequest { bucket: None, method: \"GET\", key: \"\", query_fields: [\"list-type\", "
       "\"prefix\"], header_fields: [], .. } ?list-type=2 ?prefix=a/b c"},
      {"headers", "http://s3.test",
       http("PUT", "http://s3.test/bkt/k?partNumber=1&uploadId=u%2B1",
            {{"content-length", "5"},
             {"x-amz-checksum-sha256", "abc="},
             {"x-amz-date", "20260102T030405Z"},
             {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
             {"x-amz-sdk-checksum-algorithm", "SHA256"},
             {"user-agent", "vez"},
             {"content-type", "text/plain"},
             {"If-None-Match", "*"}}),
       "StorageRequest { bucket: None, method: \"PUT\", key: \"k\", query_fields: [\"partNumber\", "
       "\"uploadId\"], header_fields: [\"content-length\", \"if-none-match\", "
       "\"x-amz-checksum-sha256\"], .. } ?partNumber=1 ?uploadId=u+1 content-length: 5 "
       "if-none-match: * x-amz-checksum-sha256: abc="},
      {"copy has no body length", "http://s3.test",
       http("PUT", "http://s3.test/bkt/k",
            {{"content-length", "0"}, {"x-amz-copy-source", "/src/a"}}),
       "StorageRequest { bucket: None, method: \"PUT\", key: \"k\", query_fields: [], "
       "header_fields: [\"x-amz-copy-source\"], .. } x-amz-copy-source: /src/a"},
      {"length of a GET", "http://s3.test", http("GET", "http://s3.test/bkt/k", {{"content-length", "0"}}),
       "StorageRequest { bucket: None, method: \"GET\", key: \"k\", query_fields: [], "
       "header_fields: [], .. }"},
      {"repeated query name", "http://s3.test", http("GET", "http://s3.test/bkt/k?a=1&a=2"),
       "duplicate storage query field"},
      {"other host", "http://s3.test", http("GET", "http://other.test/bkt/k"),
       "storage request endpoint differs from authorization"},
      {"other port", "http://s3.test", http("GET", "http://s3.test:81/bkt/k"),
       "storage request endpoint differs from authorization"},
      {"other scheme", "http://s3.test", http("GET", "https://s3.test/bkt/k"),
       "storage request endpoint differs from authorization"},
      {"outside the path prefix", "http://s3.test/base", http("GET", "http://s3.test/basement/k"),
       "storage request path differs from authorization"},
      {"key not UTF-8", "http://s3.test", http("GET", "http://s3.test/bkt/%FF"), "storage key is not UTF-8"},
      {"non-ASCII header value", "http://s3.test",
       http("PUT", "http://s3.test/bkt/k", {{"x-amz-meta-a", "caf\xc3\xa9"}}), "invalid storage header"},
      {"relative URL", "http://s3.test", http("GET", "/bkt/k"), "invalid storage request URL"},
  };
  for (const HttpMappingCase& c : cases) {
    // Refused: a repeated query name; a different host, port or scheme; a path outside the prefix
    // on a segment boundary, so /basement is not under /base. Also refused are a key that is not
    // UTF-8 once decoded, a non-ASCII header value and a relative URL.
    auto r = storage_request_for_http(c.request, c.endpoint, "bkt");
    EXPECT_EQ(r ? shown(*r) : r.error().to_string(), c.outcome) << c.name;
  }
}

// An authorized client of bucket "bkt" with the headers x-amz-acl: private
// and x-custom: c, sending through `inner` (which answers every request
// with an ETag) instead of its own transport.
std::shared_ptr<S3Client> authorized_test_client(const SessionFixture& f,
                                                 const std::shared_ptr<testing::FakeTransport>& inner) {
  // Every request gets a head answer carrying an ETag, enough for the sends here to succeed.
  inner->answer = [](const HttpRequest&, const testing::SeenRequest&) -> HttpResult {
    return testing::head_response({{"etag", "\"e\""}});
  };
  S3Options options;
  options.bucket = "bkt";
  options.headers = {{"x-amz-acl", "private"}, {"x-custom", "c"}};
  // This client is built only for its settings; building it fills options.endpoint from the
  // authorization, as the next check shows.
  auto client = build_authorized_s3_client(options, f.authorization, nullptr,
                                           std::make_shared<S3CancelState>());
  EXPECT_EQ(options.endpoint, std::optional<std::string>("http://s3.test"));
  // A second client with the same settings and authorization sends through inner, so every
  // outgoing request can be inspected.
  return std::make_shared<S3Client>(client->settings(), f.authorization, inner,
                                    std::make_shared<S3CancelState>(), nullptr);
}

TEST(AuthorizedConnector, AuthorizedClientSendsThePresignedUrlUnsigned) {
  SessionFixture f(true);
  auto inner = std::make_shared<testing::FakeTransport>();
  auto test_client = authorized_test_client(f, inner);
  S3Call call;
  call.method = "PUT";
  call.bucket = "bkt";
  call.key = "dir/a b";
  call.body = "hello";
  call.headers = {{"x-amz-meta-m", "1"}};
  // Sending signs on demand: one batch of one request, carrying content-length from the body and
  // the configured x-amz-acl but not x-custom.
  ASSERT_TRUE(test_client->send(call).has_value());
  ASSERT_EQ(f.log->batches.size(), 1u);
  EXPECT_EQ(shown(f.log->batches[0][0]),
            "StorageRequest { bucket: None, method: \"PUT\", key: \"dir/a b\", query_fields: [], "
            "header_fields: [\"content-length\", \"x-amz-acl\", \"x-amz-meta-m\"], .. } "
            "content-length: 5 x-amz-acl: private x-amz-meta-m: 1");
  auto seen = inner->seen();
  ASSERT_EQ(seen.size(), 1u);
  // The transport gets the presigned URL with the key path-encoded; the X-Amz parameters end with
  // SignedHeaders, which lists every header fixed into the signature.
  EXPECT_TRUE(seen[0].url.starts_with("http://s3.test/bkt/dir/a%20b?X-Amz-Algorithm=AWS4-HMAC-SHA256&"))
      << seen[0].url;
  EXPECT_TRUE(seen[0].url.ends_with("&X-Amz-SignedHeaders=content-length%3Bhost%3Bx-amz-acl%3Bx-amz-meta-m"))
      << seen[0].url;
  std::map<std::string, std::string> headers;
  for (const HttpHeader& h : seen[0].headers) headers[h.name] = h.value;
  // None of the header-signing headers are sent, since the signature travels in the query;
  // x-custom, which is not signed, still goes out.
  EXPECT_FALSE(headers.contains("authorization"));
  EXPECT_FALSE(headers.contains("x-amz-date"));
  EXPECT_FALSE(headers.contains("x-amz-security-token"));
  EXPECT_FALSE(headers.contains("x-amz-content-sha256"));
  EXPECT_EQ(headers["x-custom"], "c");
  EXPECT_EQ(headers["content-length"], "5");
}

TEST(AuthorizedConnector, CallsSignedAheadAreServedAfterTheSessionEnds) {
  SessionFixture f(true);
  auto inner = std::make_shared<testing::FakeTransport>();
  auto made = authorized_test_client(f, inner);
  const S3Client& client = *made;
  auto call = [](std::string method, std::string key, std::vector<std::pair<std::string, std::string>> query,
                 std::vector<HttpHeader> headers, std::string body) {
    S3Call c;
    c.method = std::move(method);
    c.bucket = "bkt";
    c.key = std::move(key);
    c.query = std::move(query);
    c.headers = std::move(headers);
    c.body = std::move(body);
    return c;
  };
  const std::vector<S3Call> calls = {
      call("PUT", "d/a b", {}, {{"x-amz-meta-m", "1"}, {"if-none-match", "*"}}, "hello"),
      call("PUT", "d/p", {{"partNumber", "2"}, {"uploadId", "U"}}, {{"content-md5", "AAAA"}}, "part"),
      // A completion's body lists what the parts answered: unknown ahead.
      call("POST", "d/p", {{"uploadId", "U"}}, {{"if-none-match", "*"}}, ""),
      call("DELETE", "d/p", {{"uploadId", "U"}}, {}, ""),
      call("HEAD", "d/a b", {}, {{"x-amz-checksum-mode", "ENABLED"}}, ""),
      call("GET", "", {{"list-type", "2"}, {"prefix", "d/"}}, {}, ""),
  };
  std::vector<StorageRequest> ahead;
  for (const S3Call& c : calls) {
    // Builds the request each call will later be matched against, without sending anything.
    auto request = client.storage_request_for(c);
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    ahead.push_back(std::move(*request));
  }
  // content-length comes from the body, and x-amz-acl from the client options.
  EXPECT_EQ(shown(ahead[0]),
            "StorageRequest { bucket: None, method: \"PUT\", key: \"d/a b\", query_fields: [], header_fields: "
            "[\"content-length\", \"if-none-match\", \"x-amz-acl\", \"x-amz-meta-m\"], .. } content-length: 5 "
            "if-none-match: * x-amz-acl: private x-amz-meta-m: 1");
  // All six are signed in one batch and the session is finished before any call is sent.
  ASSERT_TRUE(ensure_storage_requests_signed(*f.authorization, ahead));
  ASSERT_TRUE(finish_storage_session(*f.authorization));
  ASSERT_EQ(f.log->batches.size(), 1u);
  S3Call completion = calls[2];
  // The completion is sent with a body it was not prepared with and is still served, so the body
  // does not take part in the match.
  completion.body = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>";
  for (const S3Call& c : {calls[0], calls[1], completion, calls[3], calls[4], calls[5]}) {
    auto sent = client.send(c);
    EXPECT_TRUE(sent.has_value()) << c.method << " " << c.key << ": " << sent.error().error.to_string();
  }
  // Every call reached the transport and no further batch was requested.
  EXPECT_EQ(inner->seen().size(), calls.size());
  EXPECT_EQ(f.log->batches.size(), 1u);

  // A call that was not asked for ahead fails without reaching the service.
  auto late = client.send(call("PUT", "d/other", {}, {}, "x"));
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().error.to_string().find("was not prepared before storage authorization disconnected"),
            std::string::npos);
  EXPECT_EQ(inner->seen().size(), calls.size());

  // A client built without an authorization cannot turn calls into storage requests at all.
  auto plain = testing::fake_client(inner, 0);
  auto refused = plain->storage_request_for(calls[0]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "S3 client has no storage authorization");
}

TEST(AuthorizedConnector, FailuresNeverShowSignedUrls) {
  SessionFixture f(true);
  auto inner = std::make_shared<testing::FakeTransport>();
  // The failure text contains the full URL the transport was given, so the client must redact it
  // before returning the error.
  inner->answer = [](const HttpRequest& request, const testing::SeenRequest&) -> HttpResult {
    return std::unexpected(HttpFailure{HttpFailureKind::kConnect,
                                       Error("could not reach " + request.url + " (refused)")});
  };
  auto client = std::make_shared<S3Client>(S3Client::Settings{"http://s3.test", "us-east-1", 0, {}, ""},
                                           f.authorization, inner, std::make_shared<S3CancelState>(),
                                           nullptr);
  S3Call call;
  call.method = "GET";
  call.bucket = "bkt";
  call.key = "k";
  // The call signs through the live session and then fails at the transport.
  auto failed = client->send(call);
  ASSERT_FALSE(failed.has_value());
  std::string text = failed.error().error.to_string();
  // Only the signature and token values are replaced; the rest of the URL and the transport's own
  // wording stay intact.
  EXPECT_NE(text.find("X-Amz-Signature=[REDACTED]&"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Amz-Security-Token=[REDACTED]&"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Amz-SignedHeaders=host (refused)"), std::string::npos) << text;
  EXPECT_EQ(text.find("SESSIONTOKEN"), std::string::npos) << text;

  Error plain("dispatch failure: connection refused");
  // An error without credential parameters comes back with identical text.
  Error same = redact_storage_connector_error(plain);
  EXPECT_EQ(same.to_string(), plain.to_string());
  // Redaction also reaches a message wrapped inside a context chain.
  Error chained = Error("X-Amz-Signature=abc").context("GET failed");
  EXPECT_EQ(redact_storage_connector_error(chained).to_string(),
            "GET failed: X-Amz-Signature=[REDACTED]");

  // After the expiry nothing is sent at all.
  *f.now = kNow + 3600;
  auto expired = client->send(call);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().error.to_string(),
            "storage authorization expired; rerun the copy for fresh approval");
  // The transport count is still one, so the expired call failed before sending.
  EXPECT_EQ(inner->seen().size(), 1u);
}

TEST(AuthorizedConnector, FixedHeaders) {
  // Fixed: metadata, ACL, content-md5 and conditions, and content-length on PUT but not POST. Not
  // fixed: x-amz-date, checksum mode, user agent, security token, content hash, SDK checksum
  // algorithm and content-type. The check is case-sensitive, so X-Amz-Meta-A is not fixed.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"x-amz-meta-a", "GET", true},         {"x-amz-acl", "PUT", true},
      {"x-amz-date", "PUT", false},          {"x-amz-checksum-mode", "GET", false},
      {"x-amz-user-agent", "GET", false},    {"x-amz-security-token", "GET", false},
      {"x-amz-content-sha256", "PUT", false}, {"x-amz-sdk-checksum-algorithm", "PUT", false},
      {"content-md5", "PUT", true},          {"if-none-match", "POST", true},
      {"if-match", "GET", true},             {"content-length", "PUT", true},
      {"content-length", "POST", false},     {"content-type", "PUT", false},
      {"X-Amz-Meta-A", "GET", false},
  };
  for (const auto& [name, method, fixed] : cases) {
    EXPECT_EQ(is_authorized_storage_header(name, method), fixed) << name << " " << method;
  }
}

TEST(StorageAuthorizationRequestOf, CopiesAndRemovals) {
  S3CopyRequest upload;
  upload.s3.bucket = "b";
  upload.s3.endpoint = "http://127.0.0.1:9";
  // Only x-amz-acl and x-amz-grant- headers become the request's acl; x-custom is left out.
  upload.s3.headers = {{"x-amz-acl", "private"}, {"x-custom", "1"}, {"x-amz-grant-read", "id=1"}};
  upload.sources = {{"data", S3SourceSelector::kPositional}};
  upload.destination = "backup/2024";
  auto r = storage_authorization_request_for_copy(upload);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // An upload's scope is its destination with descendants, with no source or removal and a default
  // lifetime of 604800 seconds.
  EXPECT_EQ(r->scopes, (std::vector<StorageScope>{{"backup/2024", true}}));
  EXPECT_FALSE(r->source.has_value());
  EXPECT_FALSE(r->removal.has_value());
  EXPECT_EQ(r->acl, (std::map<std::string, std::string>{{"x-amz-acl", "private"}, {"x-amz-grant-read", "id=1"}}));
  EXPECT_TRUE(r->upload);
  EXPECT_FALSE(r->delete_objects);
  EXPECT_FALSE(r->create_only);
  EXPECT_EQ(r->lifetime, 604800u);
  EXPECT_EQ(r->endpoint, upload.s3.endpoint);

  // prune asks for deletion and ignore_existing for create-only writes.
  upload.prune = true;
  upload.ignore_existing = true;
  r = storage_authorization_request_for_copy(upload);
  EXPECT_TRUE(r->delete_objects && r->create_only);
  // dry_run turns off both upload and deletion.
  upload.dry_run = true;
  r = storage_authorization_request_for_copy(upload);
  EXPECT_FALSE(r->upload || r->delete_objects);

  S3CopyRequest download;
  download.s3.bucket = "b";
  download.s3.route.kind = S3Route::Kind::kFromS3;
  // A download scopes each source under cwd, positional and named alike, and prune alone asks for
  // neither upload nor deletion.
  download.sources = {{"logs", S3SourceSelector::kPositional}, {"x/y", S3SourceSelector::kNamed}};
  download.cwd = "top";
  download.prune = true;
  r = storage_authorization_request_for_copy(download);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->scopes, (std::vector<StorageScope>{{"top/logs", true}, {"top/x/y", true}}));
  EXPECT_FALSE(r->upload || r->delete_objects);

  S3CopyRequest server;
  server.s3.bucket = "dst";
  // The destination bucket gets the write scope; the route's source bucket gets read scopes for
  // the sources.
  server.s3.route = S3Route{S3Route::Kind::kS3ToS3, "src"};
  server.sources = {{"in", S3SourceSelector::kPositional}};
  server.destination = "out";
  r = storage_authorization_request_for_copy(server);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scopes, (std::vector<StorageScope>{{"out", true}}));
  EXPECT_EQ(r->source, (std::optional<StorageReadAccess>{StorageReadAccess{"src", {{"in", true}}}}));

  // A source with a '..' segment makes building the request fail.
  server.sources = {{"../x", S3SourceSelector::kPositional}};
  EXPECT_FALSE(storage_authorization_request_for_copy(server).has_value());

  // A stream into a container whose existence it checks may read the
  // container, and write only its object.
  S3Options stream_options;
  stream_options.bucket = "b";
  StorageAuthorizationRequest stream =
      storage_authorization_request_for_stream(stream_options, "logs/x.bin", true, false, true);
  EXPECT_EQ(stream.scopes, (std::vector<StorageScope>{{"logs/x.bin", true}}));
  EXPECT_FALSE(stream.source.has_value());
  // With a container argument the source reads bucket b scoped to it, trailing slashes dropped:
  // "logs//" gives logs and "" the whole bucket.
  stream = storage_authorization_request_for_stream(stream_options, "logs/x.bin", true, false, true, "logs//");
  EXPECT_EQ(stream.scopes, (std::vector<StorageScope>{{"logs/x.bin", true}}));
  EXPECT_EQ(stream.source, (std::optional<StorageReadAccess>{StorageReadAccess{"b", {{"logs", true}}}}));
  EXPECT_TRUE(stream.upload && stream.create_only);
  stream = storage_authorization_request_for_stream(stream_options, "x.bin", true, false, false, "");
  EXPECT_EQ(stream.source, (std::optional<StorageReadAccess>{StorageReadAccess{"b", {{"", true}}}}));

  S3RemovalRequest removal;
  removal.s3.bucket = "b";
  removal.selectors = {{"x", S3RemovalSelectorKind::kTree}, {"y/z", S3RemovalSelectorKind::kNonDirectory}};
  removal.cwd = "base";
  // Each selector, tree or non-directory, is prefixed with cwd and given descendants. removal is
  // the default-constructed selector, with deletion on and upload off.
  auto rm = storage_authorization_request_for_removal(removal);
  ASSERT_TRUE(rm.has_value()) << rm.error().to_string();
  EXPECT_EQ(rm->scopes, (std::vector<StorageScope>{{"base/x", true}, {"base/y/z", true}}));
  EXPECT_EQ(rm->removal, std::optional<StorageVersionSelector>(StorageVersionSelector{}));
  EXPECT_TRUE(rm->delete_objects);
  EXPECT_FALSE(rm->upload);
  // all_versions selects kAllVersions, and dry_run clears delete_objects.
  removal.all_versions = true;
  removal.dry_run = true;
  rm = storage_authorization_request_for_removal(removal);
  EXPECT_EQ(rm->removal->kind, StorageVersionSelector::Kind::kAllVersions);
  EXPECT_FALSE(rm->delete_objects || rm->upload);
  removal.all_versions = false;
  // A version id selects kVersion carrying that id.
  removal.version_id = "v1";
  rm = storage_authorization_request_for_removal(removal);
  EXPECT_EQ(rm->removal, (std::optional<StorageVersionSelector>(
                             StorageVersionSelector{StorageVersionSelector::Kind::kVersion, "v1"})));
}

TEST(TransferAuthorization, HooksSignPinnedReadsAndPartHeaders) {
  auto transport = std::make_shared<testing::FakeTransport>();
  transport->answer = [](const HttpRequest&, const testing::SeenRequest& seen) -> HttpResult {
    // Keys ending in /gone get 404. Others get a head answer with ETag, length and version id,
    // which the pinned read copies.
    if (seen.url.ends_with("/gone")) return HttpResponse{404, {}, ""};
    return testing::head_response({{"etag", "\"e1\""}, {"content-length", "3"}, {"x-amz-version-id", "v7"}});
  };
  S3CopyRequest request;
  request.s3.headers = {{"x-amz-acl", "private"}, {"x-custom", "1"}, {"x-amz-acl", "bucket-owner-full-control"}};
  S3CopyContext plain;
  plain.request = &request;
  plain.client = testing::fake_client(transport);
  plain.bucket = "bkt";
  // Without an authorization nothing is exchanged.
  ASSERT_TRUE(authorize_s3_transfer_request({get("a")}, plain));
  ASSERT_TRUE(await_transfer_storage_authorization(plain));

  auto info = authorize_s3_copy_source(plain, "here");
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  // The pinned read names the version and adds if-match on the ETag reported during authorization.
  StorageRequest read = s3_pinned_read_request(*info);
  EXPECT_EQ(shown(read),
            "StorageRequest { bucket: None, method: \"GET\", key: \"here\", query_fields: [\"versionId\"], "
            "header_fields: [\"if-match\"], .. } ?versionId=v7 if-match: \"e1\"");
  // A 404 while authorizing a source has its own message, and so does a cancelled context.
  EXPECT_EQ(authorize_s3_copy_source(plain, "gone").error().to_string(),
            "S3 source disappeared during authorization");
  plain.cancelled = true;
  EXPECT_EQ(authorize_s3_copy_source(plain, "here").error().to_string(), "S3 copy cancelled");

  const std::vector<std::string> checksums = {"c0", "c1"};
  StorageRequest part = new_unsigned_storage_request("PUT", "k");
  // Part index 1 of 5 bytes takes checksum c1 under content-md5; with SHA-256, index 0 takes c0
  // under x-amz-checksum-sha256.
  EXPECT_EQ(shown(s3_presigned_header_set(part, PartChecksumAlgorithm::kMd5, checksums, 1, 5)),
            "StorageRequest { bucket: None, method: \"PUT\", key: \"k\", query_fields: [], "
            "header_fields: [\"content-length\", \"content-md5\"], .. } content-length: 5 content-md5: c1");
  EXPECT_EQ(shown(s3_presigned_header_set(part, PartChecksumAlgorithm::kSha256, checksums, 0, 8)),
            "StorageRequest { bucket: None, method: \"PUT\", key: \"k\", query_fields: [], "
            "header_fields: [\"content-length\", \"x-amz-checksum-sha256\"], .. } content-length: 8 "
            "x-amz-checksum-sha256: c0");

  SessionFixture f;
  S3CopyContext authorized;
  authorized.request = &request;
  authorized.client = std::make_shared<S3Client>(plain.client->settings(), f.authorization, transport,
                                                 std::make_shared<S3CancelState>(), nullptr);
  // The PUT gains x-amz-acl from the copy options, the later of the two entries winning; x-custom
  // is not added.
  ASSERT_TRUE(authorize_s3_transfer_request({part, get("a")}, authorized));
  ASSERT_EQ(f.log->batches.size(), 1u);
  EXPECT_EQ(shown(f.log->batches[0][0]),
            "StorageRequest { bucket: None, method: \"PUT\", key: \"k\", query_fields: [], "
            "header_fields: [\"x-amz-acl\"], .. } x-amz-acl: bucket-owner-full-control");
  // Awaiting finishes the session, which reaches the channel once.
  ASSERT_TRUE(await_transfer_storage_authorization(authorized));
  EXPECT_EQ(f.log->finishes, 1);
}

TEST(StreamAuthorization, PartCountFollowsThePromisedSize) {
  struct Case {
    std::optional<uint64_t> promised;
    uint64_t part_size;
    Result<uint32_t> expected;
  };
  const char* kTooMany = "stream exceeds 10,000 multipart parts; choose a larger s3-part-size";
  // 11 bytes in 5-byte parts is ceil(11/5) = 3 parts. 50,000 bytes make exactly 10,000 parts, and
  // one more byte would need 10,001.
  const std::vector<Case> cases = {
      {std::nullopt, 5, 10'000u},       // unknown: every part it may need
      {0, 5, 0u},                        // empty: a single PUT
      {4, 5, 0u},                        // below one part: a single PUT
      {5, 5, 1u},                        // exactly one part: multipart
      {11, 5, 3u},
      {50'000, 5, 10'000u},              // exactly 10,000 parts
      {50'001, 5, std::unexpected(Error(kTooMany))},
      {3, 0, 3u},                        // a part size of 0 counts as 1
  };
  for (const Case& c : cases) {
    Result<uint32_t> got = s3_stream_signed_part_count(c.promised, c.part_size);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.promised.value_or(0);
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error().to_string(), kTooMany);
    }
  }
}

TEST(StreamAuthorization, UploadRequestsAreThePutThePartsAndTheCompletion) {
  const std::vector<HttpHeader> metadata = {{"x-amz-meta-vez-mode", "644"}};
  // Without an upload id, the stream is a single PUT carrying the metadata and, because it is
  // create-only, if-none-match: *.
  std::vector<StorageRequest> single = s3_stream_upload_requests("k", metadata, true, std::nullopt, 0);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(shown(single[0]),
            "StorageRequest { bucket: None, method: \"PUT\", key: \"k\", query_fields: [], "
            "header_fields: [\"if-none-match\", \"x-amz-meta-vez-mode\"], .. } if-none-match: * "
            "x-amz-meta-vez-mode: 644");

  // With upload id u1 and 2 parts, the single PUT stays first, then parts 1 and 2, then the POST
  // completion. Only the PUT and the completion carry the condition.
  std::vector<StorageRequest> multi = s3_stream_upload_requests("k", {}, true, std::string("u1"), 2);
  std::vector<std::string> texts;
  for (const StorageRequest& r : multi) texts.push_back(shown(r));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "StorageRequest { bucket: None, method: \"PUT\", key: \"k\", query_fields: [], "
                       "header_fields: [\"if-none-match\"], .. } if-none-match: *",
                       "StorageRequest { bucket: None, method: \"PUT\", key: \"k\", query_fields: "
                       "[\"partNumber\", \"uploadId\"], header_fields: [], .. } ?partNumber=1 ?uploadId=u1",
                       "StorageRequest { bucket: None, method: \"PUT\", key: \"k\", query_fields: "
                       "[\"partNumber\", \"uploadId\"], header_fields: [], .. } ?partNumber=2 ?uploadId=u1",
                       "StorageRequest { bucket: None, method: \"POST\", key: \"k\", query_fields: "
                       "[\"uploadId\"], header_fields: [\"if-none-match\"], .. } ?uploadId=u1 if-none-match: *",
                   }));
  // Not create-only: no condition anywhere.
  for (const StorageRequest& r : s3_stream_upload_requests("k", {}, false, std::string("u1"), 1)) {
    EXPECT_FALSE(r.header_fields.contains("if-none-match")) << shown(r);
  }
  // An abort is a DELETE naming the upload id.
  EXPECT_EQ(shown(s3_stream_abort_request("k", "u1")),
            "StorageRequest { bucket: None, method: \"DELETE\", key: \"k\", query_fields: "
            "[\"uploadId\"], header_fields: [], .. } ?uploadId=u1");
}

TEST(StreamAuthorization, RequestsNameOnlyAForeignBucketAndCarryFixedHeaders) {
  SessionFixture f;
  const std::vector<S3Header> headers = {{"x-amz-acl", "private"}, {"x-custom", "1"}};
  // Requests for the session's own bucket take x-amz-acl from the given headers, but not x-custom,
  // and leave bucket unset. The request for "other" names its bucket and, with an empty header
  // list, carries no headers.
  ASSERT_TRUE(authorize_s3_stream_requests({get("a"), new_unsigned_storage_request("PUT", "b")},
                                           *f.authorization, "bkt", headers));
  ASSERT_TRUE(authorize_s3_stream_requests({get("c")}, *f.authorization, "other", {}));
  ASSERT_EQ(f.log->batches.size(), 2u);
  ASSERT_EQ(f.log->batches[0].size(), 2u);
  EXPECT_EQ(shown(f.log->batches[0][0]),
            "StorageRequest { bucket: None, method: \"GET\", key: \"a\", query_fields: [], "
            "header_fields: [\"x-amz-acl\"], .. } x-amz-acl: private");
  EXPECT_EQ(shown(f.log->batches[0][1]),
            "StorageRequest { bucket: None, method: \"PUT\", key: \"b\", query_fields: [], "
            "header_fields: [\"x-amz-acl\"], .. } x-amz-acl: private");
  EXPECT_EQ(shown(f.log->batches[1][0]),
            "StorageRequest { bucket: Some(\"other\"), method: \"GET\", key: \"c\", query_fields: [], "
            "header_fields: [], .. }");
}

TEST(StreamAuthorization, RequestOfAStreamAsksForItsKey) {
  S3Options s3;
  s3.bucket = "bkt";
  s3.headers = {{"x-amz-grant-read", "id=1"}, {"x-other", "2"}};
  // The trailing '/' is dropped from the scope, which covers descendants. Only the grant header
  // becomes acl, and the lifetime defaults to 604800 seconds.
  StorageAuthorizationRequest up = storage_authorization_request_for_stream(s3, "logs/x/", true, false, true);
  EXPECT_EQ(up.bucket, "bkt");
  EXPECT_EQ(up.scopes, (std::vector<StorageScope>{{"logs/x", true}}));
  EXPECT_EQ(up.acl, (std::map<std::string, std::string>{{"x-amz-grant-read", "id=1"}}));
  EXPECT_TRUE(up.upload && up.create_only);
  EXPECT_FALSE(up.delete_objects || up.source || up.removal);
  EXPECT_EQ(up.lifetime, 604800u);
  // Each of these two flag changes turns upload off.
  EXPECT_FALSE(storage_authorization_request_for_stream(s3, "k", true, true, false).upload);
  EXPECT_FALSE(storage_authorization_request_for_stream(s3, "k", false, false, false).upload);
}

TEST(TransferAuthorization, PreparedUploadsListEveryRequestTheyWillSend) {
  PreparedS3Upload multipart;
  multipart.entry.key = "k";
  multipart.size = 12;
  multipart.part_size = 5;
  // 12 bytes in 5-byte parts give parts of 5, 5 and 2 bytes, each with its own SHA-256 checksum,
  // then the create-only completion.
  multipart.part_checksums = {"c0", "c1", "c2"};
  multipart.create_only = true;
  multipart.multipart = S3MultipartResume{"u1", {}, {}};
  std::vector<std::string> texts;
  for (const StorageRequest& r : s3_upload_storage_requests(multipart)) texts.push_back(shown(r));
  const std::string part = "StorageRequest { bucket: None, method: \"PUT\", key: \"k\", query_fields: "
                           "[\"partNumber\", \"uploadId\"], header_fields: [\"content-length\", "
                           "\"x-amz-checksum-sha256\"], .. }";
  EXPECT_EQ(texts, (std::vector<std::string>{
                       part + " ?partNumber=1 ?uploadId=u1 content-length: 5 x-amz-checksum-sha256: c0",
                       part + " ?partNumber=2 ?uploadId=u1 content-length: 5 x-amz-checksum-sha256: c1",
                       part + " ?partNumber=3 ?uploadId=u1 content-length: 2 x-amz-checksum-sha256: c2",
                       "StorageRequest { bucket: None, method: \"POST\", key: \"k\", query_fields: "
                       "[\"uploadId\"], header_fields: [\"if-none-match\"], .. } ?uploadId=u1 if-none-match: *",
                   }));

  PreparedS3Upload single;
  single.entry.key = "s";
  single.size = 3;
  single.part_size = 5;
  single.part_checksums = {"m0"};
  // Three bytes, below one part, become a single PUT. In r2_mode the checksum goes under
  // content-md5, and without create_only no if-none-match is set.
  single.r2_mode = true;
  std::vector<StorageRequest> put = s3_upload_storage_requests(single);
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].method, "PUT");
  EXPECT_EQ(put[0].header_fields.at("content-length"), "3");
  EXPECT_EQ(put[0].header_fields.at("content-md5"), "m0");
  EXPECT_FALSE(put[0].header_fields.contains("if-none-match"));
  EXPECT_FALSE(put[0].header_fields.contains("x-amz-checksum-sha256"));
  EXPECT_TRUE(put[0].query_fields.empty());
}

}  // namespace
}  // namespace vez
