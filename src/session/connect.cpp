/*
 * Opens a remote helper session. A pooled control connection is reused when allowed; otherwise
 * start_helper_session is called, with doubling backoff between attempts for worker connects. When
 * the failure shows a managed helper that is missing or of another build, the helper is installed
 * once and the start tried once more. Worker starts take a slot from the process-wide
 * ConnectLimiter and may multiplex over an SSH control master. A multiplexing rejection is
 * recorded in the endpoint's PersistenceScope so later workers use independent connections.
 */
#include "session/connect.h"

#include "base/mutex.h"
#include "output/output.h"
#include "platform/threads.h"
#include "session/connect_limiter.h"
#include "session/helper_start.h"
#include "session/pooled_control.h"
#include "wire/frame.h"

namespace vez {
namespace {

// Worker connects get six attempts, with waits of 200, 400, 800, 1600 and 3200 ms between them;
// other connects get one attempt.
constexpr unsigned kWorkerAttempts = 6;
constexpr std::chrono::milliseconds kFirstBackoff{200};

struct Hooks {
  Mutex mutex;
  std::function<void(std::chrono::milliseconds)> sleep GUARDED_BY(mutex);
  std::function<Status(const RemoteEndpointSpec&)> installer GUARDED_BY(mutex);
};

Hooks& hooks() {
  // Allocated once and never freed, so it is never destroyed during static destruction.
  static Hooks* h = new Hooks();
  return *h;
}

// Copies the hook under the lock and calls it outside, so a long sleep never holds the mutex that
// setters and the installer lookup need.
void backoff_sleep(std::chrono::milliseconds duration) {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    MutexLock lock(hooks().mutex);
    sleep = hooks().sleep;
  }
  if (sleep) {
    sleep(duration);
  } else {
    // sleep_for continues after an interruption for the time that remains.
    platform::sleep_for(duration);
  }
}

// Matches substrings anywhere in the rendered error, so a cause deep in the context chain counts
// too.
bool text_holds_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

Result<std::unique_ptr<RemoteSession>> as_remote_session(
    Result<std::unique_ptr<RemoteConnectionSession>> started) {
  if (!started) return fail(std::move(started.error()));
  return std::unique_ptr<RemoteSession>(std::move(*started));
}

// The connect steps after the pool: the start (with or without the retry
// loop) and, for a managed helper that is missing or of another build, one
// installation and one more start.
template <class Start>
Result<std::unique_ptr<RemoteSession>> start_with_bootstrap(const RemoteEndpointSpec& spec,
                                                            Start&& start) {
  auto first = start();
  if (first) return first;
  // Only a managed helper is installed; otherwise the first error is returned unchanged. A failed
  // installation returns its own error in place of the start error.
  if (!spec.managed_helper || !error_needs_helper_bootstrap(first.error())) return first;
  VEZ_TRY(install_remote_helper(spec));
  auto second = start();
  if (second) return second;
  return fail(std::move(second.error())
                  .context("could not start the " + std::string(kBuildIdentity) +
                           " helper installed on " + format_remote_endpoint(spec)));
}

}  // namespace

// Any role other than ControlRole counts as a worker.
bool is_worker_role(const WorkerRole& role) { return !std::holds_alternative<ControlRole>(role); }

bool error_forbids_connect_retry(const Error& error) {
  if (error.is(ErrorKind::kWorkerInitialization) || error.is(ErrorKind::kOpenSshVersion)) {
    return true;
  }
  // These failures stop the retry loop at once. Several also appear in
  // error_needs_helper_bootstrap, so start_with_bootstrap installs the helper after them without
  // any wasted retries.
  return text_holds_any(error.to_string(),
                        {"build identity mismatch", "wire preamble protocol error",
                         "unexpected handshake response", "exit status: 127", "exit status: 125",
                         "exit status: 126"});
}

bool error_needs_helper_bootstrap(const Error& error) {
  return text_holds_any(error.to_string(),
                        {"exit status: 125", "exit status: 126", "build identity mismatch",
                         "wire preamble protocol error"});
}

Status install_remote_helper(const RemoteEndpointSpec& spec) {
  std::function<Status(const RemoteEndpointSpec&)> installer;
  {
    MutexLock lock(hooks().mutex);
    installer = hooks().installer;
  }
  // Without an installer hook, a bootstrap attempt ends with the kNotBuilt error below.
  if (installer) return installer(spec);
  return fail("this build does not include the helper bootstrap yet; pass --vez-path or set "
              "VEZ_PATH",
              ErrorKind::kNotBuilt);
}

