// An endpoint's data path has one writer at a time for each of its two
// shared records: the slot holding the selected TcpDataPath and the
// session state holding what the listen and the selection found. Workers
// copy the path out under the slot's lock and connect without it, so a
// slow or failing connect never holds up the others; the first worker
// whose connection fails flips the path to failed under the lock and is
// the only one to say so, and every later worker sees the flag and goes
// straight to SSH.
#include "session/tcp_data_session.h"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <utility>

#include "base/debug_text.h"
#include "base/mutex.h"
#include "crypto/random.h"
#include "output/output.h"
#include "platform/network.h"
#include "platform/unix_socket.h"
#include "session/data_listener.h"
#include "session/endpoint_text.h"
#include "session/helper_start.h"
#include "session/in_process_session.h"
#include "session/reverse_tcp.h"
#include "wire/response_text.h"
#include "wire/tcp_records.h"
#include "worker/source_roots.h"
#include "worker/stream_worker.h"
#include "worker/worker_state.h"

namespace vez {
namespace {

// Prefix of a named-destination route; is_named_destination tests routes against it.
constexpr std::string_view kNamedRoute = "named-v2:";
// Length of the random token, 16 bytes, that a forward listener expects each data connection to
// present.
constexpr size_t kTokenBytes = 16;

// Only congestion failures get the extra endpoint context; any other error is returned unchanged.
Error with_congestion_context(std::string_view endpoint, Error error) {
  if (!error_is_tcp_congestion_failure(error)) return error;
  return std::move(error).context(
      fmt::format("coordinator could not configure the connecting data socket to {}", endpoint));
}

// Replaces any earlier failure text, so a snapshot shows only the most recent TCP failure.
void record_tcp_failure(const RemoteEndpointSpec& spec, const Error& error) {
  MutexLock lock(spec.session_state->mutex);
  spec.session_state->tcp_failure_text = error.to_string();
}

// The default probe tests the advertised addresses through the endpoint's own host, port and ssh
// command.
Result<std::vector<TcpCandidate>> default_probe(const RemoteEndpointSpec& spec,
                                                const std::vector<AdvertisedAddress>& advertised,
                                                uint16_t port) {
  DataProbeEndpoint endpoint{spec.host, spec.port, spec.ssh_command};
  return probe_tcp_candidates(endpoint, advertised, port);
}

bool is_named_destination(const RemoteEndpointSpec& spec) {
  return spec.route && spec.route->size() >= kNamedRoute.size() &&
         spec.route->starts_with(kNamedRoute);
}

// This side listens; the receiving machine probes its addresses and later
// connects each worker back.
Result<PendingDataPath> start_reverse_listen(const RemoteEndpointSpec& spec, bool plaintext,
                                             uint16_t first, uint16_t last,
                                             std::optional<std::string> congestion_control,
                                             wire::ReverseAcceptorOptions options) {
  // The reverse path always uses encryption, so a plaintext request is refused before any port is
  // bound.
  if (plaintext) return fail("named destinations require encrypted TCP");
  VEZ_TRY(ListenerSet listeners, bind_listener_in_port_range(first, last));
  PendingDataPath pending;
  // The requested congestion control is set on every listener that exists; failing on either one
  // fails the listen.
  if (congestion_control) {
    for (const platform::UniqueFd* fd : {&listeners.ipv4, &listeners.ipv6}) {
      if (*fd) VEZ_TRY(platform::set_tcp_congestion(fd->get(), *congestion_control));
    }
  }
  // Records the algorithm actually in effect, read from the IPv4 listener or from the IPv6 one
  // when there is no IPv4 listener. It can differ from the requested one.
  pending.reported_congestion_control =
      platform::tcp_congestion(listeners.ipv4 ? listeners.ipv4.get() : listeners.ipv6.get());
  ReverseProbeRequest request;
  request.route = *spec.route;
  request.port = listeners.port;
  request.ports = PortRange{first, last};
  request.advertised = advertised_listener_addresses(listeners);
  request.congestion_control = congestion_control;
  // A client carried by the spec takes precedence over the installed one. The acceptor and the
  // probe thread share that client.
  std::shared_ptr<ReverseRouteClient> client =
      spec.reverse_route ? spec.reverse_route : installed_reverse_route();
  auto acceptor = std::make_shared<ReverseTcpAcceptor>(*spec.route, client, std::move(options));
  // Only listeners that exist are moved into the acceptor; after this the ListenerSet no longer
  // owns them.
  for (platform::UniqueFd* fd : {&listeners.ipv4, &listeners.ipv6}) {
    if (*fd) VEZ_TRY(acceptor->connections.add_listener(std::move(*fd)));
  }
  pending.acceptor = std::move(acceptor);
  pending.congestion_control = std::move(congestion_control);
  pending.port = listeners.port;
  // The outcome is heap-shared so the probe thread can write it after this function returns.
  // select_reachable_data_paths reads it after joining the thread, and an empty optional there
  // means the thread stored nothing.
  pending.outcome = std::make_shared<std::optional<Result<std::vector<TcpCandidate>>>>();
  VEZ_TRY(pending.probe,
          with_context(platform::start_thread(
                           "tcp-rev-probe",
                           [outcome = pending.outcome, client, request = std::move(request)] {
                             *outcome = reverse_tcp_probe(*client, request);
                           }),
                       "start TCP route probe"));
  return pending;
}

Result<PendingDataPath> start_listen(const RemoteEndpointSpec& spec, RemoteSession& control,
                                     bool plaintext, uint16_t first, uint16_t last,
                                     std::optional<std::string> congestion_control,
                                     DataPathProbe probe,
                                     wire::ReverseAcceptorOptions reverse_options) {
  // A named destination is reached the other way round: this side listens and the receiver
  // connects back.
  if (is_named_destination(spec)) {
    return start_reverse_listen(spec, plaintext, first, last, std::move(congestion_control),
                                std::move(reverse_options));
  }
  PendingDataPath pending;
  // This token, and the key in encrypted mode, go to the remote listener in the TcpListen request.
  // Each data connection later presents them in its hello.
  pending.token.resize(kTokenBytes);
  crypto::random_bytes(pending.token);
  // In plaintext mode there is no key. That missing key is what later makes the transport kind
  // plaintext.
  if (!plaintext) pending.key = wire::random_tcp_record_key();
  pending.congestion_control = congestion_control;

  req::TcpListen listen;
  if (pending.key) listen.key = std::vector<uint8_t>(pending.key->begin(), pending.key->end());
  listen.token = pending.token;
  listen.first_port = first;
  listen.last_port = last;
  listen.congestion_control = std::move(congestion_control);
  VEZ_TRY(WireResponse reply, control.round_trip(std::move(listen)));
  // The congestion rejection is checked before the generic error conversion so that it keeps
  // ErrorKind::kTcpCongestion. init_local_source_worker fails outright on that kind instead of
  // falling back to SSH.
  if (auto* rejected = std::get_if<resp::TcpCongestionRejected>(&reply)) {
    return fail(rejected->message, ErrorKind::kTcpCongestion);
  }
  VEZ_TRY(reply, error_with_context_message(std::move(reply), "tcp listen"));
  auto* listening = std::get_if<resp::TcpListening>(&reply);
  if (!listening) return fail(fmt::format("unexpected response {}", response_text(reply)));
  const bool any_port = first == 0 && last == 0;
  // Port 0 is always rejected. A requested range of 0-0 accepts any other port. With a range of
  // 40000-40010, an advertised 40011 fails here.
  if (listening->port == 0 || (!any_port && (listening->port < first || listening->port > last))) {
    return fail(fmt::format("TCP listener advertised port {} outside requested range {}-{}",
                            listening->port, first, last));
  }
  pending.port = listening->port;
  pending.reported_congestion_control = listening->congestion_control;
  pending.outcome = std::make_shared<std::optional<Result<std::vector<TcpCandidate>>>>();
  if (!probe) probe = default_probe;
  // The lambda captures spec by copy, so the probe keeps working after the caller's spec reference
  // is gone.
  VEZ_TRY(pending.probe,
          with_context(platform::start_thread(
                           "tcp-probe",
                           [outcome = pending.outcome, probe = std::move(probe), spec,
                            addrs = std::move(listening->addrs), port = listening->port] {
                             *outcome = probe(spec, addrs, port);
                           }),
                       "start TCP route probe"));
  return pending;
}

// Produces "[a, b]" with each candidate written as debug text; an empty list gives "[]".
std::string candidates_text(const std::vector<TcpCandidate>& candidates) {
  std::string out = "[";
  DebugText t(out);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i != 0) out += ", ";
    write_debug_text(t, candidates[i]);
  }
  out += "]";
  return out;
}

