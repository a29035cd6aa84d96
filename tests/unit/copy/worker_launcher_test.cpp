#include "copy/worker_launcher.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "copy/scheduler.h"
#include "report/progress.h"
#include "session/remote_session.h"
#include "tune/worker_tuner.h"

namespace vez {
namespace {

ScheduledFileRecord file_of_size(uint64_t size) {
  ScheduledFileRecord r;
  r.size = size;
  return r;
}

struct Fixture {
  CopyScheduler scheduler{1, 2};
  std::shared_ptr<ProgressReporter> progress = progress_reporter_new(false, false, std::nullopt);
  CopyWorkerOptions options;

  CopyWorkerLaunch launch(std::function<Result<WorkerSessionPair>()> open) {
    CopyWorkerLaunch l;
    l.scheduler = &scheduler;
    l.progress = progress;
    l.options = &options;
    l.open_sessions = std::move(open);
    return l;
  }
};

TEST(WorkerLauncherTest, APanickedWorkerStopsTheSchedulerSoNobodyWaitsForItsClaims) {
  Fixture f;
  f.scheduler.register_file(file_of_size(10), nullptr);
  f.scheduler.mark_scan_done();
  // The claim a worker held when it panicked: another worker waits for it.
  ASSERT_TRUE(std::holds_alternative<WholeFileItem>(f.scheduler.next_work()));
  auto waiting = std::async(std::launch::async, [&] { return f.scheduler.next_work(); });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  CopyWorkerLauncher launcher(
      f.launch([]() -> Result<WorkerSessionPair> { throw std::runtime_error("boom"); }));
  launcher.spawn(0);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<DoneItem>(waiting.get()));
  launcher.join_all();
  EXPECT_EQ(f.progress->errors.load(), 1u);
  EXPECT_TRUE(f.scheduler.is_stopped());
  EXPECT_TRUE(launcher.stopped_by_panic());  // partial, not aborted
}

TEST(WorkerLauncherTest, AWorkerThatFailsStopsTheCopy) {
  Fixture f;
  f.scheduler.register_file(file_of_size(10), nullptr);
  f.scheduler.mark_scan_done();
  CopyWorkerLauncher launcher(
      f.launch([]() -> Result<WorkerSessionPair> { return fail("open source session"); }));
  launcher.spawn(0);
  launcher.spawn(1);
  launcher.join_all();
  EXPECT_EQ(f.progress->errors.load(), 2u);
  EXPECT_TRUE(f.scheduler.is_stopped());
  EXPECT_FALSE(launcher.stopped_by_panic());
}

TEST(WorkerLauncherTest, TheTuneControllerOfAFinishedCopyIsJoinedWithItsOutcome) {
  Fixture f;
  f.scheduler.mark_scan_done();
  auto tuner = new_worker_tuner(2);
  CopyWorkerLaunch l =
      f.launch([]() -> Result<WorkerSessionPair> { return fail("no sessions in this test"); });
  l.tuner = tuner;
  CopyWorkerLauncher launcher(std::move(l));
  launcher.start_tune_controller(new_worker_tuning_policy(2, 1, 4));
  launcher.join_all();
  ASSERT_TRUE(launcher.tuned().has_value());
  EXPECT_EQ(launcher.tuned()->recommended, 2u);
  EXPECT_EQ(f.progress->errors.load(), 0u);
  EXPECT_FALSE(f.scheduler.is_stopped());
}

}  // namespace
}  // namespace vez
