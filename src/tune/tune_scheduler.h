// What the auto-tuner needs of a running copy, as three small interfaces the
// copy side implements: the scheduler (`TuneScheduler`), the progress
// counters (`TuneProgress`) and a clock (`TuneClock`, the monotonic clock
// unless a test supplies its own). The worker tuner and the tune controller
// see the copy only through these, so they never include the copy's headers
// and tests can drive them with fakes.
//
// TuneScheduler
//   is_stopped()        the copy was stopped (the stop flag, read under the
//                       scheduler's lock).
//   is_finished()       the scan is done and nothing is queued, pending,
//                       handed out or in flight.
//   has_pending_work()  false only when nothing is outstanding or queued,
//                       every queued file has been handed out and no worker
//                       slot holds work.
//   stop()              sets the stop flag under the scheduler lock, wakes
//                       every waiting worker and signals wait_for_event.
//   wait_for_event(t)   waits on the tuner's condition variable for at most t;
//                       returns at once when the copy is stopped or finished
//                       or workers have asked for userspace transfer.
//   take_userspace_worker_requests()
//                       exchanges the userspace-transfer request count (the
//                       largest worker count a copy worker asked for, 0 for
//                       none) with 0 in one atomic step and returns it.
//   sample(W, A, F)     a SchedulerSample taken under the scheduler's lock;
//                       make_scheduler_sample computes its verdict from the
//                       raw counts, so every implementation agrees on it.
//
// TuneProgress
//   copied_bytes(), finished_files()  the cumulative counters of the copy,
//                       read without a lock (plain atomics).
//   show_connection_count(n)          the count shown on the progress line.
//   tuning_history()    the copy's tuning-history run, or null.
//
// Lock order: the worker tuner holds its own lock while it asks is_stopped()
// and is_finished(); an implementation never calls into the tuner while it
// holds the scheduler's lock. The controller never holds the tuner's lock
// while it queries the scheduler.
//
// Threads: every member may be called from any thread (workers, the tune
// controller, the copy driver).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace vez {

class TuningHistory;

// One look at the remaining work, as the scheduler reports it for W
// workers. While the scan is not done every count is 0 and both verdicts
// are false.
struct SchedulerSample {
  bool scan_done = false;
  uint64_t remaining_bytes = 0;  // queued bytes + unfinished bytes of held ranges
  uint64_t queued_files = 0;
  uint64_t work_units = 0;        // queued files + pending entries + worker slots
  uint64_t minimum_split = 0;     // the minimum split size (at least two hash blocks)
  uint64_t workers = 0;           // W
  uint64_t activity = 0;          // remaining_bytes + queued_files x F (saturating)
  uint64_t minimum_activity = 0;  // A
  bool parallel = false;          // work_units >= W or remaining_bytes >= W x minimum_split
  bool sufficient = false;        // scan_done and parallel and activity >= A

  friend bool operator==(const SchedulerSample&, const SchedulerSample&) = default;
};

// The raw counts a scheduler reads under its lock.
struct SchedulerCounts {
  bool scan_done = false;
  uint64_t remaining_bytes = 0;
  uint64_t queued_files = 0;
  uint64_t pending_entries = 0;
  uint64_t worker_slots = 0;
  uint64_t minimum_split = 0;
};

// Fills in the sample and its verdicts for `workers` workers, a minimum
// activity and a per-file credit.
SchedulerSample make_scheduler_sample(const SchedulerCounts& counts, uint64_t workers,
                                      uint64_t minimum_activity, uint64_t file_credit);

// The sample as a JSON object (members in name order), as trace events
// carry it.
nlohmann::json scheduler_sample_json(const SchedulerSample& sample);

class TuneScheduler {
 public:
  virtual bool is_stopped() = 0;
  virtual bool is_finished() = 0;
  virtual bool has_pending_work() = 0;
  virtual void stop() = 0;
  virtual void wait_for_event(std::chrono::milliseconds timeout) = 0;
  virtual uint64_t take_userspace_worker_requests() = 0;
  virtual SchedulerSample sample(uint64_t workers, uint64_t minimum_activity,
                                 uint64_t file_credit) = 0;

 protected:
  ~TuneScheduler() = default;
};

class TuneProgress {
 public:
  virtual uint64_t copied_bytes() const = 0;
  virtual uint64_t finished_files() const = 0;
  virtual void show_connection_count(uint64_t count) = 0;
  virtual std::shared_ptr<TuningHistory> tuning_history() const = 0;

 protected:
  ~TuneProgress() = default;
};

class TuneClock {
 public:
  virtual std::chrono::steady_clock::time_point now() const = 0;

 protected:
  ~TuneClock() = default;
};

// The monotonic clock (CLOCK_MONOTONIC).
const TuneClock& monotonic_tune_clock();

// Starts one copy worker thread for a slot number. Called from the copy
// driver's thread and from the tune controller thread.
using WorkerSpawner = std::function<void(size_t slot)>;

}  // namespace vez
