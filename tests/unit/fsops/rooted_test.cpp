/*
 * Exercises operations that resolve relative paths from a held root directory descriptor (root_),
 * with tmp_ as scratch space around it. The tests cover opening and re-checking the root by device
 * and inode, stat, listings, child opens, symlink reads, metadata handles and the component limit.
 * Walks through rp paths start from the descriptor, so they show how a symlink met on the way is
 * refused (kLoop) and how a missing parent is reported (kNoEnt), with each error prefixed by the
 * operation and path. The ParentReuseScope tests show a per-thread, nestable scope that keeps up
 * to sixteen parent descriptors and lends them to later walks until it ends.
 */
#include "fsops/rooted.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "fsops/descriptor_budget.h"
#include "fsops/rooted_change.h"
#include "platform/threads.h"
#include "testing/as_user.h"
#include "testing/root_fixture.h"
#include "testing/test_thread.h"

namespace vez {
namespace {

using testing::kLoop;
using testing::kNoEnt;
using testing::RootTest;
using testing::rp;

// A regular file and a path with an embedded NUL both fail with the path in the text. A symlink to
// the root is followed and yields root_'s device and inode, so opening the root itself does follow
// links.
TEST_F(RootTest, OpenConfinedRootRefusals) {
  tmp_.write("file", "x");
  EXPECT_ERROR_TEXT(open_confined_root(tmp_.join("file")),
                    "open confined root " + tmp_.join("file") + ": Not a directory (os error 20)");
  std::string nul("a\0b", 3);
  EXPECT_ERROR_TEXT(open_confined_root(nul),
                    "open confined root " + nul + ": file name contained an unexpected NUL byte");
  ASSERT_EQ(::symlink(root_path().c_str(), tmp_.join("rootlink").c_str()), 0);
  auto via_link = open_confined_root(tmp_.join("rootlink"));
  ASSERT_OK(via_link);
  EXPECT_EQ(via_link->ino, root_.ino);
  EXPECT_EQ(via_link->dev, root_.dev);

  // stat_confined_root takes the descriptor by ownership; the F_GETFD check below shows it is
  // closed even when the check refuses a non-directory.
  int fd = ::open(tmp_.join("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_ERROR_TEXT(stat_confined_root(platform::UniqueFd(fd)),
                    "confined root descriptor is not a directory");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed on failure";
}

// Renaming the root away and making a new directory at its path gives the path a new inode. Both
// checks compare the path's current device:inode with the recorded pair and report both pairs.
TEST_F(RootTest, RootIdentityCheck) {
  EXPECT_OK(check_confined_root_identity(root_path(), root_.dev, root_.ino));
  EXPECT_OK(check_confined_root_path(root_path(), root_.dev, root_.ino));
  ASSERT_EQ(::rename(root_path().c_str(), tmp_.join("old").c_str()), 0);
  ASSERT_EQ(::mkdir(root_path().c_str(), 0755), 0);
  struct stat st;
  ASSERT_EQ(::stat(root_path().c_str(), &st), 0);
  // Built from the fresh stat so the expected text matches whatever inode the new directory
  // received.
  const std::string changed = "confined root " + root_path() + " changed identity (expected " +
                              std::to_string(root_.dev) + ":" + std::to_string(root_.ino) +
                              ", found " + std::to_string(st.st_dev) + ":" +
                              std::to_string(st.st_ino) + ")";
  EXPECT_ERROR_TEXT(check_confined_root_identity(root_path(), root_.dev, root_.ino), changed);
  EXPECT_ERROR_TEXT(check_confined_root_path(root_path(), root_.dev, root_.ino), changed);
  // The descriptor opened first keeps serving the old directory.
  write_in("new", "x");
  // write_in puts new under the root's path, which is now the replacement directory. root_ still
  // names the renamed one, so the stat yields an empty optional rather than an error.
  EXPECT_FALSE(*stat_confined_path(root_, rp("new")));
}

// The check of a held root by its path fails as the check that opens it
// does, text for text.
TEST_F(RootTest, HeldRootCheckFailsAsTheOpeningCheck) {
  // A symlink to the root passes the path check, so check_confined_root_path follows links just as
  // the opening check does.
  const std::string link = tmp_.join("link");
  ASSERT_EQ(::symlink(root_path().c_str(), link.c_str()), 0);
  EXPECT_OK(check_confined_root_path(link, root_.dev, root_.ino));
  tmp_.write("file", "x");
  const std::string nul("a\0b", 3);
  // A missing path, a non-directory and an embedded NUL must each fail both checks with identical
  // error text.
  for (const std::string& path : {tmp_.join("missing"), tmp_.join("file"), nul}) {
    SCOPED_TRACE(path);
    auto opened = check_confined_root_identity(path, root_.dev, root_.ino);
    ASSERT_FALSE(opened);
    EXPECT_ERROR_TEXT(check_confined_root_path(path, root_.dev, root_.ino),
                      opened.error().to_string());
  }
}

TEST_F(RootTest, StatConfinedPath) {
  mkdir_in("d");
  write_in("d/f", "hello");
  link_in("l", "d");

  // stat_confined_path_entry reports the last component itself without following it (l comes back
  // as a symlink), and an empty path stats the root.
  auto f = stat_confined_path_entry(root_, rp("d/f"));
  ASSERT_OK(f);
  EXPECT_TRUE(f->is_regular());
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(f->nlink, 1u);
  EXPECT_EQ(f->ino, lstat_in("d/f").st_ino);

  auto root_stat = stat_confined_path_entry(root_, rp(""));
  ASSERT_OK(root_stat);
  EXPECT_TRUE(root_stat->is_directory());
  EXPECT_EQ(root_stat->ino, root_.ino);

  auto link = stat_confined_path_entry(root_, rp("l"));
  ASSERT_OK(link);
  EXPECT_TRUE(link->is_symlink());

  // A missing last component is not an error for stat_confined_path: it returns an empty optional.
  // Faults in the parent walk are errors: a missing directory gives kNoEnt, a symlink in the chain
  // gives kLoop, and a regular file used as a directory gives Not a directory.
  auto missing = stat_confined_path(root_, rp("d/none"));
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_ERROR_TEXT(stat_confined_path(root_, rp("none/f")),
                    "resolve confined parent for none/f: " + kNoEnt);
  EXPECT_ERROR_TEXT(stat_confined_path(root_, rp("l/f")),
                    "resolve confined parent for l/f: " + kLoop);
  // Unlike stat_confined_path, the _entry variant turns a missing leaf into an error.
  EXPECT_ERROR_TEXT(stat_confined_path_entry(root_, rp("d/none")),
                    "stat confined path d/none: " + kNoEnt);
  EXPECT_ERROR_TEXT(stat_confined_path(root_, rp("d/f/x")),
                    "resolve confined parent for d/f/x: Not a directory (os error 20)");
}

TEST_F(RootTest, DirectoryOpensAndListings) {
  mkdir_in("d");
  mkdir_in("d/sub");
  write_in("d/a", "");
  // Listing order is not fixed, so the names are sorted before comparing.
  auto names = read_confined_directory(root_, rp("d"));
  ASSERT_OK(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "sub"}));

