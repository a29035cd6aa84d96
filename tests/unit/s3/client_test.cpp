/*
 * Tests the S3 client and its helpers against a fake transport that records every request and
 * answers from a callback. The paths covered are the retry loop and its backoff, signing and URL
 * building, turning error documents, even inside 200 answers, into failures with redacted secrets,
 * control-latency recording, cancellation actions, the retry rule, shared AWS config parsing, a
 * resolver that merges concurrent lookups of one host, and the diagnostics line. The attempt
 * counts below show fake_client's second argument as an allowance of retries: with 2, a request is
 * tried at most three times.
 */
#include "s3/s3_client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "fake_s3.h"
#include "platform/threads.h"
#include "s3/aws_config.h"
#include "s3/diagnostics.h"
#include "s3/dns_resolver.h"
#include "s3/s3_errors.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::FakeTransport;
using testing::fake_client;

// Builds a successful transport result carrying the given HTTP status and optional body.
HttpResult status_answer(int status, std::string body = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Each case lists answers in the order served. 503, 429, the exact code SlowDown and a dropped
// connection are retried; 501, 403 and a code differing in case or with extra characters are not;
// four 500s stop after the third attempt and the call fails.
TEST(S3Client, RetriesWhatIsRetryable) {
  struct Case {
    std::vector<HttpResult> answers;
    size_t attempts;
    bool ok;
  };
  auto err = [](const char* code, int status) {
    return status_answer(status, std::string("<Error><Code>") + code + "</Code></Error>");
  };
  auto dropped = []() -> HttpResult {
    return std::unexpected(HttpFailure{HttpFailureKind::kTransport, Error("connection reset")});
  };
  const std::vector<Case> cases = {
      {{status_answer(503), status_answer(503), status_answer(200)}, 3, true},
      {{status_answer(501)}, 1, false},
      {{err("SlowDown", 400), status_answer(200)}, 2, true},
      {{err("slowdown", 400)}, 1, false},
      {{err("SlowDownX", 400)}, 1, false},
      {{status_answer(429), status_answer(200)}, 2, true},
      {{status_answer(403)}, 1, false},
      {{dropped(), status_answer(200)}, 2, true},
      {{status_answer(500), status_answer(500), status_answer(500), status_answer(500)}, 3, false},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<FakeTransport>();
    size_t next = 0;
    // Answers are served in order, one per attempt, so the attempts expected must not exceed the
    // answers listed.
    transport->answer = [&](const HttpRequest&, const testing::SeenRequest&) { return c.answers[next++]; };
    auto client = fake_client(transport, 2);
    S3Call call;
    call.method = "GET";
    call.bucket = "bkt";
    call.key = "k";
    auto r = client->send(call);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(transport->seen().size(), c.attempts);
  }
}

// A per-call max_attempts of 1 overrides the client's allowance of five, so even a retryable 503
// is sent once.
TEST(S3Client, DataRequestsTakeOneAttempt) {
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [](const HttpRequest&, const testing::SeenRequest&) { return status_answer(503); };
  auto client = fake_client(transport, 5);
  S3Call call;
  call.method = "PUT";
  call.bucket = "bkt";
  call.key = "k";
  call.max_attempts = 1;
  EXPECT_FALSE(client->send(call).has_value());
  EXPECT_EQ(transport->seen().size(), 1u);
}

// Client-wide headers are matched by name regardless of case and the later one wins; the per-call
// header of the same name does not appear in what was sent.
TEST(S3Client, ExtraHeadersAreSignedAndTheLaterWins) {
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [](const HttpRequest&, const testing::SeenRequest&) { return status_answer(200); };
  S3Client::Settings settings;
  settings.endpoint = "http://s3.test:9000/base";
  settings.region = "eu-west-1";
  settings.headers = {{"x-amz-meta-owner", "a"}, {"X-Amz-Meta-Owner", "b"}, {"x-amz-request-payer", "requester"}};
  S3Client client(settings, SigningCredentials{"AK", "SK", std::string("TOKEN")}, transport,
                  std::make_shared<S3CancelState>(), nullptr);
  S3Call call;
  call.method = "PUT";
  call.bucket = "bkt";
  call.key = "a b/c+d";
  call.body = "hello";
  call.headers = {{"x-amz-meta-owner", "request"}};
  ASSERT_TRUE(client.send(call).has_value());
  auto seen = transport->seen().at(0);
  // The endpoint's base path is kept, the bucket becomes a path segment, and the key's space and
  // plus are percent-encoded while its slash is not.
  EXPECT_EQ(seen.url, "http://s3.test:9000/base/bkt/a%20b/c%2Bd");
  std::map<std::string, std::vector<std::string>> h;
  for (const auto& x : seen.headers) h[x.name].push_back(x.value);
  EXPECT_EQ(h["x-amz-meta-owner"], std::vector<std::string>{"b"});
  EXPECT_EQ(h["x-amz-security-token"], std::vector<std::string>{"TOKEN"});
  EXPECT_EQ(h["content-length"], std::vector<std::string>{"5"});
  EXPECT_EQ(h["x-amz-content-sha256"],
            std::vector<std::string>{"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"});
  ASSERT_EQ(h["authorization"].size(), 1u);
  const std::string& auth = h["authorization"][0];
  // The credential scope names the configured region, and the signed header list holds the extra
  // headers and the token header in sorted order.
  EXPECT_NE(auth.find("/eu-west-1/s3/aws4_request"), std::string::npos);
  EXPECT_NE(auth.find("x-amz-meta-owner;x-amz-request-payer;x-amz-security-token"), std::string::npos);
}

// A 301 error is not retried with a zero allowance; status, code and region come from the XML
// body, and relabelling it for a listing adds advice naming that region.
TEST(S3Client, ServiceErrorsCarryTheirFacts) {
  auto transport = std::make_shared<FakeTransport>();
  transport->answer = [](const HttpRequest&, const testing::SeenRequest&) {
    HttpResponse r;
    r.status = 301;
    r.body = "<Error><Code>PermanentRedirect</Code><Message>moved</Message><Region>ap-south-1</Region></Error>";
    return HttpResult(r);
  };
  auto client = fake_client(transport, 0);
  S3Call call;
  call.method = "GET";
  call.bucket = "bkt";
  auto r = client->send(call);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 301);
  EXPECT_EQ(r.error().code, "PermanentRedirect");
  EXPECT_EQ(r.error().region, "ap-south-1");
  EXPECT_EQ(r.error().error.to_string(), "service error: PermanentRedirect: moved");
  S3Failure labelled = s3_request_error_from_sdk("S3 listing", r.error(), false);
  EXPECT_EQ(labelled.error.to_string(),
            "S3 listing failed (HTTP 301): the bucket is in region ap-south-1; pass --s3-region "
            "ap-south-1 or set AWS_REGION");
}

