// The connection layer against a scripted `ssh`: each start of the fake
// does what the next line of its plan says (fail as ssh itself does, exit
// like a missing program, answer as an older build, refuse multiplexed
// sessions) or runs its remote command, which starts the real vez in server
// mode. Sleeps of the retry loop are recorded instead of slept.
#include "session/connect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "base/mutex.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "session/connect_limiter.h"
#include "session/helper_start.h"
#include "session/pooled_control.h"
#include "session/session_pool.h"
#include "testing/helper_process.h"
#include "testing/output_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using std::chrono::milliseconds;

// Sets or removes an environment variable for the scope and restores the earlier value, or removes
// it again, on destruction. Only the name pointer is kept, so the string must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is captured before any change, so the destructor can restore it.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string fake_ssh_script(const std::string& dir) {
  // The fake logs each argument list to ssh.log. It answers -V as OpenSSH 8.8 and -O check with
  // success, and neither of these counts as a start. Otherwise it increments the count file and
  // takes the plan line of that number. fail255 and exit127 exit with those codes. old prints a
  // preamble that the tests read as build v0.6.9. muxreject exits 255 only when the arguments
  // contain "ControlMaster=no -S"; any other start falls through and runs the last argument, the
  // remote command, with sh.
  return "#!/bin/sh\n"
         "echo \"$*\" >> " + dir + "/ssh.log\n"
         "case \"$1\" in -V) echo 'OpenSSH_8.8p1, OpenSSL 3.0' >&2; exit 0 ;; esac\n"
         "case \" $* \" in *\" -O check \"*) exit 0 ;; esac\n"
         "n=$(cat " + dir + "/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + dir +
         "/count\n"
         "action=$(sed -n \"${n}p\" " + dir + "/plan 2>/dev/null)\n"
         "for last; do :; done\n"
         "case \"$action\" in\n"
         "  fail255) exit 255 ;;\n"
         "  exit127) exit 127 ;;\n"
         "  old) printf 'VEZWIRE\\000\\000\\006v0.6.9'; exit 0 ;;\n"
         "  muxreject) case \"$*\" in *'ControlMaster=no -S'*) exit 255 ;; esac ;;\n"
         "esac\n"
         "exec sh -c \"$last\"\n";
}

class ConnectFixture : public ::testing::Test {
 protected:
  // The sleep hook only records delays, and the process-wide limiter is reset, so every test
  // starts at limit 32 with nothing in flight.
  void SetUp() override {
    ssh_ = dir_.join("fake-ssh");
    dir_.write("fake-ssh", fake_ssh_script(dir_.path()));
    ASSERT_EQ(::chmod(ssh_.c_str(), 0755), 0);
    set_connect_sleep_for_testing([this](milliseconds d) { sleeps_.push_back(d.count()); });
    ConnectLimiter::process().reset_for_testing();
    spec_.host = "h";
    spec_.ssh_command = {ssh_};
    spec_.helper_path = testing::vez_program();
  }
  // Clears both hooks, so later tests use real sleeping and the real helper installer.
  void TearDown() override {
    set_connect_sleep_for_testing(nullptr);
    set_remote_helper_installer_for_testing(nullptr);
  }

