// A manifest line is read in two steps: the strict JSON reader takes the
// record apart (closed records, so a misspelt key is an error and not a
// silently ignored setting, with the position inside the line), then the
// rules that JSON cannot express run in a fixed order: the kind, the
// metadata ranges, the digest's kind, and last the two paths. The order
// decides which fault a line with several is reported for.
//
// Destinations are checked across lines once every line is read: the
// entries ordered by destination (then line) put duplicates side by side
// and answer, prefix by prefix and by binary search, which mapped
// destinations are ancestors of others (they must be directories). An
// index of one pointer a line keeps a manifest of millions of lines small,
// where a hash table cost several times that.
#include "mapping/mapping_manifest.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "base/json_reader.h"
#include "base/text.h"
#include "fsops/operator_files.h"
#include "mapping/mapping_records.h"
#include "platform/fd_io.h"

namespace vez {
namespace {

constexpr uint64_t kRestrictedLineBytes = 1048576;
constexpr uint64_t kRestrictedDestinationBytes = 4096;

using mapping_records::DigestCodec;
using mapping_records::WireMetadata;
using mapping_records::WirePath;

struct WireEntry {
  WirePath src;
  WirePath dst;
  std::optional<std::string> kind;
  std::optional<DigestInput> expected_hash;
  std::optional<WireMetadata> metadata;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;
};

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
  VEZ_TRY(entry.kind, mapping_records::parse_mapping_kind(wire->kind));
  if (wire->metadata) {
    VEZ_TRY(entry.metadata, mapping_records::check_mapping_metadata(*wire->metadata, entry.kind));
  }
  VEZ_TRY(mapping_records::check_expected_hash_kind(wire->expected_hash, entry.kind));
  entry.expected_hash = std::move(wire->expected_hash);
  VEZ_TRY(entry.src, mapping_records::decode_mapping_path(wire->src, "src"));
  VEZ_TRY(entry.dst, mapping_records::decode_mapping_path(wire->dst, "dst"));
  return entry;
}

Result<std::shared_ptr<const MappingManifest>> parse_mapping_manifest(std::string bytes,
                                                                      MappingBytes keep) {
  std::vector<MappingEntry> entries;
  // One entry a line at most: sized once, never grown by doubling.
  entries.reserve(static_cast<size_t>(std::ranges::count(bytes, '\n')) + 1);
  std::optional<std::string> note;
  std::string_view rest = bytes;
  uint64_t line = 0;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view piece = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
    rest.remove_prefix(piece.size());
    ++line;
    if (!is_valid_utf8(piece)) {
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
  // The entries own their paths: the text may go before the checks across
  // lines, whose index is the other large part of a load.
  if (keep == MappingBytes::kDrop) std::string().swap(bytes);
  return build_mapping_manifest(std::move(bytes), std::move(entries), std::move(note));
}

Result<std::shared_ptr<const MappingManifest>> build_mapping_manifest(
    std::string bytes, std::vector<MappingEntry> entries,
    std::optional<std::string> restriction_note) {
  auto manifest = std::make_shared<MappingManifest>();
  // Stable: among equal destinations the first line comes first.
  std::vector<const MappingEntry*> by_dst;
  by_dst.reserve(entries.size());
  for (const MappingEntry& e : entries) by_dst.push_back(&e);
  auto dst_of = [](const MappingEntry* e) { return std::string_view(e->dst); };
  std::ranges::stable_sort(by_dst, {}, dst_of);
  // The duplicate reported is the earliest line whose destination an
  // earlier line already mapped.
  const MappingEntry* duplicate = nullptr;
  for (size_t k = 1; k < by_dst.size(); ++k) {
    if (by_dst[k]->dst == by_dst[k - 1]->dst && (!duplicate || by_dst[k]->line < duplicate->line)) {
      duplicate = by_dst[k];
    }
  }
  if (duplicate) {
    return fail(invalid(fmt::format(
        "--mapping line {}: duplicate destination {} (duplicate entries are errors; "
        "deduplicate in the generator)",
        duplicate->line, escape_path_for_display(duplicate->dst))));
  }
  auto mapped = [&](std::string_view dst) -> const MappingEntry* {
    auto found = std::ranges::lower_bound(by_dst, dst, {}, dst_of);
    return found != by_dst.end() && (*found)->dst == dst ? *found : nullptr;
  };
  for (const MappingEntry& e : entries) {
    std::string_view dst = e.dst;
    for (size_t slash = dst.find('/'); slash != std::string_view::npos;
         slash = dst.find('/', slash + 1)) {
      const MappingEntry* ancestor = mapped(dst.substr(0, slash));
      if (ancestor == nullptr) continue;
      MappingKind kind = ancestor->kind;
      if (kind != MappingKind::kDir && kind != MappingKind::kUndeclared) {
        return fail(invalid(fmt::format(
            "--mapping line {}: destination ancestor {} of {} is mapped with kind \"{}\", not dir",
            e.line, escape_path_for_display(ancestor->dst), escape_path_for_display(dst),
            mapping_kind_name(kind))));
      }
      manifest->nested_destinations.emplace(ancestor->dst);
    }
  }
  manifest->bytes = std::move(bytes);
  manifest->restriction_note = std::move(restriction_note);
  manifest->entries = std::move(entries);
  return std::shared_ptr<const MappingManifest>(std::move(manifest));
}

Result<std::string> read_mapping_manifest_bytes(std::string_view value, bool follow) {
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
  // Standard input is read in doubling steps; the manifest keeps these
  // bytes for the whole run, without the spare room.
  bytes.shrink_to_fit();
  return bytes;
}

Result<std::shared_ptr<const MappingManifest>> load_mapping_manifest(std::string_view value,
                                                                     bool follow,
                                                                     MappingBytes keep) {
  VEZ_TRY(std::string bytes, read_mapping_manifest_bytes(value, follow));
  return parse_mapping_manifest(std::move(bytes), keep);
}

Result<std::shared_ptr<const MappingManifest>> load_mapping_manifest(
    const std::optional<std::string>& value, bool follow,
    std::shared_ptr<const MappingManifest> loaded, MappingBytes keep) {
  if (loaded) return loaded;
  if (!value) return fail(invalid("missing mapping"));
  return load_mapping_manifest(*value, follow, keep);
}

}  // namespace vez
