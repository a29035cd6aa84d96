// What a process holding descriptor brokers leaves behind: run as a
// separate program (broker_signal_helper), so that it can end normally or be
// stopped by a real signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mapping_fixtures.h"
#include "platform/signal_dispatcher.h"
#include "testing/test_util.h"

namespace vez::mapping {
namespace {

using testing::ScopedTmpdir;

class HelperProcess {
 public:
  // Starts the helper with $TMPDIR set to `tmpdir` and waits until it has
  // printed its brokers' directories and "ready".
  HelperProcess(const std::string& tmpdir, const std::vector<std::string>& modes) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (!platform::set_default_child_signals(attr)) std::abort();
    // Also when this test runs with SIGINT ignored (a background job).
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signo : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signo);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<std::string> args{BROKER_SIGNAL_HELPER};
    args.insert(args.end(), modes.begin(), modes.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string tmp = "TMPDIR=" + tmpdir;
    char* envp[] = {tmp.data(), nullptr};
    if (::posix_spawn(&pid_, BROKER_SIGNAL_HELPER, &actions, &attr, argv.data(), envp) != 0) {
      std::abort();
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* output = ::fdopen(out[0], "r");
    char line[4096];
    while (std::fgets(line, sizeof line, output)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text == "ready") break;
      directories_.push_back(text);
    }
    std::fclose(output);
  }
  ~HelperProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::vector<std::string>& directories() const { return directories_; }

  // Sends "exit" and returns the wait status.
  int end_normally() {
    (void)::write(stdin_, "exit\n", 5);
    return reap();
  }
  int stop_with(int signo) {
    ::kill(pid_, signo);
    return reap();
  }

 private:
  int reap() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) std::abort();
    pid_ = 0;
    return status;
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  std::vector<std::string> directories_;
};

TEST(BrokerSignalCleanupTest, NormalEndLeavesNothing) {
  ScopedTmpdir tmp;
  HelperProcess helper(tmp.path(), {"cleanup", "plain"});
  ASSERT_EQ(helper.directories().size(), 2u);
  EXPECT_EQ(tmp.entries("vez-fd-").size(), 2u);
  int status = helper.end_normally();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(tmp.entries("vez-fd-").empty());
}

// Both registered directories (with their sockets) are gone, and the
// process ended by the signal itself.
TEST(BrokerSignalCleanupTest, SignalRemovesRegisteredDirectoriesAndEndsTheProcess) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    ScopedTmpdir tmp;
    HelperProcess helper(tmp.path(), {"cleanup", "cleanup"});
    ASSERT_EQ(helper.directories().size(), 2u);
    for (const auto& directory : helper.directories()) {
      EXPECT_TRUE(testing::exists(directory + "/broker.sock"));
    }
    int status = helper.stop_with(signo);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signo);
    EXPECT_TRUE(tmp.entries("vez-fd-").empty());
  }
}

// Brokers started without the clean-up, or taken out of it, keep their
// directories when a signal stops the process; registering a directory twice
// records it once, so one unregistration takes it out.
TEST(BrokerSignalCleanupTest, UnregisteredDirectoriesStay) {
  ScopedTmpdir tmp;
  HelperProcess helper(tmp.path(), {"plain", "twice", "cleanup"});
  ASSERT_EQ(helper.directories().size(), 3u);
  int status = helper.stop_with(SIGINT);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(testing::exists(helper.directories()[0]));
  EXPECT_TRUE(testing::exists(helper.directories()[1]));
  EXPECT_FALSE(testing::exists(helper.directories()[2]));
}

}  // namespace
}  // namespace vez::mapping
