/*
 * Tests the publication primitives. They move a staged file into place inside a confined root,
 * swap a new node or symlink in over an inspected destination, and remove an entry by moving it
 * aside first. Each operation takes device-and-inode identities captured by an earlier lstat, and
 * it must refuse, or put things back, when the object at a name no longer matches. FaultyFiles
 * hooks run code before, or inject errors into, chosen filesystem calls, so a test can place a
 * different object at a name between inspection and the step that acts on it. Many tests end by
 * listing the directory, to show that no staged or sidecar name is left.
 */
#include "fsops/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops/partial_names.h"
#include "testing/fault_fs.h"
#include "testing/root_fixture.h"

namespace vez {
namespace {

using testing::exists_no_follow;
using platform::FsCall;
using testing::FaultyFiles;
using testing::RootTest;
using testing::rp;

class PublishTest : public RootTest {
 protected:
  // Uses lstat, so a symlink yields its own identity, not its target's.
  ObjectIdentity identity_of(const std::string& rel) {
    struct stat st = lstat_in(rel);
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  std::vector<std::string> names_in(const std::string& rel) {
    return testing::list_names(in_root(rel));
  }
};

TEST_F(PublishTest, PublishReplacesAFileButNotADirectory) {
  mkdir_in("d");
  write_in("d/.staged", "new");
  write_in("d/target", "old");
  // Afterward only "target" is listed, so the staged name was moved into place, not copied.
  EXPECT_OK(
      publish_confined_path(root_, rp("d/.staged"), rp("d/target"), identity_of("d/.staged")));
  EXPECT_EQ(read_in("d/target"), "new");
  EXPECT_EQ(names_in("d"), std::vector<std::string>{"target"});

  write_in("d/.staged", "x");
  mkdir_in("d/dir");
  // A directory at the destination is not replaced. The error carries EISDIR, and the staged file
  // stays for the next call to use.
  EXPECT_ERROR_TEXT(
      publish_confined_path(root_, rp("d/.staged"), rp("d/dir"), identity_of("d/.staged")),
      "publish confined path d/dir: Is a directory (os error 21)");
  // Across directories of one root.
  EXPECT_OK(publish_confined_path(root_, rp("d/.staged"), rp("moved"), identity_of("d/.staged")));
  EXPECT_EQ(read_in("moved"), "x");
}

TEST_F(PublishTest, StagedIdentityIsChecked) {
  write_in("staged", "new");
  ObjectIdentity id = identity_of("staged");
  // A second hard link raises the link count to 2. The staged file's identity still matches, but
  // it no longer counts as singly linked.
  ASSERT_EQ(::link(in_root("staged").c_str(), in_root("second").c_str()), 0);
  EXPECT_ERROR_TEXT(publish_confined_path(root_, rp("staged"), rp("target"), id),
                    "confined staged path staged is not the expected singly-linked regular file");
  ASSERT_EQ(::unlink(in_root("second").c_str()), 0);
  write_in("other", "");
  // An identity taken from another file fails the same check, and "target" is never created.
  EXPECT_ERROR_TEXT(
      publish_new_confined_path(root_, rp("staged"), rp("target"), identity_of("other")),
      "confined staged path staged is not the expected singly-linked regular file");
  EXPECT_FALSE(exists_no_follow(in_root("target")));
}

TEST_F(PublishTest, PublishNewNeverReplaces) {
  write_in("staged", "new");
  write_in("target", "old");
  // The new-only variant fails with EEXIST when the destination exists, and both files keep their
  // content.
  EXPECT_ERROR_TEXT(
      publish_new_confined_path(root_, rp("staged"), rp("target"), identity_of("staged")),
      "publish new confined path staged as target: File exists (os error 17)");
  EXPECT_EQ(read_in("target"), "old");
  EXPECT_EQ(read_in("staged"), "new");
  EXPECT_OK(publish_new_confined_path(root_, rp("staged"), rp("fresh"), identity_of("staged")));
  EXPECT_EQ(read_in("fresh"), "new");
  EXPECT_FALSE(exists_no_follow(in_root("staged")));
  // A link count of 1 shows the staged name was removed, not left as a second link.
  EXPECT_EQ(lstat_in("fresh").st_nlink, 1u);
}

TEST_F(PublishTest, SwapPublication) {
  write_in("staged", "new");
  write_in("target", "old");
  ObjectIdentity staged = identity_of("staged");
  ObjectIdentity target = identity_of("target");
  struct stat before = lstat_in("target");
  // Records the destination's change time at inspection. Any chmod updates the change time, even
  // when the mode stays the same.
  ChangeTime ctime{before.st_ctim.tv_sec, static_cast<uint32_t>(before.st_ctim.tv_nsec)};

  // The destination changed (its change time moved) after it was inspected.
  ASSERT_EQ(::chmod(in_root("target").c_str(), 0600), 0);
  // The identity still matches but the change time differs, so the swap is refused and nothing is
  // moved.
  EXPECT_ERROR_TEXT(
      swap_publish_confined_path(root_, rp("staged"), rp("target"), staged, target, ctime),
      "confined destination target changed before publication");
  EXPECT_EQ(read_in("target"), "old");
  EXPECT_EQ(read_in("staged"), "new");
  EXPECT_EQ(names_in("."), (std::vector<std::string>{"staged", "target"}));

  // Another file took the name.
  EXPECT_ERROR_TEXT(swap_publish_confined_path(root_, rp("staged"), rp("target"), staged,
                                               identity_of("staged"), std::nullopt),
                    "confined destination target changed before publication");

  // A symlink seen at the name becomes the file, under the same checks.
  ASSERT_EQ(::unlink(in_root("target").c_str()), 0);
  // A symlink at the destination is swapped out like a file. Its identity comes from lstat of the
  // link itself.
  link_in("target", "somewhere");
  target = identity_of("target");
  EXPECT_OK(
      swap_publish_confined_path(root_, rp("staged"), rp("target"), staged, target, std::nullopt));
  EXPECT_EQ(read_in("target"), "new");
  EXPECT_EQ(names_in("."), std::vector<std::string>{"target"});
  // The file is restaged and both identities are taken again for the next case.
  write_in("staged", "new");
  staged = identity_of("staged");
  target = identity_of("target");

  // Without a change time the inspected file is replaced.
  EXPECT_OK(
      swap_publish_confined_path(root_, rp("staged"), rp("target"), staged, target, std::nullopt));
  EXPECT_EQ(read_in("target"), "new");
  EXPECT_EQ(names_in("."), std::vector<std::string>{"target"});

  write_in("staged", "again");
  ASSERT_EQ(::unlink(in_root("target").c_str()), 0);
  // The destination disappeared after inspection, so the swap fails with ENOENT instead of
  // creating it.
  EXPECT_ERROR_TEXT(swap_publish_confined_path(root_, rp("staged"), rp("target"),
                                               identity_of("staged"), target, std::nullopt),
                    "No such file or directory (os error 2)");
}

TEST_F(PublishTest, SidecarReplacement) {
  write_in("f", "x");
  // Replaces the file with a symlink to the given target. The node variant below does the same
  // with a node built from a mode and a device number.
  EXPECT_OK(replace_with_swap_sidecar(root_, rp("f"), "target"));
  EXPECT_EQ(*read_confined_symlink(root_, rp("f")), "target");
  EXPECT_OK(replace_node_with_swap_sidecar(root_, rp("f"), S_IFIFO | 0600, 0));
  EXPECT_TRUE(S_ISFIFO(lstat_in("f").st_mode));
  mkdir_in("d");
  // A directory is refused and a missing name gives ENOENT. The listing afterward shows no sidecar
  // was left by either failure.
  EXPECT_ERROR_TEXT(replace_with_swap_sidecar(root_, rp("d"), "t"),
                    "cannot replace directory d with a non-directory");
  EXPECT_ERROR_TEXT(replace_with_swap_sidecar(root_, rp("none"), "t"),
                    "No such file or directory (os error 2)");
  EXPECT_EQ(names_in("."), (std::vector<std::string>{"d", "f"}));
}

TEST_F(PublishTest, CheckedSwapReplacement) {
  ASSERT_EQ(::mkfifo(in_root("fifo").c_str(), 0644), 0);
  ObjectIdentity old_fifo = identity_of("fifo");
  // The node is a new object, with a different inode, and gets the requested 0600 instead of the
  // old 0644.
  EXPECT_OK(swap_replace_confined_node(root_, rp("fifo"), S_IFIFO | 0600, 0, old_fifo));
  EXPECT_EQ(names_in("."), std::vector<std::string>{"fifo"});
  EXPECT_NE(lstat_in("fifo").st_ino, old_fifo.ino);
  EXPECT_EQ(lstat_in("fifo").st_mode & 0777, 0600u);
  // The old identity no longer matches: nothing changes.
  EXPECT_ERROR_TEXT(swap_replace_confined_node(root_, rp("fifo"), S_IFIFO | 0600, 0, old_fifo),
                    "confined destination fifo changed before replacement");

  link_in("l", "one");
  EXPECT_OK(swap_replace_confined_symlink(root_, rp("l"), "two", identity_of("l")));
  EXPECT_EQ(*read_confined_symlink(root_, rp("l")), "two");
  // The inspected object may be of another kind: a FIFO becomes a link,
  // a file a FIFO. A directory is refused, and a stale identity of any
  // kind changes nothing.
  ObjectIdentity fifo_now = identity_of("fifo");
  // The FIFO's current identity lets it be replaced by a symlink.
  EXPECT_OK(swap_replace_confined_symlink(root_, rp("fifo"), "t", fifo_now));
  EXPECT_EQ(*read_confined_symlink(root_, rp("fifo")), "t");
  write_in("file", "x");
  EXPECT_OK(swap_replace_confined_node(root_, rp("file"), S_IFIFO | 0600, 0, identity_of("file")));
  EXPECT_TRUE(S_ISFIFO(lstat_in("file").st_mode));
  // fifo_now belongs to the object now at "fifo", not to "l". For "l" it is stale, and "l" keeps
  // its target.
  EXPECT_ERROR_TEXT(swap_replace_confined_node(root_, rp("l"), S_IFIFO | 0600, 0, fifo_now),
                    "confined destination l changed before replacement");
  EXPECT_EQ(*read_confined_symlink(root_, rp("l")), "two");
  mkdir_in("d");
  EXPECT_ERROR_TEXT(swap_replace_confined_symlink(root_, rp("d"), "t", identity_of("d")),
                    "cannot replace directory d with a non-directory");
  EXPECT_TRUE(S_ISDIR(lstat_in("d").st_mode));
  // Extra entries are cleared so the final listing shows only that the NUL refusal left nothing
  // behind.
  ASSERT_EQ(::unlink(in_root("file").c_str()), 0);
  ASSERT_EQ(::rmdir(in_root("d").c_str()), 0);
  auto nul = swap_replace_confined_symlink(root_, rp("l"), std::string("a\0", 2), identity_of("l"));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().to_string().starts_with("symlink target contains NUL: "));
  EXPECT_EQ(names_in("."), (std::vector<std::string>{"fifo", "l"}));
}

TEST_F(PublishTest, SidecarNamesExhausted) {
  write_in("f", "x");
  // Take the next 32 sidecar names of this process.
  std::string probe = next_swap_sidecar_name();
  // Sidecar names end with a dash and a counter. The probe uses up one counter value, so the
  // following 32 values are taken as plain files in the root.
  size_t dash = probe.rfind('-');
  uint64_t next = std::stoull(probe.substr(dash + 1)) + 1;
  std::string prefix = probe.substr(0, dash + 1);
  for (uint64_t i = next; i < next + 32; ++i) write_in(prefix + std::to_string(i), "");
  // With those 32 names taken the replacement gives up, and "f" keeps its content.
  EXPECT_ERROR_TEXT(replace_with_swap_sidecar(root_, rp("f"), "t"),
                    "could not allocate a replacement sidecar name");
  EXPECT_EQ(read_in("f"), "x");
  // The next operation starts from the next counter value.
  EXPECT_OK(replace_with_swap_sidecar(root_, rp("f"), "t"));
  EXPECT_TRUE(S_ISLNK(lstat_in("f").st_mode));
}

// Removal by moving aside: only the inspected object is removed, whatever
// takes its name meanwhile stays, and no sidecar is left behind.
class AsideRemovalTest : public PublishTest {
 protected:
  PathStat inspect(const std::string& rel) {
    // Inspects the entry through the root descriptor. On failure it records a test error and
    // returns a default PathStat.
    auto st = stat_entry_at(root_.get(), rel.c_str());
    EXPECT_OK(st);
    return st ? *st : PathStat{};
  }
  // The directory flag asks for directory removal. The result reports an outcome instead of
  // failing when the name has changed.
  Result<AsideRemoval> remove(const char* name, const PathStat& expected, bool directory = false) {
    return remove_entry_aside(root_.get(), name, expected, directory);
  }
};

TEST_F(AsideRemovalTest, RemovesTheInspectedObjectOnly) {
  write_in("f", "one");
  mkdir_in("d");
  const PathStat file = inspect("f");
  const PathStat dir = inspect("d");

  auto removed = remove("f", file);
  ASSERT_OK(removed);
  EXPECT_EQ(removed->outcome, AsideRemoval::Outcome::kRemoved);
  auto removed_dir = remove("d", dir, true);
  ASSERT_OK(removed_dir);
  EXPECT_EQ(removed_dir->outcome, AsideRemoval::Outcome::kRemoved);
  EXPECT_EQ(names_in("."), std::vector<std::string>{});

  // Removing an already removed object reports kAbsent, which is a success, not an error.
  auto absent = remove("f", file);
  ASSERT_OK(absent);
  EXPECT_EQ(absent->outcome, AsideRemoval::Outcome::kAbsent);

  // Another object under the name (a directory: its type differs even when
  // it reuses the file's inode number): kept, and reported.
  mkdir_in("f");
  // The mismatch is reported as kChanged, and found describes the object present. left_at stays
  // empty because that object never left its name.
  auto changed = remove("f", file);
  ASSERT_OK(changed);
  EXPECT_EQ(changed->outcome, AsideRemoval::Outcome::kChanged);
  ASSERT_TRUE(changed->found.has_value());
  EXPECT_TRUE(changed->found->is_directory());
  EXPECT_EQ(changed->left_at, std::nullopt);
  EXPECT_EQ(names_in("."), std::vector<std::string>{"f"});
  EXPECT_TRUE(S_ISDIR(lstat_in("f").st_mode));
}

TEST_F(AsideRemovalTest, ADirectoryThatGainedEntriesIsPutBack) {
  mkdir_in("d");
  const PathStat dir = inspect("d");
  write_in("d/late", "x");
  // The directory gained an entry after inspection, so removal fails with ENOTEMPTY and the
  // directory is back under its name with its content.
  auto removed = remove("d", dir, true);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().os_code(), ENOTEMPTY);
  EXPECT_EQ(removed.error().to_string(), "Directory not empty (os error 39)");
  EXPECT_EQ(names_in("."), std::vector<std::string>{"d"});
  EXPECT_EQ(read_in("d/late"), "x");
}

TEST_F(AsideRemovalTest, AnObjectPlacedAtTheNameBeforeTheUnlinkSurvives) {
  write_in("f", "inspected");
  const PathStat file = inspect("f");
  FaultyFiles faults;
  // The last moment before anything is removed: another object takes the
  // name. A removal by name would take it instead of the inspected one.
  faults.before(FsCall::kUnlink, 1, [&] { tmp_.write("root/f", "planted"); });
  auto removed = remove("f", file);
  ASSERT_OK(removed);
  EXPECT_TRUE(faults.all_reached());
  EXPECT_EQ(removed->outcome, AsideRemoval::Outcome::kRemoved);
  EXPECT_EQ(names_in("."), std::vector<std::string>{"f"});
  EXPECT_EQ(read_in("f"), "planted");
}

TEST_F(AsideRemovalTest, AnObjectThatCannotGoBackIsNamed) {
  write_in("f", "inspected");
  const PathStat file = inspect("f");
  write_in("g", "other");
  // Renaming "g" over "f" puts a different file under the inspected name, so its identity no
  // longer matches.
  ASSERT_EQ(::rename(in_root("g").c_str(), in_root("f").c_str()), 0);
  FaultyFiles faults;
  // Once the other object is aside, a third takes the name: the second
  // cannot be moved back and stays at its sidecar name.
  faults.before(FsCall::kStat, 1, [&] { tmp_.write("root/f", "third"); });
  auto removed = remove("f", file);
  ASSERT_OK(removed);
  EXPECT_EQ(removed->outcome, AsideRemoval::Outcome::kChanged);
  ASSERT_TRUE(removed->left_at.has_value());
  EXPECT_EQ(read_in("f"), "third");
  EXPECT_EQ(read_in(*removed->left_at), "other");
  // Two names remain: the third file at "f" and the other file at its sidecar name.
  EXPECT_EQ(names_in(".").size(), 2u);
}

TEST_F(AsideRemovalTest, FailuresKeepTheOsCode) {
  write_in("f", "x");
  const PathStat file = inspect("f");
  {
    FaultyFiles faults;
    // fail(call, n, errno) makes the first call of that kind fail. The error keeps the errno as
    // os_code and as text.
    faults.fail(FsCall::kRename, 1, EACCES);
    auto refused = remove("f", file);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().os_code(), EACCES);
    EXPECT_EQ(refused.error().to_string(), "Permission denied (os error 13)");
  }
  {
    FaultyFiles faults;
    faults.fail(FsCall::kUnlink, 1, EPERM);
    auto refused = remove("f", file);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().os_code(), EPERM);
    EXPECT_EQ(refused.error().to_string(), "Operation not permitted (os error 1)");
  }
  // Even after the unlink failed with the file already aside, "f" is back under its name with its
  // content.
  EXPECT_EQ(names_in("."), std::vector<std::string>{"f"});
  EXPECT_EQ(read_in("f"), "x");
}

}  // namespace
}  // namespace vez
