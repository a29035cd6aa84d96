/*
 * Tests gitignore-style ignore matching and the scan producers that walk a local tree. Both the
 * path producer and the descriptor producer, which works over a ConfinedRoot, run the same cases
 * through producers(). Each scan delivers entries, ignored paths and warnings to ScanProducerSinks
 * callbacks, which Seen records in arrival order. Order tests compare the delivered paths with
 * reference walkers written here. The serving tests check that serve_scan_request resolves a
 * requested root against the sources and destination roots registered in a worker session.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../worker/worker_fixture.h"
#include "fsops/rooted.h"
#include "scan/ignore_matcher.h"
#include "scan/scan_producer.h"
#include "scan/scan_request.h"
#include "testing/as_user.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::TempDir;

// ---- Ignore rules ----

struct MatchCase {
  // Patterns are applied in order, so a later pattern overrides an earlier one.
  std::vector<std::string> patterns;
  std::string path;
  // Tells the matcher whether the path is a directory, which decides whether patterns ending in
  // "/" can match it.
  bool is_dir;
  bool ignored;
};

// The cases cover these rules. A leading or middle slash anchors a pattern to the root, and a
// trailing slash matches directories only. "**" spans whole path segments, but inside a single
// segment it does not cross a slash. When a path matches several patterns, the last one wins. A
// line starting with "#" is a comment unless escaped, and a backslash escapes the next character.
// Unescaped trailing spaces are trimmed. Matching is case-sensitive, and "*" also matches bytes
// that are not valid UTF-8.
TEST(IgnoreMatcherTest, GitignoreRules) {
  const MatchCase cases[] = {
      {{"*.o"}, "a.o", false, true},
      {{"*.o"}, "d/e/a.o", false, true},
      {{"*.o"}, "a.c", false, false},
      {{"/a.o"}, "d/a.o", false, false},
      {{"/a.o"}, "a.o", false, true},
      {{"build/"}, "build", true, true},
      {{"build/"}, "build", false, false},
      {{"build/"}, "x/build", true, true},
      {{"doc/frotz"}, "doc/frotz", true, true},
      {{"doc/frotz"}, "a/doc/frotz", true, false},
      {{"foo/*"}, "foo/test.json", false, true},
      {{"foo/*"}, "foo/bar/hello.c", false, false},
      {{"**/foo"}, "foo", false, true},
      {{"**/foo"}, "a/b/foo", false, true},
      {{"abc/**"}, "abc/x/y", false, true},
      {{"abc/**"}, "abc", true, false},
      {{"a/**/b"}, "a/b", false, true},
      {{"a/**/b"}, "a/x/y/b", false, true},
      {{"a**b"}, "axxb", false, true},
      {{"a**b"}, "ax/xb", false, false},
      {{"?.txt"}, "a.txt", false, true},
      {{"?.txt"}, "ab.txt", false, false},
      {{"[a-c].txt"}, "b.txt", false, true},
      {{"[!a-c].txt"}, "b.txt", false, false},
      {{"[!a-c].txt"}, "d.txt", false, true},
      {{"*.log", "!keep.log"}, "keep.log", false, false},
      {{"*.log", "!keep.log"}, "other.log", false, true},
      {{"!keep.log", "*.log"}, "keep.log", false, true},
      {{"# comment", "x"}, "# comment", false, false},
      {{"\\#x"}, "#x", false, true},
      {{"\\!x"}, "!x", false, true},
      {{"trail  "}, "trail", false, true},
      {{"trail\\ "}, "trail ", false, true},
      {{"A"}, "a", false, false},
      {{"caf\xc3\xa9"}, "caf\xc3\xa9", false, true},
      {{"*"}, "bad\xff", false, true},
      {{"a\\*b"}, "a*b", false, true},
      {{"a\\*b"}, "axb", false, false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.patterns.front() + " / " + c.path);
    auto matcher = build_ignore_matcher(c.patterns);
    ASSERT_OK(matcher);
    // Every pattern in the table is non-blank, so a matcher must exist.
    ASSERT_TRUE(matcher->has_value());
    EXPECT_EQ((*matcher)->ignored(c.path, c.is_dir), c.ignored);
  }
}

