// A remote session keeps requests and replies in step across two threads.
// The owner writes frames and takes replies from a bounded queue; the
// response reader decodes replies ahead of it, so requests can be
// pipelined while at most queue-depth decoded replies wait in memory. The
// queue is the only channel between the threads, and it has exactly one
// consumer at any time: the owner, or the write reply reader while
// streaming writes are active. Because replies arrive strictly in request
// order, a reply can only be matched to its request by position; anything
// that takes a reply out of the queue without consuming exactly its own
// (a TransportStats answer that came after its waiter gave up) would shift
// every later match, so such late answers are counted and discarded when
// they arrive.
#include "session/remote_connection.h"

#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <variant>

#include "base/bounded_channel.h"
#include "base/mutex.h"
#include "base/text.h"
#include "observe/observations.h"
#include "output/output.h"
#include "platform/network.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "report/observation_report.h"
#include "report/tcp_stats.h"
#include "wire/frame.h"
#include "wire/response_text.h"
#include "wire/wire_error.h"

namespace vez {
namespace {

// How long transport_stats_sample waits for a TransportStats answer, 2 s, before it counts the
// answer as abandoned; set_stats_wait_for_testing changes it per session.
constexpr uint64_t kStatsWaitNs = 2'000'000'000;
// The write reply reader wakes this often, 50 ms, to look at its stop flag and the stall watch
// even when no reply came.
constexpr uint64_t kWriteReaderPollNs = 50'000'000;
// When either phrase appears in an error's text, explain_remote_exit keeps that error instead of
// replacing it with the helper's exit status.
constexpr std::string_view kPreambleFailure = "wire preamble protocol error";
constexpr std::string_view kIdentityMismatch = "build identity mismatch";

// One element of the reply queue.
struct ResponseItem {
  // Either the decoded reply or the error that ended the reader; first_byte_ns is the monotonic
  // time of the reply's first byte, 0 for errors, and feeds read_response_timed.
  std::variant<DecodedResponse, Error> value;
  uint64_t first_byte_ns = 0;
};

using ReplyQueue = BoundedChannel<ResponseItem>;

// The receiving end; dropping it tells the reader to stop.
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyQueue> queue) : queue_(std::move(queue)) {}
  // A moved-from receiver has a null queue, so only the last owner closes it; this is what lets
  // the receiver move between the owner and the write reply reader without stopping the response
  // reader.
  ~ReplyReceiver() {
    if (queue_) queue_->close_receiver();
  }
  ReplyReceiver(ReplyReceiver&&) = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = default;
  ReplyQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<ReplyQueue> queue_;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The deadline is absolute, so take_reply's repeated pops share one limit; nullopt means wait
// without a limit.
Deadline after_ns(uint64_t ns) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
}

bool is_solicited_stats(const WireResponse& reply) {
  const auto* stats = std::get_if<resp::TransportStats>(&reply);
  // Only answers to GetTransportStats requests are solicited; the reader drops unasked samples
  // before they reach the queue.
  return stats && stats->reply->solicited;
}

// Takes the next item, first discarding the solicited TransportStats
// answers whose waiters gave up (`abandoned` of them).
ChannelPop take_reply(ReplyReceiver& receiver, ResponseItem& out, Deadline deadline,
                      std::atomic<uint64_t>& abandoned) {
  // Example: abandoned is 1 and the queue holds a late stats answer, then a write reply. The first
  // pop discards the stats answer and lowers the count to 0; the second pop returns the write
  // reply.
  for (;;) {
    ChannelPop status =
        deadline ? receiver.queue().pop_until(out, *deadline) : receiver.queue().pop(out);
    if (status != ChannelPop::kItem) return status;
    auto* decoded = std::get_if<DecodedResponse>(&out.value);
    // Because replies keep request order, the first solicited stats answer seen while the count is
    // positive is always the one whose waiter gave up, even if a new stats request is pending.
    if (decoded && abandoned.load() > 0 && is_solicited_stats(decoded->message)) {
      abandoned.fetch_sub(1);
      continue;
    }
    return status;
  }
}

// The stall limit of one TCP data connection, shared by the owner and the
// write reply reader.
struct StallWatch {
  int socket = -1;
  uint64_t limit_ns = 0;
  std::function<void(const Error&)> on_stall;
  std::atomic<bool> reported{false};