std::string addresses_text(const std::vector<std::string>& addresses) {
  std::string out = "[";
  DebugText t(out);
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) out += ", ";
    t.text(addresses[i]);
  }
  out += "]";
  return out;
}

// Builds an in-process session for a local endpoint. The role picks the connection kind and its
// setup, and a role matching none of the alternatives stays kControl with no setup.
Result<std::unique_ptr<RemoteSession>> open_local_worker(const LocalWorkerEndpoint& local,
                                                         WorkerRole role) {
  auto state = std::make_unique<WorkerSessionState>(
      register_filesystem_observer(local.descriptors, local.observations));
  ConnectionKind kind = ConnectionKind::kControl;
  if (auto* source = std::get_if<SourceRole>(&role)) {
    kind = ConnectionKind::kSourceWorker;
    if (Status installed = init_source_worker_roots(*state, source->roots, true); !installed) {
      return fail(fmt::format("initialize local source worker: {}", installed.error().to_string()),
                  ErrorKind::kWorkerInitialization);
    }
  } else if (auto* destination = std::get_if<DestinationRole>(&role)) {
    kind = ConnectionKind::kDestinationWorker;
    // A destination worker needs a registered root. Local copy sources are initialized only when
    // at least one is given.
    if (!destination->root) {
      return fail("unrestricted destination worker requires a registered root",
                  ErrorKind::kWorkerInitialization);
    }
    VEZ_TRY(lookup_registered_root(*state, *destination->root));
    if (!destination->local_sources.empty()) {
      VEZ_TRY(init_local_copy_sources(*state, destination->local_sources));
    }
  } else if (auto* stream = std::get_if<StreamFileRole>(&role)) {
    kind = ConnectionKind::kStreamWorker;
    VEZ_TRY(open_stream_worker_ticket(*state, stream->ticket));
  }
  return std::unique_ptr<RemoteSession>(
      std::make_unique<InProcessSession>(std::move(state), kind, local.observations));
}

