/*
 * Checks the startup sizing helpers as pure functions driven by tables of cases. The first counts
 * how many work units a set of file sizes offers when cut at a minimum split. The second finds how
 * many workers a group of small files needs, given per-worker file and byte amounts. The third
 * decides how an automatic worker count for a fresh destination over SSH is cut down to those
 * units.
 */
#include "copy/startup_sizing.h"

#include <gtest/gtest.h>

#include "base/byte_units.h"
#include "copy/scheduler.h"

namespace vez {
namespace {

// Most cases use a 32 MiB minimum split, so the file sizes read as multiples of it.
constexpr uint64_t kSplit = 32 * kMiB;

// Each file offers its size divided by the split, rounded down but at least one, and the total is
// capped by the worker limit. The result is never below 1, even with no files or a limit of 0. Two
// maximal sizes saturate the sum instead of wrapping, so the cap of 64 still applies.
TEST(StartupWorkUnits, EachFileOffersItsWholeSplitsAndAtLeastOne) {
  struct Case {
    uint64_t limit;
    std::vector<uint64_t> sizes;
    uint64_t units;
  };
  for (const Case& c : {
           Case{32, {0, kSplit, 10 * kSplit}, 12},  // 1 + 1 + 10
           Case{8, {0, kSplit, 10 * kSplit}, 8},    // capped by the limit
           Case{32, {kSplit - 1}, 1},               // below one split is one piece
           Case{32, {2 * kSplit - 1}, 1},           // integer division
           Case{32, {100 * kMiB}, 3},               // 100 / 32, rounded down
           Case{32, {}, 1},                         // no files
           Case{0, {kSplit}, 1},                    // never below 1
           Case{64, {UINT64_MAX, UINT64_MAX}, 64},  // the sum saturates
       }) {
    EXPECT_EQ(startup_work_units(c.limit, c.sizes, kSplit), c.units)
        << c.limit << " workers, " << c.sizes.size() << " files";
  }
}

// A zero split would leave nothing to divide by, so the helper asserts that it is positive and
// aborts with this message.
TEST(StartupWorkUnitsDeathTest, AZeroMinimumSplitStopsTheProcess) {
  EXPECT_DEATH(startup_work_units(4, {1}, 0), "assertion failed: min_split > 0");
}

// Workers are the larger of ceil(files / per_files) and ceil(bytes / per_bytes), capped by the
// limit. For example, 300 files at 128 each give 3 workers, while their 300 KiB of bytes alone
// would give 1. One empty file still needs 1 worker.
TEST(SmallFileWorkerBound, FilesAndBytesPerWorker) {
  struct Case {
    uint64_t limit, files, bytes, per_files, per_bytes, workers;
  };
  for (const Case& c : {
           Case{8, 300, 300 * 1024, 128, 16 * kMiB, 3},  // ceil(300 / 128)
           Case{8, 10, 40 * kMiB, 128, 16 * kMiB, 3},    // ceil(40 / 16)
           Case{2, 10, 40 * kMiB, 128, 16 * kMiB, 2},    // the limit
           Case{8, 1, 0, 128, 16 * kMiB, 1},
           Case{32, 10000, 80 * kMiB, 2048, 16 * kMiB, 5},  // a batch_files override
       }) {
    EXPECT_EQ(small_file_worker_bound(c.limit, c.files, c.bytes, c.per_files, c.per_bytes),
              c.workers)
        << c.files << " files, " << c.bytes << " bytes";
  }
}

// Baseline inputs under which the cut applies: 16 starting workers chosen automatically, a fresh
// destination, the SSH side, and no TCP data path. Each later case switches one of these off.
SshStartupInputs over_ssh(std::vector<uint64_t> sizes) {
  SshStartupInputs in;
  in.starting = 16;
  in.automatic = true;
  in.fresh = true;
  in.ssh_side = true;
  in.minimum_split = kSplit;
  in.sizes = std::move(sizes);
  return in;
}

// One 100 MiB file offers three 32 MiB units, so three workers start, all three ranges go to the
// split budget, and the original 16 are recorded as reserve. Two 5 MiB files give two units and so
// two workers, and with several files there is no split budget.
TEST(SshStartup, AFreshDestinationOverSshStartsWithTheWorkUnits) {
  SshStartup one = ssh_startup_sizing(over_ssh({100 * kMiB}));
  EXPECT_EQ(one.workers, 3u);
  EXPECT_TRUE(one.limited);
  EXPECT_EQ(one.reserve_workers, 16u);
  EXPECT_EQ(one.split_budget, 3u);  // one file: its ranges go to three workers

  SshStartup two = ssh_startup_sizing(over_ssh({5 * kMiB, 5 * kMiB}));
  EXPECT_EQ(two.workers, 2u);
  EXPECT_TRUE(two.limited);
  EXPECT_EQ(two.reserve_workers, 16u);
  EXPECT_EQ(two.split_budget, 0u);  // several files: no single-file split
}

TEST(SshStartup, EnoughPiecesOrAnyOtherCopyKeepsTheCount) {
  struct Case {
    const char* what;
    SshStartupInputs in;
  };
  std::vector<uint64_t> many(20, 5 * kMiB);
  std::vector<Case> cases = {
      {"as many pieces as workers", over_ssh(std::vector<uint64_t>(16, kMiB))},
      {"more pieces than workers", over_ssh(many)},
      {"explicit count", over_ssh({kMiB})},
      {"existing destination", over_ssh({kMiB})},
      {"TCP data", over_ssh({kMiB})},
      {"local copy", over_ssh({kMiB})},
      {"no files", over_ssh({})},
  };
  // The cases are patched by index after construction, so each label must stay at its position in
  // the vector.
  cases[2].in.automatic = false;
  cases[3].in.fresh = false;
  cases[4].in.tcp_ready = true;
  cases[5].in.ssh_side = false;
  for (const Case& c : cases) {
    SshStartup out = ssh_startup_sizing(c.in);
    EXPECT_EQ(out.workers, 16u) << c.what;
    EXPECT_FALSE(out.limited) << c.what;
    EXPECT_EQ(out.reserve_workers, 0u) << c.what;
    EXPECT_EQ(out.split_budget, 0u) << c.what;
  }
}

}  // namespace
}  // namespace vez
