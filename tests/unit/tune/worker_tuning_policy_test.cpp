/*
 * Tests the worker tuning policy, a state machine over requested worker counts that moves between
 * Initial, Explore (from a count, against a base score, Up or Down) and Hold as
 * observe_tuning_score feeds it one score per measurement. Scores are kept per count as points
 * stamped with the measurement number. next_probe holds the measurement at which the next downward
 * ([0]) and upward ([1]) probe may start. The tests cover creation clamping, step text, probe
 * acceptance, rejection and back-off, step sizes, probe plans, discovery completion and the recent
 * best score.
 */
#include "tune/worker_tuning_policy.h"

#include <gtest/gtest.h>

namespace vez {
namespace {

TuningStep explore(uint64_t from, double base, TuningDirection d) {
  return TuningStep::explore(from, base, d);
}

// Compares steps by their text form, so a mismatch prints readable states.
void expect_state(const WorkerTuningPolicy& p, const TuningStep& want) {
  EXPECT_EQ(format_tuning_step(p.state), format_tuning_step(want));
}

TEST(WorkerTuningPolicy, CreationClampsTheStart) {
  const struct {
    uint64_t start, min, max, want;
  } cases[] = {
      {50, 1, 32, 32},
      {0, 1, 32, 1},
      {4, 1, kUnlimitedWorkers, 4},
      {3, 3, 3, 3},
  };
  for (const auto& c : cases) {
    // The start is clamped into [min, max]: 50 becomes 32 and 0 becomes 1; both directions' first
    // probes are due at measurement 6.
    WorkerTuningPolicy p = new_worker_tuning_policy(c.start, c.min, c.max);
    EXPECT_EQ(p.requested, c.want) << c.start;
    EXPECT_EQ(p.active, c.want);
    EXPECT_EQ(p.peak_active, c.want);
    EXPECT_EQ(p.recommended, c.want);
    EXPECT_EQ(p.applied_counts, std::vector<uint64_t>{c.want});
    EXPECT_TRUE(p.startup_doubling);
    EXPECT_EQ(p.state.kind, TuningStep::Kind::kInitial);
    EXPECT_EQ(p.next_probe, (std::array<uint64_t, 2>{6, 6}));
  }
}

TEST(WorkerTuningPolicyDeathTest, InvertedBoundsStopTheProcess) {
  // A minimum above the maximum ends the process with this message.
  EXPECT_DEATH(new_worker_tuning_policy(4, 5, 4), "bounds are inverted");
}

TEST(WorkerTuningPolicy, StepTextForm) {
  EXPECT_EQ(format_tuning_step(TuningStep::initial()), "Initial");
  EXPECT_EQ(format_tuning_step(TuningStep::hold()), "Hold");
  // Bases print with a decimal part, so 1250000 shows as 1250000.0.
  EXPECT_EQ(format_tuning_step(explore(4, 1250000.0, TuningDirection::kUp)),
            "Explore { from: 4, base: 1250000.0, direction: Up }");
  EXPECT_EQ(format_tuning_step(explore(9, 104.5, TuningDirection::kDown)),
            "Explore { from: 9, base: 104.5, direction: Down }");
}

TEST(WorkerTuningPolicy, InitialWaitsForAPositiveScoreThenDoubles) {
  WorkerTuningPolicy p = new_worker_tuning_policy(4, 1, kUnlimitedWorkers);
  // A zero score neither probes nor compares, but still uses up a measurement.
  EXPECT_EQ(observe_tuning_score(p, 0), 4u);
  EXPECT_EQ(p.state.kind, TuningStep::Kind::kInitial);
  EXPECT_EQ(p.measurement, 1u);
  EXPECT_EQ(p.comparisons, 0u);
  // The first positive score doubles 4 to 8 and becomes the Explore base, while the point for 4
  // averages 0 and 1000.
  EXPECT_EQ(observe_tuning_score(p, 1000), 8u);
  expect_state(p, explore(4, 1000, TuningDirection::kUp));
  // The second score of count 4 is averaged with the first.
  EXPECT_DOUBLE_EQ(p.points.at(4).score, 500);
  EXPECT_EQ(p.points.at(4).measured_at, 2u);
}

TEST(WorkerTuningPolicy, AtTheMaximumTheFirstScoreExploresDownward) {
  WorkerTuningPolicy p = new_worker_tuning_policy(4, 1, 4);
  // At max 4 no upward step exists, so the first probe goes down: 4 / 1.3 ≈ 3.08 rounds to 3, and
  // doubling ends.
  EXPECT_EQ(observe_tuning_score(p, 100), 3u);
  expect_state(p, explore(4, 100, TuningDirection::kDown));
  EXPECT_FALSE(p.startup_doubling);
  // The refused upward step waits a whole probe period.
  EXPECT_EQ(p.next_probe[1], 1u + 6u);
}

TEST(WorkerTuningPolicy, AcceptedUpwardProbesKeepDoubling) {
  WorkerTuningPolicy p = new_worker_tuning_policy(2, 1, kUnlimitedWorkers);
  observe_tuning_score(p, 100);  // 2 -> 4
  // 200 beats the base 100, so 4 becomes the recommendation and doubling continues from it with
  // base 200; the downward probe becomes due at 2 + 6.
  EXPECT_EQ(observe_tuning_score(p, 200), 8u);
  EXPECT_EQ(p.recommended, 4u);
  EXPECT_EQ(p.comparisons, 1u);
  expect_state(p, explore(4, 200, TuningDirection::kUp));
  EXPECT_EQ(p.next_probe[0], 2u + 6u);
  // 400 beats 200 at 8, so 8 is recommended and 16 is tried.
  EXPECT_EQ(observe_tuning_score(p, 400), 16u);
  EXPECT_EQ(p.recommended, 8u);
}

TEST(WorkerTuningPolicy, InconclusiveUpwardProbesBackOff) {
  // Scores from exactly 0.95 x base up to base / 0.95 are neither better
  // nor worse: the probed count stays and the next upward probe waits.
  for (double score : {95.0, 100.0, 100.0 / 0.95}) {
    WorkerTuningPolicy p = new_worker_tuning_policy(4, 1, kUnlimitedWorkers);
    observe_tuning_score(p, 100);  // 4 -> 8
    // The probed count 8 stays requested while recommended stays 4; one failure pushes the upward
    // probe to 2 + 12, and the downward one keeps the usual 6.
    EXPECT_EQ(observe_tuning_score(p, score), 8u) << score;
    EXPECT_EQ(p.state.kind, TuningStep::Kind::kHold) << score;
    EXPECT_FALSE(p.startup_doubling);
    EXPECT_EQ(p.failed_probes[1], 1u);
    EXPECT_EQ(p.next_probe[1], 2u + 12u);
    EXPECT_EQ(p.next_probe[0], 2u + 6u);
    EXPECT_EQ(p.recommended, 4u);
  }
  // After three or more failures the wait is 48 measurements.
  WorkerTuningPolicy p = new_worker_tuning_policy(4, 1, kUnlimitedWorkers);
  // Starting from two earlier failures, the 4 to 8 probe fails a third time and reaches the
  // 48-measurement wait.
  p.failed_probes[1] = 2;
  observe_tuning_score(p, 100);
  observe_tuning_score(p, 100);
  EXPECT_EQ(p.failed_probes[1], 3u);
  EXPECT_EQ(p.next_probe[1], 2u + 48u);
  // With seven failures the wait is still 48, now counted from measurement 3.
  p.failed_probes[1] = 7;
  p.state = explore(8, 100, TuningDirection::kUp);
  observe_tuning_score(p, 100);
  EXPECT_EQ(p.next_probe[1], 3u + 48u);
}

TEST(WorkerTuningPolicy, ARejectedDoublingProbeBisectsAtOnce) {
  WorkerTuningPolicy p = new_worker_tuning_policy(4, 1, kUnlimitedWorkers);
  observe_tuning_score(p, 100);  // 4 -> 8
  // 50 is below 0.95 × 100, so while doubling the next try is the midpoint 6 between 4 and 8,
  // still exploring up from 4 with base 100.
  EXPECT_EQ(observe_tuning_score(p, 50), 6u);
  expect_state(p, explore(4, 100, TuningDirection::kUp));
  EXPECT_FALSE(p.startup_doubling);
  EXPECT_EQ(p.failed_probes[1], 1u);
  EXPECT_EQ(p.next_probe[1], 2u + 12u);
  EXPECT_EQ(p.next_probe[0], 2u + 6u);
  EXPECT_EQ(p.recommended, 4u);

  // Without the doubling phase a rejected probe only returns.
  WorkerTuningPolicy q = new_worker_tuning_policy(10, 1, kUnlimitedWorkers);
  q.startup_doubling = false;
  // Without doubling the step is 1.3: 10 becomes 13, and a worse score sends it back to 10 and
  // into Hold.
  EXPECT_EQ(observe_tuning_score(q, 100), 13u);
  EXPECT_EQ(observe_tuning_score(q, 10), 10u);
  EXPECT_EQ(q.state.kind, TuningStep::Kind::kHold);
}

TEST(WorkerTuningPolicy, DownwardProbesMustBeStrictlyBetter) {
  // No tolerance band applies downward: only a score above the base accepts the lower count, and 9
  // then steps on to round(9 / 1.3) = 7.
  const struct {
    double score;
    uint64_t requested;
    uint64_t recommended;
  } cases[] = {
      {100.0, 10, 10},  // equal: rejected, back to 10
      {100.5, 7, 9},    // better: accepted, and the next step down follows
  };
  for (const auto& c : cases) {
    WorkerTuningPolicy p = new_worker_tuning_policy(10, 1, 10);
    p.startup_doubling = false;
    p.requested = 9;
    p.points[10] = TuningPoint{100, 0};
    p.state = explore(10, 100, TuningDirection::kDown);
    EXPECT_EQ(observe_tuning_score(p, c.score), c.requested) << c.score;
    EXPECT_EQ(p.recommended, c.recommended) << c.score;
    EXPECT_EQ(p.comparisons, 1u);
  }
}

TEST(WorkerTuningPolicy, ExploreSteps) {
  // Steps multiply or divide by 1.3 and round (10 to 13, 10 to 8), move by one where rounding
  // would not move (1 to 2, 2 to 1), and go to the midpoint when a count is already measured
  // beyond, rounding toward it (4 with 7 gives 6, 9 with 4 gives 6). An adjacent measured count is
  // taken upward only if it scored better, downward if within 0.95 of the current score, and in
  // either direction if its point is older than 24 measurements.
  const struct {
    const char* name;
    uint64_t requested;
    bool doubling;
    TuningDirection d;
    std::vector<std::pair<uint64_t, TuningPoint>> points;
    uint64_t measurement;
    uint64_t want;
  } cases[] = {
      {"up 1.3 from 10", 10, false, TuningDirection::kUp, {}, 0, 13},
      {"up 1.3 from 2", 2, false, TuningDirection::kUp, {}, 0, 3},
      {"up from 1 adds one", 1, false, TuningDirection::kUp, {}, 0, 2},
      {"up doubling", 5, true, TuningDirection::kUp, {}, 0, 10},
      {"up midpoint rounds towards k", 4, false, TuningDirection::kUp, {{7, {50, 0}}}, 0, 6},
      {"up next count not better stays",
       4,
       false,
       TuningDirection::kUp,
       {{4, {100, 0}}, {5, {100, 0}}},
       0,
       4},
      {"up next count better moves",
       4,
       false,
       TuningDirection::kUp,
       {{4, {90, 0}}, {5, {100, 0}}},
       0,
       5},
      {"up next count stale moves",
       4,
       false,
       TuningDirection::kUp,
       {{4, {100, 30}}, {5, {100, 0}}},
       30,
       5},
      {"down no points", 10, false, TuningDirection::kDown, {}, 0, 8},
      {"down from 4", 4, false, TuningDirection::kDown, {}, 0, 3},
      {"down from 2", 2, false, TuningDirection::kDown, {}, 0, 1},
      {"down midpoint rounds towards k", 9, false, TuningDirection::kDown, {{4, {1, 0}}}, 0, 6},
      {"down neighbour near best moves",
       5,
       false,
       TuningDirection::kDown,
       {{4, {96, 0}}, {5, {100, 0}}},
       0,
       4},
      {"down neighbour worse stays",
       5,
       false,
       TuningDirection::kDown,
       {{4, {90, 0}}, {5, {100, 0}}},
       0,
       5},
      {"down neighbour stale moves",
       5,
       false,
       TuningDirection::kDown,
       {{4, {10, 0}}, {5, {100, 30}}},
       30,
       4},
      {"down at min stays", 1, false, TuningDirection::kDown, {}, 0, 1},
  };
  for (const auto& c : cases) {
    WorkerTuningPolicy p = new_worker_tuning_policy(c.requested, 1, 64);
    p.startup_doubling = c.doubling;
    p.measurement = c.measurement;
    for (const auto& [count, point] : c.points) p.points[count] = point;
    TuningExploreResult r = explore_tuning_direction(p, c.d, 42);
    EXPECT_EQ(r.count, c.want) << c.name;
    EXPECT_EQ(r.changed, c.want != c.requested) << c.name;
    // A move leaves Explore from the old count with base 42; no move keeps Initial, ends doubling
    // and delays that direction's probe by 6 measurements.
    if (r.changed) {
      expect_state(p, explore(c.requested, 42, c.d));
    } else {
      EXPECT_EQ(p.state.kind, TuningStep::Kind::kInitial) << c.name;
      EXPECT_FALSE(p.startup_doubling) << c.name;
      EXPECT_EQ(p.next_probe[c.d == TuningDirection::kUp ? 1 : 0], c.measurement + 6) << c.name;
    }
  }
}

TEST(WorkerTuningPolicy, HoldProbesWhenTheirTimeComes) {
  WorkerTuningPolicy p = new_worker_tuning_policy(8, 1, 64);
  p.startup_doubling = false;
  p.state = TuningStep::hold();
  p.next_probe = {10, 12};
  p.measurement = 8;
  // Measurement 9 comes before both due points, 10 down and 12 up, so the count holds.
  EXPECT_EQ(observe_tuning_score(p, 100), 8u);  // m = 9: too early for both
  EXPECT_EQ(p.state.kind, TuningStep::Kind::kHold);
  // At measurement 10 the downward probe is due: 8 / 1.3 ≈ 6.15 rounds to 6.
  EXPECT_EQ(observe_tuning_score(p, 100), 6u);  // m = 10: downward
  expect_state(p, explore(8, 100, TuningDirection::kDown));

  WorkerTuningPolicy q = new_worker_tuning_policy(8, 1, 64);
  q.startup_doubling = false;
  q.state = TuningStep::hold();
  q.next_probe = {20, 5};
  q.measurement = 5;
  // Only the upward probe is due at measurement 6, so 8 × 1.3 ≈ 10.4 gives 10.
  EXPECT_EQ(observe_tuning_score(q, 100), 10u);  // upward first
}

TEST(WorkerTuningPolicy, Plans) {
  {
    WorkerTuningPolicy p = new_worker_tuning_policy(4, 1, 64);
    // A fresh policy plans to double 4 to 8 after one more sample.
    TuningProbePlan plan = plan_tuning_probe(p);
    EXPECT_EQ(plan.keep, 4u);
    EXPECT_EQ(plan.probe_target, 8u);
    EXPECT_TRUE(plan.probe_ahead);
    EXPECT_EQ(plan.samples_until, 1u);
  }
  {
    WorkerTuningPolicy p = new_worker_tuning_policy(1, 1, 1);
    TuningProbePlan plan = plan_tuning_probe(p);
    // With min and max both 1 there is nowhere to probe, in Initial or in Hold.
    EXPECT_FALSE(plan.probe_ahead);
    p.state = TuningStep::hold();
    EXPECT_FALSE(plan_tuning_probe(p).probe_ahead);
  }
  {
    WorkerTuningPolicy p = new_worker_tuning_policy(10, 1, 64);
    p.startup_doubling = false;
    p.state = TuningStep::hold();
    p.measurement = 3;
    p.next_probe = {4, 9};
    p.points[15] = TuningPoint{10, 0};
    TuningProbePlan plan = plan_tuning_probe(p);
    EXPECT_EQ(plan.probe_target, 13u);  // 10 + ceil(5 / 2)
    // The upward probe is due at measurement 9, six after the current 3.
    EXPECT_EQ(plan.samples_until, 6u);
    EXPECT_TRUE(plan.probe_ahead);
  }
  {
    // Exploring down keeps the count it came from and plans nothing more.
    WorkerTuningPolicy p = new_worker_tuning_policy(10, 1, 64);
    p.requested = 8;
    p.state = explore(10, 5, TuningDirection::kDown);
    TuningProbePlan plan = plan_tuning_probe(p);
    EXPECT_EQ(plan.keep, 10u);
    EXPECT_FALSE(plan.probe_ahead);
  }
}

TEST(WorkerTuningPolicy, DiscoveryComplete) {
  // Baseline for each case: Hold at recommended 8, with 8 and the next upward count round(8 × 1.3)
  // = 10 both measured recently and scoring alike.
  auto base = [] {
    WorkerTuningPolicy p = new_worker_tuning_policy(8, 1, 64);
    p.state = TuningStep::hold();
    p.recommended = 8;
    p.measurement = 10;
    p.points[8] = TuningPoint{100, 10};
    p.points[10] = TuningPoint{100, 9};
    return p;
  };
  EXPECT_TRUE(tuning_discovery_complete(base()));
  {
    WorkerTuningPolicy p = base();
    p.points.erase(10);  // nothing measured above
    EXPECT_FALSE(tuning_discovery_complete(p));
  }
  {
    WorkerTuningPolicy p = base();
    p.points.erase(10);
    p.points[11] = TuningPoint{100, 9};  // above round(8 x 1.3) = 10
    EXPECT_FALSE(tuning_discovery_complete(p));
  }
  {
    WorkerTuningPolicy p = base();
    p.points[10] = TuningPoint{110, 9};  // the next count is clearly better
    EXPECT_FALSE(tuning_discovery_complete(p));
  }
  {
    WorkerTuningPolicy p = base();
    p.measurement = 40;  // evidence too old
    // Here the point for 10, stamped at 9, is 31 measurements old, beyond evidence_max_age 24.
    p.points[8].measured_at = 40;
    EXPECT_FALSE(tuning_discovery_complete(p));
  }
  {
    WorkerTuningPolicy p = base();
    p.recommended = 6;
    // A recommendation other than the held count 8 leaves discovery open.
    EXPECT_FALSE(tuning_discovery_complete(p));
  }
  {
    // While exploring, the count judged is the one the probe came from.
    WorkerTuningPolicy p = base();
    p.requested = 10;
    p.state = explore(8, 100, TuningDirection::kUp);
    EXPECT_TRUE(tuning_discovery_complete(p));
  }
}

TEST(WorkerTuningPolicy, RecentBestIgnoresOldPoints) {
  WorkerTuningPolicy p = new_worker_tuning_policy(8, 1, 64);
  // With no points the best is 0.
  EXPECT_EQ(tuning_recent_best(p), 0);
  p.measurement = 30;
  p.points[4] = TuningPoint{500, 5};
  p.points[8] = TuningPoint{200, 6};
  // At measurement 30 the point for 4 is 25 old and ignored, while the point for 8 at age 24 still
  // counts, so 200 wins over 500.
  EXPECT_EQ(tuning_recent_best(p), 200);
}

}  // namespace
}  // namespace vez