// Marks the endpoint's path failed; true for the one caller that did.
bool mark_data_path_failed(const RemoteEndpointSpec& spec, const Error& error, uint16_t& port,
                           std::optional<std::string>& congestion_control) {
  EndpointDataPaths& paths = *spec.data_paths;
  MutexLock lock(paths.mutex);
  // The flag is set on the shared TcpDataPath object. Every later copy taken under this mutex
  // therefore sees it as failed.
  const std::shared_ptr<TcpDataPath> path = paths.path;
  // A missing path or one that has already failed returns false with port and congestion_control
  // left untouched, so only the first caller reports the switch.
  if (!path || path->failed) return false;
  path->failed = true;
  path->failure_text = error.to_string();
  port = path->port;
  congestion_control = path->congestion_control;
  return true;
}

// Switches the endpoint to data over SSH after `error` ended a TCP data
// connection; the one worker that flips the path says so.
void fall_back_to_ssh_data(const RemoteEndpointSpec& spec, const Error& error) {
  uint16_t port = 0;
  std::optional<std::string> congestion;
  // Only the worker that flipped the path prints the notice, and only when the spec is not quiet
  // or debug output is on.
  if (mark_data_path_failed(spec, error, port, congestion) &&
      (!spec.quiet || debug_output_enabled())) {
    print_stderr_line(fmt::format("vez: {}: data over ssh (TCP port {} stopped answering: {}{})",
                                  format_remote_endpoint(spec), port, error.to_string(),
                                  congestion_fallback_note(congestion)));
  }
}

// An established connection that stalls is as dead as one that cannot be
// made: later workers go over SSH instead of waiting for it again.
void watch_for_stalls(RemoteConnection& connection, const RemoteEndpointSpec& spec) {
  // Uses the same limit that the opening code sets on the socket itself.
  connection.stall_limit = data_connection_stall_limit();
  // The handler captures a copy of spec so that it stays valid for as long as the connection
  // lives.
  connection.on_stall = [spec](const Error& error) { fall_back_to_ssh_data(spec, error); };
}

Status clear_socket_timeouts(int fd) {
  return with_context(platform::clear_socket_timeouts(fd), "clear the data socket's timeouts");
}

