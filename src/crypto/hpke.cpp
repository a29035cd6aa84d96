// RFC 9180, section by section: LabeledExtract and LabeledExpand prefix
// every HKDF input with "HPKE-v1" and the suite identifier (the KEM's own
// for the KEM steps); DeriveKeyPair, Encap and Decap are those of DHKEM
// over X25519; KeySchedule in mode_base has an empty PSK and PSK ID; the
// nonce of message n is base_nonce XOR n, big-endian, in 12 bytes.
#include "crypto/hpke.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "crypto/random.h"

namespace vez::crypto {
namespace {

// Each identifier goes big-endian, two bytes apiece, into the suite strings: kem_suite uses only
// the KEM's, and hpke_suite uses all three. Changing any one of them changes every derived key.
constexpr uint16_t kKemId = 0x0020;
constexpr uint16_t kKdfId = 0x0001;
constexpr uint16_t kAeadId = 0x0003;

// Reserved for library calls that fail only on setup or memory errors; a bad peer key or a failed
// tag check returns an error instead.
[[noreturn]] void hpke_fatal(const char* what) {
  std::fprintf(stderr, "vez: fatal: HPKE %s failed\n", what);
  std::abort();
}

using Bytes = std::basic_string<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// "KEM" followed by 0x00 0x20: five bytes.
Bytes kem_suite() {
  Bytes s = bytes_of(std::string_view("KEM"));
  put_u16(s, kKemId);
  return s;
}

// "HPKE" followed by the three two-byte identifiers: ten bytes.
Bytes hpke_suite() {
  Bytes s = bytes_of(std::string_view("HPKE"));
  put_u16(s, kKemId);
  put_u16(s, kKdfId);
  put_u16(s, kAeadId);
  return s;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The mode chooses the meaning of the two spans: for extract they are the salt and the input
// keying material, and for expand they are the PRK and the info.
Bytes hkdf(int mode, std::span<const uint8_t> salt_or_prk, std::span<const uint8_t> ikm_or_info,
           size_t length) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), mode) != 1) {
    hpke_fatal("HKDF set-up");
  }
  static const uint8_t empty = 0;
  // An extract always asks for 32 bytes, the SHA-256 output size, from its callers.
  if (mode == EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) {
    // An empty salt is as good as HashLen zero bytes; OpenSSL wants a
    // pointer either way.
    if (EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt_or_prk.empty() ? &empty : salt_or_prk.data(),
                                    static_cast<int>(salt_or_prk.size())) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm_or_info.empty() ? &empty : ikm_or_info.data(),
                                   static_cast<int>(ikm_or_info.size())) != 1) {
      hpke_fatal("HKDF extract input");
    }
  } else {
    // The expand path passes data() without an empty-span guard; every caller here passes a
    // non-empty PRK and a labeled info that is at least two bytes long.
    if (EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), salt_or_prk.data(),
                                   static_cast<int>(salt_or_prk.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), ikm_or_info.data(),
                                    static_cast<int>(ikm_or_info.size())) != 1) {
      hpke_fatal("HKDF expand input");
    }
  }
  Bytes out(length, 0);
  size_t out_len = length;
  // Any length other than the requested one is fatal, so callers can always rely on getting
  // exactly `length` bytes.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &out_len) != 1 || out_len != length) {
    hpke_fatal("HKDF");
  }
  return out;
}

Bytes labeled_extract(const Bytes& suite, std::span<const uint8_t> salt, std::string_view label,
                      std::span<const uint8_t> ikm) {
  Bytes input = bytes_of(std::string_view("HPKE-v1"));
  input += suite;
  input += bytes_of(label);
  input += bytes_of(ikm);
  Bytes prk = hkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, salt, input, 32);
  // The input holds a copy of the keying material, such as the DH output, so it is wiped here. The
  // returned PRK is wiped by the caller.
  sodium_memzero(input.data(), input.size());
  return prk;
}

Bytes labeled_expand(const Bytes& suite, std::span<const uint8_t> prk, std::string_view label,
                     std::span<const uint8_t> info, size_t length) {
  Bytes labeled;
  // The first two bytes give the requested length, so a 32-byte key begins with 0x00 0x20 and a
  // 12-byte nonce with 0x00 0x0C.
  put_u16(labeled, static_cast<uint16_t>(length));
  labeled += bytes_of(std::string_view("HPKE-v1"));
  labeled += suite;
  labeled += bytes_of(label);
  labeled += bytes_of(info);
  return hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, prk, labeled, length);
}

