/*
 * Exercises WorkerTuner, which keeps a state per worker slot (absent, warming, ready, failed,
 * released), a target count and a peak ceiling, and gates each slot on admission. The tests drive
 * the slot marks directly and check the target and ceiling arithmetic and the time-to-ready
 * maximum. They also check admission against a FakeScheduler with a second thread raising the
 * target, recording of slot changes once a history is attached, and the processor-based default
 * limit.
 */
#include "tune/worker_tuner.h"

#include <gtest/gtest.h>

#include "history_test_util.h"
#include "platform/threads.h"
#include "testing/test_thread.h"

namespace vez {
namespace {

using testing::FakeClock;
using testing::FakeScheduler;
using testing::HistoryFixture;

TEST(WorkerTuner, ReadinessAndFailureQueries) {
  auto tuner = new_worker_tuner(4);
  EXPECT_EQ(tuner->target(), 4u);
  EXPECT_EQ(tuner->peak_target(), 4u);
  // The queries look at slots below their argument: nothing lies below 0, so all are ready, and
  // ready(2) covers exactly slots 0 and 1.
  EXPECT_TRUE(tuner->tuning_workers_all_ready(0));
  tuner->mark_tuning_worker_ready(0);
  tuner->mark_tuning_worker_ready(1);
  EXPECT_TRUE(tuner->tuning_workers_all_ready(2));
  EXPECT_FALSE(tuner->tuning_workers_all_ready(3));  // only two slots exist
  EXPECT_FALSE(tuner->tuning_worker_failed(5));
  EXPECT_FALSE(tuner->tuning_worker_failed(0));
  tuner->mark_tuning_worker_failed(1);
  // failed(5) includes the failed slot 1, while failed(1) stops before it.
  EXPECT_TRUE(tuner->tuning_worker_failed(5));
  EXPECT_FALSE(tuner->tuning_worker_failed(1));
  WorkerStateCounts counts = tuner->count_tuning_worker_states();
  EXPECT_EQ(counts.ready, 1u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.warming, 0u);
}

TEST(WorkerTuner, TargetsAndCeilings) {
  auto tuner = new_worker_tuner(2);
  // The peak follows the highest target set; lowering the target to 4 leaves the peak at 8.
  tuner->set_tuned_worker_target(8);
  EXPECT_EQ(tuner->peak_target(), 8u);
  tuner->set_tuned_worker_target(4);
  EXPECT_EQ(tuner->target(), 4u);
  EXPECT_EQ(tuner->peak_target(), 8u);
  // The ceiling can fall, but never below the target.
  tuner->raise_tuning_worker_ceiling(2);
  EXPECT_EQ(tuner->peak_target(), 4u);
  tuner->raise_tuning_worker_ceiling(6);
  EXPECT_EQ(tuner->peak_target(), 6u);
  // New limits with a minimum of 3 and no release cap pull the peak down, but only to the current
  // target 4.
  tuner->set_tuning_worker_limits(3, SIZE_MAX);
  EXPECT_EQ(tuner->peak_target(), 4u);
}

TEST(WorkerTuner, BeginWarmingRevivesOnlyAbsentSlots) {
  auto tuner = new_worker_tuner(4);
  tuner->mark_tuning_worker_ready(0);
  tuner->mark_tuning_worker_failed(1);
  tuner->mark_tuning_worker_absent(2);
  // Slots 2 and 3 count as absent (3 was never touched), so only they start warming; ready 0 and
  // failed 1 keep their states.
  EXPECT_EQ(tuner->begin_warming_tuning_workers(4), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(tuner->slot_state(1), WorkerSlotState::kFailed);
  EXPECT_EQ(tuner->slot_state(3), WorkerSlotState::kWarming);
  // No slot below 4 is absent any more, so a second call starts nothing.
  EXPECT_TRUE(tuner->begin_warming_tuning_workers(4).empty());
  tuner->reset_failed_tuning_workers_from(1);
  EXPECT_EQ(tuner->slot_state(1), WorkerSlotState::kAbsent);
}

TEST(WorkerTuner, TimeToReadyCoversEveryAttempt) {
  auto tuner = new_worker_tuner(2);
  tuner->mark_tuning_worker_ready(0);  // never warmed: no timing
  EXPECT_EQ(tuner->max_time_to_ready_us(), 0u);
  tuner->mark_tuning_worker_warming(1);
  platform::sleep_for(std::chrono::milliseconds(20));
  tuner->mark_tuning_worker_warming(1);  // a retry keeps the first start
  tuner->mark_tuning_worker_ready(1);
  // Timing runs from the first warming mark, so the 20 ms sleep is included.
  EXPECT_GE(tuner->max_time_to_ready_us(), 20000u);
  const uint64_t first = tuner->max_time_to_ready_us();
  tuner->mark_tuning_worker_warming(1);
  tuner->mark_tuning_worker_ready(1);  // quicker: the maximum stays
  EXPECT_EQ(tuner->max_time_to_ready_us(), first);
}

TEST(WorkerTuner, AdmissionReleasesOnceTheCopyIsOver) {
  FakeClock clock;
  FakeScheduler scheduler(clock);
  auto tuner = new_worker_tuner(4);
  // Slot 3 lies below the target 4, so it is admitted at once.
  EXPECT_TRUE(tuner->wait_for_worker_admission(3, scheduler));
  scheduler.finished = true;
  // A finished copy refuses admission and marks the slot released.
  EXPECT_FALSE(tuner->wait_for_worker_admission(5, scheduler));
  EXPECT_EQ(tuner->slot_state(5), WorkerSlotState::kReleased);
  scheduler.finished = false;
  scheduler.stopped = true;
  EXPECT_FALSE(tuner->wait_for_worker_admission(4, scheduler));
}

TEST(WorkerTuner, AdmissionWaitsForTheTargetOrTheReleaseLimit) {
  FakeClock clock;
  FakeScheduler scheduler(clock);
  auto tuner = new_worker_tuner(2);
  // Slot 2 equals the target 2, so admission blocks until this thread lifts the target to 3 after
  // 50 ms.
  vez::testing::TestThread raise([&] {
    platform::sleep_for(std::chrono::milliseconds(50));
    tuner->set_tuned_worker_target(3);
  });
  EXPECT_TRUE(tuner->wait_for_worker_admission(2, scheduler));
  raise.join();
  // A slot at or above the release limit gives up instead of waiting.
  tuner->set_tuning_worker_limits(4, 4);
  EXPECT_FALSE(tuner->wait_for_worker_admission(4, scheduler));
  EXPECT_EQ(tuner->slot_state(4), WorkerSlotState::kReleased);
}

TEST(WorkerTuner, RecordsSlotChangesOnlyWithAHistory) {
  HistoryFixture fixture;
  auto tuner = new_worker_tuner(3);
  tuner->mark_tuning_worker_warming(0);  // no history yet: nothing recorded
  auto first = fixture.start();
  // Two runs exist so the test can show that events go only to the history attached first.
  auto second = fixture.start();
  ASSERT_TRUE(first && second);
  const int64_t run = tuning_history_run_id(*first);
  const int64_t other = tuning_history_run_id(*second);
  tuner->attach_tuning_history(first);
  tuner->attach_tuning_history(second);  // dropped: the first stays
  // Slot 0 was already warming before the history arrived, so only slot 1 starts, and the earlier
  // mark on slot 0 never appears among the events.
  EXPECT_EQ(tuner->begin_warming_tuning_workers(2), std::vector<size_t>{1});
  tuner->mark_tuning_worker_ready(1);
  tuner->mark_tuning_worker_failed(0);
  tuner->mark_tuning_worker_absent(0);
  FakeClock clock;
  FakeScheduler scheduler(clock);
  scheduler.finished = true;
  tuner->wait_for_worker_admission(7, scheduler);  // released: no event
  first.reset();
  second.reset();
  // Every holder of the history, the tuner included, is released before the events are read.
  tuner.reset();

  std::vector<nlohmann::json> workers = fixture.data_of(run, "worker");
  const std::vector<nlohmann::json> want = {
      {{"active", 3}, {"state", "warming"}, {"worker", 1}},
      {{"active", 3}, {"state", "ready"}, {"worker", 1}},
      {{"active", 3}, {"state", "failed"}, {"worker", 0}},
      {{"active", 3}, {"state", "absent"}, {"worker", 0}},
  };
  EXPECT_EQ(workers, want);
  EXPECT_TRUE(fixture.data_of(other, "worker").empty());
}

TEST(WorkerTuner, DefaultWorkerLimit) {
  // One or two processors give 16; any other count, including 0 and the -1 that sysconf returns on
  // failure, gives 32.
  EXPECT_EQ(copy_worker_limit_for_processors(1), 16u);
  EXPECT_EQ(copy_worker_limit_for_processors(2), 16u);
  EXPECT_EQ(copy_worker_limit_for_processors(3), 32u);
  EXPECT_EQ(copy_worker_limit_for_processors(64), 32u);
  EXPECT_EQ(copy_worker_limit_for_processors(0), 32u);
  EXPECT_EQ(copy_worker_limit_for_processors(-1), 32u);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(default_copy_worker_limit(), copy_worker_limit_for_processors(online));
}

}  // namespace
}  // namespace vez
