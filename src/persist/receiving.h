// What connection persistence needs of background receiving: the receiving
// profiles that serve an endpoint, the answer of an endpoint's background
// receiver, waiting until receiving through an endpoint is ready, and
// stopping an endpoint's receiver when its scope closes.
//
// This build has no background receiver and no receiving profiles: no
// profile is enabled, no receiver ever answers, receiving never applies to
// an endpoint, and stopping receiving only removes the receiver's files
// (BASE.recv, and with `remove_files` BASE.recv-lock and BASE.recv-json).
// Any thread may call these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "destination/receive_records.h"

namespace vez {

// The server lists of the enabled receiving profiles; an empty list serves
// every server.
struct ReceivingProfiles {
  std::vector<std::vector<std::string>> enabled_server_lists;
};

// The receiving profiles of receive.json, beside persistence.json.
Result<ReceivingProfiles> load_receiving_profiles();

// The state of one running receiving connection.
struct ReceivingConnectionState {
  std::string phase;  // "online" once the return connection is up
  std::optional<std::string> error;
  std::optional<uint32_t> ssh_pid;
};

struct ReceivingProfileState {
  std::string name;
  ReceivingConnectionState connection;
};

// What an endpoint's background receiver reported.
struct ReceiverAnswer {
  std::string name;
  ReceivingConnectionState connection;
  std::vector<ReceivingProfileState> profiles;
};

// Asks the receiver of the endpoint base path BASE (over BASE.recv). None
// when nothing answers.
std::optional<ReceiverAnswer> query_background_receiving(std::string_view base);

// Sends one control request to the receiver of BASE (over BASE.recv) and
// returns its status reply. This build runs no receiver: "no background
// receiver answers at {BASE}.recv".
Result<destination::ReceiveStatus> query_background_receiver(
    std::string_view base, const destination::LocalRequest& request);

// The endpoint bases (scope directory joined with an endpoint key) of the
// global scope, in the order of its records; none while it is missing.
Result<std::vector<std::string>> list_persistence_endpoint_bases();

// The outcome of waiting for receiving through one endpoint: it does not
// apply (not the global scope, the switch off, or no enabled profile serves
// the endpoint), or it is ready under these receiving names.
struct ReceivingReadiness {
  bool applies = false;
  std::vector<std::string> names;
};

// Waits up to `timeout_seconds` until receiving through the endpoint with
// base path BASE (text `endpoint_text`) is ready.
Result<ReceivingReadiness> wait_for_background_receiving(std::string_view base,
                                                         std::string_view endpoint_text,
                                                         bool global_scope,
                                                         uint64_t timeout_seconds);

// Stops the receiver of BASE and removes BASE.recv and, with
// `remove_files`, BASE.recv-lock and BASE.recv-json; a missing file is no
// error. Failures: "remove {}", "refusing to remove unexpected directory {}".
Status stop_background_receiving(std::string_view base, bool remove_files);

}  // namespace vez
