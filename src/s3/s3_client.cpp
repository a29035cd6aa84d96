/*
 * Sends S3 requests, either signing each one locally with SigV4 from resolved credentials or, when
 * built with a storage authorization, passing unsigned requests to a connector that swaps in
 * presigned URLs. send repeats attempt with jittered exponential backoff that the shared cancel
 * state can cut short. attempt works out the URL (path-style below an endpoint, virtual-host at
 * AWS), builds the headers and body, times uploads, and turns transport failures and non-2xx
 * answers into S3Failure groups. It also lowers a shared latency cell to the fastest successful
 * control request. build_s3_client takes the endpoint from the options, then the environment, then
 * the shared config. With neither an endpoint nor a region given, it sends a HEAD on the bucket to
 * learn the region before building the real client.
 */
#include "s3/s3_client.h"

#include <chrono>
#include <cstdlib>
#include <pugixml.hpp>
#include <random>

#include "base/text.h"
#include "base/version.h"
#include "crypto/digest.h"
#include "platform/threads.h"
#include "s3/aws_config.h"
#include "s3/cancel_state.h"
#include "s3/credential_redaction.h"
#include "s3/diagnostics.h"
#include "s3/dns_resolver.h"
#include "s3/endpoint_url.h"
#include "s3/s3_options.h"
#include "s3/authorized_connector.h"
#include "s3/storage_session.h"

namespace vez {
namespace {

// The payload hash used in place of sha256_hex when the body is empty.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Target {
  std::string url;
  // The path that is signed, which is also the path of the url.
  std::string canonical_uri;
  std::string host_header;
};

// Where a request goes: path-style below the endpoint, or the bucket's
// virtual host at AWS.
Target target_for(const S3Client::Settings& s, const std::string& bucket, const std::string& key) {
  // Example: no endpoint, bucket "photos" and region "eu-west-1" give host
  // "photos.s3.eu-west-1.amazonaws.com" with the key alone as the path. Bucket "my.photos" instead
  // goes path-style to "s3.eu-west-1.amazonaws.com/my.photos/...". With an endpoint the bucket
  // always becomes the first path segment below the endpoint's own path.
  Target t;
  std::string scheme = "https";
  std::string host;
  std::string base_path;
  bool path_style = true;
  if (s.endpoint) {
    auto url = parse_url(*s.endpoint);
    if (url && url->host) {
      scheme = url->scheme;
      host = *url->host;
      if (url->port) host += ":" + std::to_string(*url->port);
      base_path = url->path;
      while (base_path.ends_with("/")) base_path.pop_back();
    }
  } else if (!bucket.empty() && bucket.find('.') == std::string::npos) {
    host = bucket + ".s3." + s.region + ".amazonaws.com";
    path_style = false;
  } else {
    host = "s3." + s.region + ".amazonaws.com";
  }
  std::string path = base_path;
  if (path_style && !bucket.empty()) path += "/" + sigv4_uri_encode(bucket, false);
  if (!key.empty()) path += "/" + sigv4_uri_encode(key, true);
  // A call with neither bucket nor key still needs the root path, both in the URL and in the
  // signature.
  if (path.empty()) path = "/";
  t.canonical_uri = path;
  t.host_header = host;
  t.url = scheme + "://" + host + path;
  return t;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Any other status reads "HTTP {status}", for example "HTTP 418".
    default: return "HTTP " + std::to_string(status);
  }
}

// An answer with an error status, as a service error.
S3Failure service_failure(const HttpResponse& response) {
  // The region comes from the x-amz-bucket-region header, or failing that from the Error body's
  // Region. The detail is "Code: Message", or whichever of the two is present. An empty body, as a
  // HEAD answer has, falls back to the reason phrase, such as "Not Found" for 404. A body that is
  // not an Error document becomes kUnreadable with context "response error".
  S3Failure f;
  f.status = static_cast<uint16_t>(response.status);
  if (auto region = response.header("x-amz-bucket-region")) f.region = std::string(*region);
  std::string detail;
  f.group = S3FailureGroup::kService;
  if (!response.body.empty()) {
    pugi::xml_document doc;
    pugi::xml_node error;
    if (doc.load_buffer(response.body.data(), response.body.size())) error = doc.child("Error");
    if (error) {
      std::string code = error.child_value("Code");
      std::string message = error.child_value("Message");
      if (!code.empty()) f.code = code;
      if (!f.region && *error.child_value("Region")) f.region = error.child_value("Region");
      detail = code.empty() ? message : (message.empty() ? code : code + ": " + message);
    } else {
      f.group = S3FailureGroup::kUnreadable;
      f.error = Error(reason_phrase(response.status));
      f.error.context("response error");
      return f;
    }
  }
  if (detail.empty()) detail = reason_phrase(response.status);
  // A service may echo the request it refused, presigned query included.
  f.error = Error(redact_presigned_credentials(utf8_lossy(detail)));
  f.error.context("service error");
  return f;
}

}  // namespace

