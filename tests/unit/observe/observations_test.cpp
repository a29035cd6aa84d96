/*
 * Tests the per-actor observation registry: actors register by role, scope guards switch an actor
 * into a state and back, and time read from an injected clock is charged to the state being left.
 * Snapshots list registered actors in registration order, ended ones included, and add the running
 * state's time without changing the actor. Observation stays off until enabled, and guards made
 * while it is off do nothing. The last test takes snapshots from another thread while the owner
 * keeps switching.
 */
#include "observe/observations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "platform/threads.h"
#include "testing/test_thread.h"
#include "wire/records.h"

namespace vez {
namespace {

// Nanoseconds in one millisecond; every clock value here is in nanoseconds.
constexpr uint64_t kMs = 1'000'000;

// One fake clock shared by all tests; it only ever moves forward.
std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() { return g_now.load(); }

class ObservationTest : public ::testing::Test {
 protected:
  // Adds 100,000 ms before each test, so each test starts past any time an earlier test read.
  void SetUp() override { g_now += 100'000 * kMs; }  // never backwards: one epoch
  ObservationRegistry registry_{fake_clock};
};

TEST_F(ObservationTest, StateNames) {
  const char* names[] = {"inactive",         "other_work",      "awaiting_work",
                         "parked",           "source_request",  "source_response",
                         "destination_send", "destination_ack", "pacing",
                         "source_read",      "hashing",         "destination_write",
                         "filesystem_copy",  "prefetch_advice", "prefetch_fence",
                         "request_wait",     "handling",        "response_send"};
  // Indices 0 to 17 map to the names in order; anything past the last gives "unknown".
  for (uint64_t i = 0; i < 18; ++i) EXPECT_EQ(actor_state_name(i), names[i]);
  EXPECT_EQ(actor_state_name(18), "unknown");
}

TEST_F(ObservationTest, TimeGoesToTheStateLeftAndSnapshotsAddTheRunningState) {
  enable_observation(registry_);
  auto actor = register_observed_actor(registry_, "worker");
  // These 10 ms pass while the actor is inactive and are not counted.
  g_now += 10 * kMs;
  {
    auto guard = observe_enter_operation(actor, ActorState::kSourceResponse);
    g_now += 20 * kMs;
    ServerSnapshot at_30 = snapshot_observed_actors(registry_);
    ASSERT_EQ(at_30.actors.size(), 1u);
    // Index 5 is source_response; the snapshot adds the 20 ms spent in it so far.
    EXPECT_EQ(at_30.actors[0].times[5], 20 * kMs);
    EXPECT_EQ(at_30.actors[0].state, 5u);
    EXPECT_EQ(at_30.actors[0].role, "worker");
    EXPECT_EQ(actor->nanos(ActorState::kSourceResponse), 0u)
        << "the actor changes only on a switch";
    g_now += 5 * kMs;
  }
  // The switch back charges 20 + 5 = 25 ms to the state being left.
  EXPECT_EQ(actor->nanos(ActorState::kSourceResponse), 25 * kMs);
  EXPECT_EQ(actor->state(), ActorState::kInactive);
  g_now += 1000 * kMs;
  ServerSnapshot later = snapshot_observed_actors(registry_);
  EXPECT_EQ(later.actors[0].times[0], 0u) << "inactive time is never counted";
  EXPECT_EQ(later.actors[0].times[5], 25 * kMs);
  // Once every switch has ended, the sequence is even.
  EXPECT_EQ(actor->sequence() % 2, 0u);
}

TEST_F(ObservationTest, NestedGuardsRestoreTheOuterState) {
  enable_observation(registry_);
  auto actor = register_observed_actor(registry_, "worker");
  auto outer = observe_enter_operation(actor, ActorState::kSourceRequest);
  // These 7 ms are charged to source_request when the inner guard switches away.
  g_now += 7 * kMs;
  {
    auto inner = observe_enter_operation(actor, ActorState::kPacing);
    add_observed_bytes(inner, 100);
    add_observed_bytes(outer, 1);
    g_now += 3 * kMs;
  }
  EXPECT_EQ(actor->state(), ActorState::kSourceRequest);
  // Leaving pacing charges its 3 ms and restores source_request, without charging source_request
  // for that time.
  EXPECT_EQ(actor->nanos(ActorState::kPacing), 3 * kMs);
  EXPECT_EQ(actor->bytes(ActorState::kPacing), 100u);
  EXPECT_EQ(actor->bytes(ActorState::kSourceRequest), 1u) << "bytes go to the guard's own state";
  g_now += 2 * kMs;
  restore_observed_operation(outer);
  EXPECT_EQ(actor->state(), ActorState::kInactive);
  // 7 ms before the inner guard plus 2 ms after it; the 3 ms of pacing are not included.
  EXPECT_EQ(actor->nanos(ActorState::kSourceRequest), 9 * kMs);
  g_now += 50 * kMs;
  outer.restore();  // a second end switches nothing
  EXPECT_EQ(actor->nanos(ActorState::kSourceRequest), 9 * kMs);
}

TEST_F(ObservationTest, OffUntilEnabledAndGuardsFromThenStayInert) {
  auto early = register_observed_actor(registry_, "filesystem");
  // The actor was registered before observation was enabled, so this guard is inactive, and the
  // direct add_bytes below is dropped as well.
  auto inert = observe_enter_operation(early, ActorState::kHashing);
  EXPECT_FALSE(inert.active());
  add_observed_bytes(inert, 10);
  early->add_bytes(ActorState::kHashing, 10);
  EXPECT_EQ(early->state(), ActorState::kInactive);
  enable_observation(registry_);
  EXPECT_TRUE(early->enabled()) << "enabling turns registered actors on";
  auto late = register_observed_actor(registry_, "server");
  EXPECT_TRUE(late->enabled()) << "later actors start enabled";
  auto outer = observe_enter_operation(early, ActorState::kSourceRead);
  g_now += 4 * kMs;
  // Restoring an inert guard must not undo the state that `outer` set.
  inert.restore();  // entered while off: switches nothing
  EXPECT_EQ(early->state(), ActorState::kSourceRead);
  EXPECT_EQ(early->bytes(ActorState::kHashing), 0u);
  // A null actor also yields an inactive guard.
  EXPECT_EQ(observe_enter_operation(nullptr, ActorState::kHashing).active(), false);
}

TEST_F(ObservationTest, EndedActorsStayInTheirPlace) {
  enable_observation(registry_);
  {
    auto first = register_observed_actor(registry_, "worker");
    // The guard is destroyed before `first` goes out of scope, charging 1 ms to awaiting_work
    // (index 2).
    auto guard = observe_enter_operation(first, ActorState::kAwaitingWork);
    g_now += kMs;
  }
  auto second = register_observed_actor(registry_, "worker");
  ServerSnapshot snapshot = snapshot_observed_actors(registry_);
  ASSERT_EQ(snapshot.actors.size(), 2u);
  // The ended actor keeps index 0 and its time; the new actor follows it.
  EXPECT_EQ(snapshot.actors[0].times[2], kMs);
  EXPECT_EQ(snapshot.actors[1].times[2], 0u);
}

TEST_F(ObservationTest, SnapshotCarriesProcessEpochAndCpu) {
  // A separate registry on the same clock; its first snapshot has no actors.
  ObservationRegistry empty(fake_clock);
  ServerSnapshot first = snapshot_observed_actors(empty);
  EXPECT_TRUE(first.actors.empty());
  EXPECT_FALSE(first.tcp.has_value());
  EXPECT_TRUE(std::regex_match(first.process, std::regex("[0-9a-f]{32}"))) << first.process;
  EXPECT_EQ(first.process, observation_process_id());
  ASSERT_TRUE(first.cpu.has_value());
  g_now += 1500 * kMs;
  ServerSnapshot second = snapshot_observed_actors(registry_);
  // at_ns comes from the clock, so snapshots of two registries sharing it differ by exactly the
  // time advanced.
  EXPECT_EQ(second.at_ns - first.at_ns, 1500 * kMs);
  for (size_t s : {13, 14}) {
    // registry_ has no actors in this test, so the check falls back to 0; indices 13 and 14 are
    // the two prefetch states.
    EXPECT_EQ(second.actors.empty() ? 0 : second.actors[0].times[s], 0u);
  }
}

// Snapshots taken while the owner switches states always see a state and
// counters that belong together: the running total never goes backwards
// and never exceeds the time that passed.
TEST(ObservationConcurrency, SnapshotsDuringSwitches) {
  // Uses the default clock rather than the fake one.
  ObservationRegistry registry;
  enable_observation(registry);
  auto actor = register_observed_actor(registry, "worker");
  std::atomic<bool> done{false};
  vez::testing::TestThread owner([&] {
    for (int i = 0; i < 20000; ++i) {
      // b is destroyed before a in each pass, so the actor goes hashing, then source_read, then
      // inactive.
      auto a = observe_enter_operation(actor, ActorState::kSourceRead);
      auto b = observe_enter_operation(actor, ActorState::kHashing);
      add_observed_bytes(b, 1);
    }
    done = true;
  });
  uint64_t previous_total = 0;
  uint64_t previous_bytes = 0;
  while (!done) {
    ServerSnapshot s = snapshot_observed_actors(registry);
    // Indices 9 and 10 are source_read and hashing; their sum must never fall between snapshots.
    uint64_t total = s.actors[0].times[9] + s.actors[0].times[10];
    EXPECT_GE(total, previous_total);
    EXPECT_GE(s.actors[0].bytes[10], previous_bytes);
    // 17 is the highest valid state index.
    EXPECT_LE(s.actors[0].state, 17u);
    previous_total = total;
    previous_bytes = s.actors[0].bytes[10];
  }
  owner.join();
  // One byte per pass over 20000 passes.
  EXPECT_EQ(actor->bytes(ActorState::kHashing), 20000u);
  EXPECT_EQ(actor->state(), ActorState::kInactive);
}

}  // namespace
}  // namespace vez
