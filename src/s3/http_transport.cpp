// Blocking exchanges on curl easy handles. A request runs on the thread of
// the task that sends it, which keeps file reads, hashing and writes on the
// owning thread and fits the copy engine's threads and condition
// variables; what the requests share (idle connections, TLS sessions) lives
// in one curl share object guarded by our own locks. Handles are pooled and
// reset between requests, so their number follows the number of requests in
// flight, not the number of threads that ever sent one.
//
// Cancellation works on two levels: the progress callback, which curl calls
// at least once a second while a transfer runs, aborts when the client is
// cancelled; and every socket is registered with the S3CancelState, whose
// cancellation shuts it down, so a transfer blocked on the network wakes at
// once.
#include "s3/http_transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/platform.h"
#include "s3/cancel_state.h"
#include "s3/credential_redaction.h"
#include "s3/dns_resolver.h"
#include "s3/endpoint_url.h"

namespace vez {
namespace {

constexpr long kConnectTimeoutMs = 15000;
constexpr long kKeptConnections = 1024;
// Bodies below this size go without "Expect: 100-continue": waiting for the
// interim answer costs a round trip per small object and saves nothing.
constexpr uint64_t kExpectContinueFrom = 1048576;
// The largest error document read: it is read whatever the request allows
// its success body, so that a short range still shows why it was refused.
constexpr size_t kErrorDocumentLimit = size_t{1} << 20;

void global_init() {
  [[maybe_unused]] static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
}

std::string trim_header_text(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

struct ProxySettings {
  std::string proxy;     // "" means direct
  std::string no_proxy;  // curl's list form
};

ProxySettings proxy_from_environment() {
  ProxySettings s;
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* v = platform::nonempty_environment_value(name);
    if (!v) continue;
    std::string text = ascii_lower(v);
    // Only HTTP and HTTPS proxies are used; a SOCKS proxy means a direct
    // connection.
    if (text.starts_with("http://") || text.starts_with("https://") ||
        text.find("://") == std::string::npos) {
      s.proxy = v;
    }
    break;
  }
  if (const char* v = platform::nonempty_environment_value("NO_PROXY")) {
    s.no_proxy = v;
  } else if (const char* w = platform::nonempty_environment_value("no_proxy")) {
    s.no_proxy = w;
  }
  return s;
}

struct Shared {
  std::shared_ptr<S3CancelState> cancel;
  std::array<Mutex, CURL_LOCK_DATA_LAST> locks;
};

// curl takes and gives back its share locks in separate calls, which the
// lock analysis cannot pair.
void share_lock(CURL*, curl_lock_data data, curl_lock_access,
                void* user) NO_THREAD_SAFETY_ANALYSIS {
  static_cast<Shared*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
  static_cast<Shared*>(user)->locks[data].unlock();
}

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* shared = static_cast<Shared*>(user);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (!shared->cancel->register_socket(fd)) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int close_socket(void* user, curl_socket_t fd) {
  static_cast<Shared*>(user)->cancel->unregister_socket(fd);
  return ::close(fd);
}

// The state of one exchange, seen by the callbacks.
struct Exchange {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  S3CancelState* cancel = nullptr;
  HttpResponse response;
  bool in_block = false;
  uint64_t body_offset = 0;  // in-memory body position
  std::optional<Error> local_error;
  bool status_known = false;
  bool to_sink = false;
  // Stall detection.
  std::chrono::seconds stall_limit{0};
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  bool stalled = false;

