/*
 * Drives the approval wait against a registry using a clock that advances only when the wait
 * sleeps, so every decision, disconnect and deadline is triggered from the clock's on_sleep hook
 * at an exact elapsed time. Harness joins a StepClock, an ApprovalRegistry and a FlagChannel whose
 * up flag is the liveness the wait polls. run builds an ApprovalWait and awaits one request with
 * id kId. watch reads the first listed notification, as a terminal listing would. Each case checks
 * the outcome text, the notifications seen at set times, and that no entry is left behind for a
 * later decide to find.
 */
#include "destination/approval_registry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/test_util.h"

namespace vez::destination {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that only moves when the wait sleeps; `on_sleep` runs before each
// step with the time slept so far.
class StepClock final : public Clock {
 public:
  // Time is start_ plus the total slept, so it moves only through sleep_for; two reads with no
  // sleep between them return the same value.
  MonotonicTime now() const override { return start_ + elapsed_; }
  void sleep_for(std::chrono::nanoseconds d) const override {
    elapsed_ += d;
    // The hook receives the cumulative time slept, truncated to milliseconds, not the last step;
    // hooks that compare with exact values such as 299975 ms therefore rely on the wait's steps
    // summing to those values.
    if (on_sleep) on_sleep(std::chrono::duration_cast<milliseconds>(elapsed_));
  }
  std::function<void(milliseconds)> on_sleep;

 private:
  MonotonicTime start_{};
  // Mutable because the Clock interface declares sleep_for const, yet sleeping must advance the
  // time.
  mutable std::chrono::nanoseconds elapsed_{0};
};

class FlagChannel final : public ApprovalChannel {
 public:
  // Reports only the flag; clearing up mid-wait models the sender going away.
  bool alive() const override { return up; }
  bool up = true;
};

// Builds a command request whose notification starts as "starting"; the first watch in these cases
// already sees other text, so the wait replaces it before its first sleep.
PendingApproval command_request(std::string id) {
  PendingApproval a;
  a.summary.id = std::move(id);
  a.summary.from = "\"h\"";
  a.summary.notification = "starting";
  a.summary.details = CommandDetails{{}, {"true"}, "\"/\"", "p"};
  return a;
}

// The 32 lowercase hex characters match the id form checked in approval_texts_test; run inserts
// this id and every decide targets it.
constexpr std::string_view kId = "00112233445566778899aabbccddeeff";

struct Harness {
  StepClock clock;
  ApprovalRegistry registry{clock};
  FlagChannel channel;
  std::vector<std::string> notifications;  // as seen by the terminal

