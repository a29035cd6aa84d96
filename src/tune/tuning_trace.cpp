/*
 * Turns the worker tuner's samples and policy changes into events in the tuning history. A
 * TuningTrace holds the shared history handle, which may be null, in which case nothing is
 * recorded. It also keeps a sample counter, the ids of the last two samples, the last work check
 * and the last waiting reason, which is used to drop repeats. trace_tune_policy_start opens with
 * the policy and its constants; sample, waiting, transition, decision and baseline events follow;
 * trace_tune_policy_end records the final state and flushes. The decision, probe-decision and
 * baseline functions also change the policy itself, whether or not a history is attached.
 */
#include "tune/tuning_trace.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "tune/tuning_history.h"
#include "tune/worker_tuner.h"

namespace vez {
namespace {

// Non-finite values, such as from a zero-length interval, become explicit JSON null rather than
// numbers.
nlohmann::json float_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// Initial and Hold serialise as plain strings; Explore becomes a one-member object
// {"Explore":{from, base, direction}}.
nlohmann::json state_json(const TuningStep& step) {
  switch (step.kind) {
    case TuningStep::Kind::kInitial:
      return "Initial";
    case TuningStep::Kind::kHold:
      return "Hold";
    case TuningStep::Kind::kExplore:
      break;
  }
  return nlohmann::json{{"Explore",
                         {{"from", step.from},
                          {"base", float_or_null(step.base)},
                          {"direction", step.direction == TuningDirection::kUp ? "Up" : "Down"}}}};
}

// The ids of at most the last two samples since the last transition, oldest first.
nlohmann::json sample_ids(const TuningTrace& trace) {
  nlohmann::json ids = nlohmann::json::array();
  for (uint64_t id : trace.recent_sample_ids) ids.push_back(id);
  return ids;
}

// Every event goes through here, so with no history nothing is recorded, while the callers' policy
// changes still happen.
void record(TuningTrace& trace, std::string_view kind, nlohmann::json data) {
  if (trace.history) record_tuning_event(*trace.history, kind, std::move(data));
}

// Saturates at UINT64_MAX instead of wrapping on overflow.
uint64_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

nlohmann::json serialize_tuning_policy(const WorkerTuningPolicy& p) {
  nlohmann::json points = nlohmann::json::object();
  // JSON object keys must be strings, so each worker count becomes its decimal text; for example,
  // the point for 8 workers sits under the key "8".
  for (const auto& [count, point] : p.points) {
    points[std::to_string(count)] = {{"score", float_or_null(point.score)},
                                     {"measured_at", point.measured_at}};
  }
  // The near-best floor is recent_best times (1 − kTuningNearBestTolerance); for example, a best
  // of 200 with a tolerance of 0.05 gives 190.
  const double best = tuning_recent_best(p);
  return nlohmann::json{
      {"requested", p.requested},
      {"active", p.active},
      {"min", p.min},
      {"max", p.max == kUnlimitedWorkers ? nlohmann::json(nullptr) : nlohmann::json(p.max)},
      {"recommended", p.recommended},
      {"startup_doubling", p.startup_doubling},
      {"state", state_json(p.state)},
      {"points", std::move(points)},
      {"measurement", p.measurement},
      {"comparisons", p.comparisons},
      {"failed_probes", {p.failed_probes[0], p.failed_probes[1]}},
      {"next_probe", {p.next_probe[0], p.next_probe[1]}},
      {"recent_best", float_or_null(best)},
      {"historical_near_best_floor", float_or_null(best * (1.0 - kTuningNearBestTolerance))}};
}

// Null until a work check has been seen; otherwise a pair of the sample count at that check and
// the scheduler sample.
nlohmann::json serialize_last_work_check(const TuningTrace& trace) {
  if (!trace.last_work_check) return nullptr;
  return nlohmann::json::array(
      {trace.last_work_check->first, scheduler_sample_json(trace.last_work_check->second)});
}

TuningTrace trace_tune_policy_start(std::shared_ptr<TuningHistory> history,
                                    const WorkerTuningPolicy& policy,
                                    std::chrono::nanoseconds sample_period) {
  TuningTrace trace;
  trace.history = std::move(history);
  const uint64_t ns = static_cast<uint64_t>(sample_period.count());
  // Whole milliseconds, truncated; for example, 1,500,000,000 ns gives 1 × 1000 + 500 = 1500.
  const uint64_t sample_ms = ns / 1000000000u * 1000u + (ns % 1000000000u) / 1000000u;
  record(trace, "policy_start",
         nlohmann::json{{"policy_version", kTuningPolicyVersion},
                        {"policy", serialize_tuning_policy(policy)},
                        {"sample_ms", sample_ms},
                        {"discarded_intervals_after_reset", 1},
                        {"stable_within", kTuningStableWithin},
                        {"maximum_samples", kTuningMaximumSamples},
                        {"near_best_tolerance", kTuningNearBestTolerance},
                        {"step", kTuningStep},
                        {"startup_step", kTuningStartupStep},
                        {"file_credit", kTuningFileCredit},
                        {"probe_every", kTuningProbeEvery},
                        {"probe_backoff_max", kTuningProbeBackoffMax},
                        {"evidence_max_age", kTuningEvidenceMaxAge},
                        {"collapse_fraction", kTuningCollapseFraction},
                        {"collapse_samples", kTuningCollapseSamples}});
  return trace;
}

void trace_tune_sample(TuningTrace& trace, const WorkerTuningPolicy& policy,
                       const WorkerTuner& tuner, const TuneSampleInput& s) {
  // With no history, even the sample counter does not advance.
  if (!trace.history) return;
  ++trace.samples_recorded;
  trace.recent_sample_ids.push_back(trace.samples_recorded);
  while (trace.recent_sample_ids.size() > 2) trace.recent_sample_ids.pop_front();
  // If either counter went backwards, the unsigned deltas would wrap, so bytes, files and rate are
  // all left null.
  const bool regressed = s.end_bytes < s.start_bytes || s.end_files < s.start_files;
  nlohmann::json bytes = nullptr, files = nullptr, rate = nullptr;
  if (!regressed) {
    const uint64_t b = s.end_bytes - s.start_bytes;
    const uint64_t f = s.end_files - s.start_files;
    bytes = b;
    files = f;
    // rate is (files × kTuningFileCredit + bytes) / seconds; zero seconds gives infinity or NaN,
    // which is stored as null.
    rate = float_or_null(
        (static_cast<double>(f) * static_cast<double>(kTuningFileCredit) + static_cast<double>(b)) /
        s.seconds);
  }
  const WorkerStateCounts counts = tuner.count_tuning_worker_states();
  record(trace, "sample",
         nlohmann::json{{"sample", trace.samples_recorded},
                        {"seconds", float_or_null(s.seconds)},
                        {"bytes", std::move(bytes)},
                        {"files", std::move(files)},
                        {"cumulative_bytes", s.end_bytes},
                        {"cumulative_files", s.end_files},
                        {"rate", std::move(rate)},
                        {"score", s.score ? float_or_null(*s.score) : nlohmann::json(nullptr)},
                        {"disposition", std::string(s.disposition)},
                        {"active", policy.active},
                        {"requested", policy.requested},
                        {"ready", counts.ready},
                        {"warming", counts.warming},
                        {"failed", counts.failed},
                        {"last_work_check", serialize_last_work_check(trace)}});
}

void trace_tune_work_check(TuningTrace& trace, const SchedulerSample& sample) {
  if (!trace.history) return;
  // Pairs the check with the number of samples recorded so far, which places it after that sample
  // in later events.
  trace.last_work_check = std::make_pair(trace.samples_recorded, sample);
}

void trace_tune_waiting(TuningTrace& trace, std::string_view reason,
                        const WorkerTuningPolicy& policy) {
  // A run of the same reason is recorded once; transitions and decisions clear the remembered
  // reason, so it can be recorded again afterwards.
  if (trace.last_waiting_reason && *trace.last_waiting_reason == reason) return;
  trace.last_waiting_reason = std::string(reason);
  record(trace, "waiting",
         nlohmann::json{{"reason", std::string(reason)},
                        {"active", policy.active},
                        {"requested", policy.requested},
                        {"last_work_check", serialize_last_work_check(trace)}});
}

void trace_tune_transition(TuningTrace& trace, const WorkerTuningPolicy& policy,
                           std::string_view reason) {
  // A transition starts fresh: the sample ids, the last work check and the waiting reason are all
  // forgotten.
  trace.last_waiting_reason.reset();
  trace.recent_sample_ids.clear();
  trace.last_work_check.reset();
  record(trace, "transition",
         nlohmann::json{{"reason", std::string(reason)},
                        {"active", policy.active},
                        {"requested", policy.requested},
                        {"policy", serialize_tuning_policy(policy)}});
}

void trace_tune_decision(TuningTrace& trace, WorkerTuningPolicy& policy, std::string_view reason,
                         double rate, bool have_rate, std::chrono::nanoseconds sample_period) {
  // Serialised only when there is a history, since only the event uses it.
  nlohmann::json before = trace.history ? serialize_tuning_policy(policy) : nlohmann::json();
  uint64_t minimum;
  // With a usable rate, the minimum is ceil(seconds × rate × 3); for example, 0.5 s at 2000 per
  // second gives 3000. Otherwise it is requested × 2^26, saturating.
  if (have_rate && std::isfinite(rate) && rate >= 0) {
    const double seconds = std::chrono::duration<double>(sample_period).count();
    const double value = std::ceil(seconds * rate * 3);
    // The literal rounds to 2^64 as a double, and anything at or above it would overflow the
    // conversion, so the value saturates instead.
    minimum = value >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(value);
  } else {
    minimum = saturating_product(policy.requested, uint64_t{1} << 26);
  }
  // A pending probe, where requested differs from active while exploring, is abandoned. requested
  // returns to the count the probe started from, the state holds, startup doubling ends, and the
  // next probe in that direction moves to kTuningProbeEvery after the current measurement,
  // saturating.
  if (policy.requested != policy.active && policy.state.is_explore()) {
    // Index 0 is the downward probe and 1 the upward one, for both next_probe and failed_probes.
    const size_t d = policy.state.direction == TuningDirection::kDown ? 0 : 1;
    policy.requested = policy.state.from;
    policy.state = TuningStep::hold();
    policy.startup_doubling = false;
    uint64_t next;
    policy.next_probe[d] =
        __builtin_add_overflow(policy.measurement, kTuningProbeEvery, &next) ? UINT64_MAX : next;
  }
  // Cleared even without a history, so the next waiting reason is not suppressed.
  trace.last_waiting_reason.reset();
  if (!trace.history) return;
  record(
      trace, "decision",
      nlohmann::json{{"reason", std::string(reason)},
                     {"before", std::move(before)},
                     {"after", serialize_tuning_policy(policy)},
                     {"active", policy.active},
                     {"requested", policy.requested},
                     {"observed_rate", have_rate ? float_or_null(rate) : nlohmann::json(nullptr)},
                     {"minimum_remaining_activity", minimum},
                     {"last_work_check", serialize_last_work_check(trace)}});
}

void trace_tune_probe_decision(TuningTrace& trace, WorkerTuningPolicy& policy,
                               std::string_view trigger, double score) {
  nlohmann::json before = trace.history ? serialize_tuning_policy(policy) : nlohmann::json();
  const uint64_t requested = policy.requested;
  // Both counts are widened to 64 bits before adding.
  const uint64_t failures = uint64_t{policy.failed_probes[0]} + uint64_t{policy.failed_probes[1]};
  const uint64_t comparisons = policy.comparisons;
  // observe_tuning_score may change the policy whether or not there is a history; the counts taken
  // above are compared with it afterwards to name the outcome.
  observe_tuning_score(policy, score);
  const uint64_t failures_after =
      uint64_t{policy.failed_probes[0]} + uint64_t{policy.failed_probes[1]};
  const char* reason;
  // If no comparison completed, the reason is "hold" when requested is unchanged, else
  // "probe_proposed". A completed comparison with no new failed probe is "probe_accepted"; with
  // one, it is "probe_inconclusive" if requested stays, else "probe_rejected".
  if (policy.comparisons == comparisons) {
    reason = policy.requested == requested ? "hold" : "probe_proposed";
  } else if (failures_after <= failures) {
    reason = "probe_accepted";
  } else {
    reason = policy.requested == requested ? "probe_inconclusive" : "probe_rejected";
  }
  trace.last_waiting_reason.reset();
  record(
      trace, "decision",
      nlohmann::json{{"reason", reason},
                     {"trigger", std::string(trigger)},
                     {"score", float_or_null(score)},
                     {"sample_ids", sample_ids(trace)},
                     {"before", std::move(before)},
                     {"after", trace.history ? serialize_tuning_policy(policy) : nlohmann::json()},
                     {"active", policy.active},
                     {"requested", policy.requested}});
}

void trace_tune_baseline_refreshed(TuningTrace& trace, WorkerTuningPolicy& policy, double score) {
  nlohmann::json before = trace.history ? serialize_tuning_policy(policy) : nlohmann::json();
  // Only while exploring upward from the current active count are the base score and that count's
  // point replaced, the point taking the current measurement.
  if (policy.state.is_explore(TuningDirection::kUp) && policy.state.from == policy.active) {
    policy.state.base = score;
    policy.points[policy.active] = TuningPoint{score, policy.measurement};
  }
  if (!trace.history) return;
  record(trace, "baseline_refreshed",
         nlohmann::json{{"score", float_or_null(score)},
                        {"sample_ids", sample_ids(trace)},
                        {"before", std::move(before)},
                        {"after", serialize_tuning_policy(policy)},
                        {"active", policy.active},
                        {"requested", policy.requested}});
}

void trace_tune_policy_end(TuningTrace& trace, const WorkerTuningPolicy& policy, bool aborted) {
  if (!trace.history) return;
  // While exploring, the probe is unfinished, so the last accepted count is the one it started
  // from.
  const bool exploring = policy.state.is_explore();
  record(trace, "policy_end",
         nlohmann::json{{"active", policy.active},
                        {"requested", policy.requested},
                        {"last_accepted", exploring ? policy.state.from : policy.requested},
                        {"recommended", policy.recommended},
                        {"completed_comparison", policy.comparisons > 0},
                        {"discovery_complete", tuning_discovery_complete(policy)},
                        {"pending_comparison", exploring},
                        {"aborted", aborted},
                        {"policy", serialize_tuning_policy(policy)}});
  // Writes the tail of the events now rather than waiting for the next batch trigger.
  flush_tuning_history_now(*trace.history);
}

}  // namespace vez