void set_connect_sleep_for_testing(std::function<void(std::chrono::milliseconds)> sleep) {
  MutexLock lock(hooks().mutex);
  hooks().sleep = std::move(sleep);
}

void set_remote_helper_installer(std::function<Status(const RemoteEndpointSpec&)> installer) {
  MutexLock lock(hooks().mutex);
  hooks().installer = std::move(installer);
}

void set_remote_helper_installer_for_testing(
    std::function<Status(const RemoteEndpointSpec&)> installer) {
  set_remote_helper_installer(std::move(installer));
}

Result<std::unique_ptr<RemoteSession>> connect_with_retry(const RemoteEndpointSpec& spec,
                                                          bool compress, bool worker,
                                                          const WorkerRole& role,
                                                          bool prefer_multiplexing) {
  const unsigned attempts = worker ? kWorkerAttempts : 1;
  std::chrono::milliseconds backoff = kFirstBackoff;
  PersistenceScope* scope = spec.persistence_scope.get();
  ConnectLimiter& limiter = ConnectLimiter::process();
  // The slot taken on each worker iteration is held through the backoff sleep and released just
  // before the next acquire.
  for (unsigned attempt = 1;; ++attempt) {
    ConnectLimiter::Slot slot;
    ControlMasterMode mode = ControlMasterMode::kMaster;
    if (worker) {
      slot = limiter.acquire();
      // Multiplexing needs a scope with no earlier rejection. It is then used when the caller
      // prefers it on a non-persistent scope, or when the scope says its workers multiplex.
      const bool multiplex =
          scope && !scope->multiplexing_rejected.load(std::memory_order_relaxed) &&
          ((prefer_multiplexing && !scope->persistent) ||
           scope->multiplex_workers.load(std::memory_order_relaxed));
      mode = multiplex ? ControlMasterMode::kMultiplexedWorker : ControlMasterMode::kIndependent;
    }
    auto started = start_helper_session(spec, compress, mode, role);
    if (started) return std::unique_ptr<RemoteSession>(std::move(*started));
    Error error = std::move(started.error());

    // A rejected multiplexed start is retried at once, without sleeping or lowering the limiter.
    // The retry uses an independent connection because multiplexing_rejected is now set, and it
    // still uses up an attempt.
    if (mode == ControlMasterMode::kMultiplexedWorker &&
        error.is(ErrorKind::kMultiplexedSshSession)) {
      if (!scope->persistent) scope->multiplex_workers.store(false, std::memory_order_relaxed);
      scope->multiplexing_rejected.store(true, std::memory_order_relaxed);
      if (debug_output_enabled()) {
        print_stderr_line("vez: " + format_remote_endpoint(spec) +
                          ": multiplexed SSH worker rejected; using independent SSH connections");
      }
      slot.release();
      prefer_multiplexing = false;
      if (attempt < attempts) continue;
      return fail(std::move(error));
    }

    if (attempt >= attempts || error_forbids_connect_retry(error)) return fail(std::move(error));
    std::string suffix;
    // lower_after_failure narrows the limit for every worker in the process; the new limit is
    // shown in the debug line.
    if (worker) {
      suffix = "; now at most " + std::to_string(limiter.lower_after_failure()) +
               " connects at once";
    }
    if (debug_output_enabled()) {
      print_stderr_line("vez: connect to " + format_remote_endpoint(spec) + " failed (attempt " +
                        std::to_string(attempt) + "): " + error.to_string() + suffix);
    }
    backoff_sleep(backoff);
    backoff *= 2;
    slot.release();
  }
}

Result<std::unique_ptr<RemoteSession>> connect_remote_session(const RemoteEndpointSpec& spec,
                                                              bool compress, bool worker,
                                                              const WorkerRole& role,
                                                              bool prefer_multiplexing) {
  // Only compressed non-worker connects look in the pool. A pooled connection skips both the retry
  // loop and the bootstrap.
  if (compress && !is_worker_role(role)) {
    if (auto pooled = take_pooled_control_connection(spec, true)) return pooled;
  }
  return start_with_bootstrap(spec, [&] {
    return connect_with_retry(spec, compress, worker, role, prefer_multiplexing);
  });
}

Result<std::unique_ptr<RemoteSession>> connect_remote_session_for_completion(
    const RemoteEndpointSpec& spec) {
  // Otherwise completion makes a single uncompressed control start with no retries, still followed
  // by the bootstrap when the helper is missing.
  if (auto pooled = take_pooled_control_connection(spec, false)) return pooled;
  return start_with_bootstrap(spec, [&] {
    return as_remote_session(
        start_helper_session(spec, false, ControlMasterMode::kMaster, WorkerRole(ControlRole{})));
  });
}

}  // namespace vez
