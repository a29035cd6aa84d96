// A transfer grant: the record that authorises exactly one copy into one
// destination on one command-restricted receiver, with the constraints and
// the receipt policy that go with it. Its one accepted byte form is the
// canonical grant (canonical_grant.h); its validity rules are in
// grant_rules.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/digest_input.h"
#include "base/hash_algorithm.h"
#include "wire/mutation_scope.h"
#include "wire/records.h"

namespace vez::attest {

using EnrollmentId = std::array<uint8_t, 16>;
using RequestId = std::array<uint8_t, 32>;  // issue time (u64 BE), then 24 random bytes
using Digest32 = std::array<uint8_t, 32>;
using X25519PublicKey = std::array<uint8_t, 32>;

enum class Placement : uint8_t { kExactPath, kDirectoryContents, kDirectoryAsChild };
enum class Existing : uint8_t { kReplace, kSkip, kUpdateIfOlder, kMustExist };
enum class Deletion : uint8_t { kForbid, kDeleteDestinationOnly };
enum class Publication : uint8_t { kAtomicStaged, kInPlace };
enum class RootExistence : uint8_t { kAny, kNew, kExisting };

struct CopyPolicy {
  Placement placement = Placement::kExactPath;
  Existing existing = Existing::kReplace;
  Deletion deletion = Deletion::kForbid;
  Publication publication = Publication::kAtomicStaged;
  friend bool operator==(const CopyPolicy&, const CopyPolicy&) = default;
};

struct CopyOptions {
  bool recursive = false;
  bool preserve_symlinks = false;
  bool preserve_permissions = false;
  bool receiver_managed_modes = false;
  bool preserve_times = false;
  bool preserve_owner = false;
  bool preserve_group = false;
  bool preserve_devices = false;
  bool compare_existing_by_content = false;
  bool dry_run = false;
  bool verify_only = false;
  bool compressed_transport = false;
  uint16_t tcp_port_lo = 0;
  uint16_t tcp_port_hi = 0;
  friend bool operator==(const CopyOptions&, const CopyOptions&) = default;
};

struct CopyLimits {
  uint64_t max_entries = 0;
  uint64_t max_total_bytes = 0;
  uint64_t max_file_bytes = 0;
  uint64_t hash_block_bytes = 0;
  uint16_t max_connections = 0;
  uint64_t max_deletions = 0;
  friend bool operator==(const CopyLimits&, const CopyLimits&) = default;
};

struct CopyOperation {
  std::string destination;  // absolute path, raw bytes
  std::vector<MutationScope> mutation_scopes;
  CopyPolicy policy;
  CopyOptions options;
  CopyLimits limits;
  friend bool operator==(const CopyOperation&, const CopyOperation&) = default;
};

struct TransferGrant {
  EnrollmentId enrollment_id{};
  std::string target_login;
  std::string signer;
  RequestId request_id{};
  int64_t issued_at = 0;
  int64_t not_before = 0;
  int64_t start_by = 0;
  int64_t finish_by = 0;
  CopyOperation operation;  // the one operation kind, a copy
  friend bool operator==(const TransferGrant&, const TransferGrant&) = default;
};

struct FilterPolicy {
  std::vector<std::string> ignore;
  std::vector<std::string> destination_roots;  // raw bytes
  bool delete_excluded = false;
  friend bool operator==(const FilterPolicy&, const FilterPolicy&) = default;
};

// The one receipt suite: HPKE base mode with DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256 and ChaCha20-Poly1305.
enum class ReceiptSuite : uint8_t { kX25519HkdfSha256HkdfSha256ChaCha20Poly1305 };

struct AttachedEncrypted {
  ReceiptSuite suite = ReceiptSuite::kX25519HkdfSha256HkdfSha256ChaCha20Poly1305;
  X25519PublicKey recipient_public_key{};
  friend bool operator==(const AttachedEncrypted&, const AttachedEncrypted&) = default;
};
struct DetachedSignedPlaintext {
  friend bool operator==(const DetachedSignedPlaintext&, const DetachedSignedPlaintext&) = default;
};
using ReceiptDelivery = std::variant<AttachedEncrypted, DetachedSignedPlaintext>;

struct ReceiptPolicy {
  bool required = true;
  bool hashed = false;
  uint64_t max_records = 0;
  uint64_t max_plaintext_bytes = 0;
  ReceiptDelivery delivery = DetachedSignedPlaintext{};
  friend bool operator==(const ReceiptPolicy&, const ReceiptPolicy&) = default;
};

struct MappingCommitment {
  uint64_t bytes = 0;
  Digest32 digest{};
  friend bool operator==(const MappingCommitment&, const MappingCommitment&) = default;
};

struct CopyHashing {
  HashPolicy policy;
  std::optional<DigestInput> expected_digest;
  friend bool operator==(const CopyHashing&, const CopyHashing&) = default;
};

struct GrantConstraints {
  uint64_t max_file_data_bytes_per_second = 0;
  FilterPolicy filters;
  RootExistence root_existence = RootExistence::kAny;
  ReceiptPolicy receipt_policy;
  std::optional<std::string> tcp_congestion;
  std::optional<MappingCommitment> mapping;
  std::optional<CopyHashing> hashing;
  friend bool operator==(const GrantConstraints&, const GrantConstraints&) = default;
};

// A decoded grant with its constraints.
struct GrantRecord {
  TransferGrant grant;
  GrantConstraints constraints;
  friend bool operator==(const GrantRecord&, const GrantRecord&) = default;
};

}  // namespace vez::attest
