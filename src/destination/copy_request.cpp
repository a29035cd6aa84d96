/*
 * Describes the JSON shape of copy requests and grant constraints in two forms. Tables of enum
 * names, record members and variant cases drive reading, and hand-written JsonWriter calls produce
 * the output. The tables are reached through the json_record_spec, json_enum_spec and
 * json_variant_spec overloads at the end, each chosen by a pointer's static type. Writing nests in
 * one direction: a request writes its operation and then its constraints. The keys and enum names
 * in the writers must match the tables by hand, or written output would no longer read back.
 */
#include "destination/copy_request.h"

#include "base/json_reader.h"
#include "destination/json_writer.h"

namespace vez::destination {
namespace {

// The names sit at each enumerator's numeric position, because name_of indexes these arrays with
// the value cast to size_t. The EnumSpecs below wrap the same arrays for reading.
constexpr std::string_view kPlacementNames[] = {"ExactPath", "DirectoryContents",
                                                "DirectoryAsChild"};
constexpr std::string_view kExistingNames[] = {"Replace", "Skip", "UpdateIfOlder", "MustExist"};
constexpr std::string_view kDeletionNames[] = {"Forbid", "DeleteDestinationOnly"};
constexpr std::string_view kPublicationNames[] = {"AtomicStaged", "InPlace"};
constexpr std::string_view kRootExistenceNames[] = {"Any", "New", "Existing"};
// Only one receipt suite name is listed.
constexpr std::string_view kSuiteNames[] = {"X25519HkdfSha256HkdfSha256ChaCha20Poly1305"};
constexpr json::EnumSpec kPlacement{kPlacementNames};
constexpr json::EnumSpec kExisting{kExistingNames};
constexpr json::EnumSpec kDeletion{kDeletionNames};
constexpr json::EnumSpec kPublication{kPublicationNames};
constexpr json::EnumSpec kRootExistence{kRootExistenceNames};
constexpr json::EnumSpec kSuite{kSuiteNames};

using ByteStrings = json::ListCodec<json::BytesCodec>;

// The member names here are the JSON keys, and write_copy_operation_json writes the same keys for
// each record.
constexpr json::Member kCopyPolicyMembers[] = {
    json::member<&CopyPolicy::placement>("placement"),
    json::member<&CopyPolicy::existing>("existing"),
    json::member<&CopyPolicy::deletion>("deletion"),
    json::member<&CopyPolicy::publication>("publication"),
};
constexpr json::RecordSpec kCopyPolicy{"struct CopyPolicy", json::kOpen, kCopyPolicyMembers};

constexpr json::Member kCopyOptionsMembers[] = {
    json::member<&CopyOptions::recursive>("recursive"),
    json::member<&CopyOptions::preserve_symlinks>("preserve_symlinks"),
    json::member<&CopyOptions::preserve_permissions>("preserve_permissions"),
    json::member<&CopyOptions::receiver_managed_modes>("receiver_managed_modes"),
    json::member<&CopyOptions::preserve_times>("preserve_times"),
    json::member<&CopyOptions::preserve_owner>("preserve_owner"),
    json::member<&CopyOptions::preserve_group>("preserve_group"),
    json::member<&CopyOptions::preserve_devices>("preserve_devices"),
    json::member<&CopyOptions::compare_existing_by_content>("compare_existing_by_content"),
    json::member<&CopyOptions::dry_run>("dry_run"),
    json::member<&CopyOptions::verify_only>("verify_only"),
    json::member<&CopyOptions::compressed_transport>("compressed_transport"),
    json::member<&CopyOptions::tcp_port_lo>("tcp_port_lo"),
    json::member<&CopyOptions::tcp_port_hi>("tcp_port_hi"),
};
// Of the records in this file, only CopyRequest and DigestInput are declared kClosed; all the
// others are kOpen.
constexpr json::RecordSpec kCopyOptions{"struct CopyOptions", json::kOpen, kCopyOptionsMembers};

constexpr json::Member kCopyLimitsMembers[] = {
    json::member<&CopyLimits::max_entries>("max_entries"),
    json::member<&CopyLimits::max_total_bytes>("max_total_bytes"),
    json::member<&CopyLimits::max_file_bytes>("max_file_bytes"),
    json::member<&CopyLimits::hash_block_bytes>("hash_block_bytes"),
    json::member<&CopyLimits::max_connections>("max_connections"),
    json::member<&CopyLimits::max_deletions>("max_deletions"),
};
constexpr json::RecordSpec kCopyLimits{"struct CopyLimits", json::kOpen, kCopyLimitsMembers};

// The destination is read with the bytes codec because the writer emits it with bytes(), not
// string().
constexpr json::Member kCopyOperationMembers[] = {
    json::member<&CopyOperation::destination, json::BytesCodec>("destination"),
    json::member<&CopyOperation::mutation_scopes>("mutation_scopes"),
    json::member<&CopyOperation::policy>("policy"),
    json::member<&CopyOperation::options>("options"),
    json::member<&CopyOperation::limits>("limits"),
};
constexpr json::RecordSpec kCopyOperation{"struct CopyOperation", json::kOpen,
                                          kCopyOperationMembers};

constexpr json::Member kFilterPolicyMembers[] = {
    json::member<&FilterPolicy::ignore>("ignore"),
    json::member<&FilterPolicy::destination_roots, ByteStrings>("destination_roots"),
    json::member<&FilterPolicy::delete_excluded>("delete_excluded"),
};
constexpr json::RecordSpec kFilterPolicy{"struct FilterPolicy", json::kOpen, kFilterPolicyMembers};

constexpr json::Member kAttachedEncryptedMembers[] = {
    json::member<&AttachedEncrypted::suite>("suite"),
    json::member<&AttachedEncrypted::recipient_public_key>("recipient_public_key"),
};
constexpr json::RecordSpec kAttachedEncrypted{"struct variant ReceiptDelivery::AttachedEncrypted",
                                              json::kOpen, kAttachedEncryptedMembers};

// DetachedSignedPlaintext has the unit shape, which the writer emits as a bare string.
// AttachedEncrypted has the struct shape, emitted as an object whose only key is the case name.
constexpr json::VariantCase kReceiptDeliveryCases[] = {
    json::variant_case<ReceiptDelivery, 1>("DetachedSignedPlaintext", json::VariantShape::kUnit),
    json::variant_case<ReceiptDelivery, 0>("AttachedEncrypted", json::VariantShape::kStruct),
};
constexpr json::VariantSpec kReceiptDelivery{kReceiptDeliveryCases};

constexpr json::Member kReceiptPolicyMembers[] = {
    json::member<&ReceiptPolicy::required>("required"),
    json::member<&ReceiptPolicy::hashed>("hashed"),
    json::member<&ReceiptPolicy::max_records>("max_records"),
    json::member<&ReceiptPolicy::max_plaintext_bytes>("max_plaintext_bytes"),
    json::member<&ReceiptPolicy::delivery>("delivery"),
};
constexpr json::RecordSpec kReceiptPolicy{"struct ReceiptPolicy", json::kOpen,
                                          kReceiptPolicyMembers};

constexpr json::Member kMappingCommitmentMembers[] = {
    json::member<&MappingCommitment::bytes>("bytes"),
    json::member<&MappingCommitment::digest>("digest"),
};
constexpr json::RecordSpec kMappingCommitment{"struct Authorization", json::kOpen,
                                              kMappingCommitmentMembers};

// transfer_hash_type is kDefaulted. The writer always emits it, as null when it is absent.
constexpr json::Member kHashPolicyMembers[] = {
    json::member<&HashPolicy::algorithm>("algorithm"),
    json::member<&HashPolicy::transfer_integrity>("transfer_integrity"),
    json::member<&HashPolicy::transfer_hash_type>("transfer_hash_type", json::kDefaulted),
};
constexpr json::RecordSpec kHashPolicy{"struct HashPolicy", json::kOpen, kHashPolicyMembers};

// DigestInput is read as its two text members and then checked: the digits
// must fit the algorithm, and are kept in lower case.
struct DigestInputText {
  HashAlgorithm algorithm = HashAlgorithm::kBlake3;
  std::string value;
};
constexpr json::Member kDigestInputMembers[] = {
    json::member<&DigestInputText::algorithm>("algorithm"),
    json::member<&DigestInputText::value>("value"),
};
constexpr json::RecordSpec kDigestInput{"struct DigestInput", json::kClosed, kDigestInputMembers};

struct DigestInputCodec {
  using value_type = DigestInput;
  // This overload reads from the token stream. A digest rejected by parse_hex_digest fails the
  // reader with that error's text.
  static bool read(json::Reader& r, DigestInput& out) {
    DigestInputText text;
    if (!json::read_record(r, kDigestInput, &text)) return false;
    Result<DigestInput> parsed = parse_hex_digest(text.algorithm, text.value);
    if (!parsed) return r.fail_custom(parsed.error().to_string());
    out = std::move(*parsed);
    return true;
  }
  // This overload does the same from an already parsed Value and reports through `e`. Both reading
  // paths must apply the same check.
  static bool read(const json::Value& v, DigestInput& out, json::ValueError& e) {
    DigestInputText text;
    if (!json::read_record(v, kDigestInput, &text, e)) return false;
    Result<DigestInput> parsed = parse_hex_digest(text.algorithm, text.value);
    if (!parsed) return e.fail(parsed.error().to_string());
    out = std::move(*parsed);
    return true;
  }
};

constexpr json::Member kCopyHashingMembers[] = {
    json::member<&CopyHashing::policy>("policy"),
    json::member<&CopyHashing::expected_digest, json::OptionalCodec<DigestInputCodec>>(
        "expected_digest", json::kOptional),
};
constexpr json::RecordSpec kCopyHashing{"struct CopyHashing", json::kOpen, kCopyHashingMembers};

// tcp_congestion is optional, and mapping and hashing are defaulted. The writer always emits
// tcp_congestion, and omits mapping or hashing when they are absent.
constexpr json::Member kGrantConstraintsMembers[] = {
    json::member<&GrantConstraints::max_file_data_bytes_per_second>(
        "max_file_data_bytes_per_second"),
    json::member<&GrantConstraints::filters>("filters"),
    json::member<&GrantConstraints::root_existence>("root_existence"),
    json::member<&GrantConstraints::receipt_policy>("receipt_policy"),
    json::member<&GrantConstraints::tcp_congestion>("tcp_congestion", json::kOptional),
    json::member<&GrantConstraints::mapping>("mapping", json::kDefaulted),
    json::member<&GrantConstraints::hashing>("hashing", json::kDefaulted),
};
constexpr json::RecordSpec kGrantConstraints{"struct GrantConstraints", json::kOpen,
                                             kGrantConstraintsMembers};

constexpr json::Member kCopyRequestMembers[] = {
    json::member<&CopyRequest::destination, json::BytesCodec>("destination"),
    json::member<&CopyRequest::copy>("copy"),
    json::member<&CopyRequest::constraints>("constraints"),
};
constexpr json::RecordSpec kCopyRequest{"struct CopyRequest", json::kClosed, kCopyRequestMembers};

// No bounds are checked here. The value's numeric position picks the name, so a value of 2 from
// the Existing names gives "UpdateIfOlder".
template <size_t N>
std::string_view name_of(const std::string_view (&names)[N], auto value) {
  return names[static_cast<size_t>(value)];
}

}  // namespace

// This is the entry point for reading a whole CopyRequest.
const json::RecordSpec& json_record_spec(const CopyRequest*) { return kCopyRequest; }

// The keys are written in the same order as the member tables, with byte-valued paths written
// through bytes().
void write_copy_operation_json(JsonWriter& w, const CopyOperation& op) {
  w.begin_object();
  w.key("destination").bytes(op.destination);
  w.key("mutation_scopes").begin_array();
  // Each scope becomes an object holding its path and its descendants flag. An empty list is
  // written as [].
  for (const MutationScope& scope : op.mutation_scopes) {
    w.begin_object();
    w.key("path").bytes(scope.path);
    w.key("descendants").boolean(scope.descendants);
    w.end_object();
  }
  w.end_array();
  w.key("policy").begin_object();
  w.key("placement").string(name_of(kPlacementNames, op.policy.placement));
  w.key("existing").string(name_of(kExistingNames, op.policy.existing));
  w.key("deletion").string(name_of(kDeletionNames, op.policy.deletion));
  w.key("publication").string(name_of(kPublicationNames, op.policy.publication));
  w.end_object();
  const CopyOptions& o = op.options;
  w.key("options").begin_object();
  w.key("recursive").boolean(o.recursive);
  w.key("preserve_symlinks").boolean(o.preserve_symlinks);
  w.key("preserve_permissions").boolean(o.preserve_permissions);
  w.key("receiver_managed_modes").boolean(o.receiver_managed_modes);
  w.key("preserve_times").boolean(o.preserve_times);
  w.key("preserve_owner").boolean(o.preserve_owner);
  w.key("preserve_group").boolean(o.preserve_group);
  w.key("preserve_devices").boolean(o.preserve_devices);
  w.key("compare_existing_by_content").boolean(o.compare_existing_by_content);
  w.key("dry_run").boolean(o.dry_run);
  w.key("verify_only").boolean(o.verify_only);
  w.key("compressed_transport").boolean(o.compressed_transport);
  w.key("tcp_port_lo").unsigned_number(o.tcp_port_lo);
  w.key("tcp_port_hi").unsigned_number(o.tcp_port_hi);
  w.end_object();
  const CopyLimits& l = op.limits;
  w.key("limits").begin_object();
  w.key("max_entries").unsigned_number(l.max_entries);
  w.key("max_total_bytes").unsigned_number(l.max_total_bytes);
  w.key("max_file_bytes").unsigned_number(l.max_file_bytes);
  w.key("hash_block_bytes").unsigned_number(l.hash_block_bytes);
  w.key("max_connections").unsigned_number(l.max_connections);
  w.key("max_deletions").unsigned_number(l.max_deletions);
  w.end_object();
  w.end_object();
}

void write_grant_constraints_json(JsonWriter& w, const GrantConstraints& c) {
  w.begin_object();
  w.key("max_file_data_bytes_per_second").unsigned_number(c.max_file_data_bytes_per_second);
  w.key("filters").begin_object();
  w.key("ignore").begin_array();
  for (const std::string& rule : c.filters.ignore) w.string(rule);
  w.end_array();
  w.key("destination_roots").begin_array();
  for (const std::string& root : c.filters.destination_roots) w.bytes(root);
  w.end_array();
  w.key("delete_excluded").boolean(c.filters.delete_excluded);
  w.end_object();
  w.key("root_existence").string(name_of(kRootExistenceNames, c.root_existence));
  const ReceiptPolicy& p = c.receipt_policy;
  w.key("receipt_policy").begin_object();
  w.key("required").boolean(p.required);
  w.key("hashed").boolean(p.hashed);
  w.key("max_records").unsigned_number(p.max_records);
  w.key("max_plaintext_bytes").unsigned_number(p.max_plaintext_bytes);
  w.key("delivery");
  // An AttachedEncrypted delivery is written as {"AttachedEncrypted": {...}}. Any other
  // alternative is written as the string "DetachedSignedPlaintext".
  if (const auto* sealed = std::get_if<AttachedEncrypted>(&p.delivery)) {
    w.begin_object().key("AttachedEncrypted").begin_object();
    w.key("suite").string(name_of(kSuiteNames, sealed->suite));
    w.key("recipient_public_key").bytes(sealed->recipient_public_key);
    w.end_object().end_object();
  } else {
    w.string("DetachedSignedPlaintext");
  }
  w.end_object();
  w.key("tcp_congestion");
  w.optional_string(c.tcp_congestion);
  // When mapping or hashing is absent, its key is left out entirely instead of being written as
  // null.
  if (c.mapping) {
    w.key("mapping").begin_object();
    w.key("bytes").unsigned_number(c.mapping->bytes);
    w.key("digest").bytes(c.mapping->digest);
    w.end_object();
  }
  if (c.hashing) {
    const HashPolicy& h = c.hashing->policy;
    w.key("hashing").begin_object();
    w.key("policy").begin_object();
    w.key("algorithm").string(hash_algorithm_name(h.algorithm));
    w.key("transfer_integrity").boolean(h.transfer_integrity);
    w.key("transfer_hash_type");
    // An absent transfer hash type, like an absent expected digest, is written as an explicit null
    // inside "hashing".
    if (h.transfer_hash_type)
      w.string(hash_algorithm_name(*h.transfer_hash_type));
    else
      w.null();
    w.end_object();
    w.key("expected_digest");
    if (const auto& d = c.hashing->expected_digest) {
      w.begin_object();
      w.key("algorithm").string(hash_algorithm_name(d->algorithm));
      w.key("value").string(d->value);
      w.end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_object();
}

void write_copy_request_json(JsonWriter& w, const CopyRequest& request) {
  w.begin_object();
  w.key("destination").bytes(request.destination);
  w.key("copy");
  write_copy_operation_json(w, request.copy);
  w.key("constraints");
  write_grant_constraints_json(w, request.constraints);
  w.end_object();
}

// Reserving 128 bytes only sets a starting capacity; the string still grows as the writer appends.
std::string copy_request_json(const CopyRequest& request) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  write_copy_request_json(w, request);
  return out;
}

// Writes the constraints on their own, in the same form they take inside a copy request.
std::string grant_constraints_json(const GrantConstraints& constraints) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  write_grant_constraints_json(w, constraints);
  return out;
}

}  // namespace vez::destination

