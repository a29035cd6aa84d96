/*
 * Holds the codec's error texts, the varint writer, the WireReader cursor and the
 * BoundedWireWriter. take_u8, take_zero_or_one, take_varint and take_bytes move pos_ only on
 * success, so a refused read leaves the cursor where it was. The typed varint readers share one
 * bounded loop, set by a byte limit and a cap on the last byte. Writers encode into a stack buffer
 * and pass it to put, which checks the remaining allowance before it forwards bytes to the
 * BufferedOutput.
 */
#include "wire/body_codec.h"

namespace vez {

std::string_view wire_codec_error_text(WireCodecError error) {
  switch (error) {
    case WireCodecError::kBufferFull:
      return "the output refused the serialized message";
    case WireCodecError::kUnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case WireCodecError::kBadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case WireCodecError::kBadBool:
      return "Found a bool that wasn't 0 or 1";
    case WireCodecError::kBadUtf8:
      return "Tried to parse invalid utf-8";
    case WireCodecError::kBadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case WireCodecError::kInvalidValue:
      return "Deserialization failed: the message holds a value its definition refuses";
  }
  // Reached only for a value outside the listed enumerators.
  return "Deserialization failed";
}

Error wire_codec_error(WireCodecError error) {
  return Error::io(ErrorKind::kInvalidData, std::string(wire_codec_error_text(error)));
}

Error serialized_length_changed_error() {
  return Error::io(ErrorKind::kInvalidData, "serialized message length changed");
}

// Seven bits per byte, low group first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02 and the result is 2.
size_t put_varint(uint64_t v, uint8_t* out) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

WireRead<uint8_t> WireReader::take_u8() {
  if (pos_ >= data_.size()) return std::unexpected(WireCodecError::kUnexpectedEnd);
  return data_[pos_++];
}

WireRead<bool> WireReader::take_zero_or_one(WireCodecError otherwise) {
  if (pos_ >= data_.size()) return std::unexpected(WireCodecError::kUnexpectedEnd);
  uint8_t b = data_[pos_];
  if (b > 1) return std::unexpected(otherwise);
  ++pos_;
  return b == 1;
}

WireRead<bool> WireReader::take_bool() { return take_zero_or_one(WireCodecError::kBadBool); }

WireRead<bool> WireReader::take_option_marker() {
  return take_zero_or_one(WireCodecError::kBadOption);
}

WireRead<uint64_t> WireReader::take_varint(uint32_t max_bytes, uint8_t last_max) {
  uint64_t value = 0;
  size_t p = pos_;
  for (uint32_t i = 0;; ++i) {
    if (p >= data_.size()) return std::unexpected(WireCodecError::kUnexpectedEnd);
    uint8_t b = data_[p++];
    // The last allowed byte must end the varint and may hold only the type's leftover bits. For
    // u32 that is 5 bytes: 4×7 = 28 bits, then a cap of 15 for the top 4 bits. For u16 it is 3
    // bytes with a cap of 3, and for u64 10 bytes with a cap of 1.
    if (i + 1 == max_bytes) {
      if ((b & 0x80) != 0 || b > last_max) return std::unexpected(WireCodecError::kBadVarint);
      value |= static_cast<uint64_t>(b) << (7 * i);
      break;
    }
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  // pos_ moves only here, so a refused varint consumes nothing.
  pos_ = p;
  return value;
}

WireRead<uint16_t> WireReader::take_varint_u16() {
  auto v = take_varint(3, 3);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint16_t>(*v);
}

WireRead<uint32_t> WireReader::take_varint_u32() {
  auto v = take_varint(5, 15);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

WireRead<uint64_t> WireReader::take_varint_u64() { return take_varint(10, 1); }

WireRead<int64_t> WireReader::take_zigzag_i64() {
  auto v = take_varint_u64();
  if (!v) return std::unexpected(v.error());
  // Zigzag maps back with the low bit as the sign: 3 becomes -2 and 4 becomes 2.
  return unzigzag64(*v);
}

WireRead<int32_t> WireReader::take_zigzag_i32() {
  auto v = take_varint_u32();
  if (!v) return std::unexpected(v.error());
  return unzigzag32(*v);
}

WireRead<std::span<const uint8_t>> WireReader::take_bytes(size_t n) {
  if (n > remaining()) return std::unexpected(WireCodecError::kUnexpectedEnd);
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

WireRead<uint32_t> WireReader::take_variant_index(uint32_t count) {
  auto v = take_varint_u32();
  if (!v) return std::unexpected(v.error());
  // The varint has already been consumed when the index is refused.
  if (*v >= count) return std::unexpected(WireCodecError::kInvalidValue);
  return *v;
}

std::optional<uint32_t> peek_leading_varint_u32(std::span<const uint8_t> payload) {
  WireReader r(payload);
  auto v = r.take_varint_u32();
  if (!v) return std::nullopt;
  return *v;
}

bool BoundedWireWriter::put(std::span<const uint8_t> bytes) {
  if (error_) return false;
  // Checked before writing, so an emission that is too long writes none of its bytes.
  if (bytes.size() > remaining_) {
    store(serialized_length_changed_error());
    return false;
  }
  if (Status st = out_.write(bytes); !st) {
    store(std::move(st).error());
    return false;
  }
  // Only a successful write counts against the allowance.
  remaining_ -= bytes.size();
  return true;
}

bool BoundedWireWriter::put_varint(uint64_t v) {
  uint8_t buf[10];
  size_t n = vez::put_varint(v, buf);
  return put({buf, n});
}

bool BoundedWireWriter::finish_exact() {
  if (error_) return false;
  // Ending with fewer bytes than announced gives the same length error as writing too many.
  if (remaining_ != 0) {
    store(serialized_length_changed_error());
    return false;
  }
  return true;
}

void BoundedWireWriter::store(Error error) { error_ = std::move(error); }

Error BoundedWireWriter::take_error() {
  if (error_) {
    Error e = std::move(*error_);
    error_.reset();
    return e;
  }
  // A caller that saw a failure but finds nothing stored still gets the length error.
  return serialized_length_changed_error();
}

}  // namespace vez
