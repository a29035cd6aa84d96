// Instantiates the codec visitors for WireRequest.
#include "wire/codec_visitors.h"
#include "wire/message_codec.h"

namespace vez {

DecodedRequest::DecodedRequest() = default;
DecodedRequest::DecodedRequest(WireRequest request, DecodeReservation reservation)
    : request(std::move(request)), reservation(std::move(reservation)) {}
DecodedRequest::DecodedRequest(DecodedRequest&& other) noexcept = default;
DecodedRequest& DecodedRequest::operator=(DecodedRequest&& other) noexcept = default;
DecodedRequest::~DecodedRequest() = default;

WireRequest DecodedRequest::take() && {
  reservation.release();
  return std::move(request);
}

uint64_t request_wire_size(const WireRequest& request) {
  return wire_detail::wire_size_of(request);
}

void encode_request_to_vec(const WireRequest& request, std::vector<uint8_t>& out) {
  wire_detail::wire_append_to(request, out);
}

Status encode_request_wire(const WireRequest& request, BoundedWireWriter& writer) {
  return wire_detail::wire_write_bounded(request, writer);
}

namespace wire_detail {

// Decodes a request, keeping a WriteRange's data as a window of `backing`
// when one is given.
Result<DecodedRequest> decode_request(std::span<const uint8_t> payload, DecodeBudget& budget,
                                      std::shared_ptr<FrameBuffer> backing) {
  VEZ_TRY(DecodeReservation reservation, DecodeReservation::open(budget, kRequestBaseCharge));
  DecodedRequest out(WireRequest{}, std::move(reservation));
  WireReader reader(payload);
  VEZ_TRY(wire_read_into(out.request, reader, out.reservation, std::move(backing)));
  return out;
}

}  // namespace wire_detail

Result<DecodedRequest> decode_request_bytes(std::span<const uint8_t> payload,
                                            DecodeBudget& budget) {
  return wire_detail::decode_request(payload, budget, nullptr);
}

std::string_view request_name(const WireRequest& r) {
  return std::visit([](const auto& m) { return WireDescription<std::decay_t<decltype(m)>>::kName; },
                    r);
}

}  // namespace vez
