// A link inside a root never leads any confined call outside it: "l" points
// at /etc, "o" at a directory beside the root that the test watches, and
// "dangling" at a name inside that directory that does not exist yet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "fsops/clone.h"
#include "fsops/publish.h"
#include "fsops/rooted.h"
#include "fsops/rooted_change.h"
#include "testing/root_fixture.h"

namespace vez {
namespace {

using testing::exists_no_follow;
using testing::kLoop;
using testing::RootTest;
using testing::rp;

class ConfinementTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    link_in("l", "/etc");
    link_in("o", outside());
    link_in("dangling", outside() + "/new");
    write_in("staged", "data");
    tmp_.write("outside/keep", "outside");
    struct stat st;
    ASSERT_EQ(::stat("/etc/passwd", &st), 0);
    etc_passwd_ctime_ = st.st_ctim;
  }

  // Nothing beside "keep" appeared outside, /etc/passwd did not change, and
  // "keep" still holds its bytes.
  void expect_outside_untouched(const std::string& what) {
    EXPECT_FALSE(exists_no_follow(outside() + "/new")) << what;
    EXPECT_FALSE(exists_no_follow(outside() + "/x")) << what;
    EXPECT_EQ(tmp_.read("outside/keep"), "outside") << what;
    struct stat st;
    ASSERT_EQ(::stat("/etc/passwd", &st), 0);
    EXPECT_EQ(st.st_ctim.tv_sec, etc_passwd_ctime_.tv_sec) << what;
    EXPECT_EQ(st.st_ctim.tv_nsec, etc_passwd_ctime_.tv_nsec) << what;
    EXPECT_FALSE(exists_no_follow("/etc/x")) << what;
  }

