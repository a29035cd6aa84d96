/*
 * Starts and joins the threads of a running copy: one thread per worker slot and an optional
 * tune-controller thread. Every thread captures a shared State, so workers that the controller
 * spawns through spawn_into keep it alive even without the launcher. Each worker runs
 * State::run_worker, which opens its sessions, runs the worker session and, after a broken
 * connection or a failed open, retries with 1 s and then 2 s pauses. Thread handles collect in a
 * mutex-guarded list that join_all and the destructor drain over and over, because the controller
 * can add workers while they are joining.
 */
#include "copy/worker_launcher.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <vector>

#include "base/mutex.h"
#include "copy/data_transport.h"
#include "copy/scheduler.h"
#include "copy/worker.h"
#include "output/output.h"
#include "platform/threads.h"
#include "report/progress.h"
#include "session/connect.h"
#include "session/remote_session.h"
#include "tune/tune_controller.h"
#include "tune/tuning_history.h"
#include "tune/worker_tuner.h"

namespace vez {
namespace {

// What the tune controller reads of the copy's progress.
class ReporterTuneProgress final : public TuneProgress {
 public:
  explicit ReporterTuneProgress(std::shared_ptr<ProgressReporter> reporter)
      : reporter_(std::move(reporter)) {}
  // The controller reads these counters while the workers keep advancing them, so consecutive
  // calls may return different values.
  uint64_t copied_bytes() const override { return reporter_->bytes_done(); }
  uint64_t finished_files() const override { return reporter_->files_completed(); }
  void show_connection_count(uint64_t count) override { reporter_->connections = count; }
  std::shared_ptr<TuningHistory> tuning_history() const override {
    return reporter_->tuning_history<TuningHistory>();
  }

 private:
  std::shared_ptr<ProgressReporter> reporter_;
};

// Shared between a worker thread and the joiner; the joiner reads it only after joining the
// thread, so neither field needs to be atomic.
struct WorkerOutcome {
  Status result;
  bool panicked = false;
};

}  // namespace

// The launcher and every thread hold this through a shared_ptr, so it lives until the last of them
// lets go.
struct CopyWorkerLauncher::State {
  CopyWorkerLaunch launch;
  Mutex mutex;
  // Started threads that nobody has joined yet; join_all and the destructor take the whole list
  // under the mutex and join it outside the lock, so a spawn during a join is never blocked.
  std::vector<std::pair<platform::Thread, std::shared_ptr<WorkerOutcome>>> handles
      GUARDED_BY(mutex);
  platform::Thread controller;
  // Lets join_all poll for the controller's end without blocking; the release store follows the
  // write of controller_result or controller_panicked.
  std::atomic<bool> controller_done{false};
  std::optional<WorkerTuningPolicy> controller_result;  // written by the controller thread
  bool controller_panicked = false;
  std::optional<WorkerTuningPolicy> tuned;
  // worker_panicked is set by the first panic; other_stop is set when the scheduler stopped for a
  // reason other than a panic, so stopped_by_panic can tell the two apart.
  std::atomic<bool> worker_panicked{false};
  std::atomic<bool> other_stop{false};  // stopped for another reason too

  void wait(std::chrono::seconds pause) {
    if (launch.sleep) {
      launch.sleep(pause);
    } else {
      platform::sleep_for(pause);
    }
  }