  // How long one wait for a reply sleeps before it looks again.
  uint64_t poll_ns() const { return std::clamp<uint64_t>(limit_ns / 4, 10'000'000, 1'000'000'000); }
  // True when a wait that began at `since` has lasted the limit and the
  // peer has sent nothing, not even an acknowledgement, for as long.
  bool stalled(uint64_t since) const {
    // The now < since guard keeps the unsigned subtraction from wrapping.
    const uint64_t now = platform::monotonic_nanos();
    if (now < since || now - since < limit_ns) return false;
    std::optional<uint64_t> silence = platform::tcp_peer_silence_ms(socket);
    // Example with a 30 s limit after 31 s of waiting: a silence of 29 000 ms is 2.9e10 ns, below
    // 3e10, so a recent ack keeps the connection alive; 30 000 ms meets the limit. A silence that
    // cannot be read never counts as a stall.
    return silence && *silence * 1'000'000 >= limit_ns;
  }
  void report(const Error& error) {
    // The exchange lets on_stall run once even when the owner and the write reply reader both
    // report.
    if (on_stall && !reported.exchange(true)) on_stall(error);
  }
  // Declares the connection dead: the socket is shut down (the response
  // reader ends, a blocked send fails) and the cause is reported.
  Error declare_dead() {
    // The limit is rounded up to whole seconds: 1.5e9 ns reads as 2 s.
    Error error =
        Error::io(ErrorKind::kTimedOut, fmt::format("no byte for {} s with a request outstanding",
                                                    (limit_ns + 999'999'999) / 1'000'000'000));
    {
      MutexLock lock(mu);
      // Only the first declared cause is kept; a later call still shuts the socket down and
      // returns its own error, but its report does nothing.
      if (!dead) dead = error;
    }
    ::shutdown(socket, SHUT_RDWR);
    report(error);
    return error;
  }
  // Why the connection was declared dead, if it was: the failures that
  // follow the shutdown (a broken pipe, an end of stream) say this instead.
  std::optional<Error> declared() {
    MutexLock lock(mu);
    return dead;
  }

  // Guards dead, which either thread may write through declare_dead and read through declared.
  Mutex mu;
  std::optional<Error> dead GUARDED_BY(mu);
};

// Decodes frames ahead of the owner and pushes each reply with its first-byte time. The first
// reply must be a HelloOk with this build's identity; TransportStats observations go to the peer
// record. A closed receiver makes a push fail, which ends the loop.
void run_response_reader(std::unique_ptr<ByteReader> stream, std::shared_ptr<ReplyQueue> queue,
                         std::shared_ptr<PeerObservation> peer) {
  FrameReader reader(std::move(stream));
  bool first = true;
  for (;;) {
    // A stream that ends between frames closes the queue without an error
    // item: the reader stopped, and the session words that from the
    // helper's exit.
    Result<bool> more = reader.wait_next_frame();
    // A false result is a clean end between frames; a failure of the wait takes the same path as a
    // failed read below.
    if (more && !*more) break;
    Result<ReceivedResponse> received =
        more ? reader.read_response() : Result<ReceivedResponse>(fail(more.error()));
    if (!received) {
      // The error is the last item the queue gets; whether or not the push succeeds, the reader
      // stops.
      queue->push(ResponseItem{std::move(received.error()), 0});
      break;
    }
    const uint64_t at = received->first_byte_ns;
    WireResponse& reply = received->decoded.message;
    if (first) {
      first = false;
      const auto* ok = std::get_if<resp::HelloOk>(&reply);
      // The first reply is queued even when it is not a matching HelloOk, so await_hello_ok can
      // report it; the reader then stops, and nothing after a failed handshake reaches the queue.
      const bool proceed = ok && ok->identity == kBuildIdentity;
      if (!queue->push(ResponseItem{std::move(received->decoded), at}) || !proceed) break;
      // The larger frame limit applies only after an accepted handshake.
      reader.raise_frame_limit();
      continue;
    }
    if (auto* stats = std::get_if<resp::TransportStats>(&reply)) {
      if (stats->reply->observation) {
        ServerSnapshot sample = *stats->reply->observation;
        // The observation is recorded with the TCP figures of the same reply folded in.
        sample.tcp = stats->reply->tcp;
        record_peer_observation(*peer, std::move(sample));
      }
      // An unasked sample never answers a request.
      if (!stats->reply->solicited) continue;
    }
    if (!queue->push(ResponseItem{std::move(received->decoded), at})) break;
  }
  // Closing the sending side lets a waiting pop end with kClosed instead of blocking.
  queue->close_sender();
}

// Formats e.g. "exit status: 255", or for a signalled child "signal: 15 (SIGTERM)", falling back
// to the number when the signal has no abbreviation.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
  }
  return fmt::format("wait status: {}", status);
}

// The last cause in the chain, or nullptr when the chain is empty.
const ErrorCause* innermost(const Error& error) {
  return error.chain().empty() ? nullptr : &error.chain().back();
}

// The session's view of streaming writes, shared with the write reply
// reader.
struct StreamingShared {
  Mutex mu;
  StreamingWriteFold fold GUARDED_BY(mu);
  // Set by the owner to make the reader return at its next poll instead of waiting for
  // WriteStreamDone.
  std::atomic<bool> stop{false};
  // While this holds the receiver the session's own receiver is empty, so recv fails instead of
  // racing the reader for replies.
  std::optional<ReplyReceiver> receiver;  // the reader's while it runs
};

void run_write_reply_reader(std::shared_ptr<StreamingShared> shared,
                            std::shared_ptr<std::atomic<uint64_t>> abandoned,
                            std::shared_ptr<StallWatch> watch) {
  // This reference points into shared->receiver, which join_write_reply_reader takes back only
  // after the thread has been joined.
  ReplyReceiver& receiver = *shared->receiver;
  auto transport_failure = [&](std::string text) {
    MutexLock lock(shared->mu);
    shared->fold.status = StreamingTransportFailure{std::move(text)};
  };
  // Reset on every item, so a stall is measured from the last reply rather than from the start of
  // streaming.
  uint64_t waiting_since = platform::monotonic_nanos();
  while (!shared->stop.load()) {
    ResponseItem item;
    ChannelPop status =
        take_reply(receiver, item, after_ns(kWriteReaderPollNs), *abandoned);
    // A timeout only means 50 ms passed; stalled judges the whole wait since the last item.
    if (status == ChannelPop::kTimedOut) {
      if (watch && watch->stalled(waiting_since)) {
        transport_failure(watch->declare_dead().to_string());
        return;
      }
      continue;
    }
    waiting_since = platform::monotonic_nanos();
    // A closed queue or an error item leaves no way to match further replies, so the fold records
    // a transport failure and the reader ends.
    if (status == ChannelPop::kClosed) {
      transport_failure("streaming response reader stopped");
      return;
    }
    if (auto* error = std::get_if<Error>(&item.value)) {
      transport_failure(error->to_string());
      return;
    }
    auto& decoded = std::get<DecodedResponse>(item.value);
    // WriteStreamDone ends the reader with completed set; the reply count it is checked against
    // comes from the accumulated fold.
    if (std::holds_alternative<resp::WriteStreamDone>(decoded.message)) {
      MutexLock lock(shared->mu);
      shared->fold.completed = true;
      return;
    }
    // The lock spans the accumulation so check_streaming_writes never sees a half-updated fold.
    MutexLock lock(shared->mu);
    accumulate_streaming_write_reply(shared->fold, decoded.message);
  }
}

}  // namespace

struct RemoteConnectionSession::Impl {
  // Declared first, released last: after the child was reaped.
  std::shared_ptr<const void> keep_alive;
  std::unique_ptr<FrameWriter> writer;
  std::optional<ReplyReceiver> receiver;
  platform::Thread reader;
  std::string endpoint;
  // -1 when there is no child to reap; child_status caches the waitpid status so the child is
  // reaped once, here or in explain_remote_exit.
  pid_t child = -1;
  std::optional<int> child_status;
  platform::UniqueFd session_socket;
  int tcp_socket = -1;
  // Turns an ssh exit of 255 into a kMultiplexedSshSession error.
  bool multiplexed_client = false;
  // A pooled session leaves the ssh child and its sockets to the pool on destruction.
  bool pooled = false;
  // Once set it is never cleared: the destructor sends no Shutdown and transport_failed reports
  // true.
  bool failed = false;
  // Set by the response reader when the connection's far side closed it.
  std::shared_ptr<std::atomic<bool>> reader_ended = std::make_shared<std::atomic<bool>>(false);
  std::optional<HelperHandshake> handshake;