Pkey x25519_private(const X25519Key& sk) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size()));
}
Pkey x25519_public(std::span<const uint8_t> pk) {
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pk.data(), pk.size()));
}

// DH(sk, pk), refusing the all-zero output.
Result<X25519Key> dh(const X25519Key& sk, std::span<const uint8_t> pk, const char* bad_peer) {
  Pkey mine = x25519_private(sk);
  if (!mine) return fail("invalid X25519 private key");
  Pkey peer = x25519_public(pk);
  if (!peer) return fail(bad_peer);
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  X25519Key out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size() ||
      std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) {
    // Every failure, including an invalid context, returns this one message.
    return fail("HPKE key agreement produced an all-zero secret");
  }
  return out;
}

// Reads the first 32 bytes, so its input must be at least that long; every caller passes a 32-byte
// expansion.
std::array<uint8_t, 32> to32(const Bytes& b) {
  std::array<uint8_t, 32> out{};
  std::copy_n(b.begin(), 32, out.begin());
  return out;
}

// ExtractAndExpand, then KeySchedule in mode_base.
HpkeSecrets schedule(const X25519Key& dh_value, std::span<const uint8_t> kem_context,
                     std::span<const uint8_t> info) {
  // The shared secret is derived under the KEM-only suite; everything after it is derived under
  // the full suite.
  const Bytes kem = kem_suite();
  const Bytes suite = hpke_suite();
  HpkeSecrets s;
  Bytes eae_prk = labeled_extract(kem, {}, "eae_prk", dh_value);
  s.shared_secret = to32(labeled_expand(kem, eae_prk, "shared_secret", kem_context, 32));
  const Bytes psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
  const Bytes info_hash = labeled_extract(suite, {}, "info_hash", info);
  // mode_base (0), then the two 32-byte hashes: a 65-byte key-schedule context.
  Bytes context{0};  // mode_base
  context += psk_id_hash;
  context += info_hash;
  // The PSK is empty here, so the shared secret serves as the salt and the input keying material
  // is empty.
  Bytes secret = labeled_extract(suite, s.shared_secret, "secret", {});
  s.key = to32(labeled_expand(suite, secret, "key", context, 32));
  const Bytes nonce = labeled_expand(suite, secret, "base_nonce", context, 12);
  std::copy_n(nonce.begin(), 12, s.base_nonce.begin());
  s.exporter_secret = to32(labeled_expand(suite, secret, "exp", context, 32));
  sodium_memzero(eae_prk.data(), eae_prk.size());
  sodium_memzero(secret.data(), secret.size());
  return s;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

X25519KeyPair hpke_derive_key_pair(std::span<const uint8_t> ikm) {
  const Bytes kem = kem_suite();
  Bytes dkp_prk = labeled_extract(kem, {}, "dkp_prk", ikm);
  // The 32 expanded bytes are used directly as the X25519 private key; the public key is then
  // computed from them.
  Bytes sk = labeled_expand(kem, dkp_prk, "sk", {}, 32);
  X25519KeyPair pair;
  std::copy_n(sk.begin(), 32, pair.private_key.begin());
  sodium_memzero(dkp_prk.data(), dkp_prk.size());
  sodium_memzero(sk.data(), sk.size());
  auto pk = x25519_public_key(pair.private_key);
  // A failure is fatal, since a derived private key should always be accepted.
  if (!pk) hpke_fatal("key derivation");
  pair.public_key = *pk;
  return pair;
}

X25519KeyPair hpke_generate_key_pair() {
  std::array<uint8_t, 32> ikm;
  random_bytes(ikm);
  X25519KeyPair pair = hpke_derive_key_pair(ikm);
  sodium_memzero(ikm.data(), ikm.size());
  return pair;
}

Result<X25519Key> x25519_public_key(const X25519Key& private_key) {
  Pkey key = x25519_private(private_key);
  if (!key) return fail("invalid X25519 private key");
  X25519Key pk{};
  size_t len = pk.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pk.data(), &len) != 1 || len != pk.size()) {
    return fail("invalid X25519 private key");
  }
  return pk;
}

