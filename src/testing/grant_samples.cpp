/*
 * Builds one fixed, fully populated grant record whose values are stable across calls, so tests
 * get the same grant every time.
 */
#include "testing/grant_samples.h"

namespace vez::testing {

attest::GrantRecord sample_grant() {
  attest::GrantRecord r;
  attest::TransferGrant& g = r.grant;
  g.enrollment_id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  g.target_login = "receiver";
  g.signer = "vez-enrollment-test";
  // Request id bytes simply count up from 1.
  for (size_t i = 0; i < g.request_id.size(); ++i) g.request_id[i] = static_cast<uint8_t>(i + 1);
  g.issued_at = 1'700'000'000;
  // The grant becomes valid 60 seconds before issue and must be started within 86,340 seconds of
  // issue, which makes a 86,400-second start window from not_before.
  g.not_before = g.issued_at - 60;
  g.start_by = g.issued_at + 86'340;
  // The finish deadline falls 604,800 seconds after issue.
  g.finish_by = g.issued_at + 604'800;
  attest::CopyOperation& op = g.operation;
  op.destination = "/data";
  op.mutation_scopes = {{"/data", true}};
  op.options.recursive = true;
  op.options.preserve_permissions = true;
  op.options.tcp_port_lo = 0;
  op.options.tcp_port_hi = 0;
  op.limits.max_entries = 1'000;
  op.limits.max_total_bytes = 1'000'000;
  op.limits.max_file_bytes = 1'000;
  op.limits.hash_block_bytes = 65'536;
  op.limits.max_connections = 5;
  op.limits.max_deletions = 0;
  attest::ReceiptPolicy& p = r.constraints.receipt_policy;
  p.required = true;
  p.hashed = false;
  p.max_records = 4'000'000;
  p.max_plaintext_bytes = 536'870'912;
  p.delivery = attest::DetachedSignedPlaintext{};
  return r;
}

}  // namespace vez::testing