  std::shared_ptr<ObservedActor> actor;
  bool source_role = false;
  std::shared_ptr<PeerObservation> peer = std::make_shared<PeerObservation>();
  // Shared with the write reply reader, since both threads pop through take_reply.
  std::shared_ptr<std::atomic<uint64_t>> abandoned_stats =
      std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t stats_wait_ns = kStatsWaitNs;

  std::shared_ptr<StreamingShared> streaming;
  platform::Thread streaming_reader;
  std::shared_ptr<StallWatch> stall;  // TCP data connections with a stall limit

  // Picks one of four actor states from the direction and the role; without an actor the guard is
  // empty.
  ObservationGuard enter(bool sending) const {
    if (!actor) return {};
    ActorState s = sending ? (source_role ? ActorState::kSourceRequest
                                          : ActorState::kDestinationSend)
                           : (source_role ? ActorState::kSourceResponse
                                          : ActorState::kDestinationAck);
    return observe_enter_operation(actor, s);
  }

  Error explain_remote_exit(Error error);
  Status write(const WireRequest& request);
  Result<ResponseItem> recv();
  Result<WireResponse> recv_reply();
  // Stops and joins the write reply reader, takes the queue back and
  // returns the fold.
  StreamingWriteFold join_write_reply_reader(bool stop);
};

// Order of precedence: a stall declared earlier wins, since a broken pipe after the shutdown says
// less; then the child's exit status; then the protocol phrases; then a bare end of stream.
Error RemoteConnectionSession::Impl::explain_remote_exit(Error error) {
  failed = true;
  if (stall) {
    if (std::optional<Error> dead = stall->declared()) return std::move(*dead).context(endpoint);
    // A timeout from the socket itself is reported through on_stall even though no stall was
    // declared.
    if (error.os_code() == ETIMEDOUT) stall->report(error);
  }
  const std::string text = error.to_string();
  const bool phrase = text.find(kPreambleFailure) != std::string::npos ||
                      text.find(kIdentityMismatch) != std::string::npos;
  // The output is closed, so ssh is on its way out; its exit status says
  // whether a retry can help (a missing program cannot), so it is worth a
  // moment's wait on a busy machine.
  if (child > 0 && !child_status) {
    // Up to 200 polls 10 ms apart: the wait is bounded at about 2 s.
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      pid_t r = ::waitpid(child, &status, WNOHANG);
      if (r == child) {
        child_status = status;
        break;
      }
      // r == 0 means the child still runs; any error other than EINTR ends the polling.
      if (r < 0 && errno != EINTR) break;
      ::usleep(10'000);
    }
  }
  if (child_status) {
    const int status = *child_status;
    // ssh reports its own failures, including a refused multiplexing session, with status 255.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 255) {
      if (multiplexed_client) {
        return Error(fmt::format("{}: multiplexed SSH session was rejected ({})", endpoint,
                                 exit_status_text(status)),
                     ErrorKind::kMultiplexedSshSession);
      }
      return Error(fmt::format("{}: remote vez exited ({})", endpoint, exit_status_text(status)));
    }
    // For other exits a protocol phrase names the cause more exactly than the status.
    if (phrase) return std::move(error).context(endpoint);
    return Error(fmt::format("{}: remote vez exited ({})", endpoint, exit_status_text(status)));
  }
  if (phrase) return std::move(error).context(endpoint);
  const ErrorCause* cause = innermost(error);
  // Without an exit status, a bare end of stream reads as the remote side closing.
  if (cause && cause->type == ErrorCause::Type::kIo && cause->io_kind == ErrorKind::kUnexpectedEof) {
    return Error::io(ErrorKind::kUnexpectedEof, "connection closed by remote").context(endpoint);
  }
  return std::move(error).context(endpoint);
}

