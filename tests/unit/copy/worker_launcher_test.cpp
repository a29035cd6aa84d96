/*
 * Tests for the worker launcher. Each test builds a CopyWorkerLaunch from a Fixture: a scheduler
 * holding one registered file, a progress reporter whose error count is read back, worker options,
 * a session opener injected in place of real connections, and a sleep hook. The test then spawns
 * workers into slots and joins them. Openers made by failing_opener and never_connects count their
 * calls in a shared int, and RecordedSleeps keeps the pauses a worker asked for. Together these
 * let a test check how many connection attempts were made, how long the worker waited between
 * them, whether the scheduler was stopped, and the exact lines written to stderr.
 */
#include "copy/worker_launcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>
#include <sstream>
#include <stdexcept>

#include "base/mutex.h"
#include "copy/scheduler.h"
#include "report/progress.h"
#include "session/remote_session.h"
#include "testing/output_capture.h"
#include "testing/test_thread.h"
#include "testing/temp_dir.h"
#include "tune/worker_tuner.h"
#include "worker_driver.h"

namespace vez {
namespace {

// Only the size is set; every other field keeps its default, since these tests need one claimable
// file, not a real one.
ScheduledFileRecord launcher_file_of_size(uint64_t size) {
  ScheduledFileRecord r;
  r.size = size;
  return r;
}

// The fields are handed to the launcher by address through launch(), so the Fixture must outlive
// any launcher built from it.
struct Fixture {
  CopyScheduler scheduler{1, 2};
  std::shared_ptr<ProgressReporter> progress = progress_reporter_new(false, false, std::nullopt);
  CopyWorkerOptions options;

  // The launch points at this Fixture's scheduler and options and shares its progress reporter.
  CopyWorkerLaunch launch(std::function<Result<WorkerSessionPair>()> open) {
    CopyWorkerLaunch l;
    l.scheduler = &scheduler;
    l.progress = progress;
    l.options = &options;
    // The launcher passes a bool to every opening, and this wrapper drops it. A test that needs to
    // see it sets open_sessions itself, as the primary-connection test does.
    l.open_sessions = [open = std::move(open)](bool) { return open(); };
    // A no-op, so retry pauses cost no real time; tests that check the pauses swap in
    // RecordedSleeps::hook.
    l.sleep = [](std::chrono::seconds) {};
    return l;
  }

