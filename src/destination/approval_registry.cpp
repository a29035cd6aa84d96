/*
 * Keeps the requests that wait for a decision on this machine and runs the wait for each one.
 * ApprovalRegistry maps request ids to entries holding the approval, a monotonic deadline and a
 * state, all under one mutex, so decisions and the waiting loop may touch one entry from different
 * threads. await_built_approval lists the request, may start a desktop prompt, then on each pass
 * checks the channel, the deadline, the registry entry and the prompt, and removes the entry
 * however it ends. The await_* wrappers stamp the request with wall-clock seconds and hand the
 * built approval to that loop.
 */
#include "destination/approval_registry.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>

namespace vez::destination {
namespace {

constexpr std::chrono::seconds kApprovalLifetime{kApprovalLifetimeSeconds};
constexpr std::string_view kLocalHint = "; use local vez persist receive approve/deny";

// The notification shown when no prompt can answer, e.g. "unavailable: <error text>; use local vez
// persist receive approve/deny".
std::string unavailable(const Error& e) {
  return "unavailable: " + e.to_string() + std::string(kLocalHint);
}

}  // namespace

// Every alternative other than storage and command details maps to kCopy.
DecisionKind approval_kind(const Details& details) {
  if (std::holds_alternative<StorageDetails>(details)) return DecisionKind::kStorage;
  if (std::holds_alternative<CommandDetails>(details)) return DecisionKind::kCommand;
  return DecisionKind::kCopy;
}

Status ApprovalRegistry::insert(PendingApproval approval) {
  // The deadline is read before taking the lock. The cap counts every held entry, answered or
  // expired ones included, so a full map refuses even a replacement of an existing id; otherwise
  // insert_or_assign replaces that id's entry with a fresh deadline and a pending state.
  const MonotonicTime deadline = clock_.now() + kApprovalLifetime;
  MutexLock lock(mu_);
  if (entries_.size() >= kMaxPendingApprovals) {
    return fail("too many requests awaiting approval");
  }
  std::string id = approval.summary.id;
  entries_.insert_or_assign(std::move(id),
                            Entry{std::move(approval), deadline, ApprovalState::kPending});
  return {};
}

// A decided entry stays in the map; the waiting loop learns the state through look(). A second
// decision fails because the state is no longer pending, and the caller's kind must equal the
// request's kind.
Status ApprovalRegistry::decide(std::string_view id, bool allow, DecisionKind kind) {
  const MonotonicTime now = clock_.now();
  MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return fail("approval is unknown, expired, or already answered");
  Entry& entry = it->second;
  if (entry.state != ApprovalState::kPending || now >= entry.deadline) {
    return fail("approval is expired or already answered");
  }
  if (approval_kind(entry.approval.summary.details) != kind) {
    return fail(
        "approval request kind differs; use a matching vez client to inspect and decide it");
  }
  entry.state = allow ? ApprovalState::kAllowed : ApprovalState::kDenied;
  return {};
}

// Returns copies of only the entries that are pending and not yet expired.
std::vector<PendingApproval> ApprovalRegistry::snapshot() const {
  const MonotonicTime now = clock_.now();
  MutexLock lock(mu_);
  std::vector<PendingApproval> out;
  for (const auto& [id, entry] : entries_) {
    if (entry.state == ApprovalState::kPending && now < entry.deadline) {
      out.push_back(entry.approval);
    }
  }
  return out;
}

// An id that is absent, e.g. already removed by a finished wait, is ignored.
void ApprovalRegistry::set_notification(std::string_view id, std::string text) {
  MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.approval.summary.notification = std::move(text);
}

void ApprovalRegistry::remove(std::string_view id) {
  MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) entries_.erase(it);
}

// Unlike snapshot(), reports answered and expired entries too, with expiry judged against one
// clock reading.
std::optional<ApprovalRegistry::Look> ApprovalRegistry::look(std::string_view id) const {
  const MonotonicTime now = clock_.now();
  MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return Look{it->second.state, now >= it->second.deadline};
}

