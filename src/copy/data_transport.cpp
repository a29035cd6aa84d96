/*
 * Carries out a copy's TCP data set-up in two calls. start_copy_data_listeners asks each remote
 * side's control session to listen and keeps the pending probes. settle_copy_data_transport later
 * consumes those probes and stores each side's selected path in the shared endpoint state.
 * copy_data_setup_failure decides, for both calls, whether a failed side ends the copy or falls
 * back to SSH. The remaining functions read that stored per-side state to name the transport, key
 * the tuning history and record TCP statistics.
 */
#include "copy/data_transport.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/mutex.h"
#include "output/output.h"
#include "session/endpoint_text.h"
#include "session/helper_start.h"
#include "session/remote_session.h"

namespace vez {
namespace {

double seconds_since(std::chrono::steady_clock::time_point started) {
  auto elapsed = std::chrono::steady_clock::now() - started;
  // A started time later than now prints as 0 seconds instead of a negative value.
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration<double>(elapsed).count();
}

// The side's TCP data state as the debug line shows it.
std::string data_path_debug_text(const RemoteEndpointSpec& spec) {
  EndpointDataPaths& paths = *spec.data_paths;
  // The shared_ptr copy keeps the path alive while its fields are formatted under the lock.
  MutexLock lock(paths.mutex);
  const std::shared_ptr<TcpDataPath> path = paths.path;
  if (!path) return "None";
  std::vector<std::string> quoted;
  for (const std::string& a : path->addresses) quoted.push_back(fmt::format("\"{}\"", a));
  return fmt::format("Some(TcpDataPath {{ addresses: [{}], port: {}, failed: {} }})",
                     fmt::join(quoted, ", "), path->port, path->failed);
}

}  // namespace

Status copy_data_setup_failure(const CopyRequest& r, const RemoteEndpointSpec& spec,
                               PortRange ports, Error error) {
  const bool rsync = r.syntax == CopySyntax::kRsync;
  // Only a congestion-control failure is fatal; it is returned with context naming the flag as
  // spelled in the syntax the user typed.
  if (error_is_tcp_congestion_failure(error)) {
    error.context(fmt::format("{} could not apply {} {}", format_remote_endpoint(spec),
                              rsync ? "--vez-tcp-congestion" : "--tcp-congestion",
                              r.transport.tcp_congestion.value_or("")));
    return fail(std::move(error));
  }
  const bool debug = debug_output_enabled();
  // A quiet copy falls back silently, unless VEZ_DEBUG forces the notice.
  if (r.reporting.quiet && !debug) return {};
  std::string note = congestion_fallback_note(r.transport.tcp_congestion);
  // Below -vv the notice omits the port range and the error; e.g. "TCP ports 47600-47699 not
  // reachable" appears only with -vv or debug output.
  if (r.reporting.verbose < 2 && !debug) {
    print_stderr_line(fmt::format("vez: {}: data over ssh{}", format_remote_endpoint(spec), note));
  } else {
    print_stderr_line(fmt::format("vez: {}: data over ssh (TCP ports {}-{} not reachable: {}{})",
                                  format_remote_endpoint(spec), ports.first, ports.last,
                                  error.to_string(), note));
  }
  return {};
}

Result<CopyDataListeners> start_copy_data_listeners(const CopySides& sides,
                                                    RemoteSession* source_control,
                                                    RemoteSession* destination_control,
                                                    const CopyRequest& r,
                                                    std::chrono::steady_clock::time_point started) {
  CopyDataListeners listeners;
  // With --no-tcp or without a remote side, nothing listens and --tcp-ports is not even parsed, so
  // a bad port range is rejected only when TCP would be used.
  if (r.transport.no_tcp || !sides.any_remote()) return listeners;
  VEZ_TRY(PortRange ports, parse_tcp_port_range(r.transport.tcp_ports));
  listeners.ports = ports;
  auto listen = [&](const RemoteEndpointSpec& spec, RemoteSession& control) -> Status {
    auto pending = listen_for_data_connections(spec, control, r.transport.tcp_plain, ports.first,
                                               ports.last, r.transport.tcp_congestion);
    // A listener that failed to open gets no pending entry; unless the failure is fatal, that side
    // stays on SSH.
    if (!pending) return copy_data_setup_failure(r, spec, ports, std::move(pending.error()));
    listeners.pending.push_back(PendingSideDataPath{spec, std::move(*pending)});
    return {};
  };
  // Source is asked before destination, which keeps pending in source-first order; each control
  // pointer is dereferenced only when its side exists.
  if (sides.source) VEZ_TRY(listen(*sides.source, *source_control));
  if (sides.destination) VEZ_TRY(listen(*sides.destination, *destination_control));
  if (debug_output_enabled()) {
    print_stderr_line(fmt::format("vez: TCP route probes started at {:.2f}s", seconds_since(started)));
  }
  return listeners;
}

Result<bool> settle_copy_data_transport(CopyDataListeners listeners, const CopySides& sides,
                                        const CopyRequest& r,
                                        std::chrono::steady_clock::time_point started) {
  const bool debug = debug_output_enabled();
  for (PendingSideDataPath& side : listeners.pending) {
    // Moving side.pending consumes the probe; listeners is taken by value, so the pending set-ups
    // are used only once.
    Status selected = select_reachable_data_paths(side.spec, std::move(side.pending));
    if (!selected) {
      VEZ_TRY(copy_data_setup_failure(r, side.spec, *listeners.ports, std::move(selected.error())));
    }
    if (debug) {
      print_stderr_line(fmt::format("vez: {}: tcp data port {}", format_remote_endpoint(side.spec),
                                    data_path_debug_text(side.spec)));
    }
  }
  if (debug) {
    print_stderr_line(
        fmt::format("vez: data transport setup complete at {:.2f}s", seconds_since(started)));
  }
  // True only with a remote side and no side on SSH; a local-only copy returns false.
  return sides.any_remote() && !some_side_uses_ssh_data(sides);
}

uint64_t tcp_starting_workers(const CopyRequest& r) {
  // A missing limit gives 16; a limit of 0 becomes 1 and a limit of 40 becomes 16.
  return std::clamp<uint64_t>(r.workers.limit.value_or(16), 1, 16);
}

std::string_view data_transport_name(const RemoteEndpointSpec& spec) {
  switch (session_data_transport_kind(spec)) {
    case DataTransportKind::kEncryptedTcp:
      return "encrypted TCP";
    case DataTransportKind::kPlaintextTcp:
      return "plaintext TCP";
    case DataTransportKind::kSsh:
      break;
  }
  return "ssh";
}

void record_tcp_lifetimes(TcpLifetimeLog& log, RemoteSession& session) {
  // Local sessions, sessions whose transport failed and sessions without a statistics sample add
  // nothing.
  if (!session.is_remote() || session.transport_failed()) return;
  std::optional<TransportSample> sample = session.transport_stats_sample();
  if (!sample) return;
  std::string label = std::move(sample->endpoint);
  if (size_t peer = label.rfind(" (tcp "); peer != std::string::npos) label.resize(peer);
  MutexLock lock(log.mutex);
  log.records.push_back(
      TcpLifetimeRecord{std::move(sample->local), std::move(sample->remote), std::move(label)});
}

TuningEndpoint tuning_endpoint(const std::optional<RemoteEndpointSpec>& side) {
  TuningEndpoint endpoint;
  if (!side) return endpoint;
  endpoint.remote = format_remote_endpoint(*side);
  switch (session_data_transport_kind(*side)) {
    case DataTransportKind::kEncryptedTcp:
      endpoint.transport = TuningTransport::kEncryptedTcp;
      break;
    case DataTransportKind::kPlaintextTcp:
      endpoint.transport = TuningTransport::kPlaintextTcp;
      break;
    case DataTransportKind::kSsh:
      endpoint.transport = TuningTransport::kSsh;
      break;
  }
  return endpoint;
}

void describe_tuning_sides(const CopySides& sides, CopyTuningStartInputs& inputs) {
  inputs.source = tuning_endpoint(sides.source);
  inputs.destination = tuning_endpoint(sides.destination);
  inputs.remote_ssh_side = sides.any_remote();
}

void record_tuning_preflights(TuningHistory& history, const CopySides& sides) {
  auto record = [&](std::string_view role, const std::optional<RemoteEndpointSpec>& side) {
    if (!side) return;
    EndpointSessionSnapshot snapshot = snapshot_session_data_paths(*side);
    // A side that never listened, or whose snapshot has no TCP facts, records no preflight event.
    if (!snapshot.tcp_data_path) return;
    const TcpDataPathFacts& facts = *snapshot.tcp_data_path;
    TuningTcpPreflight preflight;
    preflight.encrypted = facts.encrypted;
    preflight.congestion_control = facts.reported_congestion_control;
    for (const TcpCandidate& c : facts.candidates) {
      preflight.candidates.push_back(TuningTcpCandidate{
          format_socket_address(c.address, facts.port),
          c.source == TcpCandidateSource::kSshTarget, c.speed_mbps, c.reachable, c.selected});
    }
    record_tuning_endpoint_event(history, role, format_remote_endpoint(*side), preflight);
  };
  record("source", sides.source);
  record("destination", sides.destination);
}

bool some_side_uses_ssh_data(const CopySides& sides) {
  // A local side, an empty optional, never counts as SSH.
  auto ssh = [](const std::optional<RemoteEndpointSpec>& side) {
    return side && session_data_transport_kind(*side) == DataTransportKind::kSsh;
  };
  return ssh(sides.source) || ssh(sides.destination);
}

}  // namespace vez