// A list that is empty or only whitespace yields no matcher, and a null matcher ignores nothing.
TEST(IgnoreMatcherTest, BlankPatternsBuildNoMatcher) {
  std::vector<std::string> blank = {"", "  ", "\t"};
  auto matcher = build_ignore_matcher(blank);
  ASSERT_OK(matcher);
  EXPECT_FALSE(matcher->has_value());
  EXPECT_FALSE(ignore_rules_match_path_or_ancestor(nullptr, "a", false));
}

// "ok" comes first so the error must name the second, bad pattern. The message quotes the pattern
// with its backslashes and quotes escaped.
TEST(IgnoreMatcherTest, BadPatternsNameThePattern) {
  struct Bad {
    std::string pattern;
    std::string text;
  };
  const Bad bad[] = {
      {"[abc", "bad ignore pattern \"[abc\": unclosed character class; missing ']'"},
      {"x\\", "bad ignore pattern \"x\\\\\": dangling '\\'"},
      {"[z-a]", "bad ignore pattern \"[z-a]\": invalid range; 'z' > 'a'"},
      {"say\"[", "bad ignore pattern \"say\\\"[\": unclosed character class; missing ']'"},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> patterns = {"ok", b.pattern};
    EXPECT_ERROR_TEXT(build_ignore_matcher(patterns), b.text);
  }
}

// A path is ignored if it matches itself, tested with its own kind, or if any ancestor matches as
// a directory. So "a/cache/f" is ignored through its ancestor, while the file "a/cache" is not,
// because "cache/" only matches directories. The empty root path is never ignored.
TEST(IgnoreMatcherTest, AncestorsAreAskedAsDirectories) {
  std::vector<std::string> patterns = {"cache/"};
  auto matcher = build_ignore_matcher(patterns);
  ASSERT_OK(matcher);
  const IgnoreMatcher* m = &**matcher;
  EXPECT_TRUE(ignore_rules_match_path_or_ancestor(m, "a/cache/f", false));
  EXPECT_FALSE(ignore_rules_match_path_or_ancestor(m, "a/cache", false));
  EXPECT_TRUE(ignore_rules_match_path_or_ancestor(m, "a/cache", true));
  EXPECT_FALSE(ignore_rules_match_path_or_ancestor(m, "", true));
}

// ---- Producers ----

