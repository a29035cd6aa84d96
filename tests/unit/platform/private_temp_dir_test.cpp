#include "platform/private_temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/unix_socket.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

extern char** environ;

namespace vez::platform {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A socket file nobody listens on any more, as a killed process leaves it.
void dead_socket(const std::string& path) {
  auto listener = listen_unix_socket(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
}

TEST(PrivateTempDir, MadePrivateAndKeptWhileItsOwnerLives) {
  testing::TempDir base;
  auto made = create_private_temp_directory(base.path(), "vez-t-", "sock");
  ASSERT_OK(made);
  const std::string name = made->path.substr(base.path().size() + 1);
  EXPECT_EQ(name.size(), std::string("vez-t-").size() + 6) << name;
  EXPECT_TRUE(name.starts_with("vez-t-")) << name;
  struct stat st {};
  ASSERT_EQ(::stat(made->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  EXPECT_EQ(sweep_stale_private_directories(base.path(), "vez-t-", "sock"), 0u);
  EXPECT_TRUE(exists(made->path));
  made->lock.reset();  // the owner ended
  EXPECT_EQ(sweep_stale_private_directories(base.path(), "vez-t-", "sock"), 1u);
  EXPECT_FALSE(exists(made->path));
}

TEST(PrivateTempDir, ADirectorySweptAwayBeforeItIsOpenedIsMadeAgain) {
  testing::TempDir base;
  static int made;
  made = 0;
  // A sweeper of another process takes each of the first two directories
  // between mkdtemp and the open.
  set_private_directory_made_hook_for_testing([](const std::string& path) {
    if (++made <= 2) {
      ASSERT_EQ(::rmdir(path.c_str()), 0);
    }
  });
  auto first = create_private_temp_directory(base.path(), "vez-t-", "sock");
  set_private_directory_made_hook_for_testing(nullptr);
  ASSERT_OK(first);
  EXPECT_EQ(made, 3);
  EXPECT_TRUE(exists(first->path));
  // Every attempt lost: the failure names the cause, and nothing is left.
  set_private_directory_made_hook_for_testing(
      [](const std::string& path) { ASSERT_EQ(::rmdir(path.c_str()), 0); });
  auto lost = create_private_temp_directory(base.path(), "vez-u-", "sock");
  set_private_directory_made_hook_for_testing(nullptr);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().os_code(), ENOENT);
}

TEST(PrivateTempDir, SweepTakesOnlyLeftoversItCanJudge) {
  testing::TempDir base;
  struct Case {
    std::string name;
    std::string content;  // "": empty; "dead": a dead socket "sock"; "live":
                          // a listening "sock"; "file": a regular file "sock";
                          // "other": a dead socket under another name
    bool removed;
  };
  const Case cases[] = {
      {"vez-t-empty0", "", true},       {"vez-t-dead00", "dead", true},
      {"vez-t-live00", "live", false},  {"vez-t-file00", "file", false},
      {"vez-t-other0", "other", false}, {"vez-t-long000", "", false},
      {"vez-u-empty0", "", false},      {"vez-t-short", "", false},
  };
  UniqueFd live;
  for (const Case& c : cases) {
    const std::string dir = base.join(c.name);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    if (c.content == "dead") dead_socket(dir + "/sock");
    if (c.content == "other") dead_socket(dir + "/other");
    if (c.content == "file") base.write(c.name + "/sock", "x");
    if (c.content == "live") {
      auto listener = listen_unix_socket(dir + "/sock");
      ASSERT_OK(listener);
      live = std::move(*listener);
    }
  }
  ASSERT_EQ(::symlink(base.join("vez-t-empty0").c_str(), base.join("vez-t-link00").c_str()), 0);

  EXPECT_EQ(sweep_stale_private_directories(base.path(), "vez-t-", "sock"), 2u);
  for (const Case& c : cases) EXPECT_EQ(exists(base.join(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(exists(base.join("vez-t-link00")));
}

TEST(PrivateTempDir, SweepTakesAFileLeftoverOfItsKind) {
  testing::TempDir base;
  struct Case {
    std::string name;
    std::string content;  // "": empty; "file": a regular file "hosts"; "dead":
                          // a dead socket "hosts"; "link": a symlink "hosts";
                          // "other": a regular file under another name
    bool removed;
  };
  const Case cases[] = {
      {"vez-f-empty0", "", true},       {"vez-f-file00", "file", true},
      {"vez-f-dead00", "dead", false},  {"vez-f-link00", "link", false},
      {"vez-f-other0", "other", false},
  };
  for (const Case& c : cases) {
    const std::string dir = base.join(c.name);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    if (c.content == "file") base.write(c.name + "/hosts", "[h]:22 ssh-ed25519 AAAA\n");
    if (c.content == "dead") dead_socket(dir + "/hosts");
    if (c.content == "link") {
      ASSERT_EQ(::symlink("/etc/hostname", (dir + "/hosts").c_str()), 0);
    }
    if (c.content == "other") base.write(c.name + "/other", "x");
  }
  // Its owner still runs: kept, whatever it holds.
  auto owned =
      create_private_temp_directory(base.path(), "vez-g-", "hosts", PrivateEntryKind::kFile);
  ASSERT_OK(owned);
  base.write(owned->path.substr(base.path().size() + 1) + "/hosts", "x");

  EXPECT_EQ(
      sweep_stale_private_directories(base.path(), "vez-f-", "hosts", PrivateEntryKind::kFile), 2u);
  for (const Case& c : cases) EXPECT_EQ(exists(base.join(c.name)), !c.removed) << c.name;
  EXPECT_EQ(
      sweep_stale_private_directories(base.path(), "vez-g-", "hosts", PrivateEntryKind::kFile), 0u);
  EXPECT_TRUE(exists(owned->path + "/hosts"));

  // The owner removes its own directory, entry and all, at its end.
  remove_private_temp_directory(*owned, "hosts");
  EXPECT_FALSE(exists(owned->path));
}

TEST(PrivateTempDir, FirstDirectoryOfAPrefixSweepsItsLeftovers) {
  testing::TempDir base;
  ASSERT_EQ(::mkdir(base.join("vez-s-left00").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(base.join("vez-s-left01").c_str(), 0700), 0);
  dead_socket(base.join("vez-s-left01/sock"));
  auto made = create_private_temp_directory(base.path(), "vez-s-", "sock");
  ASSERT_OK(made);
  EXPECT_FALSE(exists(base.join("vez-s-left00")));
  EXPECT_FALSE(exists(base.join("vez-s-left01")));
  EXPECT_TRUE(exists(made->path));
}

class PrivateTempDirDeathTest : public ::testing::Test {
 protected:
  // Each death test runs in a fresh copy of this binary, whose main()
  // started the signal dispatcher as vez's does.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Whether process `pid` still runs (neither gone nor a zombie awaiting its reaper).
bool running(pid_t pid) {
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!stat) return false;
  int read_pid = 0;
  char state = 0;
  const bool parsed = std::fscanf(stat, "%d %*s %c", &read_pid, &state) == 2;
  std::fclose(stat);
  return parsed && state != 'Z' && state != 'X';
}

// In a directory made below `base`, starts `sleep 30` as a child working
// there, writes "PID PATH" to `note`, then sends itself SIGTERM.
[[noreturn]] void start_a_child_then_end(const std::string& base, const std::string& note) {
  auto directory = create_signal_cleaned_temp_directory(base, "vez-test-", "socket");
  if (!directory) std::abort();
  pid_t child = 0;
  auto spawn_sleeper = [&]() -> Result<int> {
    char sleep[] = "sleep", seconds[] = "30";
    char* argv[] = {sleep, seconds, nullptr};
    // Not on the test's pipes, which would keep the death test waiting.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
      ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int spawned = ::posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) std::abort();
    return child;
  };
  if (!spawn_signal_cleanup_child(directory->path, spawn_sleeper)) std::abort();
  FILE* out = std::fopen(note.c_str(), "w");
  std::fprintf(out, "%d %s\n", static_cast<int>(child), directory->path.c_str());
  std::fclose(out);
  ::kill(::getpid(), SIGTERM);
  for (;;) ::pause();
}

TEST_F(PrivateTempDirDeathTest, ASignalEndsTheChildWorkingInADirectory) {
  // The dying copy runs this test from its start: it takes the folder from
  // the environment this copy gives it instead of making one of its own.
  constexpr const char* kFolder = "VEZ_TEST_DYING_FOLDER";
  std::optional<testing::TempDir> dir;
  std::string base;
  if (const char* given = std::getenv(kFolder)) {
    base = given;
  } else {
    dir.emplace();
    base = dir->path();
  }
  const std::string note = base + "/note";
  ::setenv(kFolder, base.c_str(), 1);
  EXPECT_EXIT(start_a_child_then_end(base, note), ::testing::KilledBySignal(SIGTERM), "");
  ::unsetenv(kFolder);
  FILE* in = std::fopen(note.c_str(), "r");
  ASSERT_NE(in, nullptr);
  int child = 0;
  char path[4096] = {};
  ASSERT_EQ(std::fscanf(in, "%d %4095s", &child, path), 2);
  std::fclose(in);
  // The directory went with the process, and the child working in it was
  // ended by the clean-up, not left running.
  EXPECT_FALSE(exists(path));
  for (int i = 0; i < 500 && running(child); ++i) ::usleep(10000);
  EXPECT_FALSE(running(child));
}

TEST(PrivateTempDir, SystemTempDirectoryFollowsTmpdir) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(system_temp_directory(), "/var/tmp/x");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(system_temp_directory(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(system_temp_directory(), "/tmp");
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace vez::platform
