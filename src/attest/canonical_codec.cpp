/*
 * Reads length-prefixed byte strings and UTF-8 texts through the wire reader, and decides how much
 * room a sequence reader reserves before reading its elements.
 */
#include "attest/canonical_codec.h"

#include <algorithm>

#include "base/text.h"

namespace vez::attest {

WireRead<std::string> CanonicalReader::bytes() {
  auto n = r_.take_varint_u64();
  if (!n) return std::unexpected(n.error());
  // Comparing the declared length with the unread bytes first refuses an overrunning length before
  // it is narrowed to size_t.
  if (*n > r_.remaining()) return std::unexpected(WireCodecError::kUnexpectedEnd);
  auto b = r_.take_bytes(static_cast<size_t>(*n));
  if (!b) return std::unexpected(b.error());
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

WireRead<std::string> CanonicalReader::text() {
  auto s = bytes();
  if (!s) return s;
  if (!is_valid_utf8(*s)) return std::unexpected(WireCodecError::kBadUtf8);
  return s;
}

size_t sequence_reservation(uint64_t count, size_t unread, size_t cap) {
  if (count > unread) return 0;
  return static_cast<size_t>(std::min<uint64_t>(count, cap));
}

}  // namespace vez::attest