struct Seen {
  std::vector<std::vector<Entry>> batches;
  std::vector<std::vector<std::string>> ignored;
  std::vector<std::string> warnings;

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& b : batches) {
      for (const Entry& e : b) out.push_back(e.path);
    }
    return out;
  }
  std::vector<std::string> ignored_paths() const {
    std::vector<std::string> out;
    for (const auto& b : ignored) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

// The callbacks hold seen by reference, so seen must outlive every scan that uses these sinks.
// They always return success, so only the producer can fail a scan.
ScanProducerSinks sinks_into(Seen& seen) {
  ScanProducerSinks sinks;
  sinks.batch = [&seen](std::vector<Entry> b) -> Status {
    seen.batches.push_back(std::move(b));
    return {};
  };
  sinks.ignored = [&seen](std::vector<std::string> p) -> Status {
    seen.ignored.push_back(std::move(p));
    return {};
  };
  sinks.warning = [&seen](std::string w) { seen.warnings.push_back(std::move(w)); };
  return sinks;
}

void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// Opens the path as a confined root and shares it, because descriptor scans take shared ownership.
std::shared_ptr<const ConfinedRoot> confined(const std::string& path) {
  auto root = open_confined_root(path);
  EXPECT_TRUE(root.has_value());
  return std::make_shared<ConfinedRoot>(std::move(*root));
}

// Runs a scan with each producer: by path and by descriptor.
using ScanFn =
    std::function<Status(const std::string& root, const ScanOptions&, ScanProducerSinks&)>;
// The descriptor variant splits the root at its last '/' into a parent and a name, so the root
// must contain a slash.
std::vector<std::pair<const char*, ScanFn>> producers() {
  return {
      {"path", [](const std::string& root, const ScanOptions& o,
                  ScanProducerSinks& s) { return start_scan_producer(root, o, s); }},
      {"descriptor",
       [](const std::string& root, const ScanOptions& o, ScanProducerSinks& s) {
         std::string parent = root.substr(0, root.rfind('/'));
         std::string name = root.substr(root.rfind('/') + 1);
         return start_descriptor_scan_producer(confined(parent), name, std::nullopt, o, s);
       }},
  };
}

// A file root is reported as a single entry with the empty relative path and the file's own size.
TEST(ScanProducerTest, AFileRootGivesOneBatchOfOneEntry) {
  TempDir dir;
  dir.write("f", "hello");
  for (auto& [name, scan] : producers()) {
    SCOPED_TRACE(name);
    Seen seen;
    ScanProducerSinks sinks = sinks_into(seen);
    ASSERT_OK(scan(dir.join("f"), ScanOptions{}, sinks));
    ASSERT_EQ(seen.batches.size(), 1u);
    ASSERT_EQ(seen.batches[0].size(), 1u);
    EXPECT_EQ(seen.batches[0][0].path, "");
    EXPECT_EQ(seen.batches[0][0].kind, EntryKind::kFile);
    EXPECT_EQ(seen.batches[0][0].size, 5u);
    EXPECT_TRUE(seen.warnings.empty());
  }
}

// An unfollowed root link is reported as a symlink with its target. When follow_root_symlink is
// set, the path producer walks the target's contents under the root. The descriptor producer
// refuses that option and delivers nothing.
TEST(ScanProducerTest, ARootSymlinkIsFollowedOnlyWhenAsked) {
  TempDir dir;
  make_dir(dir.join("d"));
  dir.write("d/f", "x");
  ASSERT_EQ(::symlink("d", dir.join("link").c_str()), 0);
  Seen plain;
  ScanProducerSinks sinks = sinks_into(plain);
  ASSERT_OK(start_scan_producer(dir.join("link"), ScanOptions{}, sinks));
  EXPECT_EQ(plain.paths(), std::vector<std::string>{""});
  EXPECT_EQ(plain.batches[0][0].kind, EntryKind::kSymlink);
  EXPECT_EQ(plain.batches[0][0].link, "d");

  Seen followed;
  ScanProducerSinks sinks2 = sinks_into(followed);
  ScanOptions follow;
  follow.follow_root_symlink = true;
  ASSERT_OK(start_scan_producer(dir.join("link"), follow, sinks2));
  EXPECT_EQ(followed.paths(), (std::vector<std::string>{"", "f"}));

  Seen refused;
  ScanProducerSinks sinks3 = sinks_into(refused);
  EXPECT_ERROR_TEXT(
      start_descriptor_scan_producer(confined(dir.path()), "link", std::nullopt, follow, sinks3),
      "a descriptor-rooted scan never follows a root symlink");
  EXPECT_TRUE(refused.batches.empty());
}

// "skip/" matches the directory t/skip, so it goes to the ignored sink once and its inner file is
// never listed; "drop.o" is ignored the same way. With report_ignored off the entries stay the
// same and the ignored sink gets nothing. Results are sorted because this test does not pin the
// order.
TEST(ScanProducerTest, IgnoredDirectoriesAreReportedOnceAndNotEntered) {
  TempDir dir;
  make_dir(dir.join("t"));
  make_dir(dir.join("t/skip"));
  dir.write("t/skip/inner", "x");
  dir.write("t/keep.txt", "x");
  dir.write("t/drop.o", "x");
  for (auto& [name, scan] : producers()) {
    SCOPED_TRACE(name);
    for (bool report : {true, false}) {
      Seen seen;
      ScanProducerSinks sinks = sinks_into(seen);
      ScanOptions options;
      options.ignore_patterns = {"skip/", "*.o"};
      options.report_ignored = report;
      ASSERT_OK(scan(dir.join("t"), options, sinks));
      std::vector<std::string> paths = seen.paths();
      std::sort(paths.begin(), paths.end());
      EXPECT_EQ(paths, (std::vector<std::string>{"", "keep.txt"}));
      std::vector<std::string> ignored = seen.ignored_paths();
      std::sort(ignored.begin(), ignored.end());
      if (report) {
        EXPECT_EQ(ignored, (std::vector<std::string>{"drop.o", "skip"}));
      } else {
        EXPECT_TRUE(ignored.empty());
      }
    }
  }
}

// A pattern that fails to compile turns the whole scan into an error carrying the matcher's
// message.
TEST(ScanProducerTest, BadPatternFailsTheScan) {
  TempDir dir;
  make_dir(dir.join("t"));
  for (auto& [name, scan] : producers()) {
    Seen seen;
    ScanProducerSinks sinks = sinks_into(seen);
    ScanOptions options;
    options.ignore_patterns = {"[x"};
    EXPECT_ERROR_TEXT(scan(dir.join("t"), options, sinks),
                      "bad ignore pattern \"[x\": unclosed character class; missing ']'");
  }
}

// Ten directories of 999 files each give 1 + 10 + 9990 = 10001 paths, with the root first and no
// duplicates. Every batch except the last is at least large: the first at least 1000 entries,
// later ones at least kScanBatchEntries. No batch exceeds kScanBatchEntries + kScanChunkItems.
TEST(ScanProducerTest, ManyEntriesArriveWholeInLargeBatches) {
  TempDir dir;
  make_dir(dir.join("t"));
  for (int d = 0; d < 10; ++d) {
    std::string sub = "t/d" + std::to_string(d);
    make_dir(dir.join(sub));
    for (int f = 0; f < 999; ++f) dir.write(sub + "/f" + std::to_string(f), "");
  }
  for (auto& [name, scan] : producers()) {
    SCOPED_TRACE(name);
    Seen seen;
    ScanProducerSinks sinks = sinks_into(seen);
    ASSERT_OK(scan(dir.join("t"), ScanOptions{}, sinks));
    std::vector<std::string> paths = seen.paths();
    EXPECT_EQ(paths.size(), 1u + 10 + 9990);
    EXPECT_EQ(paths.front(), "");
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end()) << "a duplicate entry";
    for (size_t i = 0; i + 1 < seen.batches.size(); ++i) {
      EXPECT_GE(seen.batches[i].size(), i == 0 ? 1000u : kScanBatchEntries) << "batch " << i;
    }
    for (size_t i = 0; i < seen.batches.size(); ++i) {
      EXPECT_LE(seen.batches[i].size(), kScanBatchEntries + kScanChunkItems) << "batch " << i;
    }
  }
}

