// Instantiates the codec visitors for WireResponse.
#include "wire/codec_visitors.h"

namespace vez {

VEZ_DEFINE_MESSAGE_CODEC(WireResponse, response)

Result<DecodedResponse> decode_response_payload(std::span<const uint8_t> payload,
                                                DecodeBudget& budget) {
  return wire_detail::decode_message<WireResponse>(payload, budget, nullptr);
}

}  // namespace vez
