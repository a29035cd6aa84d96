// Feeds arbitrary bytes to every reader of named-destination input: the
// frame bodies a return channel carries (Envelope, DestinationReply, exec
// Event, storage-signing request and reply, the return helper's request),
// the registry's files (Registration, Owner), the identity Proof, the
// background receiver's LocalRequest and status, the return handoff guard,
// and route texts.
//
// Every read must either produce its record or fail with a message that
// ends in a line and column; the tree road must agree with the text road;
// and a record that was read must be written back to a text that reads as
// the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "destination/frames.h"
#include "destination/messages.h"
#include "destination/receive_records.h"
#include "destination/return_handoff.h"

namespace {

using namespace vez;
using namespace vez::destination;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
Result<T> read_both_ways(std::string_view text, const Result<json::Value>& value) {
  Result<T> from_text = json::read_text<T>(text);
  if (!from_text) require(from_text.error().to_string().find(" at line ") != std::string::npos);
  if (value) {
    Result<T> from_value = json::read_from_value<T>(*value);
    if (from_text) require(from_value.has_value() && *from_value == *from_text);
  }
  return from_text;
}

template <class T, class Write>
void round_trip(std::string_view text, const Result<json::Value>& value, Write write) {
  Result<T> read = read_both_ways<T>(text, value);
  if (!read) return;
  Result<T> again = json::read_text<T>(write(*read));
  require(again.has_value() && *again == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<json::Value> value = json::parse_value(text);
  round_trip<Envelope>(text, value, [](const Envelope& e) { return write_envelope(e); });
  round_trip<DestinationReply>(text, value, write_destination_reply);
  round_trip<Event>(text, value, write_exec_event);
  round_trip<StorageSigningRequest>(text, value, write_storage_signing_request);
  round_trip<StorageSigningReply>(text, value, write_storage_signing_reply);
  round_trip<HelperRequest>(text, value, write_helper_request);
  round_trip<HandoffGuard>(text, value, write_handoff_guard);
  round_trip<Registration>(text, value, [](const Registration& r) {
    return write_registration_json(r).value_or(std::string());
  });
  round_trip<Proof>(text, value, encode_identity_proof_json);
  round_trip<Owner>(text, value, write_owner_json);
  round_trip<LocalRequest>(text, value, write_local_request);
  read_both_ways<ReceiveStatus>(text, value);
  Result<Route> route = parse_named_destination_route(text);
  if (route) {
    Result<std::string> encoded = encode_named_destination_route(*route);
    // A registration read from JSON always has a UTF-8 socket path.
    require(encoded.has_value());
    Result<Route> again = parse_named_destination_route(*encoded);
    require(again.has_value() && *again == *route);
  }
  return 0;
}
