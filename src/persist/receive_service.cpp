// The background receiver polls instead of blocking: the control loop
// sleeps 20 ms between non-blocking accepts, so every reason to end (a
// signal, a stop request, the scope removed or closing, persistence off) is
// seen within one pass without any other thread or descriptor, and a client
// cannot hold the loop longer than its 200 ms read deadline. The process
// keeps only three things open besides its standard streams on the null
// device: the lock that makes it unique, the listening socket, and whatever
// its sessions' return connections hold.
#include "persist/receive_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/version.h"
#include "destination/clock.h"
#include "destination/frames.h"
#include "output/output.h"
#include "persist/receive_profiles.h"
#include "platform/fs.h"
#include "platform/unix_socket.h"
#include "session/persistence_scope.h"

namespace vez {
namespace {

using namespace std::chrono_literals;

// The receiver's pacing: 20 ms between accepts, profiles reread at most every 200 ms, a 200 ms
// deadline for each control client, a 10 ms poll while a session stops, and SIGKILL repeated each
// second until it ends.
constexpr auto kLoopSleep = 20ms;
constexpr auto kReloadInterval = 200ms;
constexpr auto kControlTimeout = 200ms;
constexpr auto kSessionStopPoll = 10ms;
constexpr auto kKillInterval = 1s;
// Sent back as the decision error when no session holds the requested approval ID.
constexpr std::string_view kUnknownApproval = "approval is unknown, expired, or already answered";

// Set by SIGINT, SIGTERM and stop requests.
std::atomic<bool> g_stop{false};
// Being lock-free makes the store in the signal handler async-signal-safe.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_termination_signal(int) { g_stop.store(true); }

// Same profile, the approval mode aside: it is read but never written, so a
// profile that went through the status reply always reads "ask".
bool same_profile(const Settings& a, const Settings& b) {
  // reconcile_receiving_sessions uses this to decide whether a running session still matches its
  // profile, so a change to any other field restarts that session.
  Settings left = a;
  Settings right = b;
  left.approval = right.approval = Mode::kAsk;
  return left == right;
}

// The outermost cause's message only, falling back to the full text when the error has no chain.
std::string top_level_text(const Error& error) {
  return error.chain().empty() ? error.to_string() : error.chain().front().message;
}

// The receiver's socket, removed at the end only while the path still
// names the socket it bound.
class ReceiveControlSocketGuard {
 public:
  // The device and inode are recorded right after binding, so a receiver that later binds its own
  // socket at the same path keeps it.
  ReceiveControlSocketGuard(std::string path, dev_t dev, ino_t ino)
      : path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~ReceiveControlSocketGuard() {
    struct stat st;
    // lstat, so a link placed at the path never matches the recorded socket.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }
  ReceiveControlSocketGuard(const ReceiveControlSocketGuard&) = delete;
  ReceiveControlSocketGuard& operator=(const ReceiveControlSocketGuard&) = delete;

 private:
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

// SIGINT and SIGTERM set the stop flag while this lives.
class StopSignals {
 public:
  StopSignals() {
    // sa_flags stays zero, without SA_RESTART, so an interrupted call returns EINTR, which the
    // accept path tolerates.
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// Shared by the control loop and serve_connection; scope_dev and scope_ino identify the scope
// directory at start so its replacement is noticed. The listener and runner are borrowed from
// receive_service_main.
struct ServiceContext {
  std::string scope;
  dev_t scope_dev = 0;
  ino_t scope_ino = 0;
  ServiceSpec spec;
  int listener = -1;
  const ReturnConnectionRunner* runner = nullptr;
};

// One client is served synchronously on the loop thread. Only socket set-up failures are fatal; a
// late, malformed or wrong-version request, or a reply that cannot be encoded or written, just
// drops the connection.
void serve_connection(ServiceContext& context, SessionList& sessions, platform::UniqueFd socket,
                      Status& fatal) {
  // Switched to blocking so the timeouts set next, not EAGAIN, bound the read and write.
  if (Status s = platform::set_nonblocking(socket.get(), false); !s) {
    fatal = s;
    return;
  }
  if (Status s = platform::set_socket_timeouts(socket.get(), kControlTimeout); !s) {
    fatal = s;
    return;
  }
  Result<destination::LocalRequest> request =
      destination::read_json_frame_before<destination::LocalRequest>(
          socket.get(), kControlTimeout, destination::kNamedMessageLimit, kReceiveServiceRequestLabel);
  if (!request || request->version != destination::kReceiveProtocolVersion) return;
  // Only the flag is set: the reply still goes out, and the loop ends on its next pass.
  if (request->stop) g_stop.store(true);
  // A retry rereads the profiles at once and restarts failed sessions; a load failure here is
  // ignored and the status is still sent.
  if (request->retry) {
    Result<Preferences> preferences = load_receive_preferences();
    if (preferences) {
      reconcile_receiving_sessions(sessions, preferences->profiles, context.spec, true,
                                   *context.runner);
    }
  }
  std::optional<std::string> decision_error;
  // Decided before the status is built, so the reply already shows the answered request gone.
  if (request->decision) decision_error = decide_in_sessions(sessions, *request->decision);
  Result<std::string> reply =
      encode_receiving_status(receiving_status(sessions, context.spec, decision_error));
  if (!reply) return;
  (void)destination::write_frame(socket.get(), *reply, destination::kReceivingStatusLimit,
                                 destination::kReceivingStatusLabel);
}

// The control loop; ends with success for every ordinary reason to stop.
Status run_receive_service(ServiceContext& context, SessionList& sessions) {
  using Clock = std::chrono::steady_clock;
  // A broken receive.json ends the service before any session starts; last_read lies a second back
  // so the first pass reloads at once.
  VEZ_TRY(load_receive_preferences());
  auto last_read = Clock::now() - 1s;
  for (;;) {
    if (g_stop.load()) return {};
    struct stat st;
    // The service ends when the scope directory is gone or replaced.
    if (::stat(context.scope.c_str(), &st) != 0 || st.st_dev != context.scope_dev ||
        st.st_ino != context.scope_ino) {
      return {};
    }
    if (receiving_scope_closing(context.scope)) return {};
    VEZ_TRY(bool enabled, load_persistence_config());
    if (!enabled) return {};
    if (Clock::now() - last_read >= kReloadInterval) {
      VEZ_TRY(Preferences preferences, load_receive_preferences());
      reconcile_receiving_sessions(sessions, preferences.profiles, context.spec, false,
                                   *context.runner);
      last_read = Clock::now();
    }
    // The listener is non-blocking, so EAGAIN, EWOULDBLOCK or EINTR means no client this pass.
    Result<platform::UniqueFd> accepted = platform::accept_unix_connection(context.listener);
    if (!accepted) {
      const int code = accepted.error().os_code();
      if (code != EAGAIN && code != EWOULDBLOCK && code != EINTR) {
        return fail(std::move(accepted.error()));
      }
    } else {
      Status fatal;
      serve_connection(context, sessions, std::move(*accepted), fatal);
      VEZ_TRY(fatal);
    }
    platform::sleep_for(kLoopSleep);
  }
}

// A command that starts a receiver reads its standard error to tell why a
// start failed. Once the receiver serves, nobody reads it any more: it
// points the stream at the null device, so neither its later errors nor
// the ssh children of its sessions keep the starter's pipe open.
Status release_start_up_stderr() {
  // dup2 clears FD_CLOEXEC on the new descriptor, so standard error stays the null device in
  // spawned children while this descriptor closes on exec.
  platform::UniqueFd null(
      platform::retry_eintr([] { return ::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY); }));
  if (!null) return fail_last_os("open /dev/null");
  if (platform::retry_eintr([&] { return ::dup2(null.get(), STDERR_FILENO); }) < 0) {
    return fail_last_os("redirect standard error");
  }
  return {};
}

// Start-up up to the loop; none for a quiet end.
Result<int> receive_service_main(std::span<const std::string> args,
                                 const ReturnConnectionRunner& runner) {
  if (args.size() != 1) return fail("receive service needs its control path");
  const std::string& base = args[0];
  std::optional<std::string> scope = receiving_scope_of(base);
  if (!scope) return fail("persistence scope missing");
  VEZ_TRY(validate_persistence_scope(*scope));
  // Several start-up conditions end quietly with 0: a closing or non-global scope, a lock held by
  // another receiver, or no enabled profile; the closing check repeats once the lock is held.
  if (receiving_scope_closing(*scope)) return 0;
  VEZ_TRY(bool global, resolve_persistence_scope(*scope));
  if (!global) return 0;
  VEZ_TRY(std::optional<platform::UniqueFd> lock,
          take_background_receiving_lock(base, destination::system_clock()));
  if (!lock) return 0;
  if (receiving_scope_closing(*scope)) return 0;
  VEZ_TRY(Preferences preferences, load_receive_preferences());
  if (std::none_of(preferences.profiles.begin(), preferences.profiles.end(),
                   [](const Settings& p) { return p.enabled; })) {
    return 0;
  }
  ServiceContext context;
  context.scope = *scope;
  context.runner = &runner;
  VEZ_TRY(context.spec, read_background_receiving_endpoint(base));
  struct stat st;
  // The scope's identity is captured once, for the loop's replacement check.
  if (::stat(scope->c_str(), &st) != 0) return fail_last_os("inspect " + *scope);
  context.scope_dev = st.st_dev;
  context.scope_ino = st.st_ino;

  const std::string socket_path = receive_control_path(base, ".recv");
  // A socket left from an earlier receiver is removed before binding; any other kind of entry at
  // the path is refused.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("unexpected entry at receiving control socket");
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return fail_last_os("remove " + socket_path);
    }
  } else if (errno != ENOENT) {
    return fail_last_os("inspect " + socket_path);
  }
  VEZ_TRY(platform::UniqueFd listener, platform::listen_unix_socket(socket_path));
  // On failure the new socket is removed, with errno saved before unlink can change it.
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    const int code = errno;
    ::unlink(socket_path.c_str());
    return fail_os(code, "restrict " + socket_path);
  }
  // Read again to record the identity of the socket just bound, for the guard.
  if (::lstat(socket_path.c_str(), &st) != 0) return fail_last_os("inspect " + socket_path);
  ReceiveControlSocketGuard guard(socket_path, st.st_dev, st.st_ino);
  VEZ_TRY(platform::set_nonblocking(listener.get(), true));
  context.listener = listener.get();

