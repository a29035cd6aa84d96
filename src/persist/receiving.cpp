/*
 * Drives the detached background receiver from a command: it starts one per endpoint base, asks it
 * for status, stops it and waits for it. Each exchange is one request frame on BASE.recv answered
 * by one JSON status frame, and whether a receiver runs at all is judged by probing its receiving
 * lock. ensure_background_receiving writes the service record and spawns a receiver;
 * wait_for_background_receiving then polls its status until it is online or failed.
 * wait_for_receiving_profiles_applied walks every base of the global scope and restarts or waits
 * until each serves exactly the profiles that apply to it. Every wait prints a notice on standard
 * error each 5 s.
 */
#include "persist/receiving.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/version.h"
#include "destination/clock.h"
#include "destination/frames.h"
#include "output/output.h"
#include "persist/receive_profiles.h"
#include "persist/receiving_records.h"
#include "platform/process.h"
#include "platform/unix_socket.h"
#include "session/endpoint_spec.h"
#include "session/helper_start.h"
#include "session/persistence_scope.h"
#include "session/ssh_command.h"

namespace vez {
namespace {

using namespace std::chrono_literals;

// Applied as the send and the receive timeout of every control socket, so a receiver that never
// answers costs at most about this per direction.
constexpr auto kExchangeTimeout = 1s;
// stop_background_receiver probes the lock and resends the stop request every kStopProbeInterval
// until this passes.
constexpr auto kStopDeadline = 15s;
constexpr auto kStopProbeInterval = 50ms;
// apply_profiles_at gives a base this long to serve exactly its profiles, checking every
// kApplyPoll.
constexpr auto kApplyDeadline = 15s;
constexpr auto kApplyPoll = 50ms;
constexpr auto kReadyPoll = 100ms;
constexpr auto kWaitNoticeInterval = 5s;

// Removes one of a receiver's files; a missing one is no error.
Status remove_entry(const std::string& path) {
  // lstat looks at the entry itself, so a symbolic link is unlinked rather than followed.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_last_os("inspect " + path);
  }
  if (S_ISDIR(st.st_mode)) return fail("refusing to remove unexpected directory " + path);
  // ENOENT here means the entry vanished between the lstat and the unlink, which counts as
  // removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_last_os("remove " + path);
  return {};
}

// Copies the three fields into the record shape used by the status summary.
ReceivingConnectionState connection_of(const destination::ConnectionState& state) {
  return ReceivingConnectionState{state.phase, state.error, state.ssh_pid};
}

// A request with neither stop nor retry set, which the receiver answers with its status alone.
destination::LocalRequest plain_request() { return destination::LocalRequest{}; }

// A receiver whose identity differs from this binary's is stopped and replaced by the callers
// below.
bool same_build(const destination::ReceiveStatus& status) {
  return status.identity == kBuildIdentity;
}

// The profiles of `profiles` that a receiver of `endpoint` serves.
std::vector<const Settings*> applying(const std::vector<Settings>& profiles,
                                      std::string_view endpoint) {
  // The pointers point into `profiles`, so the result is only usable while that vector lives
  // unchanged.
  std::vector<const Settings*> out;
  for (const Settings& p : profiles) {
    if (receiving_profile_applies(p, endpoint)) out.push_back(&p);
  }
  return out;
}

// Whether the receiver's reply shows exactly the expected profiles.
bool serves_exactly(const destination::ReceiveStatus& status,
                    const std::vector<const Settings*>& expected) {
  // Order does not matter: the counts must match and each expected profile must equal the settings
  // of some reported profile.
  if (status.profiles.size() != expected.size()) return false;
  return std::all_of(expected.begin(), expected.end(), [&](const Settings* want) {
    return std::any_of(status.profiles.begin(), status.profiles.end(),
                       [&](const destination::ProfileStatus& p) { return p.settings == *want; });
  });
}

// Brings receive.json to the current version under the receive-preferences
// lock, writing the default profile when the file is missing.
Result<Preferences> current_receive_preferences() {
  // Checked first without the lock; when stale, the lock is taken, the file reloaded and checked
  // again, so a command that brought it up to date meanwhile is not overwritten. The lock is
  // released when `lock` goes out of scope on return.
  VEZ_TRY(bool current, receive_preferences_are_current());
  if (current) return load_receive_preferences();
  VEZ_TRY(platform::UniqueFd lock, lock_receive_preferences());
  VEZ_TRY(Preferences preferences, load_receive_preferences());
  VEZ_TRY(current, receive_preferences_are_current());
  if (!current) {
    VEZ_TRY(std::string path, receive_preferences_path());
    VEZ_TRY(write_receive_preferences(path, preferences));
  }
  return preferences;
}

// `vez --receive-service BASE` in a session of its own, its standard input
// and output on the null device.
Result<platform::ChildProcess> start_background_receiver(std::string_view base,
                                                         platform::StdioMode stderr_mode) {
  VEZ_TRY(std::string program, platform::current_executable_path());
  platform::SpawnOptions options;
  // Runs this same executable with the inherited environment; new_session puts it in a session of
  // its own, away from the command's terminal.
  options.argv = {std::move(program), "--receive-service", std::string(base)};
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kNull;
  options.stderr_mode = stderr_mode;
  options.new_session = true;
  Result<platform::ChildProcess> child = platform::spawn_process(options);
  // The spawn error keeps its causes and gains this context.
  if (!child) return fail(std::move(child.error()).context("start background receiving"));
  return std::move(*child);
}

// A receiver this command started: watched until it takes its lock, and
// reaped in the background once the command no longer watches it. Its
// standard error is a pipe that only a start-up failure writes to (the
// receiver lets go of it once it serves), so a start that fails can say why.
class StartedReceiver {
 public:
  StartedReceiver() = default;
  StartedReceiver(const StartedReceiver&) = delete;
  StartedReceiver& operator=(const StartedReceiver&) = delete;
  ~StartedReceiver() { release(); }

