// Instantiates the decoders of WireResponse (its encoders: response_encoding.cpp).
#include "wire/codec_visitors.h"

namespace vez {

// The explicit instantiation compiles DecodedMessage<WireResponse>'s members here.
template struct DecodedMessage<WireResponse>;

Result<DecodedResponse> decode_response_payload(std::span<const uint8_t> payload,
                                                DecodeBudget& budget,
                                                std::chrono::nanoseconds patience) {
  // The null backing means no decoded response borrows the caller's payload.
  return decode_within_budget(budget, patience, [&] {
    return wire_detail::decode_message<WireResponse>(payload, budget, nullptr);
  });
}

}  // namespace vez
