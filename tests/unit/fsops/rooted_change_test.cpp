/*
 * Tests creating, opening, removing, re-owning and re-timing paths under a confined root, using
 * the RootTest fixture's root descriptor and its helpers. Each operation resolves the parent
 * inside the root, refuses symlinks in the path, and prefixes errors with the operation and the
 * relative path. Some tests run as an unprivileged account to show the OS error is passed through,
 * and one uses threads to show that concurrent parent creation succeeds.
 */
#include "fsops/rooted_change.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/threads.h"
#include "testing/as_user.h"
#include "testing/root_fixture.h"
#include "testing/test_thread.h"

namespace vez {
namespace {

using testing::exists_no_follow;
using testing::RootTest;
using testing::rp;

TEST_F(RootTest, CreateConfinedFile) {
  // The mode includes S_IFREG. The permission bits are reduced by the umask, which the check below
  // assumes to be 022.
  auto fd = create_confined_file(root_, rp("f"), 0640 | S_IFREG);
  ASSERT_OK(fd);
  EXPECT_EQ(::write(fd->get(), "abc", 3), 3);
  // The returned descriptor must be in blocking mode.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "blocking mode";
  EXPECT_EQ(read_in("f"), "abc");
  EXPECT_EQ(lstat_in("f").st_mode & 0777, 0640u & ~0022u);
  // A second create fails with EEXIST instead of opening the existing file.
  EXPECT_ERROR_TEXT(create_confined_file(root_, rp("f"), 0644),
                    "create confined file f: File exists (os error 17)");
  // The root path is refused because creation needs a name under it.
  EXPECT_ERROR_TEXT(create_confined_file(root_, rp(""), 0644),
                    "operation requires a descendant path");
}

TEST_F(RootTest, OpenConfinedRegularFile) {
  write_in("f", "abc");
  // The returned descriptor is blocking, even though, as the FIFO cases show, the open itself
  // never blocks.
  auto fd = open_confined_regular_file(root_, rp("f"), O_RDWR);
  ASSERT_OK(fd);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);

