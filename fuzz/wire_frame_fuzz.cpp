// Feeds arbitrary bytes to the frame reader as a peer's byte stream and
// checks what comes out.
//
// The first input byte chooses how the rest is read: bit 0 reads responses
// instead of requests, bit 1 raises the frame limit as after a handshake,
// bit 2 leaves out the valid preamble that is otherwise put in front (so
// that most inputs reach the frames), and the high nibble sets how many
// bytes the stream hands out per read. Every message that decodes must
// encode again to bytes that all three encoders agree on and that decode to
// the same message, and once everything decoded is dropped the decode
// budget must be back at zero.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "testing/wire_encoding.h"
#include "wire/frame.h"
#include "wire/message_codec.h"

namespace {

using namespace vez;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

template <class Message>
void check_round_trip(const Message& message) {
  const std::vector<uint8_t> bytes = testing::encode(message);
  const uint64_t size = testing::wire_size(message);
  require(size == bytes.size());
  auto streamed = testing::encode_bounded(message, size);
  require(streamed.error.empty() && streamed.bytes == bytes);
  auto again = testing::decode_as<Message>(bytes);
  require(again.has_value() && again->message == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> stream;
  if ((mode & 4) == 0) stream = wire_preamble_bytes();
  stream.insert(stream.end(), data + 1, data + size);
  const size_t chunk = (mode >> 4) == 0 ? SIZE_MAX : (mode >> 4);

  {
    FrameReader reader(std::make_unique<MemoryReader>(std::move(stream), chunk));
    if (mode & 2) reader.raise_frame_limit();
    for (int i = 0; i < 16; ++i) {
      if (mode & 1) {
        auto received = reader.read_response();
        if (!received) break;
        WireResponse response = std::move(received->decoded).take();
        check_round_trip(response);
      } else {
        auto decoded = reader.read_request();
        if (!decoded) break;
        WireRequest request = std::move(*decoded).take();
        check_round_trip(request);
      }
    }
  }
  require(DecodeBudget::process().used() == 0);
  return 0;
}
