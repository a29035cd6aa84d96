/*
 * Unit tests for the pieces a stream copy is split into, each driven directly with small inputs. A
 * reorder buffer holds blocks until they join the written prefix, and a planner and sample window
 * choose and retune the number of workers. A memory budget and a connection pool bound and reuse
 * the resources those workers take. The fixture opens in-process worker sessions on two small
 * files registered as stream capabilities. The pool tests run those sessions through lease,
 * release, rebind and give-back, in that order.
 */
#include "streams/stream_copy_parts.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "mapping/descriptor_session.h"
#include "platform/threads.h"
#include "session/tcp_data_session.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Block sizes and offsets below are whole mebibytes, so offsets such as 2 * kMiB read as block
// boundaries.
constexpr uint64_t kMiB = 1024 * 1024;

// Blocks come out only once they join the prefix already written. The block at 2 MiB waits until
// the one at 0 arrives, and then both drain in one pass, leaving next_offset at 4 MiB.
TEST(StreamReorder, WritesBlocksInOffsetOrderAndRefusesRepeats) {
  StreamReorder reorder;
  std::vector<uint64_t> written;
  // take_next moves next_offset past the block it returns, so the block's own start is next_offset
  // minus its size; the 2 MiB block at 0 leaves next_offset at 2 MiB, giving 0.
  const auto drain = [&] {
    while (auto block = reorder.take_next())
      written.push_back(reorder.next_offset() - block->size());
  };
  ASSERT_OK(reorder.insert(2 * kMiB, std::vector<uint8_t>(2 * kMiB, 2)));
  drain();
  EXPECT_TRUE(written.empty());
  ASSERT_OK(reorder.insert(0, std::vector<uint8_t>(2 * kMiB, 0)));
  drain();
  ASSERT_OK(reorder.insert(4 * kMiB, std::vector<uint8_t>(kMiB, 4)));
  drain();
  EXPECT_EQ(written, (std::vector<uint64_t>{0, 2 * kMiB, 4 * kMiB}));
  EXPECT_EQ(reorder.next_offset(), 5 * kMiB);
  // Once written, or while still pending, an offset may not come again.
  EXPECT_ERROR_TEXT(reorder.insert(2 * kMiB, {1}), "duplicate stream range");
  // 6 MiB lies beyond next_offset (5 MiB), so this block stays pending, and the repeat below is
  // refused while it waits.
  ASSERT_OK(reorder.insert(6 * kMiB, {1}));
  EXPECT_ERROR_TEXT(reorder.insert(6 * kMiB, {1}), "duplicate stream range");
}

// Each row gives plan_stream_workers one set of inputs and the start, ceiling and automatic flag
// it must return; no ceiling stands for an unbounded plan.
TEST(StreamWorkerPlan, StartAndCeiling) {
  struct Case {
    const char* name;
    StreamWorkerPlanInputs in;
    uint64_t start;
    std::optional<uint64_t> ceiling;
    bool automatic;
  };
  // Builds inputs from length (nullopt for unknown), remote and TCP flags, leaving every other
  // field at its default.
  const auto in = [](std::optional<uint64_t> size, bool remote, bool tcp) {
    StreamWorkerPlanInputs i;
    i.size = size;
    i.remote = remote;
    i.tcp = tcp;
    return i;
  };
  StreamWorkerPlanInputs limited = in(std::nullopt, true, false);
  limited.limit = 20;
  StreamWorkerPlanInputs granted = in(std::nullopt, true, false);
  granted.limit = 500;
  // With a restricted grant, the limit of 500 is expected to be capped to a ceiling of 128.
  granted.restricted_grant = true;
  StreamWorkerPlanInputs fixed = in(kMiB, false, false);
  fixed.configured = 6;
  // A 5 MiB local input read in 512 KiB requests; the expected 10 workers equals 5 MiB divided by
  // 512 KiB.
  StreamWorkerPlanInputs small_request = in(5 * kMiB, false, false);
  small_request.request_size = 512 * 1024;
  const Case cases[] = {
      {"5 MiB over TCP", in(5 * kMiB, true, true), 3, 3, true},
      {"one byte", in(1, true, true), 1, 1, true},
      {"empty", in(0, false, false), 1, 1, true},
      {"unknown length over SSH", in(std::nullopt, true, false), 8, std::nullopt, true},
      {"unknown length over TCP", in(std::nullopt, true, true), 16, std::nullopt, true},
      {"unknown length, limit 20", limited, 8, 20, true},
      {"restricted grant", granted, 8, 128, true},
      {"local default", small_request, 10, 10, true},
      {"configured", fixed, 6, 6, false},
  };
  for (const Case& c : cases) {
    // Labels any failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    const StreamWorkerPlan plan = plan_stream_workers(c.in);
    EXPECT_EQ(plan.start, c.start);
    EXPECT_EQ(plan.ceiling, c.ceiling);
    EXPECT_EQ(plan.automatic, c.automatic);
  }
}

