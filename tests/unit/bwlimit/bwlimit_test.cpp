#include "bwlimit/bwlimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testing/test_util.h"

namespace vez {
namespace {

TEST(ParseBandwidthRate, AcceptedRates) {
  const struct {
    std::string text;
    uint64_t rate;
  } cases[] = {
      {"100", 102400},
      {"1.5M", 1572864},
      {"  2m  ", 2097152},
      {"10kb", 10240},
      {"1KiB", 1024},
      {"0", 0},
      {"0k", 0},
      {"-0", 0},
      {"512b", 1024},
      {"1535b", 1024},
      {"1536b", 2048},
      {"1535B+1", 2048},
      {"1537b-1", 2048},
      {"1g", 1073741824},
      {"1GB", 1000000512},
      {"1.", 1024},
      {".5", 1024},
      {"\xc2\xa0"
       "3K",
       3072},
      {"16000P", 18014398509481984000ull},
      {"+2", 2048},
  };
  for (const auto& c : cases) {
    auto got = parse_bandwidth_rate(c.text);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.rate) << c.text;
  }
}

TEST(ParseBandwidthRate, Refusals) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "empty bandwidth rate"},
      {" \t ", "empty bandwidth rate"},
      {"511b", "bandwidth rate must be 0 or at least 512 bytes/s"},
      {"512b-1", "bandwidth rate must be 0 or at least 512 bytes/s"},
      {"-5", "bandwidth rate must be 0 or at least 512 bytes/s"},
      {"1e3", "bad bandwidth suffix in \"1e3\""},
      {"k", "bad bandwidth rate \"k\""},
      {"+1", "bad bandwidth rate \"+1\""},
      {"5x", "bad bandwidth suffix in \"5x\""},
      {" 5 k ", "bad bandwidth rate \"5 k\""},
      {"1..2", "bad bandwidth rate \"1..2\""},
      {"5kbit", "bad bandwidth suffix in \"5kbit\""},
      {"20000000P", "bandwidth rate is too large: \"20000000P\""},
      {"1\"K", "bad bandwidth rate \"1\\\"K\""},
  };
  for (const auto& c : cases) {
    EXPECT_ERROR_TEXT(parse_bandwidth_rate(c.text), c.message);
  }
}

// A clock that stands still except when a caller sleeps, and records every
// sleep.
class FakeClock final : public PacingClock {
 public:
  explicit FakeClock(uint64_t now) : now_(now) {}
  uint64_t now_nanos() override { return now_; }
  void sleep_until(uint64_t deadline) override { sleeps.push_back(deadline); }
  void set(uint64_t now) { now_ = now; }
  std::vector<uint64_t> sleeps;

 private:
  uint64_t now_;
};

constexpr uint64_t kSecond = 1000000000;

TEST(BandwidthLimiter, ReservationsFollowEachOther) {
  BandwidthLimiter limiter(1024);
  const uint64_t t = 50 * kSecond;
  EXPECT_EQ(limiter.reserve(t, 1024), t);
  EXPECT_EQ(limiter.reserve(t, 1024), t + kSecond);
  EXPECT_EQ(limiter.reserve(t, 512), t + 2 * kSecond);
  // A request arriving later than the schedule starts now: idle time is not
  // credit.
  EXPECT_EQ(limiter.reserve(t + 100 * kSecond, 1024), t + 100 * kSecond);
  EXPECT_EQ(limiter.reserve(t + 100 * kSecond, 1), t + 101 * kSecond);
  // One byte at 1024 B/s is 976562.5 ns, rounded to the nearest nanosecond.
  EXPECT_EQ(limiter.slot_nanos(1), 976563u);
  EXPECT_EQ(limiter.reserve(t + 100 * kSecond, 0), t + 101 * kSecond + 976563);
}

TEST(BandwidthLimiter, PaceAfterWaitsForTheEndOfTheSlot) {
  BandwidthLimiter limiter(1024);
  FakeClock clock(7 * kSecond);
  limiter.pace_after(1024, clock);
  limiter.pace_after(1024, clock);
  EXPECT_EQ(clock.sleeps, (std::vector<uint64_t>{8 * kSecond, 9 * kSecond}));
}

TEST(BandwidthLimiter, PaceBeforeWaitsForTheStartOfTheSlot) {
  BandwidthLimiter limiter(1024);
  FakeClock clock(7 * kSecond);
  limiter.pace_before(1024, clock);  // starts now: no sleep
  limiter.pace_before(1024, clock);
  EXPECT_EQ(clock.sleeps, (std::vector<uint64_t>{8 * kSecond}));
  clock.set(100 * kSecond);
  limiter.pace_before(2048, clock);
  EXPECT_EQ(clock.sleeps.size(), 1u);
}

TEST(BandwidthLimiter, ZeroBytesTouchNothing) {
  BandwidthLimiter limiter(1024);
  FakeClock clock(0);
  limiter.pace_after(0, clock);
  limiter.pace_before(0, clock);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(limiter.reserve(5, 1024), 5u);
}

// The system clock behind a recorder: what the limiter read and asked.
class RecordingSystemClock final : public PacingClock {
 public:
  uint64_t now_nanos() override {
    nows.push_back(system_pacing_clock().now_nanos());
    return nows.back();
  }
  void sleep_until(uint64_t deadline) override {
    sleeps.push_back(deadline);
    system_pacing_clock().sleep_until(deadline);
  }
  std::vector<uint64_t> nows;
  std::vector<uint64_t> sleeps;
};

TEST(BandwidthLimiter, RealClockDoesNotSleepForAnIdleStart) {
  BandwidthLimiter limiter(1u << 30);
  RecordingSystemClock clock;
  limiter.pace_before(4096, clock);  // the first slot starts now
  EXPECT_TRUE(clock.sleeps.empty());
  ASSERT_EQ(clock.nows.size(), 1u);

  // The next byte's slot starts when the first one ends (or now, when that
  // is later) and lasts a nanosecond; the limiter sleeps until its end, and
  // the real clock is past it when the call returns.
  limiter.pace_after(1, clock);
  ASSERT_EQ(clock.nows.size(), 2u);
  const uint64_t start = std::max(clock.nows[1], clock.nows[0] + limiter.slot_nanos(4096));
  const uint64_t end = start + limiter.slot_nanos(1);
  EXPECT_EQ(limiter.slot_nanos(1), 1u);
  EXPECT_EQ(clock.sleeps, std::vector<uint64_t>{end});
  EXPECT_GE(system_pacing_clock().now_nanos(), end);
}

}  // namespace
}  // namespace vez
