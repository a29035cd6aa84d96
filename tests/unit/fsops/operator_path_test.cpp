/*
 * Exercises operator path resolution beneath a pinned directory base. Each test builds a tree
 * under the fixture root, pins a base and resolves text into a directory, a selected leaf or a
 * missing tail, then checks inode identity, display paths and exact error texts. Covered cases
 * include symlink policies, link depth and target length limits, confinement at the base and at
 * "/", and the recording of followed links. The file then tests operator files, results-file
 * creation, destination resolution, directory relations and completion directories. The resolve
 * helper clears followed_ before each call, so recorded links always belong to the latest
 * resolution.
 */
#include "fsops/operator_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops/directory_relation.h"
#include "fsops/operator_files.h"
#include "testing/as_user.h"
#include "testing/root_fixture.h"

namespace vez {
namespace {

using testing::exists_no_follow;
using testing::RootTest;

// Fixture that adds resolution helpers to RootTest; followed_ collects the symlinks each
// resolution follows and is also passed to direct calls of resolve_operator_path and
// pin_operator_path.
class OperatorTest : public RootTest {
 protected:
  Result<OperatorResolution> resolve(std::string_view path, OperatorFlags flags = {},
                                     SymlinkPolicy policy = SymlinkPolicy::kFollow,
                                     bool confined = false) {
    // Cleared first so assertions on followed_ see only links from this call.
    followed_.clear();
    // A fresh base is pinned from the root fd on every call; a pinning failure is returned
    // unchanged instead of being resolved.
    auto base = pin_operator_base(root_.get(), confined, policy);
    if (!base) return std::unexpected(base.error());
    return resolve_operator_path(*base, path, flags, followed_);
  }
  // Identity is compared by inode number alone; an fstat failure is recorded as a test failure and
  // then yields 0.
  static ino_t ino_of_fd(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
  }
  ino_t ino_of(const std::string& path) {
    struct stat st {};
    // lstat, so a symlink path yields the link's own inode, not its target's.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_ino;
  }
  // Runs `fn` with the working directory set to the root.
  template <typename Fn>
  auto in_root_cwd(Fn&& fn) {
    char cwd[4096];
    EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(::chdir(root_path().c_str()), 0);
    auto r = fn();
    // The previous directory is restored after fn runs, so later tests see the original working
    // directory.
    EXPECT_EQ(::chdir(cwd), 0);
    return r;
  }
  std::vector<FollowedSymlink> followed_;
};

TEST_F(OperatorTest, DirectoriesAndTheBase) {
  mkdir_in("a");
  mkdir_in("a/b");
  // Each spelling ends at the base itself: empty, dot, and ".." cancelling a real component; all
  // give an empty display path and no entry, since the base is not selected through a parent.
  for (const char* p : {"", ".", "a/..", "./a/b/../.."}) {
    auto r = resolve(p);
    ASSERT_OK(r);
    auto* dir = std::get_if<OperatorDirectory>(&*r);
    ASSERT_NE(dir, nullptr) << p;
    EXPECT_EQ(dir->display_path, std::optional<std::string>("")) << p;
    EXPECT_FALSE(dir->entry.has_value()) << p;
    EXPECT_EQ(ino_of_fd(dir->fd.get()), root_.ino) << p;
  }
  auto r = resolve("a/b");
  ASSERT_OK(r);
  auto& dir = std::get<OperatorDirectory>(*r);
  EXPECT_EQ(dir.display_path, std::optional<std::string>("a/b"));
  ASSERT_TRUE(dir.entry.has_value());
  EXPECT_EQ(dir.entry->name, "b");
  // A directory below the base also carries an fd on its parent and its name within that parent.
  EXPECT_EQ(ino_of_fd(dir.entry->parent.get()), lstat_in("a").st_ino);
  EXPECT_EQ(ino_of_fd(dir.fd.get()), lstat_in("a/b").st_ino);
  EXPECT_EQ(dir.stat.ino, lstat_in("a/b").st_ino);
  // The explicit length keeps the embedded NUL in the text, which must be rejected.
  EXPECT_ERROR_TEXT(resolve(std::string("a\0b", 3)), "operator path contains NUL");
}

TEST_F(OperatorTest, DotDotAtTheBase) {
  // ".." from an unconfined base steps above it into the temporary directory holding the root,
  // where no display path can be given.
  auto up = resolve("..");
  ASSERT_OK(up);
  auto& dir = std::get<OperatorDirectory>(*up);
  EXPECT_FALSE(dir.display_path.has_value());
  EXPECT_EQ(ino_of_fd(dir.fd.get()), ino_of(tmp_.path()));
  // Arriving at the base again makes the display path known again.
  auto back = resolve("../root");
  ASSERT_OK(back);
  EXPECT_EQ(std::get<OperatorDirectory>(*back).display_path, std::optional<std::string>(""));
  // The same ".." under a confined base is an error instead.
  EXPECT_ERROR_TEXT(resolve("..", {}, SymlinkPolicy::kFollow, true),
                    "operator path resolves outside its confined root");

  // Pins "/" itself as a confined base; the later resolutions run after this fd is closed.
  int slash = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto root_base = pin_operator_base(slash, true, SymlinkPolicy::kFollow);
  ::close(slash);
  ASSERT_OK(root_base);
  EXPECT_TRUE(root_base->is_filesystem_root);
  // ".." at the filesystem root stays at the root, so "../.." lands on the base's own inode
  // instead of failing confinement.
  auto stays = resolve_operator_path(*root_base, "../..", {}, followed_);
  ASSERT_OK(stays);
  EXPECT_EQ(std::get<OperatorDirectory>(*stays).stat.ino, root_base->ino);
  // Absolute text is refused outright beneath an opened base.
  EXPECT_ERROR_TEXT(resolve_operator_path(*root_base, "/etc", {}, followed_),
                    "path beneath an opened operator base must be relative");
  // An absolute link target fails under a confined base even at "/".
  link_in("abs", "/etc");
  // root_path() without its leading slash is relative to "/", so rel walks down to the fixture
  // root and meets the absolute link there.
  std::string rel = root_path().substr(1) + "/abs";
  EXPECT_ERROR_TEXT(resolve_operator_path(*root_base, rel, {}, followed_),
                    "operator path has an absolute symlink target outside its root");
  ASSERT_EQ(followed_.size(), 1u) << "the refused link is already recorded";
}

TEST_F(OperatorTest, SymlinkPolicies) {
  mkdir_in("real");
  write_in("real/f", "x");
  link_in("l", "real");
  std::string refusal =
      "refusing symlink component l in operator path; pass --follow-src for source paths, "
      "--follow-dst for destination paths, or --follow for all directly supplied filesystem paths";
  // kRefuse rejects a link both as an inner component and as the final component when it would be
  // followed.
  EXPECT_ERROR_TEXT(resolve("l/f", {}, SymlinkPolicy::kRefuse), refusal);
  EXPECT_ERROR_TEXT(resolve("l", {}, SymlinkPolicy::kRefuse), refusal);
  // A final link selected without following is not subject to the policy.
  auto selected = resolve("l", {.select_entry = true}, SymlinkPolicy::kRefuse);
  ASSERT_OK(selected);
  auto& link_leaf = std::get<OperatorLeaf>(*selected).entry;
  EXPECT_TRUE(link_leaf.stat.is_symlink());
  ASSERT_TRUE(link_leaf.entry.valid());
  // The selected link keeps an fd on the link itself, from which its target text is read.
  EXPECT_EQ(*read_operator_symlink(link_leaf.entry.get()), "real");

  // kTrustedOwner follows the link while its owner passes the check; the display path names the
  // target directory real, not l.
  auto followed = resolve("l/f", {.select_entry = true}, SymlinkPolicy::kTrustedOwner);
  ASSERT_OK(followed);
  EXPECT_EQ(std::get<OperatorLeaf>(*followed).entry.display_path,
            std::optional<std::string>("real/f"));
  // Exactly one link was followed, recorded with its component name and raw target.
  ASSERT_EQ(followed_.size(), 1u);
  EXPECT_EQ(followed_[0].component, "l");
  EXPECT_EQ(followed_[0].target, "real");

  // Changing only the link's owner to uid 65534 makes kTrustedOwner refuse it, while kFollow still
  // accepts the same path.
  ASSERT_EQ(::lchown(in_root("l").c_str(), 65534, 65534), 0);
  EXPECT_ERROR_TEXT(
      resolve("l/f", {}, SymlinkPolicy::kTrustedOwner),
      "refusing symlink component l owned by uid 65534; expected uid 0 or receiver uid 0");
  EXPECT_OK(resolve("l/f", {.select_entry = true}, SymlinkPolicy::kFollow));

  // An absolute target pointing back inside the root is followed under an unconfined base.
  link_in("abs", root_path() + "/real");
  auto absolute = resolve("abs", {}, SymlinkPolicy::kFollow);
  ASSERT_OK(absolute);
  auto& dir = std::get<OperatorDirectory>(*absolute);
  EXPECT_EQ(ino_of_fd(dir.fd.get()), lstat_in("real").st_ino);
}

TEST_F(OperatorTest, LinkLimits) {
  mkdir_in("t");
  link_in("l0", "t");
  // l0 points to t and each l<i> points to l<i-1>, so resolving l<i> follows i+1 links: l39
  // follows 40 and succeeds, l40 follows 41 and exceeds the limit.
  for (int i = 1; i <= 40; ++i) link_in("l" + std::to_string(i), "l" + std::to_string(i - 1));
  EXPECT_OK(resolve("l39"));
  EXPECT_ERROR_TEXT(resolve("l40"), "too many symlink levels in operator path");

  std::string target = "a";
  while (target.size() < 2047) target += "/a";
  link_in("long2047", target);
  link_in("long2048", target + "a");
  // The 2047-byte target is accepted; its a components do not exist, so with allow_missing the
  // result is a missing tail, not an error.
  auto ok = resolve("long2047", {.allow_missing = true});
  ASSERT_OK(ok);
  EXPECT_TRUE(std::holds_alternative<OperatorMissing>(*ok));
  EXPECT_ERROR_TEXT(resolve("long2048"), "operator symlink target is too long");
}

TEST_F(OperatorTest, MissingTails) {
  mkdir_in("x");
  // With allow_missing, resolution stops at the deepest existing directory x and returns the
  // unresolved names in order.
  auto r = resolve("x/y/z", {.allow_missing = true});
  ASSERT_OK(r);
  auto& missing = std::get<OperatorMissing>(*r);
  EXPECT_EQ(missing.components, (std::deque<std::string>{"y", "z"}));
  EXPECT_EQ(ino_of_fd(missing.directory.get()), lstat_in("x").st_ino);
  EXPECT_ERROR_TEXT(resolve("x/y/z"),
                    "inspect operator path component: No such file or directory (os error 2)");
  write_in("x/file", "");
  // allow_missing covers only absent names; a regular file used as a directory still fails.
  EXPECT_ERROR_TEXT(resolve("x/file/z", {.allow_missing = true}), "Not a directory (os error 20)");
}

TEST_F(OperatorTest, LeavesAndTheirHandles) {
  write_in("f", "");
  ASSERT_EQ(::mkfifo(in_root("fifo").c_str(), 0644), 0);
  // A FIFO can be selected but carries no entry fd, while a regular file gets one.
  auto fifo = resolve("fifo", {.select_entry = true});
  ASSERT_OK(fifo);
  EXPECT_FALSE(std::get<OperatorLeaf>(*fifo).entry.entry.valid());
  auto file = resolve("f", {.select_entry = true});
  ASSERT_OK(file);
  auto& entry = std::get<OperatorLeaf>(*file).entry;
  ASSERT_TRUE(entry.entry.valid());
  EXPECT_EQ(ino_of_fd(entry.entry.get()), lstat_in("f").st_ino);
  EXPECT_EQ(ino_of_fd(entry.parent.get()), root_.ino);
  EXPECT_EQ(entry.display_path, std::optional<std::string>("f"));
}

TEST_F(OperatorTest, PinOperatorPathFromTheWorkingDirectory) {
  mkdir_in("d");
  auto r =
      in_root_cwd([&] { return pin_operator_path("d", SymlinkPolicy::kRefuse, {}, followed_); });
  ASSERT_OK(r);
  EXPECT_EQ(std::get<OperatorDirectory>(*r).display_path, std::optional<std::string>("d"));
  auto abs = pin_operator_path(root_path() + "/d", SymlinkPolicy::kRefuse, {}, followed_);
  ASSERT_OK(abs);
  EXPECT_EQ(ino_of_fd(std::get<OperatorDirectory>(*abs).fd.get()), lstat_in("d").st_ino);
  struct stat slash;
  ASSERT_EQ(::stat("/", &slash), 0);
  // is_filesystem_root identifies "/" by device and inode; the fixture root is not it.
  EXPECT_TRUE(*is_filesystem_root(slash.st_dev, slash.st_ino));
  EXPECT_FALSE(*is_filesystem_root(root_.dev, root_.ino));
}

// ---- Operator files ----

TEST_F(OperatorTest, OperatorFiles) {
  write_in("manifest", "content");
  link_in("to-manifest", "manifest");
  mkdir_in("dir");
  ASSERT_EQ(::mkfifo(in_root("fifo").c_str(), 0644), 0);

  // A trailing slash, a directory, a FIFO and a missing name are each rejected with a distinct
  // text; the FIFO text is the kFifoInputAdvice constant.
  EXPECT_ERROR_TEXT(open_operator_file_path(in_root("manifest/"), SymlinkPolicy::kFollow),
                    "operator file path has a trailing slash");
  EXPECT_ERROR_TEXT(open_operator_file_path(in_root("dir"), SymlinkPolicy::kFollow),
                    "operator path selects a directory, not a regular file");
  EXPECT_ERROR_TEXT(open_operator_file_path(in_root("fifo"), SymlinkPolicy::kFollow),
                    std::string(kFifoInputAdvice));
  EXPECT_ERROR_TEXT(open_operator_file_path(in_root("none"), SymlinkPolicy::kFollow),
                    "inspect operator path component: No such file or directory (os error 2)");
  // Opening through a link under kFollow reads the target's 7 bytes, and the returned fd is in
  // blocking mode.
  auto fd = open_operator_file_path(in_root("to-manifest"), SymlinkPolicy::kFollow);
  ASSERT_OK(fd);
  char buf[16] = {};
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "content");
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  auto rel =
      in_root_cwd([&] { return open_operator_file_path("manifest", SymlinkPolicy::kRefuse); });
  EXPECT_OK(rel);
}

TEST_F(OperatorTest, ResultsFileCreation) {
  auto resolved =
      resolve_operator_path_text(in_root("results.ndjson"), SymlinkPolicy::kFollow, true);
  ASSERT_OK(resolved);
  EXPECT_EQ(resolved->absolute_path, in_root("results.ndjson"));
  auto fd = create_selected_operator_file(
      std::get<OperatorMissing>(std::move(resolved->resolution)), 0666);
  ASSERT_OK(fd);
  EXPECT_EQ(::write(fd->get(), "r", 1), 1);
  EXPECT_EQ(read_in("results.ndjson"), "r");

  // With nodir absent as well, creation fails and no directory is made along the way.
  auto deeper = resolve_operator_path_text(in_root("nodir/results"), SymlinkPolicy::kFollow, true);
  ASSERT_OK(deeper);
  EXPECT_ERROR_TEXT(
      create_selected_operator_file(std::get<OperatorMissing>(std::move(deeper->resolution)), 0666),
      "No such file or directory (os error 2)");
  EXPECT_FALSE(exists_no_follow(in_root("nodir")));

  // A name that appeared meanwhile makes the exclusive create fail.
  auto raced = resolve_operator_path_text(in_root("late"), SymlinkPolicy::kFollow, true);
  ASSERT_OK(raced);
  // The file appears between resolution and creation; the exclusive create fails with EEXIST and
  // leaves the other content intact.
  write_in("late", "theirs");
  EXPECT_ERROR_TEXT(
      create_selected_operator_file(std::get<OperatorMissing>(std::move(raced->resolution)), 0666),
      "create selected operator file: File exists (os error 17)");
  EXPECT_EQ(read_in("late"), "theirs");
}

TEST_F(OperatorTest, SelectedFileChangedAfterResolution) {
  write_in("f", "one");
  auto resolved = resolve_operator_path_text(in_root("f"), SymlinkPolicy::kFollow, false);
  ASSERT_OK(resolved);
  // The resolved file is renamed away and a new f is written, so the name now holds a different
  // inode than the one recorded at resolution.
  ASSERT_EQ(::rename(in_root("f").c_str(), in_root("g").c_str()), 0);
  write_in("f", "two");
  EXPECT_ERROR_TEXT(
      open_selected_operator_file(std::move(std::get<OperatorLeaf>(resolved->resolution).entry)),
      "operator file changed identity during resolution");
}

// ---- Destinations and relations ----

TEST_F(OperatorTest, DestinationResolution) {
  mkdir_in("dst");
  // An existing destination yields an anchor with its path and inode, and nothing pending.
  auto whole = resolve_destination_directory_text(in_root("dst"), false, SymlinkPolicy::kRefuse);
  ASSERT_OK(whole);
  ASSERT_TRUE(whole->anchor.has_value());
  EXPECT_EQ(whole->anchor->path, in_root("dst"));
  EXPECT_EQ(whole->anchor->ino, lstat_in("dst").st_ino);
  EXPECT_TRUE(whole->destination.pending.empty());

  auto partial =
      resolve_destination_directory_text(in_root("dst/new/deeper"), true, SymlinkPolicy::kRefuse);
  ASSERT_OK(partial);
  EXPECT_FALSE(partial->anchor.has_value());
  EXPECT_EQ(partial->destination.pending, (std::deque<std::string>{"new", "deeper"}));
  EXPECT_EQ(ino_of_fd(partial->destination.directory.get()), lstat_in("dst").st_ino);
  // Without the flag, the same missing path is an error.
  EXPECT_ERROR_TEXT(
      resolve_destination_directory_text(in_root("dst/new/deeper"), false, SymlinkPolicy::kRefuse),
      "inspect operator path component: No such file or directory (os error 2)");
  write_in("file", "");
  EXPECT_ERROR_TEXT(
      resolve_destination_directory_text(in_root("file"), true, SymlinkPolicy::kRefuse),
      "Not a directory (os error 20)");
}

TEST_F(OperatorTest, DirectoryRelations) {
  mkdir_in("a");
  mkdir_in("a/b");
  mkdir_in("sibling");
  // Resolves dst as a destination, opens src as a directory fd and relates the two, with suffix
  // taken as further components below the destination.
  auto relation = [&](const std::string& dst, const std::string& src, std::string_view suffix) {
    auto d = resolve_destination_directory_text(dst, true, SymlinkPolicy::kRefuse);
    EXPECT_TRUE(d.has_value()) << dst;
    int s = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto r = relate_source_directory(d->destination, s, suffix);
    ::close(s);
    return r;
  };
  EXPECT_EQ(*relation(in_root("a"), in_root("a"), ""), DirectoryRelation::kSame);
  EXPECT_EQ(*relation(in_root("a/new"), in_root("a"), ""), DirectoryRelation::kDescendant);
  EXPECT_EQ(*relation(in_root("a"), in_root("a"), "new"), DirectoryRelation::kDescendant);
  EXPECT_EQ(*relation(in_root("a/b"), in_root("a"), ""), DirectoryRelation::kDescendant);
  // "/" as destination is an ancestor of the source.
  EXPECT_EQ(*relation("/", in_root("a"), ""), DirectoryRelation::kAncestor);
  EXPECT_EQ(*relation(in_root("sibling"), in_root("a"), ""), DirectoryRelation::kSeparate);
  // A missing component under an unrelated directory stays separate.
  EXPECT_EQ(*relation(in_root("sibling/new"), in_root("a"), ""), DirectoryRelation::kSeparate);
  // ".." removes a missing component instead of walking up...
  EXPECT_EQ(*relation(in_root("a/new"), in_root("a"), "x/.."), DirectoryRelation::kDescendant);
  // ...and walks up to the real parent when nothing is missing.
  EXPECT_EQ(*relation(in_root("a/b"), in_root("a"), ".."), DirectoryRelation::kSame);
  // The suffix must be relative and free of NUL.
  EXPECT_ERROR_TEXT(relation(in_root("a"), in_root("a"), "/x"),
                    "destination ancestry suffix must be relative");
  EXPECT_ERROR_TEXT(relation(in_root("a"), in_root("a"), std::string("x\0", 2)),
                    "destination ancestry suffix contains NUL");
  write_in("plain", "");
  auto d = resolve_destination_directory_text(in_root("a"), true, SymlinkPolicy::kRefuse);
  int f = ::open(in_root("plain").c_str(), O_RDONLY | O_CLOEXEC);
  // A source fd on a regular file is refused.
  EXPECT_ERROR_TEXT(relate_source_directory(d->destination, f, ""),
                    "destination ancestry source capability is not a directory");
  ::close(f);
}

TEST_F(OperatorTest, UnsearchableSourceAncestry) {
  open_up();
  mkdir_in("dst");
  // locked has mode 0700, so another user cannot search it; the source fd is opened beforehand as
  // the fixture user.
  mkdir_in("locked", 0700);
  mkdir_in("locked/src", 0755);
  int src = ::open(in_root("locked/src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(src, 0);
  platform::UniqueFd source(src);
  // Each outcome is turned into text so it can cross back from run_as_nobody; an error shows as
  // its message.
  std::string result = testing::run_as_nobody([&]() -> std::string {
    auto d =
        resolve_destination_directory_text(root_path() + "/dst", false, SymlinkPolicy::kRefuse);
    if (!d) return d.error().to_string();
    auto r = relate_source_directory(d->destination, source.get(), "");
    if (!r) return r.error().to_string();
    return std::to_string(static_cast<int>(*r));
  });
  // The relation is still decided, so the result is an enumerator's integer value, not an error
  // text.
  EXPECT_EQ(result, "4");
}

TEST_F(OperatorTest, CompletionDirectories) {
  mkdir_in("top");
  mkdir_in("top/inner");
  mkdir_in("elsewhere");
  // escape sits inside top but leads to elsewhere, so it fails the containment check.
  link_in("top/escape", root_path() + "/elsewhere");
  EXPECT_OK(
      check_completion_directory(in_root("top/inner"), in_root("top"), SymlinkPolicy::kFollow));
  EXPECT_OK(check_completion_directory(in_root("top"), in_root("top"), SymlinkPolicy::kFollow));
  EXPECT_ERROR_TEXT(
      check_completion_directory(in_root("top/escape"), in_root("top"), SymlinkPolicy::kFollow),
      "completion directory is outside the requested root");
  EXPECT_ERROR_TEXT(
      check_completion_directory(in_root("topx"), std::nullopt, SymlinkPolicy::kFollow),
      "inspect operator path component: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vez