namespace vez::attest {

// Each overload returns the table above for its type. The pointer argument only selects the
// overload and is never read.
const json::EnumSpec& json_enum_spec(const Placement*) { return destination::kPlacement; }
const json::EnumSpec& json_enum_spec(const Existing*) { return destination::kExisting; }
const json::EnumSpec& json_enum_spec(const Deletion*) { return destination::kDeletion; }
const json::EnumSpec& json_enum_spec(const Publication*) { return destination::kPublication; }
const json::EnumSpec& json_enum_spec(const RootExistence*) { return destination::kRootExistence; }
const json::EnumSpec& json_enum_spec(const ReceiptSuite*) { return destination::kSuite; }
const json::RecordSpec& json_record_spec(const CopyPolicy*) { return destination::kCopyPolicy; }
const json::RecordSpec& json_record_spec(const CopyOptions*) { return destination::kCopyOptions; }
const json::RecordSpec& json_record_spec(const CopyLimits*) { return destination::kCopyLimits; }
const json::RecordSpec& json_record_spec(const CopyOperation*) { return destination::kCopyOperation; }
const json::RecordSpec& json_record_spec(const FilterPolicy*) { return destination::kFilterPolicy; }
const json::RecordSpec& json_record_spec(const AttachedEncrypted*) { return destination::kAttachedEncrypted; }
const json::VariantSpec& json_variant_spec(const ReceiptDelivery*) { return destination::kReceiptDelivery; }
const json::RecordSpec& json_record_spec(const ReceiptPolicy*) { return destination::kReceiptPolicy; }
const json::RecordSpec& json_record_spec(const MappingCommitment*) { return destination::kMappingCommitment; }
const json::RecordSpec& json_record_spec(const CopyHashing*) { return destination::kCopyHashing; }
const json::RecordSpec& json_record_spec(const GrantConstraints*) { return destination::kGrantConstraints; }

}  // namespace vez::attest

namespace vez {

// HashPolicy's overload lives in namespace vez, apart from the attest overloads.
const json::RecordSpec& json_record_spec(const HashPolicy*) { return destination::kHashPolicy; }

}  // namespace vez
