/*
 * Unit tests for the wire body codec: varint and zigzag encodings checked against byte tables and
 * round trips, the reader's refusals of malformed or short input, a cursor-free peek at a leading
 * varint, and the writers that sit between an encoder and a byte stream. The varint helper writes
 * through put_varint and also checks varint_length, so every table case tests both. Writers are
 * layered as BoundedWireWriter over BufferedOutput over a ByteWriter sink. The tests check which
 * layer's error surfaces and when bytes actually reach the sink.
 */
#include <gtest/gtest.h>

#include "wire/body_codec.h"
#include "wire_test_util.h"

namespace vez {
namespace {

using testing::bytes_of;

// Encodes into a 10-byte stack buffer, which is enough for any uint64_t at 7 bits per byte (64 / 7
// rounds up to 10). It checks that the count put_varint returns agrees with varint_length.
std::vector<uint8_t> varint(uint64_t v) {
  uint8_t buf[10];
  size_t n = put_varint(v, buf);
  EXPECT_EQ(n, varint_length(v));
  return std::vector<uint8_t>(buf, buf + n);
}

TEST(BodyCodecTest, VarintTable) {
  // Each case pairs a value with its base-128 encoding: low 7 bits first, with the high bit set on
  // every byte but the last. For example, 128 becomes 0x80 (low bits 0, more follows) then 0x01.
  // UINT64_MAX ends in 0x01 because the tenth byte carries only the single remaining bit.
  const std::pair<uint64_t, std::vector<uint8_t>> cases[] = {
      {0, bytes_of({0x00})},
      {127, bytes_of({0x7F})},
      {128, bytes_of({0x80, 0x01})},
      {16'383, bytes_of({0xFF, 0x7F})},
      {16'384, bytes_of({0x80, 0x80, 0x01})},
      {65'535, bytes_of({0xFF, 0xFF, 0x03})},
      {4'294'967'295, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {uint64_t{1} << 63, bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {UINT64_MAX, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& [value, bytes] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(varint(value), bytes);
    // Decodes the same bytes and requires the whole input consumed, so decoding stops exactly at
    // the last byte.
    WireReader r(bytes);
    EXPECT_EQ(r.take_varint_u64().value(), value);
    EXPECT_EQ(r.remaining(), 0u);
  }
  const uint32_t thresholds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (uint32_t bytes : thresholds) {
    // The smallest value needing `bytes` bytes is 2^(7*(bytes-1)): 128 for 2 bytes, 16,384 for 3.
    // One byte starts at 0.
    const uint64_t first = bytes == 1 ? 0 : uint64_t{1} << (7 * (bytes - 1));
    EXPECT_EQ(varint_length(first), bytes);
    // The largest n-byte value is 2^(7n)-1. For 10 bytes that shift would be 70, past 64 bits, so
    // that case is skipped.
    if (bytes < 10) {
      EXPECT_EQ(varint_length((uint64_t{1} << (7 * bytes)) - 1), bytes);
    }
  }
}

// Zigzag interleaves signs (0→0, -1→1, 1→2, -2→3), so small magnitudes of either sign stay one
// byte. INT64_MIN maps to UINT64_MAX, the longest varint.
TEST(BodyCodecTest, ZigzagTable) {
  EXPECT_EQ(varint(zigzag64(0)), bytes_of({0x00}));
  EXPECT_EQ(varint(zigzag64(-1)), bytes_of({0x01}));
  EXPECT_EQ(varint(zigzag64(1)), bytes_of({0x02}));
  EXPECT_EQ(varint(zigzag64(-2)), bytes_of({0x03}));
  EXPECT_EQ(varint(zigzag64(INT64_MIN)),
            bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX, int64_t{12345}}) {
    EXPECT_EQ(unzigzag64(zigzag64(v)), v);
  }
  for (int32_t v : {0, -1, 1, INT32_MIN, INT32_MAX}) EXPECT_EQ(unzigzag32(zigzag32(v)), v);
}

TEST(BodyCodecTest, ReaderRefusals) {
  // Each lambda builds a fresh reader over its own copy of the bytes, so cases cannot disturb each
  // other.
  auto u16 = [](std::vector<uint8_t> b) { return WireReader(b).take_varint_u16(); };
  auto u32 = [](std::vector<uint8_t> b) { return WireReader(b).take_varint_u32(); };
  auto u64 = [](std::vector<uint8_t> b) { return WireReader(b).take_varint_u64(); };
  EXPECT_EQ(u16(bytes_of({0xFF, 0xFF, 0x03})).value(), 65'535);
  // The third byte carries bits 14 and up. A u16 accepts 0x03 there (65,535), but 0x04 would set
  // bit 16 and 0x83 asks for a fourth byte, so both are bad varints.
  EXPECT_EQ(u16(bytes_of({0xFF, 0xFF, 0x04})).error(), WireCodecError::kBadVarint);
  EXPECT_EQ(u16(bytes_of({0xFF, 0xFF, 0x83})).error(), WireCodecError::kBadVarint);
  // For a u32 the fifth byte holds bits 28–31, so only its low four bits may be set; 0x10 would be
  // bit 32.
  EXPECT_EQ(u32(bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x10})).error(), WireCodecError::kBadVarint);
  // For a u64 the tenth byte holds only bit 63, so 0x02 overflows and 0x81 asks for an eleventh
  // byte.
  EXPECT_EQ(u64(bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})).error(),
            WireCodecError::kBadVarint);
  EXPECT_EQ(u64(bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81})).error(),
            WireCodecError::kBadVarint);
  // A non-minimal encoding such as 0x80 0x00 is accepted at every width and decodes to 0.
  EXPECT_EQ(u16(bytes_of({0x80, 0x00})).value(), 0);
  EXPECT_EQ(u32(bytes_of({0x80, 0x00})).value(), 0u);
  EXPECT_EQ(u64(bytes_of({0x80, 0x00})).value(), 0u);
  // Empty input and a lone continuation byte report running off the end, not a bad varint.
  EXPECT_EQ(u64({}).error(), WireCodecError::kUnexpectedEnd);
  EXPECT_EQ(u64(bytes_of({0x80})).error(), WireCodecError::kUnexpectedEnd);

