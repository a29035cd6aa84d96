/*
 * Decodes one request frame body through wire_detail::decode_request. A WriteRange body keeps its
 * frame buffer as backing. Any other body decodes from an unlinked buffer that is freed
 * afterwards.
 */
#include "wire/request_payload.h"

#include <memory>

#include "wire/body_codec.h"

namespace vez {

namespace wire_detail {
Result<DecodedRequest> decode_request(std::span<const uint8_t> payload, DecodeBudget& budget,
                                      std::shared_ptr<FrameBuffer> backing);
}

Result<DecodedRequest> decode_request_payload(FrameBuffer payload, DecodeBudget& budget) {
  auto tag = peek_leading_varint_u32(payload.bytes());
  // The tag is read before the move, because the move leaves `payload` empty.
  if (tag && *tag == kWriteRangeTag) {
    auto shared = std::make_shared<FrameBuffer>(std::move(payload));
    return wire_detail::decode_request(shared->bytes(), budget, shared);
  }
  payload.unlink();
  return wire_detail::decode_request(payload.bytes(), budget, nullptr);
}

}  // namespace vez
