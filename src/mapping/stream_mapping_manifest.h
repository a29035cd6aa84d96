// Stream-mapping manifests: mapping manifests whose lines may name a
// callback instead of a path on either side. A callback source is produced
// and a callback destination consumed by the invoking program through a
// pipe it is handed over the stream-mapping control channel.
//
//   {"src":{"stream":0,"size":10},"dst":{"encoding":"utf-8","value":"out/a"}}
//   {"src":{"encoding":"utf-8","value":"in/b"},"dst":{"stream":1}}
//
// A line is identified by its index counted from 0 (every line counts,
// blank ones too), and a callback's "stream" must equal it; error messages
// alone count from 1 ("--mapping line {index + 1}: ..."). Lines of ASCII
// whitespace only are skipped. The lines whose both sides are paths form
// an ordinary MappingManifest; every destination given as a path, of either
// kind of line, is checked for duplicates and non-directory ancestors in
// one table (pathname lines first, then stream lines as files).
//
// Failures: "stream identity must match its mapping entry index", "only
// stream sources may promise a size", "stream mappings carry regular-file
// bytes", "destination metadata requires a pathname destination", "data did
// not match any variant of untagged enum WireEndpoint" (with its position),
// the line rules of mapping manifests, and "a stream mapping session
// requires at least one stream entry".
//
// A parsed manifest is immutable; any thread may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/digest_input.h"
#include "base/error.h"
#include "mapping/mapping_manifest.h"

namespace vez {

// A side the invoking program produces (a source, which may promise its
// size) or consumes (a destination).
struct StreamCallback {
  std::optional<uint64_t> size;  // sources only
  friend bool operator==(const StreamCallback&, const StreamCallback&) = default;
};

// A side of a stream entry: path bytes or a callback.
using StreamEndpointSide = std::variant<std::string, StreamCallback>;

struct StreamMappingEntry {
  uint64_t index = 0;  // the line index, counted from 0
  std::optional<MappingMetadata> metadata;
  StreamEndpointSide source;
  StreamEndpointSide destination;
  std::optional<DigestInput> expected_hash;
  friend bool operator==(const StreamMappingEntry&, const StreamMappingEntry&) = default;
};

struct StreamMappingManifest {
  std::vector<StreamMappingEntry> stream_entries;  // in line order
  // The lines whose both sides are paths: their text, each followed by
  // "\n", as bytes; entries numbered index + 1; no restriction note.
  std::shared_ptr<const MappingManifest> pathname_manifest;
};

Result<StreamMappingManifest> parse_stream_mapping_manifest(std::string_view bytes);

// The description of one side of entry `index` in its results records:
// {"callback":true,"entry":N} for a callback, {"path":{"encoding":...,
// "value":...}} for a path ("utf-8", or "base64" for other bytes).
nlohmann::json describe_stream_mapping_endpoint(const StreamEndpointSide& side, uint64_t index);

}  // namespace vez