  ASSERT_EQ(::mkfifo(in_root("fifo").c_str(), 0644), 0);
  // Neither open blocks: reading fails on the type, writing without a
  // reader fails in the open itself.
  EXPECT_ERROR_TEXT(open_confined_regular_file(root_, rp("fifo"), O_RDONLY),
                    "confined path fifo is not a regular file");
  // Opening a FIFO for writing with no reader fails with ENXIO inside the open, before any type
  // check.
  EXPECT_ERROR_TEXT(open_confined_regular_file(root_, rp("fifo"), O_WRONLY),
                    "open confined regular file fifo: No such device or address (os error 6)");
  mkdir_in("d");
  EXPECT_ERROR_TEXT(open_confined_regular_file(root_, rp("d"), O_RDONLY),
                    "confined path d is not a regular file");
  // Opening a directory for writing fails in the open with EISDIR. For reading, the type check
  // refuses it instead.
  EXPECT_ERROR_TEXT(open_confined_regular_file(root_, rp("d"), O_WRONLY),
                    "open confined regular file d: Is a directory (os error 21)");
}

TEST_F(RootTest, NodesDirectoriesAndLinks) {
  EXPECT_OK(create_confined_directory(root_, rp("d"), S_IFDIR | 0750));
  EXPECT_EQ(lstat_in("d").st_mode & 07777, 0750u);
  EXPECT_ERROR_TEXT(create_confined_directory(root_, rp("d"), 0755),
                    "create confined directory d: File exists (os error 17)");
  // The last argument is the device number, unused for a FIFO.
  EXPECT_OK(create_confined_node(root_, rp("d/fifo"), S_IFIFO | 0600, 0));
  EXPECT_TRUE(S_ISFIFO(lstat_in("d/fifo").st_mode));
  EXPECT_OK(create_confined_symlink(root_, rp("d/l"), "../nowhere"));
  EXPECT_EQ(*read_confined_symlink(root_, rp("d/l")), "../nowhere");
  // A NUL in the target is refused, and no entry is created.
  auto nul = create_confined_symlink(root_, rp("d/m"), std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().to_string().starts_with("symlink target contains NUL: "));
  EXPECT_FALSE(exists_no_follow(in_root("d/m")));
}

TEST_F(RootTest, UnlinkConfinedPath) {
  mkdir_in("d");
  write_in("d/f", "");
  // The flags are passed through to the unlink, and the string becomes the error prefix.
  EXPECT_ERROR_TEXT(unlink_confined_path(root_, rp("d"), AT_REMOVEDIR, "remove directory"),
                    "remove directory confined path d: Directory not empty (os error 39)");
  EXPECT_OK(unlink_confined_path(root_, rp("d/f"), 0, "unlink"));
  EXPECT_OK(unlink_confined_path(root_, rp("d"), AT_REMOVEDIR, "remove directory"));
  EXPECT_FALSE(exists_no_follow(in_root("d")));
  EXPECT_ERROR_TEXT(unlink_confined_path(root_, rp("d"), 0, "unlink"),
                    "unlink confined path d: No such file or directory (os error 2)");
}

TEST_F(RootTest, OwnersAndTimes) {
  write_in("f", "");
  link_in("l", "f");
  // Two nullopts leave both owner and group unchanged. Unlike creation, the root path "" is
  // accepted here.
  EXPECT_OK(chown_confined_path(root_, rp("f"), std::nullopt, std::nullopt));
  EXPECT_OK(chown_confined_path(root_, rp("f"), 65534, 65534));
  EXPECT_EQ(lstat_in("f").st_uid, 65534u);
  EXPECT_OK(chown_confined_path(root_, rp(""), std::nullopt, 65534));
  EXPECT_EQ(lstat_in(".").st_gid, 65534u);
  // A missing parent yields one message that already includes the OS text, with no separate cause
  // in the chain.
  auto missing = chown_confined_path(root_, rp("none/f"), 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "resolve confined parent for none/f: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().chain().size(), 1u) << "one message, no OS cause";

  // Access time comes first, then modification time. They are applied to the link itself, not its
  // target.
  struct timespec times[2] = {{1000, 5}, {2000, 7}};
  EXPECT_OK(set_confined_path_times(root_, rp("l"), times));
  EXPECT_EQ(lstat_in("l").st_mtim.tv_sec, 2000);
  EXPECT_EQ(lstat_in("l").st_mtim.tv_nsec, 7);
  EXPECT_NE(lstat_in("f").st_mtim.tv_sec, 2000) << "the link's own times changed, not its target's";
  // UTIME_OMIT leaves the access time as it is while the modification time is set.
  struct timespec keep_access[2] = {{0, UTIME_OMIT}, {3000, 0}};
  EXPECT_OK(set_confined_path_times(root_, rp(""), keep_access));
  EXPECT_EQ(lstat_in(".").st_mtim.tv_sec, 3000);
  EXPECT_ERROR_TEXT(set_confined_path_times(root_, rp("none"), times),
                    "set times on confined path none: No such file or directory (os error 2)");
}

TEST_F(RootTest, ChownAsUnprivilegedUserKeepsTheOsError) {
  open_up();
  write_in("f", "");
  std::string result = testing::run_as_nobody([&]() -> std::string {
    auto root = open_confined_root(root_path());
    if (!root) return root.error().to_string();
    auto r = chown_confined_path(*root, rp("f"), 65534, std::nullopt);
    if (r) return "chown succeeded";
    return r.error().to_string();
  });
  // The EPERM from the chown comes back bare, with no prefix.
  EXPECT_EQ(result, "Operation not permitted (os error 1)");
}

TEST_F(RootTest, CreateConfinedParents) {
  EXPECT_ERROR_TEXT(create_confined_parents(root_, rp(""), 0755),
                    "operation requires a descendant path");
  // Every directory before the last component is created with the given mode, and the last
  // component is not created.
  EXPECT_OK(create_confined_parents(root_, rp("a/b/c/file"), 0750));
  EXPECT_TRUE(S_ISDIR(lstat_in("a/b/c").st_mode));
  EXPECT_EQ(lstat_in("a/b").st_mode & 0777, 0750u);
  EXPECT_FALSE(exists_no_follow(in_root("a/b/c/file")));
  // Everything exists: nothing is touched.
  struct stat before = lstat_in("a/b");
  EXPECT_OK(create_confined_parents(root_, rp("a/b/c/other"), 0700));
  // An unchanged modification time on "a/b" shows that no directory was rewritten.
  EXPECT_EQ(lstat_in("a/b").st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // A single-component path has no parents, so nothing is created.
  EXPECT_OK(create_confined_parents(root_, rp("single"), 0700));
  EXPECT_FALSE(exists_no_follow(in_root("single")));

  mkdir_in("real");
  // An absolute symlink pointing at a directory in the root is still not followed, and "real/x" is
  // never created.
  link_in("a/link", root_path() + "/real");
  EXPECT_ERROR_TEXT(create_confined_parents(root_, rp("a/link/x/f"), 0755),
                    "resolve confined parent for a/link/x/f: Too many levels of symbolic links (os "
                    "error 40)");
  EXPECT_FALSE(exists_no_follow(in_root("real/x")));
  write_in("plain", "");
  // A regular file in the parent chain gives ENOTDIR.
  EXPECT_ERROR_TEXT(create_confined_parents(root_, rp("plain/x/f"), 0755),
                    "resolve confined parent for plain/x/f: Not a directory (os error 20)");
}

TEST_F(RootTest, CreateConfinedParentsConcurrently) {
  // Eight threads create the same chain at once, and each call must succeed, so losing a race for
  // a shared directory must not fail the call.
  std::vector<vez::testing::TestThread> threads;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ok[i] = create_confined_parents(root_, rp("p/q/r/s/f" + std::to_string(i)), 0755).has_value();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(ok[i]) << i;
  EXPECT_TRUE(S_ISDIR(lstat_in("p/q/r/s").st_mode));
}

TEST_F(RootTest, CreateConfinedParentsPermissionDenied) {
  open_up();
  // The unprivileged account cannot create "x" inside the 0555 directory. The error uses the
  // "create confined parent" prefix, not the resolve one.
  mkdir_in("locked", 0555);
  std::string result = testing::run_as_nobody([&]() -> std::string {
    auto root = open_confined_root(root_path());
    if (!root) return root.error().to_string();
    auto r = create_confined_parents(*root, rp("locked/x/f"), 0755);
    if (r) return "created";
    return r.error().to_string();
  });
  EXPECT_EQ(result, "create confined parent for locked/x/f: Permission denied (os error 13)");
}

}  // namespace
}  // namespace vez
