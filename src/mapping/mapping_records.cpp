/*
 * Turns the JSON pieces of a mapping line into checked values. The record specs tell the strict
 * reader which keys a path, metadata or digest record may have, and the check functions then apply
 * the rules JSON cannot express. A digest is read as an algorithm plus text and converted with
 * parse_hex_digest inside the codec, so bad hex fails in the reader with its position. Paths are
 * decoded from utf-8 or base64 and then validated with validate_mapping_path, so both encodings
 * meet the same rules.
 */
#include "mapping/mapping_records.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "mapping/mapping_path.h"

namespace vez::mapping_records {
namespace {

// The raw digest record as read, before conversion; only the DigestInput it becomes reaches
// callers.
struct WireDigest {
  HashAlgorithm algorithm = HashAlgorithm::kBlake3;
  std::string value;
};
const json::RecordSpec& json_record_spec(const WireDigest*);

constexpr json::Member kWirePathMembers[] = {
    json::member<&WirePath::encoding>("encoding"),
    json::member<&WirePath::value>("value"),
    json::member<&WirePath::display>("display", json::kOptional),
};
// Closed, so an unknown key is an error; "display" is accepted but decode_mapping_path never reads
// it.
constexpr json::RecordSpec kWirePath{"struct WirePath", json::kClosed, kWirePathMembers};

constexpr json::Member kWireDigestMembers[] = {
    json::member<&WireDigest::algorithm>("algorithm"),
    json::member<&WireDigest::value>("value"),
};
constexpr json::RecordSpec kWireDigest{"struct DigestInput", json::kClosed, kWireDigestMembers};
const json::RecordSpec& json_record_spec(const WireDigest*) { return kWireDigest; }

constexpr json::Member kWireMetadataMembers[] = {
    json::member<&WireMetadata::mode>("mode", json::kOptional),
    json::member<&WireMetadata::uid>("uid", json::kOptional),
    json::member<&WireMetadata::gid>("gid", json::kOptional),
    json::member<&WireMetadata::mtime>("mtime", json::kOptional),
    json::member<&WireMetadata::mtime_nsec>("mtime_nsec", json::kOptional),
};
constexpr json::RecordSpec kWireMetadata{"struct Metadata", json::kClosed, kWireMetadataMembers};

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::kInvalidInput); }

}  // namespace

const json::RecordSpec& json_record_spec(const WirePath*) { return kWirePath; }
const json::RecordSpec& json_record_spec(const WireMetadata*) { return kWireMetadata; }

// Streaming reader form; a conversion failure goes through fail_custom so the error carries the
// reader's position.
bool DigestCodec::read(json::Reader& r, DigestInput& out) {
  WireDigest raw;
  if (!json::Codec<WireDigest>::read(r, raw)) return false;
  auto digest = parse_hex_digest(raw.algorithm, raw.value);
  if (!digest) return r.fail_custom(digest.error().to_string());
  out = std::move(*digest);
  return true;
}

// The same conversion for an already-parsed JSON value, reporting through ValueError.
bool DigestCodec::read(const json::Value& v, DigestInput& out, json::ValueError& e) {
  WireDigest raw;
  if (!json::Codec<WireDigest>::read(v, raw, e)) return false;
  auto digest = parse_hex_digest(raw.algorithm, raw.value);
  if (!digest) return e.fail(digest.error().to_string());
  out = std::move(*digest);
  return true;
}

Result<MappingKind> parse_mapping_kind(const std::optional<std::string>& kind) {
  if (!kind) return MappingKind::kUndeclared;
  if (*kind == "file") return MappingKind::kFile;
  if (*kind == "dir") return MappingKind::kDir;
  if (*kind == "symlink") return MappingKind::kSymlink;
  if (*kind == "special") return MappingKind::kSpecial;
  return fail(invalid(fmt::format("unknown kind {}", debug_quote(*kind))));
}

Result<MappingMetadata> check_mapping_metadata(const WireMetadata& m, MappingKind kind) {
  // 07777 is 4095: the permission, setuid, setgid and sticky bits. 420 (0644) passes, while 33188
  // (0100644) is refused because it includes file-type bits.
  if (m.mode && *m.mode > 07777) {
    return fail(invalid("metadata.mode must contain permission bits only (0..4095)"));
  }
  // Comparing the optional with a value is false when it is empty, so an absent uid passes; only
  // an explicit 4294967295 is refused.
  if (m.uid == UINT32_MAX)
    return fail(invalid("metadata.uid cannot be the reserved ID 4294967295"));
  if (m.gid == UINT32_MAX)
    return fail(invalid("metadata.gid cannot be the reserved ID 4294967295"));
  if (m.mtime_nsec && *m.mtime_nsec > 999999999) {
    return fail(invalid("metadata.mtime_nsec must be in 0..999999999"));
  }
  // Range checks come first, so mtime_nsec 1000000000 without mtime reports the range error, not
  // the missing mtime.
  if (m.mtime_nsec && !m.mtime) return fail(invalid("metadata.mtime_nsec requires metadata.mtime"));
  // Only mode is refused on a symlink; uid, gid and mtime may still be given.
  if (m.mode && kind == MappingKind::kSymlink) {
    return fail(invalid("metadata.mode cannot be applied to a symlink"));
  }
  return MappingMetadata{m.mode, m.uid, m.gid, m.mtime, m.mtime_nsec};
}

Status check_expected_hash_kind(const std::optional<DigestInput>& digest, MappingKind kind) {
  // An absent kind passes with a hash, as does "file"; "dir", "symlink" and "special" fail.
  if (digest && kind != MappingKind::kUndeclared && kind != MappingKind::kFile) {
    return fail(invalid("expected_hash requires a regular file"));
  }
  return {};
}

Result<std::string> decode_mapping_path(const WirePath& path, std::string_view label) {
  if (path.encoding == "utf-8") {
    VEZ_TRY(validate_mapping_path(path.value, label));
    return path.value;
  }
  if (path.encoding != "base64") {
    return fail(
        invalid(fmt::format("{}: unknown path encoding {}", label, debug_quote(path.encoding))));
  }
  // Padding is required, so base64 text missing its trailing "=" fails here.
  auto decoded = decode_base64(path.value, Base64Padding::kRequired);
  if (!decoded) {
    return fail(
        invalid(fmt::format("{}: invalid base64 path: {}", label, decoded.error().to_string())));
  }
  // Validated after decoding, so base64 input meets the same empty, length, absolute, NUL and
  // component rules as utf-8.
  VEZ_TRY(validate_mapping_path(*decoded, label));
  return std::move(*decoded);
}

}  // namespace vez::mapping_records
