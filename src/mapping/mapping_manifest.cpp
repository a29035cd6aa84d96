// A manifest line is read in two steps: the strict JSON reader takes the
// record apart (closed records, so a misspelt key is an error and not a
// silently ignored setting, with the position inside the line), then the
// rules that JSON cannot express run in a fixed order: the kind, the
// metadata ranges, the digest's kind, and last the two paths. The order
// decides which fault a line with several is reported for.
//
// Destinations are checked across lines once every line is read: a table
// from destination to line answers duplicates and, prefix by prefix, which
// mapped destinations are ancestors of others (they must be directories).
#include "mapping/mapping_manifest.h"

#include <fmt/format.h>
#include <unistd.h>

#include <unordered_map>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "fsops/operator_files.h"
#include "mapping/mapping_path.h"
#include "platform/fd_io.h"

namespace vez {
namespace {

constexpr uint64_t kRestrictedLineBytes = 1048576;
constexpr uint64_t kRestrictedDestinationBytes = 4096;

struct WirePath {
  std::string encoding;
  std::string value;
  std::optional<std::string> display;
};

struct WireDigest {
  HashAlgorithm algorithm = HashAlgorithm::kBlake3;
  std::string value;
};

struct WireMetadata {
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<int64_t> mtime;
  std::optional<uint32_t> mtime_nsec;
};

struct WireEntry {
  WirePath src;
  WirePath dst;
  std::optional<std::string> kind;
  std::optional<DigestInput> expected_hash;
  std::optional<WireMetadata> metadata;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;
};

const json::RecordSpec& json_record_spec(const WirePath*);
const json::RecordSpec& json_record_spec(const WireDigest*);
const json::RecordSpec& json_record_spec(const WireMetadata*);
const json::RecordSpec& json_record_spec(const WireEntry*);

// The digest record, its hexadecimal text checked while the line is read.
struct DigestCodec {
  using value_type = DigestInput;
  static bool read(json::Reader& r, DigestInput& out) {
    WireDigest raw;
    if (!json::Codec<WireDigest>::read(r, raw)) return false;
    auto digest = parse_hex_digest(raw.algorithm, raw.value);
    if (!digest) return r.fail_custom(digest.error().to_string());
    out = std::move(*digest);
    return true;
  }
  static bool read(const json::Value& v, DigestInput& out, json::ValueError& e) {
    WireDigest raw;
    if (!json::Codec<WireDigest>::read(v, raw, e)) return false;
    auto digest = parse_hex_digest(raw.algorithm, raw.value);
    if (!digest) return e.fail(digest.error().to_string());
    out = std::move(*digest);
    return true;
  }
};

constexpr json::Member kWirePathMembers[] = {
    json::member<&WirePath::encoding>("encoding"),
    json::member<&WirePath::value>("value"),
    json::member<&WirePath::display>("display", json::kOptional),
};
constexpr json::RecordSpec kWirePath{"struct WirePath", json::kClosed, kWirePathMembers};
const json::RecordSpec& json_record_spec(const WirePath*) { return kWirePath; }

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
const json::RecordSpec& json_record_spec(const WireMetadata*) { return kWireMetadata; }

constexpr json::Member kWireEntryMembers[] = {
    json::member<&WireEntry::src>("src"),
    json::member<&WireEntry::dst>("dst"),
    json::member<&WireEntry::kind>("kind", json::kOptional),
    json::member<&WireEntry::expected_hash, json::OptionalCodec<DigestCodec>>("expected_hash",
                                                                               json::kOptional),
    json::member<&WireEntry::metadata>("metadata", json::kOptional),
    json::member<&WireEntry::size>("size", json::kOptional),
    json::member<&WireEntry::mtime>("mtime", json::kOptional),
};
constexpr json::RecordSpec kWireEntry{"struct WireEntry", json::kClosed, kWireEntryMembers};
const json::RecordSpec& json_record_spec(const WireEntry*) { return kWireEntry; }

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::kInvalidInput); }

Result<std::string> decode_mapping_path(const WirePath& path, std::string_view label) {
  std::string bytes;
  if (path.encoding == "utf-8") {
    bytes = path.value;
  } else if (path.encoding == "base64") {
    auto decoded = decode_base64(path.value, Base64Padding::kRequired);
    if (!decoded) {
      return fail(invalid(
          fmt::format("{}: invalid base64 path: {}", label, decoded.error().to_string())));
    }
    bytes = std::move(*decoded);
  } else {
    return fail(invalid(
        fmt::format("{}: unknown path encoding {}", label, debug_quote(path.encoding))));
  }
  VEZ_TRY(validate_mapping_path(bytes, label));
  return bytes;
}

Status check_metadata(const WireMetadata& m, MappingKind kind) {
  if (m.mode && *m.mode > 07777) {
    return fail(invalid("metadata.mode must contain permission bits only (0..4095)"));
  }
  if (m.uid == UINT32_MAX) return fail(invalid("metadata.uid cannot be the reserved ID 4294967295"));
  if (m.gid == UINT32_MAX) return fail(invalid("metadata.gid cannot be the reserved ID 4294967295"));
  if (m.mtime_nsec && *m.mtime_nsec > 999999999) {
    return fail(invalid("metadata.mtime_nsec must be in 0..999999999"));
  }
  if (m.mtime_nsec && !m.mtime) return fail(invalid("metadata.mtime_nsec requires metadata.mtime"));
  if (m.mode && kind == MappingKind::kSymlink) {
    return fail(invalid("metadata.mode cannot be applied to a symlink"));
  }
  return {};
}

bool valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

