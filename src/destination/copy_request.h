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

#include "attest/grant.h"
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

// The records a grant is made of are the grant's own (attest/grant.h);
// this folder adds their JSON forms.
using CopyPlacement = attest::Placement;
using ExistingPolicy = attest::Existing;
using DeletionPolicy = attest::Deletion;
using PublicationMode = attest::Publication;
using attest::AttachedEncrypted;
using attest::CopyHashing;
using attest::CopyLimits;
using attest::CopyOperation;
using attest::CopyOptions;
using attest::CopyPolicy;
using attest::DetachedSignedPlaintext;
using attest::FilterPolicy;
using attest::GrantConstraints;
using attest::MappingCommitment;
using attest::ReceiptDelivery;
using attest::ReceiptPolicy;
using attest::ReceiptSuite;
using attest::RootExistence;
using vez::HashPolicy;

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

const json::RecordSpec& json_record_spec(const CopyRequest*);

}  // namespace vez::destination

// The JSON forms of the grant's records, found by argument-dependent lookup.
namespace vez::attest {
const json::EnumSpec& json_enum_spec(const Placement*);
const json::EnumSpec& json_enum_spec(const Existing*);
const json::EnumSpec& json_enum_spec(const Deletion*);
const json::EnumSpec& json_enum_spec(const Publication*);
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
const json::RecordSpec& json_record_spec(const CopyHashing*);
const json::RecordSpec& json_record_spec(const GrantConstraints*);
}  // namespace vez::attest

namespace vez {
const json::RecordSpec& json_record_spec(const HashPolicy*);
}  // namespace vez