  // Makes the exchange ready to be performed again from its start; false
  // when its body cannot be sent again.
  bool restart() {
    if (request->source && !request->source->rewind()) return false;
    response = HttpResponse{};
    body_offset = 0;
    status_known = false;
    to_sink = false;
    last_moved = std::chrono::steady_clock::now();
    moved = 0;
    return true;
  }
};

// Whether a failed exchange ran on a kept-alive connection that the server
// had dropped: the connection was reused (this exchange opened none), it
// broke off while sending or before any answer, and not a byte of an
// answer arrived. curl sends such a request again by itself only when the
// break shows while receiving.
bool dropped_kept_alive(CURL* h, CURLcode rc) {
  if (rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR && rc != CURLE_GOT_NOTHING) return false;
  long opened = 1, head_bytes = 1;
  curl_off_t body_bytes = 1;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened) != CURLE_OK) return false;
  if (curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &head_bytes) != CURLE_OK) return false;
  if (curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &body_bytes) != CURLE_OK) return false;
  return opened == 0 && head_bytes == 0 && body_bytes == 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    x->response.headers.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a head: a final answer's head goes to on_head before any
    // of its body.
    long code = 0;
    curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && x->request->on_head) {
      if (auto st = x->request->on_head(static_cast<int>(code), x->response.headers); !st) {
        x->local_error = std::move(st.error());
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->response.headers.push_back({ascii_lower(trim_header_text(line.substr(0, colon))),
                                   trim_header_text(line.substr(colon + 1))});
  }
  return n;
}

void learn_status(Exchange* x) {
  if (x->status_known) return;
  long code = 0;
  curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &code);
  x->response.status = static_cast<int>(code);
  x->status_known = true;
  x->to_sink = x->request->sink && code >= 200 && code < 300;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  learn_status(x);
  if (x->to_sink) {
    if (auto st = x->request->sink->write(std::string_view(data, n)); !st) {
      x->local_error = std::move(st.error());
      return 0;
    }
    return n;
  }
  const bool success = x->response.status >= 200 && x->response.status < 300;
  size_t cap = success && !x->request->sink ? x->request->max_body : kErrorDocumentLimit;
  if (x->response.body.size() + n > cap) {
    x->local_error = Error("oversize S3 response");
    return 0;
  }
  if (x->response.body.empty()) {
    // A body of announced length is received into one allocation: growing
    // it by doubling would copy a large part several times and leave the
    // allocator twice its size.
    for (const HttpHeader& h : x->response.headers) {
      if (h.name != "content-length") continue;
      uint64_t announced = 0;
      auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), announced);
      if (ec == std::errc() && end == h.value.data() + h.value.size() && announced <= cap) {
        x->response.body.reserve(static_cast<size_t>(announced));
      }
      break;
    }
  }
  x->response.body.append(data, n);
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t capacity = size * count;
  const HttpRequest& r = *x->request;
  if (r.source) {
    auto got = r.source->read(buffer, capacity);
    if (!got) {
      x->local_error = std::move(got.error());
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }
  size_t left = r.body.size() - static_cast<size_t>(x->body_offset);
  size_t n = std::min(left, capacity);
  std::memcpy(buffer, r.body.data() + x->body_offset, n);
  x->body_offset += n;
  return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  // curl only rewinds to resend a body from its start (a reused connection
  // that turned out to be closed).
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (x->request->source) return x->request->source->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  x->body_offset = 0;
  return CURL_SEEKFUNC_OK;
}

// Cancellation, and the stall limit measured exactly: curl's own low-speed
// check averages over several seconds, so after a burst of bytes a body
// that stops would run on for that long.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* x = static_cast<Exchange*>(user);
  if (x->cancel->cancelled()) return 1;
  if (x->request->proceed && !x->request->proceed()) {
    x->local_error = Error(x->request->abandon);
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  curl_off_t moved = down + up;
  if (moved != x->moved) {
    x->moved = moved;
    x->last_moved = now;
  } else if (x->stall_limit.count() > 0 && now - x->last_moved >= x->stall_limit) {
    x->stalled = true;
    return 1;
  }
  return 0;
}

struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

