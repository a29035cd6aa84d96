// Feeds arbitrary bytes to the mapping-manifest reader, as one line and as
// a whole manifest.
//
// A line that reads must name two valid root-relative paths and carry a
// kind-compatible digest; a manifest that loads keeps its bytes exactly,
// numbers its entries in rising order, holds no destination twice, and
// lists as nested only destinations that are mapped.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "mapping/mapping_manifest.h"
#include "mapping/mapping_path.h"

namespace {

using namespace vez;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<MappingEntry> entry = parse_mapping_line(text);
  if (entry) {
    require(validate_mapping_path(entry->src, "src").has_value());
    require(validate_mapping_path(entry->dst, "dst").has_value());
    require(!entry->expected_hash || entry->kind == MappingKind::kFile ||
            entry->kind == MappingKind::kUndeclared);
  } else {
    require(!entry.error().to_string().empty());
  }

  auto manifest = parse_mapping_manifest(std::string(text));
  if (!manifest) {
    require(!manifest.error().to_string().empty());
    return 0;
  }
  const MappingManifest& m = **manifest;
  require(m.bytes == text);
  std::set<std::string> destinations;
  uint64_t last = 0;
  for (const MappingEntry& e : m.entries) {
    require(e.line > last);
    last = e.line;
    require(destinations.insert(e.dst).second);
  }
  for (const std::string& nested : m.nested_destinations) require(destinations.contains(nested));
  return 0;
}
