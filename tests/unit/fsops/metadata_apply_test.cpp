/*
 * Checks that applying file metadata through a descriptor changes only fields that are both
 * requested and different. It also checks that set-id bits survive an owner change and that an
 * O_PATH handle is enough. As an unprivileged user, a refused owner or group change is skipped
 * unless the matching required flag is set. Change times are compared after waiting for the coarse
 * clock, so that a needless call would show.
 */
#include "fsops/metadata_apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/unique_fd.h"
#include "testing/as_user.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using namespace metadata_flag;
using testing::kNobodyGid;
using testing::kNobodyUid;

// Access time is left out; change time is included, so any metadata call at all makes two stats
// differ.
bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

class MetadataApplyTest : public ::testing::Test {
 protected:
  // The temporary directory is made 0755 so the unprivileged user in the later tests can reach the
  // files in it.
  void SetUp() override { ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0); }

  // A file with mode 0644, mtime 1000.5 s and atime 77 s.
  std::string make_file(const std::string& name) {
    tmp_.write(name, "x");
    std::string path = tmp_.join(name);
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    // utimensat takes access time first, then modification time: access is set to 77 s, and
    // modification to 1000 s and 500 ns.
    struct timespec times[2] = {{77, 0}, {1000, 500}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  static struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st;
  }

  // Waits until the coarse clock that stamps change times has moved past
  // the file's change time, so that any change would show.
  static void let_change_time_pass(const std::string& path) {
    struct stat st = stat_of(path);
    for (;;) {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      // Compared as seconds, then nanoseconds, so equal seconds fall through to the nanosecond
      // test.
      if (now.tv_sec > st.st_ctim.tv_sec ||
          (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
        return;
      }
    }
  }

  static platform::UniqueFd open_file(const std::string& path, int flags = O_RDONLY) {
    return platform::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
  }

  testing::TempDir tmp_;
};

TEST_F(MetadataApplyTest, FlagsWithoutApplyBitsMakeNoCall) {
  // Mode 0600, owner and group 4321, and time 5 s 6 ns all differ from make_file's values, so any
  // applied field would show.
  FileMetadata wanted{0600, 4321, 4321, 5, 6};
  // None of these flag values carries an apply bit.
  for (MetadataFlags flags : {0x00, 0x20, 0x40, 0x60, 0x80}) {
    std::string path = make_file("f" + std::to_string(flags));
    struct stat before = stat_of(path);
    let_change_time_pass(path);
    // Not even a stat: a descriptor that does not exist is never looked at.
    EXPECT_OK(apply_metadata_to_open_file(-1, wanted, static_cast<MetadataFlags>(flags)));
    auto fd = open_file(path);
    // The descriptor form also receives the stat taken earlier; with no apply bits, it must leave
    // the file unchanged.
    EXPECT_OK(apply_metadata_to_descriptor(fd.get(), wanted, static_cast<MetadataFlags>(flags),
                                           before));
    EXPECT_TRUE(same_status(stat_of(path), before)) << flags;
  }
}

TEST_F(MetadataApplyTest, MatchingMetadataIsNotTouched) {
  std::string path = make_file("same");
  struct stat before = stat_of(path);
  let_change_time_pass(path);
  // Built from the file's own stat and make_file's time, so every requested field already matches
  // and the change time must not move.
  FileMetadata same{before.st_mode, before.st_uid, before.st_gid, 1000, 500};
  auto fd = open_file(path);
  EXPECT_OK(apply_metadata_to_open_file(fd.get(), same,
                                        kPermissions | kOwner | kGroup | kTimes | kReceiverMode));
  struct stat after = stat_of(path);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(MetadataApplyTest, AppliesModeOwnerGroupAndTimeAsRoot) {
  // Setting arbitrary owner and group needs root, so the test stops here otherwise.
  ASSERT_EQ(::geteuid(), 0u) << "runs as root, as CI does";
  std::string path = make_file("all");
  auto fd = open_file(path, O_WRONLY);
  // File-type bits in the requested mode are ignored.
  FileMetadata wanted{0100600, 1234, 5678, 2000, 999};
  EXPECT_OK(apply_metadata_to_open_file(fd.get(), wanted, kPermissions | kOwner | kGroup | kTimes));
  struct stat st = stat_of(path);
  // The file is regular anyway, so 0100600 is its full mode after permissions 0600 are applied.
  EXPECT_EQ(st.st_mode, 0100600u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 999);
  EXPECT_EQ(st.st_atim.tv_sec, 77) << "the access time is never changed";
}

TEST_F(MetadataApplyTest, OnlyTheNanosecondsDifferAndAModeAloneNeedsReceiverMode) {
  std::string path = make_file("nsec");
  auto fd = open_file(path);
  // The seconds match at 1000, but 7 ns differs from 500 and the time is still set; mode 0640 is
  // applied through kReceiverMode without kPermissions.
  EXPECT_OK(apply_metadata_to_open_file(fd.get(), FileMetadata{0640, 0, 0, 1000, 7},
                                        kTimes | kReceiverMode));
  struct stat st = stat_of(path);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_atim.tv_sec, 77);
}

TEST_F(MetadataApplyTest, SetIdBitsAreRestoredAfterAnOwnershipChange) {
  std::string path = make_file("setuid");
  ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
  auto fd = open_file(path);
  // The mode already matches, but the owner change clears set-user-ID.
  EXPECT_OK(apply_metadata_to_open_file(fd.get(), FileMetadata{04755, 1234, 0, 0, 0},
                                        kPermissions | kOwner));
  struct stat st = stat_of(path);
  EXPECT_EQ(st.st_uid, 1234u);
  // The mode reads 04755 again, so set-user-ID was put back after the owner change.
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

TEST_F(MetadataApplyTest, WorksThroughAMetadataOnlyHandle) {
  std::string path = make_file("handle");
  // O_PATH opens with neither read nor write access, and O_NOFOLLOW keeps the handle on the file
  // itself; all four fields are still applied.
  platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_OK(apply_metadata_to_open_file(fd.get(), FileMetadata{0604, 42, 43, 3000, 1},
                                        kPermissions | kOwner | kGroup | kTimes));
  struct stat st = stat_of(path);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, 42u);
  EXPECT_EQ(st.st_gid, 43u);
  EXPECT_EQ(st.st_mtim.tv_sec, 3000);
}

// As an unprivileged user, on a file the user owns with group 0.
class UnprivilegedMetadataTest : public MetadataApplyTest {
 protected:
  std::string make_owned_file(const std::string& name) {
    std::string path = make_file(name);
    // This runs while still privileged, so the file belongs to the unprivileged user with group 0
    // before run_as_nobody acts as that owner.
    EXPECT_EQ(::chown(path.c_str(), kNobodyUid, 0), 0);
    return path;
  }
};

TEST_F(UnprivilegedMetadataTest, OwnerIsSkippedAndOnlyTheGroupChanges) {
  std::string path = make_owned_file("owner-skipped");
  // The lambda runs as the unprivileged user and returns the error text, or an empty string on
  // success.
  std::string outcome = testing::run_as_nobody([&]() -> std::string {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Owner 1234 is not a change an unprivileged user may make, and kOwner alone does not require
    // it, so the owner step is skipped while the group change to the user's own group goes
    // through.
    auto r = apply_metadata_to_open_file(fd.get(), FileMetadata{0644, 1234, kNobodyGid, 1000, 500},
                                         kOwner | kGroup);
    return r ? "" : r.error().to_string();
  });
  EXPECT_EQ(outcome, "");
  struct stat st = stat_of(path);
  EXPECT_EQ(st.st_uid, kNobodyUid);
  EXPECT_EQ(st.st_gid, kNobodyGid);
}

TEST_F(UnprivilegedMetadataTest, RefusedGroupChangeIsIgnoredUnlessRequired) {
  std::string lenient = make_owned_file("lenient");
  std::string strict = make_owned_file("strict");
  // Both files start in the user's group, so the wanted group 0 is a change that is refused here.
  ASSERT_EQ(::chown(lenient.c_str(), kNobodyUid, kNobodyGid), 0);
  ASSERT_EQ(::chown(strict.c_str(), kNobodyUid, kNobodyGid), 0);
  FileMetadata wanted{0600, kNobodyUid, 0, 5000, 0};
  auto apply = [&](const std::string& path, MetadataFlags flags) {
    return testing::run_as_nobody([&]() -> std::string {
      platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      auto r = apply_metadata_to_open_file(fd.get(), wanted, flags);
      return r ? "" : r.error().to_string();
    });
  };
  // Without kGroupRequired, the refused group change is ignored and the mode and time steps still
  // run.
  EXPECT_EQ(apply(lenient, kGroup | kPermissions | kTimes), "");
  struct stat st = stat_of(lenient);
  EXPECT_EQ(st.st_gid, kNobodyGid);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "mode still applied";
  EXPECT_EQ(st.st_mtim.tv_sec, 5000) << "time still applied";

  // With kGroupRequired, the refusal is returned as the bare EPERM text, and the mode and time
  // steps after it never run.
  EXPECT_EQ(apply(strict, kGroup | kGroupRequired | kPermissions | kTimes),
            "Operation not permitted (os error 1)");
  st = stat_of(strict);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "nothing after the failure";
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
}

TEST_F(UnprivilegedMetadataTest, RequiredOwnerChangeFailsWithThePermissionError) {
  std::string path = make_owned_file("owner-required");
  std::string outcome = testing::run_as_nobody([&]() -> std::string {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // kOwnerRequired turns the refused change to owner 1234 into an error; the lambda returns
    // empty only when that error is EPERM.
    auto r = apply_metadata_to_open_file(fd.get(), FileMetadata{0644, 1234, 0, 1000, 500},
                                         kOwner | kOwnerRequired);
    if (r) return "succeeded";
    return r.error().os_code() == EPERM ? "" : r.error().to_string();
  });
  EXPECT_EQ(outcome, "");
  // The owner is still the unprivileged user after the failure.
  EXPECT_EQ(stat_of(path).st_uid, kNobodyUid);
}

}  // namespace
}  // namespace vez
