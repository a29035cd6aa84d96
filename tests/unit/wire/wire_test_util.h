// Small helpers shared by the wire tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "wire/byte_stream.h"
#include "wire/message_codec.h"

namespace vez::testing {

inline std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

inline std::vector<uint8_t> bytes_of(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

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

// The bytes the bounded encoder writes with an allowance of `size`, and the
// error text when it fails (empty on success).
struct BoundedOutcome {
  std::vector<uint8_t> bytes;
  std::string error;
};

template <class Message>
BoundedOutcome encode_bounded(const Message& m, uint64_t size) {
  BoundedOutcome out;
  MemoryWriter sink(out.bytes);
  {
    BufferedOutput buffered(sink, 64);
    BoundedWireWriter writer(buffered, size);
    Status st;
    if constexpr (std::is_same_v<Message, WireRequest>) {
      st = encode_request_wire(m, writer);
    } else {
      st = encode_response_wire(m, writer);
    }
    if (st && !writer.finish_exact()) st = fail(writer.take_error());
    if (!st) out.error = st.error().to_string();
    (void)buffered.flush();
  }
  return out;
}

}  // namespace vez::testing