// Two rates 8 apart settle at once with their mean, (100 + 108) / 2 = 104, and the window is
// emptied. Rates alternating between 100 and 150 never settle, and the eighth push ends with the
// mean of all eight, (4 * 100 + 4 * 150) / 8 = 125.
TEST(StreamTuningSamples, StableAndSampleLimit) {
  StreamSampleWindow stable;
  EXPECT_EQ(stable.push(100).state, "collecting");
  StreamSampleStep step = stable.push(108);
  EXPECT_EQ(step.state, "stable");
  EXPECT_EQ(step.complete, std::optional<double>(104));
  EXPECT_EQ(stable.held(), 0u);

  StreamSampleWindow alternating;
  for (int i = 0; i < 7; ++i) {
    step = alternating.push(i % 2 == 0 ? 100 : 150);
    EXPECT_EQ(step.state, "collecting") << i;
    EXPECT_FALSE(step.complete);
  }
  step = alternating.push(150);  // the eighth rate, after 100
  EXPECT_EQ(step.state, "sample_limit");
  EXPECT_EQ(step.complete, std::optional<double>(125));
}

// Each row is (target, peak, worker count) and the expected targets. A count below the target
// lowers the target to the count at once, and a count of 1 still leaves a peak of 2. A count above
// the target changes only the peak.
TEST(StreamTuningTargets, ADecreaseAppliesAtOnceAndKeepsTwoSlots) {
  struct Case {
    uint64_t target, peak, count;
    StreamWorkerTargets expected;
  };
  const Case cases[] = {
      {6, 6, 1, {1, 2, true}},  {4, 4, 1, {1, 2, true}},
      {6, 6, 3, {3, 3, true}},  {4, 4, 6, {4, 6, false}},  // an increase waits for its workers
      {4, 4, 4, {4, 4, false}},
  };
  for (const Case& c : cases) {
    // Comparing as tuples prints all three fields when any one differs.
    const StreamWorkerTargets t = next_stream_worker_targets(c.target, c.peak, c.count);
    EXPECT_EQ((std::tuple{t.target, t.peak, t.decreased}),
              (std::tuple{c.expected.target, c.expected.peak, c.expected.decreased}))
        << c.target << " -> " << c.count;
  }
}

// The budget counts whole KiB units, rounded up: 10 bytes take 1 unit and 2 MiB take 2048, leaving
// 4096 - 2049 = 2047 free. Units return when a permit goes out of scope. A waiter blocked on a
// full budget gives up once the cancellation flag is set.
TEST(StreamMemoryBudget, PermitsHoldWholeKibAndCancellationEndsAWait) {
  std::atomic<bool> cancelled{false};
  StreamMemoryBudget budget(4096);
  {
    auto part = budget.acquire(10, cancelled);  // a part of 10 bytes holds one unit
    ASSERT_OK(part);
    EXPECT_EQ(part->units(), 1u);
    auto full = budget.acquire(2 * kMiB, cancelled);
    ASSERT_OK(full);
    EXPECT_EQ(full->units(), 2048u);
    EXPECT_EQ(budget.free_units(), 4096u - 2049u);
  }
  EXPECT_EQ(budget.free_units(), 4096u);
  // 4 MiB takes all 4096 units, so the next acquire must wait.
  auto held = budget.acquire(4 * kMiB, cancelled);
  ASSERT_OK(held);
  // Sets the flag 50 ms later, while the acquire below is blocked.
  auto canceller = platform::start_thread("canceller", [&] {
    platform::sleep_for(std::chrono::milliseconds(50));
    cancelled.store(true);
  });
  ASSERT_OK(canceller);
  EXPECT_ERROR_TEXT(budget.acquire(1, cancelled), "stream cancelled");
  canceller->join();
}

