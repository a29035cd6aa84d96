/*
 * Checks the S3 option texts. parse_s3_header splits at the first colon, requires the trimmed name
 * to be an HTTP token, lower-cases it, refuses control bytes in the value and then refuses
 * reserved names. validate_s3_endpoint_url parses with parse_url and accepts only http or https
 * with a nonempty host and no user name, password, query or fragment.
 */
#include "s3/s3_options.h"

#include <algorithm>

#include "base/value_text.h"
#include "s3/endpoint_url.h"

namespace vez {
namespace {

// The HTTP token set: ASCII letters, digits and the listed punctuation; a space or any byte of 128
// or more fails.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Expects a lower-case name, which parse_s3_header provides by lower-casing before the call.
// Prefixes cover whole families, so "x-amz-copy-source-if-match" and "x-amz-meta-vez-mtime" are
// refused without being listed.
bool is_reserved_header(std::string_view name) {
  constexpr std::string_view kExact[] = {
      "host",
      "range",
      "if-match",
      "if-none-match",
      "connection",
      "content-md5",
      "content-length",
      "transfer-encoding",
      "authorization",
      "x-amz-date",
      "x-amz-content-sha256",
      "x-amz-security-token",
      "x-amz-tagging-directive",
      "x-amz-metadata-directive",
  };
  if (std::find(std::begin(kExact), std::end(kExact), name) != std::end(kExact)) return true;
  return name.starts_with("x-amz-copy-source") || name.starts_with("x-amz-checksum-") ||
         name.starts_with("x-amz-meta-vez-");
}

}  // namespace

Result<S3Header> parse_s3_header(std::string_view text) {
  // Only the first colon splits, so "X-A: b:c" gives name "x-a" and value "b:c".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail("expected NAME: VALUE", ErrorKind::kUsage);
  const std::string_view raw_name = trim_white_space(text.substr(0, colon));
  if (raw_name.empty() || !std::all_of(raw_name.begin(), raw_name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    return fail("invalid header name", ErrorKind::kUsage);
  }
  std::string name(raw_name);
  // Adding 32 maps 'A'..'Z' to 'a'..'z'; only ASCII needs handling since the name already passed
  // the token check.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  const std::string_view value = trim_white_space(text.substr(colon + 1));
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Tab is the one control byte allowed; bytes of 128 and above pass unchanged.
    if ((b < 32 && b != '\t') || b == 127) return fail("invalid header value", ErrorKind::kUsage);
  }
  // Checked after lower-casing, so "Host: x" is refused just like "host: x".
  if (is_reserved_header(name)) {
    return fail("header " + name + " is managed by vez", ErrorKind::kUsage);
  }
  return S3Header{std::move(name), std::string(value)};
}

Status validate_s3_endpoint_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    return fail(std::move(url.error()).context("invalid S3 endpoint URL"));
  }
  const bool http = url->scheme == "http" || url->scheme == "https";
  // password, query and fragment are optionals, so an empty but present one (a bare "?" or "#")
  // still fails.
  if (!http || !url->host || url->host->empty() || !url->username.empty() || url->password ||
      url->query || url->fragment) {
    return fail("S3 endpoint must be an HTTP(S) URL without credentials, query, or fragment",
                ErrorKind::kUsage);
  }
  return {};
}

}  // namespace vez