  void plan(const std::string& lines) { dir_.write("plan", lines); }
  // A missing count file reads as 0 starts.
  int starts() {
    std::ifstream in(dir_.join("count"));
    int n = 0;
    in >> n;
    return n;
  }
  std::vector<std::string> log() {
    std::ifstream in(dir_.join("ssh.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::TempDir dir_;
  std::string ssh_;
  RemoteEndpointSpec spec_;
  std::vector<long> sleeps_;
};

// The text a single start gives when the fake exits with 255.
const std::string kExit255 =
    "could not start the remote vez on h: h: remote vez exited (exit status: 255)";

TEST_F(ConnectFixture, WorkerRetriesBackOffUnderOneProcessWideLimit) {
  ScopedEnv debug("VEZ_DEBUG", "1");
  // Four failures, then a start that runs the real helper.
  plan("fail255\nfail255\nfail255\nfail255\nok\n");
  testing::OutputCapture capture(0);
  auto session = connect_with_retry(spec_, false, true, ControlRole{}, false);
  ASSERT_OK(session);
  EXPECT_EQ(starts(), 5);
  // The delay doubles from 200 ms before each retry, while the limit halves from 32 after each
  // failure and stays at its floor of 4 after the third.
  EXPECT_EQ(sleeps_, (std::vector<long>{200, 400, 800, 1600}));
  std::string expected;
  for (auto [attempt, limit] : {std::pair{1, 16}, {2, 8}, {3, 4}, {4, 4}}) {
    expected += "vez: connect to h failed (attempt " + std::to_string(attempt) + "): " + kExit255 +
                "; now at most " + std::to_string(limit) + " connects at once\n";
  }
  EXPECT_EQ(capture.take_stderr(), expected);
  EXPECT_EQ(ConnectLimiter::process().limit(), 4u);
  // The slot taken for each attempt is given back, even after failures.
  EXPECT_EQ(ConnectLimiter::process().in_flight(), 0u);
}

TEST_F(ConnectFixture, SixFailedWorkerAttemptsReturnTheLastError) {
  ScopedEnv debug("VEZ_DEBUG", std::nullopt);
  // Six failures in a row use up every attempt, so the seventh plan line is never reached.
  plan("fail255\nfail255\nfail255\nfail255\nfail255\nfail255\nok\n");
  testing::OutputCapture capture(0);
  auto session = connect_with_retry(spec_, false, true, ControlRole{}, false);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().to_string(), kExit255);
  EXPECT_EQ(starts(), 6);
  // Six attempts have five waits between them, and the error of the last attempt is returned.
  EXPECT_EQ(sleeps_, (std::vector<long>{200, 400, 800, 1600, 3200}));
  EXPECT_EQ(capture.take_stderr(), "") << "retries are quiet without VEZ_DEBUG";
  EXPECT_EQ(ConnectLimiter::process().in_flight(), 0u);
}

TEST_F(ConnectFixture, ControlSessionsTryOnceAndTakeNoSlot) {
  ScopedEnv debug("VEZ_DEBUG", "1");
  plan("fail255\nok\n");
  testing::OutputCapture capture(0);
  // With the third argument false there is one attempt, no backoff and no message, and the limiter
  // is left alone.
  auto session = connect_with_retry(spec_, false, false, ControlRole{}, false);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().to_string(), kExit255);
  EXPECT_EQ(starts(), 1);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(capture.take_stderr(), "");
  EXPECT_EQ(ConnectLimiter::process().limit(), 32u);
}

TEST_F(ConnectFixture, MissingProgramsAndOtherBuildsAreNeverRetried) {
  struct Case {
    const char* plan;
    std::string error;
  };
  const Case cases[] = {
      {"exit127\nok\n",
       "could not start the remote vez on h: h: remote vez exited (exit status: 127)"},
      {"old\nok\n",
       "could not start the remote vez on h: h: wire preamble protocol error: build identity "
       "mismatch (remote v0.6.9, local v0.7.0)"},
  };
  for (const Case& c : cases) {
    ::unlink(dir_.join("count").c_str());
    sleeps_.clear();
    plan(c.plan);
    auto session = connect_with_retry(spec_, false, true, ControlRole{}, false);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), c.error);
    // Both errors are classified as final, so the retry loop stops after the first start.
    EXPECT_TRUE(error_forbids_connect_retry(session.error()));
    EXPECT_EQ(starts(), 1) << c.plan;
    EXPECT_TRUE(sleeps_.empty());
  }
  EXPECT_EQ(ConnectLimiter::process().limit(), 32u);
}

TEST_F(ConnectFixture, RejectedMultiplexingFallsBackToIndependentConnections) {
  ScopedEnv debug("VEZ_DEBUG", "1");
  auto scope = std::make_shared<PersistenceScope>();
  scope->control_path = dir_.join("ctl");
  scope->control_persist = "no";
  spec_.persistence_scope = scope;
  plan("muxreject\nmuxreject\nmuxreject\n");

  // The rejected start on its own: the marker and the text.
  auto rejected = start_helper_session(spec_, false, ControlMasterMode::kMultiplexedWorker,
                                       ControlRole{});
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().is(ErrorKind::kMultiplexedSshSession));
  EXPECT_EQ(rejected.error().to_string(),
            "could not start the remote vez on h: h: multiplexed SSH session was rejected (exit "
            "status: 255)");
  ::unlink(dir_.join("count").c_str());
  ::unlink(dir_.join("ssh.log").c_str());

  testing::OutputCapture capture(0);
  // The first call tries the master socket, is rejected and falls back at once; the scope then
  // remembers the rejection, so the second call goes straight to an independent connection.
  auto first = connect_with_retry(spec_, false, true, ControlRole{}, true);
  ASSERT_OK(first);
  auto second = connect_with_retry(spec_, false, true, ControlRole{}, true);
  ASSERT_OK(second);
  EXPECT_TRUE(sleeps_.empty()) << "the fallback starts at once";
  EXPECT_TRUE(scope->multiplexing_rejected.load());
  EXPECT_FALSE(scope->multiplex_workers.load());
  const auto lines = log();
  // Three starts in total: one multiplexed attempt, then two independent ones.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("-o ControlMaster=no -S " + dir_.join("ctl") + " -o ControlPersist=no"),
            std::string::npos)
      << lines[0];
  for (int i : {1, 2}) {
    EXPECT_NE(lines[i].find("-o ControlMaster=no -o ControlPath=none"), std::string::npos)
        << lines[i];
  }
  EXPECT_EQ(capture.take_stderr(),
            "vez: h: multiplexed SSH worker rejected; using independent SSH connections\n");
  EXPECT_EQ(ConnectLimiter::process().limit(), 32u) << "a rejection is not a transient failure";
}

