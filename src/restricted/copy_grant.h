// The sender's side of a command-restricted copy: the grant that says
// exactly what the copy may do on the receiving account, built from the
// copy's settings, signed with the destination's enrollment key, and the
// one-use key that opens the receipt the receiver sends back.
//
// The caller (the copy between two hosts, or a test program) fills
// RestrictedCopySettings from its command line; nothing here reads the
// command line itself. Options the receiver could not hold the copy to are
// refused before anything is written: check_restricted_copy_options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/grant.h"
#include "base/error.h"
#include "crypto/hpke.h"
#include "restricted/enrollment_records.h"

namespace vez::restricted {

inline constexpr uint64_t kDefaultGrantMaxEntries = 100'000'000;
inline constexpr uint64_t kGrantMaxEntriesBound = 1'000'000'000'000;
inline constexpr uint64_t kDefaultGrantMaxBytes = 8'796'093'022'208;  // 2^43
inline constexpr uint64_t kRestrictedMaxConnections = 128;
inline constexpr uint64_t kReceiptMaxRecords = 4'000'000;
inline constexpr uint64_t kReceiptMaxPlaintextBytes = 536'870'912;

// What a copy asks for, in the terms the grant is built from.
struct RestrictedCopySettings {
  // A --mapping manifest prepared for signing, or the error met preparing it.
  std::optional<std::string> mapping_bytes;
  std::optional<std::string> mapping_error;
  bool tcp_plain = false;
  bool in_place = false;
  bool only_new = false;
  bool only_existing = false;
  bool placement_as = false;  // the --as family (else --into)
  bool as_new = false;
  bool delete_requested = false;
  bool dry_run = false;
  std::optional<uint64_t> max_delete;
  std::optional<uint64_t> receiver_max_entries;
  std::optional<uint64_t> receiver_max_bytes;
  std::optional<std::string> max_size;  // size text as given
  bool file_list = false;               // --files-from and its relatives
  bool min_size = false;
  bool pscope = false;
  std::optional<uint64_t> connections;  // an explicit connection count
  std::optional<uint64_t> workers;      // the worker count setting
  std::optional<std::string> tcp_ports;
  std::optional<std::string> tcp_congestion;
  uint64_t hash_block_bytes = 1'048'576;
  uint64_t bandwidth_bytes_per_second = 0;  // 0: unlimited
  bool receipt_hashes = false;              // --receiver-receipt hashes
  bool detach = false;
  bool recursive = false;
  bool preserve_symlinks = false;
  bool preserve_permissions = false;
  bool preserve_times = false;
  bool preserve_owner = false;
  bool preserve_group = false;
  bool preserve_devices = false;
  bool compare_by_content = false;
  bool compress = false;
  std::vector<std::string> ignore;
  bool delete_excluded = false;
  HashPolicy hash_policy{HashAlgorithm::kBlake3, true, std::nullopt};
  attest::RootExistence root_existence = attest::RootExistence::kAny;
  bool sources_in = false;  // sources selected with --srcs-in name contents
};

// Where the copy goes.
struct RestrictedDestination {
  std::string host;
  std::optional<uint16_t> port;
  std::string path;
};

// The signed grant and what the sender keeps of it.
struct RestrictedCopyGrant {
  attest::GrantRecord record;
  std::string envelope;        // the signed grant envelope
  std::string envelope_text;   // URL-safe Base64 without padding
  attest::Digest32 digest{};   // its transcript digest
  LocalEnrollment enrollment;  // the enrollment it is signed for
  std::string enrollment_dir;
  std::string destination;  // canonical, on the receiving account
  // The receipt's decryption key (absent for a detached receipt).
  std::optional<crypto::X25519Key> receipt_secret;
  attest::ReceiptPolicy receipt_policy;
};

// The options the receiver cannot enforce, first refusal first:
// "command-restricted transfers require encrypted data connections",
// "deletion through the command-restricted receiver needs an explicit
// --max-delete ceiling", "--files-from and --min-size are not yet
// independently enforceable by the command-restricted receiver", and the
// others of the restricted path.
Status check_restricted_copy_options(const RestrictedCopySettings& settings);

// The grant for `sources` into `destination` (the canonical path on the
// receiving account) under enrollment `id`, with `audience` as its target
// login, and the constraints it carries beside the copy: the mapping's
// commitment, the ignore rules beneath the filter roots, the hash policy,
// the congestion control, the bandwidth limit and what the placement says
// of the destination. The receipt policy is left to the caller. Checks the
// options first.
Result<attest::GrantRecord> build_restricted_copy_grant(const RestrictedCopySettings& settings,
                                                        const std::vector<std::string>& sources,
                                                        const EnrollmentId& id,
                                                        std::string_view audience,
                                                        std::string_view destination,
                                                        int64_t issued_at);

// The receipt a copy asks of its receiver: required, within the receipt
// limits, with hashes when `hashed`, delivered as `delivery` says.
attest::ReceiptPolicy copy_receipt_policy(bool hashed, attest::ReceiptDelivery delivery);

// The sorted, distinct destination paths the filters apply beneath.
Result<std::vector<std::string>> build_filter_destination_roots(
    const RestrictedCopySettings& settings, const std::vector<std::string>& sources,
    std::string_view destination);

// Finds the first active local enrollment for the destination's host,
// port and `target_login` that covers its path; without one, a copy that
// `writes` enrolls the destination first (through `via` when given), and a
// read-only one is refused ("read-only operations will not install a
// receiver enrollment; ..."). Then builds and signs the grant with the
// enrollment key and makes the receipt's one-use key (none for a detached
// receipt). Only the enrollment writes anything.
Result<RestrictedCopyGrant> prepare_restricted_copy_grant(
    const RestrictedCopySettings& settings, const std::vector<std::string>& sources,
    const RestrictedDestination& destination, std::string_view target_login, bool writes,
    const std::optional<EnrollmentEndpoint>& via = std::nullopt);

// Seconds since the Unix epoch: "current time exceeds signed grant range".
Result<int64_t> current_unix_seconds();

}  // namespace vez::restricted
