// Verifying a signed grant on a command-restricted receiver.
//
// The grant's SSH signature is never checked in process: the account's own
// trusted ssh-keygen checks it ("-Y verify") against an allowed-signers
// file only the account can write. The child gets read-only private
// snapshots of the signature and the allowed-signers file at descriptor
// numbers 64 and up, an empty environment and a process group of its own,
// and at most a fixed time; the signed message arrives on its standard
// input. A valid signature is then redeemed once in the replay store, and
// the grant's finish-by time becomes a deadline on the monotonic clock.
//
// One verification uses the calling thread and three short-lived workers
// (the child's input, output and diagnostics).
#pragma once

#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "attest/grant.h"
#include "attest/grant_rules.h"
#include "attest/replay_store.h"
#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez::attest {

struct VerifierConfig {
  std::string ssh_keygen;       // the trusted verifier executable
  std::string allowed_signers;  // the account's allowed-signers file
  std::chrono::milliseconds time_limit{30'000};
};

struct VerifiedGrant {
  GrantRecord record;
  Digest32 transcript_digest{};
  struct timespec deadline {};  // on the monotonic clock
};

// Decodes, checks and verifies `envelope`, then redeems its request ID.
// Refusals: those of the envelope, the rules and the replay store; "signed
// request has already been redeemed" (before any child starts); the
// verifier path and allowed-signers file checks; "SSHSIG verification
// failed[: {first 4,096 characters of its trimmed standard error}]";
// "SSHSIG verifier exceeded its configured timeout"; "start trusted
// ssh-keygen SSHSIG verifier: {os error}"; the deadline's refusals.
Result<VerifiedGrant> verify_signed_grant(std::string_view envelope,
                                          const ReceiverGrantExpectations& expected,
                                          const VerifierConfig& config, const ReplayStateDir& dir);

// A read-only private copy of one verifier input, ".{label}-{32 hex}.tmp"
// in the replay directory; the file is removed when the snapshot goes.
class VerifierSnapshot {
 public:
  VerifierSnapshot(VerifierSnapshot&&) noexcept = default;
  VerifierSnapshot& operator=(VerifierSnapshot&&) noexcept = default;
  ~VerifierSnapshot();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  friend Result<VerifierSnapshot> create_verifier_snapshot(const ReplayStateDir& dir,
                                                           std::string_view label,
                                                           std::string_view bytes);
  VerifierSnapshot() = default;
  std::shared_ptr<platform::UniqueFd> dir_;
  platform::UniqueFd fd_;
  std::string name_;
};

Result<VerifierSnapshot> create_verifier_snapshot(const ReplayStateDir& dir, std::string_view label,
                                                  std::string_view bytes);

// A close-on-exec read-only duplicate of `fd` numbered 64 or higher:
// "verifier snapshot must be read-only and close-on-exec", "reserved
// verifier descriptor must be read-only and close-on-exec".
Result<platform::UniqueFd> reserve_verifier_descriptor(int fd);

// finish_by + skew - receiver_time seconds after `reading`: "grant
// finish-by overflow", "grant remaining finish window overflow", "grant
// finish-by time passed while it was being verified and redeemed",
// "monotonic execution deadline overflow".
Result<struct timespec> compute_execution_deadline(int64_t finish_by, uint64_t skew,
                                                   int64_t receiver_time,
                                                   const struct timespec& reading);

}  // namespace vez::attest
