/*
 * Turns a copy request into ssh endpoint specs for its remote sides, opens the control sessions of
 * both sides and the per-worker sessions, and produces the route summary and transport
 * diagnostics. `copy_sides` comes first, and the `CopySides` it returns feeds every later call. A
 * side left unset in `CopySides` is local. The sharing and diagnostics functions read the session
 * snapshot recorded for a spec, so their answers depend on whether that endpoint has already
 * completed a handshake.
 */
#include "copy/remote_sides.h"

#include <fmt/format.h>

#include <chrono>

#include "base/shell_words.h"
#include "copy/data_transport.h"
#include "output/output.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "session/connect.h"
#include "session/helper_start.h"
#include "session/openssh_version.h"
#include "session/tcp_data_session.h"

namespace vez {
namespace {

// Copies host, user and port from the endpoint. It splits a `-e` command into words by shell rules
// and fails if splitting fails or yields no words, for example `-e ''`. The pipeline depth is set
// only when worker tuning specifies one; otherwise `endpoint_ssh_settings` receives the option's
// default.
Result<RemoteEndpointSpec> side_spec(const CopyEndpoint& endpoint, const CopyRequest& r,
                                     bool destination) {
  SshEndpointOptions options;
  options.host = endpoint.host;
  options.user = endpoint.user;
  options.port = endpoint.port;
  if (r.transport.rsh) {
    VEZ_TRY(std::vector<std::string> words, split_shell_words(*r.transport.rsh));
    if (words.empty()) return fail("empty -e command");
    options.rsh = std::move(words);
  }
  options.vez_path = r.transport.vez_path;
  options.no_bootstrap = r.transport.no_bootstrap;
  // Only the receiving account's forced command takes the grant.
  if (destination) options.restricted_grant = r.transport.restricted_grant;
  options.quiet = r.reporting.quiet;
  if (r.workers.tuning && r.workers.tuning->pipeline_depth) {
    options.pipeline_depth = static_cast<unsigned>(*r.workers.tuning->pipeline_depth);
  }
  return endpoint_ssh_settings(options);
}

// A worker session over the side's TCP data path while it works, else
// over ssh.
Result<std::unique_ptr<RemoteSession>> open_remote_worker(const RemoteEndpointSpec& spec,
                                                          const CopyRequest& r, WorkerRole role,
                                                          bool over_master) {
  // The connector opens a session with its third argument `true`, where control sessions pass
  // `false`. Compression, role and the multiplexing flag are forwarded as given by the caller.
  RemoteWorkerEndpoint endpoint{spec, [](const RemoteEndpointSpec& side, bool compress,
                                         const WorkerRole& worker_role, bool multiplexing) {
                                  return connect_remote_session(side, compress, true, worker_role,
                                                                multiplexing);
                                }};
  // The role is moved into `init_local_source_worker` for either side's worker, together with the
  // request's compression setting and `over_master`.
  return init_local_source_worker(WorkerEndpoint(std::move(endpoint)), r.transport.compress,
                                  std::move(role), over_master);
}

}  // namespace

// Only the first source's endpoint is considered. With no sources, or a source without an
// endpoint, the source side stays local.
Result<CopySides> copy_sides(const CopyRequest& r) {
  CopySides sides;
  if (!r.sources.empty() && r.sources.front().endpoint) {
    VEZ_TRY(RemoteEndpointSpec spec, side_spec(*r.sources.front().endpoint, r, false));
    sides.source = std::move(spec);
  }
  if (r.destination.endpoint) {
    VEZ_TRY(RemoteEndpointSpec spec, side_spec(*r.destination.endpoint, r, true));
    sides.destination = std::move(spec);
  }
  return sides;
}

// Returns false when there are no sources; otherwise it is the `==` comparison of the first
// source's endpoint with the destination's endpoint.
bool sides_share_a_server(const CopyRequest& r) {
  return !r.sources.empty() && r.sources.front().endpoint == r.destination.endpoint;
}

// A local destination asks this platform. A remote one answers from its recorded handshake, so
// before any handshake has been recorded the answer is false.
bool destination_creates_socket_nodes(const CopySides& sides) {
  if (!sides.destination) return platform::confined_socket_nodes_supported();
  EndpointSessionSnapshot snapshot = snapshot_session_data_paths(*sides.destination);
  return snapshot.handshake_recorded && snapshot.supports_confined_socket_nodes;
}

// The source connects on a background thread while the destination connects on this thread, so the
// two setups overlap. Each side is a local session from `open_local` or a control-role remote
// session without multiplexing.
Result<CopyControlSessions> open_copy_control_sessions(
    const CopySides& sides, const CopyRequest& r,
    const std::function<std::unique_ptr<RemoteSession>()>& open_local) {
  const auto started = std::chrono::steady_clock::now();
  const bool compress = r.transport.compress;
  auto open = [&](const RemoteEndpointSpec* spec) -> Result<std::unique_ptr<RemoteSession>> {
    if (!spec) return open_local();
    return connect_remote_session(*spec, compress, false, WorkerRole(ControlRole{}), false);
  };

  std::optional<Result<std::unique_ptr<RemoteSession>>> source;
  platform::Thread connect;
  if (sides.source) {
    // The thread gets its own copy of the endpoint; the copy shares its state.
    RemoteEndpointSpec spec = *sides.source;
    // The lambda captures `source` and `open` by reference, so the thread must be joined before
    // these locals go away; the join below runs on every path after a successful start.
    VEZ_TRY(connect, platform::start_thread("connect", [&source, &open, spec = std::move(spec)] {
              source.emplace(open(&spec));
            }));
  } else {
    source.emplace(open(nullptr));
  }
  Result<std::unique_ptr<RemoteSession>> destination = open(sides.destination ? &*sides.destination : nullptr);
  // A join that reports failure, or a thread that never filled `source`, both become "connect
  // thread panicked".
  if (connect.joinable() && !connect.join()) return fail("connect thread panicked");
  // When both sides fail, the source's error is the one returned.
  if (!source || !*source) {
    if (!source) return fail("connect thread panicked");
    return fail(std::move(source->error()));
  }
  if (!destination) return fail(std::move(destination.error()));
  // Timing is printed only with debug output and at least one remote side, since local opens
  // involve no connection.
  if (sides.any_remote() && debug_output_enabled()) {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_stderr_line(fmt::format("vez: control connections up in {:.2f}s", seconds));
  }
  return CopyControlSessions{std::move(**source), std::move(*destination)};
}

Result<std::unique_ptr<RemoteSession>> open_remote_source_worker(
    const RemoteEndpointSpec& spec, const CopyRequest& r,
    const std::vector<RegisteredSourceRoot>& roots, bool over_master) {
  return open_remote_worker(spec, r, WorkerRole(SourceRole{roots}), over_master);
}

Result<std::unique_ptr<RemoteSession>> open_remote_destination_worker(
    const RemoteEndpointSpec& spec, const CopyRequest& r,
    const std::optional<DestinationRootTicket>& root, bool over_master) {
  DestinationRole role;
  role.root = root;
  return open_remote_worker(spec, r, WorkerRole(std::move(role)), over_master);
}

// Example: a remote source only, 4 workers, automatic gives "<transport> from <endpoint>; 4
// initial connections (auto-tuned)". No remote side with 1 fixed worker gives "local filesystem; 1
// worker (fixed)".
std::string copy_route_description(const CopySides& sides, uint64_t workers, bool automatic) {
  std::string route;
  if (sides.source && sides.destination) {
    route = fmt::format("{} from {} through this machine, {} to {}",
                        data_transport_name(*sides.source), format_remote_endpoint(*sides.source),
                        data_transport_name(*sides.destination),
                        format_remote_endpoint(*sides.destination));
  } else if (sides.source) {
    route = fmt::format("{} from {}", data_transport_name(*sides.source),
                        format_remote_endpoint(*sides.source));
  } else if (sides.destination) {
    route = fmt::format("{} to {}", data_transport_name(*sides.destination),
                        format_remote_endpoint(*sides.destination));
  } else {
    route = "local filesystem";
  }
  std::string_view unit = sides.any_remote() ? "connection" : "worker";
  return fmt::format("{}; {} {}{}{}", route, workers, automatic ? "initial " : "", unit,
                     workers == 1 ? "" : "s") +
         (automatic ? " (auto-tuned)" : " (fixed)");
}

// Reads `spec.ssh_command.front()`, so the spec needs a non-empty ssh command. The OpenSSH version
// is probed only once a handshake is recorded, and TCP candidate facts appear only if the snapshot
// holds a TCP data path.
SideDiagnostics copy_side_diagnostics(const RemoteEndpointSpec& spec, bool tcp_planned) {
  SideDiagnostics side;
  side.endpoint = format_remote_endpoint(spec);
  side.ssh_command_word = spec.ssh_command.front();
  EndpointSessionSnapshot snapshot = snapshot_session_data_paths(spec);
  side.has_handshake = snapshot.handshake_recorded;
  side.remote_platform = snapshot.helper_platform;
  side.helper_build = snapshot.helper_identity;
  if (side.has_handshake) {
    if (auto version = probe_openssh_version(spec.ssh_command.front())) {
      side.openssh_version = std::pair<unsigned, unsigned>(version->major, version->minor);
    }
  }
  side.bootstrap_allowed = spec.managed_helper;
  side.grant_or_route = spec.route;
  side.explicit_helper_path = spec.helper_path.has_value();
  if (snapshot.tcp_data_path) {
    const TcpDataPathFacts& facts = *snapshot.tcp_data_path;
    std::vector<DiagnosticsCandidate> candidates;
    for (const TcpCandidate& c : facts.candidates) {
      DiagnosticsCandidate d;
      d.address = format_socket_address(c.address, facts.port);
      d.speed_mbps = c.speed_mbps;
      d.ssh_target = c.source == TcpCandidateSource::kSshTarget;
      d.selected = c.selected;
      // An unset `reachable` means the candidate was never tried, so it becomes untested;
      // otherwise it maps to reachable or not reachable.
      d.state = !c.reachable    ? CandidateReachability::kUntested
                : *c.reachable ? CandidateReachability::kReachable
                               : CandidateReachability::kNotReachable;
      candidates.push_back(std::move(d));
    }
    side.candidates = std::move(candidates);
    side.congestion_control = facts.reported_congestion_control;
  }
  side.transport = session_data_transport_kind(spec);
  side.tcp_planned = tcp_planned;
  side.tcp_failure = snapshot.tcp_failure_text;
  return side;
}

void print_copy_transport_diagnostics(const TransportDiagnosticsOptions& options,
                                      const CopySides& sides) {
  // Describing a side runs `ssh -V`: only for a report that prints.
  if (options.quiet || options.verbosity < 2) return;
  std::optional<SideDiagnostics> source;
  std::optional<SideDiagnostics> destination;
  // TCP counts as planned for both sides unless `no_tcp` is set; the flag is not checked per side.
  const bool tcp_planned = !options.no_tcp;
  if (sides.source) source = copy_side_diagnostics(*sides.source, tcp_planned);
  if (sides.destination) destination = copy_side_diagnostics(*sides.destination, tcp_planned);
  // An absent side is passed as a null pointer so the printer can omit it.
  print_transport_diagnostics(options, source ? &*source : nullptr,
                              destination ? &*destination : nullptr);
}

}  // namespace vez
