// The threads of a running copy: one worker thread per slot, started by
// the spawn callback (from the driver's thread, and from the tune
// controller thread for an automatic worker count), and the tune
// controller itself. The driver joins them all in join_all.
//
// A worker thread for slot S marks its slot warming, opens its two
// sessions, runs the worker session (copy/worker.h) and marks the slot
// absent when it ends well or failed when it ends with an error; with a
// tuner it copies only while S is below the tuner's peak target.
// It makes at most three attempts in all, 1 s and then 2 s apart: a
// session that cannot be opened ("vez: worker S: connection setup failed;
// retrying in Ns (cause)") and a worker session that ended because a
// connection broke ("vez: worker S: connection dropped; reopening in Ns
// (cause)") try again; -q silences the lines, not the waits. A
// congestion-control or worker-initialization failure is not retried, nor
// is any failure once far_end_gone names a cause: the worker fails at once
// with that cause over its own error. A
// worker whose connection broke when the copy's work was all done ends
// without an error (one VEZ_DEBUG line). A
// worker whose slot lies at or above the tuner's current target is
// optional: when its sessions cannot be opened it ends quietly (one
// VEZ_DEBUG line) instead of failing the copy.
//
// join_all joins every worker handle as it appears (the controller may add
// more), then the controller once it ended or the copy is finished or
// stopped, then whatever the controller's last turn started, until no
// handle is left. A panicked worker is a counted error ("vez: worker thread
// panicked"); it stops the scheduler at once, since the files and ranges it
// held would never finish and the other workers would wait for them, but
// the copy ends "partial", not "aborted" (stopped_by_panic). A worker that
// ended with an error is a counted error ("vez: worker: {}") that stops the
// copy; a panicked controller ("vez: auto-tuning thread panicked") stops
// it too.
//
// Failure: none returned; everything is reported through the progress
// reporter. A thread that cannot be started ends the process (the copy
// cannot keep its promises about the slots it announced).
//
// Threads: spawn from any thread; join_all and start_tune_controller from
// the driver's thread. The destructor joins what is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "copy/copy_options.h"
#include "tune/worker_tuning_policy.h"

namespace vez {

class CopyScheduler;
class ProgressReporter;
class RemoteSession;
struct TcpLifetimeLog;
class WorkerTuner;

using WorkerSessionPair = std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>;

struct CopyWorkerLaunch {
  CopyScheduler* scheduler = nullptr;
  std::shared_ptr<ProgressReporter> progress;
  const CopyWorkerOptions* options = nullptr;
  std::shared_ptr<WorkerTuner> tuner;  // null: a fixed worker count
  uint64_t fixed_worker_target = 1;    // without a tuner
  uint64_t batch_file_ceiling = 2048;
  // Opens one worker's source and destination sessions. `primary` is set
  // for slot 0, and for slot 1 when the count is tuned: their SSH sessions
  // may join the side's master connection instead of opening their own.
  std::function<Result<WorkerSessionPair>(bool primary)> open_sessions;
  std::shared_ptr<SharedWorkerStatistics> statistics;  // totals of every worker
  // The pause between connection attempts; null sleeps for real.
  std::function<void(std::chrono::seconds)> sleep;
  // Why no connection of the copy can be opened again, if that is so: the
  // far end that every connection belongs to has ended (a command-
  // restricted receiver). Asked before each retry; null: never.
  std::function<std::optional<std::string>()> far_end_gone;
  // Gathers the TCP statistics of each worker's data connections when its
  // session ended well; null: not gathered.
  std::shared_ptr<TcpLifetimeLog> lifetimes;
};

class CopyWorkerLauncher {
 public:
  explicit CopyWorkerLauncher(CopyWorkerLaunch launch);
  ~CopyWorkerLauncher();
  CopyWorkerLauncher(const CopyWorkerLauncher&) = delete;
  CopyWorkerLauncher& operator=(const CopyWorkerLauncher&) = delete;

  // The spawn callback: starts the worker thread of `slot`.
  void spawn(size_t slot);
  // Runs the tune controller with `policy` on a thread of its own.
  void start_tune_controller(WorkerTuningPolicy policy);
  void join_all();
  // The controller's final policy, once join_all joined a controller that
  // did not panic.
  const std::optional<WorkerTuningPolicy>& tuned() const;
  // True when the scheduler was stopped only because workers panicked.
  bool stopped_by_panic() const;

 private:
  struct State;
  static void spawn_into(const std::shared_ptr<State>& state, size_t slot);
  std::shared_ptr<State> state_;
};

}  // namespace vez
