/*
 * Tests framing on the wire stream: the preamble that precedes all frames, frame headers of a
 * 4-byte little-endian length (flags byte plus body) followed by flags, size limits before and
 * after the handshake, compression on write and read, and recycling of frame buffers that carry
 * range-write data. FrameWriter encodes a message, may compress it, and writes the preamble first
 * unless told it was already sent. FrameReader checks the preamble, then each frame's length and
 * flags, decompresses, and decodes under per-message limits and the process decode budget.
 * Range-write buffers return to the reader's FrameBufferSlot when the decoded request is dropped,
 * even on another thread.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zstd.h>

#include <random>
#include <set>

#include "platform/threads.h"
#include "testing/output_capture.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"
#include "wire/frame.h"
#include "wire/request_payload.h"
#include "wire_test_util.h"

namespace vez {
namespace {

using testing::bytes_of;
using testing::encode;

// Hand-built frame: the length counts the flags byte too, so a 1-byte payload gets length 2.
std::vector<uint8_t> frame(uint8_t flags, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  const uint32_t len = static_cast<uint32_t>(payload.size() + 1);
  out = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len >> 16),
         static_cast<uint8_t>(len >> 24), flags};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A reader expects the preamble before its first frame, so hand-built streams get it prepended.
std::vector<uint8_t> with_preamble(std::vector<uint8_t> rest) {
  auto out = wire_preamble_bytes();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// chunk caps each read from the memory stream, letting frames straddle reads; SIZE_MAX delivers
// everything at once.
FrameReader reader_over(std::vector<uint8_t> bytes, size_t chunk = SIZE_MAX) {
  return FrameReader(std::make_unique<MemoryReader>(std::move(bytes), chunk));
}

TEST(FrameTest, PreambleBytes) {
  EXPECT_EQ(wire_preamble_bytes(), bytes_of({0x56, 0x45, 0x5A, 0x57, 0x49, 0x52, 0x45, 0x00, 0x00,
                                             0x06, 0x76, 0x30, 0x2E, 0x37, 0x2E, 0x30}));
}

TEST(FrameTest, PreambleRefusals) {
  auto preamble = wire_preamble_bytes();
  // Builds a preamble the way the reader parses it: 8 magic bytes, a 2-byte big-endian identity
  // length, then the identity text.
  auto header = [](std::vector<uint8_t> magic, int len, std::string identity) {
    magic.push_back(static_cast<uint8_t>(len >> 8));
    magic.push_back(static_cast<uint8_t>(len));
    magic.insert(magic.end(), identity.begin(), identity.end());
    return magic;
  };
  std::vector<uint8_t> magic(preamble.begin(), preamble.begin() + 8);
  auto bad_magic = magic;
  bad_magic[7] = '!';
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Each case breaks one step of the preamble check: too short to read, wrong magic, length 0 or
  // above 512, identity shorter than its length, invalid UTF-8, and a different build. A length of
  // 512 is allowed and fails only the identity comparison.
  const Case cases[] = {
      {"short header", bytes_of({0x56, 0x45}),
       "wire preamble protocol error: read header from remote vez: failed to fill whole buffer; "
       "remote may be incompatible with local build v0.7.0"},
      {"magic", header(bad_magic, 6, "v0.7.0"),
       "wire preamble protocol error: magic mismatch; remote vez may predate the build-identified "
       "preamble (local v0.7.0)"},
      {"length 0", header(magic, 0, ""),
       "wire preamble protocol error: remote vez build identity length 0 is invalid"},
      {"length 513", header(magic, 513, std::string(513, 'v')),
       "wire preamble protocol error: remote vez build identity length 513 is invalid"},
      {"length 512", header(magic, 512, std::string(512, 'v')),
       "wire preamble protocol error: build identity mismatch (remote " + std::string(512, 'v') +
           ", local v0.7.0)"},
      {"short identity", header(magic, 6, "v0.7"),
       "wire preamble protocol error: read remote vez build identity: failed to fill whole buffer"},
      {"not UTF-8", header(magic, 3, "a\xFF" "b"),
       "wire preamble protocol error: remote vez build identity is not UTF-8: invalid utf-8 "
       "sequence from index 1"},
      {"other build", header(magic, 6, "v0.7.1"),
       "wire preamble protocol error: build identity mismatch (remote v0.7.1, local v0.7.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = reader_over(c.bytes);
    EXPECT_ERROR_TEXT(reader.read_request(), c.error);
  }
  // An empty stream fails with the unexpected-EOF kind, distinct from protocol errors.
  auto eof = reader_over({});
  auto r = eof.read_response();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnexpectedEof);
}

TEST(FrameTest, WritesAndReadsFramesBothWays) {
  std::vector<uint8_t> wire;
  FrameWriter writer(std::make_unique<MemoryWriter>(wire), false);
  // The first write emits the preamble. ShrinkReadStream{300} frames as length 4, flags 0, a
  // one-byte tag and 300 as 0xAC 0x02. Shutdown frames as length 2, flags 0 and its tag.
  ASSERT_OK(writer.write_request(WireRequest(req::ShrinkReadStream{300})));
  ASSERT_OK(writer.write_request(WireRequest(req::Shutdown{})));
  EXPECT_EQ(wire, with_preamble(bytes_of({0x04, 0, 0, 0, 0x00, 0x25, 0xAC, 0x02, 0x02, 0, 0, 0,
                                          0x00, 0x1F})));

  // 3-byte chunks check that frames reassemble across reads. After two frames the end of stream is
  // an unexpected-EOF error.
  auto reader = reader_over(wire, 3);
  auto first = reader.read_request();
  ASSERT_OK(first);
  EXPECT_TRUE(first->message == WireRequest(req::ShrinkReadStream{300}));
  auto second = reader.read_request();
  ASSERT_OK(second);
  EXPECT_TRUE(std::holds_alternative<req::Shutdown>(second->message));
  auto end = reader.read_request();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind(), ErrorKind::kUnexpectedEof);

  std::vector<uint8_t> back;
  FrameWriter answer(std::make_unique<MemoryWriter>(back), false);
  // The preamble is suppressed, so only the 6-byte frame is written; the reader still needs one,
  // hence with_preamble.
  answer.mark_preamble_sent();
  ASSERT_OK(answer.write_response(WireResponse(resp::Ok{})));
  EXPECT_EQ(back, bytes_of({0x02, 0, 0, 0, 0x00, 0x1D}));
  auto response_reader = reader_over(with_preamble(back));
  auto ok = response_reader.read_response();
  ASSERT_OK(ok);
  EXPECT_TRUE(std::holds_alternative<resp::Ok>(ok->decoded.message));
  // A read response also carries the time of its first byte, which is nonzero.
  EXPECT_GT(ok->first_byte_ns, 0u);
}

TEST(FrameTest, FrameLengthAndFlagsAreCheckedFirst) {
  // Length 0 cannot hold even the flags byte. Bytes 01 00 10 00 give 1,048,577, one over the 1 MiB
  // limit before the handshake. Flags 3 is an unknown value. All three are refused before any body
  // is decoded.
  auto zero = reader_over(with_preamble(bytes_of({0, 0, 0, 0, 7})));
  EXPECT_ERROR_TEXT(zero.read_request(), "bad frame length 0; limit 1048576");
  auto big = reader_over(with_preamble(bytes_of({0x01, 0x00, 0x10, 0x00, 0x00})));
  EXPECT_ERROR_TEXT(big.read_request(), "bad frame length 1048577; limit 1048576");
  auto flags = reader_over(with_preamble(bytes_of({0x02, 0, 0, 0, 0x03, 0x1D})));
  EXPECT_ERROR_TEXT(flags.read_response(), "unknown frame flags");
}

TEST(FrameTest, HandshakeMessagesTravelUnderTheSmallLimit) {
  // A plain Hello of 1,048,575 bytes passes; a body of exactly 1 MiB cannot
  // arrive before the handshake.
  req::Hello hello;
  hello.hello.build_identity = "v0.7.0";
  // fixed counts a one-byte token length; the long token needs three, so two more bytes are
  // subtracted. Body 1,048,575 plus the flags byte gives a frame length of exactly 1,048,576, the
  // limit.
  const size_t fixed = encode(WireRequest(hello)).size();
  hello.hello.token.assign(1'048'575 - fixed - 2, 'k');  // the token's length grows to 3 bytes
  auto body = encode(WireRequest(hello));
  ASSERT_EQ(body.size(), 1'048'575u);
  auto ok = reader_over(with_preamble(frame(0, body)));
  EXPECT_OK(ok.read_request());

  // One more token byte makes the frame length 1,048,577, over the limit.
  hello.hello.token.push_back('k');
  body = encode(WireRequest(hello));
  ASSERT_EQ(body.size(), 1'048'576u);
  auto refused = reader_over(with_preamble(frame(0, body)));
  EXPECT_ERROR_TEXT(refused.read_request(), "bad frame length 1048577; limit 1048576");
  // After the handshake the frame passes but the body is over Hello's limit.
  auto raised = reader_over(with_preamble(frame(0, body)));
  // raise_frame_limit lifts the frame limit to the post-handshake one. The frame is read, but
  // Hello's own message limit refuses the body.
  raised.raise_frame_limit();
  EXPECT_ERROR_TEXT(raised.read_request(), "incoming message exceeds its size limit");
  // Every refused decode returned its units to the process budget.
  EXPECT_EQ(DecodeBudget::process().used(), 0u);
}

TEST(FrameTest, OrdinaryAndBulkLimitsAfterTheHandshake) {
  // A frame length of exactly 68,157,440: the frame passes; the body of
  // 68,157,439 bytes is accepted for a bulk message and refused for an
  // ordinary one.
  resp::Block block;
  // The Block body is sized to 68,157,439 bytes so the frame length is exactly 68,157,440, the
  // post-handshake frame limit, which passes.
  const size_t overhead = encode(WireResponse(block)).size();
  block.data.resize(68'157'439 - overhead - 3);  // the data length takes 4 bytes, not 1
  auto body = encode(WireResponse(block));
  ASSERT_EQ(body.size(), 68'157'439u);
  {
    auto reader = reader_over(with_preamble(frame(0, body)));
    reader.raise_frame_limit();
    EXPECT_OK(reader.read_response());
  }
  resp::Receipt receipt;
  // The test counts 5 bytes of Receipt overhead so its body matches the Block's size. Receipt is
  // an ordinary message, so its lower limit refuses it.
  receipt.bytes.resize(68'157'439 - 5);
  body = encode(WireResponse(receipt));
  ASSERT_EQ(body.size(), 68'157'439u);
  {
    auto reader = reader_over(with_preamble(frame(0, body)));
    reader.raise_frame_limit();
    EXPECT_ERROR_TEXT(reader.read_response(), "incoming message exceeds its size limit");
  }
  // The bad-frame-length check keeps a 65 MiB Block from the decoder.
  auto too_long = bytes_of({0x01, 0x00, 0x10, 0x04, 0x00});
  auto reader = reader_over(with_preamble(too_long));
  reader.raise_frame_limit();
  EXPECT_ERROR_TEXT(reader.read_response(), "bad frame length 68157441; limit 68157440");
  EXPECT_EQ(DecodeBudget::process().used(), 0u);
}

TEST(FrameTest, CompressedFrameStatingTheLimitIsRefusedBeforeDecompression) {
  // A zstd frame header declaring 1,048,576 bytes of content, with no
  // content behind it: refused on the header alone.
  std::vector<uint8_t> small(16, 'x');
  std::vector<uint8_t> zframe(ZSTD_compressBound(small.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Pledges 1,048,576 bytes but feeds 16 and only flushes, so the header declares content the
  // frame does not hold.
  ZSTD_CCtx_setPledgedSrcSize(cctx, 1'048'576);
  ZSTD_outBuffer out{zframe.data(), zframe.size(), 0};
  ZSTD_inBuffer in{small.data(), small.size(), 0};
  ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_flush);
  ZSTD_freeCCtx(cctx);
  zframe.resize(out.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(zframe.data(), zframe.size()), 1'048'576u);
  auto reader = reader_over(with_preamble(frame(1, zframe)));
  EXPECT_ERROR_TEXT(reader.read_request(), "decompressed frame exceeds limit");

  // Flags 2, used here for LZ4, with a prefix of 00 00 10 00 stating 1,048,576 bytes; it is
  // refused on the prefix alone.
  auto lz4 = reader_over(with_preamble(frame(2, bytes_of({0x00, 0x00, 0x10, 0x00, 0x00}))));
  EXPECT_ERROR_TEXT(lz4.read_request(), "decompressed frame exceeds limit");
}

TEST(FrameTest, CompressesOnlyBodiesAboveTheThresholdThatShrink) {
  std::vector<uint8_t> wire;
  // true turns compression on for this writer.
  FrameWriter writer(std::make_unique<MemoryWriter>(wire), true);
  writer.mark_preamble_sent();
  auto err_of = [](size_t body_size) {
    // An Err body is tag + 2-byte length + text, so body_size - 3 characters give exactly
    // body_size bytes.
    return WireResponse(resp::Err{std::string(body_size - 3, 'e')});  // tag and 2-byte length
  };
  ASSERT_EQ(encode(err_of(512)).size(), 512u);
  // 512 bytes is not above the threshold, so the frame is plain: 5 header bytes plus the body.
  ASSERT_OK(writer.write_response(err_of(512)));
  EXPECT_EQ(wire.size(), 5u + 512);
  EXPECT_EQ(wire[4], kFrameFlagsPlain);

  wire.clear();
  // 513 identical characters are above the threshold and shrink, so the default setting sends LZ4.
  ASSERT_OK(writer.write_response(err_of(513)));
  EXPECT_EQ(wire[4], kFrameFlagsLz4);
  EXPECT_LT(wire.size(), 100u);
  auto reader = reader_over(with_preamble(wire));
  auto decoded = reader.read_response();
  ASSERT_OK(decoded);
  EXPECT_TRUE(decoded->decoded.message == err_of(513));

  // Incompressible data is offered to the compressor but sent plain.
  std::mt19937 rng(5);
  resp::Receipt noise;
  noise.bytes.resize(5000);
  for (auto& b : noise.bytes) b = static_cast<uint8_t>(rng());
  wire.clear();
  ASSERT_OK(writer.write_response(WireResponse(noise)));
  EXPECT_EQ(wire[4], kFrameFlagsPlain);
  EXPECT_EQ(wire.size(), 5u + encode(WireResponse(noise)).size());

  // A zstd setting writes zstd frames that read back.
  writer.compression_for_testing().set_setting_for_testing(TransportCompression::kZstd3);
  wire.clear();
  ASSERT_OK(writer.write_response(err_of(2000)));
  EXPECT_EQ(wire[4], kFrameFlagsZstd);
  auto zreader = reader_over(with_preamble(wire));
  auto zdecoded = zreader.read_response();
  ASSERT_OK(zdecoded);
  EXPECT_TRUE(zdecoded->decoded.message == err_of(2000));
}

// A clock that advances one second per reading: every timed frame seems
// to crawl, so the chooser moves to strong compression.
uint64_t slow_clock() {
  // Static, so time keeps rising across calls and writers, each reading one second after the last.
  static uint64_t now = 0;
  return now += 1'000'000'000;
}

std::string stderr_of_writes(bool debug) {
  // VEZ_DEBUG is set or cleared before the writer is built, and cleared afterwards so later tests
  // run without it.
  testing::OutputCapture capture(0);
  if (debug) {
    ::setenv("VEZ_DEBUG", "", 1);
  } else {
    ::unsetenv("VEZ_DEBUG");
  }
  std::vector<uint8_t> wire;
  FrameWriter writer(std::make_unique<MemoryWriter>(wire), true);
  writer.set_clock_for_testing(&slow_clock);
  std::mt19937 rng(1);
  resp::Receipt receipt;
  receipt.bytes.resize(100'000);
  // Values 0–3 compress but not trivially, and 100,000 bytes is above the threshold, so both
  // frames are compressed and timed. At one second per reading the rate is tiny, moving the
  // setting to zstd level 3.
  for (auto& b : receipt.bytes) b = static_cast<uint8_t>(rng() % 4);
  for (int i = 0; i < 2; ++i) EXPECT_OK(writer.write_response(WireResponse(receipt)));
  EXPECT_EQ(writer.compression().setting(), TransportCompression::kZstd3);
  ::unsetenv("VEZ_DEBUG");
  return capture.take_stderr();
}

TEST(FrameTest, CompressionChangeIsShownOnlyWithDebugOutput) {
  // The change is reported only when VEZ_DEBUG is set, even to an empty value.
  EXPECT_EQ(stderr_of_writes(true), "transport compression changed to zstd level 3\n");
  EXPECT_EQ(stderr_of_writes(false), "");
}

TEST(FrameTest, OutgoingSizeRefusalsWriteNothing) {
  std::vector<uint8_t> wire;
  FrameWriter writer(std::make_unique<MemoryWriter>(wire), false);
  ASSERT_OK(writer.write_preamble());
  const size_t after_preamble = wire.size();
  req::Stat stat;
  // An 8 MiB path puts Stat over its limit, and 68,157,440 data bytes plus the header put
  // WriteRange over the bulk limit. HashBlocks over 2^40 bytes in 65,536-byte blocks needs 2^24 =
  // 16,777,216 blocks, far above 262,144.
  stat.paths.assign(1, std::string(8'388'608, 'p'));
  EXPECT_ERROR_TEXT(writer.write_request(WireRequest(stat)),
                    "outgoing message exceeds its size limit");
  req::WriteRange wr;
  wr.data = PayloadWindow(std::vector<uint8_t>(68'157'440, 0));
  EXPECT_ERROR_TEXT(writer.write_request(WireRequest(wr)),
                    "outgoing message exceeds its size limit");
  req::HashBlocks hb{.block_size = 65'536, .length = uint64_t{1} << 40};
  EXPECT_ERROR_TEXT(writer.write_request(WireRequest(hb)),
                    "hash request needs 16777216 blocks; a client decodes at most 262144 per answer");
  // The refusals come before any byte is written, so only the preamble is there. A Shutdown then
  // adds 6 bytes: the 5-byte header plus its tag.
  EXPECT_EQ(wire.size(), after_preamble);
  // The stream is still usable.
  ASSERT_OK(writer.write_request(WireRequest(req::Shutdown{})));
  EXPECT_EQ(wire.size(), after_preamble + 6);
}

TEST(FrameTest, RangeWritesStreamStraightIntoTheOutput) {
  // 3 MiB + 17 bytes with a varying pattern, so any offset slip in the streamed data would show.
  std::vector<uint8_t> data(3 * 1'048'576 + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  req::WriteRange wr{.path = "dir/file", .file_tag = 3, .offset = 1 << 20,
                     .data = PayloadWindow(data)};
  std::vector<uint8_t> wire;
  FrameWriter writer(std::make_unique<MemoryWriter>(wire), false);
  writer.mark_preamble_sent();
  ASSERT_OK(writer.write_request(WireRequest(wr)));
  const auto body = encode(WireRequest(wr));
  // Streaming must produce exactly what framing the fully encoded body would.
  EXPECT_EQ(wire, frame(0, body));

  std::vector<uint8_t> block_wire;
  FrameWriter block_writer(std::make_unique<MemoryWriter>(block_wire), false);
  block_writer.mark_preamble_sent();
  resp::Block block{.off = 9, .data = data};
  ASSERT_OK(block_writer.write_response(WireResponse(block)));
  EXPECT_EQ(block_wire, frame(0, encode(WireResponse(block))));
}

TEST(FrameTest, DecodedRangeWriteKeepsItsFrameBuffer) {
  std::vector<uint8_t> data(200'000, 0x42);
  req::WriteRange wr{.path = "f", .data = PayloadWindow(data)};
  auto body = encode(WireRequest(wr));
  std::vector<uint8_t> wire;
  // Three identical frames feed the three reads below.
  for (int i = 0; i < 3; ++i) {
    auto f = frame(0, body);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  auto reader = reader_over(with_preamble(wire));
  reader.raise_frame_limit();

  auto first = reader.read_request();
  ASSERT_OK(first);
  auto& window = std::get<req::WriteRange>(first->message).data;
  EXPECT_EQ(window.size(), data.size());
  const uint8_t* first_data = window.bytes().data();
  EXPECT_TRUE(std::equal(window.bytes().begin(), window.bytes().end(), data.begin()));
  // The decoded request still holds the buffer, so the slot stays empty until it is dropped.
  EXPECT_FALSE(reader.slot_holds_buffer());
  // Dropped on another thread, the buffer goes back to the reader's slot and
  // the next range write arrives in the same memory.
  vez::testing::TestThread([d = std::move(*first)]() mutable { d = DecodedRequest{}; }).join();
  EXPECT_TRUE(reader.slot_holds_buffer());
  auto second = reader.read_request();
  ASSERT_OK(second);
  auto& window2 = std::get<req::WriteRange>(second->message).data;
  EXPECT_EQ(window2.bytes().data(), first_data);

  // Taking the data keeps the memory (the data moved to its start) and cuts
  // the slot link.
  std::vector<uint8_t> owned = window2.take_owned();
  EXPECT_EQ(owned, data);
  const size_t data_offset = body.size() - 1 - data.size();  // the guard byte follows the data
  EXPECT_EQ(owned.data() + data_offset, first_data);
  second = DecodedRequest{};
  EXPECT_FALSE(reader.slot_holds_buffer());
  // The third frame is read into a fresh buffer.
  EXPECT_OK(reader.read_request());
}

TEST(FrameTest, RangeWritesInFlightAllGoBackToTheSlotUpToItsLimit) {
  // A session keeps several range writes in flight; each buffer goes back
  // when its write is done, and the next frames arrive in that memory. More
  // buffers than the slot keeps are freed.
  constexpr size_t kKept = FrameBufferSlot::kIdleFrameBuffers;
  std::vector<uint8_t> data(150'000, 0x17);
  auto body = encode(WireRequest(req::WriteRange{.path = "f", .data = PayloadWindow(data)}));
  std::vector<uint8_t> wire;
  for (size_t i = 0; i < 2 * kKept + 2; ++i) {
    auto f = frame(0, body);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  auto reader = reader_over(with_preamble(wire));
  reader.raise_frame_limit();

  std::vector<DecodedRequest> held;
  std::set<const uint8_t*> first_memory;
  // Holding kKept + 2 requests at once forces that many distinct buffers.
  for (size_t i = 0; i < kKept + 2; ++i) {
    auto r = reader.read_request();
    ASSERT_OK(r);
    first_memory.insert(std::get<req::WriteRange>(r->message).data.bytes().data());
    held.push_back(std::move(*r));
  }
  EXPECT_EQ(first_memory.size(), kKept + 2);
  EXPECT_EQ(reader.slot_idle_buffers(), 0u);
  // Dropping all of them on another thread returns buffers, but the slot keeps only kKept; the
  // other two are freed.
  vez::testing::TestThread([h = std::move(held)]() mutable { h.clear(); }).join();
  EXPECT_EQ(reader.slot_idle_buffers(), kKept);

  held.clear();
  // The next kKept reads all land in memory from the first set, with the data intact.
  for (size_t i = 0; i < kKept; ++i) {
    auto r = reader.read_request();
    ASSERT_OK(r);
    auto& window = std::get<req::WriteRange>(r->message).data;
    EXPECT_TRUE(first_memory.contains(window.bytes().data())) << "frame " << i;
    EXPECT_TRUE(std::equal(window.bytes().begin(), window.bytes().end(), data.begin(), data.end()));
    held.push_back(std::move(*r));
  }
  EXPECT_EQ(reader.slot_idle_buffers(), 0u);
}

TEST(FrameTest, OtherFramesDiscardTheRecycledBuffer) {
  std::vector<uint8_t> data(100'000, 1);
  auto range = frame(0, encode(WireRequest(req::WriteRange{.data = PayloadWindow(data)})));
  auto small = frame(0, encode(WireRequest(req::Shutdown{})));
  std::vector<uint8_t> wire = range;
  wire.insert(wire.end(), small.begin(), small.end());
  auto reader = reader_over(with_preamble(wire));
  reader.raise_frame_limit();
  // The result is discarded at once, so its buffer goes straight back to the slot.
  ASSERT_OK(reader.read_request());  // dropped at once: its buffer goes to the slot
  EXPECT_TRUE(reader.slot_holds_buffer());
  // The small Shutdown frame does not use the recycled buffer, and reading it empties the slot.
  ASSERT_OK(reader.read_request());
  EXPECT_FALSE(reader.slot_holds_buffer());
}

TEST(RequestPayloadTest, WriteRangeTagPaths) {
  // A body that begins with the write-range tag but does not decode reports
  // the codec's error.
  auto bad = decode_request_payload(FrameBuffer(bytes_of({0x18, 0x01})));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Hit the end of buffer, expected more data");
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidData);
  // Five continuation bytes are not taken for the tag.
  auto cont = decode_request_payload(FrameBuffer(bytes_of({0x80, 0x80, 0x80, 0x80, 0x80})));
  ASSERT_FALSE(cont.has_value());
  EXPECT_EQ(cont.error().to_string(),
            "Found a varint that didn't terminate. Is the usize too big for this platform?");
  // A WriteRange written with a longer tag decodes like any other.
  auto body = encode(WireRequest(req::WriteRange{.path = "p"}));
  // Replaces the one-byte tag with 0x98 0x00, the two-byte form of 24, which still decodes as a
  // WriteRange.
  body[0] = 0x98;
  body.insert(body.begin() + 1, 0x00);
  auto decoded = decode_request_payload(FrameBuffer(body));
  ASSERT_OK(decoded);
  EXPECT_EQ(std::get<req::WriteRange>(decoded->message).path, "p");
  EXPECT_EQ(kWriteRangeTag, 24u);
}

}  // namespace
}  // namespace vez