// A credential failure is kept rather than thrown, so each attempt reports it as a local failure
// without sending anything.
S3Client::S3Client(Settings settings, Result<SigningCredentials> credentials,
                   std::shared_ptr<HttpTransport> transport, std::shared_ptr<S3CancelState> cancel,
                   std::shared_ptr<S3LatencyCell> control_latency)
    : settings_(std::move(settings)),
      credentials_(std::move(credentials)),
      transport_(std::move(transport)),
      cancel_(std::move(cancel)),
      latency_(std::move(control_latency)) {}

// The empty credentials let attempt pass its credential check, and the transport is wrapped so the
// connector can put the presigned URL in place of the request's own.
S3Client::S3Client(Settings settings, std::shared_ptr<StorageAuthorization> authorization,
                   std::shared_ptr<HttpTransport> transport, std::shared_ptr<S3CancelState> cancel,
                   std::shared_ptr<S3LatencyCell> control_latency)
    : settings_(std::move(settings)),
      credentials_(SigningCredentials{}),
      transport_(make_authorized_storage_connector(authorization, std::move(transport))),
      cancel_(std::move(cancel)),
      latency_(std::move(control_latency)),
      authorization_(std::move(authorization)) {}

// Example: attempt 0 waits up to 1 s, attempt 3 up to 8 s, and attempt 5 up to the 20 s cap. The
// delay is uniform below the cap, and cancellation ends the wait early. The shift is capped at 10,
// so it cannot overflow.
void S3Client::pause(uint32_t attempt) const {
  if (backoff_for_testing) {
    backoff_for_testing(attempt);
    return;
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  double cap_ms = std::min(20000.0, 1000.0 * static_cast<double>(uint64_t{1} << std::min(attempt, 10u)));
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  auto delay = std::chrono::milliseconds(static_cast<int64_t>(cap_ms * jitter(rng)));
  cancel_->wait_cancelled_for(delay);
}

S3Result<HttpResponse> S3Client::send(const S3Call& call) const {
  // A per-call max_attempts overrides the configured retries + 1, and zero still sends once.
  uint32_t attempts = call.max_attempts ? *call.max_attempts : settings_.retries + 1;
  if (attempts == 0) attempts = 1;
  for (uint32_t n = 0;; ++n) {
    auto r = attempt(call);
    if (r) return r;
    // A presigned URL is good for days: no failure of an authorized client
    // may show one, whatever layer wrote its text.
    if (authorization_) r.error().error = redact_storage_connector_error(std::move(r.error().error));
    // The last allowed attempt or a failure that is not retryable ends the loop with that failure.
    if (n + 1 >= attempts || !s3_error_is_retryable(r.error())) return r;
    pause(n);
    // A cancellation during the backoff returns a cancelled kNoAnswer failure instead of sending
    // again.
    if (cancel_->cancelled()) {
      S3Failure f = s3_plain_failure(s3_cancelled_error());
      f.group = S3FailureGroup::kNoAnswer;
      f.cancelled = true;
      f.error.context("dispatch failure");
      return std::unexpected(std::move(f));
    }
  }
}

// Configured headers replace call headers of the same name, compared without case, and are added
// in lower case. Example: a call's "Content-Type" is dropped when the settings carry
// "content-type". content-length is added only for requests that have a body.
std::vector<HttpHeader> S3Client::request_headers(const S3Call& call, bool has_body, uint64_t length) const {
  std::vector<HttpHeader> headers = call.headers;
  for (const S3Header& extra : settings_.headers) {
    std::string name = ascii_lower(extra.name);
    std::erase_if(headers, [&](const HttpHeader& h) { return ascii_lower(h.name) == name; });
    headers.push_back({name, extra.value});
  }
  if (has_body) headers.push_back({"content-length", std::to_string(length)});
  return headers;
}

// Builds the same URL and headers as attempt, without signing, for the authorizing side to presign
// against its endpoint and bucket.
Result<StorageRequest> S3Client::storage_request_for(const S3Call& call) const {
  if (!authorization_) return fail("S3 client has no storage authorization");
  // PUT and POST count as having a body even when it is empty, so they send "content-length: 0".
  bool has_body = call.source || !call.body.empty() || call.method == "PUT" || call.method == "POST";
  HttpRequest request;
  request.method = call.method;
  std::string query = sigv4_canonical_query(call.query);
  request.url = target_for(settings_, call.bucket, call.key).url + (query.empty() ? "" : "?" + query);
  request.headers = request_headers(call, has_body, call.source ? call.source_length : call.body.size());
  return storage_request_for_http(request, authorization_->configuration().endpoint, authorization_->bucket());
}

S3Result<HttpResponse> S3Client::attempt(const S3Call& call) const {
  // No request is sent; the failure is local and has no answer.
  if (!credentials_) {
    S3Failure f = s3_plain_failure(credentials_.error());
    f.error.context("failed to construct request");
    f.group = S3FailureGroup::kNoAnswer;
    f.local = true;
    return std::unexpected(std::move(f));
  }
  Target target = target_for(settings_, call.bucket, call.key);
  std::string amz_date = sigv4_amz_date(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  bool has_body = call.source || !call.body.empty() || call.method == "PUT" || call.method == "POST";
  uint64_t length = call.source ? call.source_length : call.body.size();
  // Streamed bodies and authorized clients declare UNSIGNED-PAYLOAD; other requests sign the hash
  // of their in-memory body.
  std::string payload = call.source || authorization_
                            ? "UNSIGNED-PAYLOAD"
                            : (call.body.empty() ? kEmptySha256 : sha256_hex(call.body));

  // The request's headers, then what signing needs.
  std::vector<HttpHeader> headers = request_headers(call, has_body, length);
  HttpRequest request;
  request.method = call.method;
  std::string query = sigv4_canonical_query(call.query);
  request.url = target.url + (query.empty() ? "" : "?" + query);
  // An authorized request carries no host, date, token or authorization header; the connector
  // supplies the signing.
  if (authorization_) {
    // Signed on the authorizing machine: the connector puts the presigned
    // URL in place of this one.
    headers.push_back({"x-amz-content-sha256", payload});
    request.headers = std::move(headers);
  } else {
    headers.push_back({"host", target.host_header});
    headers.push_back({"x-amz-content-sha256", payload});
    headers.push_back({"x-amz-date", amz_date});
    if (credentials_->session_token) headers.push_back({"x-amz-security-token", *credentials_->session_token});

    SigningInput in;
    in.method = call.method;
    in.canonical_uri = target.canonical_uri;
    in.query = call.query;
    for (const HttpHeader& h : headers) in.headers.emplace_back(h.name, h.value);
    in.payload_hash = payload;
    SigningResult signed_request = sign_sigv4_header(in, *credentials_, settings_.region, amz_date);
    // The host header is signed but not added to the request's headers.
    for (HttpHeader& h : headers) {
      if (h.name == "host") continue;
      request.headers.push_back(std::move(h));
    }
    request.headers.push_back({"authorization", signed_request.authorization});
  }
  // The user-agent is added after signing and is not part of the signature.
  request.headers.push_back({"user-agent", "vez/" + std::string(kVezVersion)});

  // Upload progress for the diagnostics: count what the transport takes.
  struct CountingSource final : HttpBodySource {
    HttpBodySource* inner = nullptr;
    S3RequestTiming* timing = nullptr;
    bool rewind() override {
      if (timing) timing->handed = 0;
      return inner->rewind();
    }
    Result<size_t> read(char* buffer, size_t capacity) override {
      auto got = inner->read(buffer, capacity);
      if (got && timing) {
        timing->handed += *got;
        if (!timing->handoff && timing->request_bytes && timing->handed == *timing->request_bytes) {
          timing->handoff = std::chrono::steady_clock::now() - timing->start;
        }
      }
      return got;
    }
  } counting;
  std::optional<uint64_t> content_length;
  if (has_body) content_length = length;
  // Timing may be absent, and every use below checks for that.
  std::optional<S3RequestTiming> timing = start_s3_request_timing(call.method, query, content_length);
  if (call.source) {
    counting.inner = call.source;
    counting.timing = timing ? &*timing : nullptr;
    request.source = &counting;
    request.body_length = length;
  } else {
    request.body = call.body;
    // An in-memory upload counts as fully handed over at the start.
    if (timing && timing->upload) {
      timing->handed = call.body.size();
      timing->handoff = std::chrono::nanoseconds(0);
    }
  }
  request.sink = call.sink;
  request.max_body = call.max_body;
  request.on_head = call.on_head;
  request.proceed = call.proceed;
  request.abandon = call.abandon;

  // before_send can stop the request before it is sent, which gives a local failure with no
  // answer.
  if (call.before_send) {
    if (auto st = call.before_send(request); !st) {
      S3Failure f = s3_plain_failure(std::move(st.error()));
      f.group = S3FailureGroup::kNoAnswer;
      f.local = true;
      return std::unexpected(std::move(f));
    }
  }

  // Only HEAD requests and list-type GETs count as control requests; version listings (query
  // "versions") do not.
  bool control = call.method == "HEAD" || (call.method == "GET" && request.url.find("list-type=") != std::string::npos);
  auto started = std::chrono::steady_clock::now();
  HttpResult result = transport_->perform(request);
  if (!result) {
    S3Failure f;
    f.group = S3FailureGroup::kNoAnswer;
    f.cancelled = result.error().kind == HttpFailureKind::kCancelled;
    f.local = result.error().kind == HttpFailureKind::kLocal;
    f.error = std::move(result.error().error);
    if (!f.local) {
      f.error.context(result.error().kind == HttpFailureKind::kTimedOut ? "request has timed out"
                                                                         : "dispatch failure");
    }
    return std::unexpected(std::move(f));
  }
  if (timing) record_s3_request_timing(*timing, result->status);
  // The cell keeps the smallest latency seen. On failure compare_exchange_weak reloads seen, and
  // the loop stops once ns is no longer smaller or the store succeeds.
  if (control && latency_ && (result->status == 404 || (result->status >= 200 && result->status < 300))) {
    auto elapsed = std::chrono::steady_clock::now() - started;
    uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    uint64_t seen = latency_->load();
    while (ns < seen && !latency_->compare_exchange_weak(seen, ns)) {
    }
  }
  // Any status outside 2xx, redirects included, becomes a service failure.
  if (result->status < 200 || result->status >= 300) {
    return std::unexpected(service_failure(*result));
  }
  return std::move(*result);
}

// For a 2xx answer whose body is still an Error document. The text is always "Code: Message", even
// when either part is empty.
std::optional<S3Failure> s3_failure_in_answer(const HttpResponse& answer) {
  if (answer.body.empty()) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(answer.body.data(), answer.body.size())) return std::nullopt;
  pugi::xml_node e = doc.child("Error");
  if (!e) return std::nullopt;
  S3Failure f;
  f.group = S3FailureGroup::kService;
  f.status = static_cast<uint16_t>(answer.status);
  f.code = e.child_value("Code");
  std::string text = std::string(e.child_value("Code")) + ": " + e.child_value("Message");
  f.error = Error(redact_presigned_credentials(utf8_lossy(text)));
  f.error.context("service error");
  return f;
}

std::optional<std::string> s3_bucket_region_header(const HttpResponse* response) {
  if (!response) return std::nullopt;
  auto v = response->header("x-amz-bucket-region");
  if (!v) return std::nullopt;
  return std::string(*v);
}

// The region comes from the success header, else from the failure's region. Otherwise probe_region
// is kept with a notice giving the cause.
S3RegionDiscovery discover_s3_bucket_region(
    const std::string& probe_region, const std::function<S3Result<HttpResponse>()>& head_bucket) {
  auto answer = head_bucket();
  std::string cause;
  if (answer) {
    if (auto r = s3_bucket_region_header(&*answer)) return {*r, std::nullopt};
    cause = "the response did not name a region";
  } else {
    if (answer.error().region) return {*answer.error().region, std::nullopt};
    cause = answer.error().error.to_string();
  }
  return {probe_region,
          "could not look up the bucket's region, signing for " + probe_region + ": " + cause};
}

// A fresh cancel state lets cleanup requests run after the original client was cancelled; the
// cleanup client has no latency cell.
std::shared_ptr<S3Client> S3Client::cleanup_client() const {
  auto cancel = std::make_shared<S3CancelState>();
  auto transport = cleanup_transport_for_testing
                       ? cleanup_transport_for_testing
                       : HttpTransport::create(cancel, std::make_shared<S3DnsResolver>());
  if (authorization_) {
    return std::make_shared<S3Client>(settings_, authorization_, std::move(transport), cancel, nullptr);
  }
  return std::make_shared<S3Client>(settings_, credentials_, std::move(transport), cancel, nullptr);
}

Result<std::shared_ptr<S3Client>> build_s3_client(S3Options& options,
                                                  std::shared_ptr<S3LatencyCell> control_latency,
                                                  std::shared_ptr<S3CancelState> cancel) {
  SharedAwsConfig config = load_shared_aws_config(options.profile);
  auto resolver = std::make_shared<S3DnsResolver>();
  auto transport = HttpTransport::create(cancel, resolver);

  std::optional<std::string> endpoint = options.endpoint;
  // Environment values that are not valid UTF-8 are treated as unset.
  auto from_env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  if (!endpoint) endpoint = from_env("AWS_ENDPOINT_URL_S3");
  if (!endpoint) endpoint = from_env("AWS_ENDPOINT_URL");
  if (!endpoint) endpoint = config.endpoint_url;
  // The chosen endpoint is written back so callers see where requests go.
  options.endpoint = endpoint;

  S3Client::Settings settings;
  settings.retries = options.retries;
  settings.headers = options.headers;
  settings.profile = config.profile;
  // An explicit region wins, then the profile's region, then "us-east-1".
  std::string loaded_region = options.region ? *options.region : config.region.value_or("us-east-1");
  settings.region = loaded_region;
  auto credentials = resolve_aws_credentials(config, *transport);

  // An endpoint fixes the address, so no region probe is made.
  if (endpoint) {
    VEZ_TRY(validate_s3_endpoint_url(*endpoint));
    settings.endpoint = endpoint;
    return std::make_shared<S3Client>(std::move(settings), std::move(credentials), transport,
                                      cancel, std::move(control_latency));
  }
  if (options.region) {
    return std::make_shared<S3Client>(std::move(settings), std::move(credentials), transport,
                                      cancel, std::move(control_latency));
  }
  // The probe client has no latency cell, so the probe does not affect the control latency.
  auto probe = std::make_shared<S3Client>(settings, credentials, transport, cancel, nullptr);
  S3RegionDiscovery found = discover_s3_bucket_region(loaded_region, [&] {
    S3Call call;
    call.method = "HEAD";
    call.bucket = options.bucket;
    return probe->send(call);
  });
  settings.region = found.region;
  auto client = std::make_shared<S3Client>(std::move(settings), std::move(credentials), transport,
                                           cancel, std::move(control_latency));
  client->region_notice = found.notice;
  return client;
}

std::shared_ptr<S3Client> build_authorized_s3_client(
    S3Options& options, std::shared_ptr<StorageAuthorization> authorization,
    std::shared_ptr<S3LatencyCell> control_latency, std::shared_ptr<S3CancelState> cancel) {
  // The authorization's endpoint and region replace whatever the options held.
  options.endpoint = authorization->configuration().endpoint;
  S3Client::Settings settings;
  settings.retries = options.retries;
  settings.headers = options.headers;
  settings.endpoint = options.endpoint;
  settings.region = authorization->configuration().region;
  auto transport = HttpTransport::create(cancel, std::make_shared<S3DnsResolver>());
  return std::make_shared<S3Client>(std::move(settings), std::move(authorization),
                                    std::move(transport), std::move(cancel),
                                    std::move(control_latency));
}

std::chrono::milliseconds s3_retry_backoff_delay(uint32_t attempt) {
  // Example: attempt 0 waits 100 ms, attempt 3 waits 800 ms, and attempt 7 or later waits 12.8 s,
  // with no jitter.
  return std::chrono::milliseconds(100LL << std::min<uint32_t>(attempt, 7));
}

// Returns false only when the cancel state is cancelled during the wait; without a cancel state it
// always sleeps the full delay.
bool s3_retry_backoff_sleep(uint32_t attempt, S3CancelState* cancel) {
  auto delay = s3_retry_backoff_delay(attempt);
  if (!cancel) {
    platform::sleep_for(delay);
    return true;
  }
  return !cancel->wait_cancelled_for(delay);
}

}  // namespace vez
