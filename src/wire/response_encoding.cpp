// Instantiates the encoders of WireResponse (its decoders: response_codec.cpp).
#include "wire/codec_visitors.h"

namespace vez {

VEZ_DEFINE_MESSAGE_ENCODERS(WireResponse, response)

}  // namespace vez
