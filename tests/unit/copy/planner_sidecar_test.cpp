// Sidecar reservations of batch planning: which targets are asked for a
// sidecar, and the refusals when sidecars collide. The destination is
// scripted so that colliding sidecar names can be made on purpose (with a
// real destination they come from a per-copy random identity). Also which
// special entries the planner creates and which it leaves out.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "planner_fixture.h"
#include "testing/output_capture.h"
#include "testing/test_util.h"

namespace vez::planner_sidecar {
namespace {

using planner_testing::dir_entry;
using planner_testing::file_entry;
using planner_testing::kMtime;
using planner_testing::PlannerRun;
using planner_testing::special_entry;
using testing::OutputCapture;

// Across the cases, sidecar_unneeded is true only when the destination file matches size and time,
// no checksum is asked, no digest is expected for the path and times are preserved.
TEST(SidecarUnneededTest, OnlyAQuickCheckMatchWithoutContentComparisonNeedsNoSidecar) {
  struct Case {
    const char* what;
    std::optional<Entry> destination;
    bool checksum = false;
    bool expected_digest = false;
    bool preserve_times = true;
    bool unneeded;
  };
  // The source is always file_entry("f", 10) at kMtime, and each case differs from "same size and
  // time" in one respect.
  Entry same = file_entry("", 10);
  Entry bigger = file_entry("", 11);
  Entry newer = file_entry("", 10, kMtime + 1);
  Entry directory = dir_entry("");
  // A symlink with the file's size and time, so only its kind disagrees.
  Entry link = file_entry("", 10);
  link.kind = EntryKind::kSymlink;
  const Case cases[] = {
      {"destination missing", std::nullopt, false, false, true, false},
      {"same size and time", same, false, false, true, true},
      {"size differs", bigger, false, false, true, false},
      {"time differs", newer, false, false, true, false},
      {"destination is a directory", directory, false, false, true, false},
      {"destination is a symlink", link, false, false, true, false},
      {"content comparison asked", same, true, false, true, false},
      {"expected digest for the path", same, false, true, true, false},
      {"times not preserved", same, false, false, false, false},
  };
  for (const Case& c : cases) {
    CopyWorkerOptions options;
    // With times not preserved, a matching destination still needs a sidecar.
    options.preserve_mask = c.preserve_times ? metadata_flag::kTimes : 0;
    options.checksum = c.checksum;
    // The digest is keyed by "f", the relative path passed below. An empty DigestInput is enough,
    // because only its presence is tested.
    if (c.expected_digest) options.expected_hashes["f"] = DigestInput{};
    EXPECT_EQ(sidecar_unneeded(options, "f", file_entry("f", 10), c.destination), c.unneeded)
        << c.what;
  }
}

TEST(SidecarReservationTest, UnchangedFilesAreNeverAskedForASidecar) {
  PlannerRun run;
  // Both destination files match their sources in size and kMtime, so the quick check finds them
  // unchanged.
  run.unchanged("a", 1);
  run.unchanged("b", 2);
  // Both sidecars would share one slot: no refusal, since neither is made.
  run.destination.sidecars["/d/a"] = "/d/.a.vez-tmp.aaaaaaaaaaaaaaaa";
  run.destination.sidecars["/d/b"] = "/d/.b.vez-tmp.aaaaaaaaaaaaaaaa";
  run.start();
  OutputCapture output(0);
  // The root entry comes first, as plan expects.
  ASSERT_OK(run.plan({dir_entry(""), file_entry("a", 1), file_entry("b", 2)}));
  ASSERT_OK(run.planner->finish_destination_planning());
  EXPECT_EQ(output.take_stderr(), "");
  EXPECT_FALSE(run.planner->stopped());
  // Neither a PlanBatch with sidecar paths nor a CheckPaths request was sent.
  EXPECT_TRUE(run.destination.sidecar_requests().empty());
  EXPECT_EQ(run.progress->files_unchanged.load(), 2u);
  EXPECT_EQ(run.progress->errors.load(), 0u);
  // Nothing is handed to the workers.
  EXPECT_EQ(run.scheduler.planned_file_count(), 0u);
}

TEST(SidecarReservationTest, FilesToWriteReserveTheirSidecarsAndCollisionsStopPlanning) {
  struct Case {
    const char* what;
    std::vector<Entry> first;   // the first batch (root entry first)
    std::vector<Entry> second;  // a later batch, when not empty
    std::map<std::string, std::string> sidecars;
    std::vector<std::vector<std::string>> asked;
    std::string stderr_text;
    bool stopped;
    uint64_t planned;
  };
  // In the colliding cases every sidecar ends in this slot, so two targets can be made to share a
  // name.
  const std::string slot = "aaaaaaaaaaaaaaaa";
  // A source file named like a sidecar: copied into /d it lands on the sidecar reserved for "new".
  const std::string payload = ".x.vez-tmp." + slot;
  // Each case gives the sidecar answers, the paths asked per request, the expected stderr, whether
  // planning stops and how many files are scheduled.
  const Case cases[] = {
      {"a changed file next to an unchanged one: only it is asked",
       {dir_entry(""), file_entry("new", 3), file_entry("same", 1)},
       {},
       {{"/d/new", "/d/.new.vez-tmp.bbbbbbbbbbbbbbbb"}},
       {{"/d/new"}},
       "",
       false,
       1},
      {"two changed files need one sidecar slot",
       {dir_entry(""), file_entry("new", 3), file_entry("other", 4)},
       {},
       {{"/d/new", "/d/.new.vez-tmp." + slot}, {"/d/other", "/d/.other.vez-tmp." + slot}},
       {{"/d/new", "/d/other"}},
       "vez: new and other require the same sidecar d/.other.vez-tmp." + slot + "\n",
       true,
       0},
      {"a payload of the batch lands on a changed file's sidecar",
       {dir_entry(""), file_entry("new", 3), file_entry(payload, 5)},
       {},
       {{"/d/new", "/d/" + payload},
        {"/d/" + payload, "/d/." + payload + ".vez-tmp.cccccccccccccccc"}},
       {{"/d/new", "/d/" + payload}},
       "vez: source payload " + payload + " maps to d/" + payload +
           ", which is the reserved sidecar for new\n",
       true,
       0},
      {"a payload of a later batch lands on a changed file's sidecar",
       {dir_entry(""), file_entry("new", 3)},
       {file_entry(payload, 5)},
       {{"/d/new", "/d/" + payload}},
       {{"/d/new"}},
       "vez: source payload " + payload + " maps to d/" + payload +
           ", which is the reserved sidecar for new\n",
       true,
       1},
      {"a changed file without a possible sidecar is skipped, the rest is planned",
       {dir_entry(""), file_entry("long", 6), file_entry("new", 3)},
       {},
       {{"/d/new", "/d/.new.vez-tmp.bbbbbbbbbbbbbbbb"}},
       {{"/d/long", "/d/new"}},
       "vez: long: cannot create a safe sidecar beside d/long: cannot create a partial beside "
       "/d/long: path is too long\n",
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlannerRun run;
    // Every case has an unchanged "same" on the destination. Only the first case plans it, and it
    // is never asked for a sidecar.
    run.unchanged("same", 1);
    // any_sidecar stays false, so a path missing from this map, like "/d/long", is answered with
    // an error text rather than a sidecar.
    run.destination.sidecars = c.sidecars;
    run.start();
    OutputCapture output(0);
    ASSERT_OK(run.plan(c.first));
    // Only the later-batch case has a second batch, whose payload is checked against the sidecars
    // reserved by the first.
    if (!c.second.empty()) ASSERT_OK(run.plan(c.second));
    // A stopped planner isn't finished, so the stopped cases are checked right after planning.
    if (!run.planner->stopped()) ASSERT_OK(run.planner->finish_destination_planning());
    EXPECT_EQ(output.take_stderr(), c.stderr_text);
    EXPECT_EQ(run.planner->stopped(), c.stopped);
    EXPECT_EQ(run.destination.sidecar_requests(), c.asked);
    // Each refusal or skip counts exactly one error.
    EXPECT_EQ(run.progress->errors.load(), c.stderr_text.empty() ? 0u : 1u);
    // In the later-batch case "new" stays scheduled from the first batch, hence 1, while a
    // collision inside one batch schedules nothing. In the skipped "long" case, "new" is still
    // scheduled.
    EXPECT_EQ(run.scheduler.planned_file_count(), c.planned);
  }
}

TEST(SidecarReservationTest, ADryRunReservesTheSidecarsOfEveryFile) {
  // Without destination states at hand, every file reserves its sidecar,
  // unchanged or not, and a shared slot is refused.
  PlannerRun run;
  run.options.dry_run = true;
  run.unchanged("a", 1);
  run.unchanged("b", 2);
  run.destination.sidecars["/d/a"] = "/d/.a.vez-tmp.aaaaaaaaaaaaaaaa";
  run.destination.sidecars["/d/b"] = "/d/.b.vez-tmp.aaaaaaaaaaaaaaaa";
  run.start();
  OutputCapture output(0);
  ASSERT_OK(run.plan({dir_entry(""), file_entry("a", 1), file_entry("b", 2)}));
  // The refusal names both targets in order and gives the later one's sidecar.
  EXPECT_EQ(output.take_stderr(),
            "vez: a and b require the same sidecar d/.b.vez-tmp.aaaaaaaaaaaaaaaa\n");
  EXPECT_TRUE(run.planner->stopped());
  // Both files, though unchanged, are asked for in a single request.
  EXPECT_EQ(run.destination.sidecar_requests(),
            (std::vector<std::vector<std::string>>{{"/d/a", "/d/b"}}));
}

// FIFOs and sockets are created only with specials; a socket also needs a
// destination that can create socket nodes, and is otherwise skipped with a
// line of its own, -v or not.
TEST(SpecialEntriesTest, SocketsAreCreatedOnlyWhereTheDestinationCan) {
  struct Case {
    const char* what;
    bool specials;
    bool socket_nodes;
    bool verbose;
    std::vector<std::string> created;
    std::string stderr_text;
    // excluded counts the entries not created: the socket alone, or both entries when specials are
    // off.
    uint64_t excluded;
  };
  // With specials but no socket nodes, the socket gets this line whether -v is set or not.
  const std::string skipped =
      "vez: skipping socket \"s\": this system cannot create socket nodes through a confined "
      "destination\n";
  // Without specials, both entries are listed only under -v, and without the "vez:" prefix.
  const std::string listed = "skipping non-regular file \"p\"\nskipping non-regular file \"s\"\n";
  const Case cases[] = {
      {"specials, socket nodes", true, true, false, {"/d/p", "/d/s"}, "", 0},
      {"specials, no socket nodes", true, false, false, {"/d/p"}, skipped, 1},
      {"specials, no socket nodes, -v", true, false, true, {"/d/p"}, skipped, 1},
      {"no specials", false, true, false, {}, "", 2},
      {"no specials, -v", false, true, true, {}, listed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlannerRun run;
    run.options.specials = c.specials;
    run.options.verbose = c.verbose;
    // socket_nodes goes to PlannerSetup and tells the planner that the destination can create
    // socket nodes.
    run.socket_nodes = c.socket_nodes;
    run.start();
    OutputCapture output(0);
    // 0010000 and 0140000 are the POSIX file-type bits of a FIFO and a socket, and special_entry
    // adds permission bits 0644.
    ASSERT_OK(run.plan({dir_entry(""), special_entry("p", EntryKind::kFifo, 0010000),
                        special_entry("s", EntryKind::kSocket, 0140000)}));
    ASSERT_OK(run.planner->finish_destination_planning());
    EXPECT_EQ(output.take_stderr(), c.stderr_text);
    std::vector<std::string> created;
    for (const WireRequest& r : run.destination.sent) {
      const auto* apply = std::get_if<req::ApplyMutations>(&r);
      if (!apply) continue;
      for (const DestinationMutation& m : apply->mutations) {
        if (const auto* special = std::get_if<mutation::CreateSpecial>(&m)) {
          created.push_back(special->path);
          // The mode sent keeps both the file-type bits and the permission bits.
          EXPECT_EQ(special->mode, special->path == "/d/s" ? 0140644u : 0010644u);
        }
      }
    }
    EXPECT_EQ(created, c.created);
    EXPECT_EQ(run.progress->files_excluded.load(), c.excluded);
    // Skipping a socket or a non-regular file is never counted as an error.
    EXPECT_EQ(run.progress->errors.load(), 0u);
    EXPECT_FALSE(run.planner->stopped());
  }
}

}  // namespace
}  // namespace vez::planner_sidecar
