// The one interface through which every copy, removal, scan, stream
// mapping and completion talks to a worker.
//
// A worker is either the local file layer served inside this process
// (InProcessSession, session/in_process_session.h) or a vez helper at the
// far end of a byte stream (RemoteConnectionSession,
// session/remote_connection.h). Callers send WireRequest messages and read
// WireResponse messages without knowing which kind answers; both kinds
// enforce the same rules on which request may be sent when and give the
// same replies and texts where the rules coincide.
//
// Calling discipline (callers keep to it; the rules marked "enforced" fail
// the send operation):
//  1. Every request sent with send_request or send_request_returning_buffer
//     gets exactly one reply, read with read_response or
//     read_response_timed, in sending order; several requests may be sent
//     before their replies are read. Exceptions: ReadStream (tag 34) is
//     answered by Ok, then one Block per block and ReadStreamDone;
//     StopReadStream (35) is followed by stop_read_stream, which reads up to
//     ReadStreamDone; an accepted ShrinkReadStream (37) has no reply; Scan
//     (2) and NativeRemove (4) are sent only by scan_tree and
//     native_remove; Shutdown (31) is sent only when a remote session ends.
//  2. While a read stream is active only tags 35 and 37 may be sent
//     (enforced in process and by the helper).
//  3. Between begin_streaming_writes and finish_streaming_writes only
//     WriteRange (24) may be sent, and on a remote session also its fence
//     (36, sent by fence_streaming_writes) (enforced). Their replies are not
//     read by the caller: they are folded into a StreamingWriteFold, and
//     finish_streaming_writes is given the number of writes sent.
//  4. round_trip, scan_tree, native_remove, stop_read_stream,
//     transport_stats_sample and the telemetry probe of observe_worker
//     perform whole exchanges and are called only with no reply
//     outstanding.
//
// A helper's refusal of a request is a reply (EndpointError or Err), which
// the caller turns into an error (error_with_context_message,
// session/endpoint_text.h). An error returned by an operation means the
// session's own discipline was broken or its connection failed; a remote
// session whose connection failed stays transport-failed until it is
// dropped.
//
// Ownership and threads: a session is owned and used by exactly one thread
// at a time, its owner's; destroying it ends the worker connection. The
// sinks of scan_tree and native_remove are called on the owner's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "wire/messages.h"
#include "worker/native_removal.h"

namespace vez {

class ObservedActor;
class TransferObservations;

// Which requests a connection serves; fixed when the session is made.
enum class ConnectionKind : unsigned char {
  kControl = 0,
  kSourceWorker = 1,
  kDestinationWorker = 2,
  kStreamWorker = 3,
};

// A reply and how long the session waited for it.
struct TimedResponse {
  WireResponse response;
  uint64_t wait_ns = 0;
};

// A session's TCP statistics: this process's data socket and the helper's
// view of its end. Never returned with both sides absent.
struct TransportSample {
  std::optional<TcpSocketStats> local;
  std::optional<TcpSocketStats> remote;
  std::string endpoint;  // the session's endpoint display text
};

// One complete scan of a tree. The scan option asks the producer to report
// ignored paths.
struct ScanTreeRequest {
  std::string root;                     // path bytes
  std::optional<RegisteredPath> source;  // a registered source to scan instead
  bool follow_root_symlink = false;
  std::vector<std::string> ignore_patterns;
  bool report_ignored = false;
};

// Receivers of a scan's replies. `batch` and `ignored` may fail, which ends
// the scan with that error; `warning` cannot fail.
struct ScanSinks {
  std::function<Status(std::vector<Entry>)> batch;
  std::function<Status(std::vector<std::string>)> ignored;
  std::function<void(std::string)> warning;
};

// Receivers of a native removal's replies (trace lines, outcome batches);
// either may fail, which stops the removal with that error.
using NativeRemoveSinks = NativeRemovalSinks;

// The first failure of a streaming-write exchange. A peer text (an Err
// reply) or a WireError (an EndpointError reply) means the helper refused
// one write and the connection is still in step; a transport failure means
// the replies can no longer be trusted.
struct StreamingPeerText {
  std::string text;
};
struct StreamingTransportFailure {
  std::string text;
};
using StreamingWriteStatus =
    std::variant<std::monostate, StreamingPeerText, StreamingTransportFailure, WireError>;

struct StreamingWriteFold {
  StreamingWriteStatus status;
  uint64_t replies = 0;
  bool completed = false;  // WriteStreamDone was seen (remote sessions)
};

// Folds one reply: counts it; Ok adds nothing; EndpointError and Err record
// their failure; any other reply records the transport failure
// "unexpected response to a streaming write". Only the first failure is
// kept.
void accumulate_streaming_write_reply(StreamingWriteFold& fold, const WireResponse& reply);
// The error a recorded failure stands for: a WireError as the peer's error
// (class and code kept), a text as an error with that text. Requires a
// failure.
Error streaming_write_status_error(const StreamingWriteStatus& status);

class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  RemoteSession() = default;
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  // Attaches the worker's actor (replacing an earlier one), so that sends
  // run in source_request/destination_send and waits in
  // source_response/destination_ack. The first call also registers the
  // session as a telemetry source of the copy. Only a remote session can
  // fail, when its telemetry probe's connection fails.
  virtual Status observe_worker(TransferObservations& observations,
                                std::shared_ptr<ObservedActor> actor, bool source_role,
                                uint64_t worker_index) = 0;

