#include "remote_to_remote/driver.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "agent/agent_broker.h"
#include "base/shell_words.h"
#include "base/text.h"
#include "base/value_text.h"
#include "crypto/openssh_key.h"
#include "mapping/mapping_manifest.h"
#include "output/output.h"
#include "platform/process.h"
#include "platform/signal_dispatcher.h"
#include "platform/threads.h"
#include "remote_to_remote/coordinator_run.h"
#include "remote_to_remote/delegated_arguments.h"
#include "remote_to_remote/relayed_receipt.h"
#include "report/results_stream.h"
#include "restricted/copy_grant.h"
#include "restricted/enrollment_records.h"
#include "restricted/management.h"
#include "restricted/ssh_client_config.h"
#include "session/connect.h"
#include "session/endpoint_spec.h"
#include "session/openssh_version.h"
#include "session/ssh_command.h"
#include "update/helper_bootstrap.h"

namespace vez {
namespace {

// A --mapping manifest as read here: its exact bytes, fed to the
// coordinator, and what keeps a restricted receiver from admitting it.
struct PreparedMapping {
  std::string bytes;
  std::optional<std::string> restriction_note;
};

// Everything one copy decides on its way to the coordinator, in the order
// the steps below fill it in.
struct CoordinatedCopy {
  explicit CoordinatedCopy(const RemoteToRemoteRequest& r)
      : request(r),
        started(std::chrono::steady_clock::now()),
        coordinator(r.coordinate_at_destination ? *r.destination.endpoint
                                                : *r.sources.front().endpoint),
        peer(r.coordinate_at_destination ? *r.sources.front().endpoint : *r.destination.endpoint) {}

  const RemoteToRemoteRequest& request;
  const std::chrono::steady_clock::time_point started;
  const CopyEndpoint& coordinator;
  const CopyEndpoint& peer;
  std::vector<std::string> rsh_words;
  std::optional<PreparedMapping> mapping;
  DelegationPlan plan;
  std::optional<agent::ConstrainedAgentBroker> broker;
  std::optional<restricted::RestrictedCopyGrant> grant;
  std::string peer_known_hosts;
  std::optional<std::string> trusted_peer_user;
  RemoteEndpointSpec session;
  std::string coordinator_text;  // [user@]host[:port]
  std::vector<std::string> ssh_argv;

