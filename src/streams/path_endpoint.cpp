/*
 * Builds and drives the session with a stream copy's path endpoint. prepare_stream_copy_session
 * opens the control session, either in process over a new descriptor session when there is no
 * host, or remotely from the host's SSH options. The other functions then work through that
 * endpoint. control_mu serializes control requests, pool_mu guards the pool's lazy creation, and
 * data_path_mu guards the one-time TCP-or-SSH decision. While that decision is made, control_mu is
 * taken inside data_path_mu.
 */
#include "streams/path_endpoint.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/shell_words.h"
#include "output/output.h"
#include "session/connect.h"
#include "session/endpoint_text.h"
#include "session/helper_start.h"
#include "session/in_process_session.h"
#include "session/port_range.h"
#include "session/tcp_data_session.h"
#include "worker/worker_state.h"

namespace vez {

// Holding control_mu across the whole round trip keeps each request paired with its own answer on
// the shared control session. A transport failure and an error answer both carry `context`.
Result<WireResponse> PathEndpoint::request(WireRequest request, std::string_view context) {
  MutexLock lock(control_mu);
  auto reply = control->round_trip(std::move(request));
  if (!reply) return fail(std::move(reply.error()).context(std::string(context)));
  return error_with_context_message(std::move(*reply), context);
}

StreamConnectionPool& PathEndpoint::connections(std::optional<uint64_t> limit) {
  MutexLock lock(pool_mu);
  // Only the first caller's limit takes effect; later callers get the same pool whatever limit
  // they pass.
  if (!pool) pool = std::make_unique<StreamConnectionPool>(limit);
  return *pool;
}

void PathEndpointDeleter::operator()(PathEndpoint* endpoint) const { delete endpoint; }

namespace {

// Copies the host and transport settings into SSH options. If the rsh string cannot be split into
// words, that error ends the call.
Result<RemoteEndpointSpec> endpoint_spec_for(const StreamCopySettings& settings,
                                             const CopyEndpoint& host) {
  const StreamTransport& transport = settings.transport;
  SshEndpointOptions options;
  options.host = host.host;
  options.user = host.user;
  options.port = host.port;
  if (transport.rsh) {
    VEZ_TRY(options.rsh, split_rsh_command(*transport.rsh));
  }
  options.vez_path = transport.vez_path;
  options.no_bootstrap = transport.no_bootstrap;
  options.pscope = transport.pscope;
  options.restricted_grant = transport.restricted_grant;
  options.quiet = settings.quiet;
  if (settings.tuning && settings.tuning->pipeline_depth) {
    options.pipeline_depth = static_cast<unsigned>(*settings.tuning->pipeline_depth);
  }
  return endpoint_ssh_settings(options);
}

}  // namespace

Result<PathEndpointHandle> prepare_stream_copy_session(const StreamCopySettings& settings,
                                                       const std::optional<CopyEndpoint>& host) {
  PathEndpointHandle handle(new PathEndpoint());
  PathEndpoint& endpoint = *handle;
  endpoint.compress = settings.transport.compress;
  endpoint.transport = settings.transport;
  endpoint.quiet = settings.quiet;
  if (!host) {
    // Without a remote endpoint there is no TCP data path, so a congestion setting is rejected as
    // a usage error instead of being ignored.
    if (settings.transport.tcp_congestion) {
      return fail("--tcp-congestion applies only to copies with a remote endpoint",
                  ErrorKind::kUsage);
    }
    // The one descriptor session backs the in-process worker state and is also kept in `local`, so
    // worker sessions opened later share it.
    mapping::DescriptorSession descriptors = mapping::new_descriptor_session();
    auto state = std::make_unique<WorkerSessionState>(register_filesystem_observer(descriptors));
    endpoint.control =
        std::make_unique<InProcessSession>(std::move(state), ConnectionKind::kControl);
    endpoint.local = descriptors;
    return handle;
  }
  VEZ_TRY(RemoteEndpointSpec spec, endpoint_spec_for(settings, *host));
  VEZ_TRY(endpoint.control,
          connect_remote_session(spec, endpoint.compress, false, WorkerRole(ControlRole{}), false));
  endpoint.spec = std::move(spec);
  return handle;
}

Result<bool> settle_stream_data_path(PathEndpoint& endpoint) {
  const StreamTransport& transport = endpoint.transport;
  MutexLock settling(endpoint.data_path_mu);
  // After the first settled call, the answer is cached, and later calls return it without any
  // setup.
  if (endpoint.data_path_settled) return endpoint.tcp;
  // A local endpoint, or one with TCP turned off, settles on SSH straight away.
  if (!endpoint.spec || transport.no_tcp) {
    endpoint.data_path_settled = true;
    return false;
  }
  Status settled = [&]() -> Status {
    VEZ_TRY(PortRange ports, parse_tcp_port_range(transport.tcp_ports));
    // Listening goes through the control session, so the lock order here is data_path_mu, then
    // control_mu.
    MutexLock lock(endpoint.control_mu);
    VEZ_TRY(PendingDataPath pending,
            listen_for_data_connections(*endpoint.spec, *endpoint.control, transport.tcp_plain,
                                        ports.first, ports.last, transport.tcp_congestion));
    return select_reachable_data_paths(*endpoint.spec, std::move(pending));
  }();
  if (!settled) {
    // A congestion-control failure is returned without marking the path settled, so a later call
    // tries the setup again.
    if (error_is_tcp_congestion_failure(settled.error())) return fail(std::move(settled.error()));
    // Any other failure leaves tcp false and still marks the path settled, so the notice is
    // printed at most once per session.
    if (!endpoint.quiet) {
      print_stderr_line(fmt::format("vez: stream data over SSH (TCP setup failed: {})",
                                    settled.error().to_string()));
    }
  } else {
    // Even a successful setup can select SSH, so tcp is true only if the spec's chosen data
    // transport is not kSsh.
    endpoint.tcp = session_data_transport_kind(*endpoint.spec) != DataTransportKind::kSsh;
  }
  endpoint.data_path_settled = true;
  return endpoint.tcp;
}

Result<std::unique_ptr<RemoteSession>> open_stream_worker_session(const PathEndpoint& endpoint,
                                                                  const StreamFileTicket& ticket) {
  WorkerRole role(StreamFileRole{ticket});
  // A local endpoint runs its worker in process over the shared descriptor session, without
  // compression.
  if (endpoint.local) {
    return init_local_source_worker(WorkerEndpoint(LocalWorkerEndpoint{*endpoint.local, nullptr}),
                                    false, std::move(role), false);
  }
  // When `local` is empty, `spec` was set by prepare_stream_copy_session. Each worker connects
  // through this lambda with the third argument true, where the control connection passed false.
  RemoteWorkerEndpoint remote{*endpoint.spec, [](const RemoteEndpointSpec& side, bool compress,
                                                 const WorkerRole& worker_role, bool multiplexing) {
                                return connect_remote_session(side, compress, true, worker_role,
                                                              multiplexing);
                              }};
  return init_local_source_worker(WorkerEndpoint(std::move(remote)), endpoint.compress,
                                  std::move(role), false);
}

Status ensure_mapping_destination_container(PathEndpoint& endpoint, const std::string& path,
                                            PlacementCondition condition, bool follow,
                                            bool dry_run) {
  const SymlinkPolicy policy = follow ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse;
  VEZ_TRY(WireResponse reply,
          endpoint.request(WireRequest(req::SelectDirectory{path, true, policy}),
                           "mapping destination container"));
  auto* selected = std::get_if<resp::DirectorySelection>(&reply);
  if (!selected) return fail("unexpected destination container response");
  // A selection that has an anchor means the container exists. That is an error only for kNew.
  if (selected->anchor) {
    if (condition == PlacementCondition::kNew) {
      return fail("destination container already exists", ErrorKind::kAlreadyExists);
    }
    return {};
  }
  if (condition == PlacementCondition::kExisting) {
    return fail("destination container does not exist", ErrorKind::kNotFound);
  }
  // A dry run stops once the checks pass, before anything is created.
  if (dry_run) return {};
  // Creates the container with mode 0755. The second field is true only for kNew, and the reply
  // must again be a directory selection.
  VEZ_TRY(WireResponse created, endpoint.request(WireRequest(req::CreateDestinationDirectory{
                                                     0755, condition == PlacementCondition::kNew}),
                                                 "mapping destination container"));
  if (!std::holds_alternative<resp::DirectorySelection>(created)) {
    return fail("unexpected destination container response");
  }
  return {};
}

}  // namespace vez