TEST_F(ConnectFixture, PersistentScopesMultiplexOnlyWhenTheDriverSaysSo) {
  auto scope = std::make_shared<PersistenceScope>();
  scope->control_path = dir_.join("ctl");
  scope->control_persist = "300";
  scope->persistent = true;
  spec_.persistence_scope = scope;
  // Although the last argument asks for multiplexing, the persistent scope's multiplex_workers is
  // still false, so this start uses ControlPath=none. No plan exists yet, so it runs the helper.
  ASSERT_OK(connect_with_retry(spec_, false, true, ControlRole{}, true));
  scope->multiplex_workers = true;
  plan("ok\nmuxreject\n");
  ASSERT_OK(connect_with_retry(spec_, false, true, ControlRole{}, false));
  const auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("ControlPath=none"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("-S " + dir_.join("ctl")), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("ControlPath=none"), std::string::npos) << lines[2];
  EXPECT_TRUE(scope->multiplex_workers.load()) << "a persistent scope keeps its switch";
  EXPECT_TRUE(scope->multiplexing_rejected.load());
}

TEST_F(ConnectFixture, ManagedHelperIsInstalledOnceForExit125Only) {
  // The real launcher runs under a HOME without a cached helper: exit 125.
  const std::string home = dir_.join("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ScopedEnv home_env("HOME", home);
  spec_.helper_path.reset();
  spec_.managed_helper = true;
  const std::string exit125 =
      "could not start the remote vez on h: h: remote vez exited (exit status: 125)";

  // Without the bootstrap in this build: its refusal is the answer.
  auto refused = connect_remote_session(spec_, true, false, ControlRole{}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "this build does not include the helper bootstrap yet; pass --vez-path or set "
            "VEZ_PATH");
  EXPECT_EQ(starts(), 1);

  int installs = 0;
  const std::string cache = home + "/.cache/vez/helpers/v0.7.0-release/linux-x86_64";
  set_remote_helper_installer_for_testing([&](const RemoteEndpointSpec&) -> Status {
    ++installs;
    // The hook links the real program into the cache path the launcher looks in, so the retry
    // after installing can start it.
    EXPECT_EQ(::system(("mkdir -p " + cache + " && ln -sf " + testing::vez_program() + " " +
                        cache + "/vez")
                           .c_str()),
              0);
    return {};
  });
  auto installed = connect_remote_session(spec_, true, false, ControlRole{}, false);
  ASSERT_OK(installed);
  EXPECT_EQ(installs, 1);
  // The count adds up across calls: one start before, then a failing start and a successful one
  // after the install.
  EXPECT_EQ(starts(), 3);

  // An installation that did not help: the second failure, with context.
  ::unlink((cache + "/vez").c_str());
  // This installer creates nothing, so the retry fails again and the error is wrapped with the
  // installed build's name.
  set_remote_helper_installer_for_testing([&](const RemoteEndpointSpec&) -> Status {
    ++installs;
    return {};
  });
  auto still_missing = connect_remote_session(spec_, true, false, ControlRole{}, false);
  ASSERT_FALSE(still_missing);
  EXPECT_EQ(still_missing.error().to_string(),
            "could not start the v0.7.0 helper installed on h: " + exit125);
  EXPECT_EQ(installs, 2);

  // A helper that cannot run (127) is never installed over.
  ASSERT_EQ(::system(("mkdir -p " + cache + " && printf '#!/nonexistent/interpreter\\n' > " +
                      cache + "/vez && chmod 755 " + cache + "/vez")
                         .c_str()),
            0);
  auto not_found = connect_remote_session(spec_, true, false, ControlRole{}, false);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().to_string(),
            "could not start the remote vez on h: h: remote vez exited (exit status: 127)");
  EXPECT_EQ(installs, 2);

  // Without the managed helper nothing is installed either.
  spec_.managed_helper = false;
  ::unlink((cache + "/vez").c_str());
  // Without managed_helper, exit 125 is returned as it is and the installer is not called.
  auto plain = connect_remote_session(spec_, true, false, ControlRole{}, false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(installs, 2);
}

TEST_F(ConnectFixture, HostBoundAgentForwardingNeedsOpenSsh89) {
  const std::string ssh = dir_.join("old-ssh");
  dir_.write("old-ssh", fake_ssh_script(dir_.path()));
  ASSERT_EQ(::chmod(ssh.c_str(), 0755), 0);
  // The host-bound option makes the connect check the ssh version first; the fake reports 8.8,
  // below the 8.9 required.
  spec_.ssh_command = {ssh, "-o", "PubkeyAuthentication=host-bound"};
  auto session = connect_with_retry(spec_, false, true, ControlRole{}, false);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().is(ErrorKind::kOpenSshVersion));
  EXPECT_EQ(session.error().to_string(),
            "constrained agent forwarding needs OpenSSH 8.9 or newer on the coordinator host, "
            "but " + ssh +
                " is OpenSSH 8.8; use --peer-auth own-credentials with credentials on the "
                "coordinator host, --peer-auth full-agent, or an explicit --rsh policy");
  EXPECT_EQ(starts(), 0) << "ssh never started a session";
  EXPECT_TRUE(sleeps_.empty());
  // Only the version query reached ssh.
  EXPECT_EQ(log(), std::vector<std::string>{"-V"});
}

