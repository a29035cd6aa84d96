// The destination planner as a function from (source entries, destination
// states, options) to a plan: what each source entry becomes at the
// destination — handed to the workers, a metadata repair, a symlink or
// special node, a new directory, nothing — and the refusals it prints.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "planner_fixture.h"
#include "testing/output_capture.h"
#include "testing/test_util.h"

namespace vez::planner_tables {
namespace {

using planner_testing::dir_entry;
using planner_testing::file_entry;
using planner_testing::kMtime;
using planner_testing::PlannerRun;
using planner_testing::ScriptedDestination;
using planner_testing::special_entry;
using planner_testing::symlink_entry;
using testing::OutputCapture;

// Renders a mutation's expectation about the destination for decision(): a NewPath gives "(new)"
// and an ExistingPath gives device and inode, so dev 4, ino 44 gives "(4:44)"; anything else gives
// an empty string, and the label then carries no expectation.
std::string precondition_text(const PathPrecondition& p) {
  if (std::holds_alternative<NewPath>(p)) return "(new)";
  if (const auto* e = std::get_if<ExistingPath>(&p)) {
    return "(" + std::to_string(e->dev) + ":" + std::to_string(e->ino) + ")";
  }
  return "";
}

// What the plan does at `path`: "transfer" when the file went to the
// workers, then each change sent for the path ("mkdir", "symlink ->T",
// "special", "repair N" with the difference bits, "meta"), each followed by
// its expectation about the destination ("(new)" or "(dev:ino)"); else
// "unchanged" when it was counted as such, else "nothing".
std::string decision(PlannerRun& run, const std::string& path) {
  // Labels are collected in order, with "transfer" first and then one label per mutation in the
  // order the destination recorded them. That is why the tables expect "symlink ->t(4:44) + meta"
  // with the creation ahead of the metadata change.
  std::vector<std::string> parts;
  if (run.scheduled().contains(path)) parts.push_back("transfer");
  for (const DestinationMutation& m : run.destination.mutations()) {
    // The generic lambda is instantiated for every mutation alternative, so each alternative must
    // have a `path` member for this to compile. Mutations aimed at other paths return at once and
    // add nothing.
    std::visit(
        [&](const auto& change) {
          if (change.path != path) return;
          using T = std::decay_t<decltype(change)>;
          std::string text;
          if constexpr (std::is_same_v<T, mutation::CreateDirectory>) {
            text = "mkdir" + precondition_text(change.precondition);
          } else if constexpr (std::is_same_v<T, mutation::CreateSymlink>) {
            text = "symlink ->" + change.target + precondition_text(change.precondition);
          } else if constexpr (std::is_same_v<T, mutation::CreateSpecial>) {
            text = "special" + precondition_text(change.precondition);
          } else if constexpr (std::is_same_v<T, mutation::RepairFileMetadata>) {
            // flags is the repair's set of difference bits, printed as a decimal number. The
            // tables build the same text with std::to_string(metadata_flag::kPermissions) followed
            // by the precondition.
            text =
                "repair " + std::to_string(change.flags) + precondition_text(change.precondition);
          } else if constexpr (std::is_same_v<T, mutation::SetMetadata>) {
            text = "meta";
          } else {
            // Every alternative not matched above is labelled "remove"; no row in these tables
            // expects it.
            text = "remove";
          }
          parts.push_back(text);
        },
        m);
  }
  // "unchanged" comes from the run-wide counter, not from this path. Any path with no transfer and
  // no mutation reads "unchanged" once some file in the run was counted. The tables stay exact
  // because each plans a single candidate leaf when the distinction matters.
  if (parts.empty()) return run.progress->files_unchanged.load() > 0 ? "unchanged" : "nothing";
  std::string out;
  // Joins the labels with " + ", with no separator before the first one.
  for (const std::string& p : parts) out += (out.empty() ? "" : " + ") + p;
  return out;
}

// Starts the run, plans `entries` as one batch and finishes planning;
// `printed` gets what the planner wrote on standard error.
void plan_batch(PlannerRun& run, std::vector<Entry> entries, std::string& printed) {
  // The capture is created after start(), so `printed` holds only what planning and finishing
  // write.
  run.start();
  OutputCapture output(0);
  // ASSERT_OK returns from this void helper on failure. Callers wrap it in ASSERT_NO_FATAL_FAILURE
  // so the test stops instead of checking a half-made plan.
  ASSERT_OK(run.plan(std::move(entries)));
  // Stderr is taken only after finishing, so refusals made when planning completes are included.
  ASSERT_OK(run.planner->finish_destination_planning());
  printed = output.take_stderr();
}

// `entry` under the name "x".
Entry named_x(Entry entry) {
  // Entries are built with an empty path and renamed here. This lets the same Entry shape serve as
  // a destination state (path left empty) and as the source "x".
  entry.path = "x";
  return entry;
}

// with_nsec and its siblings take the Entry by value and return the changed copy. They can
// therefore nest, as in with_identity(with_mode(...)), and initialize constants such as kSource.
Entry with_nsec(Entry e, uint32_t nsec) {
  e.mtime_nsec = nsec;
  return e;
}
Entry with_mode(Entry e, uint32_t mode) {
  e.mode = mode;
  return e;
}
Entry with_identity(Entry e, uint64_t dev, uint64_t ino) {
  e.dev = dev;
  e.ino = ino;
  return e;
}

using OptionChange = std::function<void(CopyWorkerOptions&)>;

// One row for run_leaf_cases. stderr_text and errors default to empty and zero, so rows that
// expect no refusal leave them out.
struct LeafCase {
  const char* what;
  Entry source;                      // planned as "x" below the root
  std::optional<Entry> destination;  // the state of /d/x
  // May be empty (nullptr in the tables); run_leaf_cases calls it only when set.
  OptionChange options;
  // Compared with decision() at /d/x.
  std::string decided;
  std::string stderr_text = "";
  uint64_t errors = 0;
};

// One source "x" (after the root) against one destination state; every
// case starts from `rsync -a`'s times preservation.
void run_leaf_cases(const std::vector<LeafCase>& cases) {
  // Each row gets a fresh PlannerRun, so no destination state, option or counter carries over
  // between rows.
  for (const LeafCase& c : cases) {
    SCOPED_TRACE(c.what);
    PlannerRun run;
    run.destination.any_sidecar = true;
    if (c.options) c.options(run.options);
    // With no destination given, /d/x stays out of `present` and the planner sees the path
    // missing.
    if (c.destination) run.destination.present["/d/x"] = *c.destination;
    std::string printed;
    // The root entry goes first, so "x" has its parent in the same batch and lands at /d/x.
    ASSERT_NO_FATAL_FAILURE(plan_batch(run, {dir_entry(""), named_x(c.source)}, printed));
    EXPECT_EQ(printed, c.stderr_text);
    EXPECT_EQ(decision(run, "/d/x"), c.decided);
    EXPECT_EQ(run.progress->errors.load(), c.errors);
  }
}

// The nanoseconds have a nonzero digit in every place, so each precision row cuts them
// differently. At milliseconds the source reads 123000000; at tens of nanoseconds it reads
// 123456780.
const uint32_t kSourceNsec = 123456789;
// A 10-byte source; the sizes and the kMtime ± 1 times in the rows are compared against it.
const Entry kSource = with_nsec(file_entry("", 10), kSourceNsec);

// Traced rows: without compare_nanoseconds only size and whole seconds count, so a destination at
// 999999999 ns is unchanged. With `placed`, 123000000 matches the source cut to milliseconds, but
// 124000000 does not and transfers. 123456780 matches at tens of nanoseconds, while 123456788 is
// one apart and transfers.
TEST(PlannerQuickCheckTest, SizeAndTimeAtTheDestinationsPrecisionDecideWhatIsUnchanged) {
  // Turns on nanosecond comparison; the rows show it compares at the precision the destination's
  // own value carries.
  OptionChange placed = [](CopyWorkerOptions& o) { o.compare_nanoseconds = true; };
  // An empty preservation mask disables the quick check, so even an identical destination
  // transfers.
  OptionChange no_times = [](CopyWorkerOptions& o) { o.preserve_mask = 0; };
  OptionChange checksum = [](CopyWorkerOptions& o) { o.checksum = true; };
  // In the last row only the mode is overridden, so size and time still match. The plan becomes a
  // permissions repair whose precondition "(1:110)" is the identity file_entry gives the
  // destination state.
  run_leaf_cases({
      {"destination missing", kSource, std::nullopt, nullptr, "transfer"},
      {"same size and second", kSource, file_entry("", 10), nullptr, "unchanged"},
      {"size differs", kSource, file_entry("", 11), nullptr, "transfer"},
      {"size smaller", kSource, file_entry("", 9), nullptr, "transfer"},
      {"second differs, older", kSource, file_entry("", 10, kMtime - 1), nullptr, "transfer"},
      {"second differs, newer", kSource, file_entry("", 10, kMtime + 1), nullptr, "transfer"},
      {"nanoseconds differ, not compared", kSource, with_nsec(file_entry("", 10), 999999999),
       nullptr, "unchanged"},
      {"destination keeps whole seconds", kSource, file_entry("", 10), placed, "unchanged"},
      {"destination keeps milliseconds, same millisecond", kSource,
       with_nsec(file_entry("", 10), 123000000), placed, "unchanged"},
      {"destination keeps milliseconds, another millisecond", kSource,
       with_nsec(file_entry("", 10), 124000000), placed, "transfer"},
      {"destination keeps tens of nanoseconds, same", kSource,
       with_nsec(file_entry("", 10), 123456780), placed, "unchanged"},
      {"destination keeps nanoseconds, one apart", kSource,
       with_nsec(file_entry("", 10), 123456788), placed, "transfer"},
      {"destination keeps nanoseconds, equal", kSource, with_nsec(file_entry("", 10), kSourceNsec),
       placed, "unchanged"},
      {"times not preserved: no quick check", kSource, file_entry("", 10), no_times, "transfer"},
      {"content comparison asked", kSource, file_entry("", 10), checksum, "transfer"},
      {"a --mapping line sets the time", kSource, file_entry("", 10),
       [](CopyWorkerOptions& o) { o.metadata_overrides["x"].mtime = kMtime; }, "transfer"},
      {"a --mapping line sets only the mode", kSource, file_entry("", 10),
       [](CopyWorkerOptions& o) { o.metadata_overrides["x"].mode = 0600; },
       "repair " + std::to_string(metadata_flag::kPermissions) + "(1:110)"},
  });
}

// The destination differs only in mode, 0100600 being a regular file with 0600 permissions. It is
// repaired with the kPermissions bit when the mask preserves permissions. Under the default mask
// the row shows the difference is ignored and the file counts as unchanged.
TEST(PlannerQuickCheckTest, AnUnchangedFileGetsOnlyTheMetadataItLacks) {
  OptionChange permissions = [](CopyWorkerOptions& o) {
    o.preserve_mask = metadata_flag::kTimes | metadata_flag::kPermissions;
  };
  // Identity 9:900 is what the repair's precondition must echo, as "(9:900)".
  Entry narrow = with_identity(with_mode(file_entry("", 10), 0100600), 9, 900);
  run_leaf_cases({
      {"permissions differ and are preserved", file_entry("", 10), narrow, permissions,
       "repair " + std::to_string(metadata_flag::kPermissions) + "(9:900)"},
      {"permissions differ and are not preserved", file_entry("", 10), narrow, nullptr,
       "unchanged"},
      {"permissions equal", file_entry("", 10), file_entry("", 10), permissions, "unchanged"},
  });
}

// Traced rows: --update holds back a destination one nanosecond newer within the same second but
// transfers one that is a nanosecond older, so nanoseconds count here. max_size 10 transfers a
// 10-byte file while 9 skips it, so the limit is inclusive. min_size 11 skips it.
TEST(PlannerExistenceTest, ExistingIgnoreExistingAndUpdateSkipWhatTheySay) {
  OptionChange existing = [](CopyWorkerOptions& o) { o.only_existing = true; };
  OptionChange ignore_existing = [](CopyWorkerOptions& o) { o.only_new = true; };
  OptionChange update = [](CopyWorkerOptions& o) { o.skip_newer = true; };
  Entry link = symlink_entry("", "elsewhere");
  // This makes the destination symlink 100 seconds newer than the source. The --update row then
  // shows that a newer non-file at the destination is still replaced.
  link.mtime = kMtime + 100;
  run_leaf_cases({
      {"--existing, destination missing", kSource, std::nullopt, existing, "nothing"},
      {"--existing, destination differs", kSource, file_entry("", 11), existing, "transfer"},
      {"--existing, destination unchanged", kSource, file_entry("", 10), existing, "unchanged"},
      {"--existing, symlink source, destination missing", symlink_entry("", "t"), std::nullopt,
       existing, "nothing"},
      {"--existing, symlink source, destination a file", symlink_entry("", "t"),
       with_identity(file_entry("", 3), 4, 44), existing, "symlink ->t(4:44) + meta"},
      {"--ignore-existing, destination missing", kSource, std::nullopt, ignore_existing,
       "transfer"},
      {"--ignore-existing, destination differs", kSource, file_entry("", 11), ignore_existing,
       "nothing"},
      {"--ignore-existing, destination a directory", kSource, dir_entry(""), ignore_existing,
       "nothing"},
      {"--ignore-existing, symlink source, destination present", symlink_entry("", "t"),
       symlink_entry("", "u"), ignore_existing, "nothing"},
      {"--update, destination newer by a second", kSource, file_entry("", 11, kMtime + 1), update,
       "nothing"},
      {"--update, same second, destination nanoseconds later", kSource,
       with_nsec(file_entry("", 11), kSourceNsec + 1), update, "nothing"},
      {"--update, same second, destination nanoseconds earlier", kSource,
       with_nsec(file_entry("", 11), kSourceNsec - 1), update, "transfer"},
      {"--update, destination older", kSource, file_entry("", 11, kMtime - 1), update, "transfer"},
      {"--update, destination missing", kSource, std::nullopt, update, "transfer"},
      {"--update, a newer symlink at the destination is replaced", kSource, link, update,
       "transfer"},
      {"--max-size below the size", kSource, std::nullopt,
       [](CopyWorkerOptions& o) { o.max_size = 9; }, "nothing"},
      {"--max-size at the size", kSource, std::nullopt,
       [](CopyWorkerOptions& o) { o.max_size = 10; }, "transfer"},
      {"--min-size above the size", kSource, std::nullopt,
       [](CopyWorkerOptions& o) { o.min_size = 11; }, "nothing"},
  });
}

// Every refusal prints the path without its leading slash ("d/x") and counts one error. A symlink
// onto a symlink with the same target "old" yields no mutation at all. The FIFO rows need
// `specials` turned on.
TEST(PlannerTypeChangeTest, DirectoriesAreNeverReplacedOtherTypesAre) {
  const std::string refused = "vez: cannot replace directory d/x with a non-directory\n";
  OptionChange specials = [](CopyWorkerOptions& o) { o.specials = true; };
  // 0010000 is the FIFO type bits of a POSIX st_mode.
  Entry fifo = special_entry("", EntryKind::kFifo, 0010000);
  Entry other_file = with_identity(file_entry("", 3), 4, 44);
  // Distinct inodes (44 and 45) make each row's precondition show which destination object the
  // replacement expects.
  Entry other_link = with_identity(symlink_entry("", "old"), 4, 45);
  run_leaf_cases({
      {"file onto a directory", kSource, dir_entry(""), nullptr, "nothing", refused, 1},
      {"symlink onto a directory", symlink_entry("", "t"), dir_entry(""), nullptr, "nothing",
       refused, 1},
      {"FIFO onto a directory", fifo, dir_entry(""), specials, "nothing", refused, 1},
      {"file onto a symlink", kSource, other_link, nullptr, "transfer"},
      {"symlink onto a file", symlink_entry("", "t"), other_file, nullptr,
       "symlink ->t(4:44) + meta"},
      {"symlink onto a symlink of another target", symlink_entry("", "t"), other_link, nullptr,
       "symlink ->t(4:45) + meta"},
      {"symlink onto the same symlink", symlink_entry("", "old"), other_link, nullptr, "nothing"},
      {"symlink onto nothing", symlink_entry("", "t"), std::nullopt, nullptr,
       "symlink ->t(new) + meta"},
      {"FIFO onto a file", fifo, other_file, specials, "special(4:44) + meta"},
      {"FIFO onto nothing", fifo, std::nullopt, specials, "special(new) + meta"},
  });
}

// A directory "x" with child "x/f". When a non-directory is in the way, "x" is refused with one
// error and "x/f" is left out too. --ignore-existing keeps that file with only a note and no
// error, and quiet drops the note. Under --existing, "x/f" is skipped even inside a present
// directory, because it is missing at the destination.
TEST(PlannerTypeChangeTest, ADirectoryOntoANonDirectoryLeavesItsSubtreeOut) {
  struct Case {
    const char* what;
    std::optional<Entry> at_x;  // the state of /d/x
    OptionChange options;
    std::string x;      // the decision at /d/x
    std::string below;  // the decision at /d/x/f
    std::string stderr_text;
    uint64_t errors;
  };
  Entry file_at_x = with_identity(file_entry("", 3), 4, 44);
  // Each row's `below` checks the child, showing whether a refusal at "x" also cuts its subtree.
  const Case cases[] = {
      {"directory missing", std::nullopt, nullptr, "mkdir", "transfer", "", 0},
      {"directory present", dir_entry(""), nullptr, "nothing", "transfer", "", 0},
      {"a file in the way", file_at_x, nullptr, "nothing", "nothing",
       "vez: cannot replace non-directory d/x with a directory\n", 1},
      {"a symlink in the way", symlink_entry("", "t"), nullptr, "nothing", "nothing",
       "vez: cannot replace non-directory d/x with a directory\n", 1},
      {"--ignore-existing keeps the file in the way", file_at_x,
       [](CopyWorkerOptions& o) { o.only_new = true; }, "nothing", "nothing",
       "vez: keeping existing d/x; skipping the directory mapped onto it\n", 0},
      {"--ignore-existing, quiet", file_at_x,
       [](CopyWorkerOptions& o) {
         o.only_new = true;
         o.quiet = true;
       },
       "nothing", "nothing", "", 0},
      {"--existing creates no directory", std::nullopt,
       [](CopyWorkerOptions& o) { o.only_existing = true; }, "nothing", "nothing", "", 0},
      {"--existing enters a present directory", dir_entry(""),
       [](CopyWorkerOptions& o) { o.only_existing = true; }, "nothing", "nothing", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlannerRun run;
    run.destination.any_sidecar = true;
    if (c.options) c.options(run.options);
    if (c.at_x) run.destination.present["/d/x"] = *c.at_x;
    std::string printed;
    ASSERT_NO_FATAL_FAILURE(
        plan_batch(run, {dir_entry(""), dir_entry("x"), file_entry("x/f", 5)}, printed));
    EXPECT_EQ(printed, c.stderr_text);
    EXPECT_EQ(decision(run, "/d/x"), c.x);
    EXPECT_EQ(decision(run, "/d/x/f"), c.below);
    EXPECT_EQ(run.progress->errors.load(), c.errors);
  }
}

// The refusal of "x" in the first batch still applies to "x/sub" and "x/sub/f" in the second,
// while "y" transfers. Only one message and one error result, so the refusal is not repeated per
// batch.
TEST(PlannerTypeChangeTest, ARefusedDirectoryStaysRefusedInLaterBatches) {
  PlannerRun run;
  run.destination.any_sidecar = true;
  run.destination.present["/d/x"] = file_entry("", 3);
  run.start();
  OutputCapture output(0);
  ASSERT_OK(run.plan({dir_entry(""), dir_entry("x")}));
  // The second batch carries no entry for "x" itself; its children are skipped only through the
  // remembered refusal.
  ASSERT_OK(run.plan({dir_entry("x/sub"), file_entry("x/sub/f", 5), file_entry("y", 6)}));
  ASSERT_OK(run.planner->finish_destination_planning());
  EXPECT_EQ(output.take_stderr(), "vez: cannot replace non-directory d/x with a directory\n");
  EXPECT_EQ(decision(run, "/d/x/sub"), "nothing");
  EXPECT_EQ(decision(run, "/d/x/sub/f"), "nothing");
  EXPECT_EQ(decision(run, "/d/y"), "transfer");
  EXPECT_EQ(run.progress->errors.load(), 1u);
}

// Across all three rows a skip is not an error, and quiet silences only the message. On another
// machine, identities are not compared and the copy goes ahead.
TEST(PlannerSameFileTest, ACopyOntoItselfIsSkippedOnTheSameMachineOnly) {
  struct Case {
    const char* what;
    bool same_machine;
    bool quiet;
    std::string decided;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"same machine", true, false, "nothing",
       "skipping x: source and destination are the same file\n"},
      {"same machine, quiet", true, true, "nothing", ""},
      // Identities of two machines mean nothing to each other.
      {"another machine", false, false, "transfer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlannerRun run;
    run.destination.any_sidecar = true;
    run.options.same_machine = c.same_machine;
    run.options.quiet = c.quiet;
    Entry source = file_entry("x", 10);
    // The copy keeps the source's dev and ino, so the destination holds the very same object.
    Entry itself = source;
    // Destination states are keyed by the `present` map, so their own path stays empty like the
    // other destination entries.
    itself.path.clear();
    itself.mtime = kMtime - 5;  // not unchanged by the quick check
    run.destination.present["/d/x"] = itself;
    std::string printed;
    ASSERT_NO_FATAL_FAILURE(plan_batch(run, {dir_entry(""), source}, printed));
    EXPECT_EQ(printed, c.stderr_text);
    EXPECT_EQ(decision(run, "/d/x"), c.decided);
    EXPECT_EQ(run.progress->errors.load(), 0u);
  }
}

// Two sources of one copy whose entries land on the same destination name.
TEST(PlannerCollisionTest, TwoSourcesOnOneNameAreRefused) {
  struct Case {
    const char* what;
    bool deferred;  // --files-from / --mapping: every batch is held until all are known
    std::vector<Entry> first;
    std::vector<Entry> second;
    std::string stderr_text;
    bool stopped;
    std::vector<std::string> transferred;
  };
  // a_f and b_f differ in inode (501, 502) and size, so they are two distinct objects on one name.
  Entry a_f = with_identity(file_entry("f", 1), 1, 501);
  Entry b_f = with_identity(file_entry("f", 2), 1, 502);
  // Traced rows: planned as they come, a's "f" and "g" are scheduled before b's "f" collides, and
  // the message says "two sources". Held back, nothing is scheduled and the message counts "2
  // sources". Two directories named "s" merge with no refusal, in both modes.
  const Case cases[] = {
      {"two files, planned as they come",
       false,
       {dir_entry(""), a_f, file_entry("g", 3)},
       {dir_entry(""), b_f},
       "vez: f: two sources map to the same destination d/f — refusing to clobber it\n",
       true,
       {"/d/f", "/d/g"}},
      {"two files, held back: nothing is planned",
       true,
       {dir_entry(""), a_f, file_entry("g", 3)},
       {dir_entry(""), b_f},
       "vez: f: 2 sources map to the same destination d/f — refusing to clobber it\n",
       true,
       {}},
      {"a file and a directory",
       false,
       {dir_entry(""), a_f},
       {dir_entry(""), dir_entry("f")},
       "vez: f: two sources map to the same destination d/f with conflicting types — refusing "
       "to clobber it\n",
       true,
       {"/d/f"}},
      {"a file and a symlink",
       false,
       {dir_entry(""), a_f},
       {dir_entry(""), symlink_entry("f", "t")},
       "vez: f: two sources map to the same destination d/f with conflicting types — refusing "
       "to clobber it\n",
       true,
       {"/d/f"}},
      {"two directories merge",
       false,
       {dir_entry(""), dir_entry("s"), file_entry("s/a", 1)},
       {dir_entry(""), dir_entry("s"), file_entry("s/b", 2)},
       "",
       false,
       {"/d/s/a", "/d/s/b"}},
      {"two directories merge, held back",
       true,
       {dir_entry(""), dir_entry("s"), file_entry("s/a", 1)},
       {dir_entry(""), dir_entry("s"), file_entry("s/b", 2)},
       "",
       false,
       {"/d/s/a", "/d/s/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlannerRun run;
    run.destination.any_sidecar = true;
    run.defer_planning = c.deferred;
    run.start();
    OutputCapture output(0);
    // The labels "a" and "b" give the two batches distinct sources, which is what makes the
    // repeated names count as collisions.
    ASSERT_OK(run.plan(c.first, "a"));
    ASSERT_OK(run.plan(c.second, "b"));
    ASSERT_OK(run.planner->finish_destination_planning());
    // Collisions are checked after planning finishes. In the held-back rows, this check leaves
    // nothing scheduled.
    ASSERT_OK(run.planner->refuse_destination_collisions());
    EXPECT_EQ(output.take_stderr(), c.stderr_text);
    EXPECT_EQ(run.planner->stopped(), c.stopped);
    // Each refusing row prints one line and counts exactly one error, however many entries
    // collide.
    EXPECT_EQ(run.progress->errors.load(), c.stderr_text.empty() ? 0u : 1u);
    std::vector<std::string> transferred;
    // scheduled() is a std::map, so paths come sorted and the expected vectors have a fixed order.
    for (const auto& [path, record] : run.scheduled()) transferred.push_back(path);
    EXPECT_EQ(transferred, c.transferred);
  }
}

TEST(PlannerCollisionTest, HeldBackSourcesThatAreTheDestinationItselfAreNotRefused) {
  // Two sources naming one object that already is the destination: on the
  // same machine nothing is clobbered, so nothing is refused (each is
  // skipped as the same file).
  for (bool same_machine : {true, false}) {
    SCOPED_TRACE(same_machine ? "same machine" : "another machine");
    PlannerRun run;
    run.destination.any_sidecar = true;
    // Held back, as with --files-from, so both batches are known before the collision check.
    run.defer_planning = true;
    run.options.same_machine = same_machine;
    Entry f = with_identity(file_entry("f", 1), 3, 33);
    Entry at_destination = f;
    at_destination.path.clear();
    run.destination.present["/d/f"] = at_destination;
    run.start();
    OutputCapture output(0);
    ASSERT_OK(run.plan({dir_entry(""), f}, "a"));
    ASSERT_OK(run.plan({dir_entry(""), f}, "b"));
    // finish_destination_planning is not called here; the same-file skips are already printed by
    // the time collisions are checked.
    ASSERT_OK(run.planner->refuse_destination_collisions());
    EXPECT_EQ(output.take_stderr(),
              same_machine
                  ? "skipping f: source and destination are the same file\n"
                    "skipping f: source and destination are the same file\n"
                  : "vez: f: 2 sources map to the same destination d/f — refusing to clobber it\n");
    // Only the other-machine case stops, because both sources still map to one destination there.
    EXPECT_EQ(run.planner->stopped(), !same_machine);
  }
}

// Without recursion, directories are dropped unless the source is an explicit list. The file "y"
// transfers in every row.
TEST(PlannerListTest, ListedDirectoriesAreCreatedWithoutRecursion) {
  struct Case {
    const char* what;
    bool recursive;
    bool explicit_list;
    std::string decided;
  };
  const Case cases[] = {
      {"recursive copy", true, false, "mkdir"},
      {"no recursion: directories are left out", false, false, "nothing"},
      {"no recursion, listed directories (--files-from)", false, true, "mkdir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlannerRun run;
    run.destination.any_sidecar = true;
    run.options.recursive = c.recursive;
    run.explicit_list = c.explicit_list;
    std::string printed;
    ASSERT_NO_FATAL_FAILURE(
        plan_batch(run, {dir_entry(""), dir_entry("x"), file_entry("y", 4)}, printed));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(decision(run, "/d/x"), c.decided);
    EXPECT_EQ(decision(run, "/d/y"), "transfer");
  }
}

TEST(PlannerMappingTest, MappedFilesKeepTheirSourceAndBlockedParentsRefuseTheirEntries) {
  PlannerRun run;
  run.destination.any_sidecar = true;
  run.start();
  // The run is marked as a mapping copy before the source map and the implicit parents are
  // registered, all ahead of planning.
  run.planner->mark_mapping();
  // A --mapping copy: "p/renamed" comes from "orig"; "p" exists only as the
  // parent of mapped destinations, and "q" likewise, but a file holds "q".
  run.planner->map_source("p/renamed", "orig");
  // /d/p and /d/q are parents that exist only because mapped destinations sit below them.
  run.planner->add_implicit_parent("/d/p");
  run.planner->add_implicit_parent("/d/q");
  run.destination.present["/d/q"] = file_entry("", 3);
  Entry p = dir_entry("p");
  // Zero dev and ino leave these implicit parents with no source object of their own.
  p.dev = p.ino = 0;
  Entry q = dir_entry("q");
  q.dev = q.ino = 0;
  OutputCapture output(0);
  // q is held by a file at the destination, so each entry below it is refused with its own message
  // and error. Only p/renamed is scheduled.
  ASSERT_OK(run.plan({dir_entry(""), p, file_entry("p/renamed", 5), q, file_entry("q/one", 6),
                      symlink_entry("q/two", "t")}));
  ASSERT_OK(run.planner->finish_destination_planning());
  EXPECT_EQ(output.take_stderr(),
            "vez: d/q/one: a file or symlink blocks an implicit mapping parent\n"
            "vez: d/q/two: a file or symlink blocks an implicit mapping parent\n");
  EXPECT_EQ(run.progress->errors.load(), 2u);
  std::map<std::string, ScheduledFileRecord> scheduled = run.scheduled();
  ASSERT_EQ(scheduled.size(), 1u);
  const ScheduledFileRecord& r = scheduled.at("/d/p/renamed");
  // The record keeps the mapped source below the source root, while the key stays the
  // destination-relative name.
  EXPECT_EQ(r.source_path, "src/orig");
  EXPECT_EQ(r.key, "p/renamed");
  EXPECT_EQ(decision(run, "/d/p"), "mkdir");
  // The blocked implicit parent gets no mutation; the file at /d/q stays as it is.
  EXPECT_EQ(decision(run, "/d/q"), "nothing");
  EXPECT_EQ(decision(run, "/d/q/two"), "nothing");
}

// An expected digest forces a transfer even when the quick check finds the file unchanged. A
// non-regular source is refused with one error.
TEST(PlannerMappingTest, AnExpectedDigestNeedsARegularFileAndForcesATransfer) {
  struct Case {
    const char* what;
    Entry source;
    std::optional<Entry> destination;
    std::string decided;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"unchanged by the quick check, still compared", file_entry("", 10), file_entry("", 10),
       "transfer", ""},
      {"missing", file_entry("", 10), std::nullopt, "transfer", ""},
      // The message names no path and has no prefix of its own.
      {"a symlink listed with a digest", symlink_entry("", "t"), std::nullopt, "nothing",
       "expected digest requires a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlannerRun run;
    run.destination.any_sidecar = true;
    // Only the presence of an entry for "x" is exercised; its value is default-constructed.
    run.options.expected_hashes["x"] = DigestInput{};
    if (c.destination) run.destination.present["/d/x"] = *c.destination;
    std::string printed;
    ASSERT_NO_FATAL_FAILURE(plan_batch(run, {dir_entry(""), named_x(c.source)}, printed));
    EXPECT_EQ(printed, c.stderr_text);
    EXPECT_EQ(decision(run, "/d/x"), c.decided);
    EXPECT_EQ(run.progress->errors.load(), c.stderr_text.empty() ? 0u : 1u);
  }
}

// Verbose dry-run lines go to stdout with a reason each. "same" appears in no line, so
// counts.files is 2 (new and bigger). The symlink replacing a regular file counts both as a
// symlink and as a type replacement.
TEST(PlannerDryRunTest, ADryRunCountsWhatARealRunWouldChangeAndChangesNothing) {
  PlannerRun run;
  run.options.dry_run = true;
  run.options.verbose = true;
  // "same" is set up so the quick check leaves it alone.
  run.unchanged("same", 1);
  run.destination.present["/d/bigger"] = file_entry("", 1);
  run.destination.present["/d/link"] = file_entry("", 2);
  // Sidecar names for three destinations. None shows up in the output, and the dry run makes no
  // mutation for them.
  run.destination.sidecars["/d/new"] = "/d/.new.vez-tmp.aaaaaaaaaaaaaaaa";
  run.destination.sidecars["/d/same"] = "/d/.same.vez-tmp.bbbbbbbbbbbbbbbb";
  run.destination.sidecars["/d/bigger"] = "/d/.bigger.vez-tmp.cccccccccccccccc";
  run.start();
  OutputCapture output(0);
  ASSERT_OK(run.plan({dir_entry(""), dir_entry("dir"), file_entry("new", 3), file_entry("same", 1),
                      file_entry("bigger", 5), symlink_entry("link", "t")}));
  ASSERT_OK(run.planner->finish_destination_planning());
  EXPECT_EQ(output.take_stdout(),
            "create directory d/dir/ (destination missing)\n"
            "create file d/new (destination missing)\n"
            "update file d/bigger (size differs)\n"
            "replace with symlink d/link -> t (destination is regular file)\n");
  EXPECT_EQ(output.take_stderr(), "");
  const DryRunCounts& counts = run.planner->dry_run_counts();
  EXPECT_EQ(counts.files, 2u);
  EXPECT_EQ(counts.directories, 1u);
  EXPECT_EQ(counts.symlinks, 1u);
  EXPECT_EQ(counts.type_replacements, 1u);
  // A dry run sends no mutation and hands no file to the scheduler, yet it still counts what a
  // real run would change.
  EXPECT_TRUE(run.destination.mutations().empty());
  EXPECT_EQ(run.scheduler.planned_file_count(), 0u);
}

}  // namespace
}  // namespace vez::planner_tables
