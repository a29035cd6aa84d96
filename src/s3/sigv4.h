// AWS Signature Version 4 for S3 requests: the signed Authorization header
// and the presigned query string.
//
// The signer works on a request that is already laid out: the method, the
// canonical URI (the path exactly as it goes on the wire, each key byte
// outside the unreserved set percent-encoded, "/" kept), the query pairs in
// their decoded form and the headers the request will carry. Every header
// given is signed; the caller leaves out what must not be signed. Nothing
// here does I/O; any thread may call any function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vez {

struct SigningCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

using SigningPairs = std::vector<std::pair<std::string, std::string>>;

struct SigningInput {
  std::string method;         // "GET", "PUT", ...
  std::string canonical_uri;  // "/bucket/key%20name", never empty
  SigningPairs query;         // decoded names and values, in any order
  SigningPairs headers;       // names in any case; must include host and x-amz-date
  std::string payload_hash;   // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct SigningResult {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-content-sha256;x-amz-date"
  std::string signature;       // 64 lowercase hex digits
  std::string authorization;   // the Authorization header value (header signing only)
};

// Percent-encodes every byte outside A-Z, a-z, 0-9, "-", "_", ".", "~"
// as "%XX" (upper-case hex); "/" is kept when `keep_slash` is set.
std::string sigv4_uri_encode(std::string_view bytes, bool keep_slash);

// "20260102T030405Z" and "20260102" for a time in seconds since the epoch.
std::string sigv4_amz_date(int64_t unix_seconds);

// The sorted, encoded query string "a=1&b=2" used both in the canonical
// request and on the wire.
std::string sigv4_canonical_query(const SigningPairs& query);

// The SHA-256 digest of `text` in lowercase hexadecimal (the payload hash
// form).
std::string sha256_hex(std::string_view text);

// Signs with header authentication (service "s3"). `amz_date` must be the
// value of the x-amz-date header.
SigningResult sign_sigv4_header(const SigningInput& input, const SigningCredentials& credentials,
                                std::string_view region, std::string_view amz_date);

// Presigns with query authentication: adds X-Amz-Algorithm, X-Amz-Credential,
// X-Amz-Date, X-Amz-Expires, X-Amz-SignedHeaders (and X-Amz-Security-Token)
// to `input.query`, signs with payload "UNSIGNED-PAYLOAD" and appends
// X-Amz-Signature. Returns the result; `input.query` holds the final pairs.
SigningResult presign_sigv4_query(SigningInput& input, const SigningCredentials& credentials,
                                  std::string_view region, std::string_view amz_date,
                                  uint64_t expires_seconds);

}  // namespace vez