  // Standard error is released only once the socket listens, because the starter reads it until
  // then.
  VEZ_TRY(release_start_up_stderr());

  // The flag is process-wide, so a stop left over from earlier is cleared first.
  g_stop.store(false);
  Status result;
  {
    StopSignals signals;
    SessionList sessions;
    result = run_receive_service(context, sessions);
    // Each reset stops and joins its session thread, all before StopSignals restores the old
    // handlers.
    for (auto& session : sessions) session.reset();
  }
  VEZ_TRY(result);
  return 0;
}

}  // namespace

destination::ConnectionState SessionConnection::get() const {
  // The mutex guards state_ because session threads write it while the control loop reads it.
  MutexLock lock(mu_);
  return state_;
}

void SessionConnection::set(destination::ConnectionState value) {
  MutexLock lock(mu_);
  state_ = std::move(value);
}

void SessionConnection::set_phase(std::string phase) {
  MutexLock lock(mu_);
  state_.phase = std::move(phase);
}

void SessionConnection::set_ssh_pid(std::optional<uint32_t> pid) {
  MutexLock lock(mu_);
  state_.ssh_pid = pid;
}

void SessionConnection::set_failed(const Error& error) {
  MutexLock lock(mu_);
  // The whole state is replaced, dropping the ssh PID, so later signals reach no process.
  state_ = destination::ConnectionState{"failed", error.to_string(), std::nullopt};
}

void SessionConnection::signal_ssh_child(int signo) const {
  MutexLock lock(mu_);
  // Only a positive PID is signalled; kill with 0 would target the whole process group.
  if (state_.ssh_pid && *state_.ssh_pid > 0) ::kill(static_cast<pid_t>(*state_.ssh_pid), signo);
}

Status receiving_session_thread(const ReturnConnectionJob& job,
                                const ReturnConnectionRunner& runner) {
  struct stat st;
  Status result;
  // A missing or non-directory cwd fails before the runner, and the failure is stored so status
  // shows it.
  if (::stat(job.settings.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    result = fail("receiving directory is unavailable: " + job.settings.cwd);
  } else {
    result = runner(job);
  }
  if (!result) job.connection.set_failed(result.error());
  return result;
}

Result<std::unique_ptr<ReceivingSession>> ReceivingSession::start(
    Settings settings, const ServiceSpec& spec, const ReturnConnectionRunner& runner) {
  // The thread keeps a raw pointer to the session, which stays valid because the destructor joins
  // the thread before any member is destroyed.
  std::unique_ptr<ReceivingSession> session(new ReceivingSession(settings));
  ReceivingSession* self = session.get();
  VEZ_TRY(self->thread_,
          platform::start_thread("vez-receiving", [self, settings = std::move(settings), spec,
                                                   &runner]() {
            // Sets finished_ on every exit from the thread, which the destructor polls.
            struct Finished {
              std::atomic<bool>& flag;
              ~Finished() { flag.store(true); }
            } finished{self->finished_};
            // The job refers to the session's registry, connection and stop flag, shared with
            // status() and the destructor.
            const ReturnConnectionJob job{settings, spec, self->registry_, self->connection_,
                                          self->stop_};
            (void)receiving_session_thread(job, runner);
          }));
  return session;
}

ReceivingSession::~ReceivingSession() {
  stop_.store(true);
  // Not joinable when the thread never started.
  if (!thread_.joinable()) return;
  // Ending the ssh child ends a connection blocked on it, so the join below
  // is bounded even when the connection misses its stop flag.
  connection_.signal_ssh_child(SIGTERM);
  auto last_kill = std::chrono::steady_clock::now();
  while (!finished_.load()) {
    platform::sleep_for(kSessionStopPoll);
    if (std::chrono::steady_clock::now() - last_kill >= kKillInterval) {
      connection_.signal_ssh_child(SIGKILL);
      last_kill = std::chrono::steady_clock::now();
    }
  }
  thread_.join();
}

// A copy of the settings, the connection state and the pending approvals' summaries.
destination::ProfileStatus ReceivingSession::status() const {
  destination::ProfileStatus out;
  out.settings = settings_;
  out.connection = connection_.get();
  for (destination::PendingApproval& pending : registry_.snapshot()) {
    out.pending.push_back(std::move(pending.summary));
  }
  return out;
}

// Two passes: the first removes each session whose profile no longer applies or has changed (or
// has failed, on a retry); the second starts a session for each applying profile that has no
// session of the same name. An edited profile is thus removed in the first pass and restarted in
// the second. Each removal blocks until that session's thread ends.
void reconcile_receiving_sessions(SessionList& sessions, const std::vector<Settings>& profiles,
                                  const ServiceSpec& spec, bool retry,
                                  const ReturnConnectionRunner& runner) {
  const std::string endpoint = format_endpoint_record(spec.endpoint);
  std::erase_if(sessions, [&](const std::unique_ptr<ReceivingSession>& session) {
    const bool wanted = std::any_of(profiles.begin(), profiles.end(), [&](const Settings& p) {
      return receiving_profile_applies(p, endpoint) && same_profile(p, session->settings());
    });
    return !wanted || (retry && session->phase() == "failed");
  });
  for (const Settings& p : profiles) {
    if (!receiving_profile_applies(p, endpoint)) continue;
    const bool served =
        std::any_of(sessions.begin(), sessions.end(),
                    [&](const auto& session) { return session->settings().name == p.name; });
    if (served) continue;
    Result<std::unique_ptr<ReceivingSession>> started = ReceivingSession::start(p, spec, runner);
    // A session whose thread cannot start is tried again at the next reload.
    if (started) sessions.push_back(std::move(*started));
  }
}

// Pending approvals are gathered from every profile; the overall name and connection come from
// aggregate_receiving_connection.
destination::ReceiveStatus receiving_status(const SessionList& sessions, const ServiceSpec& spec,
                                            std::optional<std::string> decision_error) {
  destination::ReceiveStatus status;
  status.identity = std::string(kBuildIdentity);
  status.pid = static_cast<uint32_t>(::getpid());
  status.endpoint = format_endpoint_record(spec.endpoint);
  for (const auto& session : sessions) status.profiles.push_back(session->status());
  for (const destination::ProfileStatus& p : status.profiles) {
    status.pending.insert(status.pending.end(), p.pending.begin(), p.pending.end());
  }
  ReceivingSummary summary = aggregate_receiving_connection(status.profiles);
  status.name = std::move(summary.name);
  status.connection = std::move(summary.connection);
  status.decision_error = std::move(decision_error);
  return status;
}

// The first session whose snapshot holds the ID decides; decide can still fail, for instance when
// the request was answered meanwhile, and then its outermost message is returned.
std::optional<std::string> decide_in_sessions(SessionList& sessions,
                                              const destination::Decision& decision) {
  for (auto& session : sessions) {
    const std::vector<destination::PendingApproval> pending = session->registry().snapshot();
    const bool holds = std::any_of(pending.begin(), pending.end(), [&](const auto& p) {
      return p.summary.id == decision.id;
    });
    if (!holds) continue;
    Status decided = session->registry().decide(decision.id, decision.allow, decision.kind);
    if (!decided) return top_level_text(decided.error());
    return std::nullopt;
  }
  return std::string(kUnknownApproval);
}

// Start-up or loop errors are printed with the "vez: " prefix and give exit status 1.
int run_receive_service_mode(std::span<const std::string> args,
                             const ReturnConnectionRunner& runner) {
  Result<int> status = receive_service_main(args, runner);
  if (status) return *status;
  print_error_line("vez: ", status.error());
  return 1;
}

}  // namespace vez
