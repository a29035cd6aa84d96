// One tuned transfer's run in the tuning history: the handle the copy
// driver (and the descriptor copy) opens when a transfer begins, describes
// the route with, asks for a starting worker count learned from earlier
// runs, feeds events (its own and the tune controller's), gives the
// recommended worker count at the end, and finishes with the outcome.
//
// Events are buffered (at most 4096 unwritten; more are dropped and counted
// as lost) and written in batches: when an event is offered and a second
// has passed since the last write, or more than 63 events wait. Endpoint
// names, routes, file systems, network fingerprints and addresses are
// stored only as BLAKE3 digests keyed with the database's identity key.
//
// Nothing is written, and the database is not even opened, until the run
// has something to record beyond its start and finish: an event of another
// kind, a route or a recommendation (or a caller needs the identity key or
// an earlier run's count). A run that has nothing to do therefore leaves
// no trace in the history.
//
// Failure: none reaches the caller. A history that cannot be opened records
// nothing more; a failed write keeps the events for the next attempt; both
// are reported as one line "vez: tuning history: {}" only when VEZ_DEBUG is
// set.
//
// Ownership: the handle is shared (the copy driver, the worker tuner and the
// tune controller hold copies); when the last copy goes, buffered events
// are written once more.
//
// Threads: every operation may be called from any thread holding a copy;
// one lock serialises them, so sequence numbers follow the order in which
// the lock was taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tune/tuning_cache.h"

namespace vez {

class TuningHistory;

// The route of a transfer. Every text but `mode` and the transports is a
// digest keyed with the database's identity key.
struct TuningRouteContext {
  std::string source_endpoint;
  std::string destination_endpoint;
  std::string source_transport;  // "Local", "Ssh", "EncryptedTcp", "PlaintextTcp"
  std::string destination_transport;
  std::string route;
  std::optional<std::string> source_filesystem;
  std::optional<std::string> destination_filesystem;
  std::string mode;
  std::optional<std::string> network;

  friend bool operator==(const TuningRouteContext&, const TuningRouteContext&) = default;
};

// A starting worker count found in an earlier run.
struct TuningStartHint {
  std::string matched;  // "filesystems" or "route"
  int64_t run = 0;
  uint32_t workers = 0;
  bool refine = false;  // that run's discovery was complete
};

// What the TCP preflight found for one endpoint.
struct TuningTcpCandidate {
  std::string address;          // the socket address text
  bool from_ssh_target = true;  // else an advertised remote interface
  uint64_t reported_speed_mbps = 0;
  std::optional<bool> reachable;
  bool selected = false;
};
struct TuningTcpPreflight {
  bool encrypted = false;
  std::optional<std::string> congestion_control;
  std::vector<TuningTcpCandidate> candidates;
};

// Starts a run whose elapsed times count from `started_at` and records
// "start" with `start_data` (written with the run's first write). Null when
// the history is off or its size setting is unusable.
std::shared_ptr<TuningHistory> start_tuning_history_run(
    std::chrono::steady_clock::time_point started_at, const nlohmann::json& start_data);

// Buffers one event of `kind`; may write a batch. Ignored after finishing.
void record_tuning_event(TuningHistory& history, std::string_view kind, nlohmann::json data);
// Writes buffered events now.
void flush_tuning_history_now(TuningHistory& history);

// BLAKE3 keyed with the identity key over label, a zero byte and value;
// 64 lowercase hex digits.
std::string history_identity_digest(TuningHistory& history, std::string_view label,
                                    std::string_view value);

// The route context of a transfer between two sides; the file-system
// identities are optional, `mode` is the caller's settings text.
TuningRouteContext build_tuning_route_context(TuningHistory& history, const TuningEndpoint& source,
                                              const TuningEndpoint& destination,
                                              const std::optional<std::string>& source_fs,
                                              const std::optional<std::string>& destination_fs,
                                              std::string_view mode);
// The same with an explicit network fingerprint (for tests).
TuningRouteContext build_tuning_route_context_with(
    TuningHistory& history, const TuningEndpoint& source, const TuningEndpoint& destination,
    const std::optional<std::string>& source_fs, const std::optional<std::string>& destination_fs,
    std::string_view mode, const std::optional<std::string>& fingerprint);

// The context as a JSON object (absent fields null).
nlohmann::json serialize_tuning_route_context(const TuningRouteContext& context);

// Makes `context` the run's route and writes it at once.
void set_tuning_history_route(TuningHistory& history, const TuningRouteContext& context);

// The newest successful eligible run of the same route, mode and file
// systems, else (only when `has_remote_side`) of the same route and mode.
// A remembered count above kMaxRememberedWorkers is ignored.
std::optional<TuningStartHint> tuning_history_starting_workers(TuningHistory& history,
                                                               const TuningRouteContext& context,
                                                               bool has_remote_side);
// {"matched", "refine", "run", "workers"}.
nlohmann::json tuning_start_event_json(const TuningStartHint& hint);

// The count this run recommends and whether its discovery was complete
// (read back by later runs as "refine"); a later call replaces them.
void set_tuning_history_recommendation(TuningHistory& history, uint64_t workers,
                                       bool discovery_complete);

// Records "tcp_preflight" for one remote endpoint.
void record_tuning_endpoint_event(TuningHistory& history, std::string_view role,
                                  std::string_view endpoint, const TuningTcpPreflight& preflight);

// Records "finish" and closes the run as "success" or "failed" with
// `summary` (a JSON object); eligible only for a success without lost
// events and with a recommendation. Then prunes the history. Once only.
void finish_tuning_history_run(TuningHistory& history, bool success, const nlohmann::json& summary);

// The run's row id (for tests and debug lines). Asking for it counts as
// something to record: the run's row and its buffered events are written
// now; 0 when the history cannot be used.
int64_t tuning_history_run_id(TuningHistory& history);

}  // namespace vez