// Stream workers of this process over in-process sessions: a file
// registered as a stream capability, as the serving side does.
class StreamConnectionPoolTest : public ::testing::Test {
 protected:
  // Writes "contents of a" and "contents of b" (13 bytes each, the length read_all asks for). Each
  // file is reopened read-only and registered in the descriptor session. Its ticket is kept with a
  // 4096-byte option.
  void SetUp() override {
    for (const char* name : {"a", "b"}) {
      const std::string path = dir_.join(name);
      platform::UniqueFd out(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      const std::string text = std::string("contents of ") + name;
      ASSERT_EQ(::write(out.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
      platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      auto capability = mapping::open_stream_capability(descriptors_, std::move(in), false);
      ASSERT_OK(capability);
      tickets_.push_back(StreamFileTicket{capability->ticket(), StreamOptions{4096}});
      capabilities_.push_back(std::move(*capability));
    }
  }
  // Capabilities are dropped before the descriptor session they were opened in is closed.
  void TearDown() override {
    capabilities_.clear();
    mapping::close_descriptor_session(descriptors_);
  }
  // Opens an in-process source worker that serves the ticket's file. On failure it records a test
  // failure and returns null.
  std::unique_ptr<RemoteSession> worker(const StreamFileTicket& ticket) {
    auto session =
        init_local_source_worker(WorkerEndpoint(LocalWorkerEndpoint{descriptors_, nullptr}), false,
                                 WorkerRole(StreamFileRole{ticket}), false);
    EXPECT_TRUE(session.has_value());
    return session ? std::move(*session) : nullptr;
  }
  // Sends one ReadBlock and returns its bytes as text. A failed call or a reply of another kind
  // comes back as a marker string, so the comparison shows what arrived.
  static std::string read_all(RemoteSession& session, uint32_t length) {
    req::ReadBlock read;
    read.length = length;
    auto reply = session.round_trip(WireRequest(std::move(read)));
    if (!reply) return "error: " + reply.error().to_string();
    auto* block = std::get_if<resp::Block>(&*reply);
    if (!block) return "not a block";
    return std::string(block->data.begin(), block->data.end());
  }

  testing::TempDir dir_;
  mapping::DescriptorSession descriptors_ = mapping::new_descriptor_session();
  std::vector<mapping::StreamCapability> capabilities_;
  std::vector<StreamFileTicket> tickets_;
};

// A pool limited to two connections. A released connection given back becomes a spare, and the
// next lease hands it out to be bound to another file.
TEST_F(StreamConnectionPoolTest, ASpareConnectionIsReboundAfterItsReleaseAnswer) {
  StreamConnectionPool pool(2);
  std::atomic<bool> cancelled{false};
  auto first = pool.lease(cancelled);
  ASSERT_OK(first);
  EXPECT_EQ(*first, nullptr);  // nothing spare yet: the worker opens one
  std::unique_ptr<RemoteSession> session = worker(tickets_[0]);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(read_all(*session, 13), "contents of a");
  ASSERT_OK(release_stream_connection(*session));  // its answer stays unread
  pool.give_back(std::move(session));
  EXPECT_EQ(pool.spares(), 1u);

  auto second = pool.lease(cancelled);
  ASSERT_OK(second);
  ASSERT_NE(*second, nullptr);
  ASSERT_OK(bind_spare_stream_connection(**second, tickets_[1]));
  // Both answers were read: the next reply is this read's.
  EXPECT_EQ(read_all(**second, 13), "contents of b");
  EXPECT_EQ(pool.leased(), 1u);
  // Giving back null ends the lease without adding a spare.
  pool.give_back(nullptr);  // a failed worker's connection is not kept
  EXPECT_EQ(pool.spares(), 0u);
  EXPECT_EQ(pool.leased(), 0u);
}

// With both leases out, a third lease blocks until a connection is given back, and then receives
// that same connection.
TEST_F(StreamConnectionPoolTest, AWorkerBeyondTheLimitWaitsForALease) {
  StreamConnectionPool pool(2);
  std::atomic<bool> cancelled{false};
  ASSERT_OK(pool.lease(cancelled));
  auto held = pool.lease(cancelled);
  ASSERT_OK(held);
  std::atomic<bool> third_leased{false};
  std::unique_ptr<RemoteSession> third_session;
  auto third = platform::start_thread("third", [&] {
    auto lease = pool.lease(cancelled);
    if (lease) third_session = std::move(*lease);
    third_leased.store(lease.has_value());
  });
  ASSERT_OK(third);
  EXPECT_FALSE(third_leased.load());
  std::unique_ptr<RemoteSession> session = worker(tickets_[0]);
  ASSERT_OK(release_stream_connection(*session));
  RemoteSession* returned = session.get();
  pool.give_back(std::move(session));
  third->join();
  EXPECT_TRUE(third_leased.load());
  EXPECT_EQ(third_session.get(), returned);  // it reuses the returned connection

  // With the limit reached, a cancelled copy stops waiting.
  cancelled.store(true);
  EXPECT_ERROR_TEXT(pool.lease(cancelled), "stream cancelled");
}

}  // namespace
}  // namespace vez
