/*
 * Stands in for the S3 HTTP service. FakeTransport::perform records each request with its query
 * decoded into a map. It then answers through the answer hook if one is set, and otherwise through
 * list, which serves ListObjectsV2-style pages from keys. Records are kept under a mutex, so
 * requests made concurrently can be read back with seen. fake_client connects a client to such a
 * transport with no pause between attempts.
 */
#include "fake_s3.h"

#include <algorithm>

#include "base/mutex.h"
#include "s3/sigv4.h"

namespace vez::testing {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

// Percent-decodes only: '+' is kept as is, and a '%' without two following characters is copied
// literally.
std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Escapes only the characters that matter inside XML element text.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

HttpResponse xml_response(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse head_response(std::vector<HttpHeader> headers) {
  HttpResponse r;
  r.status = 200;
  r.headers = std::move(headers);
  return r;
}

HttpResult FakeTransport::perform(const HttpRequest& request) {
  SeenRequest seen;
  seen.method = request.method;
  seen.url = request.url;
  seen.headers = request.headers;
  auto q = request.url.find('?');
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(request.url).substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      // A name without '=' maps to an empty value; a repeated name keeps its last value.
      seen.query[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  {
    MutexLock lock(mutex_);
    seen_.push_back(seen);
  }
  if (answer) return answer(request, seen);
  return list(seen);
}

std::vector<SeenRequest> FakeTransport::seen() const {
  MutexLock lock(mutex_);
  return seen_;
}

HttpResult FakeTransport::list(const SeenRequest& r) const {
  auto get = [&](const char* name) -> std::string {
    auto it = r.query.find(name);
    return it == r.query.end() ? std::string() : it->second;
  };
  std::string prefix = get("prefix");
  std::string delimiter = get("delimiter");
  // Without max-keys a page holds up to 1000 items. A continuation token overrides start-after,
  // and both name a key, because the token is the last key returned.
  size_t max_keys = r.query.contains("max-keys") ? std::stoul(get("max-keys")) : 1000;
  std::string after = r.query.contains("continuation-token") ? get("continuation-token") : get("start-after");
  std::string contents, prefixes;
  std::vector<std::string> seen_prefixes;
  size_t count = 0;
  std::string last;
  bool truncated = false;
  // upper_bound starts strictly after that key. Keys sharing a common prefix sit next to each
  // other in the sorted map, so comparing with the last recorded prefix is enough to fold each
  // group into one entry.
  for (auto it = keys.upper_bound(after); it != keys.end(); ++it) {
    const std::string& k = it->first;
    if (!k.starts_with(prefix)) continue;
    if (!delimiter.empty()) {
      auto d = k.find(delimiter, prefix.size());
      if (d != std::string::npos) {
        std::string cp = k.substr(0, d + 1);
        if (!seen_prefixes.empty() && seen_prefixes.back() == cp) {
          // Folded keys still advance last, so a token resumes after the whole group.
          last = k;
          continue;
        }
        // A common prefix uses up one of max-keys, just as a key does.
        if (count == max_keys) {
          truncated = true;
          break;
        }
        seen_prefixes.push_back(cp);
        prefixes += "<CommonPrefixes><Prefix>" + escape(cp) + "</Prefix></CommonPrefixes>";
        ++count;
        last = k;
        continue;
      }
    }
    // The limit is checked before the next item is added, so truncation is reported only when one
    // more item remains. Example: max-keys 2 over a, b, c returns a and b with token b, and the
    // next request starts after b at c.
    if (count == max_keys) {
      truncated = true;
      break;
    }
    contents += "<Contents><Key>" + escape(k) + "</Key><Size>" + std::to_string(it->second) +
                "</Size><ETag>\"e\"</ETag></Contents>";
    ++count;
    last = k;
  }
  std::string body = "<ListBucketResult><IsTruncated>" + std::string(truncated ? "true" : "false") +
                     "</IsTruncated>";
  if (truncated) body += "<NextContinuationToken>" + escape(last) + "</NextContinuationToken>";
  // Contents always come before CommonPrefixes in the body, whatever their key order.
  body += contents + prefixes + "</ListBucketResult>";
  return xml_response(200, body);
}

std::shared_ptr<S3Client> fake_client(std::shared_ptr<FakeTransport> transport, uint32_t retries) {
  S3Client::Settings settings;
  settings.endpoint = "http://s3.test";
  settings.region = "us-east-1";
  settings.retries = retries;
  auto client = std::make_shared<S3Client>(settings, SigningCredentials{"AK", "SK", std::nullopt},
                                           transport, std::make_shared<S3CancelState>(),
                                           std::make_shared<S3LatencyCell>(kS3LatencyUnknown));
  // Retry pauses are skipped, so tests that retry run at once.
  client->backoff_for_testing = [](uint32_t) {};
  client->cleanup_transport_for_testing = transport;
  return client;
}

}  // namespace vez::testing
