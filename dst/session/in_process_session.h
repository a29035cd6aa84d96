// InProcessSession: the RemoteSession of the local file layer, served
// inside this process.
//
// Instead of writing a frame, a send serves the request at once through
// handle_worker_request and keeps the reply in a queue until the caller
// reads it. The session applies the request rules a helper applies to its
// connections and gives its refusals as Err replies with the helper's
// texts; only breaches of the session's own discipline fail the send itself
// ("only range writes are valid during streaming writes", "only stop and
// shrink requests are valid during a read stream", "read stream limit
// cannot increase"). Read streams are served lazily, one block per read;
// the replies of streaming writes are folded as they are served, so
// fence_streaming_writes sends nothing and finish_streaming_writes compares
// the count alone ("streaming write completion count mismatch").
//
// The session owns its WorkerSessionState and releases it when destroyed.
// It is used by one thread; all serving happens on that thread (a scan's
// producer runs its own threads inside scan_tree).
#pragma once

#include <memory>

#include "session/remote_session.h"

namespace vez {

class ObservationRegistry;
struct WorkerSessionState;

class InProcessSession final : public RemoteSession {
 public:
  // `state` is already initialised for `kind` (roots registered, destination
  // root installed, stream ticket bound). `serving_registry` (the state's own
  // registry when null) is reported as the session's telemetry source: the
  // first observe_worker enables it and registers it with the copy's
  // observations as "source worker N" or "destination worker N".
  InProcessSession(std::unique_ptr<WorkerSessionState> state, ConnectionKind kind,
                   std::shared_ptr<ObservationRegistry> serving_registry = nullptr);
  ~InProcessSession() override;

  Status observe_worker(TransferObservations& observations, std::shared_ptr<ObservedActor> actor,
                        bool source_role, uint64_t worker_index) override;
  Result<std::optional<std::vector<uint8_t>>> send_request_returning_buffer(
      WireRequest request) override;
  Result<WireResponse> read_response() override;
  Result<TimedResponse> read_response_timed() override;
  Status begin_streaming_writes() override;
  Status check_streaming_writes() override;
  Status fence_streaming_writes() override;
  Status finish_streaming_writes(uint64_t expected_replies,
                                std::optional<Error> caller_error) override;
  bool transport_failed() const override { return false; }
  bool is_remote() const override { return false; }
  std::optional<uint64_t> data_socket_rtt_us() override { return std::nullopt; }
  std::optional<TransportSample> transport_stats_sample() override { return std::nullopt; }
  Status scan_tree(const ScanTreeRequest& request, const ScanSinks& sinks) override;
  Status native_remove(const req::NativeRemove& request, const NativeRemoveSinks& sinks) override;

  // The served state, for the worker set-up that owns this session.
  WorkerSessionState& worker_state();
  ConnectionKind connection_kind() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vez
