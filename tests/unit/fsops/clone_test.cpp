/*
 * Tests stage_local_clone, which stages a copy of an open source file at a relative path under a
 * confined destination root and answers kCloned or kFallBack. A root-only fixture formats a 300 MB
 * image file as XFS with reflinks, loop-mounts it for each test, creates src and dst on it, and
 * opens dst as the confined root. The tests check that a clone looks like a freshly written
 * private file. They also check that each refusal leaves no entry behind and prints to stderr only
 * when VEZ_DEBUG is set. Two tests need no mount: one for a file system without reflinks, and one
 * that checks check_clone_acl_inheritance directly.
 */
#include "fsops/clone.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/output_capture.h"
#include "testing/root_fixture.h"
#include "testing/temp_dir.h"

namespace vez {
namespace {

using testing::rp;

// Runs the command through the shell with all output discarded and returns system()'s status,
// which is nonzero on failure. Paths are joined into the command unquoted, so they must not
// contain spaces.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::vector<std::string> list(const std::string& dir) { return testing::list_names(dir); }

// Sets or clears VEZ_DEBUG for one scope. The destructor always unsets the variable and does not
// restore any value set earlier.
class DebugEnv {
 public:
  explicit DebugEnv(bool on) {
    if (on) {
      ::setenv("VEZ_DEBUG", "1", 1);
    } else {
      ::unsetenv("VEZ_DEBUG");
    }
  }
  ~DebugEnv() { ::unsetenv("VEZ_DEBUG"); }
};

// A small XFS volume with reflinks, mounted from an image file for the
// length of one test: the file system this machine has that shares extents.
class ReflinkTest : public ::testing::Test {
 protected:
  // Each step needs the one before it: root to mount, an image to format, reflink=1 so extents can
  // be shared. mounted_ is set only after the mount succeeds, so TearDown never unmounts a volume
  // that was not mounted.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "mounting the test volume needs root";
    image_ = tmp_.join("xfs.img");
    mount_ = tmp_.join("mnt");
    ASSERT_EQ(::mkdir(mount_.c_str(), 0755), 0);
    ASSERT_EQ(sh("truncate -s 300M " + image_), 0);
    ASSERT_EQ(sh("mkfs.xfs -q -m reflink=1 " + image_), 0) << "mkfs.xfs (xfsprogs) is needed";
    // A machine without loop devices (some containers) cannot host the
    // volume; everything else about cloning is tested on other file systems.
    if (sh("mount -o loop " + image_ + " " + mount_) != 0) {
      GTEST_SKIP() << "cannot mount a loop volume on this machine";
    }
    mounted_ = true;
    ASSERT_EQ(::mkdir(at("src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("dst").c_str(), 0755), 0);
    auto r = open_confined_root(at("dst"));
    ASSERT_OK(r);
    root_ = std::move(*r);
  }
  // The root and source descriptors are closed before the detach, since open files keep the volume
  // busy. MNT_DETACH lets the unmount go ahead even if something still holds it.
  void TearDown() override {
    root_.fd.reset();
    source_.reset();
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  std::string at(const std::string& rel) const { return mount_ + "/" + rel; }
  // Gives the source a user xattr and a modification time of 1000 seconds, so later checks can
  // show that a clone carries neither. The source is then reopened read-only as source_.
  void make_source(const std::string& content) {
    std::string path = at("src/f");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fsetxattr(fd, "user.origin", "src", 3, 0), 0);
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::futimens(fd, old), 0);
    ::close(fd);
    source_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source_.valid());
  }
  // A single read of at most 64 KiB, which is enough for the short test contents. A failed or
  // empty read gives an empty string.
  std::string read(const std::string& path) {
    std::string out(1 << 16, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = ::read(fd, out.data(), out.size());
    ::close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  testing::TempDir tmp_;
  std::string image_;
  std::string mount_;
  bool mounted_ = false;
  ConfinedRoot root_;
  platform::UniqueFd source_;
};

const std::string kTarget = ".f.vez-tmp.abcdefghijklmnop";

// Although the umask is 022, the staged file is expected to have mode 0600. It must also belong to
// the caller, have one link, carry fresh times and have no copied xattr. lgetxattr returning -1
// means the attribute is absent.
TEST_F(ReflinkTest, ClonedPartialLooksFreshlyWritten) {
  make_source("cloned bytes");
  ::umask(022);
  auto outcome = stage_local_clone(root_, rp(kTarget), source_.get(), 12);
  ASSERT_OK(outcome);
  EXPECT_EQ(*outcome, CloneOutcome::kCloned);
  EXPECT_EQ(list(at("dst")), std::vector<std::string>{kTarget}) << "no private directory left";
  EXPECT_EQ(read(at("dst/" + kTarget)), "cloned bytes");
  struct stat st;
  ASSERT_EQ(::lstat(at("dst/" + kTarget).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_GT(st.st_mtim.tv_sec, 1000) << "times of the moment of staging";
  EXPECT_EQ(::lgetxattr(at("dst/" + kTarget).c_str(), "user.origin", nullptr, 0), -1);
  EXPECT_EQ(read(at("src/f")), "cloned bytes");
}

TEST_F(ReflinkTest, RefusalsFallBackAndLeaveNothing) {
  make_source("0123456789");
  testing::OutputCapture err(-1);
  DebugEnv debug(true);
  // The size the copy expects differs: the source changed.
  auto grown = stage_local_clone(root_, rp(kTarget), source_.get(), 11);
  ASSERT_OK(grown);
  EXPECT_EQ(*grown, CloneOutcome::kFallBack);
  EXPECT_TRUE(list(at("dst")).empty());

  // Someone else's file at the target name stays untouched.
  int fd = ::open(at("dst/" + kTarget).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(fd, "theirs", 6), 6);
  ::close(fd);
  auto taken = stage_local_clone(root_, rp(kTarget), source_.get(), 10);
  ASSERT_OK(taken);
  EXPECT_EQ(*taken, CloneOutcome::kFallBack);
  EXPECT_EQ(read(at("dst/" + kTarget)), "theirs");
  EXPECT_EQ(list(at("dst")), std::vector<std::string>{kTarget});
  ASSERT_EQ(::unlink(at("dst/" + kTarget).c_str()), 0);

  // A directory whose new entries inherit a default ACL.
  ASSERT_EQ(::mkdir(at("dst/acl").c_str(), 0755), 0);
  // A default ACL on the parent makes new entries inherit it, and cloning is refused in such a
  // directory.
  ASSERT_EQ(sh("setfacl -d -m u::rwx,g::rx,o::rx " + at("dst/acl")), 0);
  auto inherits = stage_local_clone(root_, rp("acl/" + kTarget), source_.get(), 10);
  ASSERT_OK(inherits);
  EXPECT_EQ(*inherits, CloneOutcome::kFallBack);
  EXPECT_TRUE(list(at("dst/acl")).empty());

  // An immutable source (a super-user flag) is never cloned.
  ASSERT_EQ(sh("chattr +i " + at("src/f")), 0);
  auto immutable = stage_local_clone(root_, rp(kTarget), source_.get(), 10);
  ASSERT_EQ(sh("chattr -i " + at("src/f")), 0);
  ASSERT_OK(immutable);
  EXPECT_EQ(*immutable, CloneOutcome::kFallBack);
  // Only the acl directory from the earlier case remains, so none of the refusals left a staged
  // file behind.
  EXPECT_TRUE(list(at("dst")) == std::vector<std::string>{"acl"});
  EXPECT_EQ(err.take_stderr(), "") << "plain refusals are silent";
}

TEST_F(ReflinkTest, UnexpectedFailureIsReportedOnlyWithDebug) {
  make_source("data");
  // A source the kernel will not clone from (opened for writing only).
  platform::UniqueFd write_only(::open(at("src/f").c_str(), O_WRONLY | O_CLOEXEC));
  for (bool debug_on : {false, true}) {
    testing::OutputCapture err(-1);
    DebugEnv debug(debug_on);
    auto outcome = stage_local_clone(root_, rp(kTarget), write_only.get(), 4);
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, CloneOutcome::kFallBack);
    EXPECT_TRUE(list(at("dst")).empty());
    // The message is printed only when debugging is on. It names the target and the OS error, then
    // the copy falls back either way.
    EXPECT_EQ(err.take_stderr(), debug_on ? "vez: clone " + kTarget +
                                         " unavailable; using byte copying: clone local file: Bad "
                                         "file descriptor (os error 9)\n"
                                   : "");
  }
}

TEST_F(ReflinkTest, OtherDeviceFallsBack) {
  // The temporary directory is outside the mounted volume, so the source is on another device.
  testing::TempDir elsewhere;
  elsewhere.write("f", "data");
  platform::UniqueFd other(::open(elsewhere.join("f").c_str(), O_RDONLY | O_CLOEXEC));
  auto outcome = stage_local_clone(root_, rp(kTarget), other.get(), 4);
  ASSERT_OK(outcome);
  EXPECT_EQ(*outcome, CloneOutcome::kFallBack);
  EXPECT_TRUE(list(at("dst")).empty());
}

TEST(CloneStaging, FileSystemsThatCannotCloneAnswerFallBackSilently) {
  // Needs no root or mount. Even with debugging on, a file system that cannot clone gives a silent
  // fall back.
  testing::TempDir tmp;  // ext4 or tmpfs here
  ASSERT_EQ(::mkdir(tmp.join("dst").c_str(), 0755), 0);
  tmp.write("src", "data");
  auto root = open_confined_root(tmp.join("dst"));
  ASSERT_OK(root);
  platform::UniqueFd source(::open(tmp.join("src").c_str(), O_RDONLY | O_CLOEXEC));
  testing::OutputCapture err(-1);
  DebugEnv debug(true);
  auto outcome = stage_local_clone(*root, rp(kTarget), source.get(), 4);
  ASSERT_OK(outcome);
  EXPECT_EQ(*outcome, CloneOutcome::kFallBack);
  EXPECT_TRUE(list(tmp.join("dst")).empty());
  EXPECT_EQ(err.take_stderr(), "");
}

TEST(CloneStaging, DefaultAclBlocksClones) {
  testing::TempDir tmp;
  // An O_PATH directory descriptor is enough for the check. It answers true with no default ACL
  // and false once one is set.
  platform::UniqueFd dir(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto plain = check_clone_acl_inheritance(dir.get());
  ASSERT_OK(plain);
  EXPECT_TRUE(*plain);
  ASSERT_EQ(sh("setfacl -d -m u::rwx,g::rx,o::rx " + tmp.path()), 0);
  auto inheriting = check_clone_acl_inheritance(dir.get());
  ASSERT_OK(inheriting);
  EXPECT_FALSE(*inheriting);
}

}  // namespace
}  // namespace vez