Status RemoteConnectionSession::Impl::write(const WireRequest& request) {
  // A closed writer goes through the same explanation and also marks the session failed.
  if (!writer) return fail(explain_remote_exit(Error("request stream is closed")));
  if (Status written = writer->write_request(request); !written) {
    return fail(explain_remote_exit(std::move(written.error())));
  }
  return {};
}

Result<ResponseItem> RemoteConnectionSession::Impl::recv() {
  auto guard = enter(false);
  if (!receiver) return fail("response reader is collecting streaming writes");
  ResponseItem item;
  ChannelPop status;
  // Without a stall watch the pop blocks until a reply or a closed queue.
  if (!stall) {
    status = take_reply(*receiver, item, std::nullopt, *abandoned_stats);
  } else {
    const uint64_t since = platform::monotonic_nanos();
    for (;;) {
      // Each poll is bounded by poll_ns: a 60 s limit polls every 15 s, 20 ms clamps up to 10 ms,
      // and 10 s polls every 2.5 s.
      status = take_reply(*receiver, item, after_ns(stall->poll_ns()), *abandoned_stats);
      if (status != ChannelPop::kTimedOut) break;
      if (stall->stalled(since)) {
        failed = true;
        return fail(stall->declare_dead().context(endpoint));
      }
    }
  }
  if (status == ChannelPop::kClosed) {
    return fail(explain_remote_exit(Error::io(ErrorKind::kUnexpectedEof, "reader stopped")));
  }
  if (auto* error = std::get_if<Error>(&item.value)) {
    return fail(explain_remote_exit(std::move(*error)));
  }
  return item;
}

Result<WireResponse> RemoteConnectionSession::Impl::recv_reply() {
  VEZ_TRY(ResponseItem item, recv());
  // recv turns an Error item into a failure, so the item here always holds a DecodedResponse.
  return std::move(std::get<DecodedResponse>(item.value)).take();
}

StreamingWriteFold RemoteConnectionSession::Impl::join_write_reply_reader(bool stop) {
  // Moving the pointer out leaves streaming empty, which ends streaming mode for every later call.
  std::shared_ptr<StreamingShared> shared = std::move(streaming);
  if (stop) shared->stop.store(true);
  // The join must come before the receiver is taken back, since the reader uses it until it
  // returns.
  if (streaming_reader.joinable()) streaming_reader.join();
  receiver = std::move(shared->receiver);
  shared->receiver.reset();
  MutexLock lock(shared->mu);
  return shared->fold;
}

