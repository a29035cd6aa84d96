// The S3 client of one command: endpoint and addressing, signing region,
// credentials, retries, extra headers and request timing, over the HTTP
// transport of http_transport.h.
//
// build_s3_client turns the validated S3Options into a client. The
// endpoint, first found wins: the options' endpoint, AWS_ENDPOINT_URL_S3,
// AWS_ENDPOINT_URL (a value that is not UTF-8 counts as absent), the
// profile's S3 endpoint_url, the profile's endpoint_url. With an endpoint,
// requests are path-style and no region is discovered (the region is the
// options', the configuration's, or "us-east-1"). Without one, a given
// region is used as it is; otherwise one HeadBucket discovers it, and when
// that fails the client signs for the configured region (or "us-east-1")
// and carries a notice. The only construction error is an endpoint refused
// by validate_s3_endpoint_url.
//
// send() signs and sends one request. Every attempt carries the extra
// headers (a later header of a name wins), is signed anew and, while S3
// diagnostics are on, timed. A request is sent at most `retries` + 1 times
// (or the call's own attempt count): an attempt is repeated after a
// jittered back-off (1 s doubling to at most 20 s) while its failure is
// retryable (no answer, HTTP 500, 502, 503, 504, 408, 429, a throttling
// code); a cancellation ends the wait. An answer with an error status is
// returned as an S3Failure of group kService (or kUnreadable); a 2xx answer
// as the response. The fastest successful control request (HEAD, or a GET
// listing) lowers the shared control latency cell.
//
// The client is shared by every task of its command; send() may be called
// from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "s3/http_transport.h"
#include "s3/s3_errors.h"
#include "s3/s3_settings.h"
#include "s3/sigv4.h"

namespace vez {

class S3CancelState;
class S3DnsResolver;
class StorageAuthorization;
struct StorageRequest;

// All bits set: nothing measured yet.
inline constexpr uint64_t kS3LatencyUnknown = ~uint64_t{0};
using S3LatencyCell = std::atomic<uint64_t>;

struct S3Call {
  std::string method;
  std::string bucket;
  std::string key;  // raw key; empty for a bucket-level request
  SigningPairs query;
  std::vector<HttpHeader> headers;  // lower-case names
  std::string body;                 // signed in-memory body
  // A streamed body (sent with UNSIGNED-PAYLOAD and this exact length).
  HttpBodySource* source = nullptr;
  uint64_t source_length = 0;
  HttpBodySink* sink = nullptr;
  size_t max_body = 64u << 20;
  std::optional<uint32_t> max_attempts;  // default: the client's retries + 1
  // Called with every attempt's signed head just before it is sent (the file
  // body checks run here).
  std::function<Status(const HttpRequest&)> before_send;
  // Called with a final answer's status and head before any of its body;
  // an error aborts the attempt as a local failure.
  std::function<Status(int status, const std::vector<HttpHeader>& headers)> on_head;
  // See HttpRequest::proceed.
  std::function<bool()> proceed;
  std::string abandon;
};

class S3Client {
 public:
  struct Settings {
    std::optional<std::string> endpoint;  // the chosen endpoint URL
    std::string region;
    uint32_t retries = 10;
    std::vector<S3Header> headers;
    std::string profile;
  };

  S3Client(Settings settings, Result<SigningCredentials> credentials,
           std::shared_ptr<HttpTransport> transport, std::shared_ptr<S3CancelState> cancel,
           std::shared_ptr<S3LatencyCell> control_latency);
  // A client whose requests are signed by `authorization` on an authorizing
  // machine: it sends them unsigned (no credentials, no Authorization
  // header, payload "UNSIGNED-PAYLOAD") through the authorized connector
  // (authorized_connector.h) over `transport`.
  S3Client(Settings settings, std::shared_ptr<StorageAuthorization> authorization,
           std::shared_ptr<HttpTransport> transport, std::shared_ptr<S3CancelState> cancel,
           std::shared_ptr<S3LatencyCell> control_latency);

