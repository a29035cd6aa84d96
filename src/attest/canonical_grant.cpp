/*
 * Converts a grant record to and from its one canonical byte form. Every field that all grants
 * carry is written in a set order. After them comes at most one trailing extension, named by text,
 * and the name depends on which optional constraints are set. The hashing extension carries the
 * congestion name, the mapping and the hashing settings. The mapping extension carries the
 * congestion name and the mapping. The congestion extension carries only the name. Decoding reads
 * the fixed fields and then any extension, then encodes the result again and refuses the input
 * unless the bytes match exactly. The encoder's checks therefore also bind decoded grants.
 */
#include "attest/canonical_grant.h"

#include <fmt/format.h>

#include "attest/canonical_codec.h"
#include "attest/grant_rules.h"

namespace vez::attest {
namespace {

// The three extension names, from the narrowest payload to the widest. The encoder picks exactly
// one of them from the constraints that are present.
constexpr std::string_view kTcpExtension = "tcp-congestion-v1";
constexpr std::string_view kMappingExtension = "mapping-v1";
constexpr std::string_view kHashingExtension = "copy-hashing-v2";
// The longest congestion-control name the encoder accepts. The failure message spells out the same
// limit.
constexpr size_t kMaxCongestionBytes = 15;
// These caps bound only how much is reserved ahead. A larger count is still read element by
// element until the input runs out.
constexpr size_t kScopeReservationCap = 32'768;
constexpr size_t kTextReservationCap = 43'690;

// Writes the algorithm index, the integrity flag and the optional transfer type, in the same order
// read_copy_hashing reads them.
void write_hash_policy(CanonicalWriter& w, const HashPolicy& p) {
  w.index(static_cast<uint32_t>(p.algorithm));
  w.boolean(p.transfer_integrity);
  w.present(p.transfer_hash_type.has_value());
  if (p.transfer_hash_type) w.index(static_cast<uint32_t>(*p.transfer_hash_type));
}

void write_optional_text(CanonicalWriter& w, const std::optional<std::string>& t) {
  w.present(t.has_value());
  if (t) w.bytes(*t);
}

void write_mapping(CanonicalWriter& w, const MappingCommitment& m) {
  w.varint(m.bytes);
  w.fixed(m.digest);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The digest value must be exactly two hex characters per digest byte, in either letter case. For
// an algorithm whose digest length is 32, the value needs 64 characters.
bool digest_text_ok(const DigestInput& d) {
  const size_t want = 2 * hash_digest_length(d.algorithm);
  if (d.value.size() != want) return false;
  for (char c : d.value) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// Reads a u64 count and then that many strings. A count of 1,000,000 with 100 bytes unread
// reserves nothing, and the loop fails at end of input. A count of 10 reserves 10.
WireRead<std::vector<std::string>> read_byte_strings(CanonicalReader& r, bool as_text) {
  CANONICAL_READ(uint64_t count, r.u64());
  std::vector<std::string> out;
  out.reserve(sequence_reservation(count, r.remaining(), kTextReservationCap));
  for (uint64_t i = 0; i < count; ++i) {
    CANONICAL_READ(std::string s, as_text ? r.text() : r.bytes());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Field order must match write_receipt_policy. Any delivery index other than 0 is taken as the
// detached variant.
WireRead<ReceiptPolicy> read_receipt_policy(CanonicalReader& r) {
  ReceiptPolicy p;
  CANONICAL_READ(p.required, r.boolean());
  CANONICAL_READ(p.hashed, r.boolean());
  CANONICAL_READ(p.max_records, r.u64());
  CANONICAL_READ(p.max_plaintext_bytes, r.u64());
  CANONICAL_READ(uint32_t delivery, r.index(2));
  if (delivery == 0) {
    // The suite index is discarded. The encoder always writes 0, so the canonical comparison
    // decides whether any other value is accepted.
    CANONICAL_READ(uint32_t suite, r.index(1));
    (void)suite;
    AttachedEncrypted a;
    CANONICAL_READ(a.recipient_public_key, r.fixed<32>());
    p.delivery = a;
  } else {
    p.delivery = DetachedSignedPlaintext{};
  }
  return p;
}

// Attached delivery writes index 0, the suite index 0 and the 32-byte key. Detached delivery
// writes only index 1.
void write_receipt_policy(CanonicalWriter& w, const ReceiptPolicy& p) {
  w.boolean(p.required);
  w.boolean(p.hashed);
  w.varint(p.max_records);
  w.varint(p.max_plaintext_bytes);
  if (const auto* a = std::get_if<AttachedEncrypted>(&p.delivery)) {
    w.index(0);
    w.index(0);  // the one suite
    w.fixed(a->recipient_public_key);
  } else {
    w.index(1);
  }
}

namespace {

// Reads every always-present field in the exact order encode_canonical_grant writes them.
// Reordering either side breaks decoding and the canonical comparison.
WireRead<GrantRecord> read_fixed_fields(CanonicalReader& r) {
  GrantRecord rec;
  TransferGrant& g = rec.grant;
  CANONICAL_READ(g.enrollment_id, r.fixed<16>());
  CANONICAL_READ(g.target_login, r.text());
  CANONICAL_READ(g.signer, r.text());
  CANONICAL_READ(g.request_id, r.fixed<32>());
  CANONICAL_READ(g.issued_at, r.i64());
  CANONICAL_READ(g.not_before, r.i64());
  CANONICAL_READ(g.start_by, r.i64());
  CANONICAL_READ(g.finish_by, r.i64());
  // The operation index is discarded because the encoder always writes 0 for the copy operation.
  CANONICAL_READ(uint32_t operation, r.index(1));
  (void)operation;
  CopyOperation& op = g.operation;
  CANONICAL_READ(op.destination, r.bytes());
  CANONICAL_READ(uint64_t scope_count, r.u64());
  {
    std::vector<MutationScope> scopes;
    scopes.reserve(sequence_reservation(scope_count, r.remaining(), kScopeReservationCap));
    for (uint64_t i = 0; i < scope_count; ++i) {
      MutationScope s;
      CANONICAL_READ(s.path, r.bytes());
      CANONICAL_READ(s.descendants, r.boolean());
      scopes.push_back(std::move(s));
    }
    op.mutation_scopes = std::move(scopes);
  }
  CANONICAL_READ(uint32_t placement, r.index(3));
  CANONICAL_READ(uint32_t existing, r.index(4));
  CANONICAL_READ(uint32_t deletion, r.index(2));
  CANONICAL_READ(uint32_t publication, r.index(2));
  // Each enum is cast from an index that was read against its own variant count.
  op.policy = {static_cast<Placement>(placement), static_cast<Existing>(existing),
               static_cast<Deletion>(deletion), static_cast<Publication>(publication)};
  CopyOptions& o = op.options;
  // Twelve flags. This order must match the encoder's flag loop one for one.
  for (bool* b :
       {&o.recursive, &o.preserve_symlinks, &o.preserve_permissions, &o.receiver_managed_modes,
        &o.preserve_times, &o.preserve_owner, &o.preserve_group, &o.preserve_devices,
        &o.compare_existing_by_content, &o.dry_run, &o.verify_only, &o.compressed_transport}) {
    CANONICAL_READ(*b, r.boolean());
  }
  CANONICAL_READ(o.tcp_port_lo, r.u16());
  CANONICAL_READ(o.tcp_port_hi, r.u16());
  CopyLimits& l = op.limits;
  CANONICAL_READ(l.max_entries, r.u64());
  CANONICAL_READ(l.max_total_bytes, r.u64());
  CANONICAL_READ(l.max_file_bytes, r.u64());
  CANONICAL_READ(l.hash_block_bytes, r.u64());
  CANONICAL_READ(l.max_connections, r.u16());
  CANONICAL_READ(l.max_deletions, r.u64());
  GrantConstraints& c = rec.constraints;
  CANONICAL_READ(c.max_file_data_bytes_per_second, r.u64());
  CANONICAL_READ(c.filters.ignore, read_byte_strings(r, true));
  CANONICAL_READ(c.filters.destination_roots, read_byte_strings(r, false));
  CANONICAL_READ(c.filters.delete_excluded, r.boolean());
  CANONICAL_READ(uint32_t root_existence, r.index(3));
  c.root_existence = static_cast<RootExistence>(root_existence);
  // The receipt policy is the last fixed field. Any bytes after it belong to the extension.
  CANONICAL_READ(c.receipt_policy, read_receipt_policy(r));
  return rec;
}

WireRead<std::optional<std::string>> read_optional_text(CanonicalReader& r) {
  CANONICAL_READ(bool present, r.present());
  if (!present) return std::optional<std::string>();
  CANONICAL_READ(std::string t, r.text());
  return std::optional<std::string>(std::move(t));
}

WireRead<MappingCommitment> read_mapping(CanonicalReader& r) {
  MappingCommitment m;
  CANONICAL_READ(m.bytes, r.u64());
  CANONICAL_READ(m.digest, r.fixed<32>());
  return m;
}

// Bounds the index by kHashAlgorithmCount before casting it to the enum.
WireRead<HashAlgorithm> read_hash_algorithm(CanonicalReader& r) {
  CANONICAL_READ(uint32_t i, r.index(kHashAlgorithmCount));
  return static_cast<HashAlgorithm>(i);
}

// Reads the hash policy, then an optional expected digest as an algorithm plus hex text. Text that
// parse_hex_digest rejects becomes kInvalidValue.
WireRead<CopyHashing> read_copy_hashing(CanonicalReader& r) {
  CopyHashing h;
  CANONICAL_READ(h.policy.algorithm, read_hash_algorithm(r));
  CANONICAL_READ(h.policy.transfer_integrity, r.boolean());
  CANONICAL_READ(bool has_type, r.present());
  if (has_type) {
    CANONICAL_READ(HashAlgorithm t, read_hash_algorithm(r));
    h.policy.transfer_hash_type = t;
  }
  CANONICAL_READ(bool has_digest, r.present());
  if (has_digest) {
    CANONICAL_READ(HashAlgorithm algorithm, read_hash_algorithm(r));
    CANONICAL_READ(std::string value, r.text());
    auto parsed = parse_hex_digest(algorithm, value);
    if (!parsed) return std::unexpected(WireCodecError::kInvalidValue);
    h.expected_digest = std::move(*parsed);
  }
  return h;
}

// Reads the extension payload of `name` into `c`.
WireRead<bool> read_extension(CanonicalReader& r, std::string_view name, GrantConstraints& c) {
  // The congestion extension holds a bare text, not an optional one, because that extension exists
  // only when a congestion name is set.
  if (name == kTcpExtension) {
    CANONICAL_READ(std::string t, r.text());
    c.tcp_congestion = std::move(t);
  } else if (name == kMappingExtension) {
    CANONICAL_READ(c.tcp_congestion, read_optional_text(r));
    CANONICAL_READ(c.mapping, read_mapping(r));
  } else {
    // Only the hashing name reaches this branch, because decode_canonical_grant refuses every
    // other name before calling here.
    CANONICAL_READ(c.tcp_congestion, read_optional_text(r));
    CANONICAL_READ(bool has_mapping, r.present());
    if (has_mapping) {
      CANONICAL_READ(c.mapping, read_mapping(r));
    }
    CANONICAL_READ(c.hashing, read_copy_hashing(r));
  }
  // The bool carries no information; only success or failure matters.
  return true;
}

Error codec_error(WireCodecError e) { return wire_codec_error(e); }

}  // namespace

// Validates the receipt policy, writes the fixed fields, then checks the optional constraints and
// writes the narrowest extension that holds them. Any failure returns an error, and the partly
// built bytes are discarded.
Result<std::string> encode_canonical_grant(const GrantRecord& rec) {
  const TransferGrant& g = rec.grant;
  const GrantConstraints& c = rec.constraints;
  VEZ_TRY(validate_receipt_policy(c.receipt_policy));
  std::string out;
  CanonicalWriter w(out);
  w.fixed(g.enrollment_id);
  w.bytes(g.target_login);
  w.bytes(g.signer);
  w.fixed(g.request_id);
  w.zigzag(g.issued_at);
  w.zigzag(g.not_before);
  w.zigzag(g.start_by);
  w.zigzag(g.finish_by);
  // Copy is the only operation written, so its index is always 0.
  w.index(0);  // the copy operation
  const CopyOperation& op = g.operation;
  w.bytes(op.destination);
  // Sequence lengths go out as plain varints ahead of their elements, matching the reader's u64
  // counts.
  w.varint(op.mutation_scopes.size());
  for (const MutationScope& s : op.mutation_scopes) {
    w.bytes(s.path);
    w.boolean(s.descendants);
  }
  w.index(static_cast<uint32_t>(op.policy.placement));
  w.index(static_cast<uint32_t>(op.policy.existing));
  w.index(static_cast<uint32_t>(op.policy.deletion));
  w.index(static_cast<uint32_t>(op.policy.publication));
  const CopyOptions& o = op.options;
  for (bool b : {o.recursive, o.preserve_symlinks, o.preserve_permissions, o.receiver_managed_modes,
                 o.preserve_times, o.preserve_owner, o.preserve_group, o.preserve_devices,
                 o.compare_existing_by_content, o.dry_run, o.verify_only, o.compressed_transport}) {
    w.boolean(b);
  }
  w.varint(o.tcp_port_lo);
  w.varint(o.tcp_port_hi);
  const CopyLimits& l = op.limits;
  w.varint(l.max_entries);
  w.varint(l.max_total_bytes);
  w.varint(l.max_file_bytes);
  w.varint(l.hash_block_bytes);
  w.varint(l.max_connections);
  w.varint(l.max_deletions);
  w.varint(c.max_file_data_bytes_per_second);
  w.varint(c.filters.ignore.size());
  for (const std::string& rule : c.filters.ignore) w.bytes(rule);
  w.varint(c.filters.destination_roots.size());
  for (const std::string& root : c.filters.destination_roots) w.bytes(root);
  w.boolean(c.filters.delete_excluded);
  w.index(static_cast<uint32_t>(c.root_existence));
  write_receipt_policy(w, c.receipt_policy);

  // An empty or over-long congestion name fails before any extension is written.
  if (c.tcp_congestion) {
    if (c.tcp_congestion->empty()) return fail("congestion-control algorithm cannot be empty");
    if (c.tcp_congestion->size() > kMaxCongestionBytes) {
      return fail("congestion-control algorithm must be at most 15 bytes");
    }
  }
  // A mapping together with this deletion policy is refused, whichever extension would carry the
  // mapping.
  const bool pruning = op.policy.deletion == Deletion::kDeleteDestinationOnly;
  // Hashing outranks mapping, which outranks congestion. For example, a mapping plus a congestion
  // name without hashing gives the mapping extension, with the name as a present optional text.
  // With none of the three set, no extension is written.
  if (c.hashing) {
    if (const auto& d = c.hashing->expected_digest; d && !digest_text_ok(*d)) {
      return fail(fmt::format("{} hash must contain exactly {} hexadecimal characters",
                              hash_algorithm_name(d->algorithm),
                              2 * hash_digest_length(d->algorithm)));
    }
    if (c.mapping && pruning) return fail("mapping authorization does not permit pruning");
    w.bytes(kHashingExtension);
    write_optional_text(w, c.tcp_congestion);
    w.present(c.mapping.has_value());
    if (c.mapping) write_mapping(w, *c.mapping);
    write_hash_policy(w, c.hashing->policy);
    w.present(c.hashing->expected_digest.has_value());
    if (const auto& d = c.hashing->expected_digest) {
      w.index(static_cast<uint32_t>(d->algorithm));
      w.bytes(d->value);
    }
  } else if (c.mapping) {
    if (pruning) return fail("mapping authorization does not permit pruning");
    w.bytes(kMappingExtension);
    write_optional_text(w, c.tcp_congestion);
    write_mapping(w, *c.mapping);
  } else if (c.tcp_congestion) {
    w.bytes(kTcpExtension);
    w.bytes(*c.tcp_congestion);
  }
  return out;
}

// Decodes the fixed fields, then an extension if any bytes remain, then requires a byte-exact
// re-encoding.
Result<GrantRecord> decode_canonical_grant(std::string_view bytes) {
  CanonicalReader r(bytes);
  auto fixed = read_fixed_fields(r);
  if (!fixed) return fail(codec_error(fixed.error()).context("decode signed grant"));
  GrantRecord rec = std::move(*fixed);
  if (r.remaining() > 0) {
    auto name = r.text();
    if (!name) return fail(codec_error(name.error()).context("decode signed grant extension"));
    // The name is checked here so that read_extension can treat any name other than the first two
    // as the hashing extension.
    if (*name != kTcpExtension && *name != kMappingExtension && *name != kHashingExtension) {
      return fail("unknown signed grant extension");
    }
    auto payload = read_extension(r, *name, rec.constraints);
    if (!payload) return fail(codec_error(payload.error()));
  }
  // Re-encoding refuses overlong varints, bytes left after the extension, and grants that fail the
  // encoder's checks: an invalid receipt policy, an empty or over-long congestion name, bad digest
  // text, or a mapping with pruning.
  VEZ_TRY(std::string again, encode_canonical_grant(rec));
  if (again != bytes) return fail("signed grant uses a noncanonical encoding");
  return rec;
}

}  // namespace vez::attest
