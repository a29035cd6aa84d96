// The worker tuner: the admission state shared by the copy workers of one
// copy and whoever decides how many of them work (the copy driver at start,
// the tune controller while the copy runs).
//
// Every worker thread owns one numbered slot. A slot below `target` is
// admitted and takes work; a slot at or above it waits in
// wait_for_worker_admission, or gives up once the copy is over or the slot
// is at or above the release limit. Slots at or above `peak_target` are not
// started (a worker finding its slot there marks it absent and ends). The
// tuner also tracks each slot's life (absent, warming, ready, failed,
// released), measures the longest time from warming to ready, and records
// every change to warming, ready, absent or failed as a "worker" event of
// the attached tuning history.
//
// Failure: none of the operations fail.
//
// Ownership: created once per copy by new_worker_tuner and shared by
// reference counting between the copy driver, the tune controller and every
// worker.
//
// Threads: any thread may call any member. One mutex protects the slot
// table and the release limit; `target` is also readable without the lock
// (target()), which is the workers' hot-path check. Events are recorded
// after the lock is released. Lock order: tuner, then scheduler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"

namespace vez {

class TuneScheduler;
class TuningHistory;

enum class WorkerSlotState : unsigned char {
  kAbsent = 0,
  kWarming = 1,
  kReady = 2,
  kFailed = 3,
  kReleased = 4,
};

struct WorkerSlot {
  WorkerSlotState state = WorkerSlotState::kAbsent;
  std::optional<std::chrono::steady_clock::time_point> warming_since;
};

struct WorkerStateCounts {
  size_t ready = 0;
  size_t warming = 0;
  size_t failed = 0;
};

class WorkerTuner {
 public:
  explicit WorkerTuner(size_t count);
  WorkerTuner(const WorkerTuner&) = delete;
  WorkerTuner& operator=(const WorkerTuner&) = delete;

  // Stores the history if none is stored yet; a second one is dropped.
  void attach_tuning_history(std::shared_ptr<TuningHistory> history);
  std::shared_ptr<TuningHistory> tuning_history() const;

  // Admitted slots: 0 .. target()-1. One atomic load.
  size_t target() const { return target_.load(std::memory_order_acquire); }
  // Slots that may be warming or ready: 0 .. peak_target()-1.
  size_t peak_target() const { return peak_target_.load(std::memory_order_acquire); }
  // The longest warming-to-ready time seen, in microseconds.
  uint64_t max_time_to_ready_us() const {
    return max_time_to_ready_us_.load(std::memory_order_acquire);
  }

  // target = n, peak = max(peak, n); wakes every waiter.
  void set_tuned_worker_target(size_t n);
  // peak = max(n, target) (may lower the peak, never below the target).
  void raise_tuning_worker_ceiling(size_t n);
  // Under one lock: peak = max(keep, target), release limit =
  // max(peak, hold_limit); wakes every waiter. SIZE_MAX means unlimited.
  void set_tuning_worker_limits(size_t keep, size_t hold_limit);

  void mark_tuning_worker_warming(size_t slot);  // keeps an earlier warming start
  void mark_tuning_worker_ready(size_t slot);    // raises the time-to-ready
  void mark_tuning_worker_absent(size_t slot);
  void mark_tuning_worker_failed(size_t slot);
  // Every absent slot among the first n becomes warming (without a warming
  // start); returns them in ascending order. Does not wake waiters.
  std::vector<size_t> begin_warming_tuning_workers(size_t n);
  // Every failed slot numbered `from` or above becomes absent with no
  // warming start. Records no events.
  void reset_failed_tuning_workers_from(size_t from);

  // True for n = 0, or when slots 0..n-1 exist and are all ready.
  bool tuning_workers_all_ready(size_t n) const;
  // True when any of the first n slots (as far as they exist) failed.
  bool tuning_worker_failed(size_t n) const;
  WorkerStateCounts count_tuning_worker_states() const;
  // The state of one slot (absent beyond the table).
  WorkerSlotState slot_state(size_t slot) const;

  // Blocks a worker whose slot is not admitted: true once it is admitted;
  // false (slot released) once the copy is stopped or finished or the slot
  // is at or above the release limit. Re-checks at least every 250 ms.
  bool wait_for_worker_admission(size_t slot, TuneScheduler& scheduler);

 private:
  void grow_to(size_t slots) REQUIRES(mu_);
  void record(size_t slot, WorkerSlotState state, size_t active);

  mutable Mutex mu_;
  CondVar cv_;
  mutable Mutex history_mu_;
  std::shared_ptr<TuningHistory> history_ GUARDED_BY(history_mu_);
  std::atomic<size_t> target_;
  std::atomic<size_t> peak_target_;
  size_t release_limit_ GUARDED_BY(mu_) = SIZE_MAX;
  std::atomic<uint64_t> max_time_to_ready_us_{0};
  std::vector<WorkerSlot> slots_ GUARDED_BY(mu_);
};

std::shared_ptr<WorkerTuner> new_worker_tuner(size_t count);

// 16 with one or two online processors, otherwise 32 (also when the count
// cannot be read).
size_t default_copy_worker_limit();
// The same rule for a given processor count (0: unknown).
size_t copy_worker_limit_for_processors(long online_processors);

}  // namespace vez