// Wipes the key, the nonce and the exporter secret when the context ends.
HpkeContext::~HpkeContext() { sodium_memzero(&secrets_, sizeof secrets_); }

std::array<uint8_t, 12> HpkeContext::nonce() const {
  std::array<uint8_t, 12> n = secrets_.base_nonce;
  // XORs the sequence number, big-endian, into the last 8 of the 12 bytes. Example: a seq_ of
  // 0x0102 flips n[11] by 0x02 and n[10] by 0x01, and leaves the first 4 bytes as base_nonce.
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Result<std::string> HpkeContext::seal(std::span<const uint8_t> aad, std::string_view plaintext) {
  // Refuses the last sequence value, so the counter can never wrap and reuse a nonce.
  if (seq_ == UINT64_MAX) return fail("HPKE message limit reached");
  const auto n = nonce();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // The output is the ciphertext, which has the same length as the plaintext, followed by the tag.
  std::string out(plaintext.size() + kHpkeTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, secrets_.key.data(),
                         n.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), o, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kHpkeTagBytes, o + plaintext.size()) !=
          1) {
    hpke_fatal("seal");
  }
  // Advanced only after a successful seal, so every message gets its own nonce.
  ++seq_;
  return out;
}

Result<std::string> HpkeContext::open(std::span<const uint8_t> aad, std::string_view ciphertext) {
  // Input too short to hold a tag is rejected as a failed authentication and does not advance the
  // counter.
  if (ciphertext.size() < kHpkeTagBytes) return fail("HPKE message failed authentication");
  if (seq_ == UINT64_MAX) return fail("HPKE message limit reached");
  const auto n = nonce();
  const size_t body = ciphertext.size() - kHpkeTagBytes;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(body, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  unsigned char tag[kHpkeTagBytes];
  // The tag is taken from the last kHpkeTagBytes bytes; everything before them is decrypted.
  std::copy_n(reinterpret_cast<const unsigned char*>(ciphertext.data()) + body, kHpkeTagBytes, tag);
  int len = 0, tail = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, secrets_.key.data(),
                         n.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), o, &len,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kHpkeTagBytes, tag) != 1) {
    hpke_fatal("open");
  }
  // The tag is checked only here; on failure the unverified plaintext is wiped and seq_ stays
  // unchanged, so the next message is still opened with the expected nonce.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &tail) != 1) {
    sodium_memzero(out.data(), out.size());
    return fail("HPKE message failed authentication");
  }
  ++seq_;
  return out;
}

Result<HpkeContext> hpke_setup_sender(const X25519Key& recipient, std::span<const uint8_t> info,
                                      const X25519KeyPair& ephemeral) {
  // The caller supplies the ephemeral pair, and its public key becomes enc.
  VEZ_TRY(X25519Key shared,
          dh(ephemeral.private_key, recipient, "invalid HPKE recipient public key"));
  // kem_context is enc followed by the recipient's public key; the receiver builds the same 64
  // bytes from its side.
  Bytes kem_context = bytes_of(std::span<const uint8_t>(ephemeral.public_key));
  kem_context += bytes_of(std::span<const uint8_t>(recipient));
  HpkeContext ctx;
  ctx.enc_ = ephemeral.public_key;
  ctx.secrets_ = schedule(shared, kem_context, info);
  sodium_memzero(shared.data(), shared.size());
  return ctx;
}

Result<HpkeContext> hpke_setup_receiver(std::span<const uint8_t> enc, const X25519Key& private_key,
                                        std::span<const uint8_t> info) {
  // The size is checked before the key agreement, so a wrong-length enc gets this message and not
  // the one from key parsing.
  if (enc.size() != kHpkeKeyBytes) return fail("invalid HPKE encapsulated key");
  VEZ_TRY(X25519Key shared, dh(private_key, enc, "invalid HPKE encapsulated key"));
  // The receiver recomputes its own public key from the private key, so kem_context matches what
  // the sender built.
  VEZ_TRY(X25519Key mine, x25519_public_key(private_key));
  Bytes kem_context = bytes_of(enc);
  kem_context += bytes_of(std::span<const uint8_t>(mine));
  HpkeContext ctx;
  std::copy(enc.begin(), enc.end(), ctx.enc_.begin());
  ctx.secrets_ = schedule(shared, kem_context, info);
  sodium_memzero(shared.data(), shared.size());
  return ctx;
}

}  // namespace vez::crypto