  ObjectIdentity staged_identity() {
    struct stat st = lstat_in("staged");
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  struct timespec etc_passwd_ctime_ {};
};

// One confined call and the error it must end with.
struct Case {
  std::string name;
  std::function<Status()> call;
  std::string error;
};

template <typename T>
Status status(Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

TEST_F(ConfinementTest, InspectionNeverFollowsALink) {
  const Case cases[] = {
      {"stat entry", [&] { return status(stat_confined_path_entry(root_, rp("l/passwd"))); },
       "resolve confined parent for l/passwd: " + kLoop},
      {"stat", [&] { return status(stat_confined_path(root_, rp("l/passwd"))); },
       "resolve confined parent for l/passwd: " + kLoop},
      {"open directory", [&] { return status(open_confined_directory(root_, rp("l"))); },
       "open confined directory l: " + kLoop},
      {"read directory", [&] { return status(read_confined_directory(root_, rp("l"))); },
       "open confined directory l: " + kLoop},
      {"metadata handle", [&] { return status(open_confined_metadata_handle(root_, rp("l"))); },
       "open confined metadata handle l: " + kLoop},
      {"beneath", [&] { return status(open_confined_beneath(root_, rp("l/passwd"), O_RDONLY, 0)); },
       "resolve confined parent for l/passwd: " + kLoop},
      {"open regular file",
       [&] { return status(open_confined_regular_file(root_, rp("l/passwd"), O_RDONLY)); },
       "resolve confined parent for l/passwd: " + kLoop},
      {"open link as regular file",
       [&] { return status(open_confined_regular_file(root_, rp("l"), O_RDONLY)); },
       "open confined regular file l: " + kLoop},
      {"read link through link",
       [&] { return status(read_confined_symlink(root_, rp("l/localtime"))); },
       "read confined symlink l/localtime: resolve confined parent for l/localtime: " + kLoop},
  };
  for (const auto& c : cases) {
    EXPECT_ERROR_TEXT(c.call(), c.error);
  }
  // A stat of the link itself describes the link.
  auto link = stat_confined_path_entry(root_, rp("l"));
  ASSERT_OK(link);
  EXPECT_TRUE(link->is_symlink());
  EXPECT_EQ(*read_confined_symlink(root_, rp("l")), "/etc");
  // The name limit climbs past the link to the root instead of asking /etc.
  EXPECT_OK(query_directory_component_limit(root_, rp("l/x/y")));
}

TEST_F(ConfinementTest, ChangesNeverFollowALink) {
  const std::string kExists = "File exists (os error 17)";
  struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  const Case cases[] = {
      {"create over dangling",
       [&] { return status(create_confined_file(root_, rp("dangling"), 0644)); },
       "create confined file dangling: " + kExists},
      {"create through link",
       [&] { return status(create_confined_file(root_, rp("o/new"), 0644)); },
       "resolve confined parent for o/new: " + kLoop},
      {"open for writing through link",
       [&] { return status(open_confined_regular_file(root_, rp("o/keep"), O_RDWR)); },
       "resolve confined parent for o/keep: " + kLoop},
      {"open dangling for writing",
       [&] { return status(open_confined_regular_file(root_, rp("dangling"), O_WRONLY)); },
       "open confined regular file dangling: " + kLoop},
      {"mkdir", [&] { return create_confined_directory(root_, rp("o/x"), 0755); },
       "resolve confined parent for o/x: " + kLoop},
      {"mkdir over dangling",
       [&] { return create_confined_directory(root_, rp("dangling"), 0755); },
       "create confined directory dangling: " + kExists},
      {"symlink", [&] { return create_confined_symlink(root_, rp("o/x"), "t"); },
       "resolve confined parent for o/x: " + kLoop},
      {"node", [&] { return create_confined_node(root_, rp("o/x"), S_IFIFO | 0644, 0); },
       "resolve confined parent for o/x: " + kLoop},
      {"node over dangling",
       [&] { return create_confined_node(root_, rp("dangling"), S_IFIFO | 0644, 0); },
       "create confined node dangling: " + kExists},
      {"unlink", [&] { return unlink_confined_path(root_, rp("o/keep"), 0, "unlink"); },
       "resolve confined parent for o/keep: " + kLoop},
      {"chown", [&] { return chown_confined_path(root_, rp("l/passwd"), 0, 0); },
       "resolve confined parent for l/passwd: " + kLoop},
      {"times", [&] { return set_confined_path_times(root_, rp("l/passwd"), now); },
       "resolve confined parent for l/passwd: " + kLoop},
      {"parents", [&] { return create_confined_parents(root_, rp("o/x/y"), 0755); },
       "resolve confined parent for o/x/y: " + kLoop},
      {"publish",
       [&] { return publish_confined_path(root_, rp("staged"), rp("o/x"), staged_identity()); },
       "resolve confined parent for o/x: " + kLoop},
      {"publish new",
       [&] { return publish_new_confined_path(root_, rp("staged"), rp("o/x"), staged_identity()); },
       "resolve confined parent for o/x: " + kLoop},
      {"publish new over dangling",
       [&] {
         return publish_new_confined_path(root_, rp("staged"), rp("dangling"), staged_identity());
       },
       "publish new confined path staged as dangling: " + kExists},
      {"swap publish",
       [&] {
         return swap_publish_confined_path(root_, rp("staged"), rp("o/keep"), staged_identity(), {},
                                           std::nullopt);
       },
       "resolve confined parent for o/keep: " + kLoop},
      {"swap publish over link",
       [&] {
         return swap_publish_confined_path(root_, rp("staged"), rp("dangling"), staged_identity(),
                                           {}, std::nullopt);
       },
       "confined destination dangling changed before publication"},
      {"replace with sidecar", [&] { return replace_with_swap_sidecar(root_, rp("o/keep"), "t"); },
       "resolve confined parent for o/keep: " + kLoop},
      {"replace node",
       [&] { return replace_node_with_swap_sidecar(root_, rp("o/keep"), S_IFIFO | 0600, 0); },
       "resolve confined parent for o/keep: " + kLoop},
      {"swap replace node",
       [&] { return swap_replace_confined_node(root_, rp("o/keep"), S_IFIFO | 0600, 0, {}); },
       "resolve confined parent for o/keep: " + kLoop},
      {"swap replace symlink",
       [&] { return swap_replace_confined_symlink(root_, rp("o/keep"), "t", {}); },
       "resolve confined parent for o/keep: " + kLoop},
  };
  for (const auto& c : cases) {
    EXPECT_ERROR_TEXT(c.call(), c.error);
    expect_outside_untouched(c.name);
  }
  // Times and owner of the link itself may change; its target's do not.
  EXPECT_OK(set_confined_path_times(root_, rp("l"), now));
  EXPECT_OK(chown_confined_path(root_, rp("l"), std::nullopt, std::nullopt));
  // Removing the link removes the link only.
  EXPECT_OK(unlink_confined_path(root_, rp("o"), 0, "unlink"));
  expect_outside_untouched("unlink link");
  EXPECT_EQ(read_in("staged"), "data");
}

TEST_F(ConfinementTest, CloneStagingNeverFollowsALink) {
  int src = ::open(in_root("staged").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(src, 0);
  platform::UniqueFd source(src);
  auto through = stage_local_clone(root_, rp("o/new"), source.get(), 4);
  ASSERT_OK(through);
  EXPECT_EQ(*through, CloneOutcome::kFallBack);
  auto over = stage_local_clone(root_, rp("dangling"), source.get(), 4);
  ASSERT_OK(over);
  EXPECT_EQ(*over, CloneOutcome::kFallBack);
  expect_outside_untouched("clone");
}

}  // namespace
}  // namespace vez
