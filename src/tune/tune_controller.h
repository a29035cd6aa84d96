// The tune controller: the thread body that, while a copy with an automatic
// worker count runs, measures the copy's throughput every 2.5 seconds,
// decides when a measurement may be shown to the worker-tuning policy,
// starts spare workers ahead of a coming probe, activates the policy's
// choice through the worker tuner, and records every step as a trace event
// of the copy's tuning history.
//
// The controller sees the copy only through the interfaces of
// tune/tune_scheduler.h. It ends when the copy is stopped or finished, or
// after an active worker failed (it then stops the copy through the
// scheduler), and returns the policy; the copy driver reads `recommended`,
// `tuning_discovery_complete`, `applied_counts`, `peak_active` and
// `comparisons` from it.
//
// Failure: none is returned; debug lines ("vez: tune: ...") are printed only
// when VEZ_DEBUG is set.
//
// Threads: run_tune_controller runs on its own thread and owns the policy
// until it returns. It starts workers through `spawn` from that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tune/tune_scheduler.h"
#include "tune/worker_tuning_policy.h"

namespace vez {

class WorkerTuner;

// The measurement window: consecutive interval rates until two agree within
// 10% ("stable") or 8 are held ("sample_limit"); the first rate after a
// reset is discarded ("warmup_excluded").
struct TuningWindow {
  std::vector<double> samples;
  std::string disposition = "warmup_pending";
  bool discard_next = true;
};

struct TuningWindowResult {
  bool closed = false;
  double value = 0;  // the mean of the last two rates when closed
};

void reset_tuning_window(TuningWindow& window);
TuningWindowResult push_tuning_window_sample(TuningWindow& window, double rate);

WorkerTuningPolicy run_tune_controller(WorkerTuningPolicy policy,
                                       std::shared_ptr<WorkerTuner> tuner, TuneScheduler& scheduler,
                                       TuneProgress& progress, const WorkerSpawner& spawn,
                                       const TuneClock& clock = monotonic_tune_clock());

}  // namespace vez