// Curl's own texts may quote the request URL, whose query can carry a
// presigned signature: they are redacted before they become an error.
HttpFailure failure(HttpFailureKind kind, std::string message) {
  return HttpFailure{
      kind, Error(redact_presigned_credentials(message),
                  kind == HttpFailureKind::kTimedOut ? ErrorKind::kTimedOut : ErrorKind::kOther)};
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport(std::shared_ptr<S3CancelState> cancel, std::shared_ptr<S3DnsResolver> resolver)
      : resolver_(std::move(resolver)), proxy_(proxy_from_environment()), stall_(s3_stall_seconds()) {
    global_init();
    shared_ = std::make_unique<Shared>();
    shared_->cancel = std::move(cancel);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  HttpResult perform(const HttpRequest& request) override;

 private:
  // The request's host pinned to the addresses the resolver gives (unless
  // it is a literal or a proxy resolves it): curl's own lookup never runs.
  std::expected<void, HttpFailure> pin_addresses(const HttpRequest& request, SlistGuard& resolve);
  // Connection reuse, timeouts, the stall limit, the proxy, the sockets and
  // the callbacks of one exchange.
  void set_transfer_options(CURL* h, const HttpRequest& request, Exchange& x,
                            const SlistGuard& resolve, char* errbuf);
  // The method, the body's length and source, and the request headers.
  void set_method_and_headers(CURL* h, const HttpRequest& request, Exchange& x,
                              SlistGuard& headers);
  // What a failed exchange (`rc` not CURLE_OK) failed of.
  HttpFailure failure_of(CURL* h, const HttpRequest& request, CURLcode rc, const char* errbuf,
                         const Exchange& x);

  CURL* borrow() {
    {
      MutexLock lock(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    MutexLock lock(mutex_);
    idle_.push_back(h);
  }

  std::shared_ptr<S3DnsResolver> resolver_;
  ProxySettings proxy_;
  int64_t stall_;
  std::unique_ptr<Shared> shared_;
  CURLSH* share_ = nullptr;
  Mutex mutex_;
  std::vector<CURL*> idle_ GUARDED_BY(mutex_);
};

std::expected<void, HttpFailure> CurlTransport::pin_addresses(const HttpRequest& request,
                                                              SlistGuard& resolve) {
  auto url = parse_url(request.url);
  if (!url || !url->host) {
    return std::unexpected(failure(HttpFailureKind::kConnect, "invalid request URL"));
  }
  bool literal = url->host->starts_with("[");
  if (literal || !proxy_.proxy.empty()) return {};
  auto addresses = resolver_->resolve(*url->host);
  if (!addresses) {
    return std::unexpected(HttpFailure{HttpFailureKind::kConnect, std::move(addresses.error())});
  }
  if (addresses->empty()) {
    return std::unexpected(failure(HttpFailureKind::kConnect, "no S3 socket addresses"));
  }
  uint16_t port = url->port ? *url->port : (url->scheme == "https" ? 443 : 80);
  std::string joined;
  for (const std::string& a : *addresses) {
    if (!joined.empty()) joined += ',';
    joined += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  std::string hp = *url->host + ":" + std::to_string(port);
  resolve.add("-" + hp);
  resolve.add(hp + ":" + joined);
  return {};
}

void CurlTransport::set_transfer_options(CURL* h, const HttpRequest& request, Exchange& x,
                                         const SlistGuard& resolve, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  // A request opens a connection only when every kept one is busy, so the
  // shared cache never holds more than the most requests that ran at once;
  // curl's default limit (5) would close a connection at nearly every
  // return once more requests run in parallel.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kKeptConnections);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.follow_redirects) {
    // A bounded chain, and never from https down to anything else.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   request.connect_timeout_ms > 0 ? request.connect_timeout_ms : kConnectTimeoutMs);
  if (request.total_timeout_ms > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_));
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 65536L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_.proxy.c_str());
  if (!proxy_.proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!proxy_.no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, proxy_.no_proxy.c_str());
  }
  if (resolve.list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.list);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, shared_.get());
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, shared_.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
}

void CurlTransport::set_method_and_headers(CURL* h, const HttpRequest& request, Exchange& x,
                                           SlistGuard& headers) {
  uint64_t length = request.source ? request.body_length : request.body.size();
  bool expect = false;
  for (const HttpHeader& hd : request.headers) {
    std::string name = ascii_lower(hd.name);
    if (name == "content-length") continue;  // curl sends the body's own
    expect = expect || name == "expect";
    headers.add(hd.name + ": " + hd.value);
  }
  headers.add("Accept:");
  headers.add("Content-Type:");
  if (!expect && length < kExpectContinueFrom) headers.add("Expect:");
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method == "PUT" || request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
}

