/*
 * Checks ConnectLimiter. The limit starts at 32 and each lower_after_failure halves it with a
 * floor of 4, so 5 gives 4 directly. acquire blocks while in_flight equals the limit; a Slot
 * returns its place on release or destruction, a moved-from Slot holds nothing, and a default
 * Slot's release changes nothing.
 */
#include "platform/threads.h"
#include "session/connect_limiter.h"
#include "testing/test_thread.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace vez {
namespace {

TEST(ConnectLimiter, LimitOnlyFallsAndNeverBelowFour) {
  ConnectLimiter limiter;
  EXPECT_EQ(limiter.limit(), 32u);
  std::vector<unsigned> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(limiter.lower_after_failure());
  EXPECT_EQ(seen, (std::vector<unsigned>{16, 8, 4, 4}));
  ConnectLimiter odd(5);
  EXPECT_EQ(odd.lower_after_failure(), 4u);
}

TEST(ConnectLimiter, StartsBeyondTheLimitWaitForAReleasedSlot) {
  ConnectLimiter limiter(2);
  ConnectLimiter::Slot a = limiter.acquire();
  ConnectLimiter::Slot b = limiter.acquire();
  EXPECT_EQ(limiter.in_flight(), 2u);
  std::atomic<bool> third{false};
  vez::testing::TestThread waiter([&] {
    ConnectLimiter::Slot c = limiter.acquire();
    third = true;
  });
  // The waiter cannot pass while both slots are held ...
  for (int i = 0; i < 20 && !third; ++i) platform::yield_thread();
  EXPECT_FALSE(third.load());
  // ... and passes as soon as one is released.
  a.release();
  waiter.join();
  EXPECT_TRUE(third.load());
  EXPECT_EQ(limiter.in_flight(), 1u);
  {
    ConnectLimiter::Slot moved = std::move(b);
    EXPECT_FALSE(b.held());
    EXPECT_TRUE(moved.held());
  }
  EXPECT_EQ(limiter.in_flight(), 0u);
  ConnectLimiter::Slot none;
  none.release();
  EXPECT_EQ(limiter.in_flight(), 0u);
}

}  // namespace
}  // namespace vez
