// A stream-mapping line is read with the same record rules as a mapping
// line, except that each side is an untagged choice: a path record is
// tried first, then a callback record. The checks that follow run in the
// order of an ordinary line (kind, metadata, expected digest), then the
// callback rules; the destinations of both kinds of line are checked
// together at the end, so that a stream entry can neither repeat a
// pathname destination nor sit below or above one wrongly.
#include "mapping/stream_mapping_manifest.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "mapping/mapping_records.h"

namespace vez {
namespace {

using mapping_records::DigestCodec;
using mapping_records::WireMetadata;
using mapping_records::WirePath;

// A callback side as written in a line. side_of checks it: "stream" must equal the line's index,
// and only a source may carry "size".
struct WireCallback {
  uint64_t stream = 0;
  std::optional<uint64_t> size;
};

using WireEndpoint = std::variant<WirePath, WireCallback>;

// A stream-mapping line on the wire: the members of an ordinary mapping line, except that src and
// dst may each be a path record or a callback record.
struct WireStreamEntry {
  WireEndpoint src;
  WireEndpoint dst;
  std::optional<std::string> kind;
  std::optional<DigestInput> expected_hash;
  std::optional<WireMetadata> metadata;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;
};

constexpr json::Member kWireCallbackMembers[] = {
    json::member<&WireCallback::stream>("stream"),
    json::member<&WireCallback::size>("size", json::kOptional),
};
constexpr json::RecordSpec kWireCallback{"struct Callback", json::kClosed, kWireCallbackMembers};
const json::RecordSpec& json_record_spec(const WireCallback*) { return kWireCallback; }

// The alternatives are tried in this order, path record (index 0) first and callback record
// second. An object that matches neither fails as not matching any variant of WireEndpoint.
constexpr json::UntaggedAlternative kWireEndpointAlternatives[] = {
    json::untagged_alternative<WireEndpoint, 0>(),
    json::untagged_alternative<WireEndpoint, 1>(),
};
constexpr json::UntaggedSpec kWireEndpoint{"WireEndpoint", kWireEndpointAlternatives};
const json::UntaggedSpec& json_untagged_spec(const WireEndpoint*) { return kWireEndpoint; }

constexpr json::Member kWireStreamEntryMembers[] = {
    json::member<&WireStreamEntry::src>("src"),
    json::member<&WireStreamEntry::dst>("dst"),
    json::member<&WireStreamEntry::kind>("kind", json::kOptional),
    json::member<&WireStreamEntry::expected_hash, json::OptionalCodec<DigestCodec>>(
        "expected_hash", json::kOptional),
    json::member<&WireStreamEntry::metadata>("metadata", json::kOptional),
    json::member<&WireStreamEntry::size>("size", json::kOptional),
    json::member<&WireStreamEntry::mtime>("mtime", json::kOptional),
};
constexpr json::RecordSpec kWireStreamEntry{"struct WireEntry", json::kClosed,
                                            kWireStreamEntryMembers};
const json::RecordSpec& json_record_spec(const WireStreamEntry*) { return kWireStreamEntry; }

// Every refusal in this file is an invalid-input error. This includes a JSON decode failure, which
// keeps only its message text.
Error stream_refusal(std::string message) {
  return Error(std::move(message), ErrorKind::kInvalidInput);
}

// Also true for a piece that is a lone "\n". Such a line is skipped, but it still takes up an
// index.
bool whitespace_only(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// Turns one wire side into an entry side. On line index 3, {"stream":3} is accepted and
// {"stream":4} is refused. A path is decoded with "src" or "dst" as its field name for errors.
Result<StreamEndpointSide> side_of(WireEndpoint endpoint, uint64_t index, bool source) {
  if (auto* callback = std::get_if<WireCallback>(&endpoint)) {
    if (callback->stream != index) {
      return fail(stream_refusal("stream identity must match its mapping entry index"));
    }
    if (!source && callback->size)
      return fail(stream_refusal("only stream sources may promise a size"));
    return StreamEndpointSide(StreamCallback{callback->size});
  }
  VEZ_TRY(std::string path, mapping_records::decode_mapping_path(std::get<WirePath>(endpoint),
                                                                 source ? "src" : "dst"));
  return StreamEndpointSide(std::move(path));
}

// One line: a pathname entry, or a stream entry.
using ParsedLine = std::variant<MappingEntry, StreamMappingEntry>;

// The checks run in the order of an ordinary line (kind, metadata, expected-hash kind) before
// either side is examined. A line whose two sides are both paths becomes a MappingEntry numbered
// index + 1. Any other line becomes a stream entry that keeps its index counted from 0.
Result<ParsedLine> parse_line(std::string_view text, uint64_t index) {
  auto wire = json::read_text<WireStreamEntry>(text);
  if (!wire) return fail(stream_refusal(wire.error().to_string()));
  VEZ_TRY(MappingKind kind, mapping_records::parse_mapping_kind(wire->kind));
  std::optional<MappingMetadata> metadata;
  if (wire->metadata) {
    VEZ_TRY(metadata, mapping_records::check_mapping_metadata(*wire->metadata, kind));
  }
  VEZ_TRY(mapping_records::check_expected_hash_kind(wire->expected_hash, kind));
  VEZ_TRY(StreamEndpointSide source, side_of(std::move(wire->src), index, true));
  VEZ_TRY(StreamEndpointSide destination, side_of(std::move(wire->dst), index, false));
  auto* src_path = std::get_if<std::string>(&source);
  auto* dst_path = std::get_if<std::string>(&destination);
  if (src_path && dst_path) {
    return ParsedLine(MappingEntry{index + 1, std::move(*src_path), std::move(*dst_path), kind,
                                   std::move(metadata), std::move(wire->expected_hash)});
  }
  // The kind check applies only to stream lines. A pathname line may still declare any kind that
  // the ordinary rules allow.
  if (kind != MappingKind::kUndeclared && kind != MappingKind::kFile) {
    return fail(stream_refusal("stream mappings carry regular-file bytes"));
  }
  if (!dst_path && metadata) {
    return fail(stream_refusal("destination metadata requires a pathname destination"));
  }
  return ParsedLine(StreamMappingEntry{index, std::move(metadata), std::move(source),
                                       std::move(destination), std::move(wire->expected_hash)});
}

}  // namespace

Result<StreamMappingManifest> parse_stream_mapping_manifest(std::string_view bytes) {
  std::string pathname_bytes;
  std::vector<MappingEntry> pathname_entries;
  StreamMappingManifest manifest;
  uint64_t index = 0;
  // The ++index step also runs for skipped blank pieces. For "a\n\nb" the pieces get indexes 0, 1
  // and 2, and the blank one (index 1) is skipped.
  for (std::string_view rest = bytes; !rest.empty(); ++index) {
    const size_t end = rest.find('\n');
    // A final piece with no newline is taken whole.
    std::string_view piece = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
    rest.remove_prefix(piece.size());
    if (whitespace_only(piece)) continue;
    std::string_view text = piece;
    if (text.ends_with('\n')) text.remove_suffix(1);
    auto parsed = parse_line(text, index);
    if (!parsed) {
      return fail(std::move(parsed.error()).context(fmt::format("--mapping line {}", index + 1)));
    }
    if (auto* entry = std::get_if<MappingEntry>(&*parsed)) {
      // The ordinary manifest's bytes are rebuilt from the pathname lines alone, each ending in
      // "\n". Stream lines and blank lines are left out.
      pathname_bytes.append(text).append("\n");
      pathname_entries.push_back(std::move(*entry));
    } else {
      manifest.stream_entries.push_back(std::get<StreamMappingEntry>(std::move(*parsed)));
    }
  }
  // A manifest made only of valid pathname lines is still refused here.
  if (manifest.stream_entries.empty()) {
    return fail(stream_refusal("a stream mapping session requires at least one stream entry"));
  }
  // Every path destination in one table: pathname lines with their kinds,
  // then stream lines as files.
  std::vector<MappingEntry> all = pathname_entries;
  // A stream line's path destination joins the table as a file entry with an empty source,
  // numbered index + 1 like pathname lines.
  for (const StreamMappingEntry& e : manifest.stream_entries) {
    if (const auto* dst = std::get_if<std::string>(&e.destination)) {
      all.push_back(MappingEntry{e.index + 1, std::string(), *dst, MappingKind::kFile, std::nullopt,
                                 std::nullopt});
    }
  }
  // The combined table is built only when some stream line has a path destination, and its result
  // is discarded. It serves only to check duplicates and ancestors across both kinds of line. With
  // no stream destinations, the pathname build below checks everything alone.
  if (all.size() != pathname_entries.size()) {
    VEZ_TRY(build_mapping_manifest(std::string(), std::move(all), std::nullopt));
  }
  // Because this runs after the combined check, a conflict that involves a stream destination is
  // reported by the combined check.
  VEZ_TRY(
      manifest.pathname_manifest,
      build_mapping_manifest(std::move(pathname_bytes), std::move(pathname_entries), std::nullopt));
  return manifest;
}

// A callback side names only its entry index and carries no promised size.
nlohmann::json describe_stream_mapping_endpoint(const StreamEndpointSide& side, uint64_t index) {
  nlohmann::json out = nlohmann::json::object();
  if (std::holds_alternative<StreamCallback>(side)) {
    out["callback"] = true;
    out["entry"] = index;
    return out;
  }
  const std::string& bytes = std::get<std::string>(side);
  nlohmann::json path = nlohmann::json::object();
  // Bytes that are not valid UTF-8 are written as padded base64, so the record always stays valid
  // JSON text.
  if (is_valid_utf8(bytes)) {
    path["encoding"] = "utf-8";
    path["value"] = bytes;
  } else {
    path["encoding"] = "base64";
    path["value"] = encode_base64(bytes, Base64Padding::kRequired);
  }
  out["path"] = std::move(path);
  return out;
}

}  // namespace vez
