// How a copy's bulk data reaches its remote sides: direct TCP data
// connections to the addresses the remote vez advertises, or the side's SSH
// connections.
//
// How to use: once the control sessions are open, start_copy_data_listeners
// asks every remote side's helper to listen (unless --no-tcp) and leaves
// the probes of its advertised addresses running; before the workers start,
// settle_copy_data_transport waits for the probes and stores each side's
// selected path, which every worker session of that side then uses
// (open_remote_source_worker / open_remote_destination_worker in
// copy/remote_sides.h). A side whose listener or probe failed moves its
// data over SSH after one notice; a congestion-control failure ends the
// copy instead ("{E} could not apply --tcp-congestion {name}: …").
//
// Failures are values; a failure returned here ends the copy. Runs on the
// driver's thread; the probes run on threads owned by the pending set-ups.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "copy/copy_request.h"
#include "copy/remote_sides.h"
#include "report/transport_report.h"
#include "session/port_range.h"
#include "session/tcp_data_session.h"
#include "tune/copy_tuning.h"
#include "tune/tuning_cache.h"

namespace vez {

class RemoteSession;

// One remote side whose helper listens for data connections.
struct PendingSideDataPath {
  RemoteEndpointSpec spec;  // shares the side's state
  PendingDataPath pending;
};

struct CopyDataListeners {
  std::vector<PendingSideDataPath> pending;  // source side first
  std::optional<PortRange> ports;            // parsed --tcp-ports
};

// The listeners of every remote side (source, then destination), each asked
// on its side's control session. Nothing without a remote side or with
// --no-tcp. Fails with a bad --tcp-ports, or as copy_data_setup_failure
// decides for a listener that could not open. With VEZ_DEBUG prints "vez:
// TCP route probes started at {:.2}s" (seconds since `started`).
Result<CopyDataListeners> start_copy_data_listeners(
    const CopySides& sides, RemoteSession* source_control, RemoteSession* destination_control,
    const CopyRequest& request, std::chrono::steady_clock::time_point started);

// Waits for every pending probe and stores the selected paths. Returns
// whether every remote side moves its data over TCP (false without a
// remote side). With VEZ_DEBUG prints "vez: {E}: tcp data port {state}"
// per pending side and "vez: data transport setup complete at {:.2}s".
Result<bool> settle_copy_data_transport(CopyDataListeners listeners, const CopySides& sides,
                                        const CopyRequest& request,
                                        std::chrono::steady_clock::time_point started);

// The fate of a side's failed TCP data set-up: a congestion-control failure
// is returned under "{E} could not apply --tcp-congestion {name}" (rsync
// syntax: --vez-tcp-congestion); anything else leaves the side on SSH with
// the notice "vez: {E}: data over ssh{note}" (with -vv or VEZ_DEBUG "vez:
// {E}: data over ssh (TCP ports {first}-{last} not reachable: {error}{note})"),
// printed unless quiet without VEZ_DEBUG.
Status copy_data_setup_failure(const CopyRequest& request, const RemoteEndpointSpec& spec,
                               PortRange ports, Error error);

// The starting worker count of an automatic copy whose every remote side
// moves data over TCP: 16, or the worker limit when that is smaller.
uint64_t tcp_starting_workers(const CopyRequest& request);

// "ssh", "encrypted TCP" or "plaintext TCP", as the side's data travels.
std::string_view data_transport_name(const RemoteEndpointSpec& spec);

// The TCP statistics of the data connections of finished worker sessions,
// for the --stats block (format_tcp_lifetime_report). Worker threads add to
// it under `mutex`; the driver reads it after joining them.
struct TcpLifetimeLog {
  Mutex mutex;
  std::vector<TcpLifetimeRecord> records GUARDED_BY(mutex);
};

// Adds the statistics of `session`'s data connection, when it has one and
// is still usable; its path label is the session's endpoint text without
// the peer address. Call only with no reply outstanding.
void record_tcp_lifetimes(TcpLifetimeLog& log, RemoteSession& session);

// A side as the tuning history and cache key it: local, or the endpoint
// text with how its data travels now.
TuningEndpoint tuning_endpoint(const std::optional<RemoteEndpointSpec>& side);
// Fills the sides of the tuning start: both endpoints and whether a side is
// a remote SSH endpoint.
void describe_tuning_sides(const CopySides& sides, CopyTuningStartInputs& inputs);

// Records the probed data addresses of every remote side that listened
// ("tcp_preflight", source side first) in the tuning history.
void record_tuning_preflights(TuningHistory& history, const CopySides& sides);

// True when some remote side moves its data over SSH.
bool some_side_uses_ssh_data(const CopySides& sides);

}  // namespace vez