// An Error document in a 200 answer is a service failure. Signature and security-token query
// values in its message become [REDACTED] while the credential and part number stay; a missing
// Code gives an empty code. A normal result, an empty body or non-XML text give no failure.
TEST(S3Client, ErrorDocumentsOfSuccessAnswersAreFailuresWithoutCredentials) {
  const std::string url =
      "http://h/b/k?X-Amz-Credential=AK%2F1&x-amz-security-token=tok3n&X-Amz-Signature=ab12cd&partNumber=1";
  struct Case {
    std::string body;
    std::optional<std::string> text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"<Error><Code>InternalError</Code><Message>retry " + url + "</Message></Error>",
       "service error: InternalError: retry http://h/b/k?X-Amz-Credential=AK%2F1&x-amz-security-token=[REDACTED]"
       "&X-Amz-Signature=[REDACTED]&partNumber=1",
       "InternalError"},
      {"<?xml version=\"1.0\"?><Error><Code>SlowDown</Code></Error>", "service error: SlowDown: ", "SlowDown"},
      {"<Error><Message>signed with X-Amz-Signature=s1g</Message></Error>",
       "service error: : signed with X-Amz-Signature=[REDACTED]", ""},
      {"<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"not xml", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpResponse answer;
    answer.status = 200;
    answer.body = c.body;
    std::optional<S3Failure> f = s3_failure_in_answer(answer);
    ASSERT_EQ(f.has_value(), c.text.has_value()) << c.body;
    if (!f) continue;
    EXPECT_EQ(f->error.to_string(), *c.text);
    EXPECT_EQ(f->code, c.code);
    EXPECT_EQ(f->status, 200);
    EXPECT_EQ(f->group, S3FailureGroup::kService);
  }
}

// A HEAD answered 500 records no latency, while one answered 404 does, so a 404 counts as an
// answer worth measuring here.
TEST(S3Client, ControlLatencyKeepsTheFastestSuccess) {
  auto transport = std::make_shared<FakeTransport>();
  int status = 500;
  transport->answer = [&](const HttpRequest&, const testing::SeenRequest&) { return status_answer(status); };
  auto latency = std::make_shared<S3LatencyCell>(kS3LatencyUnknown);
  S3Client client(S3Client::Settings{"http://s3.test", "us-east-1", 0, {}, "default"},
                  SigningCredentials{"AK", "SK", std::nullopt}, transport,
                  std::make_shared<S3CancelState>(), latency);
  S3Call head{"HEAD", "bkt", "k"};
  (void)client.send(head);
  EXPECT_EQ(latency->load(), kS3LatencyUnknown);
  status = 404;
  (void)client.send(head);
  EXPECT_NE(latency->load(), kS3LatencyUnknown);
  uint64_t first = latency->load();
  status = 200;
  S3Call get{"GET", "bkt", "k"};
  (void)client.send(get);
  EXPECT_EQ(latency->load(), first);  // a GET without list-type is not measured
}

