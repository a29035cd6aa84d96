// The forced command's program: one restricted copy per grant.
//
// The order matters. Everything up to the grant's verification leaves no
// trace; verification redeems the grant's request ID for good, so a grant
// is never accepted twice whatever fails after it. The receiver registers
// itself (a shared lease on the enrollment's lease file, taken under the
// .ssh lock that the install and revoke modes hold) only once the grant
// authority exists, and from then on a watcher thread kills the receiver's
// whole process group when the enrollment is revoked or replaced or the
// grant's deadline passes: a revocation never waits for a copy to end.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "attest/grant_verify.h"
#include "attest/replay_store.h"
#include "fsops/private_state.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "restricted/grant_server.h"
#include "restricted/receiver_account.h"
#include "restricted/receiver_entry.h"
#include "restricted/worker_admission.h"
#include "server/server_session.h"

namespace vez::restricted {
namespace {

// Clock skew allowance handed to verify_signed_grant through expected.clock_skew_seconds.
constexpr uint64_t kClockSkewSeconds = 60;
// 100'000'000 ns is 0.1 s, so the watcher notices a revocation, a replaced directory or a passed
// deadline within about a tenth of a second.
constexpr uint64_t kWatchPollNanos = 100'000'000;

// kill(0, ...) signals every process in the caller's process group, this one included. The _exit
// only runs if kill returns.
[[noreturn]] void kill_receiver_group() {
  ::kill(0, SIGKILL);
  ::_exit(1);
}

// Everything the watcher thread owns, moved into its lambda. The thread never returns, so the
// lease descriptor stays open and its shared flock stays held for the life of the process.
struct Watch {
  std::string directory;
  uint64_t dev = 0;
  uint64_t ino = 0;
  platform::UniqueFd lease;
  platform::UniqueFd directory_fd;
  uint64_t deadline_nanos = 0;
};

// Each pass re-checks three conditions and kills the group on any of them: the enrollment path no
// longer lstats to the recorded device and inode (removed, renamed or replaced), a "revoked" entry
// exists, or the monotonic deadline is reached. lstat does not follow a symlink put in place of
// either path.
void run_watch(const Watch& watch) {
  const std::string marker = join(watch.directory, "revoked");
  for (;;) {
    struct stat st {};
    if (::lstat(watch.directory.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != watch.dev ||
        static_cast<uint64_t>(st.st_ino) != watch.ino) {
      kill_receiver_group();
    }
    // Any lstat error other than ENOENT, such as EACCES, is treated like an existing marker.
    if (::lstat(marker.c_str(), &st) == 0 || errno != ENOENT) kill_receiver_group();
    const uint64_t now = platform::monotonic_nanos();
    if (now >= watch.deadline_nanos) kill_receiver_group();
    // Here now < deadline, so the subtraction cannot wrap. For example, with the deadline 30 ms
    // away the thread sleeps 30 ms and the next pass kills.
    platform::sleep_until_monotonic(now + std::min(kWatchPollNanos, watch.deadline_nanos - now));
  }
}

// A session leader already leads its own group. The early return keeps setpgid(0, 0), which fails
// with EPERM for a session leader, from being called then.
Status make_process_group_leader() {
  if (::getpgrp() == ::getpid()) return {};
  if (::setpgid(0, 0) != 0) return fail_last_os("isolate receiver process group");
  return {};
}

}  // namespace

// dev and ino come from an lstat taken before grant verification. The .ssh lock fd is held until
// this function returns, so the identity check, the revocation check and taking the lease happen
// under that lock. The lease stays held afterwards.
Status start_revocation_watch(std::string_view home, const std::string& enrollment_dir,
                              uint64_t dev, uint64_t ino, uint64_t deadline_nanos) {
  VEZ_TRY_CTX(platform::UniqueFd ssh_lock, lock_receiver_ssh_directory(home),
              "lock private directory");
  VEZ_TRY(open_private_dir_checked(enrollment_dir));
  Watch watch;
  VEZ_TRY(watch.directory_fd, open_private_directory(enrollment_dir));
  struct stat st {};
  // fstat on the opened descriptor catches a directory swapped in between the earlier lstat and
  // now.
  if (::fstat(watch.directory_fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != dev ||
      static_cast<uint64_t>(st.st_ino) != ino) {
    return fail("receiver enrollment changed during grant verification");
  }
  VEZ_TRY(check_receiver_not_revoked(enrollment_dir));
  VEZ_TRY(watch.lease, open_active_receiver_leases(enrollment_dir));
  for (;;) {
    // LOCK_NB: a revoke holding the lease exclusively makes this fail at once (EWOULDBLOCK)
    // instead of waiting. Only EINTR is retried.
    if (::flock(watch.lease.get(), LOCK_SH | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail("receiver enrollment is being revoked");
    return fail_last_os("lock active receiver leases");
  }
  // Becoming group leader before the thread starts makes kill(0) reach only this receiver's group.
  VEZ_TRY(make_process_group_leader());
  watch.directory = enrollment_dir;
  watch.dev = dev;
  watch.ino = ino;
  watch.deadline_nanos = deadline_nanos;
  auto started = platform::start_detached_thread(
      "receiver-revocation", [watch = std::move(watch)]() mutable { run_watch(watch); });
  if (!started) return fail(std::move(started.error()).context("start receiver revocation watcher"));
  return {};
}

Status enter_receiver_enrollment_directory(const std::string& path) {
  VEZ_TRY(platform::UniqueFd fd, open_private_directory(path));
  VEZ_TRY(check_private_dir_fd(fd.get(), path));
  if (::fchdir(fd.get()) != 0) return fail_last_os("enter receiver enrollment directory");
  return {};
}

// A grant request resolves the account and its canonical paths, opens the replay store and
// verifies the grant. It then builds the grant authority, enters the enrollment directory, starts
// the watch and serves. A worker request relays into the live copy instead.
Status run_restricted_receiver(std::string_view enrollment_text,
                               const std::optional<std::string>& command) {
  VEZ_TRY(RestrictedRequest request, read_restricted_request(enrollment_text, command));
  VEZ_TRY(EnrollmentId id, parse_enrollment_id(enrollment_text));
  VEZ_TRY(Account account, resolve_current_account());
  const std::string enrollment_dir = enrollment_directory_path(account.home, id);
  VEZ_TRY(ReceiverEnrollment config, load_enrollment_configuration(enrollment_dir, id));
  if (request.form == RestrictedRequest::Form::kWorker) {
    // A relay into the live receiver of this enrollment's copy: no grant
    // is looked at, nothing verified or redeemed.
    VEZ_TRY(enter_receiver_enrollment_directory(enrollment_dir));
    return join_live_restricted_copy(request.payload);
  }
  // Device and inode recorded here, before verification, are what start_revocation_watch later
  // requires the enrollment directory to still have.
  struct stat dir_st {};
  if (::lstat(enrollment_dir.c_str(), &dir_st) != 0) {
    return fail_last_os("inspect receiver enrollment");
  }
  VEZ_TRY(Account again, resolve_current_account());
  VEZ_TRY_CTX(std::string home, canonical_path(again.home), "resolve receiver home " + again.home);
  VEZ_TRY_CTX(std::string receiver, canonical_path(config.receiver_path),
              "resolve restricted receiver " + config.receiver_path);
  VEZ_TRY_CTX(std::string keygen, canonical_path(config.ssh_keygen),
              "resolve signature verifier " + config.ssh_keygen);
  VEZ_TRY(std::vector<ProtectedLocation> locations,
          build_protected_location_list(home, receiver, keygen));
  VEZ_TRY(attest::ReplayStateDir replay,
          attest::open_replay_state_dir(join(enrollment_dir, "replay")));

  attest::ReceiverGrantExpectations expected;
  expected.enrollment_id = id;
  expected.target_login = config.target_login;
  expected.signer = config.signer;
  expected.clock_skew_seconds = kClockSkewSeconds;
  ::clock_gettime(CLOCK_MONOTONIC, &expected.observed_instant);
  struct timespec wall {};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0) return fail_last_os("read the system time");
  // A wall clock before the epoch is refused.
  if (wall.tv_sec < 0) return fail("current time exceeds signed grant range");
  expected.observed_wall_seconds = wall.tv_sec;
  attest::VerifierConfig verifier;
  verifier.ssh_keygen = config.ssh_keygen;
  verifier.allowed_signers = join(enrollment_dir, "allowed-signers");
  VEZ_TRY(attest::VerifiedGrant verified,
          attest::verify_signed_grant(request.payload, expected, verifier, replay));
  // Seconds and nanoseconds flattened to one count, e.g. {100 s, 5 ns} gives 100'000'000'005. The
  // watcher compares this count against platform::monotonic_nanos.
  const uint64_t deadline_nanos = static_cast<uint64_t>(verified.deadline.tv_sec) * 1'000'000'000 +
                                  static_cast<uint64_t>(verified.deadline.tv_nsec);

  VEZ_TRY(crypto::Ed25519PrivateKey receipt_key,
          load_or_create_receipt_signing_key(enrollment_dir, id));
  AuthoritySetup setup;
  setup.enrolled_destination = config.destination;
  setup.enrolled_root = config.root;
  setup.enrolled_root_dev = config.root_dev;
  setup.enrolled_root_ino = config.root_ino;
  setup.record = std::move(verified.record);
  setup.grant_digest = verified.transcript_digest;
  setup.deadline_nanos = deadline_nanos;
  // The location strings are moved out; locations is not read again.
  for (ProtectedLocation& l : locations) {
    setup.protected_paths.push_back({std::move(l.path), std::move(l.label)});
  }
  setup.receipt_key = std::move(receipt_key);
  VEZ_TRY(std::shared_ptr<GrantAuthority> authority, build_grant_authority(std::move(setup)));

  VEZ_TRY(enter_receiver_enrollment_directory(enrollment_dir));
  VEZ_TRY(start_revocation_watch(home, enrollment_dir, dir_st.st_dev, dir_st.st_ino,
                                 deadline_nanos));
  // The same request authority is shared by the server and the worker admission starter, so worker
  // joins answer to the verified grant.
  std::shared_ptr<RequestAuthority> requests = make_grant_request_authority(std::move(authority));
  return run_restricted_server_mode(requests, ssh_worker_admission_starter(requests));
}

}  // namespace vez::restricted