  S3Result<HttpResponse> send(const S3Call& call) const;

  // The request the authorizing machine signs for `call` as send() would
  // send it now: for signing it in advance, while that machine is still
  // connected. Fails on a client without authorization.
  Result<StorageRequest> storage_request_for(const S3Call& call) const;

  const Settings& settings() const { return settings_; }
  const std::string& region() const { return settings_.region; }
  S3CancelState& cancel_state() const { return *cancel_; }
  std::shared_ptr<S3CancelState> cancel_handle() const { return cancel_; }
  std::shared_ptr<S3LatencyCell> control_latency() const { return latency_; }
  HttpTransport& transport() const { return *transport_; }
  // Present when the requests are signed on an authorizing machine.
  const std::shared_ptr<StorageAuthorization>& authorization() const { return authorization_; }

  // A client with these settings and credentials on a transport of its own
  // that cancelling this client does not end: for the cleanup requests
  // (aborting a multipart upload) that must still go out after a
  // cancellation.
  std::shared_ptr<S3Client> cleanup_client() const;

  // Present when the bucket's region could not be discovered.
  std::optional<std::string> region_notice;

  // Test hook: replaces the back-off pause between attempts.
  std::function<void(uint32_t attempt)> backoff_for_testing;
  // Test hook: the transport of cleanup_client() instead of a new one.
  std::shared_ptr<HttpTransport> cleanup_transport_for_testing;

 private:
  S3Result<HttpResponse> attempt(const S3Call& call) const;
  // The call's own headers, then the extra headers (replacing a header of
  // the same name; a later extra header wins), then its content-length.
  std::vector<HttpHeader> request_headers(const S3Call& call, bool has_body, uint64_t length) const;
  void pause(uint32_t attempt) const;

  Settings settings_;
  Result<SigningCredentials> credentials_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<S3CancelState> cancel_;
  std::shared_ptr<S3LatencyCell> latency_;
  std::shared_ptr<StorageAuthorization> authorization_;
};

// The outcome of a region discovery.
struct S3RegionDiscovery {
  std::string region;
  std::optional<std::string> notice;
};
// Decides the region from one HeadBucket probe: the answer's (or the
// failure's) "x-amz-bucket-region" header, else the probe region with the
// notice "could not look up the bucket's region, signing for {}: {}".
S3RegionDiscovery discover_s3_bucket_region(
    const std::string& probe_region, const std::function<S3Result<HttpResponse>()>& head_bucket);

// Builds the client (see above). `options.endpoint` receives the endpoint
// chosen.
Result<std::shared_ptr<S3Client>> build_s3_client(S3Options& options,
                                                  std::shared_ptr<S3LatencyCell> control_latency,
                                                  std::shared_ptr<S3CancelState> cancel);

// The client of a command whose requests `authorization` signs: the
// authorization's endpoint (path-style) and region, no credentials of its
// own. `options.endpoint` receives the endpoint.
std::shared_ptr<S3Client> build_authorized_s3_client(
    S3Options& options, std::shared_ptr<StorageAuthorization> authorization,
    std::shared_ptr<S3LatencyCell> control_latency, std::shared_ptr<S3CancelState> cancel);

// The text of the answer's "x-amz-bucket-region" header, if any.
std::optional<std::string> s3_bucket_region_header(const HttpResponse* response);

// The failure a success answer reports in an error document (some services
// answer a copy or a PUT that failed late with status 200 and one):
// "service error: {Code}: {Message}", presigned credentials the service
// echoed redacted, with the status and code. Nothing when the body is not
// such a document.
std::optional<S3Failure> s3_failure_in_answer(const HttpResponse& answer);

// Waits 100 ms << min(attempt, 7); ends early (false) when `cancel` is
// cancelled.
bool s3_retry_backoff_sleep(uint32_t attempt, S3CancelState* cancel = nullptr);
std::chrono::milliseconds s3_retry_backoff_delay(uint32_t attempt);

}  // namespace vez
