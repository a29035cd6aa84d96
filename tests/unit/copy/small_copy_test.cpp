// The rules of the one-request small copy: which copies may take it, where
// its files land, its size limits, the modes and flags it sends, and how a
// source seen again after publication is judged.
#include "copy/small_copy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vez {
namespace {

// Builds the baseline request that every eligibility case starts from: cp syntax, plain path
// sources with no endpoint, a destination on endpoint "host", and --into placement. With the
// single source "a" the first table row shows this baseline is eligible, so each case's one change
// alone decides the answer.
CopyRequest remote_into(std::vector<std::string> sources, std::string destination = "d") {
  CopyRequest r;
  r.syntax = CopySyntax::kCp;
  for (auto& s : sources) r.sources.push_back(CopySource{s, std::nullopt, SourceSelectorKind::kPath});
  r.destination = CopyDestination{destination, CopyEndpoint{"host", std::nullopt, std::nullopt}};
  r.placement = PlacementKind::kInto;
  return r;
}

// One table row: a label printed on failure, a change applied to a fresh baseline request, and the
// eligibility expected after it.
struct EligibilityCase {
  const char* name;
  std::function<void(CopyRequest&)> change;
  bool eligible;
};

// The table shows that reporting, most selection, deletion, --inplace, bandwidth and batch tuning
// options, and --follow-dst refuse the small copy, while --follow-src, copy-path auto-streaming,
// --src-dir (its label says it is checked at the stat) and --as with a single source keep it.
// Source paths ending in a slash, "." or ".." refuse, as do destinations that are only the home
// directory; "~/x" is allowed.
TEST(SmallCopyEligibility, EachConditionDecides) {
  const std::vector<EligibilityCase> cases = {
      {"plain --into to a host", [](CopyRequest&) {}, true},
      {"rsync syntax", [](CopyRequest& r) { r.syntax = CopySyntax::kRsync; }, false},
      {"local destination", [](CopyRequest& r) { r.destination.endpoint.reset(); }, false},
      {"remote source",
       [](CopyRequest& r) { r.sources[0].endpoint = CopyEndpoint{"h", std::nullopt, std::nullopt}; },
       false},
      {"no placement", [](CopyRequest& r) { r.placement = PlacementKind::kNone; }, false},
      {"--into-new", [](CopyRequest& r) { r.condition = PlacementCondition::kNew; }, false},
      {"--into-existing", [](CopyRequest& r) { r.condition = PlacementCondition::kExisting; }, false},
      {"dry run", [](CopyRequest& r) { r.reporting.dry_run = true; }, false},
      {"--stats", [](CopyRequest& r) { r.reporting.stats = true; }, false},
      {"--checksum", [](CopyRequest& r) { r.selection.checksum = true; }, false},
      {"--inplace", [](CopyRequest& r) { r.inplace = true; }, false},
      {"--prune", [](CopyRequest& r) { r.deletion.enabled = true; }, false},
      {"--update", [](CopyRequest& r) { r.selection.skip_newer = true; }, false},
      {"--ignore-existing", [](CopyRequest& r) { r.selection.only_new = true; }, false},
      {"--existing", [](CopyRequest& r) { r.selection.only_existing = true; }, false},
      {"--files-from", [](CopyRequest& r) { r.selection.files_from = "list"; }, false},
      {"--mapping", [](CopyRequest& r) { r.selection.mapping = "m.json"; }, false},
      {"ignore rules", [](CopyRequest& r) { r.selection.ignore_patterns = {"*.o"}; }, false},
      {"bandwidth limit", [](CopyRequest& r) { r.workers.bandwidth_bytes = 1000; }, false},
      {"--max-size", [](CopyRequest& r) { r.selection.max_size = 10; }, false},
      {"--min-size", [](CopyRequest& r) { r.selection.min_size = 10; }, false},
      {"--follow-dst", [](CopyRequest& r) { r.links.follow_destination = true; }, false},
      {"--follow-src", [](CopyRequest& r) { r.links.follow_sources = true; }, true},
      {"copy-path=ranges",
       [](CopyRequest& r) { r.workers.tuning = TransferTuning{}; r.workers.tuning->copy_path = CopyPathMode::kRanges; },
       false},
      {"copy-path=streaming",
       [](CopyRequest& r) { r.workers.tuning = TransferTuning{}; r.workers.tuning->copy_path = CopyPathMode::kStreaming; },
       false},
      {"copy-path=auto-streaming",
       [](CopyRequest& r) { r.workers.tuning = TransferTuning{}; r.workers.tuning->copy_path = CopyPathMode::kAutoStreaming; },
       true},
      {"batch-files",
       [](CopyRequest& r) { r.workers.tuning = TransferTuning{}; r.workers.tuning->batch_files = 4; },
       false},
      {"batch-bytes",
       [](CopyRequest& r) { r.workers.tuning = TransferTuning{}; r.workers.tuning->batch_bytes = 4096; },
       false},
      {"--srcs-in", [](CopyRequest& r) { r.sources[0].selector = SourceSelectorKind::kContents; }, false},
      {"source dir/", [](CopyRequest& r) { r.sources[0].path = "dir/"; }, false},
      {"source .", [](CopyRequest& r) { r.sources[0].path = "."; }, false},
      {"source a/..", [](CopyRequest& r) { r.sources[0].path = "a/.."; }, false},
      {"--src-dir is checked at the stat",
       [](CopyRequest& r) { r.sources[0].selector = SourceSelectorKind::kDirectory; }, true},
      {"--as with two sources",
       [](CopyRequest& r) { r.placement = PlacementKind::kAs; r.sources.push_back(r.sources[0]); },
       false},
      {"--as with one source", [](CopyRequest& r) { r.placement = PlacementKind::kAs; }, true},
      {"destination ~", [](CopyRequest& r) { r.destination.path = "~"; }, false},
      {"destination ~/", [](CopyRequest& r) { r.destination.path = "~/"; }, false},
      {"destination ~/x", [](CopyRequest& r) { r.destination.path = "~/x"; }, true},
  };
  // A fresh baseline for each case keeps one case's change from leaking into the cases after it.
  for (const auto& c : cases) {
    CopyRequest r = remote_into({"a"});
    c.change(r);
    EXPECT_EQ(small_copy_eligible(r), c.eligible) << c.name;
  }
}

// The operand count must be between 1 and 64. Sixty-four names pass, a sixty-fifth refuses, and an
// empty source list refuses too.
TEST(SmallCopyEligibility, AtMost64Operands) {
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("f" + std::to_string(i));
  EXPECT_TRUE(small_copy_eligible(remote_into(names)));
  names.push_back("f64");
  EXPECT_FALSE(small_copy_eligible(remote_into(names)));
  EXPECT_FALSE(small_copy_eligible(remote_into({})));
}

// Both limits are inclusive: one file may be exactly 1,048,576 bytes, and all files together
// exactly 4,194,304. So four files of 1 MiB fit, but one extra byte does not. Five files of
// 1,000,000 bytes come to 5,000,000 and are refused, and zero-byte files fit.
TEST(SmallCopySizes, OneMebibytePerFileAndFourInAll) {
  const std::vector<std::pair<std::vector<uint64_t>, bool>> cases = {
      {{1'048'576}, true},
      {{1'048'577}, false},
      {{0, 0, 0}, true},
      {{1'000'000, 1'000'000, 1'000'000, 1'000'000}, true},
      {{1'000'000, 1'000'000, 1'000'000, 1'000'000, 1'000'000}, false},
      {{1'048'576, 1'048'576, 1'048'576, 1'048'576}, true},
      {{1'048'576, 1'048'576, 1'048'576, 1'048'576, 1}, false},
  };
  // The failure message gives only the number of files, which is enough to tell the rows apart.
  for (const auto& [sizes, fits] : cases) {
    EXPECT_EQ(small_copy_sizes_fit(sizes), fits) << sizes.size() << " files";
  }
}

// Normalisation drops empty and "." components and trailing slashes, keeps a leading root as a
// single "/", and turns an empty path into ".". A ".." component is kept as written, so "a/../b"
// is not collapsed.
TEST(SmallCopyPaths, Normalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},      {".", "."},         {"d", "d"},         {"d/", "d"},
      {"d//e/", "d/e"}, {"./d/./e", "d/e"}, {"/", "/"},         {"//x/", "/x"},
      {"~/", "~"},    {"a/../b", "a/../b"}, {"/a/.", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_small_copy_path(in), out) << in;
}

