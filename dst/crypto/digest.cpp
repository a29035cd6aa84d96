/*
 * Wraps OpenSSL's EVP digest interface for SHA-256 and MD5. A MessageDigest owns one EVP_MD_CTX
 * that is set up in its constructor, fed by update, and read out once by finish; digest_once
 * chains the three. Every library failure aborts the process instead of returning an error.
 */
#include "crypto/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace vez::crypto {
namespace {

// Any kind other than kSha256 maps to MD5; digest_size makes the same split, giving 32 and 16
// bytes.
const EVP_MD* md_for(DigestKind kind) {
  return kind == DigestKind::kSha256 ? EVP_sha256() : EVP_md5();
}

}  // namespace

// The context sits behind a unique_ptr so the header needs no OpenSSL types, and the State
// destructor frees it with the owner.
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
  // Empty input returns before reaching the library.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

void MessageDigest::finish(std::span<unsigned char> out) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // `out` must hold at least the digest length (32 for SHA-256, 16 for MD5), or the process
  // aborts; bytes past that length are left as they were.
  if (EVP_DigestFinal_ex(state_->ctx, buf, &len) != 1 || out.size() < len) std::abort();
  for (unsigned int i = 0; i < len; ++i) out[i] = buf[i];
}

void digest_once(DigestKind kind, std::span<const unsigned char> bytes,
                 std::span<unsigned char> out) {
  MessageDigest d(kind);
  d.update(bytes);
  d.finish(out);
}

}  // namespace vez::crypto
