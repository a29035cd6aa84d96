#include "restricted/named_grant.h"

#include "attest/grant_envelope.h"
#include "attest/grant_rules.h"
#include "destination/identity.h"
#include "platform/platform.h"
#include "restricted/copy_grant.h"
#include "restricted/grant_authority.h"
#include "restricted/grant_server.h"

namespace vez::restricted {
namespace {

// A copy starts within a minute of its approval and ends within a day.
constexpr int64_t kStartWindowSeconds = 60;
constexpr int64_t kFinishWindowSeconds = 86'400;

}  // namespace

Result<destination::IssuedCopyGrant> NamedCopyGrantIssuer::issue(
    const destination::GrantBase& base, const destination::CopyRequest& request) {
  VEZ_TRY(int64_t now, current_unix_seconds());
  attest::GrantRecord record;
  attest::TransferGrant& grant = record.grant;
  grant.enrollment_id = attest::generate_uuid_v4();
  grant.target_login = "return";
  grant.signer = "return";
  VEZ_TRY(grant.request_id, attest::generate_signed_request_id(now));
  grant.issued_at = now;
  grant.not_before = now;
  grant.start_by = now + kStartWindowSeconds;
  grant.finish_by = now + kFinishWindowSeconds;
  grant.operation = request.copy;
  record.constraints = request.constraints;
  attest::normalize_filter_policy(record.constraints.filters);
  VEZ_TRY(std::string message, attest::encode_signed_grant_message(record));

  AuthoritySetup setup;
  setup.enrolled_destination = grant.operation.destination;
  setup.enrolled_root = base.path;
  setup.enrolled_root_dev = base.dev;
  setup.enrolled_root_ino = base.ino;
  setup.grant_digest = attest::grant_transcript_digest(message);
  setup.deadline_nanos = platform::monotonic_nanos() +
                         static_cast<uint64_t>(kFinishWindowSeconds) * 1'000'000'000;
  if (auto identity = destination::receiver_identity_key_path()) {
    setup.protected_paths.push_back({std::move(*identity), "receiver identity directory"});
  }
  crypto::Ed25519PrivateKey receipt_key = crypto::Ed25519PrivateKey::generate();
  destination::Approved approved;
  approved.destination = grant.operation.destination;
  approved.enrollment = grant.enrollment_id;
  approved.request = grant.request_id;
  approved.digest = setup.grant_digest;
  approved.receipt_key = crypto::format_ssh_public_key_line(
      crypto::ssh_public_key(receipt_key.public_key()), "vez-receipt");
  setup.receipt_key = std::move(receipt_key);
  setup.record = std::move(record);
  VEZ_TRY(std::shared_ptr<GrantAuthority> authority, build_grant_authority(std::move(setup)));
  return destination::IssuedCopyGrant{make_grant_request_authority(std::move(authority)),
                                      std::move(approved)};
}

}  // namespace vez::restricted