// The reverse direction: a fresh key for this one connection, the
// receiving machine asked to connect back with its proof, the proven
// connection taken from the acceptor, and the handshake finished within
// the wait's deadline (the socket's timeouts, lifted afterwards).
Result<std::unique_ptr<RemoteConnectionSession>> open_reverse_tcp_data_session(
    const RemoteEndpointSpec& spec, const TcpDataPath& path, bool compress, WorkerRole role) {
  ReverseTcpAcceptor& acceptor = *path.acceptor;
  const std::string endpoint = format_remote_endpoint(spec);
  // The proof derived from the new key is registered with the acceptor before the receiver is
  // asked to connect. This way a connection that arrives at once is already expected.
  const wire::TcpRecordKey key = wire::random_tcp_record_key();
  auto waiting = acceptor.connections.expect(wire::reverse_connection_proof(key));
  VEZ_TRY(platform::UniqueFd route_channel,
          open_reverse_tcp_worker_channel(acceptor, path.token, key));
  // Blocks until a connection carrying the expected proof arrives, or the wait fails.
  VEZ_TRY(wire::ProvenConnection proven, acceptor.connections.wait(waiting));
  VEZ_TRY(platform::SocketAddress peer_address, platform::peer_address(proven.socket.get()));
  const std::string peer = peer_address.text();
  VEZ_TRY(platform::set_tcp_stall_limit(proven.socket.get(), data_connection_stall_limit()));
  // The duplicate descriptor stays with the connection as tcp_socket and session_socket, because
  // the original moves into the record channel. Its timeouts are cleared through it after the
  // hello.
  VEZ_TRY(platform::UniqueFd measured, platform::duplicate_cloexec(proven.socket.get()));
  const int socket = measured.get();
  VEZ_TRY(wire::TcpRecordChannel channel,
          wire::client_data_channel(std::move(proven.socket), key, 0));
  // Reads waiting under the handshake's timeout when it is lifted go on.
  auto handshaking = std::make_shared<std::atomic<bool>>(true);
  // While handshaking is true the callback returns false, so a read that times out during the
  // hello fails the session instead of retrying.
  channel.reader->set_timeout_retry([handshaking] { return !handshaking->load(); });
  RemoteConnection connection;
  connection.responses = std::move(channel.reader);
  connection.requests = std::move(channel.writer);
  connection.endpoint = fmt::format("{} (reverse tcp {})", endpoint, peer);
  connection.queue_depth = spec.response_queue_depth;
  connection.compress = compress;
  connection.tcp_socket = socket;
  connection.session_socket = std::move(measured);
  // The receiving machine ends the data connection when this closes.
  connection.keep_alive = std::make_shared<const platform::UniqueFd>(std::move(route_channel));
  watch_for_stalls(connection, spec);
  VEZ_TRY(auto session, RemoteConnectionSession::start(std::move(connection)));
  VEZ_TRY(send_hello(*session, compress, {}, std::move(role)));
  // The flag is cleared before the timeouts are lifted, so a read that times out in between is
  // retried rather than ending the session.
  handshaking->store(false);
  VEZ_TRY(clear_socket_timeouts(socket));
  // Copies what the hello established into the endpoint's shared session state, where snapshots
  // read it.
  record_handshake_state(*spec.session_state, *session);
  return session;
}

}  // namespace

