// The fixed names that bind signatures, digests and encryption contexts to
// their one purpose. Every build that must talk to another shares them;
// they are chosen once and never changed (a change makes every grant and
// receipt of an older build unverifiable).
#pragma once

#include <string_view>

namespace vez::attest {

// The SSH signature namespace of signed grants (24 bytes).
inline constexpr std::string_view GRANT_SIGNATURE_NAMESPACE = "vez-grant-v1@vez.invalid";
// The domain that opens a grant's transcript digest (35 characters and a
// zero byte).
inline constexpr std::string_view GRANT_TRANSCRIPT_DOMAIN{"vez-grant-transcript-v1@vez.invalid\0",
                                                          36};
// The SSH signature namespace of receipt terminals (26 bytes).
inline constexpr std::string_view RECEIPT_SIGNATURE_NAMESPACE = "vez-receipt-v1@vez.invalid";
// The namespace that opens a receipt's HPKE context (31 bytes).
inline constexpr std::string_view RECEIPT_HPKE_NAMESPACE = "vez-receipt-hpke-v1@vez.invalid";

static_assert(GRANT_SIGNATURE_NAMESPACE.size() == 24);
static_assert(GRANT_TRANSCRIPT_DOMAIN.size() == 36 && GRANT_TRANSCRIPT_DOMAIN.back() == '\0');
static_assert(RECEIPT_SIGNATURE_NAMESPACE.size() == 26);
static_assert(RECEIPT_HPKE_NAMESPACE.size() == 31);

}  // namespace vez::attest
