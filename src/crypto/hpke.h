// HPKE (RFC 9180) in base mode with one suite: DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256 and ChaCha20-Poly1305. A sender context seals messages to a
// recipient's X25519 public key, a receiver context opens them in the same
// order; the n-th message of a context uses the n-th nonce.
//
// Built from OpenSSL's EVP primitives (X25519, HKDF, ChaCha20-Poly1305),
// since the libraries at hand have no HPKE of their own. An all-zero
// X25519 output (a low-order peer key) is refused. A context has one owner
// and is not for concurrent use; secrets are wiped when it goes away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez::crypto {

inline constexpr size_t kHpkeKeyBytes = 32;  // X25519 keys and encapsulated keys
inline constexpr size_t kHpkeTagBytes = 16;

using X25519Key = std::array<uint8_t, kHpkeKeyBytes>;

struct X25519KeyPair {
  X25519Key private_key{};
  X25519Key public_key{};
};

// DeriveKeyPair of the KEM from input keying material (at least 32 bytes).
X25519KeyPair hpke_derive_key_pair(std::span<const uint8_t> ikm);
// A key pair from 32 fresh random bytes, which are wiped afterwards.
X25519KeyPair hpke_generate_key_pair();
// The public key of a private key: "invalid X25519 private key".
Result<X25519Key> x25519_public_key(const X25519Key& private_key);

// The secrets of one context, for tests that hold them to known values.
struct HpkeSecrets {
  std::array<uint8_t, 32> shared_secret{};
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> base_nonce{};
  std::array<uint8_t, 32> exporter_secret{};
};

class HpkeContext {
 public:
  HpkeContext(HpkeContext&&) noexcept = default;
  HpkeContext& operator=(HpkeContext&&) noexcept = default;
  ~HpkeContext();

  // The encapsulated key a sender context made (the ephemeral public key).
  const X25519Key& encapsulated_key() const { return enc_; }
  const HpkeSecrets& secrets() const { return secrets_; }
  uint64_t sequence() const { return seq_; }

  // Seals `plaintext` with `aad` under the next nonce: ciphertext then tag.
  // "HPKE message limit reached" when the sequence is exhausted.
  Result<std::string> seal(std::span<const uint8_t> aad, std::string_view plaintext);
  // Opens the next message; a failed open does not advance the sequence:
  // "HPKE message failed authentication".
  Result<std::string> open(std::span<const uint8_t> aad, std::string_view ciphertext);

 private:
  friend Result<HpkeContext> hpke_setup_sender(const X25519Key&, std::span<const uint8_t>,
                                               const X25519KeyPair&);
  friend Result<HpkeContext> hpke_setup_receiver(std::span<const uint8_t>, const X25519Key&,
                                                 std::span<const uint8_t>);
  HpkeContext() = default;
  std::array<uint8_t, 12> nonce() const;

  X25519Key enc_{};
  HpkeSecrets secrets_;
  uint64_t seq_ = 0;
};

// The sender's context for `recipient` with the ephemeral key pair
// `ephemeral` (normally hpke_generate_key_pair()): "invalid HPKE recipient
// public key", "HPKE key agreement produced an all-zero secret".
Result<HpkeContext> hpke_setup_sender(const X25519Key& recipient, std::span<const uint8_t> info,
                                      const X25519KeyPair& ephemeral);
// The receiver's context for the encapsulated key `enc` (32 bytes):
// "invalid HPKE encapsulated key", "invalid X25519 private key", "HPKE key
// agreement produced an all-zero secret".
Result<HpkeContext> hpke_setup_receiver(std::span<const uint8_t> enc, const X25519Key& private_key,
                                        std::span<const uint8_t> info);

}  // namespace vez::crypto