  std::string watch() {
    std::vector<PendingApproval> pending = registry.snapshot();
    // "-" marks an empty registry, so the expected vectors show the moment the request stops being
    // listed.
    return pending.empty() ? std::string("-") : pending.front().summary.notification;
  }
  Status run(bool notifications_off, ApprovalPromptStarter* prompts = nullptr) {
    // With notifications_off true and no starter, the first notification the tests see is kOff;
    // with a starter the desktop prompt path is taken instead.
    ApprovalWait wait{registry, "h", notifications_off, channel, prompts};
    return await_built_approval(wait, command_request(std::string(kId)));
  }
};

// Flattens a Status to one string, "approved" on success or the error text, so each case compares
// plain strings.
std::string outcome(const Status& s) { return s ? std::string("approved") : s.error().to_string(); }

TEST(ApprovalWaiting, TerminalDecisionsExpiryAndDisconnects) {
  const std::string kOff = "disabled; use local vez persist receive approve/deny";
  struct Case {
    const char* what;
    // What happens at 1 s of waiting.
    std::function<void(Harness&)> at_one_second;
    std::string expected;
  };
  const Case cases[] = {
      {"approve",
       [](Harness& h) { EXPECT_OK(h.registry.decide(kId, true, DecisionKind::kCommand)); },
       "approved"},
      {"deny", [](Harness& h) { EXPECT_OK(h.registry.decide(kId, false, DecisionKind::kCommand)); },
       "request denied on the receiving machine"},
      {"wrong kind stays pending",
       [](Harness& h) {
         // A copy-kind decision on a command request is refused and leaves the request pending, so
         // this case expires after 300 s just like "nothing".
         Status s = h.registry.decide(kId, true, DecisionKind::kCopy);
         EXPECT_EQ(outcome(s),
                   "approval request kind differs; use a matching vez client to inspect and "
                   "decide it");
       },
       "request approval expired after 300 seconds"},
      {"sender gone", [](Harness& h) { h.channel.up = false; },
       "request disconnected or receiving stopped while awaiting approval"},
      {"nothing", [](Harness&) {}, "request approval expired after 300 seconds"},
  };
  for (const Case& c : cases) {
    Harness h;
    bool done = false;
    // The hook runs on every sleep; done makes the one-second action fire once, on the first step
    // at or past 1000 ms, even if no step lands exactly on it.
    h.clock.on_sleep = [&](milliseconds t) {
      if (!done && t >= seconds(1)) {
        done = true;
        h.notifications.push_back(h.watch());
        c.at_one_second(h);
      }
      // 299975 ms and 300000 ms straddle the 300 s deadline: the first snapshot must still list
      // the request and the second must be empty, giving {kOff, kOff, "-"} for the expiry cases.
      if (t == milliseconds(299975)) h.notifications.push_back(h.watch());
      if (t == milliseconds(300000)) h.notifications.push_back(h.watch());
    };
    EXPECT_EQ(outcome(h.run(true)), c.expected) << c.what;
    ASSERT_FALSE(h.notifications.empty()) << c.what;
    EXPECT_EQ(h.notifications.front(), kOff) << c.what;
    // Only cases that expire reach those two times; the others end earlier and record just the 1 s
    // entry.
    if (c.expected.starts_with("request approval expired")) {
      // Listed until its deadline, never after.
      EXPECT_EQ(h.notifications, (std::vector<std::string>{kOff, kOff, "-"})) << c.what;
    }
    // Every ending, approve, deny, disconnect or expiry, must drop the entry, after which decide
    // reports it unknown.
    EXPECT_TRUE(h.registry.snapshot().empty()) << c.what;
    EXPECT_EQ(outcome(h.registry.decide(kId, true, DecisionKind::kCommand)),
              "approval is unknown, expired, or already answered");
  }
}

// A decision at 25 ms ends the wait; the second decide on the same id gets the "expired or already
// answered" text while the wait still holds it, and the snapshot is already empty, so answered
// entries stop being listed at once.
TEST(ApprovalWaiting, AnsweredTwiceAndTooMany) {
  Harness h;
  h.clock.on_sleep = [&](milliseconds t) {
    if (t == milliseconds(25)) {
      EXPECT_OK(h.registry.decide(kId, true, DecisionKind::kCommand));
      EXPECT_EQ(outcome(h.registry.decide(kId, false, DecisionKind::kCommand)),
                "approval is expired or already answered");
      EXPECT_TRUE(h.registry.snapshot().empty());
    }
  };
  EXPECT_EQ(outcome(h.run(true)), "approved");

  Harness full;
  // Eight pending entries fill the registry; the ninth from run is refused, and the eight stay
  // listed in insertion order.
  for (int i = 0; i < 8; ++i)
    ASSERT_OK(full.registry.insert(command_request("id" + std::to_string(i))));
  EXPECT_EQ(outcome(full.run(true)), "too many requests awaiting approval");
  EXPECT_EQ(full.registry.snapshot().size(), 8u);
  EXPECT_EQ(full.registry.snapshot().front().summary.id, "id0");

  Harness gone;
  gone.channel.up = false;
  // A channel that is down before the wait begins gives the "before approval" text, unlike the
  // "while awaiting" text when it drops later.
  EXPECT_EQ(outcome(gone.run(true)), "request disconnected before approval");
}

// A prompt that follows a script: at `answer_at` it ends with `answer`.
class ScriptedPrompt final : public ApprovalPrompt {
 public:
  // Until the clock reaches answer_at, poll returns an empty Poll; from then on it returns the
  // scripted error, or a finished Poll carrying answer, where nullopt means dismissed. Each
  // dispose bumps a counter owned by the starter.
  ScriptedPrompt(const StepClock& clock, milliseconds answer_at, std::optional<bool> answer,
                 bool poll_error, int& disposed)
      : clock_(clock),
        at_(answer_at),
        answer_(answer),
        poll_error_(poll_error),
        disposed_(disposed) {}
  bool reported_error() const override { return false; }
  Result<Poll> poll() override {
    // The clock starts at zero, so time since epoch equals total time slept.
    if (clock_.now().time_since_epoch() < at_) return Poll{};
    if (poll_error_) return fail(Error("exit status: 1").context("desktop prompt exited"));
    return Poll{true, answer_};
  }
  void dispose() override { ++disposed_; }

 private:
  const StepClock& clock_;
  milliseconds at_;
  std::optional<bool> answer_;
  bool poll_error_;
  int& disposed_;
};

class ScriptedStarter final : public ApprovalPromptStarter {
 public:
  ScriptedStarter(const StepClock& clock, milliseconds at, std::optional<bool> answer,
                  bool poll_error, bool start_error)
      : clock_(clock),
        at_(at),
        answer_(answer),
        poll_error_(poll_error),
        start_error_(start_error) {}
  // Records the id it was asked to prompt for; with start_error no prompt is created, so nothing
  // can be disposed and the counter stays 0.
  Result<std::unique_ptr<ApprovalPrompt>> start(const PendingApproval& approval) override {
    seen_id = approval.summary.id;
    if (start_error_) return fail(Error("boom").context("start desktop prompt"));
    return std::make_unique<ScriptedPrompt>(clock_, at_, answer_, poll_error_, disposed);
  }
  std::string seen_id;
  int disposed = 0;

