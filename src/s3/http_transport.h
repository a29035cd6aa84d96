// The HTTP transport of the S3 client: one blocking HTTP/1.1 exchange per
// call, on the calling thread. It is the one module that includes curl.
//
// One HttpTransport serves one S3 client. Its requests share a pool of
// kept-alive connections (and TLS sessions); a request borrows an idle
// handle or makes a new one, and returns it when it ends, so connections
// are reused across threads and objects. A request opens a connection only
// when every kept one is busy, so there are never more than the most
// requests that ran at once; two transports (two clients, with their own
// credentials, endpoints and TLS settings) never share one. A request whose
// kept-alive connection turns out to have been closed by the server before
// any answer is sent again, once, on a fresh connection (its body source
// must rewind for that). Bodies under 1 MiB go without "Expect:
// 100-continue". Host names go through the client's S3DnsResolver (one system
// lookup per host in flight) and reach curl as fixed resolutions. Each
// request has a 15 s connect budget and a stall limit: an attempt during
// which no byte moved for the stall time (60 s; VEZ_S3_STALL_SECONDS sets
// another whole number of seconds, for tests) fails as a time-out. The
// proxy is taken once from ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy,
// HTTP_PROXY, http_proxy (the first one set; only http:// and https://
// proxies are used, through a CONNECT tunnel), minus the hosts of NO_PROXY
// or no_proxy. Redirects are followed only when a request asks; HTTP error
// statuses are ordinary responses.
//
// Cancellation: every request reads the shared S3CancelState before it
// starts and while it runs, and every socket the transport opens is
// registered there, so cancel_s3_requests() ends a request that waits in the
// network at once; it then fails with s3_cancelled_error().
//
// Failures without an answer come back as HttpFailure with the curl-level
// reason; a failure of the body source or sink comes back as its own error.
// Any thread may call perform(); the transport may outlive none of its
// requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez {

class S3CancelState;
class S3DnsResolver;

struct HttpHeader {
  std::string name;  // lower case in responses
  std::string value;
};

// The request body read piece by piece. `read` fills at most `capacity`
// bytes and returns how many; 0 ends the body. An error aborts the request.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  virtual Result<size_t> read(char* buffer, size_t capacity) = 0;
  // Starts the body again from its beginning (to resend it on a fresh
  // connection); false when it cannot.
  virtual bool rewind() { return false; }
};

// The response body as it arrives. An error aborts the request.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  virtual Status write(std::string_view bytes) = 0;
};

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;     // absolute; the path is sent exactly as written
  std::vector<HttpHeader> headers;
  // The body: `source` with `body_length` bytes, else the bytes of `body`.
  std::string_view body;
  HttpBodySource* source = nullptr;
  uint64_t body_length = 0;
  // Where the body of a success answer goes: `sink` when set, else
  // HttpResponse::body, refused past `max_body` bytes ("oversize S3
  // response"). Any other answer's body (an error document) goes to
  // HttpResponse::body under a limit of its own, 1 MiB.
  HttpBodySink* sink = nullptr;
  size_t max_body = 64u << 20;
  // Called with the status once the response head has arrived and before
  // any of the body; an error aborts the request with that error.
  std::function<Status(int status, const std::vector<HttpHeader>& headers)> on_head;
  // Asked about once a second while the exchange waits, and whenever bytes
  // move; false aborts the request as a local failure with `abandon`'s
  // text.
  std::function<bool()> proceed;
  std::string abandon;
  // Limits other than the transport's own: the connect budget (0 keeps
  // 15 s) and a limit on the whole exchange (0: none), both in ms.
  long connect_timeout_ms = 0;
  long total_timeout_ms = 0;
  // Whether redirects are followed (at most 10, only to https addresses).
  bool follow_redirects = false;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;

  // The first value of a header (name in lower case), if present.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// Why no answer was obtained.
enum class HttpFailureKind : unsigned char {
  kConnect,    // resolution, connection, TLS or proxy set-up failed
  kTimedOut,   // the connect budget ran out, or the transfer stalled
  kTransport,  // the exchange broke off (reset, short body, protocol error)
  kCancelled,  // the client was cancelled
  kLocal,      // the body source or sink failed; its error is kept
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::kTransport;
  Error error;
};

using HttpResult = std::expected<HttpResponse, HttpFailure>;

class HttpTransport {
 public:
  static std::shared_ptr<HttpTransport> create(std::shared_ptr<S3CancelState> cancel,
                                               std::shared_ptr<S3DnsResolver> resolver);
  virtual ~HttpTransport() = default;
  virtual HttpResult perform(const HttpRequest& request) = 0;
};

// The stall limit in seconds in force for new transports.
int64_t s3_stall_seconds();

}  // namespace vez