RemoteConnectionSession::RemoteConnectionSession(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

Result<std::unique_ptr<RemoteConnectionSession>> RemoteConnectionSession::start(
    RemoteConnection connection) {
  auto impl = std::make_unique<Impl>();
  // With preamble_sent the writer does not write the preamble again; the pool already did.
  impl->writer = std::make_unique<FrameWriter>(std::move(connection.requests), connection.compress);
  if (connection.preamble_sent) impl->writer->mark_preamble_sent();
  impl->endpoint = std::move(connection.endpoint);
  impl->child = connection.child;
  impl->session_socket = std::move(connection.session_socket);
  impl->tcp_socket = connection.tcp_socket;
  impl->multiplexed_client = connection.multiplexed_client;
  impl->pooled = connection.pooled;
  impl->keep_alive = std::move(connection.keep_alive);
  // Stall watching needs a TCP socket to ask for peer silence and a positive limit.
  if (connection.tcp_socket >= 0 && connection.stall_limit.count() > 0) {
    impl->stall = std::make_shared<StallWatch>();
    impl->stall->socket = connection.tcp_socket;
    impl->stall->limit_ns = static_cast<uint64_t>(connection.stall_limit.count());
    impl->stall->on_stall = std::move(connection.on_stall);
  }
  // The depth is at least 4: a requested depth of 1 becomes 4.
  auto queue = std::make_shared<ReplyQueue>(std::max<size_t>(connection.queue_depth, 4));
  impl->receiver.emplace(queue);
  auto reader = platform::start_thread("vez-responses", [stream = std::move(connection.responses),
                                                         queue, peer = impl->peer,
                                                         ended = impl->reader_ended]() mutable {
    // A panicking reader still closes the queue, so that no request
    // waits for a reply that cannot come.
    struct CloseOnPanic {
      ReplyQueue& queue;
      bool returned = false;
      ~CloseOnPanic() {
        if (!returned) queue.close_sender();
      }
    } close{*queue};
    run_response_reader(std::move(stream), queue, std::move(peer));
    // Set only on a normal return; connection_closed reads it with the matching acquire.
    ended->store(true, std::memory_order_release);
    // After a normal return run_response_reader has closed the queue itself, so the guard stands
    // down.
    close.returned = true;
  });
  if (!reader) return fail("failed to spawn thread");
  impl->reader = std::move(*reader);
  return std::unique_ptr<RemoteConnectionSession>(new RemoteConnectionSession(std::move(impl)));
}

RemoteConnectionSession::~RemoteConnectionSession() {
  Impl& s = *impl_;
  // Streaming is stopped first so the queue is back before the Shutdown request.
  if (s.streaming) (void)s.join_write_reply_reader(true);
  if (!s.failed && s.writer) (void)s.writer->write_request(req::Shutdown{});
  // A pooled session neither shuts sockets down nor waits for the child; the reader may still
  // block on the pool's pipe, so it is detached rather than joined.
  if (s.pooled) {
    s.receiver.reset();
    if (s.reader.joinable()) s.reader.detach();
    return;
  }
  // Shutting the sockets down ends the reader's blocking read.
  if (s.tcp_socket >= 0) ::shutdown(s.tcp_socket, SHUT_RDWR);
  if (s.session_socket) ::shutdown(s.session_socket.get(), SHUT_RDWR);
  s.receiver.reset();
  // Closing our side of the request stream tells the helper to end.
  s.writer.reset();
  // A blocking wait with EINTR retried; reaping before the join leaves the reader a closed stream.
  if (s.child > 0 && !s.child_status) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(s.child, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == s.child) s.child_status = status;
  }
  if (s.reader.joinable()) s.reader.join();
}

const std::string& RemoteConnectionSession::endpoint() const { return impl_->endpoint; }

const std::optional<HelperHandshake>& RemoteConnectionSession::handshake() const {
  return impl_->handshake;
}

void RemoteConnectionSession::set_stats_wait_for_testing(uint64_t nanos) {
  impl_->stats_wait_ns = nanos;
}

bool RemoteConnectionSession::transport_failed() const { return impl_->failed; }

bool RemoteConnectionSession::connection_closed() const {
  return impl_->failed || impl_->reader_ended->load(std::memory_order_acquire);
}

