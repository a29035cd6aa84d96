// Verification goes to libsodium, whose crypto_sign_verify_detached already
// refuses a non-canonical S and small-order R or key. Decoding a key as a
// point is not something libsodium offers on its own (its point check also
// refuses small-order and mixed-order points), so it is done here with
// OpenSSL's big numbers: y must be canonical, and (y^2 - 1) / (d y^2 + 1)
// must be a square modulo p, which is Euler's criterion.
#include "crypto/signature.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "crypto/random.h"

namespace vez::crypto {
namespace {

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  BIGNUM* n = BN_new();
  if (n == nullptr) std::abort();
  return Bn(n);
}

// -121665/121666 mod p, the curve constant d, as a decimal text.
constexpr const char* kCurveD =
    "37095705934669439343138083508754565189542113879843219016388785533085940283555";

}  // namespace

bool ed25519_point_decodes(std::span<const unsigned char, kEd25519PublicKeyBytes> key) {
  std::array<unsigned char, kEd25519PublicKeyBytes> big{};
  for (size_t i = 0; i < big.size(); ++i) big[i] = key[big.size() - 1 - i];
  const bool sign = (big[0] & 0x80) != 0;
  big[0] &= 0x7f;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) std::abort();
  Bn p = bn(), y = bn(), d = bn(), one = bn(), y2 = bn(), u = bn(), v = bn(), vinv = bn(),
     x2 = bn(), e = bn(), r = bn();
  BIGNUM* dp = d.get();
  if (!BN_dec2bn(&dp, kCurveD)) std::abort();
  BN_set_word(p.get(), 1);
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_one(one.get());
  BN_bin2bn(big.data(), static_cast<int>(big.size()), y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (BN_mod_inverse(vinv.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(x2.get(), u.get(), vinv.get(), p.get(), ctx.get());
  if (BN_is_zero(x2.get())) return !sign;
  // Euler's criterion: x2^((p-1)/2) is 1 exactly for the non-zero squares.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(r.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(r.get());
}

bool ed25519_verify_strict(std::span<const unsigned char, kEd25519SignatureBytes> signature,
                           std::span<const unsigned char> message,
                           std::span<const unsigned char, kEd25519PublicKeyBytes> key) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

void ed25519_public_key_from_seed(std::span<const unsigned char, kEd25519SeedBytes> seed,
                                  std::span<unsigned char, kEd25519PublicKeyBytes> key) {
  ensure_sodium();
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(key.data(), secret.data(), seed.data());
  sodium_memzero(secret.data(), secret.size());
}

void ed25519_sign(std::span<const unsigned char, kEd25519SeedBytes> seed,
                  std::span<const unsigned char> message,
                  std::span<unsigned char, kEd25519SignatureBytes> signature) {
  ensure_sodium();
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(key.data(), secret.data(), seed.data());
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
  sodium_memzero(secret.data(), secret.size());
}

}  // namespace vez::crypto