TEST(S3Client, BackoffDelays) {
  // The delay starts at 100 ms and doubles per attempt (3 gives 800 ms) up to 12,800 ms, reached
  // at 7 and kept for 40.
  EXPECT_EQ(s3_retry_backoff_delay(0).count(), 100);
  EXPECT_EQ(s3_retry_backoff_delay(3).count(), 800);
  EXPECT_EQ(s3_retry_backoff_delay(7).count(), 12800);
  EXPECT_EQ(s3_retry_backoff_delay(40).count(), 12800);
  S3CancelState cancel;
  cancel_s3_requests(cancel);
  auto start = std::chrono::steady_clock::now();
  // After cancellation the sleep returns false well before its 12.8 s delay would end.
  EXPECT_FALSE(s3_retry_backoff_sleep(7, &cancel));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(S3CancelState, ActionsRunOnceOnCancellationUnlessRemoved) {
  S3CancelState state;
  int kept = 0, removed = 0, late = 0;
  state.add_cancel_action([&] { ++kept; });
  const uint64_t gone = state.add_cancel_action([&] { ++removed; });
  state.remove_cancel_action(gone);
  EXPECT_EQ(kept, 0);
  // Cancelling twice runs the kept action only once, and the removed action never runs.
  cancel_s3_requests(state);
  cancel_s3_requests(state);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);
  // Added after the cancellation: runs at once, on the adding thread.
  state.remove_cancel_action(state.add_cancel_action([&] { ++late; }));
  EXPECT_EQ(late, 1);
  // A further cancel after the late action was removed changes no counter.
  cancel_s3_requests(state);
  EXPECT_EQ((std::array{kept, removed, late}), (std::array{1, 0, 1}));
}

// No-answer failures retry unless cancelled. Service failures retry on 500, 502, 503, 504, 408 and
// 429 or on the exact codes SlowDown and RequestTimeout, but not on 501, 403 or a differently
// cased code. Unreadable answers retry on 503 but not 400, and a failure of group kNone never
// does.
TEST(S3Errors, RetryRule) {
  auto with = [](S3FailureGroup g, std::optional<uint16_t> status, std::optional<std::string> code) {
    S3Failure f;
    f.group = g;
    f.status = status;
    f.code = code;
    return s3_error_is_retryable(f);
  };
  using G = S3FailureGroup;
  EXPECT_TRUE(with(G::kNoAnswer, std::nullopt, std::nullopt));
  for (int s : {500, 502, 503, 504, 408, 429}) EXPECT_TRUE(with(G::kService, s, std::nullopt)) << s;
  EXPECT_FALSE(with(G::kService, 501, std::nullopt));
  EXPECT_FALSE(with(G::kService, 403, std::nullopt));
  EXPECT_TRUE(with(G::kService, 400, "SlowDown"));
  EXPECT_TRUE(with(G::kService, 400, "RequestTimeout"));
  EXPECT_FALSE(with(G::kService, 400, "Slowdown"));
  EXPECT_FALSE(with(G::kUnreadable, 400, std::nullopt));
  EXPECT_TRUE(with(G::kUnreadable, 503, std::nullopt));
  EXPECT_FALSE(with(G::kNone, std::nullopt, std::nullopt));
  S3Failure cancelled;
  cancelled.group = G::kNoAnswer;
  cancelled.cancelled = true;
  EXPECT_FALSE(s3_error_is_retryable(cancelled));
}

