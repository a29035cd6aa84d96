// A base for the unit tests' fake sessions: every call of RemoteSession but
// sending a request and reading its reply answers at once and does nothing
// (no observation, no streaming writes, no scans or removals, a transport
// that never fails, no TCP statistics). A fake overrides what it observes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "session/remote_session.h"

namespace vez::testing {

class QuietSession : public RemoteSession {
 public:
  Status observe_worker(TransferObservations&, std::shared_ptr<ObservedActor>, bool,
                        uint64_t) override {
    return {};
  }
  Result<TimedResponse> read_response_timed() override {
    VEZ_TRY(WireResponse r, read_response());
    return TimedResponse{std::move(r), 0};
  }
  Status begin_streaming_writes() override { return {}; }
  Status check_streaming_writes() override { return {}; }
  Status fence_streaming_writes() override { return {}; }
  Status finish_streaming_writes(uint64_t, std::optional<Error>) override { return {}; }
  bool transport_failed() const override { return false; }
  bool is_remote() const override { return false; }
  std::optional<uint64_t> data_socket_rtt_us() override { return std::nullopt; }
  std::optional<TransportSample> transport_stats_sample() override { return std::nullopt; }
  Status scan_tree(const ScanTreeRequest&, const ScanSinks&) override { return {}; }
  Status native_remove(const req::NativeRemove&, const NativeRemoveSinks&) override { return {}; }
};

}  // namespace vez::testing
