// The copy a sender asks a named receiving machine to approve
// (`CopyRequest`: the destination asked for, the copy operation and the
// constraints of the grant to be issued) and the records inside it, with
// their JSON forms.
//
// Writers produce compact JSON with the members in declaration order;
// "tcp_congestion", "transfer_hash_type" and "expected_digest" are written
// as null when absent, "mapping" and "hashing" are left out. Readers
// (json::read_text<T>, json::Codec<T>) follow the strict reader's rules:
// `CopyRequest` refuses undeclared members, every record inside it skips
// them except `DigestInput`, which refuses them and checks its hex digits.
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

namespace vez::json {
struct RecordSpec;
struct EnumSpec;
struct VariantSpec;
}  // namespace vez::json

namespace vez::destination {

class JsonWriter;

enum class CopyPlacement : unsigned char { kExactPath, kDirectoryContents, kDirectoryAsChild };
enum class ExistingPolicy : unsigned char { kReplace, kSkip, kUpdateIfOlder, kMustExist };
enum class DeletionPolicy : unsigned char { kForbid, kDeleteDestinationOnly };
enum class PublicationMode : unsigned char { kAtomicStaged, kInPlace };
enum class RootExistence : unsigned char { kAny, kNew, kExisting };
enum class ReceiptSuite : unsigned char { kX25519HkdfSha256HkdfSha256ChaCha20Poly1305 };

struct CopyPolicy {
  CopyPlacement placement = CopyPlacement::kExactPath;
  ExistingPolicy existing = ExistingPolicy::kReplace;
  DeletionPolicy deletion = DeletionPolicy::kForbid;
  PublicationMode publication = PublicationMode::kAtomicStaged;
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
  std::string destination;  // raw bytes
  std::vector<MutationScope> mutation_scopes;
  CopyPolicy policy;
  CopyOptions options;
  CopyLimits limits;
  friend bool operator==(const CopyOperation&, const CopyOperation&) = default;
};

struct FilterPolicy {
  std::vector<std::string> ignore;
  std::vector<std::string> destination_roots;  // raw bytes each
  bool delete_excluded = false;
  friend bool operator==(const FilterPolicy&, const FilterPolicy&) = default;
};

// The receipt is returned signed, in plain text beside the copy.
struct DetachedSignedPlaintext {
  friend bool operator==(const DetachedSignedPlaintext&, const DetachedSignedPlaintext&) = default;
};
// The receipt is sealed to the sender's X25519 key.
struct AttachedEncrypted {
  ReceiptSuite suite = ReceiptSuite::kX25519HkdfSha256HkdfSha256ChaCha20Poly1305;
  std::array<unsigned char, 32> recipient_public_key{};
  friend bool operator==(const AttachedEncrypted&, const AttachedEncrypted&) = default;
};
using ReceiptDelivery = std::variant<DetachedSignedPlaintext, AttachedEncrypted>;

struct ReceiptPolicy {
  bool required = false;
  bool hashed = false;
  uint64_t max_records = 0;
  uint64_t max_plaintext_bytes = 0;
  ReceiptDelivery delivery;
  friend bool operator==(const ReceiptPolicy&, const ReceiptPolicy&) = default;
};

// The length and BLAKE3 digest of a signed mapping manifest.
struct MappingCommitment {
  uint64_t bytes = 0;
  std::array<unsigned char, 32> digest{};
  friend bool operator==(const MappingCommitment&, const MappingCommitment&) = default;
};

struct HashPolicy {
  HashAlgorithm algorithm = HashAlgorithm::kBlake3;
  bool transfer_integrity = false;
  std::optional<HashAlgorithm> transfer_hash_type;
  friend bool operator==(const HashPolicy&, const HashPolicy&) = default;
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

struct CopyRequest {
  std::string destination;  // raw bytes
  CopyOperation copy;
  GrantConstraints constraints;
  friend bool operator==(const CopyRequest&, const CopyRequest&) = default;
};

// Writers: append one value to `w`.
void write_copy_request_json(JsonWriter& w, const CopyRequest& request);
void write_copy_operation_json(JsonWriter& w, const CopyOperation& operation);
void write_grant_constraints_json(JsonWriter& w, const GrantConstraints& constraints);

// Whole texts.
std::string copy_request_json(const CopyRequest& request);
std::string grant_constraints_json(const GrantConstraints& constraints);

const json::EnumSpec& json_enum_spec(const CopyPlacement*);
const json::EnumSpec& json_enum_spec(const ExistingPolicy*);
const json::EnumSpec& json_enum_spec(const DeletionPolicy*);
const json::EnumSpec& json_enum_spec(const PublicationMode*);
const json::EnumSpec& json_enum_spec(const RootExistence*);
const json::EnumSpec& json_enum_spec(const ReceiptSuite*);
const json::RecordSpec& json_record_spec(const CopyPolicy*);
const json::RecordSpec& json_record_spec(const CopyOptions*);
const json::RecordSpec& json_record_spec(const CopyLimits*);
const json::RecordSpec& json_record_spec(const CopyOperation*);
const json::RecordSpec& json_record_spec(const FilterPolicy*);
const json::RecordSpec& json_record_spec(const AttachedEncrypted*);
const json::VariantSpec& json_variant_spec(const ReceiptDelivery*);
const json::RecordSpec& json_record_spec(const ReceiptPolicy*);
const json::RecordSpec& json_record_spec(const MappingCommitment*);
const json::RecordSpec& json_record_spec(const HashPolicy*);
const json::RecordSpec& json_record_spec(const CopyHashing*);
const json::RecordSpec& json_record_spec(const GrantConstraints*);
const json::RecordSpec& json_record_spec(const CopyRequest*);

}  // namespace vez::destination