  // The cause that forbids a retry. The far end's connections close
  // together, but not in one instant: the copy's control connection may
  // learn of the end shortly after the worker did, so it is given a
  // moment.
  std::optional<std::string> retry_forbidden() {
    if (!launch.far_end_gone) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // With a 500 ms window and a 20 ms pause, the callback is asked about 25 times before the
    // retry is allowed.
    for (;;) {
      if (std::optional<std::string> gone = launch.far_end_gone()) return gone;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      platform::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The body of one worker thread: up to three attempts to open the two
  // sessions and run the worker session on them (see the header).
  Status run_worker(size_t slot) {
    WorkerTuner* tuner = launch.tuner.get();
    const bool quiet = launch.options && launch.options->quiet;
    auto mark = [&](void (WorkerTuner::*state)(size_t)) {
      if (tuner) (tuner->*state)(slot);
    };
    // Without a tuner every slot counts as below the peak, so the loop ends only through a return.
    auto below_peak = [&] { return !tuner || slot < tuner->peak_target(); };
    auto optional = [&] { return tuner && slot >= tuner->target(); };
    mark(&WorkerTuner::mark_tuning_worker_warming);
    for (unsigned attempt = 0; below_peak(); ++attempt) {
      // The pause is 1 s after attempt 0 and 2 s after attempt 1; the 4 s that attempt 2 would
      // give is never used, since a failure on that attempt is final.
      const std::chrono::seconds pause(uint64_t{1} << std::min(attempt, 2u));
      const auto connect_start = std::chrono::steady_clock::now();
      // Only slot 0, or slot 1 when a tuner is set, asks for primary sessions.
      auto sessions = launch.open_sessions(slot == 0 || (slot == 1 && tuner != nullptr));
      if (!sessions) {
        Error error = std::move(sessions.error());
        // A helper that is missing (exit status 127), of another build or
        // refused by the far side is not mended by starting ssh again.
        const bool final = attempt >= 2 || error.is(ErrorKind::kTcpCongestion) ||
                           error.is(ErrorKind::kWorkerInitialization) ||
                           error_forbids_connect_retry(error);
        std::optional<std::string> forbidden;
        // Asked only when a retry would follow, because the check can hold the thread for up to
        // 500 ms.
        if (!final) forbidden = retry_forbidden();
        if (forbidden) {
          mark(&WorkerTuner::mark_tuning_worker_failed);
          return fail(std::move(error).context(std::move(*forbidden)));
        }
        if (final) {
          mark(&WorkerTuner::mark_tuning_worker_failed);
          // Only a slot at or above the tuner's current target may end quietly; any other final
          // failure is returned and fails the copy in join_all.
          if (!optional()) return fail(std::move(error));
          if (debug_output_enabled()) {
            print_stderr_line(fmt::format("vez: worker {}: optional connection setup failed ({})",
                                          slot, error.to_string()));
          }
          return {};
        }
        // The slot is marked warming again after failed, so the tuner sees it as still connecting
        // during the pause.
        mark(&WorkerTuner::mark_tuning_worker_warming);
        if (!quiet) {
          print_stderr_line(fmt::format("vez: worker {}: connection setup failed; retrying in {}s ({})",
                                        slot, pause.count(), error.to_string()));
        }
        wait(pause);
        continue;
      }
      if (debug_output_enabled()) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                       connect_start).count();
        print_stderr_line(fmt::format("vez: worker {} connected in {:.2f}s", slot, seconds));
      }
      CopyWorkerContext context;
      context.source = sessions->first.get();
      context.destination = sessions->second.get();
      context.worker_index = slot;
      context.scheduler = launch.scheduler;
      context.progress = launch.progress.get();
      context.options = launch.options;
      context.batch_file_ceiling = launch.batch_file_ceiling;
      context.fixed_worker_target = launch.fixed_worker_target;
      context.tuner = launch.tuner;
      Status done = run_copy_worker_session(context);
      // The TCP lifetimes are recorded only after a session that ended well; the statistics below
      // are merged on every outcome.
      if (done && launch.lifetimes) {
        record_tcp_lifetimes(*launch.lifetimes, *sessions->first);
        record_tcp_lifetimes(*launch.lifetimes, *sessions->second);
      }
      if (launch.statistics) {
        MutexLock lock(launch.statistics->mutex);
        launch.statistics->totals.merge(context.statistics);
      }
      if (done) {
        mark(&WorkerTuner::mark_tuning_worker_absent);
        return done;
      }
      Error error = std::move(done.error());
      // Either side's broken transport counts as a lost connection, even when the error came from
      // the other side.
      const bool connection_lost =
          context.source->transport_failed() || context.destination->transport_failed();
      // A range mismatch breaks the protocol and is never excused, even when the copy has
      // finished.
      if (connection_lost && !error.is(ErrorKind::kRangeReplyMismatch) &&
          launch.scheduler->is_finished()) {
        // Every file is done; a connection that broke now lost nothing.
        if (debug_output_enabled()) {
          print_stderr_line(
              fmt::format("vez: worker {}: connection dropped after the work was "
                          "done ({})",
                          slot, error.to_string()));
        }
        mark(&WorkerTuner::mark_tuning_worker_absent);
        return {};
      }
      // A retry happens only when a connection broke, the error is not a range mismatch, fewer
      // than three attempts were made and the copy has not stopped.
      if (error.is(ErrorKind::kRangeReplyMismatch) || !connection_lost || attempt >= 2 ||
          launch.scheduler->is_stopped()) {
        mark(&WorkerTuner::mark_tuning_worker_failed);
        return fail(std::move(error));
      }
      if (std::optional<std::string> forbidden = retry_forbidden()) {
        mark(&WorkerTuner::mark_tuning_worker_failed);
        return fail(std::move(error).context(std::move(*forbidden)));
      }
      mark(&WorkerTuner::mark_tuning_worker_warming);
      if (!quiet) {
        print_stderr_line(fmt::format("vez: worker {}: connection dropped; reopening in {}s ({})",
                                      slot, pause.count(), error.to_string()));
      }
      // The broken pair is destroyed before the pause, so it is not held while the next pair is
      // opened.
      sessions->first.reset();
      sessions->second.reset();
      wait(pause);
    }
    // Reached when a tuner lowered its peak target to the slot or below; the worker ends without
    // an error.
    mark(&WorkerTuner::mark_tuning_worker_absent);
    return {};
  }
};

CopyWorkerLauncher::CopyWorkerLauncher(CopyWorkerLaunch launch)
    : state_(std::make_shared<State>()) {
  state_->launch = std::move(launch);
}

CopyWorkerLauncher::~CopyWorkerLauncher() {
  std::vector<std::pair<platform::Thread, std::shared_ptr<WorkerOutcome>>> left;
  for (;;) {
    {
      MutexLock lock(state_->mutex);
      left = std::move(state_->handles);
      state_->handles.clear();
    }
    // The loop ends only when no handles remain and the controller has already been joined.
    if (left.empty() && !state_->controller.joinable()) break;
    for (auto& [thread, outcome] : left) thread.join();
    if (left.empty() && state_->controller.joinable()) {
      // Stopping the scheduler ends the controller's run. The loop then goes round again to join
      // any workers the controller started on its last turn.
      state_->launch.scheduler->stop();
      state_->controller.join();
    }
  }
}

void CopyWorkerLauncher::spawn(size_t slot) { spawn_into(state_, slot); }

// Static and driven only by `state`, so the controller thread can spawn workers through a copy of
// the shared_ptr.
void CopyWorkerLauncher::spawn_into(const std::shared_ptr<State>& state, size_t slot) {
  auto outcome = std::make_shared<WorkerOutcome>();
  auto started = platform::start_thread("vez-worker", [state, slot, outcome] {
    try {
      outcome->result = state->run_worker(slot);
    } catch (...) {
      outcome->panicked = true;
      // The scheduler's state is read before this thread stops it. If the first panic finds it
      // already stopped, the stop had another cause, and stopped_by_panic must then report false.
      bool stopped_before = state->launch.scheduler->is_stopped();
      if (!state->worker_panicked.exchange(true) && stopped_before) {
        state->other_stop.store(true);
      }
      // The scheduler is stopped even after a later panic; the files and ranges the panicked
      // worker held would otherwise hold up the other workers.
      state->launch.scheduler->stop();
    }
  });
  // A worker that cannot start fails like one that could not connect.
  platform::Thread thread;
  if (started) {
    thread = std::move(*started);
  } else {
    // The recorded failure reaches join_all as "vez: worker: ..." and stops the copy.
    outcome->result = fail(std::move(started.error()));
  }
  MutexLock lock(state->mutex);
  state->handles.emplace_back(std::move(thread), std::move(outcome));
}

void CopyWorkerLauncher::start_tune_controller(WorkerTuningPolicy policy) {
  std::shared_ptr<State> state = state_;
  auto started = platform::start_thread("vez-tune", [state, policy = std::move(policy)]() mutable {
    try {
      ReporterTuneProgress progress(state->launch.progress);
      WorkerSpawner spawn = [state](size_t slot) { spawn_into(state, slot); };
      state->controller_result = run_tune_controller(std::move(policy), state->launch.tuner,
                                                     *state->launch.scheduler, progress, spawn);
    } catch (...) {
      state->controller_panicked = true;
    }
    // Stored even after a panic, so join_all knows it may join the controller.
    state->controller_done.store(true, std::memory_order_release);
  });
  if (!started) {
    print_stderr_line("vez: failed to spawn thread: " + started.error().to_string());
    // Ends the process when the controller thread cannot be started.
    std::abort();
  }
  state_->controller = std::move(*started);
}

void CopyWorkerLauncher::join_all() {
  ProgressReporter& progress = *state_->launch.progress;
  CopyScheduler& scheduler = *state_->launch.scheduler;
  for (;;) {
    std::vector<std::pair<platform::Thread, std::shared_ptr<WorkerOutcome>>> taken;
    {
      MutexLock lock(state_->mutex);
      taken = std::move(state_->handles);
      state_->handles.clear();
    }
    if (!taken.empty()) {
      for (auto& [thread, outcome] : taken) {
        thread.join();
        if (outcome->panicked) {
          report_copy_error_message(progress, "vez: worker thread panicked");
        } else if (!outcome->result) {
          report_copy_error_message(
              progress, fmt::format("vez: worker: {}", outcome->result.error().to_string()));
          state_->other_stop.store(true);
          scheduler.stop();
        }
      }
      // The list is drained again at once, because the workers joined here or the controller may
      // have added more in the meantime.
      continue;
    }
    if (!state_->controller.joinable()) return;
    // Waits for the controller only while it is still running and the copy is neither finished nor
    // stopped; otherwise it joins it, since a finished or stopped copy ends the controller's run.
    if (state_->controller_done.load(std::memory_order_acquire) || scheduler.is_finished() ||
        scheduler.is_stopped()) {
      state_->controller.join();
      if (state_->controller_panicked) {
        report_copy_error_message(progress, "vez: auto-tuning thread panicked");
        state_->other_stop.store(true);
        scheduler.stop();
      } else {
        state_->tuned = std::move(state_->controller_result);
      }
      // After this join the controller is no longer joinable, so the next empty drain returns.
      continue;  // workers the controller started in its last turn
    }
    // Polls every 50 ms while no handle is waiting and the controller is still working.
    platform::sleep_for(std::chrono::milliseconds(50));
  }
}

const std::optional<WorkerTuningPolicy>& CopyWorkerLauncher::tuned() const {
  return state_->tuned;
}

bool CopyWorkerLauncher::stopped_by_panic() const {
  // Example: one worker panics while the scheduler is still running, and nothing else stops the
  // copy, so this is true; a worker that ended with an error also sets other_stop and makes it
  // false.
  return state_->worker_panicked.load() && !state_->other_stop.load();
}

}  // namespace vez
