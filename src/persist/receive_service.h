// The background receiver: the detached process (`vez --receive-service
// BASE`) that keeps one receiving session per profile serving its endpoint,
// and answers control requests on BASE.recv.
//
// One receiver runs per endpoint base: it holds BASE.recv-lock for its
// whole life, and a second one finds the lock held and ends at once. Its
// main thread runs the control loop: every 20 ms it checks whether it must
// end (a stop request, SIGINT or SIGTERM, the scope directory removed or
// replaced, the scope's closing marker, persistence switched off), every
// 200 ms it rereads receive.json and reconciles its sessions with it, and
// it serves one control connection at a time (200 ms to read the request).
// Each session runs on its own thread and shares with the loop only its
// connection state (under its lock), its approval registry and its stop
// flag.
//
// What a session runs is injected: the return connection that keeps the
// profile reachable from the server as `@NAME` (ReturnConnectionRunner).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "destination/approval_registry.h"
#include "destination/receive_records.h"
#include "destination/return_connection.h"
#include "persist/receiving_records.h"
#include "platform/threads.h"
#include "wire/json_records.h"

namespace vez {

// The connection state of one session behind its own lock, written by the
// session's return connection and read by the control loop.
//
// The return connection publishes the process id of its ssh child with
// set_ssh_pid() once the child runs and clears it (nullopt) before it reaps
// the child. Stopping the session kills the published child, so that a
// connection blocked on its ssh ends even if it does not look at its stop
// flag; because the id is cleared before the reap, it never names another
// process.
class SessionConnection final : public destination::ConnectionStateSink {
 public:
  destination::ConnectionState get() const EXCLUDES(mu_);
  void set(destination::ConnectionState value) override EXCLUDES(mu_);
  // Sets the phase ("connecting", "online", "reconnecting"); keeps the
  // error and the ssh child.
  void set_phase(std::string phase) override EXCLUDES(mu_);
  void set_ssh_pid(std::optional<uint32_t> pid) override EXCLUDES(mu_);
  // Phase "failed" with the error's text and causes, no ssh child.
  void set_failed(const Error& error) EXCLUDES(mu_);
  // Sends `signo` to the published ssh child, if any.
  void signal_ssh_child(int signo) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  destination::ConnectionState state_ GUARDED_BY(mu_){"starting", std::nullopt, std::nullopt};
};

// What one session's return connection gets: copies of its profile and of
// the receiver's service record, and the session's shared parts. It moves
// `connection` through its phases, waits in `registry` for approvals, and
// returns once `stop` is set (success) or when it fails for good (the
// error becomes the session's "failed" state).
struct ReturnConnectionJob {
  const Settings& settings;
  const ServiceSpec& spec;
  destination::ApprovalRegistry& registry;
  SessionConnection& connection;
  const std::atomic<bool>& stop;
};
using ReturnConnectionRunner = std::function<Status(const ReturnConnectionJob&)>;

// One served profile: a thread running the return connection of a copy of
// the profile. Destroying it sets the stop flag, kills the connection's ssh
// child (SIGTERM, then SIGKILL every second while the thread still runs)
// and joins the thread; what the thread returned is discarded.
class ReceivingSession {
 public:
  // Starts the thread. The runner must outlive the session.
  static Result<std::unique_ptr<ReceivingSession>> start(Settings settings,
                                                         const ServiceSpec& spec,
                                                         const ReturnConnectionRunner& runner);
  ~ReceivingSession();
  ReceivingSession(const ReceivingSession&) = delete;
  ReceivingSession& operator=(const ReceivingSession&) = delete;

  const Settings& settings() const { return settings_; }
  std::string phase() const { return connection_.get().phase; }
  destination::ApprovalRegistry& registry() { return registry_; }
  // The profile, a copy of its connection state and its pending requests.
  destination::ProfileStatus status() const;

 private:
  explicit ReceivingSession(Settings settings) : settings_(std::move(settings)) {}

  Settings settings_;
  SessionConnection connection_;
  destination::ApprovalRegistry registry_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  platform::Thread thread_;
};

// The body of a session thread: "receiving directory is unavailable: {cwd}"
// when the profile's cwd is not a directory, else the runner's result. A
// failure is recorded in `connection` as phase "failed".
Status receiving_session_thread(const ReturnConnectionJob& job,
                                const ReturnConnectionRunner& runner);

using SessionList = std::vector<std::unique_ptr<ReceivingSession>>;

// Brings the sessions in step with the profiles: a session stays while an
// applying profile equals its settings (and, with `retry`, it has not
// failed); every other one is stopped. Then each applying profile without a
// session of its name gets a new one, appended.
void reconcile_receiving_sessions(SessionList& sessions, const std::vector<Settings>& profiles,
                                  const ServiceSpec& spec, bool retry,
                                  const ReturnConnectionRunner& runner);

// The status reply: every session's profile status, their pending
// requests, and the summary name and connection.
destination::ReceiveStatus receiving_status(const SessionList& sessions, const ServiceSpec& spec,
                                            std::optional<std::string> decision_error);

// Applies a decision to the first session holding the request: its error's
// top-level text, or "approval is unknown, expired, or already answered".
std::optional<std::string> decide_in_sessions(SessionList& sessions,
                                              const destination::Decision& decision);

// The `--receive-service` mode; `args` are the words after the mode word.
// Returns the exit status: 0 for a quiet or normal end, 1 after printing
// the error as "vez: {}". Standard error carries start-up failures only:
// once the receiver serves, it points standard error at the null device.
// Installs its own SIGINT and SIGTERM handlers (they only set the stop
// flag): call it before any signal dispatcher.
int run_receive_service_mode(std::span<const std::string> args,
                             const ReturnConnectionRunner& runner);

}  // namespace vez