Result<std::string> read_standard_input() {
  VEZ_TRY_CTX(auto bytes, platform::read_to_end(STDIN_FILENO), "--mapping -: read stdin");
  return bytes;
}

}  // namespace

std::string_view mapping_kind_name(MappingKind kind) {
  switch (kind) {
    case MappingKind::kFile:
      return "file";
    case MappingKind::kDir:
      return "dir";
    case MappingKind::kSymlink:
      return "symlink";
    case MappingKind::kSpecial:
      return "special";
    default:
      return "";
  }
}

Result<MappingEntry> parse_mapping_line(std::string_view text) {
  auto wire = json::read_text<WireEntry>(text);
  if (!wire) return fail(invalid(wire.error().to_string()));
  MappingEntry entry;
  if (wire->kind) {
    const std::string& k = *wire->kind;
    if (k == "file") {
      entry.kind = MappingKind::kFile;
    } else if (k == "dir") {
      entry.kind = MappingKind::kDir;
    } else if (k == "symlink") {
      entry.kind = MappingKind::kSymlink;
    } else if (k == "special") {
      entry.kind = MappingKind::kSpecial;
    } else {
      return fail(invalid(fmt::format("unknown kind {}", debug_quote(k))));
    }
  }
  if (wire->metadata) {
    VEZ_TRY(check_metadata(*wire->metadata, entry.kind));
    const WireMetadata& m = *wire->metadata;
    entry.metadata = MappingMetadata{m.mode, m.uid, m.gid, m.mtime, m.mtime_nsec};
  }
  if (wire->expected_hash && entry.kind != MappingKind::kUndeclared &&
      entry.kind != MappingKind::kFile) {
    return fail(invalid("expected_hash requires a regular file"));
  }
  entry.expected_hash = std::move(wire->expected_hash);
  VEZ_TRY(entry.src, decode_mapping_path(wire->src, "src"));
  VEZ_TRY(entry.dst, decode_mapping_path(wire->dst, "dst"));
  return entry;
}

Result<std::shared_ptr<const MappingManifest>> parse_mapping_manifest(std::string bytes) {
  std::vector<MappingEntry> entries;
  std::optional<std::string> note;
  std::string_view rest = bytes;
  uint64_t line = 0;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view piece = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
    rest.remove_prefix(piece.size());
    ++line;
    if (!valid_utf8(piece)) {
      return fail(invalid("--mapping: read: stream did not contain valid UTF-8"));
    }
    if (piece.size() > kRestrictedLineBytes && !note) {
      note = fmt::format("--mapping line {}: restricted mapping line exceeds 1 MiB", line);
    }
    while (piece.ends_with('\n')) piece.remove_suffix(1);
    while (piece.ends_with('\r')) piece.remove_suffix(1);
    if (piece.empty()) continue;
    auto entry = parse_mapping_line(piece);
    if (!entry) {
      return fail(
          invalid(fmt::format("--mapping line {}: {}", line, entry.error().to_string())));
    }
    if (entry->dst.size() > kRestrictedDestinationBytes && !note) {
      note = fmt::format("--mapping line {}: restricted mapping destination exceeds {} bytes",
                         line, kRestrictedDestinationBytes);
    }
    entry->line = line;
    entries.push_back(std::move(*entry));
  }
  return build_mapping_manifest(std::move(bytes), std::move(entries), std::move(note));
}

Result<std::shared_ptr<const MappingManifest>> build_mapping_manifest(
    std::string bytes, std::vector<MappingEntry> entries,
    std::optional<std::string> restriction_note) {
  auto manifest = std::make_shared<MappingManifest>();
  std::unordered_map<std::string_view, const MappingEntry*> table;
  table.reserve(entries.size());
  for (const MappingEntry& e : entries) {
    if (!table.emplace(e.dst, &e).second) {
      return fail(invalid(fmt::format(
          "--mapping line {}: duplicate destination {} (duplicate entries are errors; "
          "deduplicate in the generator)",
          e.line, escape_path_for_display(e.dst))));
    }
  }
  for (const MappingEntry& e : entries) {
    std::string_view dst = e.dst;
    for (size_t slash = dst.find('/'); slash != std::string_view::npos;
         slash = dst.find('/', slash + 1)) {
      auto found = table.find(dst.substr(0, slash));
      if (found == table.end()) continue;
      MappingKind kind = found->second->kind;
      if (kind != MappingKind::kDir && kind != MappingKind::kUndeclared) {
        return fail(invalid(fmt::format(
            "--mapping line {}: destination ancestor {} of {} is mapped with kind \"{}\", not dir",
            e.line, escape_path_for_display(found->second->dst), escape_path_for_display(dst),
            mapping_kind_name(kind))));
      }
      manifest->nested_destinations.emplace(found->second->dst);
    }
  }
  manifest->bytes = std::move(bytes);
  manifest->restriction_note = std::move(restriction_note);
  manifest->entries = std::move(entries);
  return std::shared_ptr<const MappingManifest>(std::move(manifest));
}

Result<std::shared_ptr<const MappingManifest>> load_mapping_manifest(std::string_view value,
                                                                     bool follow) {
  std::string bytes;
  if (value == "-") {
    VEZ_TRY(bytes, read_standard_input());
  } else {
    VEZ_TRY_CTX(
        platform::UniqueFd file,
        open_operator_file_path(value, follow ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse),
        fmt::format("--mapping {}", escape_path_for_display(value)));
    VEZ_TRY_CTX(auto read, platform::read_to_end(file.get()),
                fmt::format("--mapping {}", escape_path_for_display(value)));
    bytes = std::move(read);
  }
  return parse_mapping_manifest(std::move(bytes));
}

}  // namespace vez
