/*
 * Checks the tune trace helpers, which write tuning events into a tuning history and also apply
 * each decision to the worker tuning policy. Each test starts a history through HistoryFixture and
 * opens a TuningTrace with trace_tune_policy_start. It then feeds samples, work checks, waiting
 * reasons and decisions. Finally it drops every history handle before reading the stored events
 * back by run id and event kind. With a null history the policy still changes while
 * samples_recorded stays 0.
 */
#include "tune/tuning_trace.h"

#include <gtest/gtest.h>

#include <limits>

#include "history_test_util.h"
#include "tune/worker_tuner.h"

namespace vez {
namespace {

using std::chrono::milliseconds;
using testing::HistoryFixture;

// Builds a sample whose byte counter runs from `from` to `to`, with one file finished (file
// counter 1 to 2) over 2.5 seconds; tests that need a closed interval, a score or zero seconds
// adjust the result afterwards.
TuneSampleInput interval(uint64_t from, uint64_t to, std::string_view disposition) {
  TuneSampleInput s;
  s.start_bytes = from;
  s.end_bytes = to;
  s.start_files = 1;
  s.end_files = 2;
  s.seconds = 2.5;
  s.disposition = disposition;
  return s;
}

TEST(TuningTrace, WithoutAHistoryNothingIsRecordedButThePolicyStillMoves) {
  WorkerTuningPolicy policy = new_worker_tuning_policy(4, 1, 64);
  auto tuner = new_worker_tuner(4);
  // A null history: the trace still accepts every call, but nothing is counted or stored.
  TuningTrace trace = trace_tune_policy_start(nullptr, policy, milliseconds(2500));
  trace_tune_sample(trace, policy, *tuner, interval(0, 10, "collecting"));
  EXPECT_EQ(trace.samples_recorded, 0u);
  trace_tune_probe_decision(trace, policy, "stable", 100);
  // A stable score of 100 in the Initial state doubles the request from 4 to 8 even without a
  // history; the next decision then drops the candidate and returns to 4.
  EXPECT_EQ(policy.requested, 8u);
  trace_tune_decision(trace, policy, "insufficient_remaining_work", 0, false, milliseconds(2500));
  EXPECT_EQ(policy.requested, 4u);  // the candidate was abandoned
}

TEST(TuningTrace, EventsAndTheirData) {
  HistoryFixture fixture;
  auto history = fixture.start();
  const int64_t run = tuning_history_run_id(*history);
  auto tuner = new_worker_tuner(4);
  // One slot ready and one warming, so the sample events carry ready 1 and warming 1.
  tuner->mark_tuning_worker_ready(0);
  tuner->mark_tuning_worker_warming(1);
  WorkerTuningPolicy policy = new_worker_tuning_policy(4, 1, kUnlimitedWorkers);
  TuningTrace trace = trace_tune_policy_start(history, policy, milliseconds(2500));

  // The expected rate of this sample, 210115.2, matches (1000 bytes + 1 file × file_credit 524288)
  // / 2.5 seconds; its score comes out null.
  trace_tune_sample(trace, policy, *tuner, interval(0, 1000, "warmup_excluded"));
  // The counter falls from 500 to 100, so the event has no bytes, files or rate, yet the
  // cumulative values follow the end counters.
  TuneSampleInput regressed = interval(500, 100, "counter_regressed");
  trace_tune_sample(trace, policy, *tuner, regressed);
  // A closed interval with an infinite score and zero seconds: both score and rate come out as
  // null, as JSON has no infinity.
  TuneSampleInput infinite = interval(0, 10, "stable");
  infinite.closed = true;
  infinite.score = std::numeric_limits<double>::infinity();
  infinite.seconds = 0;
  trace_tune_sample(trace, policy, *tuner, infinite);
  EXPECT_EQ(trace.samples_recorded, 3u);
  EXPECT_EQ(trace.recent_sample_ids, (std::deque<uint64_t>{2, 3}));

  // The work check is stored together with the number of the latest sample, 3, and reappears
  // inside the following waiting event.
  SchedulerSample check = make_scheduler_sample({true, 10, 2, 1, 3, 4}, 4, 7, 5);
  trace_tune_work_check(trace, check);
  // Three identical waiting calls yield one waiting event; after the transition the same reason is
  // recorded again, giving two in all.
  for (int i = 0; i < 3; ++i) trace_tune_waiting(trace, "insufficient_remaining_work", policy);
  trace_tune_transition(trace, policy, "candidate_ready");
  trace_tune_waiting(trace, "insufficient_remaining_work", policy);
  trace_tune_sample(trace, policy, *tuner, interval(0, 10, "collecting"));
  trace_tune_probe_decision(trace, policy, "stable", 100);
  // Ending while the 4 to 8 probe is still open reports a pending comparison and 4 as the last
  // accepted count.
  trace_tune_policy_end(trace, policy, false);
  // The history must be released before its events can be read back through the fixture.
  history.reset();

  auto start = fixture.data_of(run, "policy_start");
  ASSERT_EQ(start.size(), 1u);
  // The start event snapshots the tuning constants and the full policy state; max is null because
  // the policy was created with kUnlimitedWorkers.
  EXPECT_EQ(
      start[0].dump(),
      "{\"collapse_fraction\":0.5,\"collapse_samples\":2,\"discarded_intervals_after_reset\":1,"
      "\"evidence_max_age\":24,\"file_credit\":524288,\"maximum_samples\":8,"
      "\"near_best_tolerance\":0.05,\"policy\":{\"active\":4,\"comparisons\":0,"
      "\"failed_probes\":[0,0],\"historical_near_best_floor\":0.0,\"max\":null,"
      "\"measurement\":0,\"min\":1,\"next_probe\":[6,6],\"points\":{},\"recent_best\":0.0,"
      "\"recommended\":4,\"requested\":4,\"startup_doubling\":true,\"state\":\"Initial\"},"
      "\"policy_version\":7,\"probe_backoff_max\":3,\"probe_every\":6,\"sample_ms\":2500,"
      "\"stable_within\":0.1,\"startup_step\":2,\"step\":1.3}");

  auto samples = fixture.data_of(run, "sample");
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].dump(),
            "{\"active\":4,\"bytes\":1000,\"cumulative_bytes\":1000,\"cumulative_files\":2,"
            "\"disposition\":\"warmup_excluded\",\"failed\":0,\"files\":1,"
            "\"last_work_check\":null,\"rate\":210115.2,\"ready\":1,\"requested\":4,"
            "\"sample\":1,\"score\":null,\"seconds\":2.5,\"warming\":1}");
  EXPECT_EQ(samples[1].at("bytes"), nullptr);
  EXPECT_EQ(samples[1].at("files"), nullptr);
  EXPECT_EQ(samples[1].at("rate"), nullptr);
  EXPECT_EQ(samples[1].at("cumulative_bytes"), 100);
  EXPECT_EQ(samples[1].at("cumulative_files"), 2);
  EXPECT_EQ(samples[2].at("score"), nullptr);
  EXPECT_EQ(samples[2].at("rate"), nullptr);
  // After the transition the work check is gone and numbering goes on.
  EXPECT_EQ(samples[3].at("sample"), 4);
  EXPECT_EQ(samples[3].at("last_work_check"), nullptr);

