/*
 * Predicts the ETag a multipart upload should produce, compares ETags loosely, and sends a
 * completion that can recover from a lost answer. The completion wraps the call's before_send hook
 * to count the attempts that went out. When a retried completion fails, a HEAD of the key decides
 * success by comparing the stored ETag with the one s3_multipart_etag predicts from the parts.
 */
#include "s3/multipart_completion.h"

#include <array>
#include <cstdint>
#include <memory>

#include "base/text.h"
#include "crypto/digest.h"
#include "s3/object_requests.h"

namespace vez {
namespace {

// Quotes are stripped only when both ends are quotes, so a lone `"` or a half-quoted value stays
// as it is.
std::string_view unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
  return etag;
}

}  // namespace

std::optional<std::string> s3_multipart_etag(const std::vector<std::string>& part_etags) {
  if (part_etags.empty()) return std::nullopt;
  std::vector<unsigned char> joined;
  // Each part contributes 16 binary bytes: with two parts the MD5 covers 32 bytes, and the result
  // reads as a quoted 32-digit hex digest followed by "-2".
  joined.reserve(part_etags.size() * 16);
  for (const std::string& etag : part_etags) {
    std::string_view hex = unquoted(etag);
    if (hex.size() != 32) return std::nullopt;
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = hex_digit_value(hex[i]);
      int lo = hex_digit_value(hex[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      joined.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
  }
  std::array<unsigned char, 16> digest{};
  crypto::digest_once(crypto::DigestKind::kMd5, joined, digest);
  std::string out = "\"";
  append_hex_lowercase(out, digest);
  out += "-" + std::to_string(part_etags.size()) + "\"";
  return out;
}

bool s3_etags_equal(std::string_view a, std::string_view b) {
  a = unquoted(a);
  b = unquoted(b);
  // Empty values never compare equal, not even to each other.
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

S3Status send_s3_multipart_completion(const S3Client& client, S3Call call,
                                      const std::optional<std::string>& expected_etag) {
  // Counts the attempts that went out; the client calls this just before
  // sending each one.
  auto sent = std::make_shared<uint32_t>(0);
  auto earlier = std::move(call.before_send);
  // Any earlier hook still runs first, and if it fails its error is returned before the count
  // increases.
  call.before_send = [sent, earlier](const HttpRequest& request) -> Status {
    if (earlier) VEZ_TRY(earlier(request));
    ++*sent;
    return {};
  };
  auto answer = client.send(call);
  std::optional<S3Failure> failure;
  if (!answer) {
    failure = std::move(answer.error());
  } else {
    failure = s3_failure_in_answer(*answer);
  }
  if (!failure) return {};
  // A single attempt cannot have lost an earlier answer. Without an expected ETag, or after a
  // cancellation, there is nothing to check against.
  if (*sent < 2 || !expected_etag || failure->cancelled) return std::unexpected(std::move(*failure));
  // An earlier attempt may have completed the upload while its answer was lost.
  auto head = s3_head_object(client, call.bucket, call.key, nullptr);
  if (!head || !*head) return std::unexpected(std::move(*failure));
  auto etag = (*head)->header("etag");
  if (!etag || !s3_etags_equal(*etag, *expected_etag)) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace vez