Status RemoteConnectionSession::observe_worker(TransferObservations& observations,
                                               std::shared_ptr<ObservedActor> actor,
                                               bool source_role, uint64_t worker_index) {
  Impl& s = *impl_;
  // The first call samples local TCP connections and probes telemetry once; later calls only
  // replace the actor and role.
  const bool first = !s.actor;
  if (first) {
    DataSocketSampler sampler;
    if (s.tcp_socket >= 0) {
      sampler = [fd = s.tcp_socket] { return sample_tcp_connection_info(fd); };
    }
    sample_local_tcp_connections(
        observations,
        fmt::format("{} worker {}:{}", source_role ? "source" : "destination", worker_index,
                    s.endpoint),
        s.peer, std::move(sampler));
  }
  s.actor = std::move(actor);
  s.source_role = source_role;
  if (!first || observations.telemetry_failed()) return {};
  // Only a failed round trip counts as telemetry failure; a reply of another kind means the helper
  // does not answer stats, and the copy goes on.
  Result<WireResponse> probe = round_trip(req::GetTransportStats{});
  if (!probe) {
    observations.set_telemetry_failed();
    print_stderr_line(fmt::format(
        "vez: {}: telemetry connection failed; recovering without remote telemetry", s.endpoint));
    return fail(std::move(probe.error()));
  }
  if (!std::holds_alternative<resp::TransportStats>(*probe)) {
    print_stderr_line(fmt::format("vez: {}: telemetry unavailable; continuing copy", s.endpoint));
  }
  return {};
}

Result<std::optional<std::vector<uint8_t>>> RemoteConnectionSession::send_request_returning_buffer(
    WireRequest request) {
  Impl& s = *impl_;
  auto guard = s.enter(true);
  const uint32_t tag = wire_tag(request);
  // During streaming the write reply reader consumes every reply, so only writes and their fence
  // may be sent.
  if (s.streaming && tag != kRequestTag<req::WriteRange> &&
      tag != kRequestTag<req::FenceWriteStream>) {
    return fail("only writes and their fence are valid during streaming writes");
  }
  VEZ_TRY(s.write(request));
  // The sent WriteRange's data buffer is handed back to the caller.
  if (auto* write = std::get_if<req::WriteRange>(&request)) {
    return std::optional<std::vector<uint8_t>>(write->data.take_owned());
  }
  return std::optional<std::vector<uint8_t>>();
}

Result<WireResponse> RemoteConnectionSession::read_response() { return impl_->recv_reply(); }

Result<TimedResponse> RemoteConnectionSession::read_response_timed() {
  const uint64_t started = platform::monotonic_nanos();
  VEZ_TRY(ResponseItem item, impl_->recv());
  // Measured from this call to the reply's first byte; a reply whose first byte came before the
  // call, already queued, counts as 0.
  const uint64_t wait = item.first_byte_ns > started ? item.first_byte_ns - started : 0;
  return TimedResponse{std::move(std::get<DecodedResponse>(item.value)).take(), wait};
}

Status RemoteConnectionSession::begin_streaming_writes() {
  Impl& s = *impl_;
  if (s.streaming) return fail("streaming writes already active");
  if (!s.receiver) return fail("response reader missing");
  auto shared = std::make_shared<StreamingShared>();
  shared->receiver = std::move(s.receiver);
  s.receiver.reset();
  auto reader = platform::start_thread(
      "vez-write-reply", [shared, abandoned = s.abandoned_stats, watch = s.stall] {
        try {
          run_write_reply_reader(shared, abandoned, watch);
        } catch (const std::exception& e) {
          MutexLock lock(shared->mu);
          shared->fold.status =
              StreamingTransportFailure{fmt::format("write reply reader panicked: {}", e.what())};
        } catch (...) {
          MutexLock lock(shared->mu);
          shared->fold.status = StreamingTransportFailure{"write reply reader panicked"};
        }
      });
  if (!reader) {
    // On a failed spawn the receiver goes back, so the session keeps working without streaming.
    s.receiver = std::move(shared->receiver);
    return fail("failed to spawn thread");
  }
  s.streaming_reader = std::move(*reader);
  s.streaming = std::move(shared);
  return {};
}

Status RemoteConnectionSession::check_streaming_writes() {
  Impl& s = *impl_;
  if (!s.streaming) return fail(std::string(kNoStreamingWrites));
  StreamingWriteStatus status;
  {
    MutexLock lock(s.streaming->mu);
    status = s.streaming->fold.status;
  }
  // A clean status passes; a transport failure also marks the session failed, while a refusal
  // fails this call and leaves the session usable.
  if (std::holds_alternative<std::monostate>(status)) return {};
  if (std::holds_alternative<StreamingTransportFailure>(status)) s.failed = true;
  return fail(streaming_write_status_error(status));
}

Status RemoteConnectionSession::fence_streaming_writes() {
  Impl& s = *impl_;
  if (!s.streaming) return fail(std::string(kNoStreamingWrites));
  // A failed session sends no fence.
  if (s.failed) return fail("streaming transport failed");
  return s.write(req::FenceWriteStream{});
}

