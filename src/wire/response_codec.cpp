// Instantiates the codec visitors for WireResponse.
#include "wire/codec_visitors.h"
#include "wire/message_codec.h"

namespace vez {

DecodedResponse::DecodedResponse() = default;
DecodedResponse::DecodedResponse(WireResponse response, DecodeReservation reservation)
    : response(std::move(response)), reservation(std::move(reservation)) {}
DecodedResponse::DecodedResponse(DecodedResponse&& other) noexcept = default;
DecodedResponse& DecodedResponse::operator=(DecodedResponse&& other) noexcept = default;
DecodedResponse::~DecodedResponse() = default;

WireResponse DecodedResponse::take() && {
  reservation.release();
  return std::move(response);
}

uint64_t response_wire_size(const WireResponse& response) {
  return wire_detail::wire_size_of(response);
}

void encode_response_to_vec(const WireResponse& response, std::vector<uint8_t>& out) {
  wire_detail::wire_append_to(response, out);
}

Status encode_response_wire(const WireResponse& response, BoundedWireWriter& writer) {
  return wire_detail::wire_write_bounded(response, writer);
}

Result<DecodedResponse> decode_response_payload(std::span<const uint8_t> payload,
                                                DecodeBudget& budget) {
  VEZ_TRY(DecodeReservation reservation, DecodeReservation::open(budget, kResponseBaseCharge));
  DecodedResponse out(WireResponse{}, std::move(reservation));
  WireReader reader(payload);
  VEZ_TRY(wire_detail::wire_read_into(out.response, reader, out.reservation));
  return out;
}

std::string_view response_name(const WireResponse& r) {
  return std::visit([](const auto& m) { return WireDescription<std::decay_t<decltype(m)>>::kName; },
                    r);
}

}  // namespace vez