  // Byte 2 is out of range for a bool, an option marker, and a variant with 2 alternatives. With 3
  // alternatives it is index 2.
  auto b = bytes_of({0x02});
  EXPECT_EQ(WireReader(b).take_bool().error(), WireCodecError::kBadBool);
  EXPECT_EQ(WireReader(b).take_option_marker().error(), WireCodecError::kBadOption);
  EXPECT_EQ(WireReader(b).take_variant_index(2).error(), WireCodecError::kInvalidValue);
  EXPECT_EQ(WireReader(b).take_variant_index(3).value(), 2u);

  // A failed read does not move the cursor.
  auto two = bytes_of({0x05, 0x01});
  WireReader r(two);
  // Only two bytes exist, so a three-byte take fails. The cursor stays at 0 and the next read
  // still sees the first byte.
  EXPECT_EQ(r.take_bytes(3).error(), WireCodecError::kUnexpectedEnd);
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(r.take_u8().value(), 5);
}

TEST(BodyCodecTest, LeadingVarintPeek) {
  // 0x18 is 24 in one byte, and 0x98 0x00 is the same value in two bytes. Five continuation bytes
  // never end within u32 width, and empty input holds no varint, so both of those yield an empty
  // result.
  EXPECT_EQ(peek_leading_varint_u32(bytes_of({0x18, 0x00})), 24u);
  EXPECT_EQ(peek_leading_varint_u32(bytes_of({0x98, 0x00})), 24u);
  EXPECT_FALSE(peek_leading_varint_u32(bytes_of({0x80, 0x80, 0x80, 0x80, 0x80})));
  EXPECT_FALSE(peek_leading_varint_u32({}));
}