Status RemoteConnectionSession::finish_streaming_writes(uint64_t expected_replies,
                                                        std::optional<Error> caller_error) {
  Impl& s = *impl_;
  auto guard = s.enter(false);
  if (!s.streaming) return fail(std::string(kNoStreamingWrites));
  // The reader is stopped only when the caller brings an error; otherwise the join waits until
  // WriteStreamDone or a failure ends it.
  StreamingWriteFold fold = s.join_write_reply_reader(caller_error.has_value());
  // Example: 3 expected replies and a completed fold with 3 is in step; 2 replies, or no
  // WriteStreamDone, is not.
  const bool in_step = fold.completed && fold.replies == expected_replies;
  if (caller_error) {
    // Write replies may still be in flight; the session can be trusted
    // again only when every one of them was consumed.
    if (!in_step) s.failed = true;
    return fail(std::move(*caller_error));
  }
  if (std::holds_alternative<std::monostate>(fold.status)) {
    if (in_step) return {};
    s.failed = true;
    return fail("streaming write completion fence/count mismatch");
  }
  // A refusal with every reply consumed keeps the session usable; a transport failure or a lost
  // reply does not.
  if (std::holds_alternative<StreamingTransportFailure>(fold.status) || !in_step) s.failed = true;
  return fail(streaming_write_status_error(fold.status));
}

std::optional<uint64_t> RemoteConnectionSession::data_socket_rtt_us() {
  if (impl_->tcp_socket < 0) return std::nullopt;
  std::optional<TcpSocketStats> stats = sample_tcp_connection_info(impl_->tcp_socket);
  if (!stats) return std::nullopt;
  return stats->rtt_us;
}

std::optional<TransportSample> RemoteConnectionSession::transport_stats_sample() {
  Impl& s = *impl_;
  std::optional<TcpSocketStats> local;
  if (s.tcp_socket >= 0) local = sample_tcp_connection_info(s.tcp_socket);
  s.peer->set_local_tcp(local);
  std::optional<TcpSocketStats> remote;
  // Stats are asked only when the owner holds the queue, outside streaming writes, and the session
  // has not failed; a failed write skips the wait.
  if (!s.failed && s.receiver && s.write(req::GetTransportStats{})) {
    ResponseItem item;
    ChannelPop status = take_reply(*s.receiver, item, after_ns(s.stats_wait_ns), *s.abandoned_stats);
    if (status == ChannelPop::kTimedOut) {
      // The answer is still to come; it must not answer a later request.
      s.abandoned_stats->fetch_add(1);
    } else if (status == ChannelPop::kItem) {
      if (auto* decoded = std::get_if<DecodedResponse>(&item.value)) {
        if (auto* stats = std::get_if<resp::TransportStats>(&decoded->message)) {
          remote = stats->reply->tcp;
        }
      } else {
        // A read failure ends the reader; the queue reports it as closed
        // from now on.
        s.failed = true;
      }
    }
  }
  // Without either figure there is nothing to report.
  if (!local && !remote) return std::nullopt;
  return TransportSample{std::move(local), std::move(remote), s.endpoint};
}