  uint64_t elapsed_ms() const {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
  std::string_view manifest() const { return mapping ? std::string_view(mapping->bytes) : ""; }
  // True when the helper the coordinator runs is missing or of another build.
  bool needs_helper(int status) const {
    std::optional<int> code = platform::exit_code_of(status);
    return session.managed_helper && code && (*code == 125 || *code == 126);
  }
};

// Columns of the terminal on standard error, 80 when unknown.
uint64_t terminal_width() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}

bool version_below_8_9(const std::optional<OpenSshVersion>& v) {
  return v && (v->major < 8 || (v->major == 8 && v->minor < 9));
}

// What the request asks that no login mode can give.
Status refuse_impossible_coordination(const RemoteToRemoteRequest& r) {
  if (r.sources.empty() || !r.sources.front().endpoint || !r.destination.endpoint) {
    return fail("a copy between two hosts needs sources on one host and a destination on another");
  }
  for (const CopySource& src : r.sources) {
    if (src.endpoint != r.sources.front().endpoint)
      return fail("all sources must be on the same host");
  }
  if (r.coordinate_at_destination && !r.rsh && r.peer_login == PeerLogin::kRestricted) {
    return fail(
        "--coordinate-at dst requires a read-restricted source enrollment, which is not "
        "implemented yet; use --peer-auth broker, --peer-auth own-credentials with the "
        "coordinator's own credentials for the peer, or an explicit --rsh policy");
  }
  return {};
}

// A detached coordinator outlives this vez, and with it any agent here.
Status refuse_detached_agent(const CoordinatedCopy& run) {
  const RemoteToRemoteRequest& r = run.request;
  if (!r.rsh && r.detach && r.peer_login != PeerLogin::kOwnCredentials) {
    return fail(fmt::format(
        "a constrained agent exists only while vez is attached; --detach requires --peer-auth "
        "own-credentials and credentials on {}, or an explicit --rsh policy",
        run.coordinator.host));
  }
  return {};
}

// Reads and checks the manifest before any host is contacted, so that a
// manifest the coordinator would refuse stops the copy here.
Result<PreparedMapping> prepare_mapping(const RemoteToRemoteRequest& r) {
  PreparedMapping prepared;
  VEZ_TRY(prepared.bytes, read_mapping_manifest_bytes(*r.mapping, r.follow_mapping_links));
  VEZ_TRY(std::shared_ptr<const MappingManifest> manifest,
          parse_mapping_manifest(prepared.bytes, MappingBytes::kDrop));
  prepared.restriction_note = manifest->restriction_note;
  return prepared;
}

// The broker's connection budget: one per worker and the control session;
// a restricted receiver admits at most 128 workers.
Result<size_t> constrained_agent_slot_count(const RemoteToRemoteRequest& r, bool restricted_grant) {
  if (!r.workers) return 129;
  const uint64_t w = *r.workers;
  if (restricted_grant) return static_cast<size_t>(std::min<uint64_t>(w, 128) + 1);
  if (w == std::numeric_limits<uint64_t>::max())
    return fail("SSH connection count is too large for the constrained agent broker");
  return static_cast<size_t>(w + 1);
}

// Signs the copy's grant with the destination account's enrollment,
// enrolling it first unless the copy is a dry run.
Result<restricted::RestrictedCopyGrant> prepare_grant(const CoordinatedCopy& run,
                                                      std::string_view peer_user) {
  const RemoteToRemoteRequest& r = run.request;
  restricted::RestrictedCopySettings settings = r.grant;
  if (run.mapping) {
    // The grant commits to the exact bytes the coordinator is fed.
    settings.mapping_bytes = run.mapping->bytes;
    settings.mapping_error = run.mapping->restriction_note;
  }
  std::vector<std::string> sources;
  for (const CopySource& source : r.sources) sources.push_back(source.path);
  restricted::RestrictedDestination destination{run.peer.host, run.peer.port, r.destination.path};
  return restricted::prepare_restricted_copy_grant(settings, sources, destination, peer_user,
                                                   !r.dry_run);
}

// The local ssh's view of the two hosts, which the broker binds the logins
// to; the peer's ssh command and known_hosts text on the coordinator follow
// from it.
Result<agent::TrustedHostPair> trust_the_two_hosts(CoordinatedCopy& run) {
  const std::optional<OpenSshVersion> version = probe_openssh_version("ssh");
  if (version_below_8_9(version)) {
    return fail(fmt::format(
        "constrained agent forwarding needs {} or newer {}, but {} is {}; use --peer-auth "
        "own-credentials with credentials on the coordinator host, --peer-auth full-agent, or "
        "an explicit --rsh policy",
        to_text(OpenSshVersion{8, 9}), "on this machine", "ssh", to_text(*version)));
  }
  auto read_host = [](const CopyEndpoint& e) {
    std::optional<std::string_view> login;
    if (e.user) login = *e.user;
    return restricted::read_ssh_client_config("ssh", login, e.host, e.port);
  };
  VEZ_TRY(restricted::TrustedSshHost coordinator_record, read_host(run.coordinator));
  VEZ_TRY(restricted::TrustedSshHost peer_record, read_host(run.peer));
  run.plan.peer_ssh_command =
      build_peer_ssh_command(peer_record.port, peer_record.host_key_algorithms);
  run.plan.peer_user_override = peer_record.user;
  run.plan.peer_host_override = peer_record.hostname;
  run.trusted_peer_user = peer_record.user;
  std::vector<std::string> key_texts;
  for (const crypto::SshPublicKey& k : peer_record.host_keys)
    key_texts.push_back(crypto::format_ssh_public_key_line(k, ""));
  run.peer_known_hosts = peer_known_hosts_text(
      known_hosts_lookup_name(peer_record.hostname, peer_record.port), key_texts);
  return agent::TrustedHostPair{std::move(coordinator_record), std::move(peer_record)};
}

// Under the restricted login: the grant the peer's receiver will hold the
// copy to, signed here.
Status sign_restricted_grant(CoordinatedCopy& run, std::string_view peer_user) {
  auto prepared = prepare_grant(run, peer_user);
  if (!prepared) {
    return fail(std::move(prepared.error())
                    .context("prepare command-restricted destination enrollment; use "
                             "--peer-auth broker to explicitly request authentication-only "
                             "confinement"));
  }
  run.grant = std::move(*prepared);
  if (!run.request.quiet) {
    print_stderr_line("vez: using command-restricted destination enrollment " +
                      restricted::enrollment_id_text(run.grant->enrollment.id));
  }
  run.plan.restricted_grant = true;
  run.plan.grant_destination_path = run.grant->destination;
  return {};
}

// The broker that signs the coordinator's login to the peer, with the
// user's agent or with the grant's enrollment key.
Status start_constrained_broker(CoordinatedCopy& run) {
  const RemoteToRemoteRequest& r = run.request;
  VEZ_TRY(agent::TrustedHostPair pair, trust_the_two_hosts(run));
  if (!r.coordinate_at_destination && r.peer_login == PeerLogin::kRestricted) {
    VEZ_TRY(sign_restricted_grant(run, pair.peer.user));
  }
  VEZ_TRY(size_t slots, constrained_agent_slot_count(r, run.grant.has_value()));
  if (run.grant) {
    VEZ_TRY(crypto::OpenSshPrivateKey key,
            restricted::load_enrollment_key(run.grant->enrollment_dir));
    VEZ_TRY(run.broker, agent::start_enrollment_agent_broker(std::move(pair), slots, key));
  } else {
    VEZ_TRY(run.broker, agent::start_ambient_agent_broker(std::move(pair), slots));
  }
  run.plan.mode.kind = AgentForwardingMode::Kind::kBrokered;
  run.plan.mode.identity_agent = utf8_lossy(run.broker->ambient_socket);
  run.plan.mode.forward_agent = utf8_lossy(run.broker->broker.socket_path());
  return {};
}

// How the local ssh treats the agent, which decides how the coordinator
// logs in to the peer.
Status choose_peer_login(CoordinatedCopy& run) {
  const RemoteToRemoteRequest& r = run.request;
  run.plan.coordinate_at_destination = r.coordinate_at_destination;
  run.plan.results_stream = r.results.has_value();
  if (r.rsh) {
    run.plan.mode.kind = AgentForwardingMode::Kind::kUnchanged;
  } else if (r.detach) {
    run.plan.mode.kind = AgentForwardingMode::Kind::kDisabled;
  } else if (r.peer_login == PeerLogin::kFullAgent) {
    run.plan.mode.kind = AgentForwardingMode::Kind::kFullAgent;
  } else if (r.peer_login == PeerLogin::kOwnCredentials) {
    run.plan.mode.kind = AgentForwardingMode::Kind::kDisabled;
  } else {
    VEZ_TRY(start_constrained_broker(run));
  }
  if (!run.grant && run.request.receiver_limits_given) {
    return fail(
        "--receiver-max-entries, --receiver-max-bytes, and --receiver-receipt address the "
        "command-restricted receiver, but this transfer does not use the enrolled receiver");
  }
  return {};
}

// How the local ssh reaches the coordinator and starts its helper.
Status reach_coordinator(CoordinatedCopy& run) {
  const RemoteToRemoteRequest& r = run.request;
  const CopyEndpoint& c = run.coordinator;
  std::optional<std::string_view> user;
  if (c.user) user = *c.user;
  run.coordinator_text = format_remote_peer_endpoint(c.host, user, c.port);
  SshEndpointOptions options;
  options.host = c.host;
  options.user = c.user;
  options.port = c.port;
  if (r.rsh) options.rsh = run.rsh_words;
  options.vez_path = r.vez_path;
  options.no_bootstrap = r.no_bootstrap;
  options.quiet = r.quiet;
  VEZ_TRY(run.session, endpoint_ssh_settings(options));
  if (!r.rsh) run.session.ssh_command.push_back("-a");
  return {};
}

// A detached coordinator shows no progress and writes a verbose log; its
// helper is checked (and installed) before the launch.
Status prepare_detached_arguments(CoordinatedCopy& run, std::vector<std::string>& arguments) {
  std::vector<std::string> kept;
  for (std::string& word : arguments) {
    if (word == "--progress" || word == "--no-progress" || word.starts_with("--width=")) continue;
    kept.push_back(std::move(word));
  }
  kept.insert(kept.begin() + 1, {"-v", "--no-progress"});
  arguments = std::move(kept);
  VEZ_TRY(auto opened,
          connect_remote_session(run.session, true, false, WorkerRole(ControlRole{}), false));
  opened.reset();
  return {};
}

// The command line the coordinator's shell runs: the internal variables of
// the delegated copy, then the helper with its arguments.
std::string coordinator_command(const CoordinatedCopy& run,
                                const std::vector<std::string>& arguments) {
  const RemoteToRemoteRequest& r = run.request;
  std::vector<std::string> assignments;
  if (run.grant) {
    assignments.push_back(fmt::format("VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT={}",
                                      quote_shell_word(run.grant->envelope_text)));
  }
  if (!run.peer_known_hosts.empty()) {
    assignments.push_back(
        fmt::format("{}={}", kPeerKnownHostsInternal, quote_shell_word(run.peer_known_hosts)));
  }
  if (r.dry_run) {
    assignments.push_back(fmt::format("VEZ_INTERNAL_NATIVE_PLAN_SOURCE_HOST={}",
                                      quote_shell_word(run.coordinator_text)));
  }
  if (!r.no_progress && !r.quiet && ::isatty(STDERR_FILENO) == 1) {
    assignments.push_back(fmt::format("VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH={}", terminal_width()));
  }
  // An attached coordinator reads the manifest from its standard input,
  // then holds on to it as the sign that this vez is still there.
  if (!r.detach) {
    assignments.push_back(fmt::format("VEZ_INTERNAL_ATTACHED_INPUT={}", run.manifest().size()));
  }
  std::string command = debug_output_enabled() ? "VEZ_DEBUG=1 " : "";
  for (size_t i = 0; i < assignments.size(); ++i) {
    if (i) command += ' ';
    command += assignments[i];
  }
  if (!assignments.empty()) command += ' ';
  command += format_remote_command(run.session, arguments);
  if (r.detach) {
    command = detach_launch_script(detach_log_name(r.sources.front().path), command);
  }
  return command;
}

// Launches the coordinator detached and prints where its log is.
Result<int> launch_detached(const CoordinatedCopy& run) {
  std::string captured;
  VEZ_TRY(int status, run_detached_launch(run.ssh_argv, captured));
  if (run.needs_helper(status)) {
    VEZ_TRY(ensure_remote_helper(run.session));
    captured.clear();
    VEZ_TRY(status, run_detached_launch(run.ssh_argv, captured));
  }
  const std::string& host = run.coordinator.host;
  const std::string log = std::string(trim_white_space(utf8_lossy(captured)));
  if (platform::exit_code_of(status) != 0 || log.empty())
    return fail(fmt::format("could not start detached transfer on {}", host));
  const std::string line =
      run.request.quiet ? fmt::format("{}:{}", run.coordinator_text, log)
                        : fmt::format("vez: started on {}, log {}", run.coordinator_text, log);
  if (Status written = write_stdout_line(line); !written) {
    return fail(std::move(written).error().context(
        fmt::format("job started on {}, log {}, but writing its location to stdout failed",
                    run.coordinator_text, log)));
  }
  return 0;
}

// The exit status the coordinator's own status gives: its own for a plain
// copy, the verified receipt's under a grant; a failure says what the
// login mode could have kept the coordinator from.
Result<int> judge_coordinator(const CoordinatedCopy& run, const CoordinatorRun& finished,
                              ResultsStream* results) {
  const RemoteToRemoteRequest& r = run.request;
  const std::string& host = run.coordinator.host;
  std::optional<int> code = platform::exit_code_of(finished.status);
  if (!code) return fail(fmt::format("remote vez on {} killed by signal", host));
  const std::string& peer_host = run.peer.host;
  if (*code == 0 || *code == 1 || *code == 23 || *code == 25) {
    if (!run.grant) return *code;
    RelayedReceiptContext context;
    context.grant = &*run.grant;
    context.coordinator_host = host;
    context.peer_host = peer_host.empty() ? std::string("the peer endpoint") : peer_host;
    context.coordinator_status = *code;
    context.results = results;
    context.elapsed_ms = run.elapsed_ms();
    context.verbose = r.verbose > 0;
    context.quiet = r.quiet;
    return verify_relayed_receipt(finished.capture, context);
  }
  if (!r.rsh && (r.peer_login == PeerLogin::kRestricted || r.peer_login == PeerLogin::kBroker)) {
    return fail(fmt::format(
        "remote-to-remote transfer on {} failed (exit {}); constrained authentication permits "
        "only {}@{} and requires OpenSSH session-bind/host-bound authentication. Use --peer-auth "
        "own-credentials with coordinator-host credentials, or explicitly accept full agent "
        "exposure with --peer-auth full-agent",
        host, *code, run.trusted_peer_user.value_or("the peer user"),
        peer_host.empty() ? std::string("the peer") : peer_host));
  }
  return fail(fmt::format(
      "remote-to-remote transfer on {} failed (exit {}); {} may not be able to reach the peer "
      "endpoint",
      host, *code, host));
}

// Runs the coordinator attached to the end, installing its helper once
// when it is missing; the broker goes when the coordinator has ended.
Result<int> run_attached(CoordinatedCopy& run, ResultsStream* results) {
  const bool receipt = run.grant.has_value();
  if (!run.request.quiet) {
    print_stderr_line(fmt::format("vez: remote-to-remote: running on {}", run.coordinator.host));
  }
  VEZ_TRY(CoordinatorRun finished, run_attached_coordinator(run.ssh_argv, receipt, run.manifest()));
  if (run.needs_helper(finished.status)) {
    VEZ_TRY(ensure_remote_helper(run.session));
    VEZ_TRY(finished, run_attached_coordinator(run.ssh_argv, receipt, run.manifest()));
  }
  run.broker.reset();
  // Ctrl-C reaches the local ssh as well, so the coordinator's end can come
  // back before the signal thread has ended this process: the outcome is the
  // interruption, not the failure it caused.
  if (platform::exit_code_of(finished.status) != 0 && platform::termination_signal_arrived()) {
    platform::sleep_for(std::chrono::seconds(10));
  }
  return judge_coordinator(run, finished, results);
}

// The attached copy with its --results stream, which a failed copy still
// ends (after a receipt's own closing record this is dropped).
Result<int> run_attached_with_results(CoordinatedCopy& run) {
  std::shared_ptr<ResultsStream> results;
  if (run.request.results) {
    VEZ_TRY(results, open_results_stream(*run.request.results, ResultsRunKind::kCopy, false));
  }
  Result<int> outcome = run_attached(run, results.get());
  if (!outcome) {
    ResultsCopySummary failed;
    failed.status = "failed";
    failed.exit_code = 1;
    failed.elapsed_ms = run.elapsed_ms();
    write_results_copy_summary(results.get(), failed);
  }
  return outcome;
}

}  // namespace

Result<int> run_remote_coordinated_copy(const RemoteToRemoteRequest& request) {
  VEZ_TRY(refuse_impossible_coordination(request));
  CoordinatedCopy run(request);
  VEZ_TRY(run.rsh_words, split_rsh_command(request.rsh));
  VEZ_TRY(refuse_detached_agent(run));
  if (request.mapping) {
    VEZ_TRY(run.mapping, prepare_mapping(request));
  }
  VEZ_TRY(choose_peer_login(run));
  VEZ_TRY(reach_coordinator(run));
  VEZ_TRY(std::vector<std::string> arguments, build_delegated_arguments(request, run.plan));
  if (request.detach) VEZ_TRY(prepare_detached_arguments(run, arguments));
  const std::string command = coordinator_command(run, arguments);
  if (!request.rsh && request.peer_login == PeerLogin::kFullAgent) {
    print_stderr_line(fmt::format(
        "vez: warning: --peer-auth full-agent exposes every capability in your SSH agent to {} "
        "for this transfer",
        run.coordinator.host));
  }
  std::optional<std::string_view> user;
  if (run.coordinator.user) user = *run.coordinator.user;
  run.ssh_argv = build_coordinator_ssh_command(run.rsh_words, user, run.coordinator.port,
                                               run.coordinator.host, command, run.plan.mode);
  if (request.detach) return launch_detached(run);
  return run_attached_with_results(run);
}

}  // namespace vez
