/*
 * Tests the S3 admission layer: a shared tuning state that hands out request slots and moves its
 * request limit from measured throughput, the planners that size small-upload capacity, part sizes
 * and parts per object, and the object-concurrency controller that searches between a starting and
 * a largest window. Every state is built by state(), which gives each one its own latency cell and
 * an optional hand-driven clock. window() drives the tuner by holding every slot, optionally
 * forcing one extra waiter so the state reports saturation, then advancing the clock 300 ms and
 * recording completions, after which the tests read the limit. Controller tests feed adapt() fixed
 * counts directly.
 */
#include "s3/admission.h"

#include <gtest/gtest.h>

#include "base/byte_units.h"
#include "platform/threads.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Hand-driven time source starting an hour past a default S3Instant; fn() captures this by
// pointer, so the Clock must outlive any state using it, and advance() is seen by that state at
// once.
struct Clock {
  S3Instant now = S3Instant{} + std::chrono::hours(1);
  S3Clock fn() {
    return [this] { return now; };
  }
  void advance(std::chrono::milliseconds d) { now += d; }
};

// Both callbacks always succeed with the fixed soft and open counts, so capacity planning gives
// the same answer on every run.
S3DescriptorQuery descriptors(uint64_t soft, uint64_t open) {
  return {[soft]() -> Result<uint64_t> { return soft; }, [open]() -> Result<uint64_t> { return open; }};
}

// A latency of all ones means nothing was measured; the tests contrast it with a measured
// 60,000,000 ns (60 ms). An empty clock is passed through for tests that never move time.
std::shared_ptr<S3TuningState> state(S3AdmissionSettings s = {}, uint64_t latency_ns = ~uint64_t{0},
                                     S3Clock clock = {}) {
  return std::make_shared<S3TuningState>(s, std::make_shared<std::atomic<uint64_t>>(latency_ns), clock);
}

// A default state starts at 64 under a ceiling of 256 in automatic mode. A fixed requests value
// turns automation off, so neither a request plan nor a larger object concurrency moves it. A
// request cap lowers limit and ceiling together, and a plan with ceiling 0 is raised to 1, after
// which the object-concurrency ceiling reads 2.
TEST(S3RequestSlots, InitialLimitsAndCaps) {
  auto plain = state();
  EXPECT_EQ(plain->snapshot().limit, 64u);
  EXPECT_EQ(plain->snapshot().ceiling, 256u);
  EXPECT_TRUE(plain->snapshot().automatic);
  auto fixed = state({.requests = 10});
  EXPECT_EQ(fixed->snapshot().limit, 10u);
  EXPECT_FALSE(fixed->snapshot().automatic);
  fixed->set_request_plan(true, 256, 64);
  EXPECT_EQ(fixed->current_limit(), 10u);
  fixed->set_object_concurrency(99);
  EXPECT_EQ(fixed->current_limit(), 10u);
  auto capped = state({.request_cap = 40});
  EXPECT_EQ(capped->snapshot().limit, 40u);
  EXPECT_EQ(capped->snapshot().ceiling, 40u);
  auto zero = state();
  zero->set_request_plan(false, 0, 64);
  EXPECT_EQ(zero->snapshot().ceiling, 1u);
  EXPECT_EQ(zero->current_limit(), 1u);
  EXPECT_EQ(zero->object_concurrency_ceiling(), 2u);
}

// With ceiling 256 and start 64, the limit jumps to the ceiling only when latency was measured and
// high; unknown latency stays at 64, and so does an upload to an endpoint that outside_provider()
// matches. The last three lines show that match needs a dot before the host suffix and that an
// unparsable endpoint never matches.
TEST(S3RequestSlots, JumpOnlyWithMeasuredHighLatency) {
  auto unknown = state();
  unknown->set_request_plan(true, 256, 64);
  EXPECT_EQ(unknown->current_limit(), 64u);
  auto slow = state({}, 60000000);
  slow->set_request_plan(true, 256, 64);
  EXPECT_EQ(slow->current_limit(), 256u);
  auto tigris = state({.direction = S3CopyDirection::kUpload, .endpoint = "https://fly.storage.tigris.dev"},
                      60000000);
  EXPECT_TRUE(tigris->outside_provider());
  tigris->set_request_plan(true, 256, 64);
  EXPECT_EQ(tigris->current_limit(), 64u);
  EXPECT_FALSE(state({.endpoint = "not a url"})->outside_provider());
  EXPECT_TRUE(state({.endpoint = "https://x.tigris.dev"})->outside_provider());
  EXPECT_FALSE(state({.endpoint = "https://xtigris.dev"})->outside_provider());
}

