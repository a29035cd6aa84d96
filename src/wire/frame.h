// The wire preamble and frames.
//
// Every byte stream of a session carries, once per direction, a 16-byte
// preamble naming the sender's build ("VEZWIRE\0", a big-endian u16 length,
// kBuildIdentity), then frames: a little-endian u32 length (payload + 1), a flags
// byte (0 plain, 1 zstd, 2 lz4) and the payload, which is the body of
// exactly one message. The client writes requests and reads responses; the
// serving side does the opposite.
//
// Limits are checked before any work they protect: a frame length above the
// reader's frame limit (1 MiB until the handshake, 65 MiB after) is refused
// before its payload is read, a compressed payload's stated size before it
// is decompressed, and a decoded body must stay below its message's size
// class (Hello/HelloOk 1 MiB, bulk messages 65 MiB, every other 8 MiB).
//
// A FrameReader and a FrameWriter are each used by one thread at a time.
// Only the reader's payload buffer slot is shared: decoded range writes give
// their buffers back to it from whatever thread drops them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/version.h"
#include "wire/byte_stream.h"
#include "wire/compression.h"
#include "wire/decode_budget.h"
#include "wire/message_codec.h"
#include "wire/payload.h"

namespace vez {

inline constexpr uint8_t kWireMagic[8] = {'V', 'E', 'Z', 'W', 'I', 'R', 'E', 0};

inline constexpr uint64_t kHandshakeFrameLimit = 1'048'576;
inline constexpr uint64_t kFrameLimit = 68'157'440;
inline constexpr uint64_t kHandshakeMessageLimit = 1'048'576;
inline constexpr uint64_t kBulkMessageLimit = 68'157'440;
inline constexpr uint64_t kOrdinaryMessageLimit = 8'388'608;
inline constexpr uint64_t kCompressionThreshold = 512;
inline constexpr uint64_t kTimingThreshold = 65'535;

// The bytes this build sends first on every stream.
std::vector<uint8_t> wire_preamble_bytes();

// Bodies must be strictly below these sizes.
uint64_t request_size_limit(uint32_t tag);
uint64_t response_size_limit(uint32_t tag);

// A response as read from a stream, with the monotonic instant (ns) at which
// the first byte of its frame was readable.
struct ReceivedResponse {
  DecodedResponse decoded;
  uint64_t first_byte_ns = 0;
};

class FrameReader {
 public:
  explicit FrameReader(std::unique_ptr<ByteReader> stream,
                       DecodeBudget& budget = DecodeBudget::process());
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Called by the session once the handshake has succeeded; never lowered.
  void raise_frame_limit() { frame_limit_ = kFrameLimit; }
  uint64_t frame_limit() const { return frame_limit_; }

  // Checks the peer's preamble on first use, then reads one request frame.
  // A decoded WriteRange keeps its frame's buffer. After any failure the
  // stream must not be read again.
  Result<DecodedRequest> read_request();
  // The same for a response; payload buffers are never reused here.
  Result<ReceivedResponse> read_response();

  // Checks the preamble, then waits until the next frame begins: false
  // when the stream ended cleanly between frames instead, or before its
  // first byte (a peer that closed without a word is not a peer speaking
  // another protocol).
  Result<bool> wait_next_frame();

  // Reads and checks the peer's preamble now (otherwise the first read does).
  // Failures begin "wire preamble protocol error".
  Status check_preamble();

  // True while the reader holds a recycled payload buffer, and how many it
  // holds (for tests).
  bool slot_holds_buffer() const { return slot_ && slot_->holds_buffer(); }
  size_t slot_idle_buffers() const { return slot_ ? slot_->idle_buffers() : 0; }

 private:
  Result<std::pair<uint8_t, FrameBuffer>> read_frame(bool reuse_buffers);

  std::unique_ptr<ByteReader> stream_;
  BufferedInput input_;
  DecodeBudget& budget_;
  std::shared_ptr<FrameBufferSlot> slot_;
  uint64_t frame_limit_ = kHandshakeFrameLimit;
  bool preamble_checked_ = false;
};

class FrameWriter {
 public:
  // `compress` fixes whether this writer may compress bodies.
  FrameWriter(std::unique_ptr<ByteWriter> stream, bool compress);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // The helper turns compression on when the client's Hello asks for it.
  void set_compress(bool compress) { compress_ = compress; }
  bool compress() const { return compress_; }
  // For a stream whose preamble someone else already wrote.
  void mark_preamble_sent() { preamble_sent_ = true; }

  // Writes and flushes the preamble unless it was sent; a failure leaves it
  // unsent.
  Status write_preamble();
  // Writes one message as one frame and flushes; writes the preamble first.
  // A size refusal ("outgoing message exceeds its size limit", "outgoing
  // frame exceeds limit") writes nothing; any other failure may leave a
  // partial frame, after which the stream must not be used. A client
  // refuses HashBlocks, HoldBasis and SeedBasis requests whose answers it
  // could not decode (check_hash_answer_fits_client) before writing.
  Status write_request(const WireRequest& request);
  Status write_response(const WireResponse& response);

  const CompressionState& compression() const { return compression_; }
  CompressionState& compression_for_testing() { return compression_; }
  // Replaces the monotonic clock that times frames for the chooser.
  void set_clock_for_testing(uint64_t (*clock)()) { clock_ = clock; }

 private:
  template <class Message>
  Status write_message(const Message& message, bool direct, uint64_t limit);

  std::unique_ptr<ByteWriter> stream_;
  BufferedOutput output_;
  CompressionState compression_;
  std::vector<uint8_t> body_;
  uint64_t (*clock_)();
  bool compress_;
  bool preamble_sent_ = false;
};

}  // namespace vez
