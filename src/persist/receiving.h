// Background receiving as the other commands see it: making sure the
// background receiver of an endpoint base runs (ensure, spawn), talking to
// it over its control socket (query, stop), the status shown for a base
// whose receiver does not answer, and the two waits that keep a command
// from reporting success before the receivers have caught up: a connected
// server's return connection coming online, and saved profiles being
// applied.
//
// A receiver is found only through its files beside the endpoint base BASE
// (BASE.recv, BASE.recv-lock, BASE.recv-json; receiving_records.h): nothing
// here shares memory with it. Every call runs on the caller's thread and
// keeps no state; exchanges are bounded by 1 s socket time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "destination/receive_records.h"
#include "wire/json_records.h"

namespace vez {

struct RemoteEndpointSpec;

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

// A plain status request to the receiver of BASE: its summary name and
// connection and each profile's; none when nothing answers.
std::optional<ReceiverAnswer> query_receiving_status_summary(std::string_view base);

// One control exchange with the receiver of BASE over BASE.recv: connect
// (its error as it is: no receiver), 1 s time-outs, one request, one status
// reply of at most 16 MiB. A reply of another protocol version: "unsupported
// background receive protocol; stop its original build before upgrading".
Result<destination::ReceiveStatus> query_background_receiver(
    std::string_view base, const destination::LocalRequest& request);

// The receiver's status, else the "inactive" status made from BASE's
// service record, else the error of reading that record.
Result<destination::ReceiveStatus> query_receiving_status_or_spec(std::string_view base);

// The endpoint bases (scope directory joined with an endpoint key) of the
// global scope, in the order of its records; none while it is missing.
Result<std::vector<std::string>> list_persistence_endpoint_bases();

// True only when another process holds BASE.recv-lock; false when it is
// free, missing or cannot be probed.
bool background_receiver_lock_held(std::string_view base);

// Starts `vez --receive-service BASE` in a session of its own with its
// standard streams on the null device, and reaps it in the background.
// Does not wait for it. "start background receiving: …".
Status spawn_background_receiver(std::string_view base);

// Asks the receiver of BASE to stop and waits (15 s at most, a notice
// every 5 s) until its lock is free: "background receiver did not stop:
// {BASE}". Then removes BASE.recv and, with `remove_files`, BASE.recv-json
// and BASE.recv-lock; a missing file is no error.
Status stop_background_receiver(std::string_view base, bool remove_files);

// Makes sure a receiver of this build runs for BASE when a profile serves
// the endpoint: false when background receiving does not apply (not the
// global scope, persistence off, no profile applies), true when one runs or
// was started. Brings receive.json to the current version first and
// (re)writes BASE.recv-json. While the scope closes, the closing refusal
// of scope_closing_error.
Result<bool> ensure_background_receiving(std::string_view base, const RemoteEndpointSpec& endpoint);

// ensure_background_receiving, printing its failure as "vez: background
// receiving through {endpoint}: {error}" on standard error.
void warn_background_receiving_unavailable(std::string_view base,
                                           const RemoteEndpointSpec& endpoint);

// The outcome of waiting for receiving through one endpoint: it does not
// apply, or it is ready under these receiving names.
struct ReceivingReadiness {
  bool applies = false;
  std::vector<std::string> names;
};

// Ensures the receiver of BASE, then waits up to `timeout` until its
// connection is online. "{endpoint}: failed: {error}" at once for a failed
// connection; "{endpoint} is not ready: {reason}; check vez persist status
// (background reconnects continue while enabled)" at the deadline.
Result<ReceivingReadiness> wait_for_background_receiving(std::string_view base,
                                                         const RemoteEndpointSpec& endpoint,
                                                         std::chrono::nanoseconds timeout);

// After a save of `profiles`: stops receivers that serve nothing or belong
// to another build, starts missing ones, and waits (15 s per base) until
// every running receiver serves exactly the profiles that apply to it:
// "receiving profiles have not been applied; check vez persist receive
// status". A base that some enabled profile serves while persistence is on
// must end up with a receiver: one that fails to start ends the wait with
// its error ("start background receiving for {endpoint}: {error}"), one
// that keeps ending quietly with "background receiver for {endpoint} ended
// without serving; check vez persist receive status", and a closing scope
// with the closing refusal.
Status wait_for_receiving_profiles_applied(const std::vector<Settings>& profiles);

}  // namespace vez
