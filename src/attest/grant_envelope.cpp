/*
 * Builds, signs and parses signed grant envelopes, and derives the IDs and digest tied to them.
 * Signing normalises the filters, runs the grant rules, builds the signed message (magic, the
 * 4-byte big-endian grant length, then the canonical grant) and signs it with SSHSIG in the grant
 * namespace with SHA-256. The envelope then puts the signature length after the grant length and
 * appends the armored signature. Decoding reverses this: size bounds and the exact total length
 * first, then the canonical decoder, the rules and an armor check, without verifying the
 * signature. signed_grant_digest decodes an envelope and rebuilds the message from the record, so
 * the digest depends on re-encoding.
 */
#include "attest/grant_envelope.h"

#include <blake3.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "attest/canonical_grant.h"
#include "attest/grant_rules.h"
#include "attest/namespaces.h"
#include "crypto/openssh_key.h"
#include "crypto/random.h"
#include "crypto/sshsig.h"

namespace vez::attest {
namespace {

// The explicit length of 8 keeps the trailing NUL, which construction from the literal alone would
// drop; the message and the envelope both begin with these 8 bytes.
constexpr std::string_view kGrantMagic{"VEZGRNT\0", 8};

// Appends `v` most significant byte first; for example 300 becomes 00 00 01 2C.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// Reads four bytes from `at` as big-endian, with no bounds check; the decoder confirms at least 16
// bytes before reading at offsets 8 and 12.
uint32_t be32_at(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::span<const unsigned char> as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

Result<std::string> encode_signed_grant_message(const GrantRecord& record) {
  VEZ_TRY(validate_grant_rules(record.grant));
  VEZ_TRY(
      validate_filter_policy(record.constraints.filters, record.grant.operation.mutation_scopes));
  VEZ_TRY(std::string canonical, encode_canonical_grant(record));
  // This bound also makes the uint32_t cast of the size below exact.
  if (canonical.size() > kMaxCanonicalGrantBytes) {
    return fail(fmt::format("canonical grant exceeds {} bytes", kMaxCanonicalGrantBytes));
  }
  std::string message(kGrantMagic);
  // The signed message carries only the grant length; the signature length exists only in the
  // envelope.
  put_be32(message, static_cast<uint32_t>(canonical.size()));
  message += canonical;
  return message;
}

Result<std::string> sign_restricted_grant(GrantRecord record,
                                          const crypto::OpenSshPrivateKey& key) {
  if (key.encrypted) return fail("cannot sign a grant with an encrypted enrollment key");
  normalize_filter_policy(record.constraints.filters);
  VEZ_TRY(
      validate_filter_policy(record.constraints.filters, record.grant.operation.mutation_scopes));
  VEZ_TRY(std::string message, encode_signed_grant_message(record));
  // The key type is checked only after the rules and the encoding, so their refusals are reported
  // first.
  if (!key.ed25519) {
    return fail(Error(fmt::format("unsupported enrollment key type {}", key.public_key.algorithm))
                    .context("sign restricted transfer grant"));
  }
  const std::string blob = crypto::sign_sshsig(*key.ed25519, GRANT_SIGNATURE_NAMESPACE,
                                               as_bytes(message), crypto::SshSigHash::kSha256);
  const std::string armor = crypto::armor_sshsig(blob);
  VEZ_TRY(validate_grant_rules(record.grant));
  VEZ_TRY(crypto::check_sshsig_armor(armor));
  VEZ_TRY(std::string canonical, encode_canonical_grant(record));
  std::string envelope(kGrantMagic);
  // 16 is the 8-byte magic plus two 4-byte lengths.
  envelope.reserve(16 + canonical.size() + armor.size());
  put_be32(envelope, static_cast<uint32_t>(canonical.size()));
  put_be32(envelope, static_cast<uint32_t>(armor.size()));
  envelope += canonical;
  envelope += armor;
  return envelope;
}

Result<DecodedGrantEnvelope> decode_signed_grant_envelope(std::string_view envelope) {
  if (envelope.size() > kMaxGrantEnvelopeBytes) {
    return fail("signed grant envelope exceeds size limit");
  }
  if (envelope.size() < 16 || envelope.substr(0, 8) != kGrantMagic) {
    return fail("not a VEZ signed grant envelope");
  }
  const uint32_t l = be32_at(envelope, 8);
  const uint32_t s = be32_at(envelope, 12);
  if (l == 0 || l > kMaxCanonicalGrantBytes) {
    return fail("signed grant length is outside the supported range");
  }
  if (s == 0 || s > kMaxGrantSignatureBytes) {
    return fail("SSHSIG length is outside the supported range");
  }
  // With l at most 32,768 and s at most 16,384 the sum cannot overflow; equality refuses both
  // trailing and missing bytes.
  if (envelope.size() != 16 + static_cast<size_t>(l) + s) {
    return fail("signed grant envelope length is noncanonical");
  }
  VEZ_TRY(GrantRecord record, decode_canonical_grant(envelope.substr(16, l)));
  VEZ_TRY(validate_grant_rules(record.grant));
  VEZ_TRY(
      validate_filter_policy(record.constraints.filters, record.grant.operation.mutation_scopes));
  VEZ_TRY(validate_receipt_policy(record.constraints.receipt_policy));
  std::string signature(envelope.substr(16 + l, s));
  VEZ_TRY(crypto::check_sshsig_armor(signature));
  return DecodedGrantEnvelope{std::move(record), std::move(signature)};
}

// The length is framed as 8 big-endian bytes; a 100-byte message adds 00 00 00 00 00 00 00 64
// before the message.
Digest32 grant_transcript_digest(std::string_view signed_message) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, GRANT_TRANSCRIPT_DOMAIN.data(), GRANT_TRANSCRIPT_DOMAIN.size());
  unsigned char len[8];
  const uint64_t n = signed_message.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
  blake3_hasher_update(&h, len, sizeof len);
  blake3_hasher_update(&h, signed_message.data(), signed_message.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Result<Digest32> signed_grant_digest(std::string_view envelope) {
  VEZ_TRY(DecodedGrantEnvelope decoded, decode_signed_grant_envelope(envelope));
  // The message is rebuilt from the decoded record, not sliced out of the envelope.
  VEZ_TRY(std::string message, encode_signed_grant_message(decoded.record));
  return grant_transcript_digest(message);
}

Result<RequestId> generate_signed_request_id(int64_t issued_at) {
  if (issued_at < 0) return fail("request ID issue time before epoch");
  RequestId id{};
  const uint64_t t = static_cast<uint64_t>(issued_at);
  // The issue time fills bytes 0..7 big-endian, so an issued_at of 1 gives 00 00 00 00 00 00 00
  // 01.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(t >> (56 - 8 * i));
  if (::getentropy(id.data() + 8, 24) != 0) return fail_last_os("generate signed-request ID");
  return id;
}

Status check_signed_request_id_nonzero(const RequestId& id) {
  if (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; })) {
    return fail("request ID must be random and nonzero");
  }
  return {};
}

EnrollmentId generate_uuid_v4() {
  EnrollmentId id;
  crypto::random_bytes(id);
  // This sets the version nibble to 4 and byte 8's top bits to 10, so is_rfc4122_uuid accepts the
  // result.
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

Status build_named_destination_local_grant(const CopyOperation& copy,
                                           GrantConstraints constraints) {
  GrantRecord record;
  TransferGrant& g = record.grant;
  g.enrollment_id = generate_uuid_v4();
  g.target_login = "return";
  g.signer = "return";
  // Bytes 0..7 stay zero from value-initialisation; the 24 random bytes are what make the ID pass
  // the nonzero rule.
  if (::getentropy(g.request_id.data() + 8, 24) != 0) {
    return fail_last_os("generate signed-request ID");
  }
  g.issued_at = 0;
  g.not_before = 0;
  // These times pass the rules: a start window of 60 seconds from not_before, and a finish 3,600
  // seconds after issue.
  g.start_by = 60;
  g.finish_by = 3'600;
  g.operation = copy;
  record.constraints = std::move(constraints);
  normalize_filter_policy(record.constraints.filters);
  // The encoded message is discarded; only whether encoding succeeds matters.
  VEZ_TRY(encode_signed_grant_message(record));
  return {};
}

}  // namespace vez::attest