// With one slot a second acquire blocks. Polling until the state flags saturation proves the
// waiter is inside acquire_slot before checking it has not returned; releasing the first slot lets
// it finish, leaving nothing in flight.
TEST(S3RequestSlots, FullLimitWaitsAndMarksSaturated) {
  auto s = state({.requests = 1});
  S3RequestSlot first = s->acquire_slot();
  std::atomic<bool> got{false};
  vez::testing::TestThread waiter([&] {
    S3RequestSlot second = s->acquire_slot();
    got = true;
  });
  while (!s->snapshot().saturated) platform::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(got.load());
  first.release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(s->snapshot().in_flight, 0u);
}

// One evaluated window: `completions` requests of `bytes` over 300 ms.
void window(S3TuningState& s, Clock& clock, uint64_t completions, uint64_t bytes, bool saturate) {
  std::vector<S3RequestSlot> held;
  // The limit is read once up front; acquiring past it would block this thread.
  uint64_t limit = s.current_limit();
  for (uint64_t i = 0; i < limit; ++i) held.push_back(s.acquire_slot());
  // The extra acquire blocks until saturation is recorded; destroying one held slot frees room for
  // it so the thread can be joined.
  if (saturate) {
    vez::testing::TestThread t([&] { S3RequestSlot extra = s.acquire_slot(); });
    while (!s.snapshot().saturated) platform::sleep_for(std::chrono::microseconds(200));
    held.pop_back();
    t.join();
  }
  held.clear();
  // Time moves only after every slot is back, so the completions below fall into a 300 ms window.
  clock.advance(std::chrono::milliseconds(300));
  for (uint64_t i = 0; i < completions; ++i) s.record_bytes_transferred(bytes);
}

// Throughput doubles each window (64×1000 then 128×2000 bytes per 300 ms), so the limit grows
// 64→128→256 and stops at the ceiling. The third window is measured at 256 without settling, and
// 128 is kept as the step it grew from.
TEST(S3RequestTuner, GrowsWhileItPaysUpToTheCeiling) {
  Clock clock;
  auto s = state({}, ~uint64_t{0}, clock.fn());
  window(*s, clock, 64, 1000, true);
  EXPECT_EQ(s->current_limit(), 128u);
  window(*s, clock, 128, 2000, true);
  EXPECT_EQ(s->current_limit(), 256u);
  window(*s, clock, 256, 4000, true);
  EXPECT_EQ(s->current_limit(), 256u);
  EXPECT_FALSE(s->snapshot().settled);
  EXPECT_TRUE(s->measurement_at(256).has_value());
  EXPECT_EQ(s->request_grown_from(), 128u);
}

// The probe at 256 delivers 256×100 bytes, far below 128×2000, so it is rejected.
TEST(S3RequestTuner, RejectedProbeSettlesBack) {
  Clock clock;
  auto s = state({}, ~uint64_t{0}, clock.fn());
  window(*s, clock, 64, 1000, true);
  window(*s, clock, 128, 2000, true);
  ASSERT_EQ(s->current_limit(), 256u);
  window(*s, clock, 256, 100, true);  // throughput fell: rejected
  // Rejection returns to 128, settles the state and remembers 256 as the failed probe; freezing
  // with the higher cap of 500 keeps 128.
  EXPECT_EQ(s->current_limit(), 128u);
  EXPECT_TRUE(s->snapshot().settled);
  EXPECT_EQ(s->failed_request_probe(), 256u);
  EXPECT_FALSE(s->request_tuning_improved());
  EXPECT_EQ(s->freeze_request_limit(500), 128u);
}

// 15 completions are too few to be measured even after ten more seconds. A full but unsaturated
// window is measured yet does not grow, and freezing then applies the lower cap of 32. A fixed
// limit of 8 ignores even a saturated, productive window.
TEST(S3RequestTuner, SmallOrUnsaturatedWindowsNeverGrow) {
  Clock clock;
  auto s = state({}, ~uint64_t{0}, clock.fn());
  window(*s, clock, 15, 1000, true);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(s->current_limit(), 64u);
  EXPECT_FALSE(s->measurement_at(64).has_value());
  s = state({}, ~uint64_t{0}, clock.fn());
  window(*s, clock, 64, 1000, false);
  EXPECT_EQ(s->current_limit(), 64u);
  EXPECT_TRUE(s->measurement_at(64).has_value());
  EXPECT_EQ(s->freeze_request_limit(32), 32u);
  auto fixed = state({.requests = 8}, ~uint64_t{0}, clock.fn());
  window(*fixed, clock, 64, 1000, true);
  EXPECT_EQ(fixed->current_limit(), 8u);
}

