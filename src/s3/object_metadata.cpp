/*
 * Converts the program's per-object metadata between its struct form, the S3 user-metadata map and
 * a compact JSON string, and reads its decimal fields with bounded integer parsers.
 * s3_object_metadata_headers writes format "1" or "2"; parse_s3_object_metadata reads either back,
 * requiring each field through require_object_metadata_key and the decimal parsers, then checks
 * ranges and the digest. overlay_s3_object_metadata patches a record in place from manifest
 * overrides, and s3_object_metadata_json renders one for recovery records.
 */
#include "s3/object_metadata.h"

#include <array>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "fsops/hashing.h"

namespace vez {
namespace {

// Digits after an optional sign; the magnitude accumulates in 128 bits so
// overflow is found before it happens.
Result<std::pair<bool, unsigned __int128>> parse_decimal(std::string_view text, bool allow_minus,
                                                         unsigned __int128 limit) {
  // An empty string is rejected before any sign check, so "" gets its own message.
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  // A "+" is always accepted; a "-" only when the caller allows it, otherwise it falls through to
  // the digit loop and fails as an invalid digit.
  if (text[0] == '+' || (allow_minus && text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
    // A lone sign with no digits is reported as an invalid digit, not as an empty string.
    if (text.empty()) return fail("invalid digit found in string");
  }
  unsigned __int128 v = 0;
  bool overflow = false;
  for (char c : text) {
    // The scan continues after overflow, so a bad character anywhere wins: "99999999999x" for u32
    // reports an invalid digit, not "too large".
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    // Accumulation stops at the first overflow; limits are at most 2^63, so v*10+9 stays far below
    // 2^128 until that point.
    if (!overflow) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Example with the u32 limit 4294967295: "4294967296" crosses it on the last digit and fails
      // as too large.
      if (v > limit) overflow = true;
    }
  }
  if (overflow) {
    return fail(negative ? "number too small to fit in target type"
                         : "number too large to fit in target type");
  }
  // Sign and magnitude come back separately; each caller applies the sign and casts.
  return std::pair{negative, v};
}

// The key is copied into a std::string because S3MetadataMap uses the plain std::less<std::string>
// comparator. The returned pointer stays valid only while the map lives.
const std::string* find(const S3MetadataMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

Result<uint32_t> parse_metadata_u32(std::string_view text) {
  // The limit is the uint32_t maximum, so the narrowing cast cannot lose bits.
  VEZ_TRY(auto parsed, parse_decimal(text, false, 0xffffffffu));
  return static_cast<uint32_t>(parsed.second);
}

Result<int64_t> parse_metadata_i64(std::string_view text) {
  // The sign is peeked at only to pick the limit; parse_decimal still reads the sign itself.
  bool negative = !text.empty() && text[0] == '-';
  // A negative value may reach magnitude 2^63 so that "-9223372036854775808" parses, while the
  // positive limit 2^63-1 makes "9223372036854775808" fail as too large.
  unsigned __int128 limit = negative ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
  VEZ_TRY(auto parsed, parse_decimal(text, true, limit));
  // Negation happens in signed 128 bits, where 2^63 becomes -2^63, which then fits int64_t
  // exactly.
  if (parsed.first) return static_cast<int64_t>(-static_cast<__int128>(parsed.second));
  return static_cast<int64_t>(parsed.second);
}

std::string_view s3_object_kind_name(S3ObjectKind kind) {
  switch (kind) {
    case S3ObjectKind::kFile: return "file";
    case S3ObjectKind::kDir: return "dir";
    case S3ObjectKind::kSymlink: return "symlink";
  }
  // Reached only for a value outside the three enumerators.
  return "file";
}

Result<S3ObjectKind> parse_s3_object_kind(std::string_view text) {
  if (text == "file") return S3ObjectKind::kFile;
  if (text == "dir") return S3ObjectKind::kDir;
  if (text == "symlink") return S3ObjectKind::kSymlink;
  return fail("unsupported vez object kind");
}

S3MetadataMap s3_object_metadata_headers(const S3ObjectMetadata& m) {
  // Format 1 is written whenever no digest is kept, whatever hash_algorithm holds; parsing such a
  // record yields BLAKE3.
  bool format2 = m.hash && m.hash_algorithm != HashAlgorithm::kBlake3;
  S3MetadataMap out;
  out.emplace("vez-format", std::string(1, format2 ? '2' : '1'));
  out["vez-kind"] = std::string(s3_object_kind_name(m.kind));
  // These decimals are the text parse_metadata_u32 and parse_metadata_i64 read back; mtime may be
  // negative.
  out["vez-mode"] = std::to_string(m.mode);
  out["vez-uid"] = std::to_string(m.uid);
  out["vez-gid"] = std::to_string(m.gid);
  out["vez-mtime"] = std::to_string(m.mtime);
  out["vez-mtime-nsec"] = std::to_string(m.nsec);
  if (m.hash) {
    if (format2) {
      out["vez-hash-algorithm"] = std::string(hash_algorithm_name(m.hash_algorithm));
      out["vez-hash"] = *m.hash;
    } else {
      out["vez-blake3"] = *m.hash;
    }
  }
  return out;
}

Result<std::string> require_object_metadata_key(const std::string* value, std::string_view key) {
  if (!value) {
    std::string message = "missing object metadata ";
    message.append(key);
    return fail(std::move(message));
  }
  return *value;
}

Result<std::optional<S3ObjectMetadata>> parse_s3_object_metadata(const S3MetadataMap* map) {
  // A null or empty map and a map without vez-format both mean a foreign object, which is not an
  // error.
  if (!map || map->empty()) return std::optional<S3ObjectMetadata>();
  const std::string* format = find(*map, "vez-format");
  if (!format) return std::optional<S3ObjectMetadata>();
  // Any other version text is an error rather than a foreign object.
  if (*format != "1" && *format != "2") {
    std::string message = "unsupported vez object metadata version ";
    message.append(*format);
    message.append("; use a vez version that supports this format");
    return fail(std::move(message));
  }
  S3ObjectMetadata m;
  // Fields are read in this fixed order, and the first missing or malformed one ends the parse.
  VEZ_TRY(std::string kind, require_object_metadata_key(find(*map, "vez-kind"), "vez-kind"));
  VEZ_TRY(m.kind, parse_s3_object_kind(kind));
  VEZ_TRY(std::string mode, require_object_metadata_key(find(*map, "vez-mode"), "vez-mode"));
  VEZ_TRY(m.mode, parse_metadata_u32(mode));
  VEZ_TRY(std::string uid, require_object_metadata_key(find(*map, "vez-uid"), "vez-uid"));
  VEZ_TRY(m.uid, parse_metadata_u32(uid));
  VEZ_TRY(std::string gid, require_object_metadata_key(find(*map, "vez-gid"), "vez-gid"));
  VEZ_TRY(m.gid, parse_metadata_u32(gid));
  VEZ_TRY(std::string mtime, require_object_metadata_key(find(*map, "vez-mtime"), "vez-mtime"));
  VEZ_TRY(m.mtime, parse_metadata_i64(mtime));
  VEZ_TRY(std::string nsec,
          require_object_metadata_key(find(*map, "vez-mtime-nsec"), "vez-mtime-nsec"));
  VEZ_TRY(m.nsec, parse_metadata_u32(nsec));
  // In format 1 the digest is optional; in format 2 both vez-hash and vez-hash-algorithm are
  // required.
  if (*format == "1") {
    if (const std::string* h = find(*map, "vez-blake3")) m.hash = *h;
    m.hash_algorithm = HashAlgorithm::kBlake3;
  } else {
    VEZ_TRY(std::string hash, require_object_metadata_key(find(*map, "vez-hash"), "vez-hash"));
    VEZ_TRY(std::string algorithm, require_object_metadata_key(find(*map, "vez-hash-algorithm"),
                                                                "vez-hash-algorithm"));
    auto parsed = hash_algorithm_from_name(algorithm);
    if (!parsed) {
      // These names only build the message; hash_algorithm_from_name decides what is recognised.
      static constexpr std::array<std::string_view, 4> kNames = {"blake3", "sha256", "md5",
                                                                 "xxh3-128"};
      std::string message = "unknown variant `";
      message.append(algorithm);
      message.append("`, expected ");
      message.append(json::one_of(kNames));
      return fail(std::move(message));
    }
    m.hash = hash;
    m.hash_algorithm = *parsed;
  }
  // Range checks run after every field is read, so a missing key is reported before an
  // out-of-range one. Example: mode 010000 (4096) fails here.
  if (m.nsec >= 1000000000u || m.mode > 07777) return fail("invalid vez object metadata");
  if (m.hash) {
    // The stored digest must be valid hex for its algorithm; the reason is kept under the added
    // context.
    if (auto st = parse_metadata_hex_digest(m.hash_algorithm, *m.hash); !st) {
      return fail(std::move(st.error()).context("invalid vez object digest"));
    }
  }
  return std::optional<S3ObjectMetadata>(std::move(m));
}

void overlay_s3_object_metadata(S3ObjectMetadata& m, const S3MetadataOverrides& o) {
  if (o.mode) m.mode = *o.mode;
  if (o.uid) m.uid = *o.uid;
  if (o.gid) m.gid = *o.gid;
  if (o.mtime) {
    m.mtime = *o.mtime;
    // Without a given mtime_nsec the old nanoseconds are reset rather than paired with the new
    // seconds.
    m.nsec = o.mtime_nsec.value_or(0);
  }
}

// Keys appear in a fixed order; "hash" is always present, as null when no digest is kept.
std::string s3_object_metadata_json(const S3ObjectMetadata& m) {
  std::string out = "{\"kind\":";
  append_json_string(out, s3_object_kind_name(m.kind));
  out += ",\"mode\":" + std::to_string(m.mode);
  out += ",\"uid\":" + std::to_string(m.uid);
  out += ",\"gid\":" + std::to_string(m.gid);
  out += ",\"mtime\":" + std::to_string(m.mtime);
  out += ",\"nsec\":" + std::to_string(m.nsec);
  out += ",\"hash\":";
  if (m.hash) {
    append_json_string(out, *m.hash);
  } else {
    out += "null";
  }
  // The algorithm is left out for BLAKE3 even when a digest is present.
  if (m.hash_algorithm != HashAlgorithm::kBlake3) {
    out += ",\"hash_algorithm\":";
    append_json_string(out, hash_algorithm_name(m.hash_algorithm));
  }
  out += '}';
  return out;
}

}  // namespace vez
