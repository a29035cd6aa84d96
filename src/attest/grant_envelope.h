// The signed grant envelope and what binds to it.
//
// Envelope, integers big-endian: "VEZGRNT\0", the canonical grant's length
// L (1..=32,768), the armored signature's length S (1..=16,384), the
// canonical grant, the armored SSHSIG signature; exactly 16 + L + S bytes.
// The signature covers the signed message: the magic, L and the canonical
// grant (12 + L bytes), in the namespace GRANT_SIGNATURE_NAMESPACE with
// SHA-256. The transcript digest, BLAKE3 over GRANT_TRANSCRIPT_DOMAIN, the
// message length (u64 BE) and the message, names the grant in receipts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "attest/grant.h"
#include "base/error.h"

namespace vez::crypto {
struct OpenSshPrivateKey;
}

namespace vez::attest {

inline constexpr size_t kMaxCanonicalGrantBytes = 32'768;
inline constexpr size_t kMaxGrantSignatureBytes = 16'384;
inline constexpr size_t kMaxGrantEnvelopeBytes =
    16 + kMaxCanonicalGrantBytes + kMaxGrantSignatureBytes;

// The grant rules, the filter policy and the canonical encoding (at most
// 32,768 bytes: "canonical grant exceeds 32768 bytes"), then magic, length
// and grant.
Result<std::string> encode_signed_grant_message(const GrantRecord& record);

// Normalises the filter policy, signs and returns the envelope bytes.
// Refusals: "cannot sign a grant with an encrypted enrollment key"; the
// rules; "sign restricted transfer grant: ..." for a key that cannot sign.
Result<std::string> sign_restricted_grant(GrantRecord record, const crypto::OpenSshPrivateKey& key);

struct DecodedGrantEnvelope {
  GrantRecord record;
  std::string signature;  // the armored SSHSIG text
};

// Checks structure, canonical form and rules, not the signature.
Result<DecodedGrantEnvelope> decode_signed_grant_envelope(std::string_view envelope);

Digest32 grant_transcript_digest(std::string_view signed_message);
// Decodes `envelope`, rebuilds its signed message and digests it.
Result<Digest32> signed_grant_digest(std::string_view envelope);

// The issue time as a u64 BE, then 24 random bytes: "request ID issue time
// before epoch"; "generate signed-request ID: {os error}".
Result<RequestId> generate_signed_request_id(int64_t issued_at);
Status check_signed_request_id_nonzero(const RequestId& id);

// 16 random bytes with the RFC 4122 version-4 and variant bits.
EnrollmentId generate_uuid_v4();

// Holds the copy and constraints of an approved named-destination request
// to every rule a signed grant must pass: a grant for a fresh enrollment
// ID, login and signer "return", a request ID of eight zero bytes and 24
// random ones, times 0, 0, 60 and 3,600, normalised filters, encoded as
// for signing. The first refusal is returned; the grant is discarded.
Status build_named_destination_local_grant(const CopyOperation& copy, GrantConstraints constraints);

}  // namespace vez::attest
