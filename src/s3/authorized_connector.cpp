// The presigned URL carries the whole signature; the request keeps only the
// headers that signature covers, plus headers S3 does not check (no
// x-amz-content-sha256: a presigned payload is always UNSIGNED-PAYLOAD, and
// the signer, like other presigning clients, leaves it out of the signed
// set).
//
// The rewrite happens at the last moment, below the client's retries: each
// attempt looks its URL up again, so an attempt after the expiry fails with
// the expiry text instead of sending a request the service would refuse.
#include "s3/authorized_connector.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"
#include "s3/credential_redaction.h"
#include "s3/endpoint_url.h"
#include "s3/storage_session.h"

namespace vez {

namespace {

HttpFailure connector_failure(Error error) {
  return HttpFailure{HttpFailureKind::kLocal, std::move(error)};
}

uint16_t effective_port(const ParsedUrl& url) {
  if (url.port) return *url.port;
  return url.scheme == "https" ? 443 : 80;
}

// The path and query of an absolute URL exactly as written.
struct RawTarget {
  std::string path;
  std::string query;
};

RawTarget raw_target(std::string_view url) {
  RawTarget out;
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("?#", start);
  std::string_view head = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t slash = head.find('/');
  out.path = slash == std::string_view::npos ? "/" : std::string(head.substr(slash));
  if (end != std::string_view::npos && url[end] == '?') {
    size_t hash = url.find('#', end);
    out.query = std::string(url.substr(end + 1, hash == url.npos ? url.npos : hash - end - 1));
  }
  return out;
}

// Allows only tab and the bytes 0x20 to 0x7e. Any other control byte or any non-ASCII byte makes
// storage_request_for_http reject the header.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e);
  });
}

class AuthorizedStorageConnector final : public HttpTransport {
 public:
  AuthorizedStorageConnector(std::shared_ptr<StorageAuthorization> authorization,
                             std::shared_ptr<HttpTransport> inner)
      : authorization_(std::move(authorization)), inner_(std::move(inner)) {}

  // Each attempt rebuilds the unsigned request and asks the authorization for its URL again. Any
  // local failure returns as kLocal before anything is sent.
  HttpResult perform(const HttpRequest& request) override {
    auto unsigned_request = storage_request_for_http(
        request, authorization_->configuration().endpoint, authorization_->bucket());
    if (!unsigned_request) return std::unexpected(connector_failure(std::move(unsigned_request.error())));
    auto url = authorized_storage_url(*authorization_, *unsigned_request);
    if (!url) return std::unexpected(connector_failure(std::move(url.error())));
    auto parsed = parse_url(*url);
    // A URL without a host is rejected here rather than handed to the inner transport.
    if (!parsed || !parsed->host) {
      return std::unexpected(connector_failure(Error("invalid authorized storage URL")));
    }
    HttpRequest rewritten = request;
    rewritten.url = std::move(*url);
    // Strips the headers the client set for its own signing, plus host. The signature now travels
    // in the presigned URL, and the URL names the host.
    std::erase_if(rewritten.headers, [](const HttpHeader& h) {
      std::string name = ascii_lower(h.name);
      return name == "authorization" || name == "x-amz-security-token" || name == "x-amz-date" ||
             name == "host" || name == "x-amz-content-sha256" ||
             name == "x-amz-sdk-checksum-algorithm" || name == "x-amz-checksum-mode" ||
             name == "x-amz-user-agent";
    });
    HttpResult sent = inner_->perform(rewritten);
    if (!sent) {
      // Transport errors can quote the URL. Presigned credentials are therefore redacted before
      // the error is returned.
      sent.error().error = redact_storage_connector_error(std::move(sent.error().error));
    }
    return sent;
  }

 private:
  std::shared_ptr<StorageAuthorization> authorization_;
  std::shared_ptr<HttpTransport> inner_;
};

}  // namespace