namespace {

// Why `path` may not appear in a remote scan: a leading "/", a NUL, or an
// empty, "." or ".." component.
bool unsafe_scan_path(std::string_view path) {
  // Examples: "a//b" and "a/" fail on an empty component, "a/./b" on ".", "/a" on the leading
  // slash.
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    // With end at npos, substr takes the rest of the path.
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

Status RemoteConnectionSession::scan_tree(const ScanTreeRequest& request, const ScanSinks& sinks) {
  Impl& s = *impl_;
  req::Scan scan;
  scan.root = request.root;
  scan.source = request.source;
  scan.follow_root_symlink = request.follow_root_symlink;
  scan.ignore_patterns = request.ignore_patterns;
  scan.report_ignored = request.report_ignored;
  VEZ_TRY(send_request(std::move(scan)));
  const std::string unsafe_context = s.endpoint + ": unsafe remote scan";
  bool root_seen = false;
  for (;;) {
    VEZ_TRY(WireResponse reply, s.recv_reply());
    if (auto* batch = std::get_if<resp::ScanBatch>(&reply)) {
      for (const Entry& entry : batch->entries) {
        // The root entry, with an empty path, must be the very first entry of the first batch.
        if (!root_seen) {
          if (!entry.path.empty()) {
            return fail(Error("scan response did not begin with the root entry")
                            .context(unsafe_context));
          }
          root_seen = true;
          continue;
        }
        if (entry.path.empty()) {
          return fail(Error("scan response contained the root entry more than once")
                          .context(unsafe_context));
        }
        if (unsafe_scan_path(entry.path)) {
          return fail(Error(fmt::format("scan response contained unsafe relative path {}",
                                        debug_quote(entry.path)))
                          .context(unsafe_context));
        }
      }
      // A batch reaches the sink only after every entry in it passed the checks.
      VEZ_TRY(sinks.batch(std::move(batch->entries)));
    } else if (auto* warning = std::get_if<resp::ScanWarn>(&reply)) {
      sinks.warning(std::move(warning->message));
    } else if (auto* ignored = std::get_if<resp::ScanIgnored>(&reply)) {
      VEZ_TRY(sinks.ignored(std::move(ignored->paths)));
    } else if (std::holds_alternative<resp::ScanDone>(reply)) {
      // A scan that ends without any entry had no root, which is an error too.
      if (!root_seen) return fail(s.endpoint + ": remote scan returned no root entry");
      return {};
    } else if (auto* err = std::get_if<resp::Err>(&reply)) {
      return fail(fmt::format("{}: scan: {}", s.endpoint, err->message));
    } else {
      return fail(fmt::format("{}: unexpected response during scan: {}", s.endpoint,
                              response_text(reply)));
    }
  }
}

Status RemoteConnectionSession::native_remove(const req::NativeRemove& request,
                                              const NativeRemoveSinks& sinks) {
  Impl& s = *impl_;
  VEZ_TRY(send_request(request));
  for (;;) {
    VEZ_TRY(WireResponse reply, s.recv_reply());
    if (auto* trace = std::get_if<resp::NativeRemoveTrace>(&reply)) {
      VEZ_TRY(sinks.trace(std::move(trace->lines)));
    } else if (auto* batch = std::get_if<resp::NativeRemoveBatch>(&reply)) {
      VEZ_TRY(sinks.batch(std::move(batch->outcomes)));
    } else if (std::holds_alternative<resp::NativeRemoveDone>(reply)) {
      return {};
    } else if (auto* e = std::get_if<resp::EndpointError>(&reply)) {
      return fail(error_from_wire(e->error).context(s.endpoint + ": remove"));
    } else if (auto* err = std::get_if<resp::Err>(&reply)) {
      return fail(fmt::format("{}: remove: {}", s.endpoint, err->message));
    } else {
      return fail(fmt::format("{}: unexpected response during native removal: {}", s.endpoint,
                              response_text(reply)));
    }
  }
}

Status send_hello(RemoteConnectionSession& session, bool compress, std::vector<uint8_t> token,
                  WorkerRole role) {
  // Any role other than ControlRole is a worker role.
  const bool worker = !std::holds_alternative<ControlRole>(role);
  Hello hello;
  hello.build_identity = std::string(kBuildIdentity);
  hello.transport_compression = compress;
  hello.debug_output = debug_output_enabled();
  hello.token = std::move(token);
  hello.role = std::move(role);
  // A helper that exited before reading Hello fails the write, not the
  // read: both are the same failed start.
  if (Status sent = session.send_request(req::Hello{std::move(hello)}); !sent) {
    return fail(std::move(sent.error())
                    .context(fmt::format("could not start the remote vez on {}",
                                         session.impl_->endpoint)));
  }
  return await_hello_ok(session, worker);
}

Status await_hello_ok(RemoteConnectionSession& session, bool worker) {
  RemoteConnectionSession::Impl& s = *session.impl_;
  Result<WireResponse> first = s.recv_reply();
  if (!first) {
    return fail(std::move(first.error())
                    .context(fmt::format("could not start the remote vez on {}", s.endpoint)));
  }
  // Worker sessions mark an Err or unexpected first reply as kWorkerInitialization; an identity
  // mismatch carries no marker.
  const ErrorKind marker = worker ? ErrorKind::kWorkerInitialization : ErrorKind::kOther;
  if (auto* ok = std::get_if<resp::HelloOk>(&*first)) {
    // The reader stops after a mismatched HelloOk but still queues it, so the mismatch is worded
    // here.
    if (ok->identity != kBuildIdentity) {
      return fail(fmt::format("{}: build identity mismatch (remote {}, local {})", s.endpoint,
                              ok->identity, kBuildIdentity));
    }
    // The handshake is stored only after a matching identity; a failed handshake leaves it empty.
    s.handshake = HelperHandshake{ok->identity, ok->platform, ok->supports_confined_socket_nodes,
                                  ok->ssh_worker_ticket};
    return {};
  }
  if (auto* err = std::get_if<resp::Err>(&*first)) {
    return fail(fmt::format("{}: {}", s.endpoint, err->message), marker);
  }
  return fail(fmt::format("{}: unexpected handshake response {}; remote vez may be a different "
                          "version",
                          s.endpoint, response_text(*first)),
              marker);
}

}  // namespace vez