  auto d = stat_confined_path_entry(root_, rp("d"));
  ASSERT_OK(d);
  // The checked open compares the opened directory with the given stat, so passing d's stat while
  // opening d/sub must fail.
  EXPECT_OK(open_confined_directory_checked(root_, rp("d"), *d));
  auto sub = stat_confined_path_entry(root_, rp("d/sub"));
  EXPECT_ERROR_TEXT(open_confined_directory_checked(root_, rp("d/sub"), *d),
                    "confined directory changed identity");
  auto dir = open_confined_directory(root_, rp("d"));
  ASSERT_OK(dir);
  EXPECT_OK(open_confined_child_dir(dir->get(), "sub", *sub));
  EXPECT_ERROR_TEXT(open_confined_child_dir(dir->get(), "sub", *d),
                    "confined child directory changed identity");
  // A child name must be one component other than . or ..; both are refused with the same text.
  for (const char* bad : {".", ".."}) {
    EXPECT_ERROR_TEXT(open_confined_child_dir(dir->get(), bad, *d),
                      "confined directory entry must be one non-dot component");
  }
  EXPECT_ERROR_TEXT(open_confined_child_dir(dir->get(), "a", *d),
                    "open confined child directory: Not a directory (os error 20)");
  EXPECT_ERROR_TEXT(open_confined_directory(root_, rp("d/none")),
                    "open confined directory d/none: " + kNoEnt);
  auto entry = stat_confined_directory_entry(dir->get(), "a");
  ASSERT_OK(entry);
  EXPECT_TRUE(entry->is_regular());
  EXPECT_ERROR_TEXT(stat_confined_directory_entry(dir->get(), "none"),
                    "stat confined directory entry: " + kNoEnt);