  // send_request_returning_buffer, dropping a returned buffer.
  Status send_request(WireRequest request);
  // Hands one request to the worker. For WriteRange the result is the
  // buffer that carried the data, compacted to the data, for reuse; for
  // every other request none.
  virtual Result<std::optional<std::vector<uint8_t>>> send_request_returning_buffer(
      WireRequest request) = 0;

  // The next reply, in sending order.
  virtual Result<WireResponse> read_response() = 0;
  // The next reply and the time waited for it.
  virtual Result<TimedResponse> read_response_timed() = 0;

  virtual Status begin_streaming_writes() = 0;
  // Nothing, or the first failure folded so far.
  virtual Status check_streaming_writes() = 0;
  virtual Status fence_streaming_writes() = 0;
  // Ends the exchange in every case. With `caller_error` that error is the
  // result.
  virtual Status finish_streaming_writes(uint64_t expected_replies,
                                         std::optional<Error> caller_error) = 0;

  // Sends StopReadStream and drains the stream (drain_read_stream): the
  // data bytes drained, or the first error.
  Result<uint64_t> stop_read_stream();

  // Sends one request and reads its one reply. A Stats, PathResults or
  // Applied reply to Stat, StatGuarded, CheckPaths or ApplyMutations must
  // hold one item per requested item, else "{kind} reply count {n} does not
  // match request count {m}". Other replies, Err and EndpointError
  // included, are returned unchanged.
  Result<WireResponse> round_trip(WireRequest request);

  // True once the connection is known to be unusable.
  virtual bool transport_failed() const = 0;
  // True once the far side has closed the connection, even while no
  // request was waiting for it (a session idle since then has not yet
  // failed a request).
  virtual bool connection_closed() const { return transport_failed(); }
  virtual bool is_remote() const = 0;
  // The smoothed round-trip time of the session's TCP data socket.
  virtual std::optional<uint64_t> data_socket_rtt_us() = 0;
  virtual std::optional<TransportSample> transport_stats_sample() = 0;

  // Runs one complete scan, feeding its replies to the sinks.
  virtual Status scan_tree(const ScanTreeRequest& request, const ScanSinks& sinks) = 0;
  // Runs one complete native removal (control sessions only), feeding its
  // replies to the sinks.
  virtual Status native_remove(const req::NativeRemove& request,
                               const NativeRemoveSinks& sinks) = 0;
};

// Reads replies after StopReadStream up to ReadStreamDone: Block data is
// counted and dropped, the first Err or EndpointError becomes the result
// once ReadStreamDone arrives; any other reply ends the drain with
// "unexpected response while stopping a read stream", a read failure with
// that failure.
Result<uint64_t> drain_read_stream(RemoteSession& session);

// Texts both kinds of session and the helper use.
inline constexpr std::string_view kNoStreamingWrites = "no streaming writes are active";
inline constexpr std::string_view kControlOnlyRequest =
    "request is allowed only on the control connection";
inline constexpr std::string_view kNotForSourceWorker = "request is not valid on a source worker";
inline constexpr std::string_view kNoReadStream = "no read stream is active";
inline constexpr std::string_view kReadStreamLimitIncrease = "read stream limit cannot increase";
inline constexpr std::string_view kOnlyStreamControl =
    "only stop and shrink requests are valid during a read stream";
inline constexpr std::string_view kNativeRemovalControlOnly =
    "native removal is allowed only on the control connection";

}  // namespace vez
