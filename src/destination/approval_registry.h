// Waiting for the local user to approve one incoming request, once.
//
// Each receiving session keeps an ApprovalRegistry of at most 8 requests
// awaiting a decision. A waiting operation records its request, shows it
// through a desktop prompt (unless the profile's notifications are off),
// and polls every 25 ms until the request is allowed or denied (from the
// prompt or `vez persist receive approve|deny`), expires after 300 s, or
// its requester goes away; the request leaves the registry when the wait
// ends, whatever the outcome.
//
// The registry is shared by the session's request threads and the
// receiver's control loop: every method takes its lock, which is never held
// while sleeping or talking to a prompt. The monotonic clock is injectable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "destination/approval_texts.h"
#include "destination/clock.h"
#include "destination/receive_records.h"

namespace vez::destination {

inline constexpr size_t kMaxPendingApprovals = 8;
inline constexpr std::chrono::milliseconds kApprovalPollInterval{25};

enum class ApprovalState : unsigned char { kPending, kAllowed, kDenied };

// The kind a decision must name: copy (forwarded copies too), command or
// storage.
DecisionKind approval_kind(const Details& details);

class ApprovalRegistry {
 public:
  explicit ApprovalRegistry(const Clock& clock = system_clock()) : clock_(clock) {}
  ApprovalRegistry(const ApprovalRegistry&) = delete;
  ApprovalRegistry& operator=(const ApprovalRegistry&) = delete;

  const Clock& clock() const { return clock_; }

  // Records a request as pending until now + 300 s: "too many requests
  // awaiting approval" when 8 are recorded already.
  Status insert(PendingApproval approval) EXCLUDES(mu_);
  // "approval is unknown, expired, or already answered", "approval is
  // expired or already answered", "approval request kind differs; use a
  // matching vez client to inspect and decide it".
  Status decide(std::string_view id, bool allow, DecisionKind kind) EXCLUDES(mu_);
  // The pending requests before their deadline, in id order.
  std::vector<PendingApproval> snapshot() const EXCLUDES(mu_);
  void set_notification(std::string_view id, std::string text) EXCLUDES(mu_);
  void remove(std::string_view id) EXCLUDES(mu_);

  // The state of `id` and whether its deadline has passed; none when not
  // recorded.
  struct Look {
    ApprovalState state = ApprovalState::kPending;
    bool expired = false;
  };
  std::optional<Look> look(std::string_view id) const EXCLUDES(mu_);

 private:
  struct Entry {
    PendingApproval approval;
    MonotonicTime deadline;
    ApprovalState state = ApprovalState::kPending;
  };
  const Clock& clock_;
  mutable Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
};

// Whether the requester of one request is still there.
class ApprovalChannel {
 public:
  virtual ~ApprovalChannel() = default;
  virtual bool alive() const = 0;
};

// The usual channel: the session's stop flag is clear, its generation is
// the one captured when the request arrived, and a non-blocking one-byte
// peek at the request's socket would block (the sender sends nothing while
// it waits; data, end of stream or an error mean it is gone).
class SessionApprovalChannel final : public ApprovalChannel {
 public:
  SessionApprovalChannel(const std::atomic<bool>& stop, const std::atomic<uint64_t>& generation,
                         uint64_t captured, int socket_fd)
      : stop_(stop), generation_(generation), captured_(captured), fd_(socket_fd) {}
  bool alive() const override;

 private:
  const std::atomic<bool>& stop_;
  const std::atomic<uint64_t>& generation_;
  uint64_t captured_;
  int fd_;
};

// One running desktop prompt. poll() never blocks: none while it is open,
// then its answer (true allow, false deny, none when dismissed) or the
// error of reading it. dispose() ends it for good (and is called once).
class ApprovalPrompt {
 public:
  virtual ~ApprovalPrompt() = default;
  // Set once the prompt wrote to its error output.
  virtual bool reported_error() const = 0;
  struct Poll {
    bool ended = false;
    std::optional<bool> answer;
  };
  virtual Result<Poll> poll() = 0;
  virtual void dispose() = 0;
};

class ApprovalPromptStarter {
 public:
  virtual ~ApprovalPromptStarter() = default;
  virtual Result<std::unique_ptr<ApprovalPrompt>> start(const PendingApproval& approval) = 0;
};

// What every wait needs besides its request.
struct ApprovalWait {
  ApprovalRegistry& registry;
  std::string_view from;
  bool notifications_off = false;
  const ApprovalChannel& channel;
  ApprovalPromptStarter* prompts = nullptr;  // with notifications on
};

// Waits for a decision on an already built request: success when allowed,
// else the error whose text goes back to the sender.
Status await_built_approval(const ApprovalWait& wait, Result<PendingApproval> built);

// The wall-clock seconds since the epoch; the clock's error before it.
Result<uint64_t> wall_clock_seconds();

Status await_copy_approval(const ApprovalWait& wait, const CopyApprovalInputs& copy);
Status await_forward_approval(const ApprovalWait& wait, const CopyApprovalInputs& copy,
                              std::string_view ssh_target);
Status await_command_approval(const ApprovalWait& wait, const std::vector<std::string>& argv,
                              std::string_view cwd);
Status await_storage_approval(const ApprovalWait& wait, const StorageApprovalInputs& storage);

}  // namespace vez::destination