Result<std::unique_ptr<RemoteConnectionSession>> open_tcp_data_session(
    const RemoteEndpointSpec& spec, const TcpDataPath& path, bool compress, WorkerRole role) {
  // A path with an acceptor came from the reverse listen, so this side waits for an incoming
  // connection instead of dialing.
  if (path.acceptor) return open_reverse_tcp_data_session(spec, path, compress, std::move(role));
  const std::string endpoint = format_remote_endpoint(spec);
  auto connected = connect_data_address(path);
  // The caller sees a connect failure here and, unless it is a congestion failure, falls back to
  // SSH data.
  if (!connected) return fail(with_congestion_context(endpoint, std::move(connected.error())));
  platform::UniqueFd socket = std::move(*connected);
  std::string peer;
  // The peer text is best effort; it stays empty if the lookup fails and is used only in labels.
  if (auto address = platform::peer_address(socket.get())) peer = address->text();
  if (debug_output_enabled()) {
    print_stderr_line(fmt::format("vez: {}: data connection via tcp {}", endpoint, peer));
  }
  // Compression is always turned off for a loopback endpoint.
  if (spec.loopback) compress = false;
  VEZ_TRY(platform::set_tcp_stall_limit(socket.get(), data_connection_stall_limit()));
  VEZ_TRY(platform::UniqueFd measured, platform::duplicate_cloexec(socket.get()));
  // path.key is empty for a plaintext path, and the channel is then started without encryption.
  VEZ_TRY(wire::TcpRecordChannel channel,
          wire::start_client_data_connection(std::move(socket), path.key,
                                             wire::process_tcp_connection_ids()));
  RemoteConnection connection;
  connection.responses = std::move(channel.reader);
  connection.requests = std::move(channel.writer);
  connection.endpoint = fmt::format("{} (tcp {})", endpoint, peer);
  connection.queue_depth = spec.response_queue_depth;
  connection.compress = compress;
  connection.tcp_socket = measured.get();
  connection.session_socket = std::move(measured);
  watch_for_stalls(connection, spec);
  VEZ_TRY(auto session, RemoteConnectionSession::start(std::move(connection)));
  std::vector<uint8_t> token = path.token;
  // Without a key, the hello carries a proof derived from the token and this channel's connection
  // id instead of the raw token.
  if (!path.key) {
    std::vector<unsigned char> proof = wire::plaintext_connection_proof(path.token,
                                                                        channel.connection_id);
    token.assign(proof.begin(), proof.end());
  }
  VEZ_TRY(send_hello(*session, compress, std::move(token), std::move(role)));
  record_handshake_state(*spec.session_state, *session);
  return session;
}

// The old path and the old facts are cleared first. If this listen fails, the endpoint stays on
// SSH and snapshots show no stale path. Each record is reset under its own mutex, and the two
// locks are never held together.
Result<PendingDataPath> listen_for_data_connections(const RemoteEndpointSpec& spec,
                                                    RemoteSession& control, bool plaintext,
                                                    uint16_t first, uint16_t last,
                                                    std::optional<std::string> congestion_control,
                                                    DataPathProbe probe,
                                                    wire::ReverseAcceptorOptions reverse_options) {
  {
    MutexLock lock(spec.data_paths->mutex);
    spec.data_paths->path.reset();
  }
  {
    MutexLock lock(spec.session_state->mutex);
    spec.session_state->tcp_data_path.reset();
    spec.session_state->tcp_failure_text.reset();
  }
  auto started = start_listen(spec, control, plaintext, first, last, std::move(congestion_control),
                              std::move(probe), std::move(reverse_options));
  // The failure text is recorded for snapshots, and the error is still returned to the caller.
  if (!started) record_tcp_failure(spec, started.error());
  return started;
}

// Consumes the pending result of a successful listen, joining its probe thread before anything
// else.
Status select_reachable_data_paths(const RemoteEndpointSpec& spec, PendingDataPath pending) {
  auto selected = [&]() -> Result<std::shared_ptr<TcpDataPath>> {
    // A failed join, or a thread that never stored an outcome, is reported as a panic.
    if (!pending.probe.join() || !pending.outcome || !*pending.outcome) {
      return fail("TCP route probe thread panicked");
    }
    VEZ_TRY(std::vector<TcpCandidate> candidates, std::move(**pending.outcome));
    // The selection sets each candidate's selected flag; only flagged addresses are kept.
    select_tcp_candidates_by_link_speed(candidates);
    std::vector<std::string> addresses;
    for (const TcpCandidate& c : candidates) {
      if (c.selected) addresses.push_back(c.address);
    }
    {
      MutexLock lock(spec.session_state->mutex);
      // The facts are recorded even when nothing was selected, so a snapshot still shows what was
      // advertised. The encrypted flag is true when there is a key or an acceptor.
      spec.session_state->tcp_data_path =
          TcpDataPathFacts{candidates, pending.reported_congestion_control, pending.port,
                           pending.key.has_value() || pending.acceptor != nullptr};
    }
    // In that case the path stays reset, the failure text is recorded below, and workers go over
    // SSH.
    if (addresses.empty()) return fail("no advertised data address is reachable");
    if (debug_output_enabled()) {
      print_stderr_line(fmt::format("vez: {}: data paths {} (advertised {})",
                                    format_remote_endpoint(spec), addresses_text(addresses),
                                    candidates_text(candidates)));
    }
    auto path = std::make_shared<TcpDataPath>();
    path->addresses = std::move(addresses);
    path->token = pending.token;
    path->key = pending.key;
    path->congestion_control = pending.congestion_control;
    path->acceptor = pending.acceptor;
    path->port = pending.port;
    return path;
  }();
  if (!selected) {
    record_tcp_failure(spec, selected.error());
    return fail(std::move(selected.error()));
  }
  // The path is published only after a successful selection; from then on workers connect over
  // TCP.
  MutexLock lock(spec.data_paths->mutex);
  spec.data_paths->path = std::move(*selected);
  return {};
}