// With --into the normalised destination is the directory and there is no leaf. Each source lands
// under its base name after a trailing slash is dropped, so "/abs/b" becomes "b" and "c/" becomes
// "c".
TEST(SmallCopyPaths, IntoNamesEachSourceByItsBaseName) {
  CopyRequest r = remote_into({"x/a", "/abs/b", "c/"}, "dest/");
  auto placement = small_copy_placement(r, r.sources);
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->directory, "dest");
  EXPECT_EQ(placement->leaf, std::nullopt);
  EXPECT_EQ(placement->names, (std::vector<std::string>{"a", "b", "c"}));
}

// Both sources have the base name "x" and would land on one name, so placement returns an empty
// result instead of choosing one.
TEST(SmallCopyPaths, TwoSourcesOnOneNameDecline) {
  CopyRequest r = remote_into({"a/x", "b/x"});
  EXPECT_FALSE(small_copy_placement(r, r.sources));
}

// With --as the normalised destination splits at its last slash. The part before it is the
// directory ("." when there is no slash, "/" for a top-level name), and the last component is both
// the leaf and the only name. A destination of "/" has no leaf to split off, so placement
// declines.
TEST(SmallCopyPaths, AsSplitsTheLeafOff) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"d/new", "d", "new"}, {"new", ".", "new"}, {"/top", "/", "top"}, {"a/b/c/", "a/b", "c"},
  };
  for (const auto& [destination, directory, leaf] : cases) {
    CopyRequest r = remote_into({"src/file"}, destination);
    r.placement = PlacementKind::kAs;
    auto placement = small_copy_placement(r, r.sources);
    ASSERT_TRUE(placement) << destination;
    EXPECT_EQ(placement->directory, directory) << destination;
    EXPECT_EQ(placement->leaf, leaf) << destination;
    EXPECT_EQ(placement->names, std::vector<std::string>{leaf}) << destination;
  }
  CopyRequest root = remote_into({"f"}, "/");
  root.placement = PlacementKind::kAs;
  EXPECT_FALSE(small_copy_placement(root, root.sources));
}

