// The program's metadata kept with every object it writes to S3: the kind
// of entry, permission bits, owner, group, modification time and an
// optional content digest. Stored as S3 user metadata (names below, sent
// with the "x-amz-meta-" prefix) and as a JSON object inside upload
// recovery records.
//
// Header form: vez-format ("1", or "2" when a digest of another algorithm
// than BLAKE3 is kept), vez-kind ("file", "dir", "symlink"), vez-mode,
// vez-uid, vez-gid, vez-mtime, vez-mtime-nsec (decimal), then vez-blake3
// (format 1) or vez-hash-algorithm and vez-hash (format 2). An object
// without vez-format is foreign: it has no metadata of ours.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hash_algorithm.h"

namespace vez {

enum class S3ObjectKind : unsigned char { kFile, kDir, kSymlink };

// "file", "dir", "symlink".
std::string_view s3_object_kind_name(S3ObjectKind kind);
// Exactly one of the three names; else "unsupported vez object kind".
Result<S3ObjectKind> parse_s3_object_kind(std::string_view text);

struct S3ObjectMetadata {
  std::optional<std::string> hash;  // as stored, not case-normalised
  int64_t mtime = 0;
  uint32_t mode = 0;  // 0..07777 in a parsed record
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t nsec = 0;  // below 1e9 in a parsed record
  S3ObjectKind kind = S3ObjectKind::kFile;
  HashAlgorithm hash_algorithm = HashAlgorithm::kBlake3;

  friend bool operator==(const S3ObjectMetadata&, const S3ObjectMetadata&) = default;
};

// Per-entry replacements from a mapping manifest.
struct S3MetadataOverrides {
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<int64_t> mtime;
  std::optional<uint32_t> mtime_nsec;

  friend bool operator==(const S3MetadataOverrides&, const S3MetadataOverrides&) = default;
};

// User metadata names (without "x-amz-meta-") to values.
using S3MetadataMap = std::map<std::string, std::string>;

S3MetadataMap s3_object_metadata_headers(const S3ObjectMetadata& metadata);

// Nothing for a foreign object (no map, an empty map or no vez-format).
// Errors, first failing rule wins: "unsupported vez object metadata version
// {}; use a vez version that supports this format", "missing object
// metadata {}", "unsupported vez object kind", the integer parser's
// messages, "unknown variant `{}`, expected ...", "invalid vez object
// metadata", "invalid vez object digest: {why}".
Result<std::optional<S3ObjectMetadata>> parse_s3_object_metadata(const S3MetadataMap* map);

// A given mode, uid or gid replaces the field; a given mtime replaces mtime
// and sets nsec to the given mtime_nsec or 0. A lone mtime_nsec is ignored.
void overlay_s3_object_metadata(S3ObjectMetadata& metadata, const S3MetadataOverrides& overrides);

// The compact JSON form: {"kind","mode","uid","gid","mtime","nsec","hash"}
// and "hash_algorithm" when it is not BLAKE3.
std::string s3_object_metadata_json(const S3ObjectMetadata& metadata);

// The value, or "missing object metadata {key}".
Result<std::string> require_object_metadata_key(const std::string* value, std::string_view key);

// Decimal parsers with the messages the metadata reader reports: "cannot
// parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in
// target type". An optional leading "+" (and "-" for signed) is accepted.
Result<uint32_t> parse_metadata_u32(std::string_view text);
Result<int64_t> parse_metadata_i64(std::string_view text);

}  // namespace vez