  auto waiting = fixture.data_of(run, "waiting");
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].at("last_work_check").dump(),
            "[3,{\"activity\":20,\"minimum_activity\":7,\"minimum_split\":4,\"parallel\":true,"
            "\"queued_files\":2,\"remaining_bytes\":10,\"scan_done\":true,\"sufficient\":true,"
            "\"work_units\":6,\"workers\":4}]");

  auto decisions = fixture.data_of(run, "decision");
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].at("reason"), "probe_proposed");
  EXPECT_EQ(decisions[0].at("trigger"), "stable");
  // Only sample 4 is cited, so ids gathered before the transition are not carried into the
  // decision.
  EXPECT_EQ(decisions[0].at("sample_ids"), nlohmann::json::array({4}));
  EXPECT_EQ(decisions[0].at("before").at("state"), "Initial");
  // The probe from 4 goes Up with score 100 as its base, and the point for 4 is stamped with
  // measurement 1.
  EXPECT_EQ(decisions[0].at("after").at("state").dump(),
            "{\"Explore\":{\"base\":100.0,\"direction\":\"Up\",\"from\":4}}");
  EXPECT_EQ(decisions[0].at("after").at("points").dump(),
            "{\"4\":{\"measured_at\":1,\"score\":100.0}}");

  auto ends = fixture.data_of(run, "policy_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].at("last_accepted"), 4);
  EXPECT_EQ(ends[0].at("pending_comparison"), true);
  EXPECT_EQ(ends[0].at("completed_comparison"), false);
  EXPECT_EQ(ends[0].at("discovery_complete"), false);
}

