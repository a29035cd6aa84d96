/*
 * Tests the tuning window and run_tune_controller, which samples copy progress, proposes worker
 * counts and logs its reasoning to the tuning history. SimulatedCopy wires a fake clock, scheduler
 * and progress. Each scheduler wait adds a quarter of the curve's rate at the tuner's current
 * target and marks the scheduler finished once the clock reaches the given seconds. Spawned slots
 * are recorded and, by default, marked ready at once. Tests then read the logged samples,
 * decisions and transitions back through HistoryFixture.
 */
#include "tune/tune_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "history_test_util.h"
#include "tune/worker_tuner.h"

namespace vez {
namespace {

using testing::FakeClock;
using testing::FakeProgress;
using testing::FakeScheduler;
using testing::HistoryFixture;

// A fresh window discards its first rate (5) as warmup. The next two rates, 100 and 109, close it
// as stable with their mean, 104.5. Closing empties the samples, so the next window needs two new
// rates. Without the discard, alternating 100 and 200 never settle; the eighth rate closes the
// window at the sample limit with the mean of four of each, 150.
TEST(TuningWindow, ClosesStableOrAtTheSampleLimit) {
  TuningWindow w;
  reset_tuning_window(w);
  EXPECT_EQ(w.disposition, "warmup_pending");
  EXPECT_FALSE(push_tuning_window_sample(w, 5).closed);
  EXPECT_EQ(w.disposition, "warmup_excluded");
  EXPECT_FALSE(push_tuning_window_sample(w, 100).closed);
  EXPECT_EQ(w.disposition, "collecting");
  TuningWindowResult r = push_tuning_window_sample(w, 109);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.value, 104.5);
  EXPECT_EQ(w.disposition, "stable");
  // The next window needs two new rates.
  EXPECT_FALSE(push_tuning_window_sample(w, 109).closed);

  TuningWindow alternating;
  alternating.discard_next = false;
  for (int i = 0; i < 7; ++i) {
    EXPECT_FALSE(push_tuning_window_sample(alternating, i % 2 == 0 ? 100 : 200).closed) << i;
  }
  r = push_tuning_window_sample(alternating, 200);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.value, 150);
  EXPECT_EQ(alternating.disposition, "sample_limit");
  EXPECT_TRUE(alternating.samples.empty());
}

// A copy whose throughput depends only on the active worker count.
struct SimulatedCopy {
  // All start slots are marked ready here, so the controller begins with that many active workers.
  explicit SimulatedCopy(uint64_t start, std::function<double(uint64_t)> curve, double seconds)
      : tuner(new_worker_tuner(start)), curve(std::move(curve)), end(seconds) {
    scheduler.on_wait = [this] {
      // The constructor parameter curve has been moved from and is not captured, so the member
      // must be named through this.
      progress.bytes += static_cast<uint64_t>(this->curve(tuner->target()) * 0.25);
      if (clock.seconds() >= end) scheduler.finished = true;
    };
    // Tests may clear ready_on_spawn or replace spawn to keep new slots warming or make them fail.
    spawn = [this](size_t slot) {
      spawned.push_back(slot);
      if (ready_on_spawn) tuner->mark_tuning_worker_ready(slot);
    };
    for (size_t slot : tuner->begin_warming_tuning_workers(start)) {
      tuner->mark_tuning_worker_ready(slot);
    }
  }

  // The policy's minimum is 1, and its maximum defaults to unlimited.
  WorkerTuningPolicy run(uint64_t start, uint64_t max = kUnlimitedWorkers) {
    return run_tune_controller(new_worker_tuning_policy(start, 1, max), tuner, scheduler, progress,
                               spawn, clock);
  }

  FakeClock clock;
  FakeScheduler scheduler{clock};
  FakeProgress progress;
  std::shared_ptr<WorkerTuner> tuner;
  std::function<double(uint64_t)> curve;
  double end;
  bool ready_on_spawn = true;
  std::vector<size_t> spawned;
  WorkerSpawner spawn;
};

