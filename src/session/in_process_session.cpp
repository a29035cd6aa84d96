/*
 * Serves worker requests inside this process, with no wire between caller and worker. Each sent
 * request is handled at once by the worker dispatch against the session's WorkerSessionState, and
 * its answer is queued in a deque that read_response drains in order. An open read stream is kept
 * as an offset window, and read_response makes its blocks one per call once the queue is empty,
 * then one ReadStreamDone. Between begin_streaming_writes and finish_streaming_writes, replies are
 * folded into a StreamingWriteFold instead of queued. Once observe_worker has supplied an actor,
 * an observation guard brackets each send and read.
 */
#include "session/in_process_session.h"

#include <fmt/format.h>

#include <deque>

#include "observe/observations.h"
#include "platform/platform.h"
#include "report/observation_report.h"
#include "session/local_scan.h"
#include "wire/request_classes.h"
#include "wire/validators.h"
#include "worker/worker_dispatch.h"
#include "worker/worker_state.h"

namespace vez {

struct InProcessSession::Impl {
  std::unique_ptr<WorkerSessionState> state;
  ConnectionKind kind = ConnectionKind::kControl;
  std::shared_ptr<ObservationRegistry> registry;

  // Answers in the order their requests were served. read_response returns these before any stream
  // block, so the Ok for a ReadStream comes before its first block.
  std::deque<WireResponse> pending;

  // The active read stream: the accepted request, the next offset, the
  // offset at which it stops, and whether ReadStreamDone was returned.
  std::optional<req::ReadStream> stream;
  uint64_t position = 0;
  uint64_t limit = 0;
  bool done_sent = false;

  // Present only while streaming writes are active. While it is set, serve folds each reply into
  // it instead of queueing.
  std::optional<StreamingWriteFold> streaming;

  std::shared_ptr<ObservedActor> actor;
  bool source_role = false;

  // With no actor, no guard is made. A send maps to SourceRequest or DestinationSend by role, and
  // a read maps to SourceResponse or DestinationAck.
  ObservationGuard enter(bool sending) const {
    if (!actor) return {};
    ActorState s = sending ? (source_role ? ActorState::kSourceRequest
                                          : ActorState::kDestinationSend)
                           : (source_role ? ActorState::kSourceResponse
                                          : ActorState::kDestinationAck);
    return observe_enter_operation(actor, s);
  }

  void queue_err(std::string_view text) { pending.push_back(resp::Err{std::string(text)}); }

