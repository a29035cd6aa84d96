// Feeds arbitrary bytes to the stream-mapping manifest reader.
//
// A manifest that reads has at least one stream entry, in rising line
// order, each with a callback on at least one side and a size promised only
// by a source; its pathname part, read again as an ordinary manifest, gives
// the same entries in the same order.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "mapping/stream_mapping_manifest.h"

namespace {

using namespace vez;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_callback(const StreamEndpointSide& side) {
  return std::holds_alternative<StreamCallback>(side);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_stream_mapping_manifest(text);
  if (!parsed) {
    require(!parsed.error().to_string().empty());
    return 0;
  }
  require(!parsed->stream_entries.empty());
  uint64_t next = 0;
  for (const StreamMappingEntry& e : parsed->stream_entries) {
    require(e.index >= next);
    next = e.index + 1;
    require(is_callback(e.source) || is_callback(e.destination));
    if (is_callback(e.destination)) {
      require(!std::get<StreamCallback>(e.destination).size);
      require(!e.metadata);
    }
  }
  const MappingManifest& pathnames = *parsed->pathname_manifest;
  auto again = parse_mapping_manifest(pathnames.bytes);
  require(again.has_value());
  require((*again)->entries.size() == pathnames.entries.size());
  for (size_t i = 0; i < pathnames.entries.size(); ++i) {
    const MappingEntry& a = (*again)->entries[i];
    const MappingEntry& b = pathnames.entries[i];
    require(a.src == b.src && a.dst == b.dst && a.kind == b.kind && a.metadata == b.metadata &&
            a.expected_hash == b.expected_hash);
  }
  return 0;
}