// Every x-amz- header except the six per-attempt ones is covered. Among the remaining headers,
// only content-md5, if-none-match, if-match and, for PUT, content-length are covered. Names are
// compared as given, so callers pass them lowercased.
bool is_authorized_storage_header(std::string_view name, std::string_view method) {
  if (name.starts_with("x-amz-")) {
    static constexpr std::string_view kUnfixed[] = {
        "x-amz-date",           "x-amz-checksum-mode",  "x-amz-user-agent",
        "x-amz-security-token", "x-amz-content-sha256", "x-amz-sdk-checksum-algorithm"};
    return std::find(std::begin(kUnfixed), std::end(kUnfixed), name) == std::end(kUnfixed);
  }
  if (name == "content-md5" || name == "if-none-match" || name == "if-match") return true;
  return name == "content-length" && method == "PUT";
}

Result<StorageRequest> storage_request_for_http(const HttpRequest& request,
                                                std::string_view endpoint,
                                                std::string_view authorization_bucket) {
  auto target = parse_url(request.url);
  if (!target || !target->host) return fail("invalid storage request URL");
  VEZ_TRY(ParsedUrl base, parse_url(endpoint));
  // Scheme, host and effective port must all equal the authorization's endpoint. A request aimed
  // at another server fails here instead of being rewritten.
  if (target->scheme != base.scheme || target->host != base.host ||
      effective_port(*target) != effective_port(base)) {
    return fail("storage request endpoint differs from authorization");
  }
  std::string prefix = raw_target(endpoint).path;
  while (prefix.ends_with('/')) prefix.pop_back();
  prefix += '/';
  RawTarget raw = raw_target(request.url);
  if (!raw.path.starts_with(prefix)) return fail("storage request path differs from authorization");
  std::string_view rest = std::string_view(raw.path).substr(prefix.size());
  size_t slash = rest.find('/');
  std::string bucket(rest.substr(0, slash));
  std::string key;
  if (slash != std::string_view::npos) {
    key = percent_decode(rest.substr(slash + 1), false);
    if (!is_valid_utf8(key)) return fail("storage key is not UTF-8");
  }
  StorageRequest out = new_unsigned_storage_request(request.method, std::move(key));
  out = unsigned_storage_request_with_bucket(std::move(out), std::move(bucket), authorization_bucket);

  std::set<std::string> seen;
  size_t start = 0;
  // Splits the raw query on '&' and skips empty pairs; a field without '=' gets an empty value.
  // The x-id field is dropped, and a repeated name fails rather than letting one value silently
  // replace the other.
  while (!raw.query.empty() && start <= raw.query.size()) {
    size_t end = raw.query.find('&', start);
    std::string_view pair = std::string_view(raw.query).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = percent_decode(pair.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
      if (name != "x-id") {
        if (!seen.insert(name).second) return fail("duplicate storage query field");
        out = unsigned_storage_request_with_query(std::move(out), std::move(name), std::move(value));
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }

  // When x-amz-copy-source is present, content-length is kept out of the covered set even on PUT.
  bool copy = std::any_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& h) {
    return ascii_lower(h.name) == "x-amz-copy-source";
  });
  for (const HttpHeader& header : request.headers) {
    std::string name = ascii_lower(header.name);
    if (!is_authorized_storage_header(name, request.method)) continue;
    if (name == "content-length" && copy) continue;
    if (!is_visible_ascii(header.value)) return fail("invalid storage header");
    out = unsigned_storage_request_with_header(std::move(out), std::move(name), header.value);
  }
  return out;
}

Error redact_storage_connector_error(Error error) {
  std::string text = error.to_string();
  std::string redacted = redact_presigned_credentials(text);
  // When nothing was redacted, the original error, kind included, is returned unchanged.
  if (redacted == text) return error;
  return Error(std::move(redacted), error.kind());
}

std::shared_ptr<HttpTransport> make_authorized_storage_connector(
    std::shared_ptr<StorageAuthorization> authorization, std::shared_ptr<HttpTransport> inner) {
  return std::make_shared<AuthorizedStorageConnector>(std::move(authorization), std::move(inner));
}

}  // namespace vez
