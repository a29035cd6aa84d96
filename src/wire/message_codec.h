// Encoding and decoding of whole messages and of single records.
//
// Three encoders produce the same bytes for every message: the exact size
// (request_wire_size), the growable-buffer encoder (encode_*_to_vec) and
// the bounded encoder that streams into a connection's buffered output
// (encode_*_wire). All three walk the message's one description.
//
// Decoders charge the process-wide DecodeBudget (or the one given). A
// decoded message travels with its DecodeReservation; dropping the pair, or
// taking the message out with take(), gives the reservation back. Bytes
// after a message's last field are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "wire/body_codec.h"
#include "wire/decode_budget.h"
#include "wire/messages.h"

namespace vez {

uint64_t request_wire_size(const WireRequest& request);
uint64_t response_wire_size(const WireResponse& response);

// Appends the body (tag and fields) to `out`.
void encode_request_to_vec(const WireRequest& request, std::vector<uint8_t>& out);
void encode_response_to_vec(const WireResponse& response, std::vector<uint8_t>& out);

// Writes the body through `writer`, whose allowance must be the exact size.
// Stops at the first failure and returns the writer's error. The caller
// checks writer.finish_exact() afterwards.
Status encode_request_wire(const WireRequest& request, BoundedWireWriter& writer);
Status encode_response_wire(const WireResponse& response, BoundedWireWriter& writer);

// A decoded message with the reservation that holds its share of the
// decode budget. The special members are defined out of line so that code
// passing decoded messages around does not instantiate the whole message
// set's moves and destructors.
template <class Message>
struct DecodedMessage {
  Message message;
  DecodeReservation reservation;

  DecodedMessage();
  DecodedMessage(Message message, DecodeReservation reservation);
  DecodedMessage(DecodedMessage&& other) noexcept;
  DecodedMessage& operator=(DecodedMessage&& other) noexcept;
  ~DecodedMessage();

  // The message; its reservation goes back to the budget now.
  Message take() &&;
};
using DecodedRequest = DecodedMessage<WireRequest>;
using DecodedResponse = DecodedMessage<WireResponse>;

// The in-memory size of a message record, its base charge.
inline constexpr uint64_t kRequestBaseCharge = sizeof(WireRequest);
inline constexpr uint64_t kResponseBaseCharge = sizeof(WireResponse);

// Decodes a request body, copying every value out of `payload`. Failures:
// the codec's error (kind kInvalidData) or the budget error.
Result<DecodedRequest> decode_request_bytes(std::span<const uint8_t> payload,
                                            DecodeBudget& budget = DecodeBudget::process());

// Decodes a response body. Failures as for requests. With a `patience`, a
// body that does not fit while other messages hold the budget waits for
// them (decode_within_budget).
Result<DecodedResponse> decode_response_payload(std::span<const uint8_t> payload,
                                                DecodeBudget& budget = DecodeBudget::process(),
                                                std::chrono::nanoseconds patience = {});

// Single records, for the types listed in record_codec.cpp. The decoder
// charges `reservation` as a message decoder would for the record's fields.
template <class T>
uint64_t record_wire_size(const T& record);
template <class T>
std::vector<uint8_t> encode_record(const T& record);
template <class T>
Result<T> decode_record(std::span<const uint8_t> bytes, DecodeReservation& reservation);

}  // namespace vez
