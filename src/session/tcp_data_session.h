// Worker sessions over direct TCP data connections, and the endpoint's
// choice between TCP and SSH for its bulk data.
//
// A copy asks the helper behind an endpoint's control session to listen
// (listen_for_data_connections), which leaves a probe of the advertised
// addresses running; select_reachable_data_paths waits for it and stores
// the selected TcpDataPath in the endpoint's shared slot. Every worker then
// opens its own session (init_local_source_worker): in process for the
// local endpoint, over TCP while the endpoint's path works, and over SSH
// once a data connection failed; the first worker whose TCP connection
// fails marks the path failed and prints the one "data over ssh" line.
//
// Failures are values. A TcpCongestionError (kind kTcpCongestion) and a
// worker-initialisation failure never fall back to SSH; every listen or
// selection failure is also kept as the endpoint's TCP failure text.
//
// Threads: worker threads call open_tcp_data_session and
// init_local_source_worker concurrently for one endpoint; the endpoint's
// data-path slot and session state each have their own lock, taken one at a
// time and never while connecting or printing. A PendingDataPath owns its
// probe thread and is consumed once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "mapping/descriptor_session.h"
#include "platform/threads.h"
#include "session/data_paths.h"
#include "session/endpoint_spec.h"
#include "session/remote_connection.h"
#include "session/remote_session.h"
#include "wire/reverse_acceptor.h"

