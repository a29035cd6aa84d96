#include "crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace vez::crypto {
namespace {

// Each digest is fetched from the provider once per process: initialising a
// context with EVP_sha256() makes libcrypto 3 look the algorithm up again
// under its global store lock, which costs more than hashing a short text
// (one destination path per planned file) and serialises threads.
const EVP_MD* fetch_once(const char* name, const EVP_MD* legacy) {
  EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  return fetched != nullptr ? fetched : legacy;  // kept until the process ends
}

const EVP_MD* md_for(DigestKind kind) {
  if (kind == DigestKind::kSha256) {
    static const EVP_MD* const sha256 = fetch_once("SHA2-256", EVP_sha256());
    return sha256;
  }
  static const EVP_MD* const md5 = fetch_once("MD5", EVP_md5());
  return md5;
}

}  // namespace

struct MessageDigest::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

size_t digest_size(DigestKind kind) { return kind == DigestKind::kSha256 ? 32 : 16; }

MessageDigest::MessageDigest(DigestKind kind) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Out of memory, or a libcrypto without these digests: nothing sensible
  // can continue.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, md_for(kind), nullptr) != 1) std::abort();
}

MessageDigest::~MessageDigest() = default;
MessageDigest::MessageDigest(MessageDigest&&) noexcept = default;
MessageDigest& MessageDigest::operator=(MessageDigest&&) noexcept = default;

void MessageDigest::update(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

void MessageDigest::finish(std::span<unsigned char> out) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, buf, &len) != 1 || out.size() < len) std::abort();
  for (unsigned int i = 0; i < len; ++i) out[i] = buf[i];
}

void digest_once(DigestKind kind, std::span<const unsigned char> bytes,
                 std::span<unsigned char> out) {
  MessageDigest d(kind);
  d.update(bytes);
  d.finish(out);
}

void hmac_sha256(std::span<const unsigned char> key, std::span<const unsigned char> message,
                 std::span<unsigned char> out) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kNone = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()),
            message.empty() ? &kNone : message.data(), message.size(), buf, &len) ||
      out.size() < len) {
    std::abort();
  }
  for (unsigned int i = 0; i < len; ++i) out[i] = buf[i];
}

}  // namespace vez::crypto