DataTransportKind session_data_transport_kind(const RemoteEndpointSpec& spec) {
  EndpointDataPaths& paths = *spec.data_paths;
  MutexLock lock(paths.mutex);
  const std::shared_ptr<TcpDataPath> path = paths.path;
  // A missing or failed path means SSH. Otherwise, a key or an acceptor (the reverse path) means
  // encrypted TCP, and anything else is plaintext.
  if (!path || path->failed) return DataTransportKind::kSsh;
  if (path->key || path->acceptor) return DataTransportKind::kEncryptedTcp;
  return DataTransportKind::kPlaintextTcp;
}

EndpointSessionSnapshot snapshot_session_data_paths(const RemoteEndpointSpec& spec) {
  EndpointSessionState& state = *spec.session_state;
  // All fields are copied under one lock, so the snapshot is consistent with itself.
  MutexLock lock(state.mutex);
  EndpointSessionSnapshot snapshot;
  snapshot.handshake_recorded = state.handshake_recorded;
  snapshot.worker_ticket = state.worker_ticket;
  snapshot.worker_ticket_text = state.worker_ticket_text;
  snapshot.helper_identity = state.helper_identity;
  snapshot.helper_platform = state.helper_platform;
  snapshot.supports_confined_socket_nodes = state.supports_confined_socket_nodes;
  snapshot.tcp_data_path = state.tcp_data_path;
  snapshot.tcp_failure_text = state.tcp_failure_text;
  return snapshot;
}

std::string congestion_fallback_note(const std::optional<std::string>& congestion_control) {
  // For example, a requested "bbr" gives "; requested congestion control bbr is not used by the
  // SSH fallback". With no request the note is empty.
  if (!congestion_control) return {};
  return fmt::format("; requested congestion control {} is not used by the SSH fallback",
                     *congestion_control);
}

Result<std::unique_ptr<RemoteSession>> init_local_source_worker(const WorkerEndpoint& endpoint,
                                                                bool compress, WorkerRole role,
                                                                bool prefer_multiplexing) {
  if (auto* local = std::get_if<LocalWorkerEndpoint>(&endpoint)) {
    return open_local_worker(*local, std::move(role));
  }
  // The endpoint must be remote here; a local endpoint has already returned.
  const auto& remote = std::get<RemoteWorkerEndpoint>(endpoint);
  const RemoteEndpointSpec& spec = remote.spec;
  // The path is copied under the lock and connected without it, so a slow connect never blocks
  // other workers.
  std::optional<TcpDataPath> path;
  {
    MutexLock lock(spec.data_paths->mutex);
    if (spec.data_paths->path) path = *spec.data_paths->path;
  }
  if (path && !path->failed) {
    auto session = open_tcp_data_session(spec, *path, compress, role);
    if (session) return std::unique_ptr<RemoteSession>(std::move(*session));
    Error& error = session.error();
    // Congestion and worker-initialization failures are returned without marking the path failed;
    // it stays usable for other workers.
    if (error_is_tcp_congestion_failure(error) || error_is_worker_initialization_failure(error)) {
      return fail(std::move(error));
    }
    // Any other failure marks the path failed, and this worker continues over SSH below.
    fall_back_to_ssh_data(spec, error);
  }
  // With neither a usable path nor an SSH starter, the worker cannot start at all.
  if (!remote.ssh_worker) {
    return fail(format_remote_endpoint(spec) + ": no way to start an SSH worker session",
                ErrorKind::kWorkerInitialization);
  }
  return remote.ssh_worker(spec, compress, role, prefer_multiplexing);
}

}  // namespace vez
