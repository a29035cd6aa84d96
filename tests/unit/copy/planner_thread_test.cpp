// Planning on the planner's own thread: the same requests, decisions and
// lines as planning each batch on the caller's thread, steps the caller
// slots between batches keep their place, and a failed batch ends planning
// with its error. Batches are large enough that the per-entry texts and the
// sidecar table are made on the pool.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "output/output.h"
#include "planner_fixture.h"
#include "testing/output_capture.h"
#include "testing/test_util.h"

namespace vez::planner_thread {
namespace {

using planner_testing::dir_entry;
using planner_testing::file_entry;
using planner_testing::PlannerRun;
using testing::OutputCapture;

constexpr size_t kBatches = 3;
constexpr size_t kPerBatch = 1500;

std::string name(size_t i) { return "f" + std::to_string(10000 + i); }

// Three batches of files (the root first); with `collide`, some files of the
// second batch share a sidecar slot with others of it and of the first.
std::vector<std::vector<Entry>> batches() {
  std::vector<std::vector<Entry>> out(kBatches);
  out[0].push_back(dir_entry(""));
  for (size_t b = 0; b < kBatches; ++b) {
    for (size_t i = 0; i < kPerBatch; ++i) out[b].push_back(file_entry(name(b * kPerBatch + i), 1));
  }
  return out;
}

struct Outcome {
  std::string err;
  bool stopped = false;
  std::vector<std::vector<std::string>> asked;
  uint64_t dry_run_files = 0;
  Status ended;
};

Outcome plan_all(bool on_thread, bool collide) {
  PlannerRun run;
  run.options.dry_run = true;
  run.destination.any_sidecar = true;
  const std::string shared = "/d/.shared.vez-tmp.aaaaaaaaaaaaaaaa";
  if (collide) {
    for (size_t i : {1600, 1700, 2999}) run.destination.sidecars["/d/" + name(i)] = shared;
    run.destination.sidecars["/d/" + name(20)] = "/d/.other.vez-tmp.bbbbbbbbbbbbbbbb";
    run.destination.sidecars["/d/" + name(2000)] = "/d/.other.vez-tmp.bbbbbbbbbbbbbbbb";
  }
  run.start();
  Outcome out;
  OutputCapture output(0);
  PlannedSource source{"src", {}};
  if (on_thread) run.planner->begin_planning_thread();
  std::vector<std::vector<Entry>> all = batches();
  for (size_t b = 0; b < all.size(); ++b) {
    Status planned = run.planner->plan_destination_batch(std::move(all[b]), source, "", "/d");
    EXPECT_TRUE(planned.has_value());
    run.planner->in_planning_order(
        [b] { print_stderr_line("vez: after batch " + std::to_string(b)); });
  }
  out.ended = run.planner->end_planning_thread();
  out.err = output.take_stderr();
  out.stopped = run.planner->stopped();
  out.asked = run.destination.sidecar_requests();
  out.dry_run_files = run.planner->dry_run_counts().files;
  return out;
}

TEST(PlanningThreadTest, PlansAsTheCallersThreadWouldInTheSameOrder) {
  for (bool collide : {false, true}) {
    SCOPED_TRACE(collide ? "colliding sidecars" : "no collision");
    Outcome here = plan_all(false, collide);
    Outcome there = plan_all(true, collide);
    ASSERT_OK(here.ended);
    ASSERT_OK(there.ended);
    EXPECT_EQ(there.err, here.err);
    EXPECT_EQ(there.stopped, here.stopped);
    EXPECT_EQ(there.asked, here.asked);
    EXPECT_EQ(there.dry_run_files, here.dry_run_files);
    ASSERT_EQ(here.asked.size(), collide ? 2u : 3u);
    if (!collide) {
      EXPECT_EQ(here.err, "vez: after batch 0\nvez: after batch 1\nvez: after batch 2\n");
      EXPECT_EQ(here.dry_run_files, kBatches * kPerBatch);
    } else {
      // Every collision of the second batch in its order (the first owner
      // of a slot named by the next), then planning stops.
      EXPECT_EQ(here.err,
                "vez: after batch 0\n"
                "vez: f11600 and f11700 require the same sidecar d/.shared.vez-tmp."
                "aaaaaaaaaaaaaaaa\n"
                "vez: f10020 and f12000 require the same sidecar d/.other.vez-tmp."
                "bbbbbbbbbbbbbbbb\n"
                "vez: f11700 and f12999 require the same sidecar d/.shared.vez-tmp."
                "aaaaaaaaaaaaaaaa\n"
                "vez: after batch 1\nvez: after batch 2\n");
      EXPECT_TRUE(here.stopped);
    }
  }
}

// A destination that refuses every request.
class RefusingDestination final : public testing::QuietSession {
 public:
  Result<std::optional<std::vector<uint8_t>>> send_request_returning_buffer(
      WireRequest) override {
    ++owed_;
    return std::optional<std::vector<uint8_t>>();
  }
  Result<WireResponse> read_response() override {
    if (owed_ == 0) return fail("no reply owed");
    --owed_;
    return WireResponse(resp::Err{"destination went away"});
  }

 private:
  size_t owed_ = 0;
};

TEST(PlanningThreadTest, AFailedBatchEndsPlanningWithItsError) {
  PlannerRun run;
  run.options.dry_run = true;
  RefusingDestination refusing;
  PlannerSetup setup;
  setup.options = &run.options;
  setup.destination = &refusing;
  setup.scheduler = &run.scheduler;
  setup.progress = run.progress.get();
  setup.destination_root = "/d";
  DestinationPlanner planner(std::move(setup));
  OutputCapture output(0);
  PlannedSource source{"src", {}};
  planner.begin_planning_thread();
  std::vector<std::vector<Entry>> all = batches();
  ASSERT_OK(planner.plan_destination_batch(std::move(all[0]), source, "", "/d"));
  // Dropped: it comes after the failed batch.
  planner.in_planning_order([] { print_stderr_line("vez: never"); });
  // Handed over, or refused with the first batch's error if that one is
  // already known to have failed.
  Status second = planner.plan_destination_batch(std::move(all[1]), source, "", "/d");
  Status ended = planner.end_planning_thread();
  ASSERT_FALSE(ended.has_value());
  EXPECT_NE(ended.error().to_string().find("destination went away"), std::string::npos)
      << ended.error().to_string();
  if (!second) {
    EXPECT_EQ(second.error().to_string(), ended.error().to_string());
  }
  EXPECT_EQ(output.take_stderr(), "");
  // Without a thread again, planning answers on the caller's thread.
  EXPECT_FALSE(planner.plan_destination_batch(std::move(all[2]), source, "", "/d").has_value());
}

}  // namespace
}  // namespace vez::planner_thread
