/*
 * Implements the slot table behind WorkerTuner. Worker threads mark their own slot through the
 * mark_* calls and block in wait_for_worker_admission, while the controller moves target_,
 * peak_target_ and release_limit_ and reads state summaries. Every change to the table or the
 * limits happens under mu_, and the changes that can admit or release a waiter end with
 * cv_.notify_all after the lock is dropped. State changes become "worker" events through record,
 * which runs outside mu_ and takes the history pointer under its own history_mu_.
 */
#include "tune/worker_tuner.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "tune/tune_scheduler.h"
#include "tune/tuning_history.h"

namespace vez {
namespace {

const char* state_name(WorkerSlotState state) {
  switch (state) {
    case WorkerSlotState::kAbsent:
      return "absent";
    case WorkerSlotState::kWarming:
      return "warming";
    case WorkerSlotState::kReady:
      return "ready";
    case WorkerSlotState::kFailed:
      return "failed";
    case WorkerSlotState::kReleased:
      return "released";
  }
  // Reached only for a value outside the enumerators, which then reads as "absent".
  return "absent";
}

// Returns 0 when the clock did not move forward and saturates at UINT64_MAX instead of wrapping;
// 2.5 s gives 2 x 1,000,000 plus 500,000,000 ns / 1000, so 2,500,000 us.
uint64_t elapsed_us(std::chrono::steady_clock::time_point since,
                    std::chrono::steady_clock::time_point now) {
  if (now <= since) return 0;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
  uint64_t ns = static_cast<uint64_t>(d);
  uint64_t secs = ns / 1000000000u;
  uint64_t us;
  if (__builtin_mul_overflow(secs, uint64_t{1000000}, &us)) return UINT64_MAX;
  if (__builtin_add_overflow(us, (ns % 1000000000u) / 1000u, &us)) return UINT64_MAX;
  return us;
}

void atomic_raise(std::atomic<uint64_t>& cell, uint64_t value) {
  // A failed compare_exchange_weak reloads `seen`, so the loop retries until the stored value is
  // at least `value`; the cell can only grow.
  uint64_t seen = cell.load(std::memory_order_relaxed);
  while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_acq_rel)) {
  }
}

}  // namespace

WorkerTuner::WorkerTuner(size_t count) : target_(count), peak_target_(count) {}

std::shared_ptr<WorkerTuner> new_worker_tuner(size_t count) {
  return std::make_shared<WorkerTuner>(count);
}

void WorkerTuner::attach_tuning_history(std::shared_ptr<TuningHistory> history) {
  MutexLock lock(history_mu_);
  if (!history_) history_ = std::move(history);
}

std::shared_ptr<TuningHistory> WorkerTuner::tuning_history() const {
  MutexLock lock(history_mu_);
  return history_;
}

void WorkerTuner::grow_to(size_t slots) {
  if (slots_.size() < slots) slots_.resize(slots);
}

void WorkerTuner::record(size_t slot, WorkerSlotState state, size_t active) {
  // The history pointer is copied under history_mu_, so recording runs with no tuner lock held;
  // without a history nothing is recorded.
  std::shared_ptr<TuningHistory> history = tuning_history();
  if (!history) return;
  record_tuning_event(
      *history, "worker",
      nlohmann::json{{"worker", slot}, {"state", state_name(state)}, {"active", active}});
}

void WorkerTuner::set_tuned_worker_target(size_t n) {
  {
    MutexLock lock(mu_);
    // Stored under mu_ because wait_for_worker_admission reads target_ under the same lock before
    // it waits, so a waiter cannot miss this change between its check and its wait.
    target_.store(n, std::memory_order_release);
    if (peak_target_.load(std::memory_order_relaxed) < n) {
      peak_target_.store(n, std::memory_order_release);
    }
  }
  cv_.notify_all();
}

void WorkerTuner::raise_tuning_worker_ceiling(size_t n) {
  {
    MutexLock lock(mu_);
    peak_target_.store(std::max(n, target_.load(std::memory_order_relaxed)),
                       std::memory_order_release);
  }
  cv_.notify_all();
}

void WorkerTuner::set_tuning_worker_limits(size_t keep, size_t hold_limit) {
  {
    MutexLock lock(mu_);
    size_t peak = std::max(keep, target_.load(std::memory_order_relaxed));
    peak_target_.store(peak, std::memory_order_release);
    // Keeping the release limit at or above the peak means the limit check never releases a slot
    // below the peak, and so never one below the target.
    release_limit_ = std::max(peak, hold_limit);
  }
  cv_.notify_all();
}

void WorkerTuner::mark_tuning_worker_warming(size_t slot) {
  size_t active;
  {
    MutexLock lock(mu_);
    grow_to(slot + 1);
    WorkerSlot& s = slots_[slot];
    s.state = WorkerSlotState::kWarming;
    if (!s.warming_since) s.warming_since = std::chrono::steady_clock::now();
    // The event reports the current target as "active", not the number of ready slots.
    active = target_.load(std::memory_order_relaxed);
  }
  cv_.notify_all();
  record(slot, WorkerSlotState::kWarming, active);
}