  Status start(std::string_view base) {
    // A child from an earlier start that has not been reaped is handed to background reaping
    // before it is replaced, so it never lingers as a zombie.
    release();
    VEZ_TRY(child_, start_background_receiver(base, platform::StdioMode::kPipe));
    ++starts_;
    return {};
  }

  int starts() const { return starts_; }

  // Started and neither ended nor reaped yet.
  bool starting() {
    // pid -1 means nothing was started; a try_wait error counts as not starting.
    if (child_.pid() <= 0) return false;
    // try_wait reaps the child once it has ended, which is what later lets failure() read its
    // status.
    Result<std::optional<int>> ended = child_.try_wait();
    return ended && !ended->has_value();
  }

  // Why the receiver last started ended without serving: its own error
  // when it failed, none when it ended quietly (a receiver of another
  // command took the base, or the scope changed under it).
  std::optional<Error> failure() {
    // Only a reaped child has a status, so a running or never-started receiver reports no failure.
    if (child_.pid() <= 0 || !child_.reaped()) return std::nullopt;
    const int status = *child_.status();
    if (platform::exit_code_of(status) == 0) return std::nullopt;
    std::string text = read_start_up_error();
    if (text.empty()) {
      return Error("background receiver ended: " + platform::describe_wait_status(status));
    }
    return Error(std::move(text));
  }

 private:
  // What the ended receiver printed, without its "vez: " and newline. It
  // has ended, so the pipe holds all it will get; the read never blocks.
  std::string read_start_up_error() {
    std::string text;
    const int fd = child_.stderr_pipe.get();
    // Non-blocking reads make an empty pipe return an error instead of waiting; the loop ends on
    // end of file, an error or the cap.
    if (fd < 0 || !platform::set_nonblocking(fd, true)) return text;
    char buffer[1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() >= kStartUpErrorCap) break;
    }
    // The last read can overshoot the 4096-byte cap, so the text is cut back to it.
    text.resize(std::min(text.size(), kStartUpErrorCap));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Drops the "vez: " prefix that run_receive_service_mode prints before its error.
    if (text.starts_with("vez: ")) text.erase(0, 5);
    return text;
  }

  void release() {
    // The handle is dropped without waiting; a child still running is reaped later in the
    // background.
    if (child_.pid() > 0 && !child_.reaped()) platform::reap_in_background(child_.pid());
    child_ = platform::ChildProcess();
  }

  static constexpr size_t kStartUpErrorCap = 4096;
  platform::ChildProcess child_;  // none (pid -1) before the first start
  int starts_ = 0;
};