TEST(BodyCodecTest, BoundedWriterRefusesWritesPastItsSize) {
  std::vector<uint8_t> sink_bytes;
  MemoryWriter sink(sink_bytes);
  BufferedOutput out(sink, 16);
  // The bound is 3 bytes. 300 encodes as 0xAC 0x02, leaving 1 byte, so the two-byte put is refused
  // whole and the writer latches failure.
  BoundedWireWriter w(out, 3);
  EXPECT_TRUE(w.put_varint(300));
  EXPECT_EQ(w.remaining(), 1u);
  EXPECT_FALSE(w.put(bytes_of({1, 2})));  // nothing of this emission is written
  EXPECT_TRUE(w.failed());
  EXPECT_FALSE(w.put_u8(1));  // later operations fail at once
  // An overrun is reported as a change in the message's serialized length, the size the bound was
  // set to.
  EXPECT_EQ(w.take_error().to_string(), "serialized message length changed");
  ASSERT_TRUE(out.flush().has_value());
  // Only the varint reached the sink; the refused put left no partial bytes in the buffer.
  EXPECT_EQ(sink_bytes, bytes_of({0xAC, 0x02}));

  BoundedWireWriter w2(out, 2);
  EXPECT_TRUE(w2.put_u8(1));
  // finish_exact fails when fewer bytes than the bound were written (1 of 2 here), and the error
  // is of kind invalid data.
  EXPECT_FALSE(w2.finish_exact());
  Error e = w2.take_error();
  EXPECT_EQ(e.to_string(), "serialized message length changed");
  EXPECT_EQ(e.kind(), ErrorKind::kInvalidData);
}

// A stream that fails every write.
class FailingWriter final : public ByteWriter {
 public:
  // Every write fails with EPIPE while flush succeeds, so any error seen comes from writing.
  Status write_all(std::span<const uint8_t>) override { return fail_os(EPIPE); }
  Status flush() override { return {}; }
};

TEST(BodyCodecTest, BoundedWriterKeepsTheStreamError) {
  FailingWriter sink;
  BufferedOutput out(sink, 4);
  BoundedWireWriter w(out, 100);
  // Three bytes fit in the 4-byte buffer without touching the stream. The next three overflow it,
  // forcing a drain, and take_error yields the stream's EPIPE rather than a length error.
  EXPECT_TRUE(w.put(bytes_of({1, 2, 3})));
  EXPECT_FALSE(w.put(bytes_of({4, 5, 6})));  // drains the buffer into the failing stream
  Error e = w.take_error();
  EXPECT_EQ(e.os_code(), EPIPE);
}

TEST(BodyCodecTest, BufferedOutputWritesLargeDataDirectly) {
  std::vector<uint8_t> sink_bytes;
  MemoryWriter sink(sink_bytes);
  BufferedOutput out(sink, 8);
  // Small writes stay in the 8-byte buffer, so the sink is still empty.
  ASSERT_TRUE(out.write(bytes_of({1, 2, 3})).has_value());
  EXPECT_TRUE(sink_bytes.empty());
  std::vector<uint8_t> large(20, 9);
  // A write larger than the buffer first drains the 3 buffered bytes and then goes straight to the
  // sink. So 3 + 20 bytes arrive and nothing stays buffered.
  ASSERT_TRUE(out.write(large).has_value());
  EXPECT_EQ(sink_bytes.size(), 23u);
  EXPECT_EQ(out.buffered(), 0u);
  ASSERT_TRUE(out.write(bytes_of({7})).has_value());
  // Flush writes the last buffered byte and flushes the sink exactly once.
  ASSERT_TRUE(out.flush().has_value());
  EXPECT_EQ(sink_bytes.size(), 24u);
  EXPECT_EQ(sink.flush_count(), 1);
}

}  // namespace
}  // namespace vez