// Besides the stop flag and the generation captured at creation, peeks one byte without blocking:
// only a read that would block (or was interrupted) counts as connected, while a closed peer (0),
// waiting data or any other error count as not alive.
bool SessionApprovalChannel::alive() const {
  if (stop_.load()) return false;
  if (generation_.load() != captured_) return false;
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

Result<uint64_t> wall_clock_seconds() {
  timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return fail_last_os("read the clock");
  // A clock before the epoch is refused rather than cast to a huge unsigned value.
  if (ts.tv_sec < 0) return fail("the clock is set before 1970");
  return static_cast<uint64_t>(ts.tv_sec);
}

Status await_built_approval(const ApprovalWait& wait, Result<PendingApproval> built) {
  if (!built) return fail(std::move(built.error()));
  if (!wait.channel.alive()) return fail("request disconnected before approval");
  ApprovalRegistry& registry = wait.registry;
  const Clock& clock = registry.clock();
  // This deadline is taken before insert() takes its own, so it is never later than the entry's.
  const MonotonicTime deadline = clock.now() + kApprovalLifetime;
  const std::string id = built->summary.id;
  const DecisionKind kind = approval_kind(built->summary.details);
  // What the notification will say is known before the request is listed
  // unless a desktop prompt has to start first: a listing never shows
  // "starting" for a request no prompt will ever be shown for.
  if (wait.notifications_off) {
    built->summary.notification = "disabled" + std::string(kLocalHint);
  } else if (wait.prompts == nullptr) {
    built->summary.notification =
        unavailable(Error("no desktop prompt is configured on this machine"));
  }
  // The copy is what a prompt is started with, since the built approval itself moves into the
  // registry.
  PendingApproval shown = *built;
  VEZ_TRY(registry.insert(std::move(*built)));

  std::unique_ptr<ApprovalPrompt> prompt;
  // Every exit after a successful insert goes through here, so the prompt's group is killed and
  // reaped and the entry removed; a failed insert returns earlier with nothing listed.
  auto finish = [&](Status result) {
    if (prompt) prompt->dispose();
    prompt.reset();
    registry.remove(id);
    return result;
  };
  if (!wait.notifications_off && wait.prompts != nullptr) {
    Result<std::unique_ptr<ApprovalPrompt>> started = wait.prompts->start(shown);
    if (!started) {
      registry.set_notification(id, unavailable(started.error()));
    } else {
      prompt = std::move(*started);
      registry.set_notification(id,
                                "desktop prompt requested; use local vez persist receive "
                                "approve/deny if it is not visible");
    }
  }
  for (;;) {
    if (!wait.channel.alive()) {
      return finish(fail("request disconnected or receiving stopped while awaiting approval"));
    }
    if (clock.now() >= deadline) {
      return finish(fail("request approval expired after " +
                         std::to_string(kApprovalLifetimeSeconds) + " seconds"));
    }
    if (std::optional<ApprovalRegistry::Look> look = registry.look(id)) {
      if (look->state == ApprovalState::kAllowed) {
        // Re-checked because the decision may land just as the channel drops or the deadline
        // passes.
        if (wait.channel.alive() && clock.now() < deadline) return finish({});
        return finish(fail("request approval expired or was cancelled"));
      }
      if (look->state == ApprovalState::kDenied) {
        return finish(fail("request denied on the receiving machine"));
      }
    }
    // poll() does not block; while the prompt has written to standard error the notification is
    // rewritten on each pass.
    if (prompt) {
      if (prompt->reported_error()) {
        registry.set_notification(id, "desktop reported an error" + std::string(kLocalHint));
      }
      Result<ApprovalPrompt::Poll> polled = prompt->poll();
      // A failed or ended prompt is disposed of at once; no answer leaves the request waiting for
      // a local decision, and an answer goes through decide() like a local one.
      if (!polled || polled->ended) {
        prompt->dispose();
        prompt.reset();
        if (!polled) {
          registry.set_notification(id, unavailable(polled.error()));
        } else if (!polled->answer) {
          registry.set_notification(id, "dismissed" + std::string(kLocalHint));
        } else {
          // A refused decision (expired meanwhile) shows at the next pass.
          (void)registry.decide(id, *polled->answer, kind);
        }
      }
    }
    // The sleep bounds how often the channel, clock, registry and prompt are checked.
    clock.sleep_for(kApprovalPollInterval);
  }
}

Status await_copy_approval(const ApprovalWait& wait, const CopyApprovalInputs& copy) {
  // Each wrapper reads the wall clock once, builds its kind of approval with that time, and shares
  // the same wait loop.
  VEZ_TRY(uint64_t now, wall_clock_seconds());
  return await_built_approval(wait, build_copy_approval(wait.from, copy, true, now));
}

Status await_forward_approval(const ApprovalWait& wait, const CopyApprovalInputs& copy,
                              std::string_view ssh_target) {
  VEZ_TRY(uint64_t now, wall_clock_seconds());
  return await_built_approval(wait, build_forward_approval(wait.from, copy, ssh_target, now));
}

Status await_command_approval(const ApprovalWait& wait, const std::vector<std::string>& argv,
                              std::string_view cwd) {
  VEZ_TRY(uint64_t now, wall_clock_seconds());
  return await_built_approval(wait, build_command_approval(wait.from, argv, cwd, now));
}

Status await_storage_approval(const ApprovalWait& wait, const StorageApprovalInputs& storage) {
  VEZ_TRY(uint64_t now, wall_clock_seconds());
  return await_built_approval(wait, build_storage_approval(wait.from, storage, now));
}

}  // namespace vez::destination