// A receiver must serve `base` after the save: persistence is on, the base
// has its service record, and some enabled profile applies to its
// endpoint. The endpoint text when it must; none when no receiver belongs
// there.
Result<std::optional<std::string>> receiver_wanted(const std::string& base,
                                                   const std::vector<Settings>& profiles) {
  VEZ_TRY(bool enabled, load_persistence_config());
  // Persistence off, a missing or unreadable service record, or no applying profile all mean no
  // receiver is wanted, not an error.
  if (!enabled) return std::optional<std::string>();
  Result<ServiceSpec> spec = read_background_receiving_endpoint(base);
  if (!spec) return std::optional<std::string>();
  std::string endpoint = format_endpoint_record(spec->endpoint);
  if (applying(profiles, endpoint).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(endpoint));
}

// A base brought in line with the saved profiles: its receiver stopped
// when no profile is enabled, one of another build replaced, a missing one
// started; then waited for until it serves exactly the profiles that apply
// to its endpoint. Probing the lock takes it for an instant only, so a
// receiver starting meanwhile finds it free within its grace; a receiver
// this command started that ends without serving is started again (it may
// have met another command's probe) a few times, and its own failure ends
// the wait.
Status apply_profiles_at(const std::string& base, const std::vector<Settings>& profiles) {
  // A receiver started by this call that ends quietly is started at most this many times in all.
  constexpr int kMaxStarts = 3;
  const bool any_enabled = std::any_of(profiles.begin(), profiles.end(),
                                       [](const Settings& p) { return p.enabled; });
  // With no profile enabled the receiver is stopped and its service record and lock file are kept.
  if (!any_enabled) return stop_background_receiver(base, false);
  if (background_receiver_lock_held(base)) {
    VEZ_TRY(destination::ReceiveStatus status, query_background_receiver(base, plain_request()));
    // Stopping a receiver of another build here lets the loop below start one of this build.
    if (!same_build(status)) VEZ_TRY(stop_background_receiver(base, false));
  }

  const destination::Clock& clock = destination::system_clock();
  const auto deadline = clock.now() + kApplyDeadline;
  auto notice = clock.now();
  StartedReceiver started;
  for (;;) {
    // While some receiver holds the lock, each pass queries it and rereads the service record; a
    // query failure just keeps waiting, while a record read failure ends the call.
    if (background_receiver_lock_held(base)) {
      Result<destination::ReceiveStatus> status = query_background_receiver(base, plain_request());
      VEZ_TRY(ServiceSpec spec, read_background_receiving_endpoint(base));
      if (status &&
          serves_exactly(*status, applying(profiles, format_endpoint_record(spec.endpoint)))) {
        return {};
      }
    } else if (!started.starting()) {
      VEZ_TRY(std::optional<std::string> endpoint, receiver_wanted(base, profiles));
      if (!endpoint) return {};
      // Checked after receiver_wanted, so a base that no longer wants a receiver ends quietly even
      // if the last start failed.
      if (std::optional<Error> failure = started.failure()) {
        return fail(std::move(failure->context("start background receiving for " + *endpoint)));
      }
      if (std::optional<std::string> scope = receiving_scope_of(base);
          scope && receiving_scope_closing(*scope)) {
        return fail(scope_closing_error(*scope));
      }
      // Example: three starts that each ended with exit code 0 make the fourth pass fail here
      // instead of starting again.
      if (started.starts() >= kMaxStarts) {
        return fail("background receiver for " + *endpoint +
                    " ended without serving; check vez persist receive status");
      }
      VEZ_TRY(started.start(base));
    }
    // Also reached when a receiver runs but does not yet serve the expected profiles, so such a
    // receiver runs out the same 15 s.
    if (clock.now() >= deadline) {
      return fail("receiving profiles have not been applied; check vez persist receive status");
    }
    if (clock.now() - notice >= kWaitNoticeInterval) {
      print_stderr_line("vez: waiting for receiving profiles to be applied");
      notice = clock.now();
    }
    clock.sleep_for(kApplyPoll);
  }
}

}  // namespace

// Disabled profiles are skipped; each enabled one contributes its whole server list.
Result<ReceivingProfiles> load_receiving_profiles() {
  VEZ_TRY(Preferences preferences, load_receive_preferences());
  ReceivingProfiles out;
  for (const Settings& p : preferences.profiles) {
    if (p.enabled) out.enabled_server_lists.push_back(p.servers);
  }
  return out;
}

