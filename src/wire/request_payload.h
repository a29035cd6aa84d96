// Request payload decoding: turns the body of an incoming request frame
// into a WireRequest charged to the decode budget.
//
// Range writes are the bulk of a copy, so a WriteRange body is decoded on a
// borrowed path that leaves its data where the frame put it: the decoded
// request holds the frame buffer and a window into it, and the data is
// written to its file straight from there. Every other request is copied
// into owned memory and its frame buffer freed at once.
#pragma once

#include "wire/message_codec.h"
#include "wire/payload.h"

namespace vez {

// The wire tag that begins a WriteRange body.
inline constexpr uint32_t kWriteRangeTag = kRequestTag<req::WriteRange>;

// Decodes one request body. A body whose leading varint is the WriteRange
// tag keeps its data in `payload` (the window's buffer; it goes back to the
// reader's slot when the request is dropped); any other body is copied and
// `payload` released. Failures: the codec's error (kind kInvalidData) or
// the budget error; the reservation is given back either way. With a
// `patience`, a body that does not fit while other messages hold the budget
// waits for them (decode_within_budget).
Result<DecodedRequest> decode_request_payload(FrameBuffer payload,
                                              DecodeBudget& budget = DecodeBudget::process(),
                                              std::chrono::nanoseconds patience = {});

}  // namespace vez