// With one entry per level, the exact sequence shows that every directory precedes everything
// beneath it.
TEST(ScanProducerTest, ADirectoryComesBeforeItsContents) {
  TempDir dir;
  make_dir(dir.join("t"));
  make_dir(dir.join("t/a"));
  make_dir(dir.join("t/a/b"));
  dir.write("t/a/b/c", "");
  for (auto& [name, scan] : producers()) {
    SCOPED_TRACE(name);
    Seen seen;
    ScanProducerSinks sinks = sinks_into(seen);
    ASSERT_OK(scan(dir.join("t"), ScanOptions{}, sinks));
    EXPECT_EQ(seen.paths(), (std::vector<std::string>{"", "a", "a/b", "a/b/c"}));
  }
}

// The descriptor walk's own order: a directory's names ascending, then its
// child directories depth first in ascending order.
void expected_descriptor_order(const std::string& rel, int depth, int width,
                               std::vector<std::string>& out) {
  if (depth == 0) return;
  std::vector<std::string> names;
  // Zero-padded names sort the same as strings and as numbers for widths up to 100.
  for (int i = 0; i < width; ++i) names.push_back(fmt::format("n{:02}", i));
  // All the names at this level come first; only then does the recursion descend into each child
  // in turn.
  for (const auto& n : names) out.push_back(rel.empty() ? n : rel + "/" + n);
  for (const auto& n : names) {
    expected_descriptor_order(rel.empty() ? n : rel + "/" + n, depth - 1, width, out);
  }
}

// Builds the same tree that expected_descriptor_order describes: width directories named n00, n01
// and so on at each of depth levels.
void make_tree(const std::string& path, int depth, int width) {
  if (depth == 0) return;
  for (int i = 0; i < width; ++i) {
    std::string child = fmt::format("{}/n{:02}", path, i);
    make_dir(child);
    make_tree(child, depth - 1, width);
  }
}

