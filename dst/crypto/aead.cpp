// AES-256-GCM through OpenSSL's EVP interface. The key schedule is set up
// once per context; each message only re-initialises the nonce, which keeps
// the per-record cost at the GHASH and CTR work itself.
#include "crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vez::crypto {
namespace {

// Prints one line naming the failed step and aborts, so a caller never sees a half-finished seal
// or open; misuse such as a wrong direction ends the same way.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "vez: fatal: AES-256-GCM %s failed\n", what);
  std::abort();
}

// ctx_ is kept as void* so the header needs no OpenSSL include; this restores its type.
EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

}  // namespace

Aes256Gcm::Aes256Gcm(std::span<const unsigned char, kAes256GcmKeyBytes> key, Direction direction)
    : direction_(direction) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) fatal("context");
  // The key is loaded here with a null IV, and the context is bound to one direction for good;
  // seal and open then re-initialise only the nonce.
  const int ok = direction == Direction::kSeal
                     ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                     : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1) fatal("key set-up");
  ctx_ = ctx;
}

Aes256Gcm::~Aes256Gcm() {
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(as_ctx(ctx_));
}

// The moved-from object keeps a null ctx_, so its destructor frees nothing and any seal or open on
// it ends in fatal.
Aes256Gcm::Aes256Gcm(Aes256Gcm&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), direction_(other.direction_) {}

Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&& other) noexcept {
  // Without this check a self-move would free the context and then take the freed pointer back.
  if (this != &other) {
    if (ctx_ != nullptr) EVP_CIPHER_CTX_free(as_ctx(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
    direction_ = other.direction_;
  }
  return *this;
}

void Aes256Gcm::seal(std::span<const unsigned char, kAes256GcmNonceBytes> nonce,
                     std::span<unsigned char> data,
                     std::span<unsigned char, kAes256GcmTagBytes> tag) {
  EVP_CIPHER_CTX* ctx = as_ctx(ctx_);
  // EVP lengths are int, so a larger buffer could not pass through the cast below.
  if (ctx == nullptr || direction_ != Direction::kSeal || data.size() > INT_MAX) fatal("seal");
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) fatal("nonce set-up");
  int len = 0;
  // Encrypts in place (same input and output pointer); empty data skips Update, but Final still
  // runs so the tag covers the empty message.
  if (!data.empty() &&
      EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
    fatal("encrypt");
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, data.data() + len, &tail) != 1) fatal("encrypt");
  // The tag exists only once Final has run, so it is fetched last.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    fatal("tag");
}

bool Aes256Gcm::open(std::span<const unsigned char, kAes256GcmNonceBytes> nonce,
                     std::span<unsigned char> data,
                     std::span<const unsigned char, kAes256GcmTagBytes> tag) {
  EVP_CIPHER_CTX* ctx = as_ctx(ctx_);
  if (ctx == nullptr || direction_ != Direction::kOpen || data.size() > INT_MAX) fatal("open");
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) fatal("nonce set-up");
  // The ctrl call takes a non-const pointer, so the const tag is copied into a local buffer first.
  unsigned char expected[kAes256GcmTagBytes];
  std::copy(tag.begin(), tag.end(), expected);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof expected), expected) !=
      1)
    fatal("tag");
  int len = 0;
  if (!data.empty() &&
      EVP_DecryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
    wipe(data);
    return false;
  }
  int tail = 0;
  // A non-1 result here is the tag mismatch, which is an expected outcome and answered with false
  // instead of fatal.
  if (EVP_DecryptFinal_ex(ctx, data.data() + len, &tail) != 1) {
    wipe(data);
    return false;
  }
  return true;
}

void wipe(std::span<unsigned char> bytes) {
  // OPENSSL_cleanse is used so the zeroing is not removed as a dead store.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace vez::crypto