Result<destination::ReceiveStatus> query_background_receiver(
    std::string_view base, const destination::LocalRequest& request) {
  // Fails at connect when no receiver listens on BASE.recv.
  VEZ_TRY(platform::UniqueFd socket,
          platform::connect_unix_socket(receive_control_path(base, ".recv")));
  VEZ_TRY(platform::set_socket_timeouts(socket.get(), kExchangeTimeout));
  VEZ_TRY(destination::write_frame(socket.get(), encode_receive_control_request(request),
                                   destination::kNamedMessageLimit, kReceiveServiceRequestLabel));
  VEZ_TRY(destination::ReceiveStatus status,
          destination::read_json_frame<destination::ReceiveStatus>(
              socket.get(), destination::kReceivingStatusLimit,
              destination::kReceivingStatusLabel));
  // A reply of another protocol version is refused even though it decoded.
  if (status.version != destination::kReceiveProtocolVersion) {
    return fail(
        "unsupported background receive protocol; stop its original build before upgrading");
  }
  return status;
}

// Any query failure yields none: the summary only shows receivers that answer.
std::optional<ReceiverAnswer> query_receiving_status_summary(std::string_view base) {
  Result<destination::ReceiveStatus> status = query_background_receiver(base, plain_request());
  if (!status) return std::nullopt;
  ReceiverAnswer answer;
  answer.name = status->name;
  answer.connection = connection_of(status->connection);
  for (const destination::ProfileStatus& p : status->profiles) {
    answer.profiles.push_back(ReceivingProfileState{p.settings.name, connection_of(p.connection)});
  }
  return answer;
}

Result<destination::ReceiveStatus> query_receiving_status_or_spec(std::string_view base) {
  if (Result<destination::ReceiveStatus> status = query_background_receiver(base, plain_request());
      status) {
    return status;
  }
  // When no receiver answers, an inactive status is built from the service record; only a missing
  // record makes this fail.
  VEZ_TRY(ServiceSpec spec, read_background_receiving_endpoint(base));
  return inactive_receiving_status(spec);
}

