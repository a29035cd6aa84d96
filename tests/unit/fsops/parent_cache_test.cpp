#include "fsops/parent_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/root_fixture.h"

namespace vez {
namespace {

using testing::kLoop;
using testing::kNoEnt;
using testing::RootTest;
using testing::rp;

std::string text_of(const Result<std::optional<PathStat>>& r) {
  if (!r) return r.error().to_string();
  if (!*r) return "absent";
  return "ino " + std::to_string((*r)->ino);
}

// Every answer is the one a walk from the root gives, error texts included.
TEST_F(RootTest, ParentCacheAnswersAsTheWalkFromTheRoot) {
  mkdir_in("d");
  mkdir_in("d/sub");
  write_in("d/f", "hello");
  write_in("d/sub/g", "");
  link_in("l", "d");
  link_in("d/link", "f");
  ParentCache cache(root_);
  for (const char* path :
       {"d", "d/f", "d/sub/g", "d/none", "none/f", "l/f", "l", "d/f/x", "d/link", "d/sub/none"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(text_of(cache.stat(rp(path))), text_of(stat_confined_path(root_, rp(path))));
  }
  EXPECT_ERROR_TEXT(cache.stat(rp("l/f")), "resolve confined parent for l/f: " + kLoop);
  auto target = cache.read_symlink(rp("d/link"));
  ASSERT_OK(target);
  EXPECT_EQ(*target, "f");
  EXPECT_ERROR_TEXT(cache.read_symlink(rp("l/x")),
                    "read confined symlink l/x: resolve confined parent for l/x: " + kLoop);
  auto fd = cache.open(rp("d/f"), O_RDONLY | O_NOFOLLOW);
  ASSERT_OK(fd);
  char buf[8] = {};
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5);
  EXPECT_ERROR_TEXT(cache.open(rp("d/link"), O_RDONLY | O_NOFOLLOW), kLoop);
}

// Each directory is walked once, a deeper one from the held one above it.
TEST_F(RootTest, ParentCacheWalksEachDirectoryOnce) {
  mkdir_in("a");
  mkdir_in("a/b");
  mkdir_in("a/c");
  for (const char* f : {"a/b/x", "a/b/y", "a/c/z", "a/w"}) write_in(f, "");
  ParentCache cache(root_);
  for (const char* f : {"a/b/x", "a/b/y", "a/c/z", "a/w", "a/b/x", "top"}) {
    ASSERT_OK(cache.stat(rp(f)));
  }
  EXPECT_EQ(cache.opened(), 3u);  // a, a/b, a/c

  // With room for two, the directory used longest ago makes room and is
  // walked again when it is needed again.
  ParentCache small(root_, 2);
  for (const char* f : {"a/b/x", "a/c/z", "a/b/y"}) ASSERT_OK(small.stat(rp(f)));
  EXPECT_EQ(small.opened(), 4u);  // a, a/b, a/c (a/b makes room), a/b again
  EXPECT_TRUE(*small.stat(rp("a/b/y")));
}

// A batch keeps the directories it opened; the next one walks again from
// the root, so a parent swapped for a link in between is refused.
TEST_F(RootTest, ParentCacheRefusesAParentSwappedForALinkInTheNextBatch) {
  mkdir_in("d");
  write_in("d/f", "inside");
  ASSERT_EQ(::mkdir((outside() + "/d").c_str(), 0755), 0);
  tmp_.write("outside/d/f", "outside");
  tmp_.write("outside/d/g", "outside");
  {
    ParentCache batch(root_);
    ASSERT_TRUE(*batch.stat(rp("d/f")));
    ASSERT_EQ(::rename(in_root("d").c_str(), in_root("moved").c_str()), 0);
    link_in("d", outside() + "/d");
    // The batch still looks into the directory it opened, never through
    // the link.
    auto g = batch.stat(rp("d/g"));
    ASSERT_OK(g);
    EXPECT_FALSE(*g);
    EXPECT_EQ((*batch.stat(rp("d/f")))->ino, lstat_in("moved/f").st_ino);
  }
  ParentCache next(root_);
  EXPECT_ERROR_TEXT(next.stat(rp("d/g")), "resolve confined parent for d/g: " + kLoop);
  EXPECT_ERROR_TEXT(next.open(rp("d/f"), O_RDONLY), "resolve confined parent for d/f: " + kLoop);
}

// A directory missing when first asked for is looked for again.
TEST_F(RootTest, ParentCacheDoesNotRememberAFailedWalk) {
  ParentCache cache(root_);
  EXPECT_ERROR_TEXT(cache.stat(rp("later/f")), "resolve confined parent for later/f: " + kNoEnt);
  mkdir_in("later");
  write_in("later/f", "");
  auto found = cache.stat(rp("later/f"));
  ASSERT_OK(found);
  EXPECT_TRUE(*found);
}

}  // namespace
}  // namespace vez
