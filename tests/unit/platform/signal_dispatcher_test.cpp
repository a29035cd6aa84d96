#include "platform/signal_dispatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testing/test_util.h"

extern char** environ;

namespace vez::platform {
namespace {

// The subscribers below print to standard error, which the death tests
// match; each death test runs in a freshly started copy of this binary, whose
// main() started the dispatcher as vez's does.
void say(const char* text) { (void)::write(2, text, std::strlen(text)); }

[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

SignalSubscription subscribe(SignalPhase phase, std::function<void(int)> fn) {
  auto subscription = subscribe_termination_signals(phase, std::move(fn));
  if (!subscription) std::abort();
  return std::move(*subscription);
}

class SignalDispatcherDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalDispatcherDeathTest, ShutdownThenCleanupThenDeathBySignal) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    EXPECT_EXIT(
        {
          auto first = subscribe(SignalPhase::kShutdown, [](int) { say("shutdown-1\n"); });
          auto cleanup = subscribe(SignalPhase::kCleanup, [](int s) {
            say(s == SIGTERM ? "cleanup-TERM\n" : "cleanup-INT\n");
          });
          auto second = subscribe(SignalPhase::kShutdown, [](int) { say("shutdown-2\n"); });
          auto gone = subscribe(SignalPhase::kShutdown, [](int) { say("unsubscribed\n"); });
          gone.reset();
          ::kill(::getpid(), signo);
          wait_for_the_end();
        },
        ::testing::KilledBySignal(signo),
        signo == SIGTERM ? "^shutdown-2\nshutdown-1\ncleanup-TERM\n$"
                         : "^shutdown-2\nshutdown-1\ncleanup-INT\n$");
  }
}

TEST_F(SignalDispatcherDeathTest, SecondSignalStopsWaitingForShutdown) {
  EXPECT_EXIT(
      {
        auto stuck = subscribe(SignalPhase::kShutdown, [](int) {
          say("shutdown\n");
          ::kill(::getpid(), SIGTERM);
          wait_for_the_end();
        });
        auto cleanup = subscribe(SignalPhase::kCleanup, [](int) { say("cleanup\n"); });
        ::kill(::getpid(), SIGINT);
        wait_for_the_end();
      },
      ::testing::KilledBySignal(SIGINT), "^shutdown\ncleanup\n$");
}

TEST_F(SignalDispatcherDeathTest, TheEndOfAWatchedInputEndsTheProcessAsSigtermWould) {
  // What arrives first is read and dropped; the end of the input then runs
  // the subscribers and ends the process by SIGTERM.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        auto shutdown = subscribe(SignalPhase::kShutdown, [](int s) {
          say(s == SIGTERM ? "shutdown-TERM\n" : "shutdown-other\n");
        });
        auto cleanup = subscribe(SignalPhase::kCleanup, [](int) { say("cleanup\n"); });
        if (!end_process_at_end_of_input(fds[0])) std::abort();
        (void)::write(fds[1], "still here", 10);
        say("fed\n");
        ::close(fds[1]);
        wait_for_the_end();
      },
      ::testing::KilledBySignal(SIGTERM), "^fed\nshutdown-TERM\ncleanup\n$");
}

TEST_F(SignalDispatcherDeathTest, WithoutSubscribersTheSignalActsAtOnce) {
  EXPECT_EXIT(
      {
        ::kill(::getpid(), SIGTERM);
        wait_for_the_end();
      },
      ::testing::KilledBySignal(SIGTERM), "^$");
}

// Which of SIGINT, SIGTERM and SIGPIPE a child has blocked or ignored, read
// from the masks in its own /proc/self/status ("SigBlk: INT TERM").
std::string child_signal_state(const std::string& status) {
  std::string state;
  for (const char* key : {"SigBlk:", "SigIgn:"}) {
    size_t pos = status.find(key);
    if (pos == std::string::npos) return "no " + std::string(key);
    unsigned long long mask = std::stoull(status.substr(pos + 7), nullptr, 16);
    state += key;
    for (auto [signo, name] : {std::pair{SIGINT, " INT"}, {SIGTERM, " TERM"}, {SIGPIPE, " PIPE"}}) {
      if (mask & (1ull << (signo - 1))) state += name;
    }
    state += "\n";
  }
  return state;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// SIGPIPE is ignored in this process and SIGINT and SIGTERM are blocked;
// a child started either way sees neither.
TEST(ChildSignalsTest, SpawnedAndForkedChildrenGetDefaults) {
  const std::string expected = "SigBlk:\nSigIgn:\n";
  char* argv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"), nullptr};

  {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    ASSERT_OK(set_default_child_signals(attr));
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/bin/cat", &actions, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    EXPECT_EQ(child_signal_state(read_all(out[0])), expected);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      restore_default_signals_in_child();
      ::dup2(out[1], 1);
      ::execv("/bin/cat", argv);
      ::_exit(127);
    }
    ::close(out[1]);
    EXPECT_EQ(child_signal_state(read_all(out[0])), expected);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
}

// A forked child has no signal thread: the signals act on it plainly, and
// nothing can subscribe there.
TEST(ChildSignalsTest, ForkedChildIsStoppedPlainly) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto subscription = subscribe_termination_signals(SignalPhase::kCleanup, [](int) {});
    if (subscription ||
        subscription.error().to_string() != "signal dispatcher is not running in this process") {
      ::_exit(3);
    }
    ::kill(::getpid(), SIGTERM);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace vez::platform
