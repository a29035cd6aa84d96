/*
 * Issues and interprets the small S3 requests, all through S3Client. HEAD goes through
 * s3_head_object; its answer, or that of a ranged GET, is checked by s3_object_info_from_head or
 * s3_object_info_from_get, which validate length and range headers before describe extracts ETag,
 * version, last-modified and the program's metadata from the x-amz-meta-* headers. The other
 * helpers need no request state: a one-key listing probe, an object's effective kind, the
 * ignore-rule walk over a key's ancestors, part checksums and an R2 endpoint test. The only shared
 * state is the caller's atomic flag, which s3_head_object sets once a service answers checksum
 * mode with 501.
 */
#include "s3/object_requests.h"

#include <ctime>
#include <pugixml.hpp>

#include "base/base64.h"
#include "crypto/digest.h"
#include "s3/endpoint_url.h"
#include "s3/wire_text.h"

namespace vez {
namespace {

// The host suffix of Cloudflare R2 account endpoints.
constexpr std::string_view kR2AccountHostSuffix = ".r2.cloudflarestorage.com";

// The ETag is required, with the caller's message naming HEAD or GET; metadata parse errors pass
// through unchanged.
Result<S3ObjectInfo> describe(const std::string& key, uint64_t size, const HttpResponse& answer,
                              std::string_view omitted_etag) {
  auto etag = answer.header("etag");
  if (!etag) return fail(std::string(omitted_etag));
  S3MetadataMap user = s3_user_metadata(answer);
  VEZ_TRY(auto metadata, parse_s3_object_metadata(&user));
  // A directory marker must be empty and have a non-empty key ending in "/": "a/" with size 0
  // passes, "a" or a 5-byte "a/" fails.
  if (metadata && metadata->kind == S3ObjectKind::kDir &&
      (size != 0 || key.empty() || !key.ends_with("/"))) {
    return fail("invalid vez directory marker");
  }
  S3ObjectInfo info;
  info.key = key;
  info.etag = std::string(*etag);
  if (auto v = answer.header("x-amz-version-id")) info.version_id = std::string(*v);
  info.metadata = std::move(metadata);
  info.size = size;
  // An unreadable Last-Modified becomes 0, the same as an absent one, not an error.
  if (auto lm = answer.header("last-modified")) info.last_modified = parse_http_date(*lm).value_or(0);
  return info;
}

}  // namespace

S3MetadataMap s3_user_metadata(const HttpResponse& answer) {
  S3MetadataMap out;
  for (const HttpHeader& h : answer.headers) {
    // Only lowercase names match; substr(11) drops the 11-character "x-amz-meta-" prefix, and on a
    // repeated name emplace keeps the first value.
    if (h.name.starts_with("x-amz-meta-")) out.emplace(h.name.substr(11), h.value);
  }
  return out;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  // POSIX strptime with the fixed RFC 1123 form; the result is turned into seconds by timegm,
  // which reads the fields as UTC.
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Any text left after the date also rejects it.
  if (!end || *end) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

S3Result<std::optional<HttpResponse>> s3_head_object(const S3Client& client,
                                                     const std::string& bucket,
                                                     const std::string& key,
                                                     std::atomic<bool>* checksum_mode_unsupported) {
  // Only copies pass the flag; s3_stat_object passes null, so the label tells the two callers
  // apart.
  std::string_view label = checksum_mode_unsupported ? "S3 copy HEAD" : "S3 HEAD";
  S3Call call;
  call.method = "HEAD";
  call.bucket = bucket;
  call.key = key;
  // Checksums are requested only with a flag that is still false.
  bool with_checksums = checksum_mode_unsupported && !checksum_mode_unsupported->load();
  if (with_checksums) call.headers.push_back({"x-amz-checksum-mode", "ENABLED"});
  auto answer = client.send(call);
  // Only a 400, 403 or 501 answer to the checksum request gets the one retry without the header;
  // other failures go straight to the error path.
  if (!answer && with_checksums && answer.error().status &&
      (*answer.error().status == 400 || *answer.error().status == 403 ||
       *answer.error().status == 501)) {
    // Only 501 is remembered, so later HEADs through the same flag skip checksum mode; after 400
    // or 403 each HEAD tries it again.
    if (*answer.error().status == 501) checksum_mode_unsupported->store(true);
    // The checksum header is the only one added, so clearing restores a plain HEAD.
    call.headers.clear();
    answer = client.send(call);
  }
  if (answer) return std::optional<HttpResponse>(std::move(*answer));
  // A 404, including one from the retry, means the object is absent.
  if (answer.error().status && *answer.error().status == 404) return std::optional<HttpResponse>();
  return std::unexpected(s3_request_error_from_sdk(label, std::move(answer.error())));
}

S3Result<std::optional<S3ObjectInfo>> s3_stat_object(const S3Client& client,
                                                     const std::string& bucket,
                                                     const std::string& key) {
  // Null flag: a plain HEAD with the "S3 HEAD" label.
  auto head = s3_head_object(client, bucket, key, nullptr);
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) return std::optional<S3ObjectInfo>();
  auto info = s3_object_info_from_head(key, **head);
  // The plain Result error is turned into an S3 result error by s3_fail.
  if (!info) return s3_fail(std::move(info.error()));
  return std::optional<S3ObjectInfo>(std::move(*info));
}

Result<S3ObjectInfo> s3_object_info_from_head(const std::string& key, const HttpResponse& answer) {
  auto length = answer.header("content-length");
  if (!length) return fail("S3 HEAD omitted Content-Length");
  // A negative length gets this message before the decimal parser sees it.
  if (length->starts_with("-")) return fail("out of range integral type conversion attempted");
  auto size = parse_s3_decimal(length);
  if (!size) return fail("invalid Content-Length in S3 HEAD");
  return describe(key, *size, answer, "S3 HEAD omitted ETag");
}

Result<S3ObjectInfo> s3_object_info_from_get(const std::string& key, uint64_t planned_size,
                                             uint64_t requested, const HttpResponse& answer) {
  const char* kChanged = "S3 object size changed after listing or GET returned an unexpected range";
  // Example with planned_size 1000: requested 4096 expects length 1000 and no Content-Range;
  // requested 100 expects length 100 and "bytes 0-99/1000".
  uint64_t expected = std::min(planned_size, requested);
  auto length = parse_s3_decimal(answer.header("content-length"));
  auto range = answer.header("content-range");
  if (!length || *length != expected) return fail(kChanged);
  // Only a request shorter than the object is a range request; a full read must come back without
  // Content-Range.
  if (requested < planned_size) {
    std::string want = "bytes 0-" + std::to_string(requested - 1) + "/" + std::to_string(planned_size);
    if (!range || *range != want) return fail(kChanged);
  } else if (range) {
    return fail(kChanged);
  }
  // The description uses the listed size, not the length of the partial body.
  return describe(key, planned_size, answer, "S3 GET omitted ETag");
}

S3Result<bool> s3_prefix_has_objects(const S3Client& client, const std::string& bucket,
                                     const std::string& prefix) {
  S3Call call;
  call.method = "GET";
  call.bucket = bucket;
  // One key at most is enough to prove that something lies below the prefix.
  call.query = {
      {"list-type", "2"}, {"prefix", prefix}, {"max-keys", "1"}, {"encoding-type", "url"}};
  auto answer = client.send(call);
  if (!answer) return std::unexpected(s3_request_error_from_sdk("S3 listing", std::move(answer.error())));
  pugi::xml_document doc;
  if (!doc.load_buffer(answer->body.data(), answer->body.size())) {
    return s3_fail("S3 listing returned an unreadable page");
  }
  pugi::xml_node result = doc.child("ListBucketResult");
  // Any Contents element means an object exists, whatever its key.
  bool any = static_cast<bool>(result.child("Contents"));
  if (any) return true;
  // A truncated page with no Contents proves nothing either way, so it is an error rather than
  // false.
  if (std::string_view(result.child_value("IsTruncated")) == "true") {
    return s3_fail("S3 existence listing was truncated without an object");
  }
  return false;
}

S3ObjectKind s3_object_kind(const S3ObjectInfo& info) {
  if (info.metadata) return info.metadata->kind;
  // Foreign objects: an empty object whose key ends in "/" counts as a directory.
  return info.size == 0 && info.key.ends_with("/") ? S3ObjectKind::kDir : S3ObjectKind::kFile;
}

bool s3_seen_keys_insert(const std::optional<std::string>& key, std::set<std::string>& set) {
  // An absent key counts as new and is not recorded.
  if (!key) return true;
  return set.insert(*key).second;
}

S3IgnoreMatch s3_key_matching_prefix(const S3IgnoreRules* rules, std::string_view key,
                                     bool is_directory, const std::set<std::string>& ignored) {
  using Kind = S3IgnoreMatch::Kind;
  // Without rules nothing is ignored, whatever `ignored` holds.
  if (!rules) return {};
  std::string_view trimmed = key;
  if (is_directory) {
    while (trimmed.ends_with("/")) trimmed.remove_suffix(1);
    if (ignored.contains(std::string(trimmed))) return {Kind::kThroughPrefix, std::string(trimmed)};
  }
  // Only the nearest ancestor is looked up in `ignored`: for "a/b/c" that is "a/b".
  if (auto slash = trimmed.rfind('/'); slash != std::string_view::npos) {
    std::string parent(trimmed.substr(0, slash));
    if (ignored.contains(parent)) return {Kind::kThroughPrefix, parent};
  }
  // Starting at 1 means a leading "/" yields no empty lead; for "a/b/c" the leads "a" and "a/b"
  // are each asked as directories.
  for (size_t i = 1; i < trimmed.size(); ++i) {
    if (trimmed[i] != '/') continue;
    std::string_view lead = trimmed.substr(0, i);
    if (rules->ignores(lead, true)) return {Kind::kThroughPrefix, std::string(lead)};
  }
  // A directory match is returned as a prefix with its trimmed key, a file match as kItself.
  if (!trimmed.empty() && rules->ignores(trimmed, is_directory)) {
    if (is_directory) return {Kind::kThroughPrefix, std::string(trimmed)};
    return {Kind::kItself, {}};
  }
  return {};
}

std::string part_checksum_base64(PartChecksumAlgorithm algorithm, std::string_view bytes) {
  auto kind = algorithm == PartChecksumAlgorithm::kMd5 ? crypto::DigestKind::kMd5
                                                      : crypto::DigestKind::kSha256;
  // 32 bytes hold a SHA-256 digest, the larger of the two.
  unsigned char out[32];
  crypto::digest_once(kind, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, out);
  // digest_size cuts the buffer to the real length, 16 bytes for MD5.
  return encode_base64(std::string_view(reinterpret_cast<char*>(out), crypto::digest_size(kind)),
                       Base64Padding::kRequired);
}

bool s3_endpoint_is_r2(const std::optional<std::string>& endpoint) {
  if (!endpoint) return false;
  auto url = parse_url(*endpoint);
  // An unparsable endpoint or one without a host is not R2.
  if (!url || !url->host || url->host->empty()) return false;
  const std::string& host = *url->host;
  // A domain host only: IP literals never end with the suffix anyway.
  return host.ends_with(kR2AccountHostSuffix);
}

}  // namespace vez
