/*
 * Tests the session pool: run_session_pool, which listens at the control path plus ".pool", keeps
 * a greeted spare ssh session for one program and answers JSON client requests;
 * take_pooled_session; stop_session_pool; and the pool lock file. PoolFixture builds a persistence
 * scope directory, a fake ssh placed first in PATH and pool timers whose clock tests push forward
 * through skew_, so retry and idle limits pass without real waiting. Tests start a pool on a
 * TestThread and watch it through the fake ssh's log, the socket and lock files, and replies to
 * ask. Checks that need a second user run Python under setpriv with another uid.
 */
#include "session/session_pool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "platform/fd_io.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "session/persistence_scope.h"
#include "testing/as_user.h"
#include "testing/temp_dir.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"
#include "wire/frame.h"
#include "wire/json_records.h"

namespace vez {
namespace {

using platform::UniqueFd;

// A scope with a fake `ssh` first in PATH. The fake answers "-O check" with
// success while the file "master" exists, and otherwise runs `cat`, so a
// spare's standard output echoes what the pool wrote to it. Every run is
// logged.
// Runs a Python script as nobody (through setpriv, never fork, since pool
// threads run) and returns what it printed.
std::string as_nobody(const std::string& script, bool wait = true) {
  // setpriv changes uid, gid and groups and then runs python3, so this process itself never forks
  // while pool threads run.
  platform::SpawnOptions options;
  options.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3", "-c",
                  script};
  // The child gets only this PATH, so the fake ssh directory in the test's PATH is not passed on.
  options.env = {"PATH=/usr/bin:/bin"};
  options.stdout_mode = platform::StdioMode::kPipe;
  auto child = platform::spawn_process(options);
  if (!child) return "spawn: " + child.error().to_string();
  // With wait false the child keeps running: only its first output line is read, the child is
  // reaped in the background, and the result is "PID line", which callers parse with stoi and
  // ends_with.
  if (!wait) {
    // The caller reads the first line to know the script is ready.
    std::string line;
    char c;
    while (::read(child->stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
    platform::reap_in_background(child->pid());
    return std::to_string(child->pid()) + " " + line;
  }
  // Otherwise output is read until the child closes its stdout, and the exit status is ignored; a
  // failed read returns the error text in place of the output.
  auto out = platform::read_to_end(child->stdout_pipe.get());
  (void)child->wait();
  return out ? *out : out.error().to_string();
}

class PoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_ = dir_.join("s");
    // The scope directory holds the control path and its .pool and .pool.lock entries; the marker
    // file written next marks the directory as a persistence scope.
    ASSERT_EQ(::mkdir(scope_.c_str(), 0700), 0);
    dir_.write("s/.vez-persistence", "vez persistence scope\n");
    ASSERT_EQ(::mkdir(dir_.join("bin").c_str(), 0755), 0);
    // The script logs each argument list, answers any call containing " -O check " with exit 0
    // while the master file exists and 255 otherwise, and runs cat for everything else, so a spare
    // echoes whatever it is sent.
    dir_.write("bin/ssh", "#!/bin/sh\necho \"$*\" >> " + dir_.join("ssh.log") +
                              "\ncase \" $* \" in *\" -O check \"*) [ -e " + dir_.join("master") +
                              " ] && exit 0; exit 255 ;; esac\nexec cat\n");
    ASSERT_EQ(::chmod(dir_.join("bin/ssh").c_str(), 0755), 0);
    dir_.write("master", "");
    // The fake bin is put before the old PATH so it wins over a real ssh; TearDown restores
    // old_path_.
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (dir_.join("bin") + ":" + old_path_).c_str(), 1);
    ctl_ = scope_ + "/cm-test";
    // A short poll and a 200 ms retry delay keep tests quick. The clock is real monotonic time
    // plus skew_, so adding to skew_ makes time jump on the pool thread.
    timers_.poll_timeout_ms = 20;
    timers_.retry_delay_ns = 200'000'000;
    timers_.clock = [this] { return platform::monotonic_nanos() + skew_.load(); };
  }
  void TearDown() override {
    stop_pool();
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  std::vector<std::string> args(std::string program = "vez --server") {
    // Positional order is control socket, user, host, port and program, which is the five
    // arguments that ArgumentRefusals shows the pool requires.
    return {ctl_, "u", "h", "2222", std::move(program)};
  }

  void start_pool(std::vector<std::string> a = {}) {
    if (a.empty()) a = args();
    // a is captured by value so the thread keeps its own copy. The pool counts as ready only when
    // its socket accepts a connection, not when the file merely exists.
    pool_ = vez::testing::TestThread([this, a] { result_ = run_session_pool(a, timers_); });
    ASSERT_TRUE(wait_for([&] { return control_socket_accepts(ctl_ + ".pool"); }))
        << "the pool never listened";
  }
  void stop_pool() {
    if (!pool_.joinable()) return;
    // Removing the socket is the fixture's way to make a running pool return, so the join that
    // follows can finish.
    if (exists(ctl_ + ".pool")) ::unlink((ctl_ + ".pool").c_str());
    pool_.join();
  }
  // Waits for the pool thread to end by itself.
  bool pool_ends() {
    // done_ is set only by thread bodies that assign it, so this works for pools started that way
    // and not through start_pool.
    if (!wait_for([&] { return done_.load(); })) return false;
    pool_.join();
    return true;
  }

  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  template <class F>
  static bool wait_for(F&& condition) {
    // Generous: a loaded machine can take seconds to start the pool's ssh.
    for (int i = 0; i < 3000; ++i) {
      if (condition()) return true;
      ::usleep(10'000);
    }
    return false;
  }

  int log_lines_with(const std::string& needle) {
    std::string log;
    FILE* f = ::fopen(dir_.join("ssh.log").c_str(), "r");
    if (!f) return 0;
    int n = 0;
    char line[4096];
    while (::fgets(line, sizeof line, f)) n += std::string(line).find(needle) != std::string::npos;
    ::fclose(f);
    return n;
  }

  // Sends `line` and returns the reply's text and descriptors; none when
  // the pool closed the connection without an answer.
  std::optional<platform::DescriptorMessage> ask(const std::string& line) {
    // Every call opens its own connection to the pool socket.
    auto socket = platform::connect_unix_socket(ctl_ + ".pool");
    EXPECT_TRUE(socket.has_value());
    if (!socket) return std::nullopt;
    EXPECT_OK(platform::write_all(socket->get(), line));
    // Up to 8192 bytes of reply are read together with any descriptors passed alongside; a failed
    // receive counts as no answer.
    auto message = platform::recv_descriptor_message(socket->get(), 8192);
    if (!message) return std::nullopt;
    return std::move(*message);
  }
  static std::string text(const platform::DescriptorMessage& m) {
    return std::string(m.payload.begin(), m.payload.end());
  }
  // Serializes a ClientRequest as one JSON line. The default identity matches the one the pool
  // replies with, and IdentityAndExitRequestsEndThePool shows that a different identity ends the
  // pool.
  static std::string request(std::optional<std::string> program, bool exit = false,
                             std::string identity = "v0.7.0") {
    ClientRequest r;
    r.identity = std::move(identity);
    r.program = std::move(program);
    r.exit = exit;
    return to_json(r) + "\n";
  }
  // A spare for the default program shows up as a fake ssh run whose arguments end in "-- h vez
  // --server".
  bool has_spare() { return log_lines_with("-- h vez --server") > 0; }

  testing::TempDir dir_;
  std::string scope_;
  std::string ctl_;
  std::string old_path_;
  SessionPoolTimers timers_;
  // Atomic because the clock lambda reads it on the pool thread while the test thread adds to it.
  std::atomic<uint64_t> skew_{0};
  vez::testing::TestThread pool_;
  Status result_;
  // Written by the pool thread body and polled by pool_ends on the test thread.
  std::atomic<bool> done_{false};
};

TEST(SessionPoolCommand, BaseSshCommand) {
  // The % in the control path comes back doubled, since ssh expands % tokens in the -S path.
  EXPECT_EQ(
      session_pool_ssh_command("/s/c%1", "u", 22),
      (std::vector<std::string>{
          "ssh", "-o", "ControlMaster=no", "-S", "/s/c%%1", "-o", "ProxyJump=none", "-o",
          "ProxyCommand=false", "-o", "ForwardAgent=no", "-o", "ForwardX11=no", "-o",
          "ClearAllForwardings=yes", "-o", "PermitLocalCommand=no", "-o",
          "GSSAPIDelegateCredentials=no", "-o", "RequestTTY=no", "-o", "BatchMode=yes", "-o",
          "ConnectTimeout=3", "-o", "ConnectionAttempts=1", "-o", "PubkeyAuthentication=no", "-o",
          "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no", "-o",
          "GSSAPIAuthentication=no", "-o", "HostbasedAuthentication=no", "-o",
          "Ciphers=aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr,"
          "chacha20-poly1305@openssh.com",
          "-l", "u", "-p", "22"}));
  // With neither user nor port, the list stops after the Ciphers option at 39 entries, so the
  // second-to-last entry is the "-o" before Ciphers.
  auto bare = session_pool_ssh_command("/c", std::nullopt, std::nullopt);
  EXPECT_EQ(bare.size(), 39u) << "no -l, no -p";
  EXPECT_EQ(bare[bare.size() - 2], "-o");
}

TEST_F(PoolFixture, ArgumentRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string exactly =
      "session pool takes exactly control-socket, user, host, port, and program arguments";
  // Cases cover argument count, UTF-8 in any argument, port parsing, a control path with no
  // parent, and a missing persistence directory, reached here with port "+22".
  const Case cases[] = {
      {{"a", "b", "c", "d"}, exactly},
      {{"a", "b", "c", "d", "e", "f"}, exactly},
      {{ctl_, "u\xff", "h", "", "p"}, "session pool arguments must be UTF-8"},
      {{ctl_, "u", "h", "22", "p\xc3"}, "session pool arguments must be UTF-8"},
      {{ctl_, "", "h", "65536", "p"}, "session pool port: number too large to fit in target type"},
      {{ctl_, "", "h", "-1", "p"}, "session pool port: invalid digit found in string"},
      {{ctl_, "", "h", "+", "p"}, "session pool port: invalid digit found in string"},
      {{"/", "", "h", "", "p"}, "control socket path has no parent"},
      {{"", "", "h", "", "p"}, "control socket path has no parent"},
      {{dir_.join("nowhere/ctl"), "", "h", "+22", "p"},
       "open persistence directory " + dir_.join("nowhere") +
           " (symlinks are refused): No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_ERROR_TEXT(run_session_pool(c.args, timers_), c.error);
  }
}

TEST_F(PoolFixture, HandsOutASpareThatWasGreeted) {
  start_pool();
  ASSERT_TRUE(wait_for([&] { return has_spare(); }));
  // Exactly one master check ran before the first spare, and it carried the fixture's user and
  // port.
  EXPECT_EQ(log_lines_with("-O check -- h"), 1);
  EXPECT_NE(log_lines_with("-l u -p 2222 -O check -- h"), 0);

  // The taken spare's stdout replays what the pool wrote to it, because the fake ssh runs cat.
  auto taken = take_pooled_session(ctl_, "vez --server");
  ASSERT_TRUE(taken.has_value());
  // The fake helper echoes its input: the preamble and a Hello for a
  // control connection with compression on.
  std::vector<uint8_t> expected = wire_preamble_bytes();
  std::string head(expected.size(), '\0');
  for (size_t got = 0; got < head.size();) {
    ssize_t n = ::read(taken->stdout_fd.get(), head.data() + got, head.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(head, std::string(expected.begin(), expected.end()));
  // Passing the length 16 keeps the embedded NUL bytes in the comparison.
  EXPECT_EQ(head, std::string("VEZWIRE\0\0\6v0.7.0", 16));
  // The pool closed its own copies: ending our input ends the spare.
  taken->stdin_fd.reset();
  auto rest = platform::read_to_end(taken->stdout_fd.get());
  ASSERT_OK(rest);
  // What remains is the Hello that the pool sent after the preamble, echoed back.
  EXPECT_FALSE(rest->empty());

  // A replacement spare follows at once.
  ASSERT_TRUE(wait_for([&] { return log_lines_with("-- h vez --server") == 2; }));
}

TEST_F(PoolFixture, ProgramChangesNullProgramsAndMissingSpares) {
  start_pool();
  ASSERT_TRUE(wait_for([&] { return has_spare(); }));
  // A request with a null program gets status none and no descriptors.
  auto none = ask(request(std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_EQ(text(*none), "{\"status\":\"none\",\"identity\":\"v0.7.0\"}");
  EXPECT_TRUE(none->descriptors.empty());

  // Another program: "none", the spare is replaced by one for that program.
  auto changed = ask(request("/other/vez --server"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(text(*changed), "{\"status\":\"none\",\"identity\":\"v0.7.0\"}");
  ASSERT_TRUE(wait_for([&] { return log_lines_with("-- h /other/vez --server") == 1; }));
  // Asking for the old program is refused while the pool holds a spare for the new one.
  EXPECT_FALSE(take_pooled_session(ctl_, "vez --server")) << "the pool serves the new program";
  // That request changed the program back and killed the spare.
  ASSERT_TRUE(wait_for([&] { return log_lines_with("-- h vez --server") == 2; }));
  // Once the replacement spare for the default program has started, taking it succeeds.
  EXPECT_TRUE(take_pooled_session(ctl_, "vez --server"));
}

TEST_F(PoolFixture, NoLiveMasterMeansNoSpareAndASlowRetry) {
  ::unlink(dir_.join("master").c_str());
  // A 60 s retry delay means only a jump of the clock, never the short real waits here, can
  // trigger a second check.
  timers_.retry_delay_ns = 60'000'000'000;
  start_pool();
  ASSERT_TRUE(wait_for([&] { return log_lines_with("-O check") == 1; }));
  auto none = ask(request("vez --server"));
  ASSERT_TRUE(none);
  EXPECT_EQ(text(*none), "{\"status\":\"none\",\"identity\":\"v0.7.0\"}");
  ::usleep(200'000);
  EXPECT_EQ(log_lines_with("-O check"), 1) << "no second check within the retry delay";
  EXPECT_FALSE(has_spare());
  // Once the delay has passed (the clock jumps), the pool tries again.
  dir_.write("master", "");
  // 61 s of skew passes the 60 s delay, and the master file now exists, so the check succeeds and
  // a spare starts.
  skew_ += 61'000'000'000;
  ASSERT_TRUE(wait_for([&] { return has_spare(); }));
}

TEST_F(PoolFixture, MisbehavingClientsLoseOnlyTheirConnection) {
  start_pool();
  // 8,193 bytes without a newline, and a line that is no ClientRequest.
  EXPECT_FALSE(ask(std::string(8193, 'x')));
  // Valid JSON without an identity is no ClientRequest and is refused the same way.
  EXPECT_FALSE(ask("{\"program\":\"vez --server\"}\n"));
  EXPECT_FALSE(ask("not json\n"));
  // 8,192 bytes and a newline is read (and refused as JSON).
  EXPECT_FALSE(ask(std::string(8192, ' ') + "\n"));
  // Unknown members are skipped, white space around the object allowed.
  auto ok = ask(" {\"identity\":\"v0.7.0\",\"program\":null,\"more\":1} \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(text(*ok), "{\"status\":\"none\",\"identity\":\"v0.7.0\"}");

  // Another user is closed without an answer.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(scope_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((ctl_ + ".pool").c_str(), 0666), 0);
  const std::string socket_path = ctl_ + ".pool";
  const std::string outcome = as_nobody(
      "import socket\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect('" + socket_path + "')\n"
      "try:\n"
      "    s.sendall(b'" + request(std::nullopt).substr(0, request(std::nullopt).size() - 1) +
      "\\n')\n"
      "    answer = s.recv(100)\n"
      "except (ConnectionResetError, BrokenPipeError):\n"
      "    answer = b''\n"
      "print('closed' if answer == b'' else 'answered', end='')\n");
  EXPECT_EQ(outcome, "closed");
  // The pool thread is still running and its socket is still in place after the refusal.
  EXPECT_TRUE(pool_.joinable() && exists(socket_path)) << "the pool goes on";
}

TEST_F(PoolFixture, IdentityAndExitRequestsEndThePool) {
  for (bool exit : {false, true}) {
    done_ = false;
    // Each round starts a fresh pool whose body sets done_, so pool_ends can wait for it to
    // return.
    pool_ = vez::testing::TestThread([this] {
      result_ = run_session_pool(args(), timers_);
      done_ = true;
    });
    ASSERT_TRUE(wait_for([&] { return exists(ctl_ + ".pool"); }));
    // An exit request, or a request carrying another identity, ends the pool; either way the pool
    // answers with its own identity.
    auto reply = exit ? ask(request(std::nullopt, true)) : ask(request("x", false, "v0.6.9"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(text(*reply), exit ? "{\"status\":\"exiting\",\"identity\":\"v0.7.0\"}"
                                 : "{\"status\":\"identity\",\"identity\":\"v0.7.0\"}");
    ASSERT_TRUE(pool_ends());
    EXPECT_OK(result_);
    // A pool that ends by itself removes both its socket and its lock file.
    EXPECT_FALSE(exists(ctl_ + ".pool"));
    EXPECT_FALSE(exists(ctl_ + ".pool.lock"));
  }
}

TEST_F(PoolFixture, IdleLimitAndReplacedSocketEndThePool) {
  pool_ = vez::testing::TestThread([this] {
    result_ = run_session_pool(args(), timers_);
    done_ = true;
  });
  ASSERT_TRUE(wait_for([&] { return has_spare(); }));
  // 250 s of skew leaves the pool running and 300 s ends it, so the idle limit lies in between.
  skew_ += 250'000'000'000;
  ::usleep(100'000);
  EXPECT_FALSE(done_.load()) << "250 s is not idle enough";
  skew_ += 50'000'000'000;
  ASSERT_TRUE(pool_ends());
  EXPECT_OK(result_);
  EXPECT_FALSE(exists(ctl_ + ".pool"));
  EXPECT_FALSE(exists(ctl_ + ".pool.lock"));

  // A socket replaced by another one ends the pool, which leaves it alone.
  done_ = false;
  pool_ = vez::testing::TestThread([this] {
    result_ = run_session_pool(args(), timers_);
    done_ = true;
  });
  ASSERT_TRUE(wait_for([&] { return exists(ctl_ + ".pool"); }));
  ::unlink((ctl_ + ".pool").c_str());
  // other stays open to the end of the test, so the replacement keeps listening while the pool
  // finishes.
  auto other = platform::listen_unix_socket(ctl_ + ".pool");
  ASSERT_OK(other);
  ASSERT_TRUE(pool_ends());
  EXPECT_OK(result_);
  EXPECT_TRUE(exists(ctl_ + ".pool"));
}

TEST_F(PoolFixture, SecondPoolLeavesTheFirstAlone) {
  start_pool();
  // A second pool on the same control path returns OK at once, and the first keeps its socket and
  // answers.
  EXPECT_OK(run_session_pool(args(), timers_));
  EXPECT_TRUE(exists(ctl_ + ".pool"));
  auto reply = ask(request(std::nullopt));
  ASSERT_TRUE(reply) << "the first pool still answers";
}

TEST_F(PoolFixture, EntriesAtThePoolSocketPath) {
  dir_.write("s/cm-test.pool", "a file");
  // A regular file at the socket path is refused instead of being replaced.
  EXPECT_ERROR_TEXT(run_session_pool(args(), timers_), "unexpected entry at " + ctl_ + ".pool");
  ::unlink((ctl_ + ".pool").c_str());
  { auto stale = platform::listen_unix_socket(ctl_ + ".pool"); }
  start_pool();
  struct stat st;
  ASSERT_EQ(::stat((ctl_ + ".pool").c_str(), &st), 0);
  // The pool's socket is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ask(request(std::nullopt))) << "the stale socket was replaced";
}

TEST_F(PoolFixture, StopEndsThePoolAndRemovesItsFiles) {
  pool_ = vez::testing::TestThread([this] {
    result_ = run_session_pool(args(), timers_);
    done_ = true;
  });
  ASSERT_TRUE(wait_for([&] { return has_spare(); }));
  // Stopping works while the pool runs, and the pool then removes its own files.
  EXPECT_OK(stop_session_pool(ctl_));
  ASSERT_TRUE(pool_ends());
  EXPECT_FALSE(exists(ctl_ + ".pool"));
  EXPECT_FALSE(exists(ctl_ + ".pool.lock"));

  // Without a pool: stale entries go, a directory is refused.
  dir_.write("s/cm-test.pool", "");
  dir_.write("s/cm-test.pool.lock", "");
  EXPECT_OK(stop_session_pool(ctl_));
  EXPECT_FALSE(exists(ctl_ + ".pool"));
  EXPECT_FALSE(exists(ctl_ + ".pool.lock"));
  // A directory at the socket path is refused rather than removed.
  ASSERT_EQ(::mkdir((ctl_ + ".pool").c_str(), 0700), 0);
  EXPECT_ERROR_TEXT(stop_session_pool(ctl_),
                    "refusing to remove unexpected directory " + ctl_ + ".pool");
}

TEST_F(PoolFixture, StopGivesUpOnAPoolThatKeepsItsLock) {
  // Opening with true succeeds even though no lock existed before, while LockFileRules shows that
  // false fails on a missing lock.
  auto held = open_session_pool_lock(ctl_, true);
  ASSERT_OK(held);
  ASSERT_TRUE(held->has_value());
  auto busy = open_session_pool_lock(ctl_, false);
  ASSERT_OK(busy);
  EXPECT_FALSE(busy->has_value()) << "a second open finds the lock held";
  // This test keeps holding the lock, so stop waits for a pool that never lets go and then gives
  // up.
  EXPECT_ERROR_TEXT(stop_session_pool(ctl_), "session pool for cm-test did not exit");
}

TEST_F(PoolFixture, LockFileRules) {
  EXPECT_ERROR_TEXT(open_session_pool_lock(ctl_, false), "no session pool lock");
  // A directory in place of the lock file is refused by the check on type and owner.
  ASSERT_EQ(::mkdir((ctl_ + ".pool.lock").c_str(), 0700), 0);
  EXPECT_ERROR_TEXT(open_session_pool_lock(ctl_, false),
                    "session pool lock " + ctl_ +
                        ".pool.lock must be a regular file owned by the current user");
  ASSERT_EQ(::rmdir((ctl_ + ".pool.lock").c_str()), 0);
  // The symlink at the lock path is not followed: the open fails on the link itself and never
  // reaches its target.
  ASSERT_EQ(::symlink("/etc/passwd", (ctl_ + ".pool.lock").c_str()), 0);
  auto link = open_session_pool_lock(ctl_, true);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_string(),
            "open " + ctl_ + ".pool.lock: Too many levels of symbolic links (os error 40)");
}

// A stand-in pool on `path` answering one client with `reply` and the
// descriptors.
void answer_once(const std::string& path, const std::string& reply, std::vector<int> fds) {
  // The listener descriptor is released into the thread, which owns it through UniqueFd. The
  // thread is detached so take_pooled_session can connect while it runs.
  auto listener = platform::listen_unix_socket(path);
  ASSERT_OK(listener);
  vez::testing::TestThread([fd = listener->release(), reply, fds] {
    UniqueFd owned(fd);
    auto client = platform::accept_unix_connection(fd);
    if (!client) return;
    char c;
    // Reads the request up to its newline, sends the reply and the descriptors in one message,
    // then closes both sockets.
    while (::recv(client->get(), &c, 1, 0) == 1 && c != '\n') {
    }
    (void)platform::send_descriptor_message(
        client->get(),
        std::span(reinterpret_cast<const unsigned char*>(reply.data()), reply.size()), fds);
  }).detach();
}

TEST(TakePooledSession, AcceptsOnlyThreePipesFromOwnPool) {
  testing::TempDir dir;
  const std::string ctl = dir.join("ctl");
  EXPECT_FALSE(take_pooled_session(ctl, "p")) << "no pool";

  // The pipes are close-on-exec, and keep owns all six ends for the whole test, so the cases can
  // pass the same descriptors again and again.
  int p1[2], p2[2], p3[2];
  ASSERT_EQ(::pipe2(p1, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(p2, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(p3, O_CLOEXEC), 0);
  UniqueFd keep[] = {UniqueFd(p1[0]), UniqueFd(p1[1]), UniqueFd(p2[0]),
                     UniqueFd(p2[1]), UniqueFd(p3[0]), UniqueFd(p3[1])};
  const std::string session = "{\"status\":\"session\",\"identity\":\"v0.7.0\"}";
  struct Case {
    std::string reply;
    std::vector<int> fds;
    bool taken;
  };
  UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Only the first case is taken: status session, the matching identity and three pipe ends. Two
  // descriptors, a file in place of a pipe, status none, another identity or no identity are each
  // refused.
  const Case cases[] = {
      {session, {p1[1], p2[0], p3[0]}, true},
      {session, {p1[1], p2[0]}, false},
      {session, {p1[1], p2[0], file.get()}, false},
      {"{\"status\":\"none\",\"identity\":\"v0.7.0\"}", {}, false},
      {"{\"status\":\"session\",\"identity\":\"v0.6.9\"}", {p1[1], p2[0], p3[0]}, false},
      {"{\"status\":\"session\"}", {p1[1], p2[0], p3[0]}, false},
  };
  for (const Case& c : cases) {
    ::unlink((ctl + ".pool").c_str());
    answer_once(ctl + ".pool", c.reply, c.fds);
    auto taken = take_pooled_session(ctl, "p");
    EXPECT_EQ(taken.has_value(), c.taken) << c.reply << " with " << c.fds.size();
  }
}

TEST(TakePooledSession, RefusesAPoolOfAnotherUser) {
  // A world-writable directory where another user listens at CTRL.pool and
  // offers a "session" of its own making.
  testing::TempDir dir;
  // The sticky, world-writable directory lets the other uid create its socket here.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string ctl = dir.join("ctl");
  const std::string started = as_nobody(
      "import os, socket\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind('" + ctl + ".pool')\n"
      "os.chmod('" + ctl + ".pool', 0o666)\n"
      "s.listen(8)\n"
      "print('ready', flush=True)\n"
      "while True:\n"
      "    c, _ = s.accept()\n"
      "    r, w = os.pipe()\n"
      "    c.recv(8192)\n"
      "    socket.send_fds(c, [b'{\"status\":\"session\",\"identity\":\"v0.7.0\"}'], [w, r, r])\n"
      "    c.close()\n",
      false);
  // With wait false, the result is "PID ready" once the script listens.
  ASSERT_TRUE(started.ends_with(" ready")) << started;
  // stoi reads the leading pid and stops at the space.
  const pid_t pid = std::stoi(started);
  EXPECT_FALSE(take_pooled_session(ctl, "p"));
  // Even a socket file of our own with the impostor listening behind it
  // (say, a rename into place) is refused by the listener's uid.
  const std::string moved = dir.join("ours.pool");
  ASSERT_EQ(::rename((ctl + ".pool").c_str(), moved.c_str()), 0);
  // The socket file now belongs to this user, so only the listener's uid is left to give the
  // impostor away.
  ASSERT_EQ(::chown(moved.c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_FALSE(take_pooled_session(dir.join("ours"), "p"));
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vez
