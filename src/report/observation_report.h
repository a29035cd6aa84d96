// Worker observation of one copy, on the coordinating side: the samples of
// the coordinator's own copy workers and of every worker session (in the
// process or on a remote helper), turned into an ObservationReport with a
// multi-line text summary (shown on standard error at the end of a copy)
// and a JSON form (the "activity" member of "progress" records). Each
// report compares every sample with the one the previous report used
// (interval figures) and with the first one (cumulative figures).
//
// How to use: the progress reporter owns one TransferObservations per
// copy. The copy entry calls start_transfer_observation; each copy worker
// registers its actor ("worker") in `registry()` once observation has
// started; an in-process session calls observe_local_endpoint, a remote
// session sample_local_tcp_connections, the first time a worker observes
// it; a remote session's response reader hands every TransportStats sample
// to record_peer_observation. The progress reporter calls
// render_observation_text.
//
// Nothing here fails: missing data shows as null, empty lists, "unknown",
// "no worker activity" or "no observed operation"; samples beyond the
// limits (identifier over 96 bytes, over 64 actors, a state over 17, a
// role over 32 bytes) are dropped silently.
//
// Threads: any thread may call any function. Reports are serialised by the
// progress reporter. Lock order: baseline, endpoints (one peer lock at a
// time inside), last_reported, first_cpu.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "observe/observations.h"
#include "wire/records.h"

namespace vez {

// The samples one remote session received from its helper.
class PeerObservation {
 public:
  explicit PeerObservation(ObservationClock clock = observation_monotonic_nanos) : clock_(clock) {}

  // The session's own data socket statistics, as last sampled by it.
  void set_local_tcp(std::optional<TcpSocketStats> stats);

 private:
  friend class TransferObservations;
  friend void record_peer_observation(PeerObservation& peer, ServerSnapshot sample);
  ObservationClock clock_;
  Mutex first_mutex_;
  std::optional<ServerSnapshot> first_ GUARDED_BY(first_mutex_);
  Mutex latest_mutex_;
  std::optional<std::pair<uint64_t, ServerSnapshot>> latest_
      GUARDED_BY(latest_mutex_);  // (arrival, sample)
  Mutex local_tcp_mutex_;
  std::optional<TcpSocketStats> local_tcp_ GUARDED_BY(local_tcp_mutex_);
};

// Stores `sample` (the first one is kept as the base of cumulative
// figures); `sample.tcp` holds the helper's statistics of its end of the
// connection. Samples beyond the limits are dropped.
void record_peer_observation(PeerObservation& peer, ServerSnapshot sample);

// Samples the live data socket of a session; nullopt when the connection
// is gone or the query fails.
using DataSocketSampler = std::function<std::optional<TcpSocketStats>()>;

struct ActorReport {
  std::string role;
  std::string state_at_sample;
  uint64_t observed_ns = 0;
  std::map<std::string, double> fractions;
  std::map<std::string, uint64_t> bytes;
  std::optional<CpuTimes> helper_cpu;
};

struct TcpCounterDelta {
  std::optional<uint64_t> bytes_sent, retransmissions, busy_time_us, receive_window_limited_us,
      send_buffer_limited_us;
};

struct EndpointReport {
  std::string label;
  std::optional<uint64_t> sample_age_ms;
  std::optional<std::string> process;
  std::optional<uint64_t> elapsed_ms;
  std::vector<ActorReport> actors;
  std::vector<ActorReport> cumulative_actors;
  std::optional<TcpSocketStats> tcp;
  std::optional<TcpCounterDelta> tcp_delta;
  std::optional<TcpSocketStats> peer_tcp;
  std::optional<TcpCounterDelta> peer_tcp_delta;
};

struct ProcessReport {
  std::string process;
  bool local = false;
  uint64_t sample_age_ms = 0;
  std::optional<uint64_t> elapsed_ms;
  std::optional<CpuTimes> cpu;
  std::optional<CpuTimes> cumulative_cpu;
};

struct WorkerSummary {
  uint64_t observed = 0, active = 0, awaiting_work = 0, parked = 0;
  uint64_t observed_ns = 0, parked_ns = 0;
  std::map<std::string, double> fractions;
  uint64_t cumulative_observed_ns = 0;  // text summary only
  uint64_t cumulative_parked_ns = 0;
  std::map<std::string, double> cumulative_fractions;
};

struct ObservationReport {
  std::string summary;  // lines joined by "\n", no final newline
  std::vector<ProcessReport> processes;
  std::vector<EndpointReport> endpoints;
  uint64_t elapsed_ms = 0;
  WorkerSummary workers;
};

class TransferObservations {
 public:
  explicit TransferObservations(ObservationClock clock = observation_monotonic_nanos);
  ~TransferObservations();

