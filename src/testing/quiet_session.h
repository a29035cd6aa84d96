// A base for the unit tests' fake sessions: every call of RemoteSession but
// sending a request and reading its reply answers at once and does nothing
// (no observation, no streaming writes, no scans or removals, a transport
// that never fails, no TCP statistics). A fake overrides what it observes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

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

// Answers every read with the next scripted reply ("no pending response"
// when none is left) and records the tag of every request sent. Its
// transport reports failure once `fail_transport_after` reads were made
// (never while negative); it is remote when `remote` says so.
class ScriptedReplySession final : public QuietSession {
 public:
  ScriptedReplySession() = default;
  explicit ScriptedReplySession(std::vector<WireResponse> scripted)
      : replies(std::make_move_iterator(scripted.begin()),
                std::make_move_iterator(scripted.end())) {}

  Result<std::optional<std::vector<uint8_t>>> send_request_returning_buffer(
      WireRequest request) override {
    sent.push_back(wire_tag(request));
    return std::optional<std::vector<uint8_t>>();
  }
  Result<WireResponse> read_response() override {
    ++reads;
    if (replies.empty()) return fail("no pending response");
    Result<WireResponse> r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  bool transport_failed() const override {
    return fail_transport_after >= 0 && reads >= fail_transport_after;
  }
  bool is_remote() const override { return remote; }
  size_t left() const { return replies.size(); }

  std::deque<Result<WireResponse>> replies;
  std::vector<uint32_t> sent;
  int reads = 0;
  int fail_transport_after = -1;
  bool remote = false;
};

}  // namespace vez::testing