// The rate rises by 1 MB/s per worker up to 8 MB/s at 8 workers, then falls by 1 MB/s per extra
// worker with a floor of 0.5 MB/s. For example, 10 workers give 6e6 and 16 give 5e5.
double peaked_at_8(uint64_t n) {
  double workers = static_cast<double>(n);
  return 1e6 * (workers <= 8 ? workers : std::max(0.5, 16 - workers));
}

TEST(TuneController, ClimbsToThePeakAndRecordsItsSteps) {
  HistoryFixture fixture;
  SimulatedCopy copy(4, peaked_at_8, 300);
  copy.progress.history = fixture.start();
  ASSERT_TRUE(copy.progress.history);
  const int64_t run = tuning_history_run_id(*copy.progress.history);
  copy.tuner->attach_tuning_history(copy.progress.history);

  WorkerTuningPolicy policy = copy.run(4);
  // The count doubles from 4 to 8 to 16. 16 falls to 0.5 MB/s, so 8 stays recommended.
  EXPECT_EQ(policy.recommended, 8u);
  ASSERT_GE(policy.applied_counts.size(), 3u);
  EXPECT_EQ(policy.applied_counts[0], 4u);
  EXPECT_EQ(policy.applied_counts[1], 8u);
  EXPECT_EQ(policy.applied_counts[2], 16u);
  EXPECT_EQ(policy.active, copy.tuner->target());
  EXPECT_GE(policy.comparisons, 2u);
  EXPECT_EQ(copy.progress.shown.front(), 4u);
  EXPECT_FALSE(copy.scheduler.stopped);

  copy.progress.history.reset();
  copy.tuner.reset();
  auto events = fixture.events(run);
  ASSERT_FALSE(events.empty());
  // Sequences are gapless from 0.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].at("sequence"), i);
  EXPECT_EQ(events.front().at("kind"), "start");
  auto starts = fixture.data_of(run, "policy_start");
  ASSERT_EQ(starts.size(), 1u);
  // An unlimited max is logged as null.
  EXPECT_EQ(starts[0].at("policy_version"), 7);
  EXPECT_EQ(starts[0].at("sample_ms"), 2500);
  EXPECT_EQ(starts[0].at("policy").at("max"), nullptr);

  // The first window at 4 workers: one discarded interval, then two rates.
  auto samples = fixture.data_of(run, "sample");
  ASSERT_GE(samples.size(), 3u);
  EXPECT_EQ(samples[0].at("disposition"), "warmup_excluded");
  EXPECT_EQ(samples[0].at("sample"), 1);
  EXPECT_EQ(samples[1].at("disposition"), "collecting");
  EXPECT_EQ(samples[2].at("disposition"), "stable");
  // With 4 workers the rate is 4e6 B/s, and over the 2.5 s sample that is 10,000,000 bytes.
  EXPECT_EQ(samples[2].at("score"), 4e6);
  EXPECT_EQ(samples[2].at("rate"), 4e6);
  EXPECT_EQ(samples[2].at("seconds"), 2.5);
  EXPECT_EQ(samples[2].at("bytes"), 10000000);
  EXPECT_EQ(samples.back().at("disposition"), "final_partial");

  auto decisions = fixture.data_of(run, "decision");
  ASSERT_GE(decisions.size(), 2u);
  EXPECT_EQ(decisions[0].at("reason"), "probe_proposed");
  EXPECT_EQ(decisions[0].at("trigger"), "stable");
  EXPECT_EQ(decisions[0].at("requested"), 8);
  // Sample ids start at 1, so ids 2 and 3 are the two rates after the warmup sample.
  EXPECT_EQ(decisions[0].at("sample_ids"), nlohmann::json({2, 3}));
  EXPECT_EQ(decisions[1].at("reason"), "probe_accepted");

  auto transitions = fixture.data_of(run, "transition");
  ASSERT_GE(transitions.size(), 2u);
  EXPECT_EQ(transitions[0].at("reason"), "candidate_ready");
  EXPECT_EQ(transitions[0].at("active"), 8);

  auto ends = fixture.data_of(run, "policy_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].at("recommended"), 8);
  EXPECT_EQ(ends[0].at("aborted"), false);
  EXPECT_EQ(ends[0].at("completed_comparison"), true);
}

// At 8 workers the rate falls from 4e6 to 1e6. The probe is rejected and the midpoint 6 is tried;
// it also gives 1e6, and the count returns to 4, so the applied counts are 4, 8, 6 and 4.
TEST(TuneController, TwoCollapsedIntervalsEndAProbe) {
  HistoryFixture fixture;
  // 4 workers move 4 MB/s, 8 workers only 1 MB/s.
  SimulatedCopy copy(
      4, [](uint64_t n) { return n <= 4 ? 4e6 : 1e6; }, 40);
  copy.progress.history = fixture.start();
  const int64_t run = tuning_history_run_id(*copy.progress.history);
  WorkerTuningPolicy policy = copy.run(4);
  copy.progress.history.reset();

  auto decisions = fixture.data_of(run, "decision");
  ASSERT_GE(decisions.size(), 2u);
  EXPECT_EQ(decisions[1].at("trigger"), "collapse_guard");
  EXPECT_EQ(decisions[1].at("reason"), "probe_rejected");
  EXPECT_EQ(decisions[1].at("score"), 1e6);
  // Back from 8 to 4, then the midpoint 6 is tried at once.
  EXPECT_EQ(decisions[1].at("requested"), 6);
  // 6 collapses too, and the search settles back at 4.
  ASSERT_GE(decisions.size(), 3u);
  EXPECT_EQ(decisions[2].at("trigger"), "collapse_guard");
  EXPECT_EQ(decisions[2].at("reason"), "probe_rejected");
  EXPECT_EQ(decisions[2].at("requested"), 4);
  auto samples = fixture.data_of(run, "sample");
  int guards = 0;
  for (const auto& s : samples) guards += s.at("disposition") == "collapse_guard";
  EXPECT_EQ(guards, 2);
  EXPECT_EQ(policy.applied_counts, (std::vector<uint64_t>{4, 8, 6, 4}));
  EXPECT_EQ(policy.recommended, 4u);
}

// With one worker, the controller spawns slot 1 to keep a second slot warming. Since spawns are
// not marked ready, slot 1 stays warming and the target stays 1.
TEST(TuneController, OneWorkerInTheInitialStateKeepsTwoSlotsWarm) {
  SimulatedCopy copy(
      1, [](uint64_t) { return 1e6; }, 1);
  copy.ready_on_spawn = false;
  copy.run(1);
  EXPECT_EQ(copy.spawned, std::vector<size_t>{1});
  EXPECT_EQ(copy.tuner->slot_state(1), WorkerSlotState::kWarming);
  EXPECT_EQ(copy.tuner->target(), 1u);
}

TEST(TuneController, AFailedActiveWorkerStopsTheCopy) {
  HistoryFixture fixture;
  SimulatedCopy copy(
      4, [](uint64_t) { return 1e6; }, 100);
  copy.progress.history = fixture.start();
  const int64_t run = tuning_history_run_id(*copy.progress.history);
  // Slot 2 is an active worker failed before the run. The scheduler is stopped within the first
  // fake second, and policy_end records the run as aborted.
  copy.tuner->mark_tuning_worker_failed(2);
  copy.run(4);
  copy.progress.history.reset();
  EXPECT_TRUE(copy.scheduler.stopped);
  EXPECT_LT(copy.clock.seconds(), 1.0);
  auto ends = fixture.data_of(run, "policy_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].at("aborted"), true);
}

TEST(TuneController, WaitsWithoutEnoughRemainingWork) {
  HistoryFixture fixture;
  SimulatedCopy copy(
      4, [](uint64_t) { return 1e6; }, 20);
  // 1000 bytes remain and no files are queued, so no check finds enough work. Measurement stays 0
  // and the count stays 4.
  copy.scheduler.counts.remaining_bytes = 1000;
  copy.scheduler.counts.queued_files = 0;
  copy.progress.history = fixture.start();
  const int64_t run = tuning_history_run_id(*copy.progress.history);
  WorkerTuningPolicy policy = copy.run(4);
  copy.progress.history.reset();
  EXPECT_EQ(policy.measurement, 0u);
  EXPECT_EQ(policy.applied_counts, std::vector<uint64_t>{4});
  // One waiting event however many intervals were insufficient.
  auto waiting = fixture.data_of(run, "waiting");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].at("reason"), "insufficient_remaining_work");
  ASSERT_TRUE(waiting[0].at("last_work_check").is_array());
  EXPECT_EQ(waiting[0].at("last_work_check")[1].at("sufficient"), false);
  // Without a rate the work check asks 64 MiB per worker; with one, the
  // work of three sample periods, plus the setup lead (1 s here) when
  // workers are prepared ahead of a probe.
  using Check = std::pair<uint64_t, uint64_t>;
  const auto& checks = copy.scheduler.samples;
  ASSERT_FALSE(checks.empty());
  // Each pair is (workers, bytes asked). Without a rate, 8 workers ask 8 × 64 MiB = 8 << 26. At
  // 1e6 B/s, three 2.5 s periods ask 7,500,000 for 4 workers, and 8 workers add a 1 s lead for
  // 8,500,000.
  EXPECT_EQ(checks.front(), Check(8, uint64_t{8} << 26));
  EXPECT_NE(std::find(checks.begin(), checks.end(), Check(4, 7500000)), checks.end());
  EXPECT_NE(std::find(checks.begin(), checks.end(), Check(8, 8500000)), checks.end());
}

