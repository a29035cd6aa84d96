// The native removal engine on real trees: what each selector kind
// removes and keeps, the order and contents of the outcomes, dry runs,
// identity re-checks, sink failures, and trees deeper and wider than any
// descriptor or stack budget would allow per level.
#include "worker/native_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "platform/threads.h"
#include "testing/temp_dir.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::TempDir;

// What one run produced: its final status, every trace line and outcome in arrival order, and how
// many batches the sink received.
struct RunResult {
  Status status;
  std::vector<std::string> trace;
  std::vector<NativeRemoveOutcome> outcomes;
  size_t batches = 0;
};

// Both sinks append to the result and always succeed, so only the engine itself can stop a run
// made here.
RunResult run(req::NativeRemove request) {
  RunResult r;
  NativeRemovalSinks sinks;
  sinks.trace = [&](std::vector<std::string> lines) -> Status {
    r.trace.insert(r.trace.end(), lines.begin(), lines.end());
    return {};
  };
  sinks.batch = [&](std::vector<NativeRemoveOutcome> outcomes) -> Status {
    ++r.batches;
    r.outcomes.insert(r.outcomes.end(), outcomes.begin(), outcomes.end());
    return {};
  };
  r.status = run_native_removal(request, sinks);
  return r;
}

req::NativeRemove request(std::string cwd, std::vector<RemoveSelector> selectors,
                          bool dry_run = false, uint64_t workers = 4) {
  req::NativeRemove r;
  r.working_directory = std::move(cwd);
  r.selectors = std::move(selectors);
  r.dry_run = dry_run;
  r.workers = workers;
  return r;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow the last component, so a dangling or kept link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
}