// Only the descriptor producer is checked, since this exact order is its own. The tree holds 6174
// directories, enough to be both wide and deep.
TEST(ScanProducerTest, DescriptorWalkVisitsWideDeepTreesOnceInAscendingOrder) {
  TempDir dir;
  make_dir(dir.join("t"));
  make_tree(dir.join("t"), 3, 18);  // 18 + 324 + 5832 directories
  Seen seen;
  ScanProducerSinks sinks = sinks_into(seen);
  ASSERT_OK(start_descriptor_scan_producer(confined(dir.path()), "t", std::nullopt, ScanOptions{},
                                           sinks));
  std::vector<std::string> expected = {""};
  expected_descriptor_order("", 3, 18, expected);
  EXPECT_EQ(seen.paths(), expected);
  EXPECT_TRUE(seen.warnings.empty());
}

// With 9000 files the scan would deliver several batches. The failure from the first batch must
// stop the scan and be returned unchanged, so the batch sink runs exactly once.
TEST(ScanProducerTest, ASinkFailureEndsTheScan) {
  TempDir dir;
  make_dir(dir.join("t"));
  for (int f = 0; f < 9000; ++f) dir.write("t/f" + std::to_string(f), "");
  for (auto& [name, scan] : producers()) {
    SCOPED_TRACE(name);
    int calls = 0;
    ScanProducerSinks sinks;
    sinks.batch = [&](std::vector<Entry>) -> Status {
      ++calls;
      return fail("planner refused");
    };
    sinks.ignored = [](std::vector<std::string>) -> Status { return {}; };
    sinks.warning = [](std::string) {};
    EXPECT_ERROR_TEXT(scan(dir.join("t"), ScanOptions{}, sinks), "planner refused");
    EXPECT_EQ(calls, 1);
  }
}

// The temporary directory is opened to others, and t/closed is set to mode 0. The scan runs as an
// unprivileged user so the permission bits actually apply. closed is still listed, from its
// parent's listing, but it yields one "scan: " warning naming it with Permission denied, and the
// rest of the scan continues.
TEST(ScanProducerTest, AnUnreadableDirectoryWarnsOnceAndTheScanGoesOn) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  make_dir(dir.join("t"));
  make_dir(dir.join("t/closed"));
  dir.write("t/closed/secret", "x");
  dir.write("t/open", "x");
  ASSERT_EQ(::chmod(dir.join("t/closed").c_str(), 0), 0);
  for (auto& [name, scan] : producers()) {
    SCOPED_TRACE(name);
    // The lambda returns an empty string on success, or else text describing the first mismatch.
    std::string result = testing::run_as_nobody([&, scan = scan]() -> std::string {
      Seen seen;
      ScanProducerSinks sinks = sinks_into(seen);
      auto done = scan(dir.join("t"), ScanOptions{}, sinks);
      if (!done) return "scan failed: " + done.error().to_string();
      std::vector<std::string> paths = seen.paths();
      std::sort(paths.begin(), paths.end());
      if (paths != std::vector<std::string>{"", "closed", "open"}) return "wrong entries";
      if (seen.warnings.size() != 1) return "warnings: " + std::to_string(seen.warnings.size());
      if (!seen.warnings[0].starts_with("scan: ") ||
          seen.warnings[0].find("closed") == std::string::npos ||
          seen.warnings[0].find("Permission denied") == std::string::npos) {
        return "warning: " + seen.warnings[0];
      }
      return "";
    });
    EXPECT_EQ(result, "");
  }
  // Restores the mode so that the temporary directory can be removed.
  ASSERT_EQ(::chmod(dir.join("t/closed").c_str(), 0755), 0);
}

// What a walk that reads one directory at a time gives: the root, then
// each directory's children in listing order, every directory followed by
// its own contents.
void one_directory_at_a_time(const std::string& full, const std::string& rel,
                             std::vector<std::string>& out) {
  // Keeps readdir's order unsorted. lstat ensures a symlink to a directory is listed but not
  // entered.
  DIR* dir = ::opendir(full.c_str());
  ASSERT_NE(dir, nullptr) << full;
  std::vector<std::pair<std::string, bool>> children;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    ASSERT_EQ(::lstat((full + "/" + name).c_str(), &st), 0);
    children.emplace_back(name, S_ISDIR(st.st_mode));
  }
  ::closedir(dir);
  for (const auto& [name, is_dir] : children) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    out.push_back(child);
    if (is_dir) one_directory_at_a_time(full + "/" + name, child, out);
  }
}

