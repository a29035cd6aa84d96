/*
 * Tests the worker's directory listing for path completion on a real temporary tree laid out as
 * root, root/d and a sibling named outside. Each test builds a CompleteDirectory request through
 * the fixture, which lists root/d beneath root with symlinks followed, and compares the returned
 * names, where the names helper adds a slash to each entry marked as a directory. The cases cover
 * prefix filtering, hidden names, sort order, refused arguments, the limit and the 1000-name cap,
 * and how links are reported with and without following, including the detailed and no-follow
 * variants.
 */
#include "worker/completion_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

class CompletionListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(root().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp_.join("outside").c_str(), 0755), 0);
  }
  std::string root() const { return tmp_.join("root"); }
  std::string dir() const { return tmp_.join("root/d"); }
  void touch(const std::string& name) { tmp_.write("root/d/" + name, ""); }

  // The default limit of 100 stays above every count the tests expect, except in the cap test,
  // which passes its own.
  req::CompleteDirectory request(std::string prefix, uint16_t limit = 100) const {
    req::CompleteDirectory r;
    r.directory = dir();
    r.root = root();
    r.prefix = std::move(prefix);
    r.limit = limit;
    r.root_mode = SymlinkPolicy::kFollow;
    return r;
  }

  static std::vector<std::string> names(const std::vector<CompletionEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.directory ? "/" : ""));
    return out;
  }

  testing::TempDir tmp_;
};

TEST_F(CompletionListingTest, PrefixesHiddenNamesAndOrder) {
  for (const char* name : {"zeta", "alpha", ".hidden", ".profile", "alpine", "beta"}) touch(name);
  ASSERT_EQ(::mkdir((dir() + "/album").c_str(), 0755), 0);

  // Dot names are dropped under an empty prefix, and the expected order is bytewise, so album
  // sorts before alpha because b precedes p.
  auto all = list_completion_directory(request(""));
  ASSERT_OK(all);
  EXPECT_EQ(names(all->entries),
            (std::vector<std::string>{"album/", "alpha", "alpine", "beta", "zeta"}));
  EXPECT_FALSE(all->truncated);

  auto al = list_completion_directory(request("al"));
  ASSERT_OK(al);
  EXPECT_EQ(names(al->entries), (std::vector<std::string>{"album/", "alpha", "alpine"}));

  auto dot = list_completion_directory(request("."));
  ASSERT_OK(dot);
  // Only a prefix that starts with a dot brings the hidden names back.
  EXPECT_EQ(names(dot->entries), (std::vector<std::string>{".hidden", ".profile"}));
}

TEST_F(CompletionListingTest, MalformedArgumentsAreRefused) {
  // A prefix with a slash or a NUL byte and a directory with a NUL byte are all refused with one
  // text; the length-taking std::string constructors keep the embedded NUL.
  for (auto [prefix, directory] : {std::pair<std::string, std::string>{"a/b", dir()},
                                   {std::string("a\0b", 3), dir()},
                                   {"a", dir() + std::string("\0x", 2)}}) {
    auto r = request(prefix);
    r.directory = directory;
    EXPECT_ERROR_TEXT(list_completion_directory(r), "invalid completion directory or prefix");
  }
  auto outside = request("");
  // outside is a sibling of root, so it lies beyond the requested root even though it exists.
  outside.directory = tmp_.join("outside");
  EXPECT_ERROR_TEXT(list_completion_directory(outside),
                    "completion directory is outside the requested root");
}

TEST_F(CompletionListingTest, LimitZeroReadsNothingButStillChecksTheDirectory) {
  touch("a");
  // A zero limit gives an empty, untruncated answer although the directory holds a file.
  auto empty = list_completion_directory(request("", 0));
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_FALSE(empty->truncated);

  auto detailed = request("", 0);
  req::CompleteDirectoryDetails d{detailed.directory, detailed.root, "", 0, detailed.root_mode};
  auto rows = list_completion_directory_detailed(d);
  ASSERT_OK(rows);
  EXPECT_TRUE(rows->details.empty());

  auto missing = request("", 0);
  missing.directory = root() + "/nope";
  // The directory is still opened under a zero limit, so a missing one is an error rather than an
  // empty list.
  EXPECT_FALSE(list_completion_directory(missing).has_value());
}

TEST_F(CompletionListingTest, AtMost1000NamesAndTruncation) {
  // n10000 to n10999 all have five digits, so byte order matches numeric order.
  for (int i = 0; i < 1000; ++i) touch("n" + std::to_string(10000 + i));
  auto exact = list_completion_directory(request("n", 5000));
  ASSERT_OK(exact);
  EXPECT_EQ(exact->entries.size(), 1000u);
  // Exactly 1000 matching names fill the cap without setting truncated.
  EXPECT_FALSE(exact->truncated);

  for (int i = 1000; i < 1500; ++i) touch("n" + std::to_string(10000 + i));
  // A limit of 5000 is still held to 1000 names, and the 500 extra names mark the result
  // truncated.
  auto more = list_completion_directory(request("n", 5000));
  ASSERT_OK(more);
  EXPECT_EQ(more->entries.size(), 1000u);
  EXPECT_TRUE(more->truncated);
  EXPECT_TRUE(std::is_sorted(more->entries.begin(), more->entries.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));

  auto five = list_completion_directory(request("n", 5));
  ASSERT_OK(five);
  EXPECT_EQ(five->entries.size(), 5u);
  EXPECT_TRUE(five->truncated);
}

TEST_F(CompletionListingTest, LinksToDirectoriesInsideTheRootOnlyWhenFollowing) {
  ASSERT_EQ(::mkdir((root() + "/target").c_str(), 0755), 0);
  // The targets resolve from root/d: ../target is root/target inside the root, while ../../outside
  // is the sibling directory beyond it.
  ASSERT_EQ(::symlink("../target", (dir() + "/inside").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", (dir() + "/outside").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir() + "/dangling").c_str()), 0);
  touch("file");

  auto followed = list_completion_directory(request(""));
  ASSERT_OK(followed);
  // When following, only the link into the root is marked as a directory; the link leaving the
  // root and the dangling one are listed as plain names.
  EXPECT_EQ(names(followed->entries),
            (std::vector<std::string>{"dangling", "file", "inside/", "outside"}));

  auto r = request("");
  req::CompleteDirectoryFiltered plain{r.directory, r.root, "", 100, r.root_mode, false};
  // Without following no link is marked as a directory, and with details false the answer is the
  // DirectoryEntries alternative.
  auto not_followed = list_completion_directory_no_follow(plain);
  ASSERT_OK(not_followed);
  auto* entries = std::get_if<resp::DirectoryEntries>(&*not_followed);
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(names(entries->entries),
            (std::vector<std::string>{"dangling", "file", "inside", "outside"}));

  plain.details = true;
  auto detailed = list_completion_directory_no_follow(plain);
  ASSERT_OK(detailed);
  auto* rows = std::get_if<resp::DetailedDirectoryEntries>(&*detailed);
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->details.size(), 4u);
  // Rows follow the sorted names, so row 0 is the dangling link with its target shown and row 1 is
  // the regular file.
  EXPECT_TRUE(rows->details[0].starts_with("lrwxrwxrwx ")) << rows->details[0];
  EXPECT_TRUE(rows->details[0].ends_with(" -> nowhere")) << rows->details[0];
  EXPECT_TRUE(rows->details[1].starts_with("-rw-r--r-- ")) << rows->details[1];
}

}  // namespace
}  // namespace vez
