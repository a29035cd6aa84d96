// The primitive encodings shared by grants, receipt records, receipt frames
// and receipt terminals: little-endian base-128 varints in their shortest
// form (signed values zigzag-mapped first), one-byte booleans and option
// markers, enumeration indexes as u32 varints, texts and byte strings with a
// u64 varint length, fixed arrays as their bytes. Every value has exactly
// one encoding; readers accept some second forms (an overlong varint within
// its type's byte limit) and leave it to their callers to encode the result
// again and compare, which refuses them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/body_codec.h"

// Inside a function returning WireRead<...>: evaluates `expr` (a WireRead),
// returns its error, or assigns its value to `decl` (a declaration or an
// lvalue).
#define CANONICAL_READ(decl, expr)                                               \
  auto CANONICAL_CONCAT(canonical_read_, __LINE__) = (expr);                     \
  if (!CANONICAL_CONCAT(canonical_read_, __LINE__))                              \
    return std::unexpected(CANONICAL_CONCAT(canonical_read_, __LINE__).error()); \
  decl = std::move(*CANONICAL_CONCAT(canonical_read_, __LINE__))
#define CANONICAL_CONCAT_INNER(a, b) a##b
#define CANONICAL_CONCAT(a, b) CANONICAL_CONCAT_INNER(a, b)

namespace vez::attest {

// Appends encodings to a growing byte string.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void varint(uint64_t v) {
    uint8_t buf[10];
    out_.append(reinterpret_cast<const char*>(buf), put_varint(v, buf));
  }
  void zigzag(int64_t v) { varint(zigzag64(v)); }
  void index(uint32_t v) { varint(v); }
  void present(bool v) { u8(v ? 1 : 0); }
  void bytes(std::string_view b) {
    varint(b.size());
    out_.append(b);
  }
  template <size_t N>
  void fixed(const std::array<uint8_t, N>& a) {
    out_.append(reinterpret_cast<const char*>(a.data()), N);
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// Reads primitives from a byte range. Every failure is a WireCodecError; the
// reader's position is then unspecified.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view bytes)
      : r_(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {}

  WireRead<uint8_t> u8() { return r_.take_u8(); }
  WireRead<bool> boolean() { return r_.take_bool(); }
  WireRead<uint16_t> u16() { return r_.take_varint_u16(); }
  WireRead<uint32_t> u32() { return r_.take_varint_u32(); }
  WireRead<uint64_t> u64() { return r_.take_varint_u64(); }
  WireRead<int64_t> i64() { return r_.take_zigzag_i64(); }
  WireRead<uint32_t> index(uint32_t count) { return r_.take_variant_index(count); }
  WireRead<bool> present() { return r_.take_option_marker(); }
  // A byte string (no character check).
  WireRead<std::string> bytes();
  // A text: a byte string that must be UTF-8.
  WireRead<std::string> text();
  template <size_t N>
  WireRead<std::array<uint8_t, N>> fixed() {
    auto b = r_.take_bytes(N);
    if (!b) return std::unexpected(b.error());
    std::array<uint8_t, N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }
  size_t remaining() const { return r_.remaining(); }
  WireReader& wire() { return r_; }

 private:
  WireReader r_;
};

// How many elements a sequence reader reserves room for ahead of reading
// `count` with `unread` bytes left: none when the count exceeds the unread
// bytes, else at most `cap`.
size_t sequence_reservation(uint64_t count, size_t unread, size_t cap);

}  // namespace vez::attest