// Each top directory holds itself, three files, e, s and s/g, seven entries in all, so 1 + 490 +
// 40 + 1 + 1 = 533 paths counting the deep chain, its leaf and the link. Each file in d9 holds
// nine bytes.
TEST(PathWalkTest, KeepsTheOrderOfAOneDirectoryAtATimeWalk) {
  // 70 directories at the top (more than one read-ahead group), each with
  // files and subdirectories of their own, one of them empty, one deep.
  TempDir dir;
  make_dir(dir.join("t"));
  for (int d = 0; d < 70; ++d) {
    std::string sub = fmt::format("t/d{}", d);
    make_dir(dir.join(sub));
    for (int f = 0; f < 3; ++f) dir.write(fmt::format("{}/f{}", sub, f), std::string(d, 'x'));
    make_dir(dir.join(sub + "/e"));
    make_dir(dir.join(sub + "/s"));
    dir.write(sub + "/s/g", "g");
  }
  std::string deep = "t/d7/s";
  for (int i = 0; i < 40; ++i) {
    deep += "/x";
    make_dir(dir.join(deep));
  }
  dir.write(deep + "/leaf", "leaf");
  ASSERT_EQ(::symlink("d1", dir.join("t/link").c_str()), 0);

  std::vector<std::string> expected = {""};
  one_directory_at_a_time(dir.join("t"), "", expected);
  ASSERT_EQ(expected.size(), 1u + 70 * 7 + 40 + 1 + 1);
  Seen seen;
  ScanProducerSinks sinks = sinks_into(seen);
  ASSERT_OK(start_scan_producer(dir.join("t"), ScanOptions{}, sinks));
  EXPECT_EQ(seen.paths(), expected);
  EXPECT_TRUE(seen.warnings.empty());
  for (const auto& batch : seen.batches) {
    for (const Entry& e : batch) {
      if (e.path == "d9/f2") {
        EXPECT_EQ(e.kind, EntryKind::kFile);
        EXPECT_EQ(e.size, 9u);
      }
      if (e.path == "link") {
        EXPECT_EQ(e.kind, EntryKind::kSymlink);
        EXPECT_EQ(e.link, "d1");
      }
    }
  }
}

// The hook runs before each directory read and replaces t/b only on the first call. The walk must
// then refuse to enter it, whether it became a link, a file or nothing. The scan still succeeds
// with one warning in the form "scan: <path>: <error>", and nothing from outside appears.
TEST(PathWalkTest, ADirectoryReplacedDuringTheWalkIsNeverFollowed) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> replace;  // t/b, just before it is read
    const char* error;
  };
  const std::vector<Case> cases = {
      {"by a symlink",
       [](const TempDir& d) {
         ASSERT_EQ(::rename(d.join("t/b").c_str(), d.join("moved").c_str()), 0);
         ASSERT_EQ(::symlink("../outside", d.join("t/b").c_str()), 0);
       },
       // O_DIRECTORY with O_NOFOLLOW: a link is "not a directory".
       "Not a directory (os error 20)"},
      {"by a file",
       [](const TempDir& d) {
         std::filesystem::remove_all(d.join("t/b"));
         d.write("t/b", "now a file");
       },
       "Not a directory (os error 20)"},
      {"by nothing",
       [](const TempDir& d) { std::filesystem::remove_all(d.join("t/b")); },
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_dir(dir.join("t"));
    make_dir(dir.join("outside"));
    dir.write("outside/secret", "s");
    for (const char* sub : {"t/a", "t/b", "t/c"}) {
      make_dir(dir.join(sub));
      dir.write(std::string(sub) + "/f", "f");
    }
    std::atomic<int> replaced{0};
    const std::string target = dir.join("t/b");
    set_directory_read_hook_for_tests([&](const std::string& path) {
      if (path == target && replaced.fetch_add(1) == 0) c.replace(dir);
    });
    Seen seen;
    ScanProducerSinks sinks = sinks_into(seen);
    Status done = start_scan_producer(dir.join("t"), ScanOptions{}, sinks);
    // The hook is cleared before any assertion so that a failing assertion cannot leave it
    // installed for later tests.
    set_directory_read_hook_for_tests({});
    ASSERT_OK(done);
    EXPECT_EQ(replaced.load(), 1);
    std::vector<std::string> paths = seen.paths();
    std::sort(paths.begin(), paths.end());
    // b's own entry comes from its parent's listing; nothing below it.
    EXPECT_EQ(paths, (std::vector<std::string>{"", "a", "a/f", "b", "c", "c/f"}));
    EXPECT_EQ(seen.warnings, std::vector<std::string>{fmt::format("scan: {}: {}", target, c.error)});
  }
}

