/*
 * Tests the shared budget that bounds memory held by decoded collections. DecodeBudget counts used
 * units against a limit. DecodeReservation takes units from it in whole steps (65,536 in these
 * tests) as a decoder charges bytes, and returns them on release, destruction or overwrite.
 * decode_within_budget reruns a decode that failed for lack of budget while units held by others
 * may still come back. A concurrent test checks that used never passes the limit and ends at zero.
 */
#include "wire/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <vector>

#include "platform/threads.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"

namespace vez {
namespace {

constexpr const char* kBudgetError =
    "decoded collection memory budget exhausted; reduce connections or pipeline depth";

TEST(DecodeBudgetTest, OpeningNeedsAWholeStep) {
  DecodeBudget budget;
  // Leaves 32,768 free, less than one step, so opening even 200 bytes fails.
  ASSERT_TRUE(budget.try_reserve(kDecodeBudgetLimit - 32'768));
  auto r = DecodeReservation::open(budget, 200);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), kBudgetError);
  EXPECT_EQ(r.error().kind(), ErrorKind::kDecodeBudget);
  // The refused open reserved nothing. try_reserve and release move used directly, outside any
  // reservation.
  EXPECT_EQ(budget.used(), kDecodeBudgetLimit - 32'768);
  budget.release(kDecodeBudgetLimit - 32'768);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(DecodeBudgetTest, ReservationGrowsInSteps) {
  DecodeBudget budget;
  {
    // Opening with 200 accounts 200 but reserves a whole step of 65,536.
    auto r = DecodeReservation::open(budget, 200);
    ASSERT_OK(r);
    EXPECT_EQ(r->accounted(), 200u);
    EXPECT_EQ(r->reserved(), 65'536u);
    // Charging up to exactly one step needs no new step; one byte more takes a second step of
    // 65,536.
    ASSERT_TRUE(r->charge(65'536 - 200));
    EXPECT_EQ(r->reserved(), 65'536u);
    EXPECT_EQ(budget.used(), 65'536u);
    ASSERT_TRUE(r->charge(1));
    EXPECT_EQ(r->reserved(), 131'072u);
    EXPECT_EQ(budget.used(), 131'072u);
    // 200 + 65,336 + 1 + 200,000 = 265,537 accounted, rounded up to five steps, 327,680.
    ASSERT_TRUE(r->charge(200'000));
    EXPECT_EQ(r->accounted(), 265'537u);
    EXPECT_EQ(r->reserved(), 327'680u);
  }
  // Leaving the scope destroys the reservation, returning every step.
  EXPECT_EQ(budget.used(), 0u);
}

TEST(DecodeBudgetTest, RefusedChargeChangesNothingButItsFlag) {
  // A limit of 200,000 fits three steps (196,608) but not four.
  DecodeBudget budget(200'000);
  auto r = DecodeReservation::open(budget, 0);
  ASSERT_OK(r);
  // 100,000 takes two steps (131,072). A further 100,000 would need four steps (262,144), so it is
  // refused, leaving accounted and used as they were.
  ASSERT_TRUE(r->charge(100'000));
  EXPECT_FALSE(r->charge(100'000));
  EXPECT_TRUE(r->exhausted());
  EXPECT_EQ(r->accounted(), 100'000u);
  EXPECT_EQ(budget.used(), 131'072u);
  // A charge whose total would overflow also fails.
  EXPECT_FALSE(r->charge(UINT64_MAX));
  r->release();
  EXPECT_EQ(budget.used(), 0u);
  // Release is idempotent: a second call returns nothing more.
  r->release();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(DecodeBudgetTest, MovedReservationsReturnOnce) {
  DecodeBudget budget;
  auto a = DecodeReservation::open(budget, 10);
  ASSERT_OK(a);
  // Each move hands the reservation on and leaves the source empty, so one step stays used until
  // the last holder is overwritten.
  DecodeReservation b = std::move(*a);
  DecodeReservation c;
  c = std::move(b);
  EXPECT_EQ(budget.used(), 65'536u);
  c = DecodeReservation();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(DecodeBudgetTest, ConcurrentDecodersNeverPassTheLimitAndEndAtZero) {
  // Sixteen steps shared by 8 threads. Each thread opens, charges up to three times, then either
  // releases explicitly or lets the reservation drop at scope end.
  DecodeBudget budget(16 * kDecodeReservationStep);
  std::atomic<uint64_t> peak{0};
  std::vector<vez::testing::TestThread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 4'000; ++i) {
        auto r = DecodeReservation::open(budget, rng() % 1'000);
        if (!r) continue;
        for (int k = 0; k < 3; ++k) {
          if (!r->charge(rng() % 300'000)) break;
        }
        // Raises peak to the highest used value seen. compare_exchange_weak reloads seen on
        // failure, and the loop stops once another thread stored a higher value.
        uint64_t used = budget.used();
        uint64_t seen = peak.load();
        while (used > seen && !peak.compare_exchange_weak(seen, used)) {
        }
        if (rng() % 2) r->release();
      }
    });
  }
  for (auto& t : threads) t.join();
  // No interleaving let used pass the limit, and every path returned its units.
  EXPECT_LE(peak.load(), budget.limit());
  EXPECT_EQ(budget.used(), 0u);
}

// A reader whose message does not fit while others hold the budget waits
// for them instead of failing; it fails at once when the message could
// never fit, and when nothing comes back within its patience.
TEST(DecodeBudgetTest, DecodeWithinBudgetWaitsOnlyForUnitsOthersHold) {
  // Four steps in all. Opening with kStep + 1 rounds up to two steps, which is what a successful
  // decode returns.
  constexpr uint64_t kStep = kDecodeReservationStep;
  DecodeBudget budget(4 * kStep);
  int attempts = 0;
  // Needs two steps of the budget.
  auto decode = [&]() -> Result<uint64_t> {
    ++attempts;
    VEZ_TRY(DecodeReservation r, DecodeReservation::open(budget, kStep + 1));
    return r.reserved();
  };
  const std::chrono::seconds patience(30);

  // With 3 steps held only one is free, so the first attempt fails. The thread returns them after
  // 200 ms and a later attempt gets two steps.
  ASSERT_TRUE(budget.try_reserve(3 * kStep));  // messages ahead of ours
  vez::testing::TestThread executor([&] {
    platform::sleep_for(std::chrono::milliseconds(200));
    budget.release(3 * kStep);  // executed and dropped
  });
  auto waited = decode_within_budget(budget, patience, decode);
  executor.join();
  ASSERT_OK(waited);
  EXPECT_EQ(*waited, 2 * kStep);
  EXPECT_GE(attempts, 2);
  EXPECT_EQ(budget.used(), 0u);

  ASSERT_TRUE(budget.try_reserve(3 * kStep));
  attempts = 0;
  // Zero patience allows only the first attempt.
  EXPECT_ERROR_TEXT(decode_within_budget(budget, std::chrono::nanoseconds(0), decode),
                    kBudgetError);
  EXPECT_EQ(attempts, 1);
  attempts = 0;
  // Within 50 ms nothing is released, so no retry follows and the single failed attempt's error is
  // returned.
  EXPECT_ERROR_TEXT(decode_within_budget(budget, std::chrono::milliseconds(50), decode),
                    kBudgetError);
  EXPECT_EQ(attempts, 1);  // nothing came back
  budget.release(3 * kStep);

  // The limit is one step and the decode needs two, so no release by others could help. The budget
  // error comes back after three attempts.
  DecodeBudget tiny(kStep);  // the message can never fit
  attempts = 0;
  auto too_big = [&]() -> Result<uint64_t> {
    ++attempts;
    VEZ_TRY(DecodeReservation r, DecodeReservation::open(tiny, 2 * kStep));
    return r.reserved();
  };
  EXPECT_ERROR_TEXT(decode_within_budget(tiny, patience, too_big), kBudgetError);
  EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace vez
