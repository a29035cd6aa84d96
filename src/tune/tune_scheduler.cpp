/*
 * Computes the verdict on a copy's remaining work from raw scheduler counts, renders that verdict
 * as JSON for trace events, and provides one shared steady-clock TuneClock for the tuner.
 */
#include "tune/tune_scheduler.h"

#include <nlohmann/json.hpp>

#include "base/saturating.h"

namespace vez {
namespace {

class MonotonicClock final : public TuneClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

// Before the scan is done only workers and minimum_activity are filled in, so both verdicts stay
// false and the controller treats the work as insufficient.
SchedulerSample make_scheduler_sample(const SchedulerCounts& counts, uint64_t workers,
                                      uint64_t minimum_activity, uint64_t file_credit) {
  SchedulerSample s;
  s.workers = workers;
  s.minimum_activity = minimum_activity;
  if (!counts.scan_done) return s;
  s.scan_done = true;
  s.remaining_bytes = counts.remaining_bytes;
  s.queued_files = counts.queued_files;
  s.work_units = saturating_add(saturating_add(counts.queued_files, counts.pending_entries),
                                counts.worker_slots);
  s.minimum_split = counts.minimum_split;
  s.activity =
      saturating_add(counts.remaining_bytes, saturating_mul(counts.queued_files, file_credit));
  // Work can be spread either over enough separate units or by splitting bytes; e.g. 4 workers, 2
  // units, 100 MiB remaining and an 8 MiB minimum split: 100 MiB ≥ 32 MiB, so parallel holds.
  s.parallel =
      s.work_units >= workers || s.remaining_bytes >= saturating_mul(workers, s.minimum_split);
  s.sufficient = s.parallel && s.activity >= minimum_activity;
  return s;
}

nlohmann::json scheduler_sample_json(const SchedulerSample& s) {
  return nlohmann::json{
      {"scan_done", s.scan_done},         {"remaining_bytes", s.remaining_bytes},
      {"queued_files", s.queued_files},   {"work_units", s.work_units},
      {"minimum_split", s.minimum_split}, {"workers", s.workers},
      {"activity", s.activity},           {"minimum_activity", s.minimum_activity},
      {"parallel", s.parallel},           {"sufficient", s.sufficient}};
}

const TuneClock& monotonic_tune_clock() {
  // A function-local static, built once on first use with thread-safe initialisation; every caller
  // gets the same object.
  static const MonotonicClock clock;
  return clock;
}

}  // namespace vez
