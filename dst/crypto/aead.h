// AES-256-GCM, one direction at a time.
//
// An Aes256Gcm holds one cipher context keyed once; each call seals or opens
// one message under the 12-byte nonce it is given, without associated data.
// A sealing object never opens and an opening object never seals. Not safe
// for concurrent use; move it to the thread that uses it.
#pragma once

#include <cstddef>
#include <span>

namespace vez::crypto {

inline constexpr size_t kAes256GcmKeyBytes = 32;
inline constexpr size_t kAes256GcmNonceBytes = 12;
inline constexpr size_t kAes256GcmTagBytes = 16;

class Aes256Gcm {
 public:
  enum class Direction : unsigned char { kSeal, kOpen };

  // Keys a new context. A failure of the library here cannot happen in a
  // correct program and ends the process.
  Aes256Gcm(std::span<const unsigned char, kAes256GcmKeyBytes> key, Direction direction);
  ~Aes256Gcm();
  Aes256Gcm(Aes256Gcm&& other) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&& other) noexcept;
  Aes256Gcm(const Aes256Gcm&) = delete;
  Aes256Gcm& operator=(const Aes256Gcm&) = delete;

  Direction direction() const { return direction_; }

  // Encrypts `data` in place and writes the tag. Ends the process if the
  // library fails.
  void seal(std::span<const unsigned char, kAes256GcmNonceBytes> nonce,
            std::span<unsigned char> data, std::span<unsigned char, kAes256GcmTagBytes> tag);

  // Decrypts `data` in place and checks the tag. On a mismatch returns false
  // and leaves `data` zeroed, so no unauthenticated plaintext survives.
  [[nodiscard]] bool open(std::span<const unsigned char, kAes256GcmNonceBytes> nonce,
                          std::span<unsigned char> data,
                          std::span<const unsigned char, kAes256GcmTagBytes> tag);

 private:
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX
  Direction direction_ = Direction::kSeal;
};

// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe(std::span<unsigned char> bytes);

}  // namespace vez::crypto
