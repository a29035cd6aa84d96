// Verification of SSH signatures of every key kind a constrained agent
// accepts: Ed25519, ECDSA on nistp256/384/521, RSA with SHA-2 and the two
// security-key forms. Keys and signatures come in their SSH wire form (the
// public key blob; the signature blob "string algorithm, string signature"
// with the security-key trailer of flags byte and u32 counter).
//
// Callers check the wire structure first; these functions still refuse any
// blob whose fields do not decode exactly. RSA with SHA-1 ("ssh-rsa") and DSA
// never verify. Every function is pure and may run on any thread.
#pragma once

#include <string_view>

namespace vez::crypto {

// True when `signature_blob` is a valid signature of `data` by the key of
// `public_key_blob`, and the signature algorithm belongs to that key kind.
bool ssh_signature_verifies(std::string_view public_key_blob, std::string_view signature_blob,
                            std::string_view data);

// The bits of an RSA modulus given as an SSH mpint's bytes: 8 times its
// length after dropping one leading zero byte, minus the leading zero bits of
// the first remaining byte. 0 for an empty modulus or one whose first byte
// has its top bit set (a negative mpint).
unsigned long long ssh_rsa_modulus_bits(std::string_view modulus);

}  // namespace vez::crypto