 private:
  const StepClock& clock_;
  milliseconds at_;
  std::optional<bool> answer_;
  bool poll_error_, start_error_;
};

// A prompt answering at 100 ms ends the wait before 1 s, so the hooks never overwrite "-".
// Dismissal, a poll error and a failed start each put terminal instructions in the notification,
// and the terminal deny at 2 s then decides. An open prompt loses to that deny, and one answering
// at 301 s loses to the 300 s deadline. Any prompt that was started is disposed exactly once.
TEST(ApprovalWaiting, DesktopPrompt) {
  const std::string kRequested =
      "desktop prompt requested; use local vez persist receive approve/deny if it is not visible";
  struct Case {
    const char* what;
    milliseconds answer_at;
    std::optional<bool> answer;
    bool poll_error, start_error;
    bool terminal_deny;  // at 2 s
    std::string notification_at_1s, notification_at_1500ms, expected;
    int disposed;
  };
  const Case cases[] = {
      {"allow", milliseconds(100), true, false, false, false, "-", "-", "approved", 1},
      {"deny", milliseconds(100), false, false, false, false, "-", "-",
       "request denied on the receiving machine", 1},
      {"dismissed, then the terminal", milliseconds(100), std::nullopt, false, false, true,
       "dismissed; use local vez persist receive approve/deny",
       "dismissed; use local vez persist receive approve/deny",
       "request denied on the receiving machine", 1},
      {"poll error", milliseconds(100), true, true, false, true,
       "unavailable: desktop prompt exited: exit status: 1; use local vez persist receive "
       "approve/deny",
       "unavailable: desktop prompt exited: exit status: 1; use local vez persist receive "
       "approve/deny",
       "request denied on the receiving machine", 1},
      {"cannot start", milliseconds(100), true, false, true, true,
       "unavailable: start desktop prompt: boom; use local vez persist receive approve/deny",
       "unavailable: start desktop prompt: boom; use local vez persist receive approve/deny",
       "request denied on the receiving machine", 0},
      {"open prompt loses to the terminal", seconds(100), true, false, false, true, kRequested,
       kRequested, "request denied on the receiving machine", 1},
      {"answer after the deadline", seconds(301), true, false, false, false, kRequested, kRequested,
       "request approval expired after 300 seconds", 1},
  };
  for (const Case& c : cases) {
    Harness h;
    ScriptedStarter starter(h.clock, c.answer_at, c.answer, c.poll_error, c.start_error);
    // Start as "-" so a wait that ended before 1 s or 1.5 s compares as an empty listing.
    std::string at_1s = "-", at_1500ms = "-";
    h.clock.on_sleep = [&](milliseconds t) {
      if (t == seconds(1)) at_1s = h.watch();
      if (t == milliseconds(1500)) at_1500ms = h.watch();
      if (c.terminal_deny && t == seconds(2)) {
        EXPECT_OK(h.registry.decide(kId, false, DecisionKind::kCommand));
      }
    };
    EXPECT_EQ(outcome(h.run(false, &starter)), c.expected) << c.what;
    EXPECT_EQ(starter.seen_id, kId) << c.what;
    EXPECT_EQ(at_1s, c.notification_at_1s) << c.what;
    EXPECT_EQ(at_1500ms, c.notification_at_1500ms) << c.what;
    EXPECT_EQ(starter.disposed, c.disposed) << c.what;
    EXPECT_TRUE(h.registry.snapshot().empty()) << c.what;
  }
}

// The channel counts as alive only while stop is false, the shared generation still equals the 3
// it was given, and its socket has no readable byte and an open peer; each condition is flipped
// and restored in turn.
TEST(ApprovalChannels, SessionChannelWatchesTheSocketAndTheSession) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> generation{3};
  SessionApprovalChannel channel(stop, generation, 3, fds[0]);
  EXPECT_TRUE(channel.alive());
  stop = true;
  EXPECT_FALSE(channel.alive());
  stop = false;
  generation = 4;
  EXPECT_FALSE(channel.alive());
  generation = 3;
  EXPECT_TRUE(channel.alive());
  // A pending byte makes the channel not alive; the read below still gets that byte, so alive
  // inspects readiness without consuming data.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_FALSE(channel.alive());
  char byte;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  EXPECT_TRUE(channel.alive());
  ::close(fds[1]);
  // Closing the peer leaves the socket readable at end of stream, which also counts as not alive.
  EXPECT_FALSE(channel.alive());
  ::close(fds[0]);
}

}  // namespace
}  // namespace vez::destination