  // For d/none/x only d exists, so the walk stops after one opened component (opened == 1) and
  // returns d's descriptor.
  auto deepest = open_deepest_existing_directory(root_, rp("d/none/x").components());
  ASSERT_OK(deepest);
  EXPECT_EQ(deepest->opened, 1u);
  struct stat st;
  ASSERT_EQ(::fstat(deepest->fd.get(), &st), 0);
  EXPECT_EQ(st.st_ino, lstat_in("d").st_ino);
}

// Mode 0711 lets others search the directory but not read it. Run as nobody,
// open_confined_directory succeeds, while the listing needs a readable open and fails with
// Permission denied.
TEST_F(RootTest, ListingNeedsReadPermissionButOpeningDoesNot) {
  open_up();
  mkdir_in("searchonly", 0711);
  write_in("searchonly/f", "");
  std::string result = testing::run_as_nobody([&]() -> std::string {
    auto root = open_confined_root(root_path());
    if (!root) return root.error().to_string();
    if (!open_confined_directory(*root, rp("searchonly"))) return "open failed";
    auto names = read_confined_directory(*root, rp("searchonly"));
    if (names) return "listing succeeded";
    return names.error().to_string();
  });
  EXPECT_EQ(
      result,
      "read confined directory searchonly: open readable confined directory: Permission denied "
      "(os error 13)");
}

TEST_F(RootTest, SymlinkTargets) {
  // Targets of lengths on each side of 255/256 and up to 4095 must all read back byte for byte.
  for (size_t len : {1u, 255u, 256u, 4095u}) {
    std::string target(len, 'x');
    std::string name = "l" + std::to_string(len);
    link_in(name, target);
    auto read = read_confined_symlink(root_, rp(name));
    ASSERT_OK(read);
    EXPECT_EQ(*read, target);
  }
  // Reading a regular file as a symlink fails with Invalid argument, reported under both the path
  // and the directory-entry read.
  write_in("f", "");
  EXPECT_ERROR_TEXT(
      read_confined_symlink(root_, rp("f")),
      "read confined symlink f: read confined directory-entry symlink: Invalid argument "
      "(os error 22)");
}

TEST_F(RootTest, MetadataHandle) {
  write_in("f", "");
  // With the file at mode 0 the handle still opens, and fstat on it gives the file's inode; an
  // empty path gives the root.
  ASSERT_EQ(::chmod(in_root("f").c_str(), 0), 0);
  auto handle = open_confined_metadata_handle(root_, rp("f"));
  ASSERT_OK(handle);
  struct stat st;
  ASSERT_EQ(::fstat(handle->get(), &st), 0);
  EXPECT_EQ(st.st_ino, lstat_in("f").st_ino);
  auto root_handle = open_confined_metadata_handle(root_, rp(""));
  ASSERT_OK(root_handle);
  ASSERT_EQ(::fstat(root_handle->get(), &st), 0);
  EXPECT_EQ(st.st_ino, root_.ino);
  // A symlink as the last component is refused with kLoop rather than followed.
  link_in("l", "f");
  EXPECT_ERROR_TEXT(open_confined_metadata_handle(root_, rp("l")),
                    "open confined metadata handle l: " + kLoop);
}

// The root has no parent to ask, so an empty path is refused. Every descendant, even one under
// missing directories, reports 255 here.
TEST_F(RootTest, ComponentLimit) {
  mkdir_in("d");
  EXPECT_ERROR_TEXT(query_directory_component_limit(root_, rp("")),
                    "operation requires a descendant path");
  for (const char* p : {"f", "d/f", "missing/deeper/f", "d/missing/deeper/f"}) {
    auto limit = query_directory_component_limit(root_, rp(p));
    ASSERT_OK(limit);
    EXPECT_EQ(*limit, 255u) << p;
  }
}

// For a one-component path the parent is the root itself: the handle lends root_'s descriptor and
// carries the leaf name. resolve_second_confined_parent follows the same rule and also refuses the
// empty path.
TEST_F(RootTest, WalksRefuseTheRoot) {
  EXPECT_ERROR_TEXT(resolve_confined_parent(root_, rp("")), "operation requires a descendant path");
  auto parent = resolve_confined_parent(root_, rp("a"));
  ASSERT_OK(parent);
  EXPECT_EQ(parent->fd(), root_.get());
  EXPECT_STREQ(parent->name(), "a");
  EXPECT_ERROR_TEXT(resolve_second_confined_parent(root_, rp("a"), *parent, rp("")),
                    "operation requires a descendant path");
  auto second = resolve_second_confined_parent(root_, rp("a"), *parent, rp("b"));
  ASSERT_OK(second);
  EXPECT_EQ(second->fd(), root_.get());
  EXPECT_STREQ(second->name(), "b");
}

// Within a scope a parent is walked once and its descriptor lent to every
// later operation of the scope; the walk itself keeps refusing links.
TEST_F(RootTest, ParentReuseScopeLendsOneDescriptorPerParent) {
  mkdir_in("d");
  mkdir_in("d/e");
  // Open descriptors are counted before and after the scope, scanning up to 20000, to show the
  // scope closes every one it held.
  auto before = count_open_descriptors(20000);
  ASSERT_OK(before);
  {
    ParentReuseScope scope;
    auto first = resolve_confined_parent(root_, rp("d/e/a"));
    ASSERT_OK(first);
    auto second = resolve_confined_parent(root_, rp("d/e/b"));
    ASSERT_OK(second);
    EXPECT_EQ(first->fd(), second->fd()) << "the parent d/e is opened once";
    EXPECT_STREQ(second->name(), "b");
    // create_confined_file reuses the held parent. reset closes the new file so it does not skew
    // the descriptor count.
    auto created = create_confined_file(root_, rp("d/e/a"), 0644);
    ASSERT_OK(created);
    created->reset();

    // The lent descriptor keeps naming the directory first opened: a
    // directory moved away during the scope is still reached through it.
    ASSERT_EQ(::rename(in_root("d/e").c_str(), in_root("moved").c_str()), 0);
    // d/e is recreated at the old path, yet the next create still goes through the held descriptor
    // of the moved directory.
    mkdir_in("d/e");
    ASSERT_OK(create_confined_file(root_, rp("d/e/b"), 0644));
    EXPECT_TRUE(testing::exists_no_follow(in_root("moved/b")));
    EXPECT_FALSE(testing::exists_no_follow(in_root("d/e/b")));

    // A link met by a walk that is not held yet is refused as ever.
    link_in("l", "d");
    EXPECT_ERROR_TEXT(create_confined_file(root_, rp("l/e/c"), 0644),
                      "resolve confined parent for l/e/c: " + kLoop);
    // The component limit query also works while the scope holds d/e.
    auto limit = query_directory_component_limit(root_, rp("d/e/x"));
    ASSERT_OK(limit);
    EXPECT_EQ(*limit, 255u);
  }
  // Every held descriptor was closed with the scope, and walks see the
  // tree as it is now.
  auto after = count_open_descriptors(20000);
  ASSERT_OK(after);
  EXPECT_EQ(*after, *before);
  // After the scope, d/e resolves afresh to the directory now at that path, so b is created there.
  ASSERT_OK(create_confined_file(root_, rp("d/e/b"), 0644));
  EXPECT_TRUE(testing::exists_no_follow(in_root("d/e/b")));
}

// Twenty parents are resolved in one scope, but only the first sixteen are kept. Later ones are
// opened for each walk, yet every create and re-resolution still lands in the right directory,
// checked by inode.
TEST_F(RootTest, ParentReuseScopeHoldsSixteenParentsAndWalksTheRest) {
  ParentReuseScope scope;
  std::vector<int> lent;
  for (int i = 0; i < 20; ++i) {
    std::string dir = "d" + std::to_string(i);
    mkdir_in(dir);
    auto parent = resolve_confined_parent(root_, rp(dir + "/f"));
    ASSERT_OK(parent);
    lent.push_back(parent->fd());
    ASSERT_OK(create_confined_file(root_, rp(dir + "/f"), 0600));
  }
  for (int i = 0; i < 20; ++i) {
    std::string dir = "d" + std::to_string(i);
    EXPECT_TRUE(testing::exists_no_follow(in_root(dir + "/f"))) << dir;
    auto again = resolve_confined_parent(root_, rp(dir + "/g"));
    ASSERT_OK(again);
    // The first sixteen are held and lent again; the others are owned by
    // their walk and closed with it.
    if (i < 16) {
      EXPECT_EQ(again->fd(), lent[i]) << dir;
    }
    // Whether lent or freshly opened, the descriptor must name the directory now at dir.
    struct stat by_fd {};
    ASSERT_EQ(::fstat(again->fd(), &by_fd), 0);
    EXPECT_EQ(by_fd.st_ino, lstat_in(dir).st_ino) << dir;
  }
}

// An inner scope hides the outer one until it ends, giving d a different descriptor; afterwards
// the outer scope's descriptor for d is lent again. A walk on another thread never gets the
// scope's descriptor.
TEST_F(RootTest, ParentReuseScopesNestAndServeOnlyTheirThread) {
  mkdir_in("d");
  ParentReuseScope outer;
  auto held = resolve_confined_parent(root_, rp("d/a"));
  ASSERT_OK(held);
  {
    ParentReuseScope inner;
    auto other = resolve_confined_parent(root_, rp("d/b"));
    ASSERT_OK(other);
    EXPECT_NE(other->fd(), held->fd()) << "the inner scope serves";
  }
  auto again = resolve_confined_parent(root_, rp("d/c"));
  ASSERT_OK(again);
  EXPECT_EQ(again->fd(), held->fd()) << "the outer scope serves again";
  int elsewhere = -1;
  vez::testing::TestThread([&] {
    auto parent = resolve_confined_parent(root_, rp("d/e"));
    if (parent) elsewhere = parent->fd();
  }).join();
  EXPECT_NE(elsewhere, held->fd());
}

// path_stat_from_stat refuses a negative nanosecond field, checking mtime before ctime. With both
// at -1 mtime is reported; once mtime is 5, ctime's -1 is reported; with 5 and 7 both convert
// unchanged.
TEST(PathStatConversion, RefusesNanosecondsOutOfRange) {
  struct stat st {};
  st.st_mtim.tv_nsec = -1;
  st.st_ctim.tv_nsec = -1;
  EXPECT_ERROR_TEXT(path_stat_from_stat(st), "negative mtime nanoseconds");
  st.st_mtim.tv_nsec = 5;
  EXPECT_ERROR_TEXT(path_stat_from_stat(st), "negative ctime nanoseconds");
  st.st_ctim.tv_nsec = 7;
  auto ok = path_stat_from_stat(st);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->mtime_nsec, 5u);
  EXPECT_EQ(ok->ctime_nsec, 7u);
}

}  // namespace
}  // namespace vez