// In the first case the file-type bits are removed and the setuid bit is kept, giving 04755 when
// the flag is true. With the flag false the special bits are dropped and umask 022 turns 0777 into
// 0755, while 0666 under umask 077 gives 0600. The receiver-mode flag is always added to the
// flags, so zero becomes that flag alone, and all five flags together come to 0x0f.
TEST(SmallCopyMetadata, ModeAndFlags) {
  EXPECT_EQ(small_copy_file_mode(0100755 | 04000, true, 022), 04755u);
  EXPECT_EQ(small_copy_file_mode(0100777 | 04000, false, 022), 0755u);
  EXPECT_EQ(small_copy_file_mode(0100666, false, 077), 0600u);
  EXPECT_EQ(small_copy_flags(metadata_flag::kTimes), metadata_flag::kTimes | metadata_flag::kReceiverMode);
  EXPECT_EQ(small_copy_flags(metadata_flag::kPermissions | metadata_flag::kOwner |
                             metadata_flag::kGroup | metadata_flag::kTimes),
            0x0f);
  EXPECT_EQ(small_copy_flags(0), metadata_flag::kReceiverMode);
}

// The source seen again after the read is compared with the planned entry. A missing entry, or any
// change in kind, size or whole-second mtime, counts as changed. A difference only in the
// nanosecond part is reported separately as kNanosecondsDiffer.
TEST(SmallCopySources, SeenAgainAfterTheRead) {
  Entry planned;
  planned.kind = EntryKind::kFile;
  planned.size = 10;
  planned.mtime = 1000;
  planned.mtime_nsec = 5;
  // Each variant copies the planned entry and alters one field, so exactly that field differs.
  auto with = [&](std::function<void(Entry&)> change) {
    Entry e = planned;
    change(e);
    return std::optional<Entry>(e);
  };
  EXPECT_EQ(small_copy_source_state(planned, planned), SmallCopySourceState::kUnchanged);
  EXPECT_EQ(small_copy_source_state(planned, std::nullopt), SmallCopySourceState::kChanged);
  EXPECT_EQ(small_copy_source_state(planned, with([](Entry& e) { e.size = 11; })),
            SmallCopySourceState::kChanged);
  EXPECT_EQ(small_copy_source_state(planned, with([](Entry& e) { e.mtime = 1001; })),
            SmallCopySourceState::kChanged);
  EXPECT_EQ(small_copy_source_state(planned, with([](Entry& e) { e.kind = EntryKind::kSymlink; })),
            SmallCopySourceState::kChanged);
  EXPECT_EQ(small_copy_source_state(planned, with([](Entry& e) { e.mtime_nsec = 6; })),
            SmallCopySourceState::kNanosecondsDiffer);
}

}  // namespace
}  // namespace vez
