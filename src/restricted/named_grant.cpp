/*
 * Builds the grant a receiving machine signs for itself once a copy to a named destination is
 * approved. find_receiving_account_places gathers the canonical home, $HOME, program, verifier and
 * control-state locations of the running account. named_destination_protected_paths turns them
 * into labelled paths that no copy may overlap. issue_named_destination_grant fills and signs a
 * TransferGrant with a fresh Ed25519 key and hands the protected paths, digest and key to a grant
 * authority. NamedCopyGrantIssuer chains these steps on every issue call, so the places are read
 * again for each approved copy.
 */
#include "restricted/named_grant.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "attest/grant_envelope.h"
#include "attest/grant_rules.h"
#include "base/text.h"
#include "destination/identity.h"
#include "fsops/private_state.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "restricted/copy_grant.h"
#include "restricted/enrollment_records.h"
#include "restricted/grant_server.h"
#include "restricted/receiver_account.h"
#include "session/persistence_scope.h"

namespace vez::restricted {
namespace {

// Labels carried into overlap refusals, so a refused copy names which kind of state it would have
// touched.
constexpr std::string_view kAuthorityState = "named destination authority state";
constexpr std::string_view kControlState = "background receiving control state";
// The named-destination state an account keeps in its home, every version
// of it.
constexpr std::string_view kNamedStateNames[] = {".vez-receive-v1", ".vez-destinations-v1",
                                                 ".vez-destinations-v2", ".vez-destinations-v3"};

// realpath of `path`, or of its nearest existing ancestor with the rest
// appended as written: a protected place that does not exist yet is
// protected all the same.
Result<std::string> canonical_place(std::string_view path) {
  // Walks up from the full path one component at a time. For "/home/u/a/b" with only "/home/u"
  // existing, the loop fails on "/home/u/a/b" and "/home/u/a", moves "/b" and then "/a/b" into
  // tail, resolves "/home/u" and returns its realpath plus "/a/b".
  std::string head(path);
  std::string tail;
  for (;;) {
    Result<std::string> resolved = canonical_path(head);
    if (resolved) return *resolved + tail;
    // Only a missing component makes the walk go up; any other resolution error such as EACCES or
    // ELOOP is returned as it is.
    if (resolved.error().os_code() != ENOENT) return fail(std::move(resolved.error()));
    const size_t slash = head.rfind('/');
    // With nothing left to strip (no slash, or only the root slash), the path is returned exactly
    // as given, unresolved.
    if (slash == std::string::npos || slash == 0) return std::string(path);
    tail.insert(0, head.substr(slash));
    head.resize(slash);
  }
}

// A place the program may fail to name (no HOME, no configuration
// directory): left out then.
std::optional<std::string> optional_place(std::optional<std::string> path) {
  // Any resolution error drops the place as well, so one unreadable location does not stop the
  // grant from being issued.
  if (!path) return std::nullopt;
  Result<std::string> canonical = canonical_place(*path);
  if (!canonical) return std::nullopt;
  return *canonical;
}

void add_named_state(std::vector<ProtectedPath>& out, std::string_view home) {
  // Each state name is joined to the given home and given the authority-state label; the function
  // is called for the account home and again for a differing $HOME.
  for (std::string_view name : kNamedStateNames) {
    out.push_back({join(home, name), std::string(kAuthorityState)});
  }
}

}  // namespace

Result<ReceivingAccountPlaces> find_receiving_account_places() {
  ReceivingAccountPlaces places;
  // The home comes from the account database, not the environment; $HOME is only compared against
  // it below.
  VEZ_TRY(Account account, resolve_current_account());
  VEZ_TRY_CTX(places.home, canonical_path(account.home), "resolve receiving home " + account.home);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    // own_home is set only when $HOME is non-empty, resolves, and resolves to a different
    // directory, so an identical $HOME adds no second set of paths.
    if (Result<std::string> own = canonical_path(home); own && *own != places.home) {
      places.own_home = *own;
    }
  }
  VEZ_TRY_CTX(std::string executable, platform::current_executable_path(),
              "resolve running program");
  VEZ_TRY_CTX(places.executable, canonical_path(executable), "resolve running program");
  // A missing ssh-keygen leaves verifier empty rather than failing; the verifier is then simply
  // not protected.
  if (Result<std::string> verifier = locate_ssh_keygen()) places.verifier = *verifier;
  Result<std::string> identity = destination::receiver_identity_key_path();
  places.identity_key = optional_place(identity ? std::optional(*identity) : std::nullopt);
  // receive.json lives beside the persistence switch.
  if (std::optional<std::string> config = persistence_config_path()) {
    // The config path's directory is protected, not just the file. No slash in the path makes
    // rfind return npos and substr keep the whole string.
    places.receive_preferences = optional_place(config->substr(0, config->rfind('/')));
  }
  places.runtime = optional_place(persist_runtime_dir());
  return places;
}

