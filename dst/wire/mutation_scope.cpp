/*
 * Reads the counted list of mutation scopes from the canonical grant encoding and exposes their
 * JSON record spec. Room is reserved once up front, then each scope is read as a length, path
 * bytes and a boolean, in that order. The first failing read returns its error, and the scopes
 * read so far are discarded.
 */
#include "wire/mutation_scope.h"

#include <algorithm>

#include "base/json_reader.h"

namespace vez {
namespace {

// Caps the up-front reservation so a huge declared count cannot preallocate huge memory; the
// vector still grows past this if more scopes really are read.
constexpr size_t kMaxReservedScopes = 32'768;

constexpr json::Member kMutationScopeMembers[] = {
    json::member<&MutationScope::path, json::BytesCodec>("path"),
    json::member<&MutationScope::descendants>("descendants"),
};
constexpr json::RecordSpec kMutationScope{"struct MutationScope", json::kOpen,
                                          kMutationScopeMembers};

}  // namespace

const json::RecordSpec& json_record_spec(const MutationScope*) { return kMutationScope; }

size_t mutation_scope_reservation(uint64_t count, size_t unread) {
  // Each scope needs at least one byte, so a count above the unread bytes cannot be met and
  // nothing is reserved; for example, count 100000 with 1 MiB unread reserves 32768.
  if (count > unread) return 0;
  return static_cast<size_t>(std::min<uint64_t>(count, kMaxReservedScopes));
}

WireRead<std::vector<MutationScope>> read_mutation_scopes(WireReader& reader, uint64_t count) {
  std::vector<MutationScope> scopes;
  scopes.reserve(mutation_scope_reservation(count, reader.remaining()));
  for (uint64_t i = 0; i < count; ++i) {
    WireRead<uint64_t> length = reader.take_varint_u64();
    if (!length) return std::unexpected(length.error());
    // A length beyond the unread bytes fails before anything is kept.
    WireRead<std::span<const uint8_t>> path = reader.take_bytes(static_cast<size_t>(*length));
    if (!path) return std::unexpected(path.error());
    WireRead<bool> descendants = reader.take_bool();
    if (!descendants) return std::unexpected(descendants.error());
    // The path is copied into an owned string because the span only views the reader's bytes.
    scopes.push_back(MutationScope{std::string(path->begin(), path->end()), *descendants});
  }
  return scopes;
}

}  // namespace vez