TEST(TuneController, UserspaceTransferRaisesTheCountAndStartsAfresh) {
  HistoryFixture fixture;
  SimulatedCopy copy(
      2, [](uint64_t) { return 1e6; }, 3);
  // The scheduler asks for 6 workers for userspace transfer, and the policy max of 5 lowers that
  // to 5. Only slots 2 to 4 are spawned, and the sample in progress is logged as partial before
  // the reset.
  copy.scheduler.userspace = 6;
  copy.progress.history = fixture.start();
  const int64_t run = tuning_history_run_id(*copy.progress.history);
  WorkerTuningPolicy policy = copy.run(2, 5);
  copy.progress.history.reset();
  // Limited to the policy's maximum.
  EXPECT_EQ(copy.tuner->target(), 5u);
  EXPECT_EQ(policy.requested, 5u);
  EXPECT_EQ(policy.applied_counts.front(), 5u);
  EXPECT_EQ(copy.spawned, (std::vector<size_t>{2, 3, 4}));
  auto transitions = fixture.data_of(run, "transition");
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_EQ(transitions[0].at("reason"), "direct_copy_needs_userspace_transfer");
  auto samples = fixture.data_of(run, "sample");
  ASSERT_GE(samples.size(), 1u);
  EXPECT_EQ(samples[0].at("disposition"), "partial_before_reset");
}

TEST(TuneController, AFailedCandidateIsAbandoned) {
  HistoryFixture fixture;
  SimulatedCopy copy(
      2, [](uint64_t) { return 1e6; }, 30);
  copy.progress.history = fixture.start();
  const int64_t run = tuning_history_run_id(*copy.progress.history);
  // Every worker above the first two fails to connect.
  copy.spawn = [&](size_t slot) { copy.tuner->mark_tuning_worker_failed(slot); };
  WorkerTuningPolicy policy = copy.run(2);
  copy.progress.history.reset();
  EXPECT_FALSE(copy.scheduler.stopped);
  // The failed candidate of 4 falls back to 2 without stopping the copy, unlike the failed active
  // worker above.
  EXPECT_EQ(policy.active, 2u);
  auto decisions = fixture.data_of(run, "decision");
  bool abandoned = false;
  for (const auto& d : decisions) {
    if (d.at("reason") == "candidate_setup_failed") {
      abandoned = true;
      EXPECT_EQ(d.at("requested"), 2);
      EXPECT_EQ(d.at("before").at("requested"), 4);
    }
  }
  EXPECT_TRUE(abandoned);
}

}  // namespace
}  // namespace vez