// ---- The serving side ----

TEST(ServeScanRequestTest, RegisteredSourcesAreWalkedBeneathTheirRoot) {
  // A registered directory is walked beneath its root, and a registered file yields a single
  // entry.
  TempDir dir;
  make_dir(dir.join("src"));
  dir.write("src/a", "1");
  dir.write("file", "22");
  WorkerSessionState state = testing::new_worker_state();
  auto roots = testing::register_sources(state, {dir.join("src"), dir.join("file")});
  ASSERT_EQ(roots.size(), 2u);

  Seen tree;
  ScanProducerSinks sinks = sinks_into(tree);
  req::Scan request;
  request.root = dir.join("src");
  request.source = roots[0].selection;
  ASSERT_OK(serve_scan_request(state, request, sinks));
  EXPECT_EQ(tree.paths(), (std::vector<std::string>{"", "a"}));

  Seen leaf;
  ScanProducerSinks sinks2 = sinks_into(leaf);
  request.root = dir.join("file");
  request.source = roots[1].selection;
  ASSERT_OK(serve_scan_request(state, request, sinks2));
  ASSERT_EQ(leaf.paths(), std::vector<std::string>{""});
  EXPECT_EQ(leaf.batches[0][0].size, 2u);

  // The pinned leaf replaced by another file.
  ASSERT_EQ(::unlink(dir.join("file").c_str()), 0);
  dir.write("file", "333");
  Seen changed;
  ScanProducerSinks sinks3 = sinks_into(changed);
  auto result = serve_scan_request(state, request, sinks3);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().to_string().find("registered source leaf changed identity") !=
              std::string::npos)
      << result.error().to_string();
}

// With nothing registered in the session, the requested path is scanned directly.
TEST(ServeScanRequestTest, WithoutRootsThePathIsScannedAsItIs) {
  TempDir dir;
  make_dir(dir.join("plain"));
  dir.write("plain/x", "");
  WorkerSessionState state = testing::new_worker_state();
  Seen seen;
  ScanProducerSinks sinks = sinks_into(seen);
  req::Scan request;
  request.root = dir.join("plain");
  ASSERT_OK(serve_scan_request(state, request, sinks));
  EXPECT_EQ(seen.paths(), (std::vector<std::string>{"", "x"}));
}

// A root beneath a registered destination root is scanned, and one outside it is refused.
TEST(ServeScanRequestTest, DestinationPathsResolveBeneathTheRegisteredRoot) {
  TempDir dir;
  make_dir(dir.join("dst"));
  make_dir(dir.join("dst/sub"));
  dir.write("dst/sub/y", "");
  WorkerSessionState state = testing::new_worker_state();
  testing::register_destination_root(state, dir.join("dst"));
  Seen seen;
  ScanProducerSinks sinks = sinks_into(seen);
  req::Scan request;
  request.root = dir.join("dst") + "/sub";
  ASSERT_OK(serve_scan_request(state, request, sinks));
  EXPECT_EQ(seen.paths(), (std::vector<std::string>{"", "y"}));
  request.root = dir.join("elsewhere");
  Seen outside;
  ScanProducerSinks sinks2 = sinks_into(outside);
  EXPECT_FALSE(serve_scan_request(state, request, sinks2).has_value());
}

}  // namespace
}  // namespace vez
