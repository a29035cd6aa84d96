// A mutation scope of a signed grant: a destination path that a copy may
// change, and whether entries beneath it may change too. Read from JSON
// (json_record_spec) and from the canonical grant encoding, where the scopes
// are a counted list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/body_codec.h"

namespace vez {
namespace json {
struct RecordSpec;
}

struct MutationScope {
  std::string path;  // raw bytes, not checked as UTF-8
  bool descendants = false;

  friend bool operator==(const MutationScope&, const MutationScope&) = default;
};

// "struct MutationScope": `path` (byte string) and `descendants`, both
// required; undeclared members are skipped.
const json::RecordSpec& json_record_spec(const MutationScope*);

// How many scopes a reader reserves room for ahead of reading `count` of
// them with `unread` bytes left: at most 32,768, and none when the count
// exceeds the unread bytes.
size_t mutation_scope_reservation(uint64_t count, size_t unread);

// Reads `count` scopes (the list's count was read already): each a varint
// length, that many path bytes, and a byte 0 or 1 for `descendants`. Fails
// with the codec's unexpected end, bad varint or bad boolean.
WireRead<std::vector<MutationScope>> read_mutation_scopes(WireReader& reader, uint64_t count);

}  // namespace vez
