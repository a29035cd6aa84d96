// Instantiates the encoders of WireRequest (its decoders: request_codec.cpp).
#include "wire/codec_visitors.h"
#include "wire/request_payload.h"

namespace vez {

VEZ_DEFINE_MESSAGE_ENCODERS(WireRequest, request)

}  // namespace vez
