// The pieces a mapping line is made of, as the strict JSON reader takes
// them apart: path records, the metadata record and the expected digest,
// with the rules JSON cannot state. Shared by the readers of mapping
// manifests and of stream-mapping manifests; only files of this folder
// include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest_input.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "mapping/mapping_manifest.h"

namespace vez::mapping_records {

// {"encoding": "utf-8" | "base64", "value": ..., "display": ... (ignored)}
struct WirePath {
  std::string encoding;
  std::string value;
  std::optional<std::string> display;
};

struct WireMetadata {
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<int64_t> mtime;
  std::optional<uint32_t> mtime_nsec;
};

const json::RecordSpec& json_record_spec(const WirePath*);
const json::RecordSpec& json_record_spec(const WireMetadata*);

// The digest record {"algorithm", "value"}, its hexadecimal text checked
// while the line is read ("{name} hash must contain exactly {n}
// hexadecimal characters", with the position).
struct DigestCodec {
  using value_type = DigestInput;
  static bool read(json::Reader& r, DigestInput& out);
  static bool read(const json::Value& v, DigestInput& out, json::ValueError& e);
};

// "file", "dir", "symlink", "special" or absent; else "unknown kind {}".
Result<MappingKind> parse_mapping_kind(const std::optional<std::string>& kind);
// The metadata rules in their fixed order (mode range, reserved IDs,
// nanoseconds, a mode on a link).
Result<MappingMetadata> check_mapping_metadata(const WireMetadata& metadata, MappingKind kind);
// "expected_hash requires a regular file" for a declared kind other than
// file.
Status check_expected_hash_kind(const std::optional<DigestInput>& digest, MappingKind kind);
// The path bytes of a record, validated with validate_mapping_path:
// "{label}: invalid base64 path: {why}", "{label}: unknown path encoding
// {encoding}".
Result<std::string> decode_mapping_path(const WirePath& path, std::string_view label);

}  // namespace vez::mapping_records
