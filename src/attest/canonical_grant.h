// The canonical grant: the one byte string that encodes a TransferGrant and
// its GrantConstraints. Fields are written in declaration order with the
// primitives of canonical_codec.h; an optional trailing extension (a name,
// then its payload) carries a TCP congestion-control algorithm, a signed
// mapping and copy hashing, each newer extension name carrying everything
// of the older ones. The decoder encodes what it read again and refuses
// input whose bytes differ, so the bytes that were signed are the bytes
// that are enforced.
#pragma once

#include <string>
#include <string_view>

#include "attest/canonical_codec.h"
#include "attest/grant.h"
#include "base/error.h"

namespace vez::attest {

// The canonical bytes. Refusals: validate_receipt_policy's;
// "congestion-control algorithm cannot be empty", "congestion-control
// algorithm must be at most 15 bytes", "{} hash must contain exactly {}
// hexadecimal characters", "mapping authorization does not permit pruning".
// The length is not limited here.
Result<std::string> encode_canonical_grant(const GrantRecord& record);

// Decodes canonical bytes. A primitive of the fixed fields that cannot be
// read is the codec's error under "decode signed grant"; an extension name
// that cannot be read, under "decode signed grant extension"; an unreadable
// payload is the codec's error alone; "unknown signed grant extension";
// any refusal of the encoder; "signed grant uses a noncanonical encoding".
Result<GrantRecord> decode_canonical_grant(std::string_view bytes);

// A ReceiptPolicy in canonical form, as grants and receipt terminals carry
// it.
void write_receipt_policy(CanonicalWriter& w, const ReceiptPolicy& policy);
WireRead<ReceiptPolicy> read_receipt_policy(CanonicalReader& r);

}  // namespace vez::attest
