// Feeds arbitrary bytes to the grant decoders a receiver runs on what
// arrives on its command line. The first byte chooses the decoder: even
// values the canonical grant, odd ones the whole signed envelope. Whatever
// decodes must encode again to exactly the input, and an envelope that
// decodes must give the same grant and a signature that passes the armor
// check again.
#include <cstdint>
#include <string>
#include <string_view>

#include "attest/canonical_grant.h"
#include "attest/grant_envelope.h"
#include "crypto/sshsig.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vez::attest;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto record = decode_canonical_grant(input);
    if (!record) return 0;
    auto again = encode_canonical_grant(*record);
    require(again.has_value() && *again == input);
    return 0;
  }
  auto envelope = decode_signed_grant_envelope(input);
  if (!envelope) return 0;
  auto canonical = encode_canonical_grant(envelope->record);
  require(canonical.has_value());
  require(input.substr(16, canonical->size()) == *canonical);
  require(input.substr(16 + canonical->size()) == envelope->signature);
  require(vez::crypto::check_sshsig_armor(envelope->signature).has_value());
  require(encode_signed_grant_message(envelope->record).has_value());
  return 0;
}