  // The coordinator's workers and small-copy path register here ("worker").
  ObservationRegistry& registry() { return *registry_; }
  bool started() const { return started_.load(std::memory_order_acquire); }
  bool report_at_end() const { return report_at_end_.load(std::memory_order_acquire); }
  void set_report_at_end(bool on) { report_at_end_.store(on, std::memory_order_release); }
  // Set when a session's telemetry request failed; later sessions ask none.
  bool telemetry_failed() const { return telemetry_failed_.load(std::memory_order_acquire); }
  void set_telemetry_failed() { telemetry_failed_.store(true, std::memory_order_release); }

  void start();
  void add_local_endpoint(std::string label, std::shared_ptr<ObservationRegistry> session);
  void add_remote_endpoint(std::string label, std::shared_ptr<PeerObservation> peer,
                           DataSocketSampler sampler);
  ObservationReport render();

 private:
  struct Endpoint;
  EndpointReport endpoint_report(
      Endpoint& endpoint,
      std::map<std::string, std::tuple<uint64_t, uint64_t, std::optional<CpuTimes>>>& latest,
      std::map<std::string, std::pair<uint64_t, CpuTimes>>& candidates);

  ObservationClock clock_;
  std::shared_ptr<ObservationRegistry> registry_;
  std::atomic<bool> started_{false};
  std::atomic<bool> report_at_end_{false};
  std::atomic<bool> telemetry_failed_{false};
  Mutex baseline_mutex_;
  std::optional<ServerSnapshot> baseline_ GUARDED_BY(baseline_mutex_);
  Mutex endpoints_mutex_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_ GUARDED_BY(endpoints_mutex_);
  Mutex last_reported_mutex_;
  std::map<std::string, std::pair<uint64_t, CpuTimes>> last_reported_
      GUARDED_BY(last_reported_mutex_);
  Mutex first_cpu_mutex_;
  std::map<std::string, CpuTimes> first_cpu_ GUARDED_BY(first_cpu_mutex_);
};

// Marks observation started, enables the registry and takes the baseline.
inline void start_transfer_observation(TransferObservations& observations) { observations.start(); }
// An in-process session, after it enabled observation on its registry.
inline void observe_local_endpoint(TransferObservations& observations, std::string label,
                                   std::shared_ptr<ObservationRegistry> session) {
  observations.add_local_endpoint(std::move(label), std::move(session));
}
// A remote session: samples its data socket once (when `sampler` is set)
// and registers it.
inline void sample_local_tcp_connections(TransferObservations& observations, std::string label,
                                         std::shared_ptr<PeerObservation> peer,
                                         DataSocketSampler sampler) {
  observations.add_remote_endpoint(std::move(label), std::move(peer), std::move(sampler));
}
inline ObservationReport render_observation_text(TransferObservations& observations) {
  return observations.render();
}

// Shares of at least 1%, largest first (ties by name), as "source read 75%,
// hashing 25%"; the empty text when none qualifies.
std::string format_state_shares(const std::map<std::string, double>& shares);
// One report per actor of `current`, compared position by position with
// `base` (whole counters without a base actor).
std::vector<ActorReport> collect_observation_records(const ServerSnapshot& current,
                                                     const ServerSnapshot* base);
// The difference of the five counters present in both (0 when negative).
TcpCounterDelta tcp_counter_delta(const TcpSocketStats& newer, const TcpSocketStats& older);

// The JSON forms; absent values are null.
nlohmann::json observation_activity_json(const ObservationReport& report);
nlohmann::json tcp_socket_stats_json(const TcpSocketStats& stats);

}  // namespace vez