TEST(S3RequestTuner, FreezingWaitsForARunningProbe) {
  Clock clock;
  auto s = state({}, ~uint64_t{0}, clock.fn());
  window(*s, clock, 64, 1000, true);
  ASSERT_EQ(s->current_limit(), 128u);
  // While the probe at 128 awaits its verdict, freezing gives no value and the state stays
  // unsettled.
  EXPECT_FALSE(s->freeze_request_limit(10).has_value());
  EXPECT_FALSE(s->snapshot().settled);
}

// 10,000 objects of 100 bytes with counts 10240 and 100 give a largest window of 2519 and a start
// of 256, leaving the request ceiling at 256 and the limit at 64. A fixed object count of 3000,
// above 2519, is an error. The descriptor-capacity checks show a failure when too few remain, 256
// for 1 MiB, and 4096 for zero bytes with a large soft count.
TEST(S3BatchPlan, SmallUploadCapacity) {
  auto s = state({.direction = S3CopyDirection::kUpload});
  std::vector<uint64_t> sizes(10000, 100);
  auto plan = plan_s3_small_upload_capacity(s, sizes, descriptors(10240, 100));
  ASSERT_OK(plan);
  EXPECT_TRUE(plan->enabled);
  EXPECT_EQ(plan->starting_window, 256u);
  EXPECT_EQ(plan->largest_window, 2519u);
  EXPECT_EQ(s->snapshot().ceiling, 256u);
  EXPECT_EQ(s->current_limit(), 64u);
  auto fixed = state({.direction = S3CopyDirection::kUpload, .objects = 3000});
  EXPECT_ERROR_TEXT(plan_s3_small_upload_capacity(fixed, sizes, descriptors(10240, 100)),
                    "s3-objects exceeds the available small-upload capacity (2519); lower it or "
                    "increase the open-file limit");
  EXPECT_ERROR_TEXT(s3_descriptor_capacity(1, descriptors(100, 40)),
                    "insufficient file descriptors for S3 objects; raise the open-file limit or "
                    "reduce source selectors");
  EXPECT_EQ(*s3_descriptor_capacity(kMiB, descriptors(10000, 100)), 256u);
  EXPECT_EQ(*s3_descriptor_capacity(0, descriptors(1000000, 0)), 4096u);
}

// Two 20 GiB downloads use 8 MiB parts and are not batched, starting at 32; no files give a
// disabled plan with window 1, and a dry run also disables it. Server copy uses 5 GiB parts and
// 256 parts per object, upload 64, a download with 1 ms measured latency 4, and an explicit 9 is
// cut to its cap of 3.
TEST(S3BatchPlan, LargeDownloadsAndEdges) {
  auto s = state({.direction = S3CopyDirection::kDownload});
  std::vector<uint64_t> two(2, 21474836480ull);
  EXPECT_EQ(s3_batch_part_size(*s, two[0]), 8 * kMiB);
  auto plan = plan_s3_small_upload_capacity(s, two, descriptors(10240, 100));
  ASSERT_OK(plan);
  EXPECT_FALSE(plan->enabled);
  EXPECT_EQ(plan->starting_window, 32u);
  auto empty = plan_s3_small_upload_capacity(s, {}, descriptors(10240, 100));
  ASSERT_OK(empty);
  EXPECT_FALSE(empty->enabled);
  EXPECT_EQ(empty->starting_window, 1u);
  auto dry = state({.direction = S3CopyDirection::kUpload, .dry_run = true});
  EXPECT_FALSE(plan_s3_small_upload_capacity(dry, std::vector<uint64_t>(1000, 10), descriptors(10240, 100))
                   ->enabled);
  auto server = state({.direction = S3CopyDirection::kServerCopy});
  EXPECT_EQ(s3_batch_part_size(*server, 1), 5368709120ull);
  EXPECT_EQ(s3_parts_per_object(*server), 256u);
  EXPECT_EQ(s3_parts_per_object(*state({.direction = S3CopyDirection::kUpload})), 64u);
  EXPECT_EQ(s3_parts_per_object(*state({.direction = S3CopyDirection::kDownload}, 1000000)), 4u);
  EXPECT_EQ(s3_parts_per_object(*state({.parts_per_object = 9, .parts_per_object_cap = 3})), 3u);
}

