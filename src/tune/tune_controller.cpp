// Throughput is measured, not modelled: every 2.5 s the controller reads the
// copy's cumulative byte and file counters and turns the interval into a
// rate (a finished file counts as 512 KiB, so many small files score like
// the bulk they stand for). A rate is shown to the policy only when it can
// be trusted: the first interval after any change is discarded (connections
// ramp up), every active worker must be ready, and the scheduler must still
// hold enough work for the workers being judged; otherwise more workers
// would look slower simply because they starve. Windows close on two
// agreeing intervals or after eight. Spare workers are connected ahead of a
// probe, timed by the slowest connection seen so far, so a probe measures
// running workers rather than handshakes. Two consecutive intervals below
// half of a probe's base end that probe at once instead of waiting for a
// window on a count that is clearly hurting.
#include "tune/tune_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/saturating.h"
#include "output/output.h"
#include "tune/tuning_trace.h"
#include "tune/worker_tuner.h"

namespace vez {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Each turn waits at most this long for a scheduler event, so turns run about four times a second
// even when nothing happens; a rate is still only taken once a full sample period has passed since
// the phase start.
constexpr milliseconds kTurnWait{250};
constexpr nanoseconds kSamplePeriod = milliseconds(kTuningSampleMs);
// Per-worker work demanded before any rate is usable; e.g. judging 8 workers requires 512 MiB of
// remaining activity.
constexpr uint64_t kDefaultWorkerActivity = uint64_t{1} << 26;  // 64 MiB
constexpr double kSampleSeconds = kTuningSampleMs / 1000.0;

// Rounds up; zero, negatives and NaN (the negated test catches NaN) give 0, and values too large
// for uint64_t give UINT64_MAX instead of an undefined conversion.
uint64_t ceil_to_u64(double value) {
  double c = std::ceil(value);
  if (!(c > 0)) return 0;
  if (c >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(c);
}

// A clock that did not move forward gives 0 rather than a negative duration.
double seconds_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

// Owns the policy by value and changes it in place; phase_start_ with phase_bytes_ and
// phase_files_ mark the start of the interval being measured.
class Controller {
 public:
  Controller(WorkerTuningPolicy policy, std::shared_ptr<WorkerTuner> tuner,
             TuneScheduler& scheduler, TuneProgress& progress, const WorkerSpawner& spawn,
             const TuneClock& clock)
      : policy_(std::move(policy)),
        tuner_(std::move(tuner)),
        scheduler_(scheduler),
        progress_(progress),
        spawn_(spawn),
        clock_(clock),
        debug_(debug_output_enabled()) {}

  WorkerTuningPolicy run();

 private:
  bool usable_rate() const { return have_rate_ && std::isfinite(rate_) && rate_ >= 0; }

  // What the scheduler must still hold for `workers` workers.
  uint64_t minimum_activity(uint64_t workers, std::optional<double> lead_seconds) const {
    // With a usable rate, three sample periods of work at that rate; e.g. 100 MB/s × 3 × 2.5 s =
    // 750 MB, plus lead × rate when a setup lead is given, so the work outlasts the coming probe.
    uint64_t minimum = usable_rate() ? ceil_to_u64(rate_ * 3 * kSampleSeconds)
                                     : saturating_mul(workers, kDefaultWorkerActivity);
    if (lead_seconds && usable_rate())
      minimum = saturating_add(minimum, ceil_to_u64(*lead_seconds * rate_));
    return minimum;
  }

  // Every check is traced, including those whose verdict is then ignored.
  SchedulerSample check_work(uint64_t workers, std::optional<double> lead_seconds) {
    SchedulerSample sample =
        scheduler_.sample(workers, minimum_activity(workers, lead_seconds), kTuningFileCredit);
    trace_tune_work_check(trace_, sample);
    return sample;
  }

  void start_workers(const std::vector<size_t>& slots) {
    for (size_t slot : slots) spawn_(slot);
  }

  void read_phase_counters() {
    phase_bytes_ = progress_.copied_bytes();
    phase_files_ = progress_.finished_files();
  }

  // Used after a worker count changes; the reset window discards the next interval, so connection
  // ramp-up is never scored.
  void restart_phase() {
    reset_tuning_window(window_);
    read_phase_counters();
    phase_start_ = clock_.now();
  }

  // A "sample" event for the interval since the phase start.
  void partial_sample(std::string_view disposition) {
    // Reads the current counters without moving the phase start or counters; called just before a
    // reset or activation so the unfinished interval still appears in the trace.
    TuneSampleInput s;
    s.start_bytes = phase_bytes_;
    s.start_files = phase_files_;
    s.end_bytes = progress_.copied_bytes();
    s.end_files = progress_.finished_files();
    s.seconds = seconds_between(phase_start_, clock_.now());
    s.disposition = disposition;
    trace_tune_sample(trace_, policy_, *tuner_, s);
  }

  // The tuner target and the shown count are set every time, but applied_counts and peak_active
  // change only when the active count really changes, so repeats add no duplicate entry.
  void activate(uint64_t n) {
    tuner_->set_tuned_worker_target(n);
    if (policy_.active != n) {
      policy_.active = n;
      policy_.peak_active = std::max(policy_.peak_active, n);
      policy_.applied_counts.push_back(n);
    }
    progress_.show_connection_count(n);
  }

  void debug(const std::string& line) {
    if (debug_) print_stderr_line(line);
  }

  // The interval just ended, for the measuring steps: end counters and
  // seconds, read once. Returns false when the interval was discarded.
  struct Interval {
    uint64_t bytes = 0;
    uint64_t files = 0;
    double seconds = 0;
  };
  // Moves phase_start_ but not the phase counters: regressed and rate_of compare against the old
  // counters, so callers must call take_phase_counters after using them.
  Interval take_interval() {
    Clock::time_point now = clock_.now();
    Interval i{progress_.copied_bytes(), progress_.finished_files(),
               seconds_between(phase_start_, now)};
    phase_start_ = now;
    return i;
  }

  void sample_event(const Interval& i, std::string_view disposition, bool closed,
                    std::optional<double> score) {
    TuneSampleInput s;
    s.start_bytes = phase_bytes_;
    s.start_files = phase_files_;
    s.end_bytes = i.bytes;
    s.end_files = i.files;
    s.seconds = i.seconds;
    s.disposition = disposition;
    s.closed = closed;
    s.score = score;
    trace_tune_sample(trace_, policy_, *tuner_, s);
  }

  void take_phase_counters(const Interval& i) {
    phase_bytes_ = i.bytes;
    phase_files_ = i.files;
  }

  // A counter that went backwards; checked before rate_of so its unsigned subtractions cannot
  // wrap.
  bool regressed(const Interval& i) const {
    return i.bytes < phase_bytes_ || i.files < phase_files_;
  }

  // Finished files earn a fixed credit; e.g. 200 MiB and 10 files in 2.5 s give (5 MiB + 200 MiB)
  // / 2.5 = 82 MiB/s. Callers only get here after at least one sample period, so seconds is not
  // zero.
  double rate_of(const Interval& i) const {
    double bytes = static_cast<double>(i.bytes - phase_bytes_);
    double files = static_cast<double>(i.files - phase_files_);
    return (files * static_cast<double>(kTuningFileCredit) + bytes) / i.seconds;
  }

  // One turn; false when the controller must finish.
  bool turn();
  bool measure();
  bool candidate_pending();

  WorkerTuningPolicy policy_;
  std::shared_ptr<WorkerTuner> tuner_;
  TuneScheduler& scheduler_;
  TuneProgress& progress_;
  const WorkerSpawner& spawn_;
  const TuneClock& clock_;
  const bool debug_;

  TuningTrace trace_;
  TuningWindow window_;
  Clock::time_point phase_start_;
  uint64_t phase_bytes_ = 0;
  uint64_t phase_files_ = 0;
  double rate_ = 0;
  bool have_rate_ = false;
  // Consecutive intervals below the collapse fraction of an explore step's base; two in a row end
  // the probe.
  int collapsed_ = 0;
};

// Sets up the trace, window and phase counters before the first turn; the final partial sample
// records the tail of the last interval after the loop ends.
WorkerTuningPolicy Controller::run() {
  trace_ = trace_tune_policy_start(progress_.tuning_history(), policy_, kSamplePeriod);
  reset_tuning_window(window_);
  read_phase_counters();
  progress_.show_connection_count(policy_.requested);
  phase_start_ = clock_.now();
  while (turn()) {
  }
  partial_sample("final_partial");
  trace_tune_policy_end(trace_, policy_, scheduler_.is_stopped());
  return std::move(policy_);
}

bool Controller::turn() {
  scheduler_.wait_for_event(kTurnWait);
  if (scheduler_.is_stopped() || scheduler_.is_finished()) return false;

  // Copy workers asking for userspace transfer (capped at the policy maximum) replace the policy
  // with a fresh one at that count, keeping only startup_doubling; a request not above the active
  // count is consumed and ignored.
  const uint64_t userspace =
      std::min<uint64_t>(scheduler_.take_userspace_worker_requests(), policy_.max);
  if (userspace > policy_.active) {
    const uint64_t old_active = policy_.active;
    partial_sample("partial_before_reset");
    const bool doubling = policy_.startup_doubling;
    policy_ = new_worker_tuning_policy(userspace, policy_.min, policy_.max);
    policy_.startup_doubling = doubling;
    trace_tune_transition(trace_, policy_, "direct_copy_needs_userspace_transfer");
    tuner_->raise_tuning_worker_ceiling(userspace);
    start_workers(tuner_->begin_warming_tuning_workers(userspace));
    tuner_->set_tuned_worker_target(userspace);
    progress_.show_connection_count(userspace);
    restart_phase();
    debug(fmt::format("vez: tune: {} -> {} workers (direct copy needs userspace transfer)",
                      old_active, userspace));
    return true;
  }

  const TuningProbePlan plan = plan_tuning_probe(policy_);
  // The setup lead is twice the slowest observed time to ready plus one second; e.g. 400,000 µs
  // gives 1.8 s.
  const double lead = 2.0 * static_cast<double>(tuner_->max_time_to_ready_us()) / 1e6 + 1.0;

  // Work is checked for the probe's target when warming ahead, otherwise for the requested count.
  const uint64_t w = plan.probe_ahead ? plan.probe_target : policy_.requested;
  bool sufficient = false;
  // While any active worker is still connecting, sufficient stays false and no scheduler sample is
  // taken.
  if (tuner_->tuning_workers_all_ready(policy_.active)) sufficient = check_work(w, lead).sufficient;

  // A single-worker start keeps one spare warm (at most the policy maximum) so the first probe
  // does not wait on a handshake.
  uint64_t keep = policy_.state.kind == TuningStep::Kind::kInitial && policy_.requested == 1
                      ? std::min<uint64_t>(policy_.max, 2)
                      : plan.keep;
  // Only the hold state limits how many workers may stay held; other states leave it unlimited.
  uint64_t hold_limit = policy_.state.kind == TuningStep::Kind::kHold ? plan.keep : UINT64_MAX;
  if (plan.probe_ahead) {
    double time_to_close;
    // When measuring the current count: the rest of this period, plus two periods if the next
    // interval will be discarded or one if no sample is held yet; e.g. 1 s in with a discard
    // pending gives 1.5 + 5 = 6.5 s. A pending candidate is assumed to need three periods.
    if (policy_.requested == policy_.active) {
      double left = std::max(0.0, kSampleSeconds - seconds_between(phase_start_, clock_.now()));
      int intervals = window_.discard_next ? 2 : (window_.samples.empty() ? 1 : 0);
      time_to_close = left + intervals * kSampleSeconds;
    } else {
      time_to_close = 3 * kSampleSeconds;
    }
    // Each further window before the probe adds two periods; e.g. samples_until 2 adds 5 s.
    const double time_to_probe =
        time_to_close + 2 * kSampleSeconds * static_cast<double>(plan.samples_until - 1);
    // The probe's workers are warmed only once work suffices and the probe is within one lead; the
    // hold limit is lifted already within two leads.
    if (sufficient && time_to_probe <= lead) keep = plan.probe_target;
    if (time_to_probe <= 2 * lead) hold_limit = UINT64_MAX;
  }
  // Clamps to size_t so the tuner's limits cannot wrap on narrower platforms.
  auto as_size = [](uint64_t v) { return v > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(v); };
  tuner_->set_tuning_worker_limits(as_size(keep), as_size(hold_limit));

  // Spare connections are started only while the scheduler still has work to hand out.
  if (scheduler_.has_pending_work()) {
    std::vector<size_t> started = tuner_->begin_warming_tuning_workers(as_size(keep));
    if (!started.empty() && keep > policy_.requested) {
      debug(
          fmt::format("vez: tune: preparing {} connections ahead of probe ({} active, {:.2f}s "
                      "setup lead)",
                      keep, policy_.active, lead));
    }
    start_workers(started);
  }

  // A decrease is applied at once without waiting for readiness, and the collapse count restarts
  // with the new phase.
  if (policy_.requested < policy_.active) {
    const uint64_t old_active = policy_.active;
    partial_sample("partial_before_activation");
    activate(policy_.requested);
    trace_tune_transition(trace_, policy_, "decrease_activated");
    restart_phase();
    collapsed_ = 0;
    debug(fmt::format("vez: tune: {} -> {} workers (state {})", old_active, policy_.active,
                      format_tuning_step(policy_.state)));
    return true;
  }
  // Equal counts are measured; a larger request waits as a candidate.
  if (policy_.requested == policy_.active) return measure();
  return candidate_pending();
}

// Checks run in order: failure, elapsed period, readiness, counter regression, remaining work,
// collapse, then the window; each early exit resets the window so a skipped interval never joins a
// measurement.
bool Controller::measure() {
  // A failed active worker stops the whole copy and ends the controller.
  if (tuner_->tuning_worker_failed(policy_.active)) {
    scheduler_.stop();
    return false;
  }
  // Nothing is measured until a full sample period has passed since the phase start.
  if (seconds_between(phase_start_, clock_.now()) < kSampleSeconds) return true;
  const Interval interval = take_interval();
  if (!tuner_->tuning_workers_all_ready(policy_.active)) {
    sample_event(interval, "active_workers_connecting", false, std::nullopt);
    trace_tune_waiting(trace_, "active_workers_connecting", policy_);
    reset_tuning_window(window_);
    take_phase_counters(interval);
    return true;
  }
  if (regressed(interval)) {
    sample_event(interval, "counter_regressed", false, std::nullopt);
    reset_tuning_window(window_);
    collapsed_ = 0;
    take_phase_counters(interval);
    return true;
  }
  // The rate is stored before the work check so minimum_activity already uses it.
  rate_ = rate_of(interval);
  have_rate_ = true;
  if (!check_work(policy_.active, std::nullopt).sufficient) {
    sample_event(interval, "insufficient_remaining_work", false, std::nullopt);
    trace_tune_waiting(trace_, "insufficient_remaining_work", policy_);
    reset_tuning_window(window_);
    collapsed_ = 0;
    take_phase_counters(interval);
    return true;
  }
  // E.g. base 100 MB/s and a collapse fraction of one half: the first interval under 50 MB/s is
  // only counted, the second consecutive one is handed straight to the policy decision as a closed
  // sample.
  if (policy_.state.is_explore() && policy_.state.base > 0 &&
      rate_ < kTuningCollapseFraction * policy_.state.base) {
    if (collapsed_ > 0) {
      sample_event(interval, "collapse_guard", true, rate_);
      trace_tune_probe_decision(trace_, policy_, "collapse_guard", rate_);
      reset_tuning_window(window_);
      collapsed_ = 0;
      take_phase_counters(interval);
      return true;
    }
    ++collapsed_;
  } else {
    collapsed_ = 0;
  }
  const TuningWindowResult window = push_tuning_window_sample(window_, rate_);
  sample_event(interval, window_.disposition, window.closed,
               window.closed ? std::optional<double>(window.value) : std::nullopt);
  take_phase_counters(interval);
  if (window.closed) {
    // The decision may change policy_.requested; the window is reset only when it chose a new
    // count.
    const uint64_t old_requested = policy_.requested;
    const std::string trigger = window_.disposition;
    trace_tune_probe_decision(trace_, policy_, trigger, window.value);
    if (policy_.requested != old_requested) {
      reset_tuning_window(window_);
      debug(
          fmt::format("vez: tune: candidate {} -> {} workers (measured {:.1f} MB/s at {}, state "
                      "{})",
                      old_requested, policy_.requested, window.value / 1e6, old_requested,
                      format_tuning_step(policy_.state)));
    }
  }
  return true;
}

// Keeps measuring the active count while the requested count warms up, and activates the candidate
// only once all its workers are ready.
bool Controller::candidate_pending() {
  const uint64_t requested = policy_.requested;
  // Activation waits until the scheduler holds enough work for the larger count.
  if (!check_work(requested, std::nullopt).sufficient) {
    trace_tune_decision(trace_, policy_, "insufficient_remaining_work", rate_, have_rate_,
                        kSamplePeriod);
    return true;
  }
  start_workers(tuner_->begin_warming_tuning_workers(requested));
  // A failure among the active workers stops the copy; a failure only among the candidate's extra
  // slots resets those slots for a retry on a later turn.
  if (tuner_->tuning_worker_failed(requested)) {
    if (tuner_->tuning_worker_failed(policy_.active)) {
      scheduler_.stop();
      return false;
    }
    trace_tune_decision(trace_, policy_, "candidate_setup_failed", rate_, have_rate_,
                        kSamplePeriod);
    tuner_->reset_failed_tuning_workers_from(policy_.active);
    return true;
  }
  if (!tuner_->tuning_workers_all_ready(requested)) {
    trace_tune_waiting(trace_, "candidate_connecting", policy_);
    if (seconds_between(phase_start_, clock_.now()) < kSampleSeconds) return true;
    const Interval interval = take_interval();
    if (!tuner_->tuning_workers_all_ready(policy_.active)) {
      sample_event(interval, "active_workers_connecting", false, std::nullopt);
      reset_tuning_window(window_);
      take_phase_counters(interval);
      return true;
    }
    if (regressed(interval)) {
      sample_event(interval, "counter_regressed", false, std::nullopt);
      reset_tuning_window(window_);
      collapsed_ = 0;
      take_phase_counters(interval);
      return true;
    }
    rate_ = rate_of(interval);
    have_rate_ = true;
    // Work is judged for the candidate count, not the active one, since that is what the baseline
    // will be compared against.
    if (!check_work(requested, std::nullopt).sufficient) {
      sample_event(interval, "insufficient_remaining_work", false, std::nullopt);
      trace_tune_decision(trace_, policy_, "insufficient_remaining_work", rate_, have_rate_,
                          kSamplePeriod);
      reset_tuning_window(window_);
      take_phase_counters(interval);
      return true;
    }
    const TuningWindowResult window = push_tuning_window_sample(window_, rate_);
    sample_event(interval, window_.disposition, window.closed,
                 window.closed ? std::optional<double>(window.value) : std::nullopt);
    take_phase_counters(interval);
    if (window.closed) {
      // A closed window here refreshes the active count's baseline instead of deciding anything.
      trace_tune_baseline_refreshed(trace_, policy_, window.value);
      debug(
          fmt::format("vez: tune: refreshed {}-worker baseline to {:.1f} MB/s while {} workers "
                      "warm",
                      policy_.active, window.value / 1e6, requested));
    }
    return true;
  }
  // All candidate workers are ready: the candidate becomes active and a fresh phase starts.
  const uint64_t old_active = policy_.active;
  partial_sample("partial_before_activation");
  activate(requested);
  trace_tune_transition(trace_, policy_, "candidate_ready");
  restart_phase();
  collapsed_ = 0;
  debug(fmt::format("vez: tune: {} -> {} workers (candidate ready, state {})", old_active,
                    policy_.active, format_tuning_step(policy_.state)));
  return true;
}

}  // namespace

void reset_tuning_window(TuningWindow& window) {
  window.samples.clear();
  window.discard_next = true;
  window.disposition = "warmup_pending";
}

// E.g. rates 100 then 108: |8| ≤ 10% of 108, so the window closes as stable with value 104.
TuningWindowResult push_tuning_window_sample(TuningWindow& window, double rate) {
  if (window.discard_next) {
    window.discard_next = false;
    window.disposition = "warmup_excluded";
    return {};
  }
  window.disposition = "collecting";
  window.samples.push_back(rate);
  // A single kept rate cannot close a window.
  if (window.samples.size() < 2) return {};
  const double a = window.samples[window.samples.size() - 2];
  const double b = rate;
  TuningWindowResult result;
  if (std::abs(a - b) <= kTuningStableWithin * std::max(a, b)) {
    window.disposition = "stable";
    result.closed = true;
  } else if (window.samples.size() >= kTuningMaximumSamples) {
    window.disposition = "sample_limit";
    result.closed = true;
  }
  if (result.closed) {
    result.value = (a + b) / 2;
    // discard_next stays false, so after a close the next window starts without discarding a
    // warmup interval.
    window.samples.clear();
  }
  return result;
}

// Blocks on the calling thread until the copy stops or finishes, then returns the final policy.
WorkerTuningPolicy run_tune_controller(WorkerTuningPolicy policy,
                                       std::shared_ptr<WorkerTuner> tuner, TuneScheduler& scheduler,
                                       TuneProgress& progress, const WorkerSpawner& spawn,
                                       const TuneClock& clock) {
  return Controller(std::move(policy), std::move(tuner), scheduler, progress, spawn, clock).run();
}

}  // namespace vez
