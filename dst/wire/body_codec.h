// The body codec: how values become the bytes of one frame payload.
//
// Bodies carry no field names, type markers, lengths around records or
// padding: both ends hold the same definitions (the preamble refuses a peer
// of another build) and read values back in declaration order. Integers are
// unsigned LEB128 varints (signed ones zigzag-mapped first), so small values
// cost one byte; options and booleans are one byte; sequences and byte
// strings carry a varint count.
//
// Readers never pass the payload's end, accept varints that are not in
// shortest form within the type's byte limit, and report the first failure
// as a WireCodecError. The BoundedWireWriter streams a body of known exact
// size into a connection's buffered output and refuses to write more or
// fewer bytes than announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "wire/byte_stream.h"

namespace vez {

enum class WireCodecError : unsigned char {
  kBufferFull,     // a BoundedWireWriter operation failed; its error slot holds why
  kUnexpectedEnd,  // "Hit the end of buffer, expected more data"
  kBadVarint,      // "Found a varint that didn't terminate. ..."
  kBadBool,        // "Found a bool that wasn't 0 or 1"
  kBadUtf8,        // "Tried to parse invalid utf-8"
  kBadOption,      // "Found an Option discriminant that wasn't 0 or 1"
  kInvalidValue,   // a value the message definition refuses
};

std::string_view wire_codec_error_text(WireCodecError error);
// The error as it leaves the codec: kind kInvalidData, the kind's text.
Error wire_codec_error(WireCodecError error);

// Varint byte count of `v`: 1 below 2^7, 2 below 2^14, ... 10 at 2^63 and
// above.
constexpr uint32_t varint_length(uint64_t v) {
  uint32_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
constexpr uint64_t zigzag64(int64_t n) {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
constexpr int64_t unzigzag64(uint64_t z) {
  return static_cast<int64_t>((z >> 1) ^ (0 - (z & 1)));
}
constexpr uint32_t zigzag32(int32_t n) {
  return (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31);
}
constexpr int32_t unzigzag32(uint32_t z) {
  return static_cast<int32_t>((z >> 1) ^ (0u - (z & 1u)));
}
// Writes the varint of `v` into `out` (at least 10 bytes); returns its length.
size_t put_varint(uint64_t v, uint8_t* out);

template <class T>
using WireRead = std::expected<T, WireCodecError>;

// The decoding cursor over one payload.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> payload) : data_(payload) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  std::span<const uint8_t> payload() const { return data_; }

  WireRead<uint8_t> take_u8();
  WireRead<bool> take_bool();
  WireRead<uint16_t> take_varint_u16();
  WireRead<uint32_t> take_varint_u32();
  WireRead<uint64_t> take_varint_u64();
  WireRead<int64_t> take_zigzag_i64();
  WireRead<int32_t> take_zigzag_i32();
  // Exactly `n` bytes, as a view into the payload.
  WireRead<std::span<const uint8_t>> take_bytes(size_t n);
  // One byte, 0 or 1 (kBadOption otherwise).
  WireRead<bool> take_option_marker();
  // A u32 varint below `count` (kInvalidValue otherwise).
  WireRead<uint32_t> take_variant_index(uint32_t count);

 private:
  // One byte, 0 or 1; `otherwise` for any other value.
  WireRead<bool> take_zero_or_one(WireCodecError otherwise);
  // A varint of at most `max_bytes` bytes whose last byte is at most
  // `last_max`.
  WireRead<uint64_t> take_varint(uint32_t max_bytes, uint8_t last_max);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Peeks the payload's leading u32 varint without consuming it; nullopt when
// it does not end within 5 bytes or its fifth byte is above 15.
std::optional<uint32_t> peek_leading_varint_u32(std::span<const uint8_t> payload);

// Streams one body of a known exact size into a buffered output. Every
// emission of n bytes first compares n with what remains allowed: a body
// that would grow past its size fails with "serialized message length
// changed" (kind kInvalidData) and writes nothing of that emission; a
// failing stream's error is kept. The first failure is kept in the error
// slot and every later operation fails at once.
class BoundedWireWriter {
 public:
  BoundedWireWriter(BufferedOutput& out, uint64_t exact_size)
      : out_(out), remaining_(exact_size) {}

  bool put(std::span<const uint8_t> bytes);
  bool put_u8(uint8_t byte) { return put({&byte, 1}); }
  bool put_varint(uint64_t v);
  // Succeeds only when the whole size has been written; otherwise stores
  // "serialized message length changed".
  bool finish_exact();

  uint64_t remaining() const { return remaining_; }
  bool failed() const { return error_.has_value(); }
  // The stored error, or the length error when none is stored.
  Error take_error();

 private:
  void store(Error error);

  BufferedOutput& out_;
  uint64_t remaining_;
  std::optional<Error> error_;
};

// "serialized message length changed" (kind kInvalidData).
Error serialized_length_changed_error();

}  // namespace vez