Result<std::vector<ProtectedPath>> named_destination_protected_paths(
    const ReceivingAccountPlaces& places) {
  std::vector<ProtectedPath> out;
  VEZ_TRY(std::vector<ProtectedLocation> receiver,
          build_protected_location_list(places.home, places.executable, places.verifier));
  // The receiver's list is moved in first, so its order and labels lead the result.
  for (ProtectedLocation& location : receiver) {
    out.push_back({std::move(location.path), std::move(location.label)});
  }
  add_named_state(out, places.home);
  for (const std::optional<std::string>& place :
       {places.identity_key, places.receive_preferences, places.runtime}) {
    // Missing optional places are skipped; those present all share the control-state label.
    if (place) out.push_back({*place, std::string(kControlState)});
  }
  if (places.own_home) {
    // The second home gets no verifier entry, since the verifier was already listed with the first
    // list.
    VEZ_TRY(std::vector<ProtectedLocation> own,
            build_protected_location_list(*places.own_home, places.executable, std::nullopt));
    for (ProtectedLocation& location : own) {
      // Entries already present by exact path, such as the program's directory when both homes
      // share one executable, are not added twice.
      const bool listed = std::any_of(out.begin(), out.end(), [&](const ProtectedPath& p) {
        return p.path == location.path;
      });
      if (!listed) out.push_back({std::move(location.path), std::move(location.label)});
    }
    add_named_state(out, *places.own_home);
  }
  return out;
}

Result<NamedDestinationGrant> issue_named_destination_grant(
    const destination::GrantBase& base, const destination::CopyRequest& request,
    const ReceivingAccountPlaces& places) {
  VEZ_TRY(Account account, resolve_current_account());
  // now is read once, so issued_at, not_before and both windows count from the same second.
  VEZ_TRY(int64_t now, current_unix_seconds());
  attest::GrantRecord record;
  attest::TransferGrant& grant = record.grant;
  grant.enrollment_id = attest::generate_uuid_v4();
  VEZ_TRY(grant.request_id, attest::generate_signed_request_id(now));
  grant.target_login = account.name;
  // The signer principal is derived from the fresh enrollment ID; the key comment below uses the
  // same ID text, tying grant, signer and receipt key together.
  grant.signer = "vez-enrollment-" + enrollment_id_text(grant.enrollment_id);
  grant.issued_at = now;
  grant.not_before = now;
  grant.start_by = now + kNamedGrantStartWindowSeconds;
  grant.finish_by = now + kNamedGrantFinishWindowSeconds;
  grant.operation = request.copy;
  record.constraints = request.constraints;

  // The grant key: made for this transfer, it signs the grant and the
  // copy's one receipt.
  const std::string key_comment = "vez-receipt:" + enrollment_id_text(grant.enrollment_id);
  // The key exists only in memory for this grant; its private half goes to the authority as the
  // receipt key and its public line goes back in the approval.
  crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate();
  const crypto::SshPublicKey public_key = crypto::ssh_public_key(key.public_key());
  VEZ_TRY(std::string envelope,
          attest::sign_restricted_grant(record, crypto::OpenSshPrivateKey{public_key, false, key,
                                                                          key_comment}));
  VEZ_TRY(attest::Digest32 digest, attest::signed_grant_digest(envelope));
  VEZ_TRY(std::vector<ProtectedPath> protected_paths, named_destination_protected_paths(places));
  // The UTF-8 check on the base path comes after signing, so a non-UTF-8 receiving directory still
  // fails before any authority is built.
  if (!is_valid_utf8(base.path)) return fail("receiving directory must be UTF-8");

  AuthoritySetup setup;
  setup.enrolled_destination = grant.operation.destination;
  setup.enrolled_root = base.path;
  setup.enrolled_root_dev = base.dev;
  setup.enrolled_root_ino = base.ino;
  setup.grant_digest = digest;
  // The authority's deadline uses the monotonic clock, immune to wall-clock changes. The week is
  // 604800 s × 10^9 = 6.048e14 ns, well inside uint64.
  setup.deadline_nanos = platform::monotonic_nanos() +
                         static_cast<uint64_t>(kNamedGrantFinishWindowSeconds) * 1'000'000'000;
  setup.protected_paths = std::move(protected_paths);
  setup.receipt_key = key;
  // The authority keeps its own copy of the record, and only that copy's filter policy is
  // normalized; the signed envelope is left as produced.
  setup.record = record;
  attest::normalize_filter_policy(setup.record.constraints.filters);

  NamedDestinationGrant issued;
  issued.approved.destination = grant.operation.destination;
  issued.approved.enrollment = grant.enrollment_id;
  issued.approved.request = grant.request_id;
  issued.approved.digest = digest;
  issued.approved.receipt_key = crypto::format_ssh_public_key_line(public_key, key_comment);
  issued.signer = grant.signer;
  issued.digest = digest;
  issued.envelope = std::move(envelope);
  // Any set-up refusal from the authority fails the whole issue, so no approval is returned
  // without an enforcing authority.
  VEZ_TRY(issued.authority, build_grant_authority(std::move(setup)));
  return issued;
}

Result<destination::IssuedCopyGrant> NamedCopyGrantIssuer::issue(
    const destination::GrantBase& base, const destination::CopyRequest& request) {
  // Places are resolved anew for every copy, so a changed $HOME or a newly installed ssh-keygen is
  // picked up by the next grant.
  VEZ_TRY(ReceivingAccountPlaces places, find_receiving_account_places());
  VEZ_TRY(NamedDestinationGrant grant, issue_named_destination_grant(base, request, places));
  return destination::IssuedCopyGrant{make_grant_request_authority(std::move(grant.authority)),
                                      std::move(grant.approved)};
}

}  // namespace vez::restricted