TEST(TuningTrace, ProbeDecisionReasons) {
  struct Case {
    const char* name;
    std::function<void(WorkerTuningPolicy&)> setup;
    double score;
    const char* reason;
  };
  // Each case prepares the state that makes trace_tune_probe_decision give one reason: Hold, a
  // first probe from Initial, or a probe from 4 to 8 against base 100 scored 200 (better), 100
  // (inside the tolerance) or 10 (worse, without doubling).
  const Case cases[] = {
      {"hold", [](WorkerTuningPolicy& p) { p.state = TuningStep::hold(); }, 100, "hold"},
      {"proposed", [](WorkerTuningPolicy&) {}, 100, "probe_proposed"},
      {"accepted",
       [](WorkerTuningPolicy& p) {
         p.requested = 8;
         p.state = TuningStep::explore(4, 100, TuningDirection::kUp);
       },
       200, "probe_accepted"},
      {"inconclusive",
       [](WorkerTuningPolicy& p) {
         p.requested = 8;
         p.state = TuningStep::explore(4, 100, TuningDirection::kUp);
       },
       100, "probe_inconclusive"},
      {"rejected",
       [](WorkerTuningPolicy& p) {
         p.requested = 8;
         p.startup_doubling = false;
         p.state = TuningStep::explore(4, 100, TuningDirection::kUp);
       },
       10, "probe_rejected"},
  };
  for (const Case& c : cases) {
    HistoryFixture fixture;
    auto history = fixture.start();
    const int64_t run = tuning_history_run_id(*history);
    WorkerTuningPolicy policy = new_worker_tuning_policy(4, 1, 64);
    c.setup(policy);
    TuningTrace trace = trace_tune_policy_start(history, policy, milliseconds(2500));
    // A leftover waiting reason is set to show that any probe decision clears it.
    trace.last_waiting_reason = "candidate_connecting";
    trace_tune_probe_decision(trace, policy, "stable", c.score);
    EXPECT_EQ(trace.last_waiting_reason, std::nullopt);
    history.reset();
    // The trace holds its own handle to the history, so both handles must be released before
    // reading.
    trace.history.reset();
    auto decisions = fixture.data_of(run, "decision");
    ASSERT_EQ(decisions.size(), 1u) << c.name;
    EXPECT_EQ(decisions[0].at("reason"), c.reason) << c.name;
  }
}

TEST(TuningTrace, AbandonedCandidatesAndRefreshedBaselines) {
  HistoryFixture fixture;
  auto history = fixture.start();
  const int64_t run = tuning_history_run_id(*history);
  WorkerTuningPolicy policy = new_worker_tuning_policy(4, 1, 64);
  // A probe from 4 to 8 is open at measurement 5, with base 80 measured at measurement 1.
  policy.requested = 8;
  policy.measurement = 5;
  policy.points[4] = TuningPoint{80, 1};
  policy.state = TuningStep::explore(4, 80, TuningDirection::kUp);
  TuningTrace trace = trace_tune_policy_start(history, policy, milliseconds(2500));

  // The refresh sets both the Explore base and the point for the from-count to 120, stamped with
  // the current measurement.
  trace_tune_baseline_refreshed(trace, policy, 120);
  EXPECT_EQ(policy.state.base, 120);
  EXPECT_EQ(policy.points.at(4).score, 120);  // replaced, not averaged
  EXPECT_EQ(policy.points.at(4).measured_at, 5u);

  // Setup failure abandons the candidate: back to 4 and Hold, doubling off, and the next upward
  // probe due at 11, which is measurement 5 plus probe_every 6.
  trace_tune_decision(trace, policy, "candidate_setup_failed", 1e6, true, milliseconds(2500));
  EXPECT_EQ(policy.requested, 4u);
  EXPECT_EQ(policy.state.kind, TuningStep::Kind::kHold);
  EXPECT_FALSE(policy.startup_doubling);
  EXPECT_EQ(policy.next_probe[1], 11u);
  trace_tune_decision(trace, policy, "insufficient_remaining_work", 0, false, milliseconds(2500));
  history.reset();
  trace.history.reset();

  auto refreshed = fixture.data_of(run, "baseline_refreshed");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].at("score"), 120.0);
  EXPECT_EQ(refreshed[0].at("before").at("state").at("Explore").at("base"), 80.0);
  auto decisions = fixture.data_of(run, "decision");
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0].at("observed_rate"), 1e6);
  // The minimum depends on the observed rate: 1e6 gives 7500000, while the zero rate of the second
  // decision, recorded as null, gives 4 × 67108864.
  EXPECT_EQ(decisions[0].at("minimum_remaining_activity"), 7500000);
  EXPECT_EQ(decisions[0].at("before").at("requested"), 8);
  EXPECT_EQ(decisions[0].at("after").at("requested"), 4);
  EXPECT_EQ(decisions[1].at("observed_rate"), nullptr);
  EXPECT_EQ(decisions[1].at("minimum_remaining_activity"), 4 * 67108864);
}

}  // namespace
}  // namespace vez
