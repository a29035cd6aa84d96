/*
 * Tests the thread helpers: starting named threads, joining, detaching, reporting exceptions that
 * escape a thread body, sharing work across runners, sleeping, thread ids, and mutex and condition
 * waits. The PanicLines fixture installs a reporter that appends each panic line to a static
 * vector under a static mutex. Tests read those lines through taken() and compare them whole.
 * TearDown passes nullptr to restore the default reporter. Tests that clear lines() themselves do
 * so before starting threads, because reports arrive from worker threads.
 */
#include "platform/threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "testing/test_util.h"

namespace vez::platform {
namespace {

// The buffer is zero-filled, so the result is an empty string if nothing is written into it.
std::string current_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Collects panic lines instead of writing them to standard error.
class PanicLines : public ::testing::Test {
 protected:
  // Stale lines from an earlier test are cleared before the reporter is installed. The lambda
  // captures nothing and reaches the shared state only through the static accessors.
  void SetUp() override {
    lines().clear();
    set_panic_reporter([](std::string_view line) {
      MutexLock lock(mu());
      lines().emplace_back(line);
    });
  }
  void TearDown() override { set_panic_reporter(nullptr); }

  static Mutex& mu() {
    static Mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  // Returns a copy made under the lock, so a test compares a snapshot while a reporter thread may
  // still be appending.
  std::vector<std::string> taken() {
    MutexLock lock(mu());
    return lines();
  }
};

// The requested name is 21 bytes, but the thread sees only its first 15. A body that returns
// normally makes join() return true, leaves the handle not joinable, and reports nothing.
TEST_F(PanicLines, BodyRunsOnANamedThread) {
  std::string seen;
  auto thread = start_thread("vez-test-name-is-long", [&] { seen = current_name(); });
  ASSERT_OK(thread);
  EXPECT_TRUE(thread->joinable());
  EXPECT_TRUE(thread->join());
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(seen, "vez-test-name-i");  // cut to 15 bytes
  EXPECT_TRUE(taken().empty());
}

// A std::exception reports its what() text, and any other thrown type reports "unknown exception".
// In both cases join() returns false instead of rethrowing, and exactly one line of the form "vez:
// <name> panicked: <text>" is reported.
TEST_F(PanicLines, EscapedExceptionIsReportedNotThrown) {
  const struct {
    std::function<void()> body;
    std::string line;
  } cases[] = {
      {[] { throw std::runtime_error("disk on fire"); }, "vez: vez-worker panicked: disk on fire"},
      {[] { throw 42; }, "vez: vez-worker panicked: unknown exception"},
  };
  for (const auto& c : cases) {
    lines().clear();
    auto thread = start_thread("vez-worker", c.body);
    ASSERT_OK(thread);
    EXPECT_FALSE(thread->join());
    EXPECT_EQ(taken(), std::vector<std::string>{c.line});
  }
}

// The label takes the place of the thread name in the report. The helper returns true when the
// body returns, and false after reporting a throw.
TEST_F(PanicLines, RunReportingPanicGoesOnAfterTheReport) {
  EXPECT_TRUE(run_reporting_panic("signal subscriber", [] {}));
  EXPECT_FALSE(run_reporting_panic("signal subscriber",
                                   [] { throw std::logic_error("subscriber broke"); }));
  EXPECT_EQ(taken(), std::vector<std::string>{"vez: signal subscriber panicked: subscriber broke"});
}

// The body sleeps 20 ms, so it is still running when the handle leaves scope; done being true
// afterwards shows the destructor waited for it.
TEST_F(PanicLines, DestroyingAJoinableThreadJoinsIt) {
  std::atomic<bool> done{false};
  {
    auto thread = start_thread("vez-test", [&] {
      ::usleep(20000);
      done = true;
    });
    ASSERT_OK(thread);
  }
  EXPECT_TRUE(done.load());
  // Moving a running thread into a joinable one joins the old one first.
  std::atomic<int> ended{0};
  // Only `first` is joined, yet ended reaches 2, so the move-assignment must have joined the
  // thread `first` held before.
  auto first = start_thread("vez-a", [&] { ++ended; });
  auto second = start_thread("vez-b", [&] { ++ended; });
  ASSERT_OK(first);
  ASSERT_OK(second);
  *first = std::move(*second);
  EXPECT_FALSE(second->joinable());
  EXPECT_TRUE(first->join());
  EXPECT_EQ(ended.load(), 2);
}

// Here stderr is redirected into a pipe. The report must still appear after detach(), even though
// nobody joins the thread.
TEST_F(PanicLines, DetachedThreadStillReports) {
  set_panic_reporter(nullptr);
  // The default reporter writes to descriptor 2: read it through a pipe.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The saved copy of stderr is restored after reading, so later test output goes to the real
  // stderr again.
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], 2), 2);
  auto thread = start_thread("vez-detached", [] { throw std::runtime_error("late"); });
  ASSERT_OK(thread);
  thread->detach();
  EXPECT_FALSE(thread->joinable());
  std::string text;
  char buf[128];
  // Reads until the first newline ends the default reporter's line. The write end stays open, so
  // read blocks until the thread writes; a result of 0 or an error stops the loop.
  while (text.find('\n') == std::string::npos) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  // Unlike the captured lines, the default reporter's output ends with a newline.
  EXPECT_EQ(text, "vez: vez-detached panicked: late\n");
}

