// The copy's phases one by one over local trees (sessions of this process),
// and the one rule for its worker counts.
#include "copy/copy_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "copy/driver.h"
#include "report/progress.h"
#include "testing/output_capture.h"
#include "testing/temp_dir.h"

namespace vez {
namespace {

using testing::TempDir;

// A clock fixed at zero, for reporters whose times are not checked.
uint64_t no_clock() { return 0; }

std::shared_ptr<ProgressReporter> quiet_reporter() {
  return progress_reporter_new(false, false, std::nullopt, no_clock);
}

// Builds a recursive, quiet copy request over local paths, leaving placement and its condition at
// their defaults.
CopyRequest local_copy(std::vector<std::string> sources, std::string destination) {
  CopyRequest r;
  for (std::string& s : sources) r.sources.push_back(CopySource{std::move(s)});
  r.destination.path = std::move(destination);
  r.selection.recursive = true;
  r.reporting.quiet = true;
  return r;
}

// Runs the phases up to and including the one named; the first failure's
// text, or "" when every phase passed.
std::string run_phases_until(CopyRun& run, std::string_view last) {
  using Phase = std::function<Status(CopyRun&)>;
  // Phases run in this fixed order, and a failure returns before any later phase runs; a name
  // missing from the list runs all five.
  const std::vector<std::pair<std::string_view, Phase>> phases = {
      {"open", open_copy_sides},
      {"select", select_copy_destination},
      {"ancestry", check_copy_ancestry},
      {"anchor", anchor_copy_destination},
      {"plan", plan_copy},
  };
  for (const auto& [name, phase] : phases) {
    if (Status s = phase(run); !s) return s.error().to_string();
    if (name == last) break;
  }
  return "";
}

TEST(CopyWorkerCountsTest, CountsBeforePlanning) {
  struct Case {
    std::string_view name;
    bool automatic;
    uint64_t count;
    std::optional<uint64_t> limit;
    bool ssh;
    bool tcp;
    uint64_t ceiling, configured, transport_start;
  };
  // The processor ceiling is 32 in every case. Explicit counts are used as given, with zero raised
  // to one, and automatic counts are capped by the limit. Over ssh the configured count stays at
  // the requested 8. Over TCP the transport starts at 16, or at the limit when it is lower (12). A
  // limit of 40 still starts TCP at 16, and the ceiling falls back to 32.
  const Case cases[] = {
      {"explicit count", false, 5, std::nullopt, false, false, 5, 5, 5},
      {"explicit count over ssh with tcp", false, 5, std::nullopt, true, true, 5, 5, 5},
      {"explicit zero is one", false, 0, std::nullopt, false, false, 1, 1, 1},
      {"automatic local", true, 8, std::nullopt, false, false, 32, 32, 32},
      {"automatic local under a limit", true, 8, 4, false, false, 4, 4, 4},
      {"automatic over ssh", true, 8, std::nullopt, true, false, 32, 8, 8},
      {"automatic over ssh under a limit", true, 8, 3, true, false, 3, 3, 3},
      {"automatic over tcp", true, 8, std::nullopt, true, true, 32, 8, 16},
      {"automatic over tcp under a limit", true, 8, 12, true, true, 12, 8, 12},
      {"automatic over tcp, a limit above 16", true, 8, 40, true, true, 32, 8, 16},
  };
  for (const Case& c : cases) {
    CopyWorkerCountInputs in;
    in.automatic = c.automatic;
    in.count = c.count;
    in.limit = c.limit;
    in.processor_ceiling = 32;
    in.ssh_side = c.ssh;
    in.tcp_ready = c.tcp;
    CopyWorkerCounts out = copy_worker_counts(in);
    EXPECT_EQ(out.ceiling, c.ceiling) << c.name;
    EXPECT_EQ(out.configured, c.configured) << c.name;
    EXPECT_EQ(out.transport_start, c.transport_start) << c.name;
  }
}

TEST(CopyWorkerCountsTest, WorkersStartedForThePlannedCopy) {
  struct Case {
    std::string_view name;
    bool ssh;
    bool all_small;
    bool fresh;
    uint64_t starting;
    uint64_t files;
    uint64_t bytes;
    std::vector<uint64_t> sizes;
    uint64_t started;
    uint64_t reserve;
    uint64_t split_budget;
  };
  // Small files: 300 files give ceil(300/128) = 3 workers, and 40 MiB gives ceil(40/16) = 3. A
  // start of 2 caps the 300-file case at 2. Fresh copies over ssh reserve 8 workers. A single
  // 5000-byte file with minimum_split 1000 gives 5000 / 1000 = 5 workers and a split budget of 5.
  const Case cases[] = {
      {"small files: one worker per 128 files", false, true, false, 8, 300, 1000, {}, 3, 0, 0},
      {"small files: one worker per 16 MiB", false, true, false, 8, 2, 40 << 20, {}, 3, 0, 0},
      {"small files: never above the start", false, true, false, 2, 300, 1000, {}, 2, 0, 0},
      {"never more workers than files", false, false, true, 8, 3, 0, {5000, 5000, 5000}, 3, 0, 0},
      {"fresh over ssh: as many as pieces", true, false, true, 8, 2, 0, {100, 200}, 2, 8, 0},
      {"fresh over ssh: one file's ranges", true, false, true, 8, 1, 0, {5000}, 5, 8, 5},
      {"not fresh over ssh", true, false, false, 8, 1, 0, {5000}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    CopyWorkerCountInputs in;
    in.automatic = true;
    in.processor_ceiling = 32;
    in.ssh_side = c.ssh;
    PlannedWorkLoad load;
    load.starting = c.starting;
    load.all_small = c.all_small;
    load.files = c.files;
    load.bytes = c.bytes;
    load.fresh = c.fresh;
    load.sizes = c.sizes;
    // The split size the 5000-byte single-file case is divided by.
    load.minimum_split = 1000;
    in.planned = load;
    CopyWorkerCounts out = copy_worker_counts(in);
    EXPECT_EQ(out.started, c.started) << c.name;
    EXPECT_EQ(out.startup.reserve_workers, c.reserve) << c.name;
    EXPECT_EQ(out.startup.split_budget, c.split_budget) << c.name;
  }
}

TEST(CopyRunTest, PlacementRefusals) {
  TempDir t;
  t.write("file", "x");
  t.write("other", "y");
  ASSERT_EQ(::mkdir(t.join("dir").c_str(), 0755), 0);
  struct Case {
    std::string_view name;
    CopyRequest request;
    std::string error;
  };
  // Copies the base request and applies one change, so each case starts from local_copy's
  // defaults.
  auto with = [](CopyRequest r, const std::function<void(CopyRequest&)>& change) {
    change(r);
    return r;
  };
  const Case cases[] = {
      {"two sources onto a file", local_copy({t.join("file"), t.join("dir")}, t.join("other")),
       "destination must be a directory when copying multiple sources"},
      {"--into an existing file",
       with(local_copy({t.join("dir")}, t.join("file")),
            [](CopyRequest& r) { r.placement = PlacementKind::kInto; }),
       "--into target " + t.join("file") + " exists but is not a directory"},
      {"a new path that exists",
       with(local_copy({t.join("file")}, t.join("other")),
            [](CopyRequest& r) {
              r.placement = PlacementKind::kAs;
              r.condition = PlacementCondition::kNew;
            }),
       "target " + t.join("other") +
           " already exists, but the selected placement requires a new path"},
      {"an existing path that does not exist",
       with(local_copy({t.join("file")}, t.join("missing")),
            [](CopyRequest& r) {
              r.placement = PlacementKind::kAs;
              r.condition = PlacementCondition::kExisting;
            }),
       "target " + t.join("missing") +
           " does not exist, but the selected placement requires an existing path"},
      {"a missing source", local_copy({t.join("absent")}, t.join("dir")),
       "register source roots: resolve source selection " + t.join("absent") +
           ": inspect operator path component: No such file or directory (os error 2)"},
      {"--as below a missing directory",
       with(local_copy({t.join("file")}, t.join("nowhere/copy")),
            [](CopyRequest& r) { r.placement = PlacementKind::kAs; }),
       "operator path: resolve operator directory " + t.join("nowhere") +
           ": inspect operator path component: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    CopyRun run(c.request, quiet_reporter());
    // Stops after select, because these refusals come from the opening and placement phases.
    EXPECT_EQ(run_phases_until(run, "select"), c.error) << c.name;
  }
  // Nothing was created by the refused copies.
  EXPECT_FALSE(std::filesystem::exists(t.join("nowhere")));
  EXPECT_FALSE(std::filesystem::exists(t.join("missing")));
}

TEST(CopyRunTest, AncestryRefusals) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.join("src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(t.join("src/inner").c_str(), 0755), 0);
  t.write("src/inner/f", "data");
  struct Case {
    std::string_view name;
    std::string source;
    std::string destination;
    bool prune;
    std::string error;
  };
  // A trailing slash on a source means its contents. So src/ onto src is the same directory, and
  // pruning src with src/inner/ as source would reach the source inside it.
  const Case cases[] = {
      {"into itself", t.join("src"), t.join("src/inner"), false,
       "destination " + t.join("src/inner") + " maps inside source " + t.join("src") +
           " — that would copy the directory into itself"},
      {"contents onto themselves", t.join("src/"), t.join("src"), false,
       "source and destination are the same directory " + t.join("src")},
      {"pruning a destination that holds the source", t.join("src/inner/"), t.join("src"), true,
       "cannot prune destination " + t.join("src") + ": it contains source " +
           t.join("src/inner/")},
      {"a sibling is fine", t.join("src/inner"), t.path(), false, ""},
  };
  for (const Case& c : cases) {
    CopyRequest r = local_copy({c.source}, c.destination);
    r.deletion.enabled = c.prune;
    CopyRun run(r, quiet_reporter());
    EXPECT_EQ(run_phases_until(run, "ancestry"), c.error) << c.name;
  }
  // After the refusals the source file is unchanged and no nested copy src/inner/src was made.
  EXPECT_EQ(t.read("src/inner/f"), "data");
  EXPECT_FALSE(std::filesystem::exists(t.join("src/inner/src")));
}

TEST(CopyRunTest, PhasesCopyATreeAndReportSuccess) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.join("src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(t.join("src/sub").c_str(), 0755), 0);
  t.write("src/a", "alpha");
  t.write("src/sub/b", std::string(100000, 'b'));
  CopyRequest r = local_copy({t.join("src")}, t.join("dst"));
  CopyRun run(r, quiet_reporter());
  // Planning must finish with no recorded planning error before workers run.
  ASSERT_EQ(run_phases_until(run, "plan"), "");
  EXPECT_FALSE(run.planning_error.has_value());
  EXPECT_EQ(run.scheduler->planned_file_count(), 2u);
  // One source onto a missing path becomes that path.
  EXPECT_FALSE(run.into);
  EXPECT_EQ(run.destination_base, t.join("dst"));
  // Two files, neither at the destination: one worker.
  ASSERT_TRUE(run_copy_workers(run).has_value());
  EXPECT_EQ(run.workers.started, 1u);
  EXPECT_FALSE(run.stopped);
  // Called with pruning off; finish_copy then turns the clean run into exit code 0.
  ASSERT_TRUE(delete_copy_extras(run).has_value());
  auto status = finish_copy(run);
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(t.read("dst/a"), "alpha");
  EXPECT_EQ(t.read("dst/sub/b"), std::string(100000, 'b'));
}

TEST(CopyRunTest, DryRunPlansWithoutWriting) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.join("src").c_str(), 0755), 0);
  t.write("src/a", "alpha");
  CopyRequest r = local_copy({t.join("src")}, t.join("dst"));
  r.reporting.dry_run = true;
  r.reporting.quiet = false;
  // Captures standard output so the dry-run plan line can be searched.
  testing::OutputCapture capture(0);
  auto status = run_copy(r, quiet_reporter());
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(*status, 0);
  // A dry run must not create the destination.
  EXPECT_FALSE(std::filesystem::exists(t.join("dst")));
  std::string out = capture.take_stdout();
  // The plan names one source onto a missing path as an exact destination path.
  EXPECT_NE(out.find(t.join("src") + " -> " + t.join("dst") + " (exact destination path)"),
            std::string::npos)
      << out;
}

TEST(CopyRunTest, PruneDeletesOnlyWhatTheSourceLacks) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.join("src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(t.join("dst").c_str(), 0755), 0);
  t.write("src/keep", "new");
  t.write("dst/keep", "old!");
  t.write("dst/extra", "gone");
  // src/ copies the contents of src into dst, so dst/keep is overwritten and dst/extra, which the
  // source lacks, is pruned.
  CopyRequest r = local_copy({t.join("src/")}, t.join("dst"));
  r.deletion.enabled = true;
  auto status = run_copy(r, quiet_reporter());
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(t.read("dst/keep"), "new");
  EXPECT_FALSE(std::filesystem::exists(t.join("dst/extra")));
  EXPECT_EQ(t.read("src/keep"), "new");
}

}  // namespace
}  // namespace vez