namespace vez {

class ObservationRegistry;
struct ReverseTcpAcceptor;

// A data session to one of the path's addresses: connect (a
// TcpCongestionError gets the context "coordinator could not configure the
// connecting data socket to {endpoint}"), TCP_NODELAY, the next connection
// id of this process sent in clear, records sealed under the path's key
// (plaintext without one, whose Hello then carries the token's proof bound
// to the id in place of the token), and the Hello with the path's token and
// `role`. The session's display text is "{endpoint} (tcp {peer})"; the
// helper's HelloOk is recorded in the endpoint's session state.
//
// A path of a named destination (one with an acceptor) connects the other
// way: a fresh 32-byte key for this connection, the receiving machine asked
// through the route to connect back with the key's proof, the proven
// connection taken from the acceptor (10 s from when the receiving machine
// answered: "timed out accepting the receiving machine's TCP worker",
// "reverse TCP authentication deadline expired"), records under that key
// with connection id 0, a Hello with an empty token that must be answered
// within the same deadline (the read timeout fails the start). The display
// text is "{endpoint} (reverse tcp {peer})". Such connections take no id
// from the process's counter.
Result<std::unique_ptr<RemoteConnectionSession>> open_tcp_data_session(
    const RemoteEndpointSpec& spec, const TcpDataPath& path, bool compress, WorkerRole role);

// A started listen: the probe of the advertised addresses runs on `probe`.
struct PendingDataPath {
  platform::Thread probe;
  // Filled by the probe before it ends.
  std::shared_ptr<std::optional<Result<std::vector<TcpCandidate>>>> outcome;
  std::vector<uint8_t> token;
  std::optional<wire::TcpRecordKey> key;
  std::optional<std::string> congestion_control;           // requested
  std::optional<std::string> reported_congestion_control;  // the helper's listener
  // A named destination: this side's listeners for the reverse connections.
  std::shared_ptr<ReverseTcpAcceptor> acceptor;
  uint16_t port = 0;
};

// How probe_tcp_candidates is called (tests replace the SSH target).
using DataPathProbe = std::function<Result<std::vector<TcpCandidate>>(
    const RemoteEndpointSpec& spec, const std::vector<AdvertisedAddress>& advertised,
    uint16_t port)>;

// Asks the helper behind `control` (a control session of `spec`, no reply
// outstanding) to listen within first..last, with a fresh 16-byte token and,
// unless `plaintext`, a fresh 32-byte record key, and starts probing what it
// advertised. Clears the endpoint's data path and data-path facts first.
// Failures: the transport failure; TcpCongestionRejected as a
// TcpCongestionError with the helper's text; an error reply under "tcp
// listen"; "unexpected response {}"; "TCP listener advertised port {}
// outside requested range {}-{}"; "start TCP route probe: ...".
//
// A named-destination route ("named-v2:...") listens here instead: "named
// destinations require encrypted TCP" with `plaintext`; the listeners are
// bound within first..last (the errors of bind_listener_in_port_range), a
// congestion control is applied to them (the kernel's refusal is a
// TcpCongestionError), and the receiving machine is asked, on a thread of
// the probe's own, to probe this machine's advertised addresses through
// spec.reverse_route (none: "this build does not include named
// destinations yet"). `control` is not used then; `reverse_options` sets
// the acceptor's deadlines (tests shorten them).
Result<PendingDataPath> listen_for_data_connections(
    const RemoteEndpointSpec& spec, RemoteSession& control, bool plaintext, uint16_t first,
    uint16_t last, std::optional<std::string> congestion_control, DataPathProbe probe = {},
    wire::ReverseAcceptorOptions reverse_options = {});

// Waits for the probe, selects by link speed, records the facts in the
// endpoint's session state (also when nothing was selected) and stores the
// new TcpDataPath. Failures: "TCP route probe thread panicked", the probe's
// error, "no advertised data address is reachable". With VEZ_DEBUG prints
// "vez: {endpoint}: data paths [\"a\", ...] (advertised [TcpCandidate {...}, ...])".
Status select_reachable_data_paths(const RemoteEndpointSpec& spec, PendingDataPath pending);

// Ssh without a path or with a failed one; EncryptedTcp with a key or an
// acceptor; PlaintextTcp otherwise.
DataTransportKind session_data_transport_kind(const RemoteEndpointSpec& spec);

// A copy of the endpoint's session state, taken under its lock.
struct EndpointSessionSnapshot {
  bool handshake_recorded = false;
  EndpointSessionState::WorkerTicket worker_ticket = EndpointSessionState::WorkerTicket::kUnknown;
  std::string worker_ticket_text;
  std::string helper_identity;
  std::string helper_platform;
  bool supports_confined_socket_nodes = false;
  std::optional<TcpDataPathFacts> tcp_data_path;
  std::optional<std::string> tcp_failure_text;
};
EndpointSessionSnapshot snapshot_session_data_paths(const RemoteEndpointSpec& spec);

// "; requested congestion control {} is not used by the SSH fallback", or
// "" without one.
std::string congestion_fallback_note(const std::optional<std::string>& congestion_control);

// The copy's own file layer: sessions of it share the descriptor session
// and the observation registry.
struct LocalWorkerEndpoint {
  mapping::DescriptorSession descriptors;
  std::shared_ptr<ObservationRegistry> observations;  // a registry per session when null
};

// Starts an SSH worker session of the endpoint (compress, role, prefer
// multiplexing); the connection layer provides it.
using SshWorkerStarter = std::function<Result<std::unique_ptr<RemoteSession>>(
    const RemoteEndpointSpec& spec, bool compress, const WorkerRole& role,
    bool prefer_multiplexing)>;

struct RemoteWorkerEndpoint {
  RemoteEndpointSpec spec;
  SshWorkerStarter ssh_worker;
};

using WorkerEndpoint = std::variant<LocalWorkerEndpoint, RemoteWorkerEndpoint>;

// A worker session of `endpoint` for `role`. Local: an in-process session
// (source roots installed: a failure is a worker-initialisation error
// "initialize local source worker: {}"; a stream ticket bound). Remote: over
// the endpoint's TCP path while it works; a TCP failure other than a
// congestion or worker-initialisation failure marks the path failed (the
// first worker to do so prints "vez: {endpoint}: data over ssh (TCP port
// {port} stopped answering: {error}{note})", unless the endpoint is quiet
// and VEZ_DEBUG is unset) and the worker, like every later one, starts over
// SSH.
Result<std::unique_ptr<RemoteSession>> init_local_source_worker(const WorkerEndpoint& endpoint,
                                                                bool compress, WorkerRole role,
                                                                bool prefer_multiplexing);

}  // namespace vez
