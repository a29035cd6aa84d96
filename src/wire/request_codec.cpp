// Instantiates the decoders of WireRequest (its encoders: request_encoding.cpp).
#include "wire/codec_visitors.h"
#include "wire/request_payload.h"

namespace vez {

// The explicit instantiation compiles DecodedMessage<WireRequest>'s out-of-line members here.
template struct DecodedMessage<WireRequest>;

Result<DecodedRequest> decode_request_bytes(std::span<const uint8_t> payload,
                                            DecodeBudget& budget) {
  return wire_detail::decode_message<WireRequest>(payload, budget, nullptr);
}

Result<DecodedRequest> decode_request_payload(FrameBuffer payload, DecodeBudget& budget,
                                              std::chrono::nanoseconds patience) {
  // A body with no readable leading varint takes the copying path.
  auto tag = peek_leading_varint_u32(payload.bytes());
  if (tag && *tag == kWriteRangeTag) {
    // The shared buffer goes to the decoder, so the decoded WriteRange's window keeps the frame,
    // and its slot link, alive.
    auto shared = std::make_shared<FrameBuffer>(std::move(payload));
    return decode_within_budget(budget, patience, [&] {
      return wire_detail::decode_message<WireRequest>(shared->bytes(), budget, shared);
    });
  }
  // Nothing decoded on this path points into the frame, so its storage is freed when `payload`
  // goes out of scope instead of returning to the slot.
  payload.unlink();
  return decode_within_budget(budget, patience, [&] {
    return wire_detail::decode_message<WireRequest>(payload.bytes(), budget, nullptr);
  });
}

}  // namespace vez
