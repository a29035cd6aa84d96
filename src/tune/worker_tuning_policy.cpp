// The worker-count search is a hill climb on a noisy, slowly drifting curve.
// Throughput usually rises with workers up to a knee and then falls, so the
// search doubles while nothing has failed (finding the right order of
// magnitude in a few steps), then walks in 30% steps and bisects between
// counts it has already measured. Scores within 5% count as equal: an upward
// probe must beat its base by more than that to be accepted, a downward one
// need only be strictly better (fewer workers at equal speed is a win). A
// direction whose probe failed waits exponentially longer before it is tried
// again, and points older than 24 measurements stop counting as evidence, so
// the search follows a curve that moves.
#include "tune/worker_tuning_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/saturating.h"

namespace vez {
namespace {

constexpr double kNearBestFactor = 1.0 - kTuningNearBestTolerance;  // 0.95

// Nearest integer, halves away from zero, saturating into u64.
uint64_t round_count(double value) {
  // Halves go away from zero (2.5 gives 3); the negated test also sends NaN and negative values to
  // 0, and the bound is 2^64 as a double, so anything not representable saturates.
  double r = std::round(value);
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

[[noreturn]] void bounds_defect(uint64_t min, uint64_t max) {
  std::fprintf(stderr, "vez: worker tuning policy bounds are inverted (min %llu > max %llu)\n",
               static_cast<unsigned long long>(min), static_cast<unsigned long long>(max));
  std::abort();
}

uint64_t clamp_count(uint64_t value, uint64_t min, uint64_t max) {
  if (min > max) bounds_defect(min, max);
  return std::clamp(value, min, max);
}

// Down uses entry 0 and up entry 1 of failed_probes and next_probe; plan_tuning_probe reads
// next_probe[1] directly as the up entry.
size_t index_of(TuningDirection d) { return d == TuningDirection::kDown ? 0 : 1; }

TuningDirection other(TuningDirection d) {
  return d == TuningDirection::kDown ? TuningDirection::kUp : TuningDirection::kDown;
}

uint64_t age_of(const WorkerTuningPolicy& p, const TuningPoint& point) {
  return saturating_sub(p.measurement, point.measured_at);
}

double score_of(const WorkerTuningPolicy& p, uint64_t count) {
  auto it = p.points.find(count);
  // An unmeasured count scores 0, so it never meets a positive bar.
  return it == p.points.end() ? 0.0 : it->second.score;
}

// The wait after `failures` failed probes: 6 x 2^min(failures, 3).
uint64_t backoff(uint32_t failures) {
  return kTuningProbeEvery << std::min<uint32_t>(failures, kTuningProbeBackoffMax);
}

// The count an upward step without history would choose from `s`.
uint64_t plain_upward_step(const WorkerTuningPolicy& p, uint64_t s) {
  // The saturating_add(s, 1) floor keeps a step from stalling when rounding s * kTuningStep gives
  // back s.
  uint64_t next = p.startup_doubling ? saturating_mul(s, kTuningStartupStep)
                                     : std::max(round_count(static_cast<double>(s) * kTuningStep),
                                                saturating_add(s, 1));
  return std::min(next, p.max);
}

// The smallest measured count above `s` and not above max, or none.
const std::pair<const uint64_t, TuningPoint>* measured_above(const WorkerTuningPolicy& p,
                                                             uint64_t s) {
  auto it = p.points.upper_bound(s);
  if (it == p.points.end() || it->first > p.max) return nullptr;
  return &*it;
}

}  // namespace

std::string format_tuning_step(const TuningStep& step) {
  switch (step.kind) {
    case TuningStep::Kind::kInitial:
      return "Initial";
    case TuningStep::Kind::kHold:
      return "Hold";
    case TuningStep::Kind::kExplore:
      break;
  }
  std::string base = fmt::format("{}", step.base);
  // fmt prints a whole double such as 100.0 as "100", so ".0" is appended; exponent forms and
  // non-finite values are left as printed.
  if (std::isfinite(step.base) && base.find_first_of(".eE") == std::string::npos) {
    base += ".0";
  }
  return fmt::format("Explore {{ from: {}, base: {}, direction: {} }}", step.from, base,
                     step.direction == TuningDirection::kUp ? "Up" : "Down");
}

WorkerTuningPolicy new_worker_tuning_policy(uint64_t start, uint64_t min, uint64_t max) {
  WorkerTuningPolicy p;
  p.min = min;
  p.max = max;
  uint64_t count = clamp_count(start, min, max);
  p.requested = p.active = p.peak_active = p.recommended = count;
  p.applied_counts = {count};
  return p;
}

double tuning_recent_best(const WorkerTuningPolicy& p) {
  double best = 0;
  for (const auto& [count, point] : p.points) {
    // Only points measured within kTuningEvidenceMaxAge count; with none, or only non-positive
    // scores, the result is 0.
    if (age_of(p, point) <= kTuningEvidenceMaxAge) best = std::max(best, point.score);
  }
  return best;
}

TuningExploreResult explore_tuning_direction(WorkerTuningPolicy& p, TuningDirection d,
                                             double base) {
  const uint64_t s = p.requested;
  uint64_t next = s;
  if (d == TuningDirection::kUp) {
    if (s < p.max) {
      if (const auto* k = measured_above(p, s)) {
        // With the next count already measured, s is kept only when that neighbour's evidence is
        // recent and s itself scores within the near-best factor of the better of it and the
        // recent best; otherwise the neighbour is measured again.
        if (k->first == saturating_add(s, 1)) {
          bool recent = age_of(p, k->second) <= kTuningEvidenceMaxAge;
          double bar = kNearBestFactor * std::max(k->second.score, tuning_recent_best(p));
          next = (recent && score_of(p, s) >= bar) ? s : k->first;
        } else {
          // Bisects, rounding toward the measured count: from 4 with 10 measured gives 10 - 3 = 7,
          // with 7 measured gives 7 - 1 = 6.
          next = k->first - (k->first - s) / 2;
        }
      } else {
        next = plain_upward_step(p, s);
      }
    }
  } else {
    p.startup_doubling = false;
    if (s > p.min) {
      // The largest measured count below s and not below min.
      auto it = p.points.lower_bound(s);
      const std::pair<const uint64_t, TuningPoint>* k = nullptr;
      if (it != p.points.begin()) {
        --it;
        if (it->first >= p.min) k = &*it;
      }
      if (k == nullptr) {
        // Without lower evidence, divides by kTuningStep, landing at least one below s and never
        // below min.
        next = std::max(std::min(s - 1, round_count(static_cast<double>(s) / kTuningStep)), p.min);
      } else if (k->first == s - 1) {
        bool stale = age_of(p, k->second) > kTuningEvidenceMaxAge;
        // The neighbour just below is taken when its point is stale or still near the best;
        // otherwise s stays.
        next = (stale || k->second.score >= kNearBestFactor * tuning_recent_best(p)) ? k->first : s;
      } else {
        // Bisects toward the measured count: 4 measured below 10 gives 4 + 3 = 7, below 7 gives 4
        // + 1 = 5.
        next = k->first + (s - k->first) / 2;
      }
    }
  }
  next = clamp_count(next, p.min, p.max);
  // No move: this direction's next probe is pushed back by its backoff, while requested and state
  // stay as they are.
  if (next == s) {
    p.startup_doubling = false;
    p.next_probe[index_of(d)] =
        saturating_add(p.measurement, backoff(p.failed_probes[index_of(d)]));
    return {s, false};
  }
  p.requested = next;
  // The origin s and the base score are kept so observe_tuning_score can compare the probe with
  // the base and return to s on rejection.
  p.state = TuningStep::explore(s, base, d);
  return {next, true};
}

uint64_t observe_tuning_score(WorkerTuningPolicy& p, double x) {
  p.measurement = saturating_add(p.measurement, 1);
  const uint64_t m = p.measurement;
  if (auto it = p.points.find(p.requested); it != p.points.end()) {
    // The score at the requested count is averaged by halves with the new sample (8 then 12 gives
    // 10); a first sample is stored as is.
    it->second.score = 0.5 * it->second.score + 0.5 * x;
    it->second.measured_at = m;
  } else {
    p.points.emplace(p.requested, TuningPoint{x, m});
  }

  switch (p.state.kind) {
    case TuningStep::Kind::kExplore: {
      const uint64_t from = p.state.from;
      const double c = p.state.base;
      const TuningDirection d = p.state.direction;
      // With both scores non-positive there is nothing to compare, so the explore stays pending
      // for the next sample.
      if (x <= 0 && c <= 0) break;
      p.comparisons = saturating_add(p.comparisons, 1);
      const size_t up = index_of(TuningDirection::kUp);
      const size_t down = index_of(TuningDirection::kDown);
      // Upward acceptance needs a clear win: with base 100, x = 106 gives 100.7 > 100 and is
      // accepted, x = 105 gives 99.75 and is not. The accepted count becomes recommended and the
      // climb continues from it at once, with x as the new base.
      if (d == TuningDirection::kUp && kNearBestFactor * x > c) {
        p.recommended = p.requested;
        p.failed_probes[up] = 0;
        p.next_probe[down] = std::max(p.next_probe[down], saturating_add(m, kTuningProbeEvery));
        p.state = TuningStep::hold();
        explore_tuning_direction(p, TuningDirection::kUp, x);
      } else if (d == TuningDirection::kUp && c > 0 && x >= kNearBestFactor * c) {
        p.startup_doubling = false;
        if (p.failed_probes[up] < UINT32_MAX) ++p.failed_probes[up];
        p.next_probe[up] = saturating_add(m, backoff(p.failed_probes[up]));
        p.next_probe[down] = std::max(p.next_probe[down], saturating_add(m, kTuningProbeEvery));
        p.state = TuningStep::hold();
      } else if (d == TuningDirection::kDown && x > c) {
        p.recommended = std::min(p.requested, p.recommended);
        p.failed_probes[down] = 0;
        p.next_probe[up] = std::max(p.next_probe[up], saturating_add(m, kTuningProbeEvery));
        p.state = TuningStep::hold();
        explore_tuning_direction(p, TuningDirection::kDown, x);
      } else {
        const bool was_doubling = p.startup_doubling;
        p.startup_doubling = false;
        const size_t i = index_of(d);
        const size_t o = index_of(other(d));
        if (p.failed_probes[i] < UINT32_MAX) ++p.failed_probes[i];
        p.next_probe[i] = saturating_add(m, backoff(p.failed_probes[i]));
        p.next_probe[o] = std::max(p.next_probe[o], saturating_add(m, kTuningProbeEvery));
        // Rejection returns to the origin. If doubling was still on, the climb resumes upward at
        // once; measured_above now finds the rejected count, so a failed 8 to 16 probe bisects to
        // 12.
        p.requested = clamp_count(from, p.min, p.max);
        p.state = TuningStep::hold();
        if (was_doubling) explore_tuning_direction(p, TuningDirection::kUp, c);
      }
      break;
    }
    case TuningStep::Kind::kHold: {
      const size_t up = index_of(TuningDirection::kUp);
      const size_t down = index_of(TuningDirection::kDown);
      // When both directions are due, up is tried first.
      const bool up_allowed = m >= p.next_probe[up] && p.requested < p.max;
      if (up_allowed) {
        explore_tuning_direction(p, TuningDirection::kUp, x);
      } else if (m >= p.next_probe[down] && p.requested > p.min) {
        explore_tuning_direction(p, TuningDirection::kDown, x);
      }
      break;
    }
    case TuningStep::Kind::kInitial:
      // The first sample starts a search only when it is positive; down is tried only if up cannot
      // move.
      if (x > 0) {
        if (!explore_tuning_direction(p, TuningDirection::kUp, x).changed) {
          explore_tuning_direction(p, TuningDirection::kDown, x);
        }
      }
      break;
  }
  return p.requested;
}

TuningProbePlan plan_tuning_probe(const WorkerTuningPolicy& p) {
  TuningProbePlan plan;
  // keep covers the requested and active counts and, while exploring, the origin, so the workers
  // needed to return there are not let go.
  plan.keep = std::max(p.requested, p.active);
  if (p.state.is_explore()) plan.keep = std::max(plan.keep, p.state.from);
  if (p.state.is_explore(TuningDirection::kDown)) {
    plan.probe_target = p.requested;
    plan.samples_until = 1;
    plan.probe_ahead = false;
    return plan;
  }
  if (p.state.kind == TuningStep::Kind::kHold) {
    // In hold, the number of samples until the upward probe is due, at least 1.
    plan.samples_until = std::max<uint64_t>(saturating_sub(p.next_probe[1], p.measurement), 1);
  } else {
    plan.samples_until = 1;
  }
  const uint64_t r = p.requested;
  if (const auto* k = measured_above(p, r)) {
    uint64_t gap = k->first - r;
    // Mirrors the upward step of explore_tuning_direction with the half gap rounded up: 4 with 9
    // measured gives 4 + 2 + 1 = 7, the same count the explore computes as 9 - 2. An adjacent
    // measured count is targeted directly.
    plan.probe_target = r + gap / 2 + gap % 2;
  } else {
    plan.probe_target = r < p.max ? plain_upward_step(p, r) : r;
  }
  plan.probe_target = std::min(plan.probe_target, p.max);
  plan.probe_ahead = plan.probe_target > plan.keep;
  return plan;
}

bool tuning_discovery_complete(const WorkerTuningPolicy& p) {
  // During an explore the origin is judged, not the probe.
  const uint64_t c = p.state.is_explore() ? p.state.from : p.requested;
  if (c != p.recommended) return false;
  auto it = p.points.find(c);
  if (it == p.points.end()) return false;
  const TuningPoint& here = it->second;
  if (!(here.score > 0) || age_of(p, here) > kTuningEvidenceMaxAge) return false;
  if (here.score < kNearBestFactor * tuning_recent_best(p)) return false;
  // Complete only when a measured count above c lies within one step and does not beat c by more
  // than the tolerance: with c at 100, a score of 105 above gives 99.75 <= 100 and completes, 106
  // does not. With nothing measured above, discovery is never complete.
  auto above = p.points.upper_bound(c);
  if (above == p.points.end()) return false;
  const uint64_t step =
      std::max(round_count(static_cast<double>(c) * kTuningStep), saturating_add(c, 1));
  if (above->first > step) return false;
  if (age_of(p, above->second) > kTuningEvidenceMaxAge) return false;
  return kNearBestFactor * above->second.score <= here.score;
}

}  // namespace vez