  // Serves `request`, queueing or folding what it answers. Fails only for
  // breaches of the session's own discipline.
  Status serve(WireRequest& request);
};

namespace {

constexpr uint32_t kTagWriteRange = kRequestTag<req::WriteRange>;
constexpr uint32_t kTagStopReadStream = kRequestTag<req::StopReadStream>;
constexpr uint32_t kTagShrinkReadStream = kRequestTag<req::ShrinkReadStream>;
constexpr uint32_t kTagAdmitMapping = kRequestTag<req::AdmitMapping>;

}  // namespace

Status InProcessSession::Impl::serve(WireRequest& request) {
  const uint32_t tag = wire_tag(request);
  // Breaches of stream discipline fail the call itself. Kind mismatches below only queue an Err,
  // which the caller reads like any other answer.
  if (streaming && tag != kTagWriteRange) {
    return fail("only range writes are valid during streaming writes");
  }
  // While a read stream is open, only Stop and Shrink are accepted. Anything else fails, a second
  // ReadStream included.
  if (stream && tag != kTagStopReadStream && tag != kTagShrinkReadStream) {
    return fail(std::string(kOnlyStreamControl));
  }
  // Mapping admission belongs to restricted receivers, which are never in
  // process; the file layer refuses it like any request it does not serve.
  if (kind != ConnectionKind::kControl && is_control_only_request(tag) &&
      tag != kTagAdmitMapping) {
    queue_err(kControlOnlyRequest);
    return {};
  }
  if (kind == ConnectionKind::kSourceWorker && !is_source_worker_request(tag)) {
    queue_err(kNotForSourceWorker);
    return {};
  }
  // Opening only records the window and queues Ok; no data is read here. For example, start 0 and
  // end 100 give position 0 and limit 100.
  if (auto* open = std::get_if<req::ReadStream>(&request)) {
    if (kind != ConnectionKind::kSourceWorker) {
      queue_err("read stream requires an idle source worker");
      return {};
    }
    if (auto checked = check_read_stream_request(*open); !checked) {
      queue_err(checked.error().to_string());
      return {};
    }
    position = open->start;
    limit = open->end;
    done_sent = false;
    stream = std::move(*open);
    pending.push_back(resp::Ok{});
    return {};
  }
  if (std::holds_alternative<req::StopReadStream>(request)) {
    if (!stream) {
      queue_err(kNoReadStream);
      return {};
    }
    stream.reset();
    // If read_response already returned ReadStreamDone, stopping adds nothing. Otherwise Done is
    // queued, so the caller still sees exactly one per stream.
    if (!done_sent) pending.push_back(resp::ReadStreamDone{});
    return {};
  }
  if (auto* shrink = std::get_if<req::ShrinkReadStream>(&request)) {
    if (!stream) {
      queue_err(kNoReadStream);
      return {};
    }
    // The limit may only go down. Shrink queues no reply. A new end below position stops further
    // blocks at once, since position < limit no longer holds.
    if (shrink->new_end > limit) return fail(std::string(kReadStreamLimitIncrease));
    limit = shrink->new_end;
    return {};
  }
  // All other requests go to the worker dispatch.
  WireResponse reply = handle_worker_request(*state, request);
  if (streaming) {
    accumulate_streaming_write_reply(*streaming, reply);
  } else {
    pending.push_back(std::move(reply));
  }
  return {};
}

InProcessSession::InProcessSession(std::unique_ptr<WorkerSessionState> state, ConnectionKind kind,
                                   std::shared_ptr<ObservationRegistry> serving_registry)
    : impl_(std::make_unique<Impl>()) {
  impl_->state = std::move(state);
  impl_->kind = kind;
  // With no registry given, the worker state's own registry is used, created if absent, so the
  // session and the state share it.
  if (!serving_registry) {
    if (!impl_->state->observations) impl_->state->observations = make_observation_registry();
    serving_registry = impl_->state->observations;
  }
  impl_->registry = std::move(serving_registry);
}

InProcessSession::~InProcessSession() = default;

WorkerSessionState& InProcessSession::worker_state() { return *impl_->state; }
ConnectionKind InProcessSession::connection_kind() const { return impl_->kind; }

Status InProcessSession::observe_worker(TransferObservations& observations,
                                        std::shared_ptr<ObservedActor> actor, bool source_role,
                                        uint64_t worker_index) {
  // Observation is enabled and the endpoint registered only on the first call. Later calls only
  // replace the actor and the role.
  if (!impl_->actor) {
    enable_observation(*impl_->registry);
    observe_local_endpoint(
        observations,
        fmt::format("{} worker {}", source_role ? "source" : "destination", worker_index),
        impl_->registry);
  }
  impl_->actor = std::move(actor);
  impl_->source_role = source_role;
  return {};
}

Result<std::optional<std::vector<uint8_t>>> InProcessSession::send_request_returning_buffer(
    WireRequest request) {
  auto guard = impl_->enter(true);
  VEZ_TRY(impl_->serve(request));
  // For a range write, the request's data buffer is handed back to the caller after serving. For
  // any other request the optional is empty.
  if (auto* write = std::get_if<req::WriteRange>(&request)) {
    return std::optional<std::vector<uint8_t>>(write->data.take_owned());
  }
  return std::optional<std::vector<uint8_t>>();
}

Result<WireResponse> InProcessSession::read_response() {
  Impl& s = *impl_;
  auto guard = s.enter(false);
  if (!s.pending.empty()) {
    WireResponse reply = std::move(s.pending.front());
    s.pending.pop_front();
    return reply;
  }
  // Each call reads one block from the current position. Position advances by the block's size,
  // while an error or an empty block jumps it to the stream's end, which ends production. For
  // example, with window 0 to 100 and a 64-byte block, position becomes 64.
  if (s.stream && s.position < s.limit) {
    req::ReadStream at = *s.stream;
    at.start = s.position;
    WireRequest block = read_stream_block_request(at);
    WireResponse reply = handle_worker_request(*s.state, block);
    const auto* data = std::get_if<resp::Block>(&reply);
    s.position = data && !data->data.empty() ? s.position + data->data.size() : s.stream->end;
    return reply;
  }
  // Once position reaches limit, one ReadStreamDone is returned. The stream stays open until
  // StopReadStream.
  if (s.stream && !s.done_sent) {
    s.done_sent = true;
    return WireResponse(resp::ReadStreamDone{});
  }
  // Reading when nothing is queued and no stream remains is a caller error.
  return fail("no pending response");
}

Result<TimedResponse> InProcessSession::read_response_timed() {
  const uint64_t started = platform::monotonic_nanos();
  VEZ_TRY(WireResponse reply, read_response());
  const uint64_t ended = platform::monotonic_nanos();
  // If the clock did not advance, the elapsed time is 0.
  return TimedResponse{std::move(reply), ended > started ? ended - started : 0};
}

Status InProcessSession::begin_streaming_writes() {
  // Streaming needs an idle connection: no queued replies, no fold and no read stream.
  if (!impl_->pending.empty() || impl_->streaming || impl_->stream) {
    return fail("streaming writes require an idle connection");
  }
  impl_->streaming.emplace();
  return {};
}

Status InProcessSession::check_streaming_writes() {
  if (!impl_->streaming) return fail(std::string(kNoStreamingWrites));
  if (std::holds_alternative<std::monostate>(impl_->streaming->status)) return {};
  return fail(streaming_write_status_error(impl_->streaming->status));
}

// Replies are folded as each write is served, so a fence has nothing to wait for; it only checks
// that the mode is active.
Status InProcessSession::fence_streaming_writes() {
  if (!impl_->streaming) return fail(std::string(kNoStreamingWrites));
  return {};
}

Status InProcessSession::finish_streaming_writes(uint64_t expected_replies,
                                                 std::optional<Error> caller_error) {
  auto guard = impl_->enter(false);
  // The exchange leaves streaming mode before any check, so even a failing finish ends it.
  std::optional<StreamingWriteFold> fold = std::exchange(impl_->streaming, std::nullopt);
  if (!fold) return fail(std::string(kNoStreamingWrites));
  // A caller error takes precedence over a count mismatch and over the folded status.
  if (caller_error) return fail(std::move(*caller_error));
  if (fold->replies != expected_replies) {
    return fail("streaming write completion count mismatch");
  }
  if (std::holds_alternative<std::monostate>(fold->status)) return {};
  return fail(streaming_write_status_error(fold->status));
}

Status InProcessSession::scan_tree(const ScanTreeRequest& request, const ScanSinks& sinks) {
  return run_local_scan(*impl_->state, request, sinks);
}

Status InProcessSession::native_remove(const req::NativeRemove& request,
                                       const NativeRemoveSinks& sinks) {
  if (impl_->kind != ConnectionKind::kControl) {
    return fail(std::string(kNativeRemovalControlOnly));
  }
  return run_native_removal(request, sinks);
}

}  // namespace vez
