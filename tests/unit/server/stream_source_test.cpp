/*
 * Checks that open_stream_source_root finds an entry under an optional root directory and returns
 * its stat, its last name and a parent handle, without opening the entry itself. The first test
 * has a writer blocked opening a FIFO, so a read-open during either lookup would have paired with
 * it. The second test covers a root that is not a directory, names that leave the root or do not
 * exist, and the third argument, which decides whether a final symbolic link is followed or
 * reported as a link.
 */
#include "server/stream_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/fifo_writer.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::TempDir;
using testing::WaitingFifoWriter;

TEST(OpenStreamSourceRoot, FindsFifoWithoutOpeningIt) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("root").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.join("root/sub").c_str(), 0755), 0);
  const std::string fifo = dir.join("root/sub/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Opening a FIFO for writing waits until some reader opens it, so the writer stays blocked for
  // as long as nothing reads the pipe.
  WaitingFifoWriter writer(fifo);
  ASSERT_TRUE(writer.blocked_in_open());

  auto entry = open_stream_source_root("sub/pipe", dir.join("root"), false);
  ASSERT_OK(entry);
  EXPECT_TRUE(S_ISFIFO(entry->stat.mode));
  EXPECT_EQ(entry->name, "pipe");
  EXPECT_TRUE(entry->parent);

  // With no root, an absolute path is looked up without confinement and must still leave the FIFO
  // unopened.
  auto unconfined = open_stream_source_root(fifo, std::nullopt, false);
  ASSERT_OK(unconfined);
  EXPECT_TRUE(S_ISFIFO(unconfined->stat.mode));

  // Checked only after both lookups, so both have run while the writer was still waiting.
  EXPECT_TRUE(writer.released_into_new_reader());
}

TEST(OpenStreamSourceRoot, ConfinementAndLinks) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("root").c_str(), 0755), 0);
  dir.write("root/file", "x");
  dir.write("outside", "x");
  ASSERT_EQ(::mkfifo(dir.join("root/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("pipe", dir.join("root/link").c_str()), 0);

  EXPECT_ERROR_TEXT(open_stream_source_root("x", dir.join("root/file"), false),
                    "source root must be a directory");
  // Both a relative path that climbs out with ".." and an absolute path outside the root are
  // refused, as is a name that does not exist.
  EXPECT_FALSE(open_stream_source_root("../outside", dir.join("root"), false).has_value());
  EXPECT_FALSE(open_stream_source_root(dir.join("outside"), dir.join("root"), false).has_value());
  EXPECT_FALSE(open_stream_source_root("missing", dir.join("root"), false).has_value());

  // With the third argument false the link itself is described, so its mode is a symlink rather
  // than the FIFO it names.
  auto link = open_stream_source_root("link", dir.join("root"), false);
  ASSERT_OK(link);
  EXPECT_TRUE(S_ISLNK(link->stat.mode));
  auto followed = open_stream_source_root("link", dir.join("root"), true);
  ASSERT_OK(followed);
  EXPECT_TRUE(S_ISFIFO(followed->stat.mode));

  auto file = open_stream_source_root("file", dir.join("root"), false);
  ASSERT_OK(file);
  EXPECT_TRUE(S_ISREG(file->stat.mode));
}

}  // namespace
}  // namespace vez
