// The three encoders and the decoder of both message sets under one set of
// overloaded names, for tests and fuzz targets that check them against each
// other.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "wire/byte_stream.h"
#include "wire/message_codec.h"

namespace vez::testing {

inline std::vector<uint8_t> encode(const WireRequest& r) {
  std::vector<uint8_t> out;
  encode_request_to_vec(r, out);
  return out;
}
inline std::vector<uint8_t> encode(const WireResponse& r) {
  std::vector<uint8_t> out;
  encode_response_to_vec(r, out);
  return out;
}
inline uint64_t wire_size(const WireRequest& r) { return request_wire_size(r); }
inline uint64_t wire_size(const WireResponse& r) { return response_wire_size(r); }
inline Status encode_wire(const WireRequest& r, BoundedWireWriter& w) {
  return encode_request_wire(r, w);
}
inline Status encode_wire(const WireResponse& r, BoundedWireWriter& w) {
  return encode_response_wire(r, w);
}
// Decodes `bytes` as a message of the same set as `Message`.
template <class Message>
Result<DecodedMessage<Message>> decode_as(std::span<const uint8_t> bytes) {
  if constexpr (std::is_same_v<Message, WireRequest>) {
    return decode_request_bytes(bytes);
  } else {
    return decode_response_payload(bytes);
  }
}

// What the bounded encoder wrote with an allowance of `size`, and the
// printed error when it failed (empty on success).
struct BoundedOutcome {
  std::vector<uint8_t> bytes;
  std::string error;
};

template <class Message>
BoundedOutcome encode_bounded(const Message& m, uint64_t size) {
  BoundedOutcome out;
  MemoryWriter sink(out.bytes);
  BufferedOutput buffered(sink, 64);
  BoundedWireWriter writer(buffered, size);
  Status st = encode_wire(m, writer);
  if (st && !writer.finish_exact()) st = fail(writer.take_error());
  if (!st) out.error = st.error().to_string();
  (void)buffered.flush();
  return out;
}

}  // namespace vez::testing