// Only the two window bounds are set; high latency and a tuning state stay off unless a test sets
// them.
S3AdmissionPlan controller_plan(uint64_t start, uint64_t largest) {
  S3AdmissionPlan plan;
  plan.enabled = true;
  plan.starting_window = start;
  plan.largest_window = largest;
  return plan;
}

TEST(S3ObjectController, ProbeFrom32To48FailsBackTo32) {
  // High latency starts the search upward; with a largest window of 64
  // the upward midpoint from 32 is min((32 + 65) / 2, 64, 64) = 48.
  auto tick = std::chrono::milliseconds(250);
  S3AdmissionPlan up = controller_plan(32, 64);
  up.high_latency = true;
  auto u = S3ObjectConcurrencyController::create(up, 100000);
  ASSERT_TRUE(u);
  // The first two evaluations keep 32; the third moves to 48 and starts a probe.
  EXPECT_EQ(u->adapt(32, 100, 0, 1000, 1, tick), 32u);
  EXPECT_EQ(u->adapt(32, 100, 0, 1000, 1, tick), 32u);
  EXPECT_EQ(u->adapt(32, 100, 0, 1000, 1, tick), 48u);
  ASSERT_TRUE(u->probing());
  // The window changed: the next evaluation only clears restart, the one
  // after keeps a sample, the third decides; activity did not improve.
  u->add_fresh_completions(100);
  EXPECT_EQ(u->adapt(48, 90, 0, 1000, 1, tick), 48u);
  EXPECT_EQ(u->adapt(48, 90, 0, 1000, 1, tick), 48u);
  uint64_t evaluations = u->evaluations();
  // Activity falling from 100 to 90 rejects the probe: the window returns to 32, 48 becomes the
  // upper bracket, the search turns downward, and upward moves wait 16 evaluations past this one.
  EXPECT_EQ(u->adapt(48, 90, 0, 1000, 1, tick), 32u);
  EXPECT_FALSE(u->probing());
  EXPECT_EQ(u->upper_bracket(), 48u);
  EXPECT_FALSE(u->upward());
  EXPECT_EQ(u->hold(), 1u);
  EXPECT_EQ(u->next_allowed_up(), evaluations + 1 + 16);
}

TEST(S3ObjectController, QuietCases) {
  auto tick = std::chrono::milliseconds(250);
  // With both bounds at 1 there is nowhere to move, so twenty evaluations all keep 1.
  auto one = S3ObjectConcurrencyController::create(controller_plan(1, 1), 100);
  ASSERT_TRUE(one);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(one->adapt(1, 100, 0, 1000, 1, tick), 1u);
  auto c = S3ObjectConcurrencyController::create(controller_plan(32, 256), 100000);
  c->adapt(32, 100, 0, 10, 1, tick);
  c->adapt(32, 100, 0, 10, 1, tick);
  // Fewer queued objects than twice the window: no move.
  EXPECT_EQ(c->adapt(32, 100, 0, 63, 1, tick), 32u);
  EXPECT_FALSE(c->probing());
  // All activity carried over from earlier windows: no evaluation.
  uint64_t before = c->evaluations();
  EXPECT_EQ(c->adapt(32, 50, 60, 1000, 1, tick), 32u);
  EXPECT_EQ(c->evaluations(), before);
  // A disabled plan gives no controller.
  EXPECT_FALSE(S3ObjectConcurrencyController::create(S3AdmissionPlan{}, 100));
}

TEST(S3ObjectController, WaitsForTheRequestTuner) {
  Clock clock;
  auto s = state({}, ~uint64_t{0}, clock.fn());
  window(*s, clock, 64, 1000, true);  // a probe at 128 is running
  S3AdmissionPlan plan = controller_plan(256, 2519);
  plan.tuning = s;
  // Creation fails while the tuning state has a probe running; with a fresh state and a start of
  // 32 it succeeds at that window.
  EXPECT_FALSE(S3ObjectConcurrencyController::create(plan, 10000));
  plan.starting_window = 32;
  auto settled = state({}, ~uint64_t{0}, clock.fn());
  plan.tuning = settled;
  auto c = S3ObjectConcurrencyController::create(plan, 10000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->window(), 32u);
}

}  // namespace
}  // namespace vez
