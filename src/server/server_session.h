// The serving side of a session: the handshake every connection begins
// with and the loop that answers its requests.
//
// A session writes the wire preamble, reads the client's Hello (the first
// frame, at most 1 MiB), checks the data-connection token (constant time)
// and this build's identity, initialises the requested role (control,
// source worker with registered roots, destination worker with its root,
// stream worker with its ticket) and answers HelloOk. From then on it
// serves requests strictly in order, one at a time, on the calling thread;
// a request reader thread decodes up to four ahead. The session answers the
// handshake, scans, native removals, transport statistics, receipts,
// read streams, write-stream fences, mapping admission and the end of
// session itself and hands every other request to handle_worker_request.
//
// Refusals are replies: requests a role may not send are answered
// "request is allowed only on the control connection" or "request is not
// valid on a source worker", failed file operations EndpointError. What
// ends a session with an error: a handshake failure ("expected Hello",
// "bad token on data connection", "build identity mismatch", role
// initialisation), a failed response write, a read error other than the
// client closing between frames, and the read-stream control failures
// ("read stream control channel closed", "read stream limit cannot
// increase", "only stop and shrink requests are valid during a read
// stream"). When the client's Hello asked for debug output, a session that
// ends normally prints "vez server{label}: {blocks} blocks, {MiB} MiB".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"
#include "wire/byte_stream.h"
#include "wire/records.h"

namespace vez {
namespace mapping {
class DescriptorSession;
}

struct TcpDataConnection;
struct WorkerSessionState;
class RequestAuthority;

// What the entry of a session hands it.
struct ServerSessionSettings {
  // Absent, a ticket text, or why none could be issued; sent in a control
  // session's HelloOk.
  std::optional<SshWorkerTicket> ssh_worker_ticket;
  bool tcp_listeners_allowed = true;
  // A Unix socket whose timeouts are cleared once HelloOk is sent.
  int socket_fd = -1;
  // Cleared once HelloOk is sent (the caller bounds the handshake with it).
  std::shared_ptr<std::atomic<bool>> hello_pending;
  // A command-restricted receiver's grant: the connection is admitted by it,
  // every request is checked by it first (a refusal is answered Err), and
  // the receipt request is answered with its receipt frames. Absent for an
  // ordinary server, which refuses receipt requests.
  std::shared_ptr<RequestAuthority> authority;
};

// The connection a session runs on.
struct ServerConnection {
  enum class Kind { kStdio, kSocket, kTcp };
  Kind kind = Kind::kStdio;
  std::unique_ptr<ByteReader> requests;
  std::unique_ptr<ByteWriter> responses;
  // A socket connection: whether its caller allows the control role.
  bool control_allowed = true;
  // Every data connection of a listener must present this token.
  std::optional<std::vector<uint8_t>> expected_token;
  // TCP data connections: called right after the token matched (a failure
  // ends the session without a reply) and after HelloOk was written.
  std::function<Status()> token_verified;
  std::function<Status()> hello_done;
  // Shut down and closed when the session ends (either may be invalid).
  platform::UniqueFd input;
  platform::UniqueFd stats_socket;  // the socket whose TCP statistics are reported
};

// Runs one whole session against `state`. Success: the client ended the
// session (Shutdown, or end of input between frames).
Status run_server_session(ServerConnection connection, ServerSessionSettings settings,
                          WorkerSessionState& state);

// A session over one admitted TCP data connection of a listener that a
// control session started. The data session gets a state of its own that
// shares `descriptors` (the control session's descriptor session) and an
// observation registry of its own, so that its samples hold only its own
// "filesystem" and "server" actors, as a session over ssh does. The control
// role is refused.
Status run_server_session_tcp(TcpDataConnection connection,
                              const mapping::DescriptorSession& descriptors,
                              std::shared_ptr<RequestAuthority> authority = nullptr);

// A session over one connected Unix socket that carries the whole
// session, under `authority`: an SSH worker that joined a restricted copy,
// or one channel of a copy through a named destination. It gets a state of
// its own on `descriptors` (a control session's, or the one its control
// session shares). Only a `control` session may take the control role; a
// session without `tcp_listeners` refuses direct TCP listeners (a named
// destination's receiving machine cannot be connected to). The socket's
// timeouts, which bound the handshake, are cleared once HelloOk is sent.
struct SocketSessionRole {
  bool control = false;
  bool tcp_listeners = true;
};
Status run_server_session_socket(platform::UniqueFd socket,
                                 const mapping::DescriptorSession& descriptors,
                                 std::shared_ptr<RequestAuthority> authority,
                                 SocketSessionRole role = {});

// What a restricted receiver starts beside its control session, given the
// session's descriptor session: the ticket its SSH workers join with (or
// why there is none) and a handle that keeps their admission open until
// the control session ends.
struct WorkerAdmission {
  SshWorkerTicket ticket;
  std::shared_ptr<void> keep;
};
using WorkerAdmissionStarter =
    std::function<WorkerAdmission(const mapping::DescriptorSession& descriptors)>;

// `vez --server`: a session on standard input and output with a fresh
// worker state, closed when it returns.
Status run_server_mode();

// A session on standard input and output under `authority` (see
// ServerSessionSettings). The authority's transfer control is closed when
// the session ends.
// `requests`, when given, replaces standard input as the source of
// requests; `hello_pending` is cleared once HelloOk is sent, so a reader
// that bounds the handshake with it stops doing so.
Status run_restricted_server_mode(std::shared_ptr<RequestAuthority> authority,
                                  const WorkerAdmissionStarter& start_workers,
                                  std::unique_ptr<ByteReader> requests = nullptr,
                                  std::shared_ptr<std::atomic<bool>> hello_pending = nullptr);

}  // namespace vez