TEST(FormatRemoteEndpoint, Texts) {
  // A loopback endpoint is described as the local receiver, whatever user and port it carries.
  RemoteEndpointSpec local = new_loopback_session(true);
  local.user = "u";
  local.port = 22;
  EXPECT_EQ(format_remote_endpoint(local), "local receiver");
  RemoteEndpointSpec spec;
  spec.host = "fe80::1%en0";
  spec.port = 22;
  // A host containing colons is put in brackets before the port.
  EXPECT_EQ(format_remote_endpoint(spec), "[fe80::1%en0]:22");
  spec.host = "h";
  spec.user = "u";
  EXPECT_EQ(format_remote_endpoint(spec), "u@h:22");
}

// The pool serves spares through `ssh` from PATH: a fake there that checks
// the "master" and otherwise runs the remote command.
class PooledFixture : public ConnectFixture {
 protected:
  // The pool runs "ssh" from PATH, so the fake is placed first on PATH. The scope directory gets
  // its marker file, and a listening unix socket on the control path answers for the master.
  void SetUp() override {
    ConnectFixture::SetUp();
    const std::string bin = dir_.join("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    dir_.write("bin/ssh", fake_ssh_script(dir_.path()));
    ASSERT_EQ(::chmod((bin + "/ssh").c_str(), 0755), 0);
    path_.emplace("PATH", bin + ":" + ::getenv("PATH"));
    const std::string scope = dir_.join("s");
    ASSERT_EQ(::mkdir(scope.c_str(), 0700), 0);
    dir_.write("s/.vez-persistence", "vez persistence scope\n");
    auto settings = std::make_shared<PersistenceScope>();
    settings->control_path = scope + "/cm";
    settings->control_persist = "300";
    settings->persistent = true;
    // Something accepts on the control socket, as a live master does.
    auto master = platform::listen_unix_socket(settings->control_path);
    ASSERT_TRUE(master.has_value());
    master_ = std::move(*master);
    spec_.persistence_scope = settings;
    spec_.ssh_command = {"ssh"};
    spec_.pooled_session = std::make_shared<PooledSessionSlot>();
    timers_.poll_timeout_ms = 20;
  }
  void TearDown() override {
    // The .pool file next to the control path is removed before the join, which waits for
    // run_session_pool to return.
    if (pool_.joinable()) {
      ::unlink((spec_.persistence_scope->control_path + ".pool").c_str());
      pool_.join();
    }
    ConnectFixture::TearDown();
  }
  void start_pool(const std::string& program) {
    // Positional arguments: the control path, then the host "h", then the remote command, with
    // empty strings in the other places.
    const std::vector<std::string> args{spec_.persistence_scope->control_path, "", "h", "",
                                        program};
    pool_ = vez::testing::TestThread([this, args] { (void)run_session_pool(args, timers_); });
    // Waits up to 500 × 10 ms for the pool to start a spare.
    for (int i = 0; i < 500 && !pool_ready(); ++i) ::usleep(10'000);
  }
  bool pool_ready() {
    const auto lines = log();
    for (const auto& l : lines) {
      // A log line with "-- h " that is not a master check means the pool has started a spare
      // session.
      if (l.find("-- h ") != std::string::npos && l.find("-O check") == std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::optional<ScopedEnv> path_;
  SessionPoolTimers timers_;
  vez::testing::TestThread pool_;
  platform::UniqueFd master_;
};

TEST_F(PooledFixture, ControlConnectionFromTheSessionPool) {
  ScopedEnv debug("VEZ_DEBUG", "1");
  start_pool(format_remote_command(spec_, {"--server"}));
  ASSERT_TRUE(pool_ready());
  testing::OutputCapture capture(0);
  // The spare answered its Hello, so the endpoint's session state already holds the helper's
  // identity and platform.
  auto session = take_pooled_control_connection(spec_, true);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(capture.take_stderr(), "vez: h: control connection from the session pool\n");
  {
    MutexLock lock(spec_.session_state->mutex);
    EXPECT_EQ(spec_.session_state->helper_identity, "v0.7.0");
    EXPECT_EQ(spec_.session_state->helper_platform, "linux-x86_64");
  }
  // The session works: a round trip to the helper.
  auto reply = session->round_trip(req::Stat{});
  EXPECT_OK(reply);
}

TEST_F(PooledFixture, SpareOfAnotherBuildIsDroppedAndTheCallerConnectsDirectly) {
  ScopedEnv debug("VEZ_DEBUG", "1");
  // The pool's spare answers as another build, so the caller is told to connect directly.
  plan("old\n");
  start_pool(format_remote_command(spec_, {"--server"}));
  ASSERT_TRUE(pool_ready());
  testing::OutputCapture capture(0);
  EXPECT_EQ(take_pooled_control_connection(spec_, true), nullptr);
  EXPECT_EQ(capture.take_stderr(),
            "vez: h: pooled session unusable (could not start the remote vez on h: h: wire "
            "preamble protocol error: build identity mismatch (remote v0.6.9, local v0.7.0)); "
            "connecting directly\n");
}

TEST_F(PooledFixture, ASpareWhoseMasterIsGoneIsNotHandedOut) {
  ScopedEnv debug("VEZ_DEBUG", "1");
  start_pool(format_remote_command(spec_, {"--server"}));
  ASSERT_TRUE(pool_ready());
  // The spare has answered its Hello; then nothing accepts on the control
  // socket any more (the socket file stays, as after a killed master).
  master_.reset();
  testing::OutputCapture capture(0);
  EXPECT_EQ(take_pooled_control_connection(spec_, true), nullptr);
  EXPECT_EQ(capture.take_stderr(),
            "vez: h: the SSH master of the session pool is gone; connecting directly\n");
}

TEST_F(PooledFixture, PrefetchParksOneAnswerAndThePoolIsNotAskedAgain) {
  // No pool yet: the prefetch parks nothing but marks the slot.
  prefetch_pooled_control_connection(spec_, true);
  start_pool(format_remote_command(spec_, {"--server"}));
  ASSERT_TRUE(pool_ready());
  EXPECT_EQ(take_pooled_control_connection(spec_, true), nullptr);

  // A fresh endpoint slot: the prefetch parks the pooled session, which
  // the next connect takes, once.
  spec_.pooled_session = std::make_shared<PooledSessionSlot>();
  // A fresh slot lets the prefetch park the pool's spare; the first take gets it and the second
  // finds the slot used.
  prefetch_pooled_control_connection(spec_, true);
  EXPECT_NE(take_pooled_control_connection(spec_, true), nullptr);
  EXPECT_EQ(take_pooled_control_connection(spec_, true), nullptr);

  // Programs not named ssh never ask the pool: the spare stays for the
  // next endpoint that may use it.
  RemoteEndpointSpec other = spec_;
  other.pooled_session = std::make_shared<PooledSessionSlot>();
  // An ssh_command not named ssh makes the take return nothing without asking the pool.
  other.ssh_command = {ssh_ + "wrap"};
  EXPECT_EQ(take_pooled_control_connection(other, true), nullptr);
  other.ssh_command = {"ssh"};
  std::unique_ptr<RemoteSession> spare;
  // Polls for up to 200 × 10 ms, since the pool may still be starting a replacement for the spare
  // taken above.
  for (int i = 0; i < 200 && !spare; ++i) {
    spare = take_pooled_control_connection(other, true);
    if (!spare) ::usleep(10'000);
  }
  EXPECT_NE(spare, nullptr);
}

}  // namespace
}  // namespace vez