// Position of the outcome for `path` with `disposition`, or -1.
int position(const RunResult& r, std::string_view path, NativeRemoveDisposition disposition) {
  for (size_t i = 0; i < r.outcomes.size(); ++i) {
    if (r.outcomes[i].path == path && r.outcomes[i].disposition == disposition) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

class NativeRemoval : public ::testing::Test {
 protected:
  // t = {a, b, d/, d/c}
  void make_tree() {
    make_dir(tmp_.join("t"));
    tmp_.write("t/a", "a");
    tmp_.write("t/b", "b");
    make_dir(tmp_.join("t/d"));
    tmp_.write("t/d/c", "c");
  }
  TempDir tmp_;
};

TEST_F(NativeRemoval, ATreeIsRemovedEntriesBeforeTheirDirectory) {
  make_tree();
  RunResult r = run(request(tmp_.path(), {{"t", RemoveSelectorKind::kTree}}));
  ASSERT_OK(r.status);
  EXPECT_FALSE(exists(tmp_.join("t")));
  // Six outcomes: the resolution of t, then removals of a, b, d/c, d and finally t.
  ASSERT_EQ(r.outcomes.size(), 6u);
  EXPECT_EQ(r.outcomes[0].disposition, NativeRemoveDisposition::kResolved);
  EXPECT_EQ(r.outcomes[0].kind, EntryKind::kDir);
  // The resolution outcome carries no attempt count; only removals do.
  EXPECT_FALSE(r.outcomes[0].attempts.has_value());
  for (const char* p : {"t/a", "t/b", "t/d/c"}) {
    int i = position(r, p, NativeRemoveDisposition::kRemoved);
    ASSERT_GE(i, 0) << p;
    EXPECT_EQ(r.outcomes[i].attempts, 1u);
    EXPECT_EQ(r.outcomes[i].kind, EntryKind::kFile);
  }
  EXPECT_LT(position(r, "t/d/c", NativeRemoveDisposition::kRemoved),
            position(r, "t/d", NativeRemoveDisposition::kRemoved));
  EXPECT_EQ(r.outcomes.back().path, "t");
  EXPECT_EQ(r.outcomes.back().disposition, NativeRemoveDisposition::kRemoved);
  EXPECT_EQ(r.outcomes.back().attempts, 1u);
  // One line for pinning the working directory and one for resolving the selector.
  ASSERT_EQ(r.trace.size(), 2u);
  EXPECT_TRUE(r.trace[0].starts_with("--cwd " + tmp_.path() + " pinned as ")) << r.trace[0];
  EXPECT_TRUE(r.trace[1].starts_with("selector t resolved to directory ")) << r.trace[1];
}

TEST_F(NativeRemoval, ADryRunReportsWithoutRemoving) {
  make_tree();
  RunResult r = run(request(tmp_.path(), {{"t", RemoveSelectorKind::kTree}}, true));
  ASSERT_OK(r.status);
  EXPECT_TRUE(exists(tmp_.join("t/d/c")));
  ASSERT_EQ(r.outcomes.size(), 6u);
  // Index 0 is the resolution, so only the later outcomes are checked for the dry-run disposition.
  for (size_t i = 1; i < r.outcomes.size(); ++i) {
    EXPECT_EQ(r.outcomes[i].disposition, NativeRemoveDisposition::kWouldRemove);
    EXPECT_FALSE(r.outcomes[i].attempts.has_value());
  }
  // The dry run reports in the same children-first order a real run uses.
  EXPECT_LT(position(r, "t/d/c", NativeRemoveDisposition::kWouldRemove),
            position(r, "t/d", NativeRemoveDisposition::kWouldRemove));
  EXPECT_EQ(r.outcomes.back().path, "t");
}

TEST_F(NativeRemoval, ContentsAndPartialsKeepTheirDirectory) {
  make_tree();
  RunResult contents = run(request(tmp_.path(), {{"t", RemoveSelectorKind::kContents}}));
  ASSERT_OK(contents.status);
  EXPECT_TRUE(exists(tmp_.join("t")));
  EXPECT_FALSE(exists(tmp_.join("t/a")) || exists(tmp_.join("t/d")));
  EXPECT_EQ(position(contents, "t", NativeRemoveDisposition::kRemoved), -1);
  EXPECT_EQ(contents.outcomes.size(), 5u);  // Resolved t, a, b, d/c, d

  make_dir(tmp_.join("p"));
  make_dir(tmp_.join("p/sub"));
  const std::string partial = ".file.vez-tmp.abcdefghijklmnop";
  tmp_.write("p/" + partial, "x");
  tmp_.write("p/sub/" + partial, "x");
  tmp_.write("p/plain", "x");
  // The partial-name pattern alone is not enough: the link and the directory that carry it must
  // survive, as must the plain file.
  ASSERT_EQ(::symlink("plain", tmp_.join("p/.link.vez-tmp.abcdefghijklmnop").c_str()), 0);
  make_dir(tmp_.join("p/.dir.vez-tmp.abcdefghijklmnop"));
  // kContentsOnly descends into p/sub as well and removes the matching regular file there.
  RunResult partials = run(request(tmp_.path(), {{"p", RemoveSelectorKind::kContentsOnly}}));
  ASSERT_OK(partials.status);
  EXPECT_FALSE(exists(tmp_.join("p/" + partial)));
  EXPECT_FALSE(exists(tmp_.join("p/sub/" + partial)));
  for (const char* kept : {"p", "p/sub", "p/plain", "p/.link.vez-tmp.abcdefghijklmnop",
                           "p/.dir.vez-tmp.abcdefghijklmnop"}) {
    EXPECT_TRUE(exists(tmp_.join(kept))) << kept;
  }
  EXPECT_EQ(partials.outcomes.size(), 3u);  // Resolved p and the two partial files
}

TEST_F(NativeRemoval, SelectorsResolveOrAreRefusedBeforeAnythingIsRemoved) {
  make_tree();
  ASSERT_EQ(::symlink("t", tmp_.join("link").c_str()), 0);
  // Each case must fail with exactly this text while t/d/c remains, which checks that refusal
  // comes before any removal.
  const struct {
    std::vector<RemoveSelector> selectors;
    bool follow;
    const char* error;
  } cases[] = {
      {{{"t", RemoveSelectorKind::kNonDirectory}}, false,
       "selector t must resolve to a non-directory; use --src-dir to remove a tree or --srcs-in "
       "to remove its contents"},
      {{{".", RemoveSelectorKind::kTree}}, false,
       "selector . resolves to a directory without a removable name; select its contents "
       "explicitly instead"},
      {{{"link", RemoveSelectorKind::kTree}}, true,
       "selector link must resolve to a directory; final symlinks are never followed, even with "
       "--follow-src or --follow; name the target directory explicitly"},
      {{{"t/a", RemoveSelectorKind::kContents}}, false, "selector t/a must resolve to a directory"},
      {{{"nosuch", RemoveSelectorKind::kNonDirectory}, {"", RemoveSelectorKind::kNonDirectory}},
       false, "source selectors may not be empty"},
  };
  // follow is set per case, so the link case shows that even with following a final symlink is not
  // taken as its directory.
  for (const auto& c : cases) {
    req::NativeRemove r = request(tmp_.path(), c.selectors);
    r.follow = c.follow;
    RunResult result = run(r);
    ASSERT_FALSE(result.status.has_value()) << c.error;
    EXPECT_EQ(result.status.error().to_string(), c.error);
    EXPECT_TRUE(exists(tmp_.join("t/d/c")));
  }
  // The selectors resolved before the failing one are reported.
  RunResult partial = run(request(
      tmp_.path(), {{"nosuch", RemoveSelectorKind::kNonDirectory}, {"", RemoveSelectorKind::kAny}}));
  // Only nosuch is reported, as missing; the empty selector yields no outcome.
  ASSERT_EQ(partial.outcomes.size(), 1u);
  EXPECT_EQ(partial.outcomes[0].disposition, NativeRemoveDisposition::kMissing);
  EXPECT_EQ(partial.trace.back(), "selector nosuch is absent");
}

TEST_F(NativeRemoval, OperandsAreCheckedAndPinned) {
  make_tree();
  req::NativeRemove both = request(tmp_.path(), {{"t/a", RemoveSelectorKind::kNonDirectory}});
  both.root = tmp_.path();
  // Empty sinks are enough here because the operand conflict is refused before anything is
  // reported.
  EXPECT_ERROR_TEXT(run_native_removal(both, {}), "--cwd and --root are mutually exclusive");

  req::NativeRemove rooted = request("", {{"~/x", RemoveSelectorKind::kNonDirectory}});
  // Clearing the working directory leaves only --root, beneath which a selector starting with ~ is
  // refused.
  rooted.working_directory.reset();
  rooted.root = tmp_.path();
  RunResult refused = run(rooted);
  EXPECT_ERROR_TEXT(refused.status, "source selector ~/x beneath --root must be relative");

  // Only absolute selectors: a missing --cwd is never opened.
  req::NativeRemove absolute = request(tmp_.join("nosuch"),
                                       {{tmp_.join("t/a"), RemoveSelectorKind::kNonDirectory}});
  // The --cwd does not exist, so success shows it was never opened for absolute selectors; the
  // trace then names the endpoint's own working directory instead.
  RunResult removed = run(absolute);
  ASSERT_OK(removed.status);
  EXPECT_FALSE(exists(tmp_.join("t/a")));
  EXPECT_TRUE(removed.trace.front().starts_with("endpoint working directory pinned as "));

  // A link among the parents of a selector is followed only when asked.
  ASSERT_EQ(::symlink("t", tmp_.join("via").c_str()), 0);
  // Without follow, resolving through the via link fails with an error prefixed by the selector,
  // and t/b stays.
  RunResult refused_link = run(request(tmp_.path(), {{"via/b", RemoveSelectorKind::kNonDirectory}}));
  ASSERT_FALSE(refused_link.status.has_value());
  EXPECT_TRUE(refused_link.status.error().to_string().starts_with("resolve selector via/b: "))
      << refused_link.status.error().to_string();
  EXPECT_TRUE(exists(tmp_.join("t/b")));
  req::NativeRemove follow = request(tmp_.path(), {{"via/b", RemoveSelectorKind::kNonDirectory}});
  follow.follow = true;
  RunResult followed = run(follow);
  ASSERT_OK(followed.status);
  EXPECT_FALSE(exists(tmp_.join("t/b")));
  // Following a parent link removes the entry behind it but keeps the link itself, and the trace
  // records the hop.
  EXPECT_TRUE(exists(tmp_.join("via")));
  EXPECT_NE(std::find(followed.trace.begin(), followed.trace.end(),
                      "selector via/b: symlink via -> t"),
            followed.trace.end());
}

TEST_F(NativeRemoval, AFinalSymlinkIsRemovedItselfNeverFollowed) {
  make_tree();
  ASSERT_EQ(::symlink("t", tmp_.join("link").c_str()), 0);
  // The link satisfies kNonDirectory because a final link is judged as itself, not as the
  // directory it points to.
  RunResult r = run(request(tmp_.path(), {{"link", RemoveSelectorKind::kNonDirectory}}));
  ASSERT_OK(r.status);
  EXPECT_FALSE(exists(tmp_.join("link")));
  EXPECT_TRUE(exists(tmp_.join("t/a")));
  EXPECT_EQ(r.outcomes[0].kind, EntryKind::kSymlink);
  EXPECT_TRUE(r.trace.back().starts_with("selector link resolved to symlink ")) << r.trace.back();
}

TEST_F(NativeRemoval, ARemovalTargetMustStillBeWhatWasInspected) {
  tmp_.write("f", "one");
  struct stat st;
  ASSERT_EQ(::lstat(tmp_.join("f").c_str(), &st), 0);
  tmp_.write("g", "two");
  // Renaming g over f gives the name a new inode, so st now describes an entry no longer at that
  // name.
  ASSERT_EQ(::rename(tmp_.join("g").c_str(), tmp_.join("f").c_str()), 0);
  struct stat now;
  ASSERT_EQ(::lstat(tmp_.join("f").c_str(), &now), 0);
  int dir = ::open(tmp_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The expected device and inode come from before the rename, so the mismatch is refused and f is
  // kept.
  auto removed = remove_pinned_entry(dir, "f", st.st_dev, st.st_ino, S_IFREG, false);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().to_string(),
            fmt::format("removal target changed identity (expected {}:{}, found {}:{})", st.st_dev,
                        st.st_ino, now.st_dev, now.st_ino));
  EXPECT_TRUE(exists(tmp_.join("f")));
  // A missing name is reported as already absent rather than as an error, whatever identity was
  // expected.
  auto gone = remove_pinned_entry(dir, "nosuch", 1, 2, S_IFREG, false);
  ASSERT_OK(gone);
  EXPECT_EQ(*gone, PinnedRemoval::kAlreadyAbsent);
  ::close(dir);
}

TEST_F(NativeRemoval, AFailingBatchSinkStopsTheRun) {
  make_dir(tmp_.join("w"));
  // 2000 files give enough outcomes for the run to reach a second batch, where the sink fails.
  for (int i = 0; i < 2000; ++i) tmp_.write(fmt::format("w/f{}", i), "");
  size_t calls = 0;
  NativeRemovalSinks sinks;
  sinks.trace = [](std::vector<std::string>) -> Status { return {}; };
  sinks.batch = [&](std::vector<NativeRemoveOutcome>) -> Status {
    if (++calls == 2) return fail("sink is full");
    return {};
  };
  EXPECT_ERROR_TEXT(run_native_removal(request(tmp_.path(), {{"w", RemoveSelectorKind::kTree}},
                                               false, 2),
                                       sinks),
                    "sink is full");
  // No batch is delivered after the failing one.
  EXPECT_EQ(calls, 2u);
}

int open_descriptors() {
  int n = 0;
  // The count includes ".", ".." and the descriptor opendir itself holds; that constant cancels
  // when two counts are subtracted.
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

TEST_F(NativeRemoval, DeepAndWideTreesNeedNoMoreDescriptorsThanWorkers) {
  // 2000 levels (a path far longer than one kernel lookup takes) and one
  // wide directory, with one worker and with several.
  for (uint64_t workers : {0u, 4u}) {
    make_dir(tmp_.join("deep"));
    std::string path = tmp_.join("deep");
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 2000; ++i) {
      // Each level is made and opened relative to the previous descriptor, which is then closed,
      // so building holds one descriptor and never resolves the whole path.
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
      int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    ::close(::openat(fd, "leaf", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::close(fd);
    make_dir(tmp_.join("wide"));
    for (int i = 0; i < 1000; ++i) tmp_.write(fmt::format("wide/f{}", i), "");
    for (int i = 0; i < 100; ++i) make_dir(tmp_.join(fmt::format("wide/d{}", i)));

    const int before = open_descriptors();
    int most = before;
    NativeRemovalSinks sinks;
    size_t outcomes = 0;
    sinks.trace = [](std::vector<std::string>) -> Status { return {}; };
    sinks.batch = [&](std::vector<NativeRemoveOutcome> batch) -> Status {
      // Descriptor use is sampled whenever a batch arrives, the only point at which the test sees
      // the run in progress.
      most = std::max(most, open_descriptors());
      for (const auto& o : batch) {
        EXPECT_NE(o.disposition, NativeRemoveDisposition::kFailed)
            << o.path.substr(0, 40) << ": " << o.failure->error.message;
      }
      outcomes += batch.size();
      return {};
    };
    ASSERT_OK(run_native_removal(
        request(tmp_.path(),
                {{"deep", RemoveSelectorKind::kTree}, {"wide", RemoveSelectorKind::kTree}}, false,
                workers),
        sinks));
    EXPECT_FALSE(exists(tmp_.join("deep")));
    EXPECT_FALSE(exists(tmp_.join("wide")));
    // 2 resolutions, the 2000 nested d directories plus deep, the leaf, then the 1000 files, 100
    // directories and wide itself.
    EXPECT_EQ(outcomes, 2u + 2001u + 1u + 1000u + 100u + 1u);
    // Planning pins a few descriptors per selector; the walk adds at most
    // a couple per worker.
    EXPECT_LE(most - before, 8 + 3 * static_cast<int>(std::max<uint64_t>(workers, 1)))
        << "workers " << workers;
  }
}

TEST_F(NativeRemoval, ADirectoryThatKeepsFillingIsListedAtMostFourTimes) {
  make_dir(tmp_.join("busy"));
  std::atomic<bool> stop{false};
  // The writer keeps adding files until the run has returned, so the single worker may find the
  // directory refilled each time it tries to remove it.
  vez::testing::TestThread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      int fd = ::open(tmp_.join(fmt::format("busy/f{}", i)).c_str(),
                      O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  });
  RunResult r = run(request(tmp_.path(), {{"busy", RemoveSelectorKind::kTree}}, false, 1));
  stop.store(true);
  writer.join();
  ASSERT_OK(r.status);
  const NativeRemoveOutcome& last = r.outcomes.back();
  ASSERT_EQ(last.path, "busy");
  // The attempt count on the final busy outcome must lie between one and four.
  ASSERT_TRUE(last.attempts.has_value());
  EXPECT_GE(*last.attempts, 1u);
  EXPECT_LE(*last.attempts, 4u);
  // A failure is acceptable only after all four attempts and must be classed as I/O; otherwise the
  // directory must have been removed.
  if (last.disposition == NativeRemoveDisposition::kFailed) {
    EXPECT_EQ(*last.attempts, 4u);
    EXPECT_EQ(last.failure->failure_class, NativeRemoveFailureClass::kIo);
  } else {
    EXPECT_EQ(last.disposition, NativeRemoveDisposition::kRemoved);
  }
}

}  // namespace
}  // namespace vez
