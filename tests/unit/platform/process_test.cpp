/*
 * Runs sh -c scripts through spawn_process with all three standard streams piped, and checks
 * stream contents, the wait status text and exit code, the environment and descriptors the child
 * inherits, its session, a failed spawn and the running binary's own path. The shell helper gives
 * the child only the environment list it is passed, PATH alone by default, so nothing of this
 * process's environment reaches it unless a test asks.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fd_io.h"
#include "testing/test_util.h"

namespace vez::platform {
namespace {

// The env list becomes the child's entire environment; PATH is kept by default so sh can find
// echo, ps, sleep and the rest.
SpawnOptions shell(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  SpawnOptions options;
  options.argv = {"sh", "-c", std::move(script)};
  options.env = std::move(env);
  options.stdin_mode = StdioMode::kPipe;
  options.stdout_mode = StdioMode::kPipe;
  options.stderr_mode = StdioMode::kPipe;
  return options;
}

TEST(Process, PipesCarryStandardStreamsAndExitStatus) {
  auto child = spawn_process(shell("read line; echo \"out:$line\"; echo err >&2; exit 3"));
  ASSERT_OK(child);
  ASSERT_OK(write_all(child->stdin_pipe.get(), "hello\n"));
  // Dropping the write end gives the child end of input; stdout is then read to its end before
  // stderr, which works only while the child writes little enough to stderr to fit in its pipe.
  child->stdin_pipe.reset();
  auto out = read_to_end(child->stdout_pipe.get());
  auto err = read_to_end(child->stderr_pipe.get());
  ASSERT_OK(out);
  ASSERT_OK(err);
  EXPECT_EQ(*out, "out:hello\n");
  EXPECT_EQ(*err, "err\n");
  auto status = child->wait();
  ASSERT_OK(status);
  EXPECT_EQ(describe_wait_status(*status), "exit status: 3");
  EXPECT_EQ(exit_code_of(*status), 3);
  // The status is kept once reaped.
  auto again = child->try_wait();
  ASSERT_OK(again);
  // Once wait has reaped the child, try_wait hands back the kept status instead of failing on the
  // pid that is gone.
  EXPECT_EQ(*again, status.value());
}

TEST(Process, ChildSeesOnlyItsEnvironmentAndThreeDescriptors) {
  // A descriptor this process holds without close-on-exec must not reach
  // the child either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  setenv("VEZ_PROCESS_TEST_SECRET", "leak", 1);
  // Prints the sorted environment, then the child's open descriptor numbers as one space-separated
  // line.
  auto child = spawn_process(shell("env | sort; ls /proc/self/fd | sort -n | tr '\\n' ' '",
                                   {"PATH=/usr/bin:/bin", "ONLY=this"}));
  ::close(leaky);
  unsetenv("VEZ_PROCESS_TEST_SECRET");
  ASSERT_OK(child);
  child->stdin_pipe.reset();
  auto out = read_to_end(child->stdout_pipe.get());
  ASSERT_OK(out);
  ASSERT_OK(child->wait());
  EXPECT_NE(out->find("ONLY=this\n"), std::string::npos) << *out;
  EXPECT_EQ(out->find("VEZ_PROCESS_TEST_SECRET"), std::string::npos) << *out;
  // ls itself opens one directory descriptor (3).
  EXPECT_NE(out->find("\n0 1 2 3 "), std::string::npos) << *out;
  EXPECT_EQ(out->find(" 4 "), std::string::npos) << *out;
}

TEST(Process, SignalsAndSessionOfTheChild) {
  auto child = spawn_process(shell("echo $$; ps -o sid= -p $$; exec sleep 30"));
  ASSERT_OK(child);
  // kill ends the child with SIGKILL, as the status text below shows; exec keeps sleep on sh's
  // pid.
  child->kill();
  auto status = child->wait();
  ASSERT_OK(status);
  EXPECT_EQ(describe_wait_status(*status), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_code_of(*status), std::nullopt);

  SpawnOptions options = shell("ps -o sid= -p $$; echo $$");
  options.new_session = true;
  auto leader = spawn_process(options);
  ASSERT_OK(leader);
  auto out = read_to_end(leader->stdout_pipe.get());
  ASSERT_OK(out);
  ASSERT_OK(leader->wait());
  // A new session's id is the leader's pid.
  // ps pads the id to its column width.
  std::string sid = out->substr(0, out->find('\n'));
  sid.erase(0, sid.find_first_not_of(' '));
  EXPECT_EQ(sid, std::to_string(leader->pid())) << *out;
  // The second line, from echo $$, shows sh runs on the very pid spawn_process reports.
  EXPECT_EQ(out->substr(out->find('\n') + 1), std::to_string(leader->pid()) + "\n");
}

TEST(Process, MissingProgramIsASpawnError) {
  SpawnOptions options;
  options.argv = {"vez-no-such-program-here"};
  options.env = {"PATH=/usr/bin:/bin"};
  auto child = spawn_process(options);
  // A program absent from PATH fails the spawn itself with the OS error text, rather than giving
  // back a child that exits.
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().to_string(), "No such file or directory (os error 2)");

  auto status = run_to_completion({"sh", "-c", "exit 0"}, {"PATH=/usr/bin:/bin"});
  ASSERT_OK(status);
  EXPECT_EQ(describe_wait_status(*status), "exit status: 0");
}

TEST(Process, RunningExecutablePath) {
  auto path = current_executable_path();
  ASSERT_OK(path);
  EXPECT_TRUE(path->ends_with("/platform_test")) << *path;
}

}  // namespace
}  // namespace vez::platform