TEST_F(PanicLines, DetachedStartRunsTheBodyAndReportsItsPanic) {
  Mutex mu;
  CondVar cv;
  std::string seen;
  ASSERT_OK(start_detached_thread("vez-detach-ok", [&] {
    MutexLock lock(mu);
    seen = current_name();
    cv.notify_all();
  }));
  {
    MutexLock lock(mu);
    while (seen.empty()) cv.wait(mu);
  }
  EXPECT_EQ(seen, "vez-detach-ok");
  ASSERT_OK(start_detached_thread("vez-detach-bad", [] { throw std::runtime_error("gone"); }));
  // Without a handle to join, the test polls for the report for up to about 10 seconds (2000 × 5
  // ms).
  for (int i = 0; i < 2000 && taken().empty(); ++i) sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(taken(), std::vector<std::string>{"vez: vez-detach-bad panicked: gone"});
}

// Each runner claims indices from the shared atomic `next` until it passes 100, so every index is
// incremented exactly once however the work splits. `runners` must equal count. The call returns
// false when runners threw, and each throw is reported separately.
TEST_F(PanicLines, RunOnThreadsSharesTheWorkAndReportsEachPanic) {
  const struct {
    size_t count;
    bool panics;
    bool returned;
    size_t lines;
  } cases[] = {
      {0, false, true, 0},  // nothing to run: nothing runs
      {1, false, true, 0},  // the calling thread alone
      {4, false, true, 0},
      {3, true, false, 3},  // every runner panics: each is reported
  };
  for (const auto& c : cases) {
    lines().clear();
    std::atomic<size_t> next{0};
    std::atomic<size_t> runners{0};
    std::vector<int> done(100, 0);
    const bool returned = run_on_threads("vez-share", c.count, [&] {
      ++runners;
      for (size_t i = next++; i < done.size(); i = next++) ++done[i];
      if (c.panics) throw std::runtime_error("share broke");
    });
    EXPECT_EQ(returned, c.returned) << c.count;
    EXPECT_EQ(runners.load(), c.count);
    // With count 0 no index is touched, so no entry equals 1; otherwise all 100 entries do.
    EXPECT_EQ(std::count(done.begin(), done.end(), 1), c.count == 0 ? 0 : 100) << c.count;
    EXPECT_EQ(taken(), std::vector<std::string>(c.lines, "vez: vez-share panicked: share broke"));
  }
}

// A negative duration is expected to return at once. The thread id must stay the same within a
// thread, be positive, and differ between threads.
TEST(ThreadTools, SleepAndThreadIds) {
  const auto start = std::chrono::steady_clock::now();
  sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  sleep_for(std::chrono::nanoseconds(-5));  // nothing to wait for
  yield_thread();
  const int64_t here = current_thread_id();
  EXPECT_EQ(here, current_thread_id());
  int64_t there = here;
  auto thread = start_thread("vez-id", [&] { there = current_thread_id(); });
  ASSERT_OK(thread);
  EXPECT_TRUE(thread->join());
  EXPECT_NE(there, here);
  EXPECT_GT(there, 0);
}

TEST(MutexTest, ConditionWaitsAndTimesOut) {
  Mutex mu;
  CondVar cv;
  int value = 0;
  auto producer = start_thread("vez-producer", [&] {
    MutexLock lock(mu);
    value = 7;
    cv.notify_all();
  });
  ASSERT_OK(producer);
  {
    MutexLock lock(mu);
    while (value == 0) cv.wait(mu);
    EXPECT_EQ(value, 7);
    // Nobody notifies again: the wait ends at its deadline.
    EXPECT_FALSE(cv.wait_for(mu, std::chrono::milliseconds(20)));
    lock.unlock();
    // try_lock succeeds only if lock.unlock() really released the mutex. lock.lock() then
    // re-acquires it, so the guard's destructor releases a held mutex.
    if (mu.try_lock()) {
      mu.unlock();
    } else {
      ADD_FAILURE() << "the mutex stayed held after unlock()";
    }
    lock.lock();
  }
  EXPECT_TRUE(producer->join());
}

}  // namespace
}  // namespace vez::platform