void WorkerTuner::mark_tuning_worker_ready(size_t slot) {
  size_t active;
  {
    MutexLock lock(mu_);
    grow_to(slot + 1);
    WorkerSlot& s = slots_[slot];
    // A slot made warming by begin_warming_tuning_workers has no start, so becoming ready from
    // there leaves the time-to-ready unchanged.
    if (s.warming_since) {
      atomic_raise(max_time_to_ready_us_,
                   elapsed_us(*s.warming_since, std::chrono::steady_clock::now()));
      s.warming_since.reset();
    }
    s.state = WorkerSlotState::kReady;
    active = target_.load(std::memory_order_relaxed);
  }
  cv_.notify_all();
  record(slot, WorkerSlotState::kReady, active);
}

void WorkerTuner::mark_tuning_worker_absent(size_t slot) {
  size_t active;
  {
    MutexLock lock(mu_);
    grow_to(slot + 1);
    slots_[slot].state = WorkerSlotState::kAbsent;
    slots_[slot].warming_since.reset();
    active = target_.load(std::memory_order_relaxed);
  }
  cv_.notify_all();
  record(slot, WorkerSlotState::kAbsent, active);
}

void WorkerTuner::mark_tuning_worker_failed(size_t slot) {
  size_t active;
  {
    MutexLock lock(mu_);
    grow_to(slot + 1);
    slots_[slot].state = WorkerSlotState::kFailed;
    active = target_.load(std::memory_order_relaxed);
  }
  cv_.notify_all();
  record(slot, WorkerSlotState::kFailed, active);
}

std::vector<size_t> WorkerTuner::begin_warming_tuning_workers(size_t n) {
  std::vector<size_t> started;
  size_t active;
  {
    MutexLock lock(mu_);
    grow_to(n);
    for (size_t i = 0; i < n; ++i) {
      if (slots_[i].state == WorkerSlotState::kAbsent) {
        slots_[i].state = WorkerSlotState::kWarming;
        started.push_back(i);
      }
    }
    active = target_.load(std::memory_order_relaxed);
  }
  for (size_t slot : started) record(slot, WorkerSlotState::kWarming, active);
  return started;
}

void WorkerTuner::reset_failed_tuning_workers_from(size_t from) {
  {
    MutexLock lock(mu_);
    for (size_t i = from; i < slots_.size(); ++i) {
      if (slots_[i].state == WorkerSlotState::kFailed) {
        slots_[i].state = WorkerSlotState::kAbsent;
        slots_[i].warming_since.reset();
      }
    }
  }
  cv_.notify_all();
}

bool WorkerTuner::tuning_workers_all_ready(size_t n) const {
  if (n == 0) return true;
  MutexLock lock(mu_);
  if (slots_.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (slots_[i].state != WorkerSlotState::kReady) return false;
  }
  return true;
}

bool WorkerTuner::tuning_worker_failed(size_t n) const {
  MutexLock lock(mu_);
  // Slots beyond the table count as absent, so only existing slots are checked.
  size_t end = std::min(n, slots_.size());
  for (size_t i = 0; i < end; ++i) {
    if (slots_[i].state == WorkerSlotState::kFailed) return true;
  }
  return false;
}

WorkerStateCounts WorkerTuner::count_tuning_worker_states() const {
  WorkerStateCounts counts;
  MutexLock lock(mu_);
  for (const WorkerSlot& s : slots_) {
    if (s.state == WorkerSlotState::kReady) ++counts.ready;
    if (s.state == WorkerSlotState::kWarming) ++counts.warming;
    if (s.state == WorkerSlotState::kFailed) ++counts.failed;
  }
  return counts;
}

WorkerSlotState WorkerTuner::slot_state(size_t slot) const {
  MutexLock lock(mu_);
  return slot < slots_.size() ? slots_[slot].state : WorkerSlotState::kAbsent;
}

bool WorkerTuner::wait_for_worker_admission(size_t slot, TuneScheduler& scheduler) {
  MutexLock lock(mu_);
  for (;;) {
    // Checked first, so an admitted slot returns true even after the copy has stopped.
    if (slot < target_.load(std::memory_order_relaxed)) return true;
    // The scheduler is queried while mu_ is held, which is why the tuner's lock comes before the
    // scheduler's; grow_to is needed because a waiting slot may never have been marked.
    if (scheduler.is_stopped() || scheduler.is_finished() || slot >= release_limit_) {
      grow_to(slot + 1);
      slots_[slot].state = WorkerSlotState::kReleased;
      return false;
    }
    // The wait releases mu_; the 250 ms timeout lets a change in the scheduler's state be noticed
    // even when nothing notifies cv_.
    cv_.wait_for(mu_, std::chrono::milliseconds(250));
  }
}

size_t copy_worker_limit_for_processors(long online_processors) {
  // sysconf reports -1 on failure, which, like 0 or any count above two, gives 32.
  return online_processors == 1 || online_processors == 2 ? 16 : 32;
}

size_t default_copy_worker_limit() {
  return copy_worker_limit_for_processors(sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace vez
