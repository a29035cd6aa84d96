#include "crypto/ssh_verify.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>
#include <string>

#include "crypto/signature.h"
#include "crypto/ssh_wire.h"

namespace vez::crypto {
// A named namespace: the unity build puts this file beside others with
// their own deleters and helpers.
namespace ssh_verify_detail {

using ssh_wire::as_bytes;
using ssh_wire::Reader;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A positive SSH mpint: no needless leading zero, no sign bit set.
std::optional<std::string_view> positive_mpint(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (static_cast<unsigned char>(v[0]) & 0x80) return std::nullopt;
  if (v[0] == 0) {
    if (v.size() == 1 || !(static_cast<unsigned char>(v[1]) & 0x80)) return std::nullopt;
    v.remove_prefix(1);
  }
  return v;
}

Pkey pkey_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return Pkey(out);
}

Pkey rsa_key(std::string_view e, std::string_view n) {
  auto pe = positive_mpint(e);
  auto pn = positive_mpint(n);
  if (!pe || !pn) return nullptr;
  Bn be(BN_bin2bn(as_bytes(*pe).data(), static_cast<int>(pe->size()), nullptr));
  Bn bn(BN_bin2bn(as_bytes(*pn).data(), static_cast<int>(pn->size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!be || !bn || !bld) return nullptr;
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return nullptr;
  }
  return pkey_from_params("RSA", bld.get());
}

struct Curve {
  std::string_view ssh_name;  // "nistp256"
  const char* group;          // OpenSSL's name
  const EVP_MD* (*md)();
};

std::optional<Curve> curve_of(std::string_view key_type) {
  if (key_type == "ecdsa-sha2-nistp256" || key_type == "sk-ecdsa-sha2-nistp256@openssh.com")
    return Curve{"nistp256", "prime256v1", EVP_sha256};
  if (key_type == "ecdsa-sha2-nistp384") return Curve{"nistp384", "secp384r1", EVP_sha384};
  if (key_type == "ecdsa-sha2-nistp521") return Curve{"nistp521", "secp521r1", EVP_sha512};
  return std::nullopt;
}

Pkey ec_key(const Curve& curve, std::string_view point) {
  if (point.empty() || point[0] != 0x04) return nullptr;  // uncompressed points only
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return nullptr;
  }
  return pkey_from_params("EC", bld.get());
}

bool digest_verify(EVP_PKEY* key, const EVP_MD* md, std::string_view signature,
                   std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), as_bytes(signature).data(), signature.size(),
                          as_bytes(data).data(), data.size()) == 1;
}

// The DER form of an SSH ECDSA signature (string holding mpint r, mpint s).
std::optional<std::string> ecdsa_der(std::string_view ssh_signature) {
  Reader r(ssh_signature);
  auto vr = r.string();
  auto vs = r.string();
  if (!vr || !vs || !r.done()) return std::nullopt;
  auto pr = positive_mpint(*vr);
  auto ps = positive_mpint(*vs);
  if (!pr || !ps) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(as_bytes(*pr).data(), static_cast<int>(pr->size()), nullptr);
  BIGNUM* bs = BN_bin2bn(as_bytes(*ps).data(), static_cast<int>(ps->size()), nullptr);
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool ed25519_ok(std::string_view key, std::string_view signature, std::string_view data) {
  if (key.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes)
    return false;
  return ed25519_verify_strict(
      std::span<const unsigned char, kEd25519SignatureBytes>(as_bytes(signature).data(),
                                                             kEd25519SignatureBytes),
      as_bytes(data),
      std::span<const unsigned char, kEd25519PublicKeyBytes>(as_bytes(key).data(),
                                                             kEd25519PublicKeyBytes));
}

unsigned long long rsa_modulus_bits(std::string_view modulus) {
  if (modulus.empty() || (static_cast<unsigned char>(modulus[0]) & 0x80)) return 0;
  if (modulus[0] == 0) modulus.remove_prefix(1);
  if (modulus.empty()) return 0;
  unsigned long long bits = 8ULL * modulus.size();
  unsigned char first = static_cast<unsigned char>(modulus[0]);
  for (unsigned char mask = 0x80; mask != 0 && !(first & mask); mask >>= 1) --bits;
  return bits;
}

bool verifies(std::string_view public_key_blob, std::string_view signature_blob,
              std::string_view data) {
  Reader key(public_key_blob);
  Reader sig(signature_blob);
  auto type = key.string();
  auto algorithm = sig.string();
  auto raw = sig.string();
  if (!type || !algorithm || !raw) return false;

  if (*type == "ssh-ed25519") {
    auto pk = key.string();
    if (!pk || !key.done() || *algorithm != "ssh-ed25519" || !sig.done()) return false;
    return ed25519_ok(*pk, *raw, data);
  }
  if (*type == "sk-ssh-ed25519@openssh.com") {
    auto pk = key.string();
    auto application = key.string();
    auto trailer = sig.raw(5);
    if (!pk || !application || !key.done() || *algorithm != *type || !trailer || !sig.done())
      return false;
    std::string message = sha256(*application);
    message.append(*trailer);
    message.append(sha256(data));
    return ed25519_ok(*pk, *raw, message);
  }
  if (*type == "ssh-rsa") {
    auto e = key.string();
    auto n = key.string();
    if (!e || !n || !key.done() || !sig.done()) return false;
    const EVP_MD* md = nullptr;
    if (*algorithm == "rsa-sha2-256") md = EVP_sha256();
    if (*algorithm == "rsa-sha2-512") md = EVP_sha512();
    if (md == nullptr) return false;  // SHA-1 and anything else
    Pkey pkey = rsa_key(*e, *n);
    if (!pkey) return false;
    // OpenSSH may drop leading zero bytes of the signature; RSA wants the
    // modulus length.
    size_t width = static_cast<size_t>(EVP_PKEY_get_size(pkey.get()));
    if (raw->size() > width) return false;
    std::string padded(width - raw->size(), '\0');
    padded.append(*raw);
    return digest_verify(pkey.get(), md, padded, data);
  }
  if (auto curve = curve_of(*type)) {
    auto curve_name = key.string();
    auto point = key.string();
    if (!curve_name || !point || *curve_name != curve->ssh_name || *algorithm != *type)
      return false;
    auto der = ecdsa_der(*raw);
    if (!der) return false;
    std::string message(data);
    if (type->starts_with("sk-")) {
      auto application = key.string();
      auto trailer = sig.raw(5);
      if (!application || !trailer) return false;
      message = sha256(*application);
      message.append(*trailer);
      message.append(sha256(data));
    }
    if (!key.done() || !sig.done()) return false;
    Pkey pkey = ec_key(*curve, *point);
    if (!pkey) return false;
    return digest_verify(pkey.get(), curve->md(), *der, message);
  }
  return false;
}

}  // namespace ssh_verify_detail

unsigned long long ssh_rsa_modulus_bits(std::string_view modulus) {
  return ssh_verify_detail::rsa_modulus_bits(modulus);
}

bool ssh_signature_verifies(std::string_view public_key_blob, std::string_view signature_blob,
                            std::string_view data) {
  return ssh_verify_detail::verifies(public_key_blob, signature_blob, data);
}

}  // namespace vez::crypto
