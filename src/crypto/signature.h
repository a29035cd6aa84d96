// Ed25519 signatures (RFC 8032) in their strict form: a signature counts
// only when its S is canonical (below the group order), its R and the
// public key are not points of small order, and the verification equation
// holds. Keys and signatures are the raw 32- and 64-byte encodings.
//
// Every function is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <span>

namespace vez::crypto {

inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;
inline constexpr size_t kEd25519SeedBytes = 32;

// Whether `key` decodes as a compressed Edwards point: a y coordinate below
// 2^255 - 19 for which a matching x exists (x = 0 only with the sign bit
// clear). Small-order points decode; verification refuses them.
bool ed25519_point_decodes(std::span<const unsigned char, kEd25519PublicKeyBytes> key);

// Strict verification of `signature` over `message` under `key`.
bool ed25519_verify_strict(std::span<const unsigned char, kEd25519SignatureBytes> signature,
                           std::span<const unsigned char> message,
                           std::span<const unsigned char, kEd25519PublicKeyBytes> key);

// The public key of the key pair made from `seed`, and a signature by it.
// Used by tests and release tooling; the program itself never signs.
void ed25519_public_key_from_seed(std::span<const unsigned char, kEd25519SeedBytes> seed,
                                  std::span<unsigned char, kEd25519PublicKeyBytes> key);
void ed25519_sign(std::span<const unsigned char, kEd25519SeedBytes> seed,
                  std::span<const unsigned char> message,
                  std::span<unsigned char, kEd25519SignatureBytes> signature);

}  // namespace vez::crypto
