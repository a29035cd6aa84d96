/*
 * Checks that a partial file marked live through one descriptor is seen as live through others
 * until every duplicate holding a mark is closed. It checks that stale-partial cleanup removes
 * only unmarked files with a single link, and it checks the name patterns for S3 partials, stream
 * temporaries and partial targets.
 */
#include "fsops/live_partial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops/partial_names.h"
#include "fsops/rooted_change.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Each test gets a fresh temporary directory opened as a confined root, plus helpers that reach
// the same files by plain path.
struct LiveFixture : ::testing::Test {
  testing::TempDir dir;
  ConfinedRoot root;
  void SetUp() override {
    auto opened = open_confined_root(dir.path());
    ASSERT_OK(opened);
    root = std::move(*opened);
  }
  RelativePath path(const std::string& name) { return *parse_relative_path(name); }
  bool exists(const std::string& name) { return ::access(dir.join(name).c_str(), F_OK) == 0; }
  platform::UniqueFd open(const std::string& name, int flags) {
    return platform::UniqueFd(::open(dir.join(name).c_str(), flags | O_CLOEXEC));
  }
};

TEST_F(LiveFixture, AMarkLastsWhileAnyDuplicateIsOpenAndNotBeyond) {
  dir.write("p", "bytes");
  platform::UniqueFd writer = open("p", O_RDWR);
  platform::UniqueFd reader = open("p", O_RDONLY);
  // Before any mark, the file is not live.
  EXPECT_FALSE(partial_is_live(reader.get()));
  mark_partial_live(writer.get());
  EXPECT_TRUE(partial_is_live(reader.get()));
  // The writer's own open does not count against itself.
  EXPECT_FALSE(partial_is_live(writer.get()));
  // The duplicate made from writer keeps the mark visible after writer closes; only closing the
  // duplicate too ends liveness.
  platform::UniqueFd copy(::fcntl(writer.get(), F_DUPFD_CLOEXEC, 3));
  writer.reset();
  EXPECT_TRUE(partial_is_live(reader.get()));
  copy.reset();
  EXPECT_FALSE(partial_is_live(reader.get()));
  // Two writers of one partial (two sessions of one run) both hold marks.
  platform::UniqueFd first = open("p", O_RDWR);
  platform::UniqueFd second = open("p", O_RDWR);
  mark_partial_live(first.get());
  mark_partial_live(second.get());
  first.reset();
  // first is closed, but second's mark still keeps the file live.
  EXPECT_TRUE(partial_is_live(reader.get()));
}

TEST_F(LiveFixture, OnlyStalePrivatePartialsAreRemoved) {
  const std::string stale = ".f.vez-tmp.abcdefghijklmnop";
  const std::string live = ".g.vez-tmp.abcdefghijklmnop";
  const std::string linked = ".h.vez-tmp.abcdefghijklmnop";
  dir.write(stale, "");
  dir.write(live, "x");
  dir.write(linked, "y");
  // A second hard link gives "linked" a link count of 2, which keeps it from removal.
  ASSERT_EQ(::link(dir.join(linked).c_str(), dir.join("other").c_str()), 0);
  platform::UniqueFd writer = open(live, O_RDWR);
  mark_partial_live(writer.get());

  struct Case {
    std::string name;
    bool removed;
  } cases[] = {{stale, true}, {live, false}, {linked, false}, {"missing", false}};
  for (const Case& c : cases) {
    auto removed = remove_stale_partial(root, path(c.name));
    ASSERT_OK(removed);
    EXPECT_EQ(*removed, c.removed) << c.name;
    // Only "missing" is absent from the start; the others exist afterwards exactly when they were
    // not removed.
    EXPECT_EQ(exists(c.name), c.name != "missing" && !c.removed) << c.name;
  }
  writer.reset();
  // With its only marked descriptor closed, the live file has become stale and is removed.
  auto removed = remove_stale_partial(root, path(live));
  ASSERT_OK(removed);
  EXPECT_TRUE(*removed);
}

TEST_F(LiveFixture, AnUnreadablePartialOfThisUserIsStillRemoved) {
  const std::string name = ".f.vez-tmp.abcdefghijklmnop";
  dir.write(name, "secret");
  // Mode 0 blocks reading, yet removal still succeeds.
  ASSERT_EQ(::chmod(dir.join(name).c_str(), 0), 0);
  auto removed = remove_stale_partial(root, path(name));
  ASSERT_OK(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(exists(name));
}

TEST(S3PartialNames, Pattern) {
  const std::string hex(64, 'a');
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {".vez-s3-" + hex + ".partial", true},
      {".vez-s3-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.partial", true},
      {".vez-s3-" + std::string(64, 'A') + ".partial", false},
      {".vez-s3-" + std::string(63, 'a') + ".partial", false},
      {".vez-s3-" + std::string(65, 'a') + ".partial", false},
      {".vez-s3-" + std::string(63, 'a') + "g.partial", false},
      {"vez-s3-" + hex + ".partial", false},
      {".vez-s3-" + hex + ".partia", false},
      {".vez-s3-" + hex + ".partial.x", false},
  };
  // A name is accepted only with the leading dot, exactly 64 lowercase hex digits and the exact
  // ".partial" suffix.
  for (const Case& c : cases) EXPECT_EQ(is_s3_partial_file_name(c.name), c.accepted) << c.name;
}

TEST(StreamTempNames, Pattern) {
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {".vez-stream-0123456789abcdef0123456789abcdef", true},
      {".vez-stream-" + std::string(32, 'f'), true},
      {".vez-stream-" + std::string(31, 'f'), false},
      {".vez-stream-" + std::string(33, 'f'), false},
      {".vez-stream-" + std::string(32, 'F'), false},
      {".vez-stream-" + std::string(31, 'f') + "g", false},
      {"vez-stream-" + std::string(32, 'f'), false},
  };
  // The same rule applies with 32 lowercase hex digits after ".vez-stream-".
  for (const Case& c : cases) EXPECT_EQ(is_stream_temp_file_name(c.name), c.accepted) << c.name;
}

// The name a partial stands for; none when nothing is left of it.
TEST(PartialTargetNames, AfterTheDotUpToTheTag) {
  EXPECT_EQ(partial_target_name(".report.pdf.vez-tmp.abcdefghijklmnop"), "report.pdf");
  EXPECT_EQ(partial_target_name(".a.vez-tmp.abcdefghijklmnop"), "a");
  // Only the tag after the dot is left here, so the target is empty and the result is nullopt.
  EXPECT_EQ(partial_target_name(".vez-tmp.abcdefghijklmnop"), std::nullopt);
}

}  // namespace
}  // namespace vez
