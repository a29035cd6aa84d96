// Signature Version 4 as S3 checks it. The service recomputes the same
// canonical request from what it received, so every byte matters: the path
// is taken exactly as sent (S3 neither normalises nor double-encodes it),
// query names and values are encoded and sorted in byte order, header values
// are trimmed with inner runs of blanks collapsed, and repeated header names
// are joined with ",". The signing key is derived per day, region and
// service through four HMAC-SHA256 rounds.
#include "s3/sigv4.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <map>

#include "base/text.h"
#include "crypto/digest.h"

namespace vez {
namespace {

// Indexed by a nibble (0 to 15) to write "%XX" escapes.
constexpr char kHexUpper[] = "0123456789ABCDEF";

std::span<const unsigned char> as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Every HMAC here is HMAC-SHA256, so the output is always 32 bytes, and each derived key feeds the
// next round as raw bytes.
std::array<unsigned char, 32> hmac(std::span<const unsigned char> key, std::string_view message) {
  std::array<unsigned char, 32> out{};
  crypto::hmac_sha256(key, as_bytes(message), out);
  return out;
}

// Trims blanks at both ends and collapses inner runs to one space.
std::string canonical_header_value(std::string_view v) {
  // Leading blanks are dropped because pending_space is only set once output exists; trailing
  // blanks leave pending_space set but never written. Example: "  a \t b  " becomes "a b".
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

struct Canonical {
  std::string request;
  std::string signed_headers;
};

Canonical canonical_request(const SigningInput& in) {
  // The map keeps lowercase names sorted in byte order, which gives both the header block order
  // and the signed-header list order.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : in.headers) {
    std::string key = ascii_lower(name);
    std::string val = canonical_header_value(value);
    auto it = headers.find(key);
    if (it == headers.end()) {
      headers.emplace(std::move(key), std::move(val));
    } else {
      // A repeated name, in any case, is joined onto the first value in input order: "X-A: 1" then
      // "x-a: 2" gives "x-a:1,2".
      it->second += ",";
      it->second += val;
    }
  }
  Canonical c;
  std::string header_block;
  for (const auto& [name, value] : headers) {
    header_block += name;
    header_block += ':';
    header_block += value;
    header_block += '\n';
    if (!c.signed_headers.empty()) c.signed_headers += ';';
    c.signed_headers += name;
  }
  // The header block already ends in '\n', so the extra "\n" leaves the blank line between the
  // headers and the signed-header list.
  c.request = in.method + "\n" + in.canonical_uri + "\n" + sigv4_canonical_query(in.query) + "\n" +
              header_block + "\n" + c.signed_headers + "\n" + in.payload_hash;
  return c;
}

SigningResult sign(const SigningInput& input, const SigningCredentials& credentials,
                   std::string_view region, std::string_view amz_date) {
  SigningResult r;
  Canonical c = canonical_request(input);
  r.canonical_request = std::move(c.request);
  r.signed_headers = std::move(c.signed_headers);
  // amz_date has the form "20260102T030405Z", so its first eight characters are the day "20260102"
  // used in the scope and the first key round.
  std::string day(amz_date.substr(0, 8));
  std::string scope = day + "/" + std::string(region) + "/s3/aws4_request";
  r.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                     sha256_hex(r.canonical_request);
  std::string secret = "AWS4" + credentials.secret_access_key;
  // The key chain is day, then region, then "s3", then "aws4_request"; each round uses the
  // previous HMAC as key, so the final key depends only on the secret, day and region.
  auto k_date = hmac(as_bytes(secret), day);
  auto k_region = hmac(k_date, region);
  auto k_service = hmac(k_region, "s3");
  auto k_signing = hmac(k_service, "aws4_request");
  // The signature is the final HMAC over the string to sign, written as 64 lowercase hex digits.
  r.signature = encode_hex_lowercase(hmac(k_signing, r.string_to_sign));
  r.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                    ", SignedHeaders=" + r.signed_headers + ", Signature=" + r.signature;
  return r;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, 32> out{};
  crypto::digest_once(crypto::DigestKind::kSha256, as_bytes(text), out);
  return encode_hex_lowercase(out);
}

std::string sigv4_uri_encode(std::string_view bytes, bool keep_slash) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // The cast to unsigned char keeps bytes at or above 0x80 from indexing the hex table with a
    // negative value. Example: a space becomes "%20", and "/" stays only when keep_slash is set.
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

std::string sigv4_amz_date(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r gives UTC, matching the trailing "Z"; the 16 characters plus the terminator fit in
  // the 32-byte buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string sigv4_canonical_query(const SigningPairs& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) {
    // Names and values are encoded with "/" escaped as "%2F", so the sorted string matches what
    // goes on the wire.
    encoded.emplace_back(sigv4_uri_encode(k, false), sigv4_uri_encode(v, false));
  }
  // Sorting the encoded pairs orders by encoded name, then by encoded value when names repeat. An
  // empty value still yields "name=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

SigningResult sign_sigv4_header(const SigningInput& input, const SigningCredentials& credentials,
                                std::string_view region, std::string_view amz_date) {
  return sign(input, credentials, region, amz_date);
}

SigningResult presign_sigv4_query(SigningInput& input, const SigningCredentials& credentials,
                                  std::string_view region, std::string_view amz_date,
                                  uint64_t expires_seconds) {
  std::string day(amz_date.substr(0, 8));
  std::string scope = day + "/" + std::string(region) + "/s3/aws4_request";
  // A presigned request signs no body, so the payload hash is fixed to "UNSIGNED-PAYLOAD" before
  // signing.
  input.payload_hash = "UNSIGNED-PAYLOAD";
  std::string names;
  {
    std::vector<std::string> lowered;
    for (const auto& [name, value] : input.headers) lowered.push_back(ascii_lower(name));
    std::sort(lowered.begin(), lowered.end());
    // Sorted, deduplicated lowercase names equal the list that canonical_request derives from its
    // map, so X-Amz-SignedHeaders matches the signed headers.
    lowered.erase(std::unique(lowered.begin(), lowered.end()), lowered.end());
    for (const auto& n : lowered) {
      if (!names.empty()) names += ';';
      names += n;
    }
  }
  // These parameters are added before signing, so they are part of the canonical query and are
  // themselves signed.
  input.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  input.query.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + scope);
  input.query.emplace_back("X-Amz-Date", std::string(amz_date));
  input.query.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
  input.query.emplace_back("X-Amz-SignedHeaders", names);
  if (credentials.session_token) {
    input.query.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  }
  SigningResult r = sign(input, credentials, region, amz_date);
  // The signature is appended after signing, so it is the only query pair left out of the
  // canonical query.
  input.query.emplace_back("X-Amz-Signature", r.signature);
  // Query authentication carries no Authorization header, so that field is emptied.
  r.authorization.clear();
  return r;
}

}  // namespace vez
