// The small S3 operations the rest of the S3 code builds on, each checking
// the service's answer before anything is believed: HEAD (with the
// checksum-mode fallback of server-side copies), the description of an
// object from a HEAD or GET answer, a one-key existence listing, the
// effective kind of an object, the ignore-rule test of a key and its
// ancestors, part checksums and the detection of one provider's endpoints.
//
// An object that does not exist is never an error here: HEAD answered 404
// means absent. Failed calls come back as S3 request errors labelled "S3
// HEAD", "S3 copy HEAD" or "S3 listing" (s3_errors.h). Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "s3/object_metadata.h"
#include "s3/s3_client.h"

namespace vez {

struct S3ObjectInfo {
  std::string key;  // as asked for
  std::string etag;
  std::optional<std::string> version_id;
  std::optional<S3ObjectMetadata> metadata;  // absent for a foreign object
  uint64_t size = 0;
  int64_t last_modified = 0;  // seconds since the epoch; 0 when not given
};

// An object as a server-side copy sees it: its description and the whole
// HEAD answer (metadata, content headers, tag count, checksums).
struct S3CopySourceHead {
  S3ObjectInfo info;
  HttpResponse head;
};

// HEAD of one object: the answer, nothing for HTTP 404, or an error. With
// `checksum_mode_unsupported` (a server-side copy's flag) the request asks
// for checksums until the service refused that with 501; a 400, 403 or 501
// answer to such a request is retried once without it.
S3Result<std::optional<HttpResponse>> s3_head_object(const S3Client& client,
                                                     const std::string& bucket,
                                                     const std::string& key,
                                                     std::atomic<bool>* checksum_mode_unsupported);

// HEAD turned into a description; nothing for an absent object.
S3Result<std::optional<S3ObjectInfo>> s3_stat_object(const S3Client& client,
                                                     const std::string& bucket,
                                                     const std::string& key);

// Errors: "S3 HEAD omitted Content-Length", "S3 HEAD omitted ETag", the
// metadata reader's, "invalid vez directory marker".
Result<S3ObjectInfo> s3_object_info_from_head(const std::string& key, const HttpResponse& answer);

// A GET of the first `requested` bytes of an object planned with
// `planned_size`: "S3 object size changed after listing or GET returned an
// unexpected range", "S3 GET omitted ETag", and the metadata errors.
Result<S3ObjectInfo> s3_object_info_from_get(const std::string& key, uint64_t planned_size,
                                             uint64_t requested, const HttpResponse& answer);

// One ListObjectsV2 with max-keys 1: whether anything lies below `prefix`.
// "S3 existence listing was truncated without an object".
S3Result<bool> s3_prefix_has_objects(const S3Client& client, const std::string& bucket,
                                     const std::string& prefix);

// Metadata kind, or for a foreign object: a directory when it is empty and
// its key ends with "/", else a file.
S3ObjectKind s3_object_kind(const S3ObjectInfo& info);

// The user metadata of an answer (headers "x-amz-meta-*").
S3MetadataMap s3_user_metadata(const HttpResponse& answer);

// "Wed, 21 Oct 2015 07:28:00 GMT" as seconds since the epoch.
std::optional<int64_t> parse_http_date(std::string_view text);

// Ignore rules as the S3 code asks them: is this relative path, as a
// directory or as a file, ignored?
class S3IgnoreRules {
 public:
  virtual ~S3IgnoreRules() = default;
  virtual bool ignores(std::string_view path, bool is_directory) const = 0;
};

struct S3IgnoreMatch {
  enum class Kind : unsigned char { kNotIgnored, kItself, kThroughPrefix };
  Kind kind = Kind::kNotIgnored;
  std::string prefix;  // kThroughPrefix
};

// The ignore test of a key and its ancestors, in this order: a directory
// key trimmed of its trailing "/" found in `ignored`; its nearest ancestor
// found in `ignored`; each leading part before a "/" the rules ignore as a
// directory; the key itself.
S3IgnoreMatch s3_key_matching_prefix(const S3IgnoreRules* rules, std::string_view key,
                                     bool is_directory, const std::set<std::string>& ignored);

// True when `key` is absent or newly inserted into `set`.
bool s3_seen_keys_insert(const std::optional<std::string>& key, std::set<std::string>& set);

enum class PartChecksumAlgorithm : unsigned char { kSha256, kMd5 };

// Base64 (with padding) of the part's SHA-256 or MD5.
std::string part_checksum_base64(PartChecksumAlgorithm algorithm, std::string_view bytes);

// True when the endpoint addresses a Cloudflare R2 account endpoint.
bool s3_endpoint_is_r2(const std::optional<std::string>& endpoint);

}  // namespace vez