  // One file of 10 bytes, and nothing more to come.
  void one_file() {
    scheduler.register_file(launcher_file_of_size(10), nullptr);
    // After this no more files will be registered, so workers that find nothing left can be told
    // the copy is done.
    scheduler.mark_scan_done();
  }
};

TEST(WorkerLauncherTest, APanickedWorkerStopsTheSchedulerSoNobodyWaitsForItsClaims) {
  Fixture f;
  f.one_file();
  // The claim a worker held when it panicked: another worker waits for it.
  ASSERT_TRUE(std::holds_alternative<WholeFileItem>(f.scheduler.next_work()));
  // A second claim, run in its own task: with the one file held, it blocks until something wakes
  // it.
  vez::testing::TestTask waiting([&] { return f.scheduler.next_work(); });
  // Two hundred milliseconds with no answer shows that the waiter really is blocked before the
  // launcher starts.
  ASSERT_FALSE(waiting.ready_within(std::chrono::milliseconds(200)));

  // The opener throws instead of returning a failed Result; the launcher counts this as a panic.
  CopyWorkerLauncher launcher(
      f.launch([]() -> Result<WorkerSessionPair> { throw std::runtime_error("boom"); }));
  launcher.spawn(0);
  // The bound is generous; the waiter is freed only because the panic stopped the scheduler.
  ASSERT_TRUE(waiting.ready_within(std::chrono::seconds(30)));
  EXPECT_TRUE(std::holds_alternative<DoneItem>(waiting.get()));
  launcher.join_all();
  EXPECT_EQ(f.progress->errors.load(), 1u);
  EXPECT_TRUE(f.scheduler.is_stopped());
  EXPECT_TRUE(launcher.stopped_by_panic());  // partial, not aborted
}

// The opener returns a plain failure here rather than throwing, so the stop is not put down to a
// panic (see the last check).
TEST(WorkerLauncherTest, AWorkerThatFailsStopsTheCopy) {
  Fixture f;
  f.one_file();
  CopyWorkerLauncher launcher(
      f.launch([]() -> Result<WorkerSessionPair> { return fail("open source session"); }));
  launcher.spawn(0);
  launcher.spawn(1);
  launcher.join_all();
  // Each of the two workers reports its own failure, so the count follows the workers, not the
  // single file.
  EXPECT_EQ(f.progress->errors.load(), 2u);
  EXPECT_TRUE(f.scheduler.is_stopped());
  EXPECT_FALSE(launcher.stopped_by_panic());
}

TEST(WorkerLauncherTest, TheTuneControllerOfAFinishedCopyIsJoinedWithItsOutcome) {
  Fixture f;
  // No file is registered and the scan is done, and no worker is spawned, so the failing opener is
  // never called.
  f.scheduler.mark_scan_done();
  auto tuner = new_worker_tuner(2);
  CopyWorkerLaunch l =
      f.launch([]() -> Result<WorkerSessionPair> { return fail("no sessions in this test"); });
  l.tuner = tuner;
  CopyWorkerLauncher launcher(std::move(l));
  launcher.start_tune_controller(new_worker_tuning_policy(2, 1, 4));
  launcher.join_all();
  ASSERT_TRUE(launcher.tuned().has_value());
  // The outcome equals the 2 the tuner was created with, since no worker ran to change it.
  EXPECT_EQ(launcher.tuned()->recommended, 2u);
  EXPECT_EQ(f.progress->errors.load(), 0u);
  // Only the tune controller ran, so there is nothing to count as an error and no reason to stop.
  EXPECT_FALSE(f.scheduler.is_stopped());
}

// The pauses a worker asked for, instead of sleeping.
struct RecordedSleeps {
  Mutex mutex;
  // Worker threads call the hook while the test thread reads, so every access takes the mutex.
  std::vector<int64_t> seconds GUARDED_BY(mutex);
  // The lambda captures this, so a RecordedSleeps must outlive every launcher that was given its
  // hook.
  std::function<void(std::chrono::seconds)> hook() {
    return [this](std::chrono::seconds pause) {
      MutexLock lock(mutex);
      seconds.push_back(pause.count());
    };
  }
  // Returns a copy made under the lock, which can be compared after the workers have ended.
  std::vector<int64_t> taken() {
    MutexLock lock(mutex);
    return seconds;
  }
};

// An opener that fails `failures` times with `error`, then calls `then`.
std::function<Result<WorkerSessionPair>()> failing_opener(
    int failures, std::function<Error()> error, std::function<Result<WorkerSessionPair>()> then,
    std::shared_ptr<int> calls = std::make_shared<int>(0)) {
  // [=] copies the shared_ptr, so every copy of the opener shares one counter. The test is a
  // post-increment: with failures = 2, calls 0 and 1 fail, and call 2 runs then.
  return [=]() -> Result<WorkerSessionPair> {
    if ((*calls)++ < failures) return fail(error());
    return then();
  };
}

// An opener that fails every attempt with `error`.
std::function<Result<WorkerSessionPair>()> never_connects(
    std::function<Error()> error, std::shared_ptr<int> calls = std::make_shared<int>(0)) {
  // A hundred failures is far more than any test here lets a worker try (three at most), so the
  // unreachable branch is never taken.
  return failing_opener(
      100, std::move(error), []() -> Result<WorkerSessionPair> { return fail("unreachable"); },
      std::move(calls));
}

// Starts worker `slot` and waits until every worker has ended.
void run_worker(CopyWorkerLaunch l, size_t slot) {
  // join_all returns only after every worker has ended, so the captured fixtures and counters may
  // be read as soon as this returns.
  CopyWorkerLauncher launcher(std::move(l));
  launcher.spawn(slot);
  launcher.join_all();
}

// When rendered, the context comes before the message, joined by a colon, as the expected stderr
// lines show.
Error ssh_refused() {
  return Error("connection refused").context("start ssh to vz@127.0.0.1");
}

TEST(WorkerLauncherRetryTest, ARequiredWorkerRetriesAfterOneAndTwoSecondsThenFails) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "verbose");
    Fixture f;
    f.options.quiet = quiet;
    f.one_file();
    RecordedSleeps sleeps;
    auto calls = std::make_shared<int>(0);
    CopyWorkerLaunch l = f.launch(never_connects(ssh_refused, calls));
    // With a fixed target of 2, slot 1 lies inside the target, so it is a required worker. Compare
    // slot 1 of the optional-worker test, which lies above a tuned target.
    l.fixed_worker_target = 2;
    l.sleep = sleeps.hook();
    testing::OutputCapture capture(0);
    run_worker(std::move(l), 1);
    // Three attempts in all: the first, then a retry after 1s and another after 2s, as the next
    // check shows.
    EXPECT_EQ(*calls, 3);
    EXPECT_EQ(sleeps.taken(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(f.progress->errors.load(), 1u);
    EXPECT_TRUE(f.scheduler.is_stopped());
    // Quiet mode drops only the retry lines. The final failure is printed either way, and it names
    // no slot number, unlike the retry lines.
    const std::string retries =
        quiet ? ""
              : "vez: worker 1: connection setup failed; retrying in 1s (start ssh to "
                "vz@127.0.0.1: connection refused)\n"
                "vez: worker 1: connection setup failed; retrying in 2s (start ssh to "
                "vz@127.0.0.1: connection refused)\n";
    EXPECT_EQ(capture.take_stderr(),
              retries + "vez: worker: start ssh to vz@127.0.0.1: connection refused\n");
  }
}

TEST(WorkerLauncherRetryTest, FailuresNoRetryMendsEndTheWorkerAtOnce) {
  // A missing helper (the far shell's 127), a helper that cannot run (126,
  // 125) or of another build is not started again.
  auto helper_exit = [](int status) {
    // Builds the error a helper start gives for a given exit status of the far shell, with the
    // same context each time.
    return [status] {
      return Error(fmt::format("exit status: {}", status))
          .context("vzhost: could not start the remote vez");
    };
  };
  // Each case pairs an error factory with the exact text of the one line the worker prints.
  const std::vector<std::pair<std::function<Error()>, std::string>> cases = {
      {[] { return Error("cannot set congestion control bbr", ErrorKind::kTcpCongestion); },
       "cannot set congestion control bbr"},
      {[] { return Error("vzhost: no such root", ErrorKind::kWorkerInitialization); },
       "vzhost: no such root"},
      {helper_exit(127), "vzhost: could not start the remote vez: exit status: 127"},
      {helper_exit(126), "vzhost: could not start the remote vez: exit status: 126"},
      {helper_exit(125), "vzhost: could not start the remote vez: exit status: 125"},
      {[] { return Error("vzhost: build identity mismatch (remote v0, local v1)"); },
       "vzhost: build identity mismatch (remote v0, local v1)"},
  };
  for (const auto& [error, text] : cases) {
    SCOPED_TRACE(text);
    Fixture f;
    f.one_file();
    RecordedSleeps sleeps;
    auto calls = std::make_shared<int>(0);
    CopyWorkerLaunch l = f.launch(never_connects(error, calls));
    l.sleep = sleeps.hook();
    testing::OutputCapture capture(0);
    run_worker(std::move(l), 0);
    // A single attempt and no sleep: these errors end the worker before any retry.
    EXPECT_EQ(*calls, 1);
    EXPECT_TRUE(sleeps.taken().empty());
    EXPECT_EQ(capture.take_stderr(), "vez: worker: " + text + "\n");
  }
  // The far shell's other statuses are retried.
  Fixture f;
  f.one_file();
  // Quiet, so the expected stderr holds only the final line, although three attempts are made.
  f.options.quiet = true;
  auto calls = std::make_shared<int>(0);
  testing::OutputCapture capture(0);
  run_worker(f.launch(never_connects(helper_exit(255), calls)), 0);
  // Status 255 is not on the no-retry list, so the worker makes its full three attempts.
  EXPECT_EQ(*calls, 3);
  EXPECT_EQ(capture.take_stderr(),
            "vez: worker: vzhost: could not start the remote vez: exit status: 255\n");
}

TEST(WorkerLauncherRetryTest, NoRetryOnceTheFarEndHasGone) {
  const std::string gone = "the command-restricted receiver has ended";
  struct Case {
    std::string name;
    bool far_end_alive;
    int calls;
    std::vector<int64_t> sleeps;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The far end lives on: the worker retries as any other.
      {"alive", true, 3, {1, 2},
       "vez: worker: start ssh to vz@127.0.0.1: connection refused\n"},
      // It has ended: nothing can join it again, so the worker fails at
      // once, naming why.
      {"gone", false, 1, {},
       "vez: worker: " + gone + ": start ssh to vz@127.0.0.1: connection refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.options.quiet = true;
    f.one_file();
    RecordedSleeps sleeps;
    auto calls = std::make_shared<int>(0);
    CopyWorkerLaunch l = f.launch(never_connects(ssh_refused, calls));
    l.sleep = sleeps.hook();
    // The callback is asked about the far end. nullopt means it is still alive and the worker
    // retries as usual; a string ends the worker at once, and that string is put in front of the
    // error.
    l.far_end_gone = [&c, &gone]() -> std::optional<std::string> {
      if (c.far_end_alive) return std::nullopt;
      return gone;
    };
    testing::OutputCapture capture(0);
    run_worker(std::move(l), 0);
    EXPECT_EQ(*calls, c.calls);
    EXPECT_EQ(sleeps.taken(), c.sleeps);
    // In both cases the worker fails in the same way; only the number of attempts and the message
    // differ.
    EXPECT_EQ(f.progress->errors.load(), 1u);
    EXPECT_TRUE(f.scheduler.is_stopped());
    EXPECT_EQ(capture.take_stderr(), c.err);
  }
}

TEST(WorkerLauncherRetryTest, AnOptionalWorkerThatCannotConnectEndsQuietly) {
  Fixture f;
  f.one_file();
  auto tuner = new_worker_tuner(1);
  tuner->set_tuned_worker_target(2);
  // The peak becomes 2 and the current target 1, so slot 1 lies above the target but below the
  // peak.
  tuner->set_tuned_worker_target(1);  // slot 1 is below the peak, above the target
  ASSERT_EQ(tuner->peak_target(), 2u);
  RecordedSleeps sleeps;
  CopyWorkerLaunch l = f.launch(never_connects(ssh_refused));
  l.tuner = tuner;
  l.options = &f.options;
  // This is set after launch() has copied the pointer, and it still applies, because the launch
  // holds &f.options rather than a copy.
  f.options.quiet = true;
  l.sleep = sleeps.hook();
  testing::OutputCapture capture(0);
  run_worker(std::move(l), 1);
  // The optional worker still retries after 1s and 2s before it gives up.
  EXPECT_EQ(sleeps.taken(), (std::vector<int64_t>{1, 2}));
  // Giving up is not an error: nothing is counted, the scheduler keeps running, and the slot is
  // marked kFailed in the tuner.
  EXPECT_EQ(f.progress->errors.load(), 0u);
  EXPECT_FALSE(f.scheduler.is_stopped());
  EXPECT_EQ(tuner->slot_state(1), WorkerSlotState::kFailed);
  EXPECT_EQ(capture.take_stderr(), "");
}

TEST(WorkerLauncherRetryTest, AWorkerThatConnectsOnItsThirdAttemptCopiesTheFile) {
  testing::TempDir dir;
  const std::string source = dir.path() + "/src";
  const std::string destination = dir.path() + "/dst";
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
  std::ofstream(source + "/a.txt") << "hello after two failures\n";
  testing::WorkerDriver driver(testing::DriverEndpoint::kInProcess, source, destination);
  driver.add_file("a.txt");
  driver.scheduler().mark_scan_done();
  RecordedSleeps sleeps;
  CopyWorkerLaunch l;
  l.scheduler = &driver.scheduler();
  // The deleter does nothing, because the driver owns the reporter; the driver outlives the
  // launcher, since run_worker joins before it returns.
  l.progress = std::shared_ptr<ProgressReporter>(&driver.progress(), [](ProgressReporter*) {});
  l.options = &driver.options();
  // Two refusals, then a real pair from the driver. The third attempt connects, and the worker
  // copies a.txt.
  l.open_sessions = [open = failing_opener(2, ssh_refused, [&]() -> Result<WorkerSessionPair> {
                       return WorkerSessionPair(driver.open_pair());
                     })](bool) { return open(); };
  l.fixed_worker_target = 2;
  l.sleep = sleeps.hook();
  testing::OutputCapture capture(0);
  run_worker(std::move(l), 1);
  EXPECT_EQ(sleeps.taken(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(driver.progress().errors.load(), 0u);
  std::ifstream copied(destination + "/a.txt");
  std::stringstream text;
  text << copied.rdbuf();
  EXPECT_EQ(text.str(), "hello after two failures\n");
  // Not quiet, so both retry lines appear; there is no final error line, because the worker ended
  // well.
  EXPECT_EQ(capture.take_stderr(),
            "vez: worker 1: connection setup failed; retrying in 1s (start ssh to vz@127.0.0.1: "
            "connection refused)\n"
            "vez: worker 1: connection setup failed; retrying in 2s (start ssh to vz@127.0.0.1: "
            "connection refused)\n");
}

TEST(WorkerLauncherRetryTest, SlotZeroAndATunedSlotOneAreThePrimaryConnections) {
  struct Case {
    bool tuned;
    size_t slot;
    // Under a fixed target of 4, a slot is primary only if it is slot 0. With a tuner, slot 1 is
    // primary too.
    bool primary;  // what every opening of that slot is told
  };
  const Case cases[] = {
      {false, 0, true}, {false, 1, false}, {false, 2, false},
      {true, 0, true},  {true, 1, true},   {true, 2, false},  {true, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tuned " << c.tuned << ", slot " << c.slot);
    Fixture f;
    f.scheduler.mark_scan_done();
    // The opener runs on the worker's thread, so the recorded flags are guarded even though they
    // are read after the join.
    Mutex mutex;
    std::vector<bool> told;
    CopyWorkerLaunch l = f.launch(nullptr);
    l.open_sessions = [&](bool primary) -> Result<WorkerSessionPair> {
      MutexLock lock(mutex);
      told.push_back(primary);
      // Always failing makes a slot try more than once, so the last check covers the flag given on
      // every attempt, not only the first.
      return fail("no sessions in this test");
    };
    if (c.tuned) l.tuner = new_worker_tuner(4);
    l.fixed_worker_target = 4;
    testing::OutputCapture capture(0);
    run_worker(std::move(l), c.slot);
    MutexLock lock(mutex);
    ASSERT_FALSE(told.empty());
    // Every opening of the slot must have been given the same flag.
    EXPECT_EQ(told, std::vector<bool>(told.size(), c.primary));
  }
}

}  // namespace
}  // namespace vez
