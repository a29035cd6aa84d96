// RemoteConnectionSession: the RemoteSession of a vez helper at the far
// end of a byte stream (an ssh child's standard input and output, a socket
// handed over by a return connection or the session pool, a TCP data
// connection, or a pipe pair in tests).
//
// The owner's thread writes request frames; a response reader thread reads
// reply frames into a bounded queue (room for the larger of the endpoint's
// queue depth and 4), from which the owner takes them in order. Unsolicited
// TransportStats samples never reach the queue. During streaming writes a
// second thread, the write reply reader, takes the queue over and folds the
// replies of the range writes (StreamingWriteFold); finish_streaming_writes
// hands it back.
//
// Failures: every failure of the connection (a write, the reader's read, a
// closed queue) marks the session transport-failed for good and is worded
// from the helper's exit status when the session owns a child:
// "{endpoint}: remote vez exited (exit status: N)", "{endpoint}: connection
// closed by remote", or "{endpoint}: {cause}". Streaming writes that cannot
// prove every reply was consumed mark the session failed as well.
//
// Ownership: the session owns its streams, its child (reaped when the
// session ends), its session socket and its threads. Dropping it sends the
// end-of-session request (unless failed), shuts the sockets down, closes
// the child's input, waits for the child and joins the reader. One owner
// thread uses the session at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "session/remote_session.h"
#include "wire/byte_stream.h"

namespace vez {

// What a remote session runs over.
struct RemoteConnection {
  std::unique_ptr<ByteReader> responses;  // the helper's output
  std::unique_ptr<ByteWriter> requests;   // the helper's input
  std::string endpoint;                   // display text (format_endpoint_text)
  size_t queue_depth = 4;                 // raised to at least 4
  bool compress = false;                  // outgoing frames may be compressed
  pid_t child = -1;                       // a child the session owns and reaps
  platform::UniqueFd session_socket;      // shut down when the session ends
  int tcp_socket = -1;                    // a TCP data socket to measure (not owned)
  bool multiplexed_client = false;        // the child joined an SSH master
  bool pooled = false;                    // owns neither the far end nor a child
  bool preamble_sent = false;             // our preamble is already on the stream
  // Whatever must outlive the connection (an ssh master's private control
  // directory); released after the child was reaped.
  std::shared_ptr<const void> keep_alive;
  // The stall limit of a TCP data connection (zero: none). While a reply is
  // awaited and the peer has sent nothing at all for this long, neither
  // data nor an acknowledgement (its kernel answers keepalive probes while
  // it is merely busy), the connection is declared dead: the socket is shut
  // down and the wait fails with "no byte for {N} s with a request
  // outstanding". `on_stall` hears of that, or of the kernel giving up on
  // the peer (ETIMEDOUT), once per session and before the failure is
  // returned; it may be called from the write reply reader's thread.
  std::chrono::nanoseconds stall_limit{0};
  std::function<void(const Error&)> on_stall;
};

// The helper's answer to Hello.
struct HelperHandshake {
  std::string identity;
  std::string platform;
  bool supports_confined_socket_nodes = false;
  std::optional<SshWorkerTicket> ssh_worker_ticket;
};

class RemoteConnectionSession final : public RemoteSession {
 public:
  // Starts the response reader over `connection.responses`. Fails only when
  // the thread cannot be started ("failed to spawn thread").
  static Result<std::unique_ptr<RemoteConnectionSession>> start(RemoteConnection connection);
  ~RemoteConnectionSession() override;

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
  bool transport_failed() const override;
  bool connection_closed() const override;
  bool is_remote() const override { return true; }
  std::optional<uint64_t> data_socket_rtt_us() override;
  std::optional<TransportSample> transport_stats_sample() override;
  Status scan_tree(const ScanTreeRequest& request, const ScanSinks& sinks) override;
  Status native_remove(const req::NativeRemove& request, const NativeRemoveSinks& sinks) override;

  const std::string& endpoint() const;
  // Present after a successful send_hello.
  const std::optional<HelperHandshake>& handshake() const;

  // How long transport_stats_sample waits for the helper's answer (2 s).
  void set_stats_wait_for_testing(uint64_t nanos);

  struct Impl;

 private:
  explicit RemoteConnectionSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Status send_hello(RemoteConnectionSession& session, bool compress,
                           std::vector<uint8_t> token, WorkerRole role);
  friend Status await_hello_ok(RemoteConnectionSession& session, bool worker);
};

// Sends Hello (this build's identity, `compress`, the debug flag when
// VEZ_DEBUG is set, `token`, `role`) and waits for the first reply: a
// HelloOk naming this build's identity (kBuildIdentity) makes the session
// ready. Otherwise: "could not start the remote vez on {endpoint}" over the explained
// connection failure; "{endpoint}: build identity mismatch (remote {},
// local {kBuildIdentity})"; "{endpoint}: {Err text}"; "{endpoint}: unexpected
// handshake response {}; remote vez may be a different version". For a
// worker role the last two carry the worker-initialization marker.
Status send_hello(RemoteConnectionSession& session, bool compress, std::vector<uint8_t> token,
                  WorkerRole role);

// The second half of send_hello, for a session whose Hello someone else
// already sent (a spare of the session pool): waits for the first reply and
// judges it exactly as send_hello does.
Status await_hello_ok(RemoteConnectionSession& session, bool worker);

}  // namespace vez