Result<std::vector<std::string>> list_persistence_endpoint_bases() {
  const std::string scope = global_persistence_scope_path();
  struct stat st;
  // A missing global scope means no bases, not an error.
  if (::lstat(scope.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail_last_os("inspect global scope " + scope);
  }
  VEZ_TRY_CTX(std::vector<ScopeEndpoint> endpoints, read_scope_endpoint_records(scope),
              "inspect global scope " + scope);
  std::vector<std::string> bases;
  // Each base is the scope path joined with the endpoint record's key.
  for (const ScopeEndpoint& endpoint : endpoints) bases.push_back(scope + "/" + endpoint.key);
  return bases;
}

bool background_receiver_lock_held(std::string_view base) {
  // A probe that fails counts as not held; a probe that gets the lock releases it again when the
  // result is destroyed at return.
  Result<std::optional<platform::UniqueFd>> probe = try_lock_background_receiving(base, false);
  return probe && !probe->has_value();
}

Status spawn_background_receiver(std::string_view base) {
  VEZ_TRY(platform::ChildProcess child,
          start_background_receiver(base, platform::StdioMode::kNull));
  platform::reap_in_background(child.pid());
  return {};
}

Status stop_background_receiver(std::string_view base, bool remove_files) {
  const destination::Clock& clock = destination::system_clock();
  const auto deadline = clock.now() + kStopDeadline;
  auto notice = clock.now();
  destination::LocalRequest stop;
  stop.stop = true;
  for (;;) {
    Result<std::optional<platform::UniqueFd>> probe = try_lock_background_receiving(base, false);
    // A free lock ends the wait, and so does a probe error; both go on to the file removal.
    if (!probe || probe->has_value()) break;
    if (clock.now() >= deadline) {
      return fail("background receiver did not stop: " + std::string(base));
    }
    (void)query_background_receiver(base, stop);
    if (clock.now() - notice >= kWaitNoticeInterval) {
      print_stderr_line("vez: waiting for background receiver " + std::string(base) + " to stop");
      notice = clock.now();
    }
    clock.sleep_for(kStopProbeInterval);
  }
  // The control socket is always removed; the service record and the lock file only with
  // `remove_files`.
  VEZ_TRY(remove_entry(receive_control_path(base, ".recv")));
  if (remove_files) {
    VEZ_TRY(remove_entry(receive_control_path(base, ".recv-json")));
    VEZ_TRY(remove_entry(receive_control_path(base, ".recv-lock")));
  }
  return {};
}

Result<bool> ensure_background_receiving(std::string_view base,
                                         const RemoteEndpointSpec& endpoint) {
  std::optional<std::string> scope = receiving_scope_of(base);
  // The order matters: a missing scope fails, a non-global scope or persistence switched off
  // returns false without touching any receiver, and only then is the closing marker checked.
  if (!scope) return fail("persistence scope missing");
  VEZ_TRY(validate_persistence_scope(*scope));
  VEZ_TRY(bool global, resolve_persistence_scope(*scope));
  if (!global) return false;
  VEZ_TRY(bool enabled, load_persistence_config());
  if (!enabled) return false;
  if (receiving_scope_closing(*scope)) return fail(scope_closing_error(*scope));

  VEZ_TRY(Preferences preferences, current_receive_preferences());
  const std::string endpoint_text = format_remote_endpoint(endpoint);
  const bool applies = !applying(preferences.profiles, endpoint_text).empty();

  // A running receiver of this build is only sent a retry request, and the service record is left
  // as it is; one of another build is stopped and then replaced below.
  if (applies && background_receiver_lock_held(base)) {
    VEZ_TRY(destination::ReceiveStatus status, query_background_receiver(base, plain_request()));
    if (same_build(status)) {
      destination::LocalRequest retry;
      retry.retry = true;
      VEZ_TRY(query_background_receiver(base, retry));
      return true;
    }
    VEZ_TRY(stop_background_receiver(base, false));
  }

  ServiceSpec spec;
  spec.identity = std::string(kBuildIdentity);
  spec.endpoint = EndpointRecord{endpoint.user, endpoint.host, endpoint.port};
  spec.program = format_remote_command(endpoint, {});
  // The record is written even when no profile applies, so that receiver_wanted and status queries
  // can still find the endpoint later.
  VEZ_TRY(write_service_spec(receive_control_path(base, ".recv-json"), spec));
  if (!applies) return false;
  // Returns without waiting; a receiver started while another holds the lock ends at once.
  VEZ_TRY(spawn_background_receiver(base));
  return true;
}

void warn_background_receiving_unavailable(std::string_view base,
                                           const RemoteEndpointSpec& endpoint) {
  // Failures are printed as a warning only and never stop the caller.
  Result<bool> ensured = ensure_background_receiving(base, endpoint);
  if (ensured) return;
  print_stderr_line("vez: background receiving through " + format_remote_endpoint(endpoint) +
                    ": " + ensured.error().to_string());
}

Result<ReceivingReadiness> wait_for_background_receiving(std::string_view base,
                                                         const RemoteEndpointSpec& endpoint,
                                                         std::chrono::nanoseconds timeout) {
  // A false result, with no receiver wanted, returns an empty readiness without polling.
  VEZ_TRY(bool applies, ensure_background_receiving(base, endpoint));
  if (!applies) return ReceivingReadiness{};
  const std::string endpoint_text = format_remote_endpoint(endpoint);
  const destination::Clock& clock = destination::system_clock();
  const auto deadline = clock.now() + timeout;
  auto notice = clock.now();
  for (;;) {
    std::string reason;
    Result<destination::ReceiveStatus> status = query_background_receiver(base, plain_request());
    if (!status) {
      reason = "receiving is starting or unavailable: " + status.error().to_string();
    } else if (status->connection.phase == "online") {
      ReceivingReadiness ready{true, {}};
      for (const destination::ProfileStatus& p : status->profiles) {
        ready.names.push_back(p.settings.name);
      }
      // With no profiles reported, the receiver's own name stands for the ready names.
      if (ready.names.empty()) ready.names.push_back(status->name);
      return ready;
    } else {
      reason = status->connection.phase;
      if (status->connection.error) reason += ": " + *status->connection.error;
      // A "failed" connection ends the wait at once; any other phase keeps polling until the
      // timeout and becomes the reason given.
      if (status->connection.phase == "failed") return fail(endpoint_text + ": " + reason);
    }
    if (clock.now() >= deadline) {
      return fail(endpoint_text + " is not ready: " + reason +
                  "; check vez persist status (background reconnects continue while enabled)");
    }
    if (clock.now() - notice >= kWaitNoticeInterval) {
      print_stderr_line("vez: waiting for " + endpoint_text + ": " + reason);
      notice = clock.now();
    }
    clock.sleep_for(kReadyPoll);
  }
}

Status wait_for_receiving_profiles_applied(const std::vector<Settings>& profiles) {
  VEZ_TRY(std::vector<std::string> bases, list_persistence_endpoint_bases());
  // Bases are applied one after another, and the first error ends the whole call.
  for (const std::string& base : bases) VEZ_TRY(apply_profiles_at(base, profiles));
  return {};
}

}  // namespace vez
