/*
 * Starts one helper session for an endpoint and records its handshake. start_helper_session sends
 * named and return-control routes to a channel from the installed opener; otherwise it spawns this
 * executable (loopback) or ssh with piped stdin and stdout, wraps the pipes in a
 * RemoteConnectionSession, sends hello, and writes what the handshake reported into the endpoint's
 * shared session state. A master session of an OpenSSH endpoint also records the endpoint for
 * shell completion and, with a persistent scope, starts the session pool and notes background
 * receiving. The named channel opener and the background-receiving hook are process-wide,
 * installed separately and read at each use.
 */
#include "session/helper_start.h"

#include <algorithm>
#include <atomic>

#include "base/mutex.h"
#include "output/output.h"
#include "platform/private_temp_dir.h"
#include "platform/process.h"
#include "platform/unix_socket.h"
#include "session/completion_cache.h"
#include "session/endpoint_text.h"
#include "session/openssh_version.h"
#include "session/session_pool.h"
#include "wire/byte_stream.h"

namespace vez {
namespace {

// When the ssh words include this option, the local ssh's version is checked before anything is
// spawned.
constexpr std::string_view kHostBoundAgent = "PubkeyAuthentication=host-bound";

// The command of one session: this executable for the loopback endpoint,
// else ssh with its options and the remote command as the last word.
Result<std::vector<std::string>> session_command(const RemoteEndpointSpec& spec,
                                                 ControlMasterMode mode,
                                                 const std::vector<std::string>& arguments) {
  // The loopback endpoint receives the helper arguments directly, with no ssh options and no
  // remote-command quoting.
  if (spec.loopback) {
    VEZ_TRY(std::string executable, platform::current_executable_path());
    std::vector<std::string> argv{std::move(executable)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }
  if (std::find(spec.ssh_command.begin(), spec.ssh_command.end(), kHostBoundAgent) !=
      spec.ssh_command.end()) {
    VEZ_TRY(require_constrained_agent_forwarding_version(spec.ssh_command.front(),
                                                         "on the coordinator host"));
  }
  std::vector<std::string> argv = push_ssh_options(spec, mode, debug_output_enabled());
  // The whole remote command travels as ssh's single last word.
  argv.push_back(format_remote_command(spec, arguments));
  return argv;
}

struct NamedChannelHook {
  Mutex mutex;
  NamedChannelOpener opener GUARDED_BY(mutex);
};

NamedChannelHook& named_channel_hook() {
  // A function-local static is constructed on first use, with thread-safe initialisation.
  static NamedChannelHook hook;
  return hook;
}

// A session through a named destination: the receiving machine serves it
// on a channel of the copy's route instead of a helper started over ssh.
Result<std::unique_ptr<RemoteConnectionSession>> start_named_session(
    const RemoteEndpointSpec& spec, bool compress, const WorkerRole& role, bool worker) {
  NamedChannelOpener opener;
  {
    MutexLock lock(named_channel_hook().mutex);
    // The opener is copied under the lock and called outside it, so a slow channel open does not
    // block install_named_channel_opener or other sessions.
    opener = named_channel_hook().opener;
  }
  if (!opener) {
    return fail(Error("this build does not include named destinations yet", ErrorKind::kNotBuilt));
  }
  // A worker on the return-control route is refused with the kWorkerInitialization kind, which
  // error_is_worker_initialization_failure detects.
  if (worker && *spec.route == kReturnControlRoute) {
    return fail(Error("return authorization carries file data over encrypted direct TCP only",
                      ErrorKind::kWorkerInitialization));
  }
  VEZ_TRY(platform::UniqueFd channel, opener(*spec.route, !worker));
  // Two duplicates let the reader and the writer each close their own descriptor; the original
  // stays in session_socket.
  VEZ_TRY(platform::UniqueFd reading, platform::duplicate_cloexec(channel.get()));
  VEZ_TRY(platform::UniqueFd writing, platform::duplicate_cloexec(channel.get()));
  RemoteConnection connection;
  connection.responses = std::make_unique<FdReader>(reading.release(), true);
  connection.requests = std::make_unique<FdWriter>(writing.release(), true);
  connection.session_socket = std::move(channel);
  connection.endpoint = format_remote_endpoint(spec);
  // The queue depth is at least 4: a configured depth of 1 becomes 4.
  connection.queue_depth = std::max<size_t>(spec.response_queue_depth, 4);
  connection.compress = compress;
  VEZ_TRY(std::unique_ptr<RemoteConnectionSession> session,
          RemoteConnectionSession::start(std::move(connection)));
  VEZ_TRY(send_hello(*session, compress, {}, role));
  record_handshake_state(*spec.session_state, *session);
  return session;
}

}  // namespace

void install_named_channel_opener(NamedChannelOpener opener) {
  MutexLock lock(named_channel_hook().mutex);
  named_channel_hook().opener = std::move(opener);
}

std::string format_remote_endpoint(const RemoteEndpointSpec& spec) {
  return format_endpoint_text(spec.loopback,
                              spec.user ? std::optional<std::string_view>(*spec.user)
                                        : std::nullopt,
                              spec.host, spec.port);
}

Result<std::unique_ptr<RemoteConnectionSession>> start_helper_session(
    const RemoteEndpointSpec& spec, bool compress, ControlMasterMode mode,
    const WorkerRole& role) {
  if (spec.loopback) compress = false;
  // Every role other than ControlRole counts as a worker.
  const bool worker = !std::holds_alternative<ControlRole>(role);
  if (spec.route && (is_named_route(*spec.route) || *spec.route == kReturnControlRoute)) {
    return start_named_session(spec, compress, role, worker);
  }
  VEZ_TRY(std::vector<std::string> arguments, helper_arguments(spec, worker));
  VEZ_TRY(std::vector<std::string> argv, session_command(spec, mode, arguments));

  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kPipe;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kInherit;
  std::optional<platform::ChildProcess> child;
  // Wrapping the spawn in a lambda lets the signal-cleanup helper run it; child is only set when
  // spawn_process succeeds.
  auto spawn = [&]() -> Result<int> {
    VEZ_TRY(child, platform::spawn_process(options));
    return child->pid();
  };
  // An ssh working in our private control directory ends before a signal
  // removes that directory, instead of finding it gone.
  Status spawned;
  if (spec.persistence_scope && spec.persistence_scope->signal_cleanup) {
    spawned = platform::spawn_signal_cleanup_child(spec.persistence_scope->private_directory, spawn);
  } else if (Result<int> pid = spawn(); !pid) {
    spawned = fail(std::move(pid.error()));
  }
  // The error names what was run, e.g. "spawn ssh" or "spawn local receiver".
  if (!spawned) {
    return fail(std::move(spawned.error())
                    .context(spec.loopback ? "spawn local receiver"
                                           : "spawn " + spec.ssh_command.front()));
  }
  RemoteConnection connection;
  // The pipes' ownership moves into the reader and writer, which close them.
  connection.responses = std::make_unique<FdReader>(child->stdout_pipe.release(), true);
  connection.requests = std::make_unique<FdWriter>(child->stdin_pipe.release(), true);
  connection.endpoint = format_remote_endpoint(spec);
  connection.queue_depth = std::max<size_t>(spec.response_queue_depth, 4);
  connection.compress = compress;
  connection.child = child->pid();
  connection.multiplexed_client = mode == ControlMasterMode::kMultiplexedWorker;
  // The connection holds a reference to the persistence scope, so the scope outlives every session
  // using it.
  connection.keep_alive = spec.persistence_scope;
  VEZ_TRY(std::unique_ptr<RemoteConnectionSession> session,
          RemoteConnectionSession::start(std::move(connection)));
  VEZ_TRY(send_hello(*session, compress, {}, role));
  record_handshake_state(*spec.session_state, *session);

  // Only a master session of a plain OpenSSH endpoint without a route qualifies; loopback and
  // routed sessions never touch completion or the pool.
  if (mode == ControlMasterMode::kMaster && !spec.loopback && !spec.route &&
      is_openssh_program(spec.ssh_command.front())) {
    // Shell completion offers the endpoints this user reached.
    remember_completion_endpoint(spec.user, spec.host, spec.port);
    if (spec.persistence_scope && spec.persistence_scope->persistent) {
      start_session_pool(spec.persistence_scope->control_path, build_session_pool_target(spec));
      note_background_receiving(spec);
    }
  }
  return session;
}

namespace {
// An atomic function pointer lets installing and reading the hook go without a lock; nullptr means
// no hook.
std::atomic<BackgroundReceivingHook> background_receiving_hook{nullptr};
}  // namespace

void install_background_receiving_hook(BackgroundReceivingHook hook) {
  background_receiving_hook.store(hook);
}

void note_background_receiving(const RemoteEndpointSpec& spec) {
  const BackgroundReceivingHook hook = background_receiving_hook.load();
  // The hook runs only when installed and the endpoint's scope exists and asks for background
  // receiving.
  if (hook != nullptr && spec.persistence_scope && spec.persistence_scope->background_receiving) {
    hook(spec.persistence_scope->control_path, spec);
  }
}

void record_handshake_state(EndpointSessionState& state, const RemoteConnectionSession& session) {
  const auto& handshake = session.handshake();
  // Without a handshake the state stays untouched and handshake_recorded keeps its earlier value.
  if (!handshake) return;
  MutexLock lock(state.mutex);
  // A present ticket holding a value is a grant; one holding an error is a refusal, with the error
  // text kept.
  if (handshake->ssh_worker_ticket) {
    if (*handshake->ssh_worker_ticket) {
      state.worker_ticket = EndpointSessionState::WorkerTicket::kGranted;
      state.worker_ticket_text = **handshake->ssh_worker_ticket;
    } else {
      state.worker_ticket = EndpointSessionState::WorkerTicket::kRefused;
      state.worker_ticket_text = handshake->ssh_worker_ticket->error();
    }
  } else if (state.worker_ticket != EndpointSessionState::WorkerTicket::kGranted &&
             state.worker_ticket != EndpointSessionState::WorkerTicket::kRefused) {
    state.worker_ticket = EndpointSessionState::WorkerTicket::kNone;
  }
  state.handshake_recorded = true;
  state.helper_identity = handshake->identity;
  state.helper_platform = handshake->platform;
  state.supports_confined_socket_nodes = handshake->supports_confined_socket_nodes;
}

}  // namespace vez