TEST(AwsConfig, ProfilesAndFiles) {
  const char* config =
      "[default]\nregion = us-west-1\n\n[profile work]\nregion=eu-central-1\n"
      "endpoint_url = http://general:1\ns3 =\n  endpoint_url = http://s3-only:2\n"
      "aws_access_key_id = CFGID\naws_secret_access_key = CFGSECRET\n";
  const char* credentials = "[work]\naws_access_key_id=ID\naws_secret_access_key=SECRET\n"
                            "aws_session_token=TOK\n[default]\naws_access_key_id=DID\naws_secret_access_key=DS\n";
  // The credentials file is read before the config for profile work: the endpoint under the s3
  // sub-section beats the general one, and the keys from the credentials file stay although the
  // config profile lists its own.
  SharedAwsConfig work;
  work.profile = "work";
  read_aws_ini(credentials, false, "work", work);
  read_aws_ini(config, true, "work", work);
  EXPECT_EQ(work.region, "eu-central-1");
  EXPECT_EQ(work.endpoint_url, "http://s3-only:2");
  ASSERT_TRUE(work.file_credentials);
  EXPECT_EQ(work.file_credentials->access_key_id, "ID");
  EXPECT_EQ(work.file_credentials->session_token, "TOK");
  // The default profile takes only its own region and gets no endpoint.
  SharedAwsConfig def;
  read_aws_ini(config, true, "default", def);
  EXPECT_EQ(def.region, "us-west-1");
  EXPECT_FALSE(def.endpoint_url);
}

TEST(S3DnsResolver, OneLookupPerHostInFlight) {
  // The first caller's lookup holds until all twenty callers have joined
  // it, so the test does not depend on how the threads are scheduled.
  std::atomic<int> lookups{0};
  S3DnsResolver* self = nullptr;
  S3DnsResolver resolver([&](const std::string& host) -> Result<std::vector<std::string>> {
    ++lookups;
    // Only the first lookup waits; self is set before any thread starts, so it is never null here.
    if (lookups.load() == 1) {
      while (self->callers_in_flight(host) < 20) {
        platform::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
  });
  self = &resolver;
  std::vector<vez::testing::TestThread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto r = resolver.resolve("bucket.example");
      if (r && r->size() == 2 && (*r)[0] == "10.0.0.1") ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 20);
  // All twenty callers shared one lookup, and none remain in flight once they are joined.
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(resolver.callers_in_flight("bucket.example"), 0);
  // With nothing in flight a new lookup starts, so answers are not cached; a literal IP address
  // comes back as it is without a lookup.
  ASSERT_TRUE(resolver.resolve("bucket.example").has_value());
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(*resolver.resolve("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(lookups.load(), 2);
}

TEST(S3Diagnostics, EventsAndLine) {
  // Operation labels are chosen from method and query string; then a phase, a plan with no control
  // time and an upload-buffer lease each add a JSON event to the line.
  reset_s3_diagnostics_for_testing(true);
  EXPECT_EQ(s3_operation_label("GET", "list-type=2&prefix="), "ListObjects");
  EXPECT_EQ(s3_operation_label("POST", "uploads="), "CreateMultipartUpload");
  EXPECT_EQ(s3_operation_label("POST", "uploadId=x"), "CompleteMultipartUpload");
  EXPECT_EQ(s3_operation_label("PUT", "partNumber=1&uploadId=x"), "UploadPart");
  EXPECT_EQ(s3_operation_label("DELETE", ""), "other");
  record_s3_phase_bytes(s3_diagnostics_clock(), "client_setup", 0);
  record_s3_control_plan(std::nullopt, 256, 64);
  {
    // The lease adds an event at 10 live bytes when created and one at 0 when it leaves scope.
    auto lease = record_s3_upload_live_bytes(10);
  }
  std::string line = s3_diagnostics_line();
  EXPECT_TRUE(line.starts_with("S3_DIAGNOSTICS {\"elapsed_s\":"));
  EXPECT_NE(line.find("{\"bytes\":0,\"elapsed_s\":"), std::string::npos);
  EXPECT_NE(line.find("\"phase\":\"client_setup\"}"), std::string::npos);
  EXPECT_NE(line.find("{\"control_s\":null,\"object_workers\":256,\"phase\":\"plan\",\"request_limit\":64}"),
            std::string::npos);
  EXPECT_NE(line.find("\"live_bytes\":10,\"phase\":\"upload_buffers\""), std::string::npos);
  EXPECT_NE(line.find("\"live_bytes\":0,\"phase\":\"upload_buffers\""), std::string::npos);
  // After 17,000 more events the line holds only 16,384 of them.
  for (int i = 0; i < 17000; ++i) record_s3_phase_bytes(s3_diagnostics_clock(), "x", 1);
  line = s3_diagnostics_line();
  size_t events = 0;
  for (size_t p = line.find("\"phase\""); p != std::string::npos; p = line.find("\"phase\"", p + 1)) ++events;
  EXPECT_EQ(events, 16384u);
  // Once diagnostics are disabled, the line is empty and no clock is given.
  reset_s3_diagnostics_for_testing(false);
  EXPECT_EQ(s3_diagnostics_line(), "");
  EXPECT_FALSE(s3_diagnostics_clock());
}

}  // namespace
}  // namespace vez