HttpFailure CurlTransport::failure_of(CURL* h, const HttpRequest& request, CURLcode rc,
                                      const char* errbuf, const Exchange& x) {
  if (x.cancel->cancelled()) return HttpFailure{HttpFailureKind::kCancelled, s3_cancelled_error()};
  const std::string stalled =
      "S3 request stalled: no data moved for " + std::to_string(stall_) + " s";
  if (x.stalled) return failure(HttpFailureKind::kTimedOut, stalled);
  std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  if (!proxy_.proxy.empty()) {
    long connect_code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code != 0 && connect_code != 200) {
      return failure(HttpFailureKind::kConnect, "proxy server responded " +
                                                    std::to_string(connect_code) + "/" +
                                                    std::to_string(connect_code));
    }
    if (connect_code == 0 &&
        (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_PROXY)) {
      return failure(HttpFailureKind::kConnect, "proxy server did not respond");
    }
  }
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) return failure(HttpFailureKind::kTimedOut, "connect timed out: " + text);
      if (request.total_timeout_ms > 0) {
        return failure(
            HttpFailureKind::kTimedOut,
            "request timed out after " + std::to_string(request.total_timeout_ms) + " ms");
      }
      return failure(HttpFailureKind::kTimedOut, stalled);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return failure(HttpFailureKind::kConnect, text);
    default:
      return failure(HttpFailureKind::kTransport, text);
  }
}

HttpResult CurlTransport::perform(const HttpRequest& request) {
  S3CancelState& cancel = *shared_->cancel;
  if (cancel.cancelled())
    return std::unexpected(HttpFailure{HttpFailureKind::kCancelled, s3_cancelled_error()});
  SlistGuard resolve;
  if (auto pinned = pin_addresses(request, resolve); !pinned) {
    return std::unexpected(std::move(pinned.error()));
  }
  CURL* h = borrow();
  if (!h) return std::unexpected(failure(HttpFailureKind::kConnect, "failed to construct request"));
  struct Return {
    CurlTransport* t;
    CURL* h;
    ~Return() { t->give_back(h); }
  } give_back_on_exit{this, h};

  Exchange x;
  x.request = &request;
  x.handle = h;
  x.stall_limit = std::chrono::seconds(stall_);
  x.cancel = &cancel;
  char errbuf[CURL_ERROR_SIZE] = {};
  set_transfer_options(h, request, x, resolve, errbuf);
  SlistGuard headers;
  set_method_and_headers(h, request, x, headers);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !x.local_error && !x.stalled && !cancel.cancelled() &&
      dropped_kept_alive(h, rc) && x.restart()) {
    // The server closed a kept-alive connection as the request went out
    // (its keep-alive time ran out): nothing was answered, so the request
    // goes again, once, on a connection of its own.
    errbuf[0] = 0;
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    rc = curl_easy_perform(h);
  }
  if (x.local_error) return std::unexpected(HttpFailure{HttpFailureKind::kLocal, *x.local_error});
  if (rc != CURLE_OK) return std::unexpected(failure_of(h, request, rc, errbuf, x));
  learn_status(&x);
  return std::move(x.response);
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  for (const HttpHeader& h : headers) {
    if (h.name == lower_name) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::shared_ptr<HttpTransport> HttpTransport::create(std::shared_ptr<S3CancelState> cancel,
                                                     std::shared_ptr<S3DnsResolver> resolver) {
  return std::make_shared<CurlTransport>(std::move(cancel), std::move(resolver));
}

int64_t s3_stall_seconds() {
  if (const char* v = platform::nonempty_environment_value("VEZ_S3_STALL_SECONDS")) {
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (end && *end == 0 && n > 0 && n <= 3600) return n;
  }
  return 60;
}

}  // namespace vez
