/*
 * Tests receiving sessions. reconcile_receiving_sessions turns the profiles that apply to the
 * service's endpoint into sessions, and each session runs the supplied ReturnConnectionRunner and
 * reports phase and status. Injected runners count starts, spawn a child, or wait on an approval,
 * which shows the behaviour around them. Reconciling restarts only changed profiles and keeps
 * failed sessions until a retry. Destroying a session ends its ssh child, and decide_in_sessions
 * routes a decision to the session holding the request. receiving_status summarises the list for a
 * status reply.
 */
#include "persist/receive_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include "platform/threads.h"

#include "base/mutex.h"
#include "base/version.h"
#include "platform/process.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using namespace std::chrono_literals;

// The host becomes the endpoint that profiles must serve; a profile whose servers omit it gets no
// session.
ServiceSpec spec_for(std::string host) {
  return ServiceSpec{2, std::string(kBuildIdentity), EndpointRecord{std::nullopt, host, std::nullopt},
                     "vez"};
}

// Revision 1 lets a later bump to 2 register as a change.
Settings profile(std::string name, std::string cwd) {
  Settings s;
  s.version = 5;
  s.revision = 1;
  s.enabled = true;
  s.name = std::move(name);
  s.cwd = std::move(cwd);
  s.max_bytes = 100;
  s.max_entries = 10;
  return s;
}

// A return connection that goes online and stays there until stopped,
// counting how often each profile was started.
struct CountingRunner {
  // Runners on session threads increment counts while the test reads them, so both sides lock mu.
  mutable Mutex mu;
  std::map<std::string, int> starts GUARDED_BY(mu);

  int started(const std::string& name) {
    MutexLock lock(mu);
    return starts[name];
  }
  // The runner captures this, so counting is declared before sessions and outlives every session
  // using it.
  ReturnConnectionRunner runner() {
    return [this](const ReturnConnectionJob& job) -> Status {
      {
        MutexLock lock(mu);
        ++starts[job.settings.name];
      }
      job.connection.set_phase("online");
      while (!job.stop.load()) platform::sleep_for(5ms);
      return {};
    };
  }
};

// Waits until every session reports `phase`.
void await_phase(const SessionList& sessions, const std::string& phase) {
  // Polls up to 1000 times at 5 ms, roughly five seconds; an empty list passes at once.
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (const auto& s : sessions) all = all && s->phase() == phase;
    if (all) return;
    platform::sleep_for(5ms);
  }
  FAIL() << "sessions never reached " << phase;
}

