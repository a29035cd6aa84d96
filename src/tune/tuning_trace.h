// Tuning trace events: every step of automatic tuning recorded as an event
// of the copy's tuning history, so a run can be replayed and explained with
// `vez tuning-cache`. One TuningTrace per tune controller keeps the small
// state the events need (sample numbering, the last work check, repeat
// suppression of waiting reasons).
//
// Some recorders change the policy as well as recording it:
// trace_tune_decision abandons a pending candidate, trace_tune_probe_decision
// feeds a score to the policy, and trace_tune_baseline_refreshed replaces an
// upward probe's base. Those changes happen with or without a history.
//
// Failure: none; storage failures are the history's business.
// Threads: a trace belongs to the controller thread that created it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tune/tune_scheduler.h"
#include "tune/worker_tuning_policy.h"

namespace vez {

class TuningHistory;
class WorkerTuner;

struct TuningTrace {
  std::shared_ptr<TuningHistory> history;
  uint64_t samples_recorded = 0;
  std::deque<uint64_t> recent_sample_ids;  // the last two, oldest first
  std::optional<std::pair<uint64_t, SchedulerSample>> last_work_check;
  std::optional<std::string> last_waiting_reason;
};

// The policy as the events show it (members in name order).
nlohmann::json serialize_tuning_policy(const WorkerTuningPolicy& policy);
// null, or [sample number, scheduler sample].
nlohmann::json serialize_last_work_check(const TuningTrace& trace);

// Creates the trace; with a history records "policy_start".
TuningTrace trace_tune_policy_start(std::shared_ptr<TuningHistory> history,
                                    const WorkerTuningPolicy& policy,
                                    std::chrono::nanoseconds sample_period);

// The measured interval as the controller saw it.
struct TuneSampleInput {
  uint64_t start_bytes = 0;
  uint64_t start_files = 0;
  uint64_t end_bytes = 0;
  uint64_t end_files = 0;
  double seconds = 0;
  std::optional<double> score;  // the window value when the window closed
  std::string_view disposition;
  bool closed = false;
};
// Records "sample" (only with a history, which alone advances the count).
void trace_tune_sample(TuningTrace& trace, const WorkerTuningPolicy& policy,
                       const WorkerTuner& tuner, const TuneSampleInput& sample);

// Stores the controller's last scheduler sample (with a history only).
void trace_tune_work_check(TuningTrace& trace, const SchedulerSample& sample);

// Records "waiting" unless the same reason was the last one recorded.
void trace_tune_waiting(TuningTrace& trace, std::string_view reason,
                        const WorkerTuningPolicy& policy);

// Clears the waiting suppression, the sample ring and the work check, then
// records "transition".
void trace_tune_transition(TuningTrace& trace, const WorkerTuningPolicy& policy,
                           std::string_view reason);

// Abandons a pending candidate (requested != active while exploring) and
// records "decision" with `reason`.
void trace_tune_decision(TuningTrace& trace, WorkerTuningPolicy& policy, std::string_view reason,
                         double rate, bool have_rate, std::chrono::nanoseconds sample_period);

// Feeds `score` to the policy and records the "decision" it made: "hold",
// "probe_proposed", "probe_accepted", "probe_inconclusive" or
// "probe_rejected".
void trace_tune_probe_decision(TuningTrace& trace, WorkerTuningPolicy& policy,
                               std::string_view trigger, double score);

// While an upward probe from the active count waits for its workers: the
// score becomes the probe's base and the active count's point. Records
// "baseline_refreshed".
void trace_tune_baseline_refreshed(TuningTrace& trace, WorkerTuningPolicy& policy, double score);

// Records "policy_end" and writes the history's buffered events at once.
void trace_tune_policy_end(TuningTrace& trace, const WorkerTuningPolicy& policy, bool aborted);

}  // namespace vez
