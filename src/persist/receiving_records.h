// The files and records of one endpoint's background receiver: the paths
// hanging off its endpoint base (BASE.recv control socket, BASE.recv-lock,
// BASE.recv-json), the `ServiceSpec` it serves, the lock that makes it
// unique, and the JSON forms of its control request and status reply.
//
// The reply records and their readers are src/destination's
// (receive_records.h); this file writes them. Any thread may call these
// functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "destination/clock.h"
#include "destination/receive_records.h"
#include "platform/unique_fd.h"
#include "session/persistence_scope.h"

namespace vez {
namespace json {
struct RecordSpec;
}  // namespace json

inline constexpr uint16_t kServiceSpecVersion = 2;
inline constexpr uint64_t kServiceSpecMaxBytes = 65536;

// What a background receiver serves: {"version":2,"identity":..,
// "endpoint":{..},"program":..}.
struct ServiceSpec {
  uint16_t version = kServiceSpecVersion;
  std::string identity;
  EndpointRecord endpoint;
  std::string program;

  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};

const json::RecordSpec& json_record_spec(const ServiceSpec*);

// The label of a control request frame (at most 262,144 bytes).
inline constexpr std::string_view kReceiveServiceRequestLabel = "receive service request";

// The persistence scope of an endpoint base: its parent directory, none
// for a base without one.
std::optional<std::string> receiving_scope_of(std::string_view base);
// Whether the scope's closing marker exists.
bool receiving_scope_closing(const std::string& scope);

// BASE followed by the suffix (".recv", ".recv-lock", ".recv-json").
std::string receive_control_path(std::string_view base, std::string_view suffix);

// Takes BASE.recv-lock (created when `create`): the held lock, or none when
// another process holds it. "background receiving lock must be owned and
// private"; an open error (a missing file without `create`) as it is.
Result<std::optional<platform::UniqueFd>> try_lock_background_receiving(std::string_view base,
                                                                        bool create);

// The lock a receiver holds for its whole life, created when missing.
// Status and apply commands probe it by taking it for an instant; a
// receiver that starts in that instant would take the probe for another
// receiver and quit. So a receiver that finds the lock taken, while no
// receiver answers on BASE.recv, tries again for a moment
// (kReceiverLockGrace) before it concludes that another runs.
inline constexpr std::chrono::milliseconds kReceiverLockGrace{250};
Result<std::optional<platform::UniqueFd>> take_background_receiving_lock(
    std::string_view base, const destination::Clock& clock);

std::string encode_service_spec(const ServiceSpec& spec);
// Replaces the record at `path` atomically.
Status write_service_spec(std::string_view path, const ServiceSpec& spec);
// Reads BASE.recv-json; a record of another version or build: "background
// receiving build changed; connect to the server with the current vez
// build to restart it".
Result<ServiceSpec> read_background_receiving_endpoint(std::string_view base);
// Parses a record's text and checks its version and build.
Result<ServiceSpec> service_spec_from_text(std::string_view text);

std::string encode_receive_control_request(const destination::LocalRequest& request);
std::string encode_connection_state(const destination::ConnectionState& state);
std::string encode_pending_approval(const destination::Summary& summary);
Result<std::string> encode_profile_status(const destination::ProfileStatus& status);
Result<std::string> encode_receiving_status(const destination::ReceiveStatus& status);

// The summary name and connection of a receiver's profiles: none served is
// "disabled"; else the first failed, else the first not online, else the
// first.
struct ReceivingSummary {
  std::string name;
  destination::ConnectionState connection;
};
ReceivingSummary aggregate_receiving_connection(
    const std::vector<destination::ProfileStatus>& profiles);

// The status shown for a base whose receiver does not answer: its served
// endpoint, pid 0, phase "inactive".
destination::ReceiveStatus inactive_receiving_status(const ServiceSpec& spec);

}  // namespace vez