TEST(ReceivingSessions, ReconcileRestartsOnlyWhatChanged) {
  testing::TempDir dir;
  CountingRunner counting;
  const ReturnConnectionRunner runner = counting.runner();
  const ServiceSpec spec = spec_for("vezhost");
  SessionList sessions;

  std::vector<Settings> profiles{profile("a", dir.path()), profile("b", dir.path())};
  Settings elsewhere = profile("c", dir.path());
  elsewhere.servers = {"otherhost"};
  profiles.push_back(elsewhere);
  reconcile_receiving_sessions(sessions, profiles, spec, false, runner);
  ASSERT_EQ(sessions.size(), 2u);  // "c" serves another endpoint
  await_phase(sessions, "online");

  struct Step {
    const char* what;
    std::function<void(std::vector<Settings>&)> change;
    std::vector<std::string> names;  // sessions afterwards, in order
    int a_starts;
    int b_starts;
  };
  // Each step changes the live profiles and states the resulting names and total starts. An
  // unchanged save restarts nothing, and a notifications change restarts only b. Disabling a
  // removes its session. A new revision re-adds a after b, since new sessions are appended. c
  // joins once its server list is empty.
  const Step steps[] = {
      {"saved unchanged", [](auto&) {}, {"a", "b"}, 1, 1},
      {"notifications of b", [](auto& p) { p[1].notifications = Notifications::kOff; },
       {"a", "b"}, 1, 2},
      {"a disabled", [](auto& p) { p[0].enabled = false; }, {"b"}, 1, 2},
      {"a back with a new revision",
       [](auto& p) {
         p[0].enabled = true;
         p[0].revision = 2;
       },
       {"b", "a"}, 2, 2},
      {"c now serves every server", [](auto& p) { p[2].servers.clear(); }, {"b", "a", "c"}, 2,
       2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(profiles);
    reconcile_receiving_sessions(sessions, profiles, spec, false, runner);
    std::vector<std::string> names;
    for (const auto& s : sessions) names.push_back(s->settings().name);
    EXPECT_EQ(names, step.names);
    await_phase(sessions, "online");
    EXPECT_EQ(counting.started("a"), step.a_starts);
    EXPECT_EQ(counting.started("b"), step.b_starts);
  }
  // A retry replaces failed sessions only; none has failed.
  reconcile_receiving_sessions(sessions, profiles, spec, true, runner);
  EXPECT_EQ(counting.started("a"), 2);
  EXPECT_EQ(counting.started("b"), 2);
}

TEST(ReceivingSessions, AMissingWorkingDirectoryFailsUntilARetry) {
  testing::TempDir dir;
  CountingRunner counting;
  const ReturnConnectionRunner runner = counting.runner();
  const ServiceSpec spec = spec_for("vezhost");
  const std::string gone = dir.join("gone");
  // Creating and then removing the directory leaves the profile naming a path that no longer
  // exists.
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  std::vector<Settings> profiles{profile("lab", gone)};
  ASSERT_EQ(::rmdir(gone.c_str()), 0);

  SessionList sessions;
  reconcile_receiving_sessions(sessions, profiles, spec, false, runner);
  ASSERT_EQ(sessions.size(), 1u);
  await_phase(sessions, "failed");
  const destination::ProfileStatus status = sessions[0]->status();
  EXPECT_EQ(status.connection,
            (destination::ConnectionState{
                "failed", "receiving directory is unavailable: " + gone, std::nullopt}));
  // The directory check fails before the runner is ever called.
  EXPECT_EQ(counting.started("lab"), 0);

  // A reload keeps the failed session; a retry starts a fresh one.
  reconcile_receiving_sessions(sessions, profiles, spec, false, runner);
  EXPECT_EQ(sessions[0]->phase(), "failed");
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  // Once the directory exists again, the retry replaces the failed session and the runner starts.
  reconcile_receiving_sessions(sessions, profiles, spec, true, runner);
  ASSERT_EQ(sessions.size(), 1u);
  await_phase(sessions, "online");
  EXPECT_EQ(counting.started("lab"), 1);

  // The reply carries the session's name and phase, the endpoint and this process's pid; an empty
  // list reports "disabled".
  const destination::ReceiveStatus reply = receiving_status(sessions, spec, std::nullopt);
  EXPECT_EQ(reply.name, "lab");
  EXPECT_EQ(reply.endpoint, "vezhost");
  EXPECT_EQ(reply.connection.phase, "online");
  EXPECT_EQ(reply.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(receiving_status({}, spec, std::nullopt).connection.phase, "disabled");
}

// A return connection that ignores its stop flag and blocks reading from
// its ssh child: stopping the session must still end it, by ending the
// child.
TEST(ReceivingSessions, StoppingASessionEndsItsSshChild) {
  testing::TempDir dir;
  std::atomic<int> child_status{-1};
  // Spawns sleep with piped stdout, publishes its pid, then blocks reading until the pipe closes,
  // which only the child's end brings about.
  const ReturnConnectionRunner runner = [&](const ReturnConnectionJob& job) -> Status {
    platform::SpawnOptions options;
    options.argv = {"sleep", "600"};
    options.stdout_mode = platform::StdioMode::kPipe;
    VEZ_TRY(platform::ChildProcess child, platform::spawn_process(options));
    job.connection.set_ssh_pid(static_cast<uint32_t>(child.pid()));
    job.connection.set_phase("online");
    char byte;
    while (::read(child.stdout_pipe.get(), &byte, 1) > 0) {
    }
    job.connection.set_ssh_pid(std::nullopt);
    VEZ_TRY(int status, child.wait());
    child_status.store(status);
    return fail("ssh ended");
  };
  SessionList sessions;
  reconcile_receiving_sessions(sessions, {profile("lab", dir.path())}, spec_for("h"), false,
                               runner);
  await_phase(sessions, "online");
  ASSERT_TRUE(sessions[0]->status().connection.ssh_pid.has_value());
  // Destroying the sessions must kill the child with SIGTERM and let the runner record its status
  // before clear returns, since the status is checked at once with no polling.
  sessions.clear();
  ASSERT_TRUE(WIFSIGNALED(child_status.load()));
  EXPECT_EQ(WTERMSIG(child_status.load()), SIGTERM);
}

// The control loop's decisions reach the waiting request of the session
// that holds it.
TEST(ReceivingSessions, DecisionsReachTheSessionHoldingTheRequest) {
  testing::TempDir dir;
  // Reports the channel as always alive, so requests stay pending until decided.
  class Alive final : public destination::ApprovalChannel {
   public:
    bool alive() const override { return true; }
  } alive;
  Mutex mu;
  std::vector<std::string> outcomes;  // guarded by mu
  const ReturnConnectionRunner runner = [&](const ReturnConnectionJob& job) -> Status {
    job.connection.set_phase("online");
    const destination::ApprovalWait wait{job.registry, "vezhost (receiving profile @lab)", true,
                                         alive, nullptr};
    Status decided =
        destination::await_command_approval(wait, {"printf", "%s\n", "ok"}, job.settings.cwd);
    MutexLock lock(mu);
    outcomes.push_back(decided ? std::string("allowed") : decided.error().to_string());
    return {};
  };
  const ServiceSpec spec = spec_for("vezhost");
  SessionList sessions;
  reconcile_receiving_sessions(sessions, {profile("lab", dir.path()), profile("b", dir.path())},
                               spec, false, runner);
  auto pending = [&] { return receiving_status(sessions, spec, std::nullopt).pending; };
  // Waits until both sessions hold a pending request.
  for (int i = 0; i < 1000 && pending().size() < 2; ++i) platform::sleep_for(5ms);
  ASSERT_EQ(pending().size(), 2u);
  const destination::Summary first = sessions[0]->status().pending.at(0);
  const destination::Summary second = sessions[1]->status().pending.at(0);
  // Notifications are disabled here, so deciding goes through the local approve/deny commands;
  // from is the quoted label passed to the wait.
  EXPECT_EQ(first.notification, "disabled; use local vez persist receive approve/deny");
  EXPECT_EQ(first.from, "\"vezhost (receiving profile @lab)\"");

  using destination::Decision;
  using destination::DecisionKind;
  struct Case {
    Decision decision;
    std::optional<std::string> error;
  };
  // An unknown id is refused. The right id with the wrong kind is refused without using up the
  // request, since the next case approves that same id. The second request is denied.
  const Case cases[] = {
      {{"0123456789abcdef0123456789abcdef", true, DecisionKind::kCommand},
       "approval is unknown, expired, or already answered"},
      {{first.id, true, DecisionKind::kCopy},
       "approval request kind differs; use a matching vez client to inspect and decide it"},
      {{first.id, true, DecisionKind::kCommand}, std::nullopt},
      {{second.id, false, DecisionKind::kCommand}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision.id);
    EXPECT_EQ(decide_in_sessions(sessions, c.decision), c.error);
  }
  // Decided requests leave the pending list.
  for (int i = 0; i < 1000 && !pending().empty(); ++i) platform::sleep_for(5ms);
  EXPECT_TRUE(pending().empty());
  // Clearing the sessions before reading ensures both runners have finished and recorded their
  // outcomes.
  sessions.clear();
  MutexLock lock(mu);
  // Sorting removes the ordering difference between the two session threads.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"allowed", "request denied on the receiving machine"}));
}

}  // namespace
}  // namespace vez
