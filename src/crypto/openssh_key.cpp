// OpenSSH key formats. The private key file is PEM-like armor around one
// binary record:
//
//   "openssh-key-v1\0", string cipher, string kdf, string kdf options,
//   u32 key count, string public key blob (per key), string private part
//
// and the private part, when the cipher is "none", is two equal u32 check
// numbers, then per key the algorithm name, its fields and a comment, then
// the padding bytes 1, 2, 3 ... up to the cipher's block size (8 for
// "none"). The check numbers and the repeated public key let a reader tell
// a damaged file from a good one; this reader insists on all of it, since a
// key that signs grants must be exactly the key the user made.
#include "crypto/openssh_key.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>

#include "base/base64.h"
#include "crypto/random.h"
#include "crypto/ssh_wire.h"

namespace vez::crypto {
namespace {

constexpr std::string_view kAuthMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kKeyBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kKeyEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr size_t kNoneBlockSize = 8;

using ssh_wire::as_bytes;
using ssh_wire::as_chars;
using ssh_wire::kEd25519Name;

void sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

bool printable_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::unexpected<Error> malformed() { return fail("malformed OpenSSH private key"); }

// The base64 body between the armor lines, whitespace removed.
Result<std::string> unarmor_private_key(std::string_view text) {
  size_t begin = text.find(kKeyBegin);
  if (begin == std::string_view::npos) return fail("not an OpenSSH private key");
  size_t body = begin + kKeyBegin.size();
  size_t end = text.find(kKeyEnd, body);
  if (end == std::string_view::npos) return fail("not an OpenSSH private key");
  std::string joined;
  for (char c : text.substr(body, end - body)) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    joined.push_back(c);
  }
  auto decoded = decode_base64(joined, Base64Padding::kRequired);
  if (!decoded) return malformed();
  return std::move(*decoded);
}

// Reads the Ed25519 fields of an unencrypted private part and checks them
// against the public key of the file's header.
Result<Ed25519PrivateKey> read_ed25519_private(ssh_wire::Reader& r, const Ed25519PublicKey& pub) {
  auto pub_field = r.string();
  auto secret = r.string();
  if (!pub_field || !secret || pub_field->size() != kEd25519PublicKeyBytes ||
      secret->size() != 64) {
    return malformed();
  }
  auto seed = as_bytes(secret->substr(0, kEd25519SeedBytes));
  Ed25519PrivateKey key = Ed25519PrivateKey::from_seed(
      std::span<const unsigned char, kEd25519SeedBytes>(seed.data(), seed.size()));
  const auto& derived = key.public_key();
  if (as_chars(derived) != *pub_field || secret->substr(kEd25519SeedBytes) != *pub_field ||
      as_chars(pub) != *pub_field) {
    return fail("OpenSSH private key does not match its public key");
  }
  return key;
}

}  // namespace

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  unsigned char seed[kEd25519SeedBytes];
  random_bytes(seed);
  Ed25519PrivateKey key = from_seed(seed);
  sodium_memzero(seed, sizeof seed);
  return key;
}

Ed25519PrivateKey Ed25519PrivateKey::from_seed(
    std::span<const unsigned char, kEd25519SeedBytes> seed) {
  sodium_ready();
  Ed25519PrivateKey key;
  crypto_sign_ed25519_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
  return key;
}

Ed25519PrivateKey::~Ed25519PrivateKey() { sodium_memzero(secret_.data(), secret_.size()); }

Ed25519Signature Ed25519PrivateKey::sign(std::span<const unsigned char> message) const {
  sodium_ready();
  Ed25519Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const unsigned char> message,
                    std::span<const unsigned char> signature) {
  if (signature.size() != kEd25519SignatureBytes) return false;
  sodium_ready();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             key.data()) == 0;
}

SshPublicKey ssh_public_key(const Ed25519PublicKey& key) {
  SshPublicKey out{std::string(kEd25519Name), {}};
  ssh_wire::put_string(out.blob, kEd25519Name);
  ssh_wire::put_string(out.blob, as_chars(key));
  return out;
}

std::optional<Ed25519PublicKey> ed25519_public_key(const SshPublicKey& key) {
  ssh_wire::Reader r(key.blob);
  auto name = r.string();
  auto raw = r.string();
  if (!name || *name != kEd25519Name || key.algorithm != kEd25519Name || !raw ||
      raw->size() != kEd25519PublicKeyBytes || !r.done()) {
    return std::nullopt;
  }
  Ed25519PublicKey out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

Result<SshPublicKey> parse_ssh_public_key_blob(std::string_view blob) {
  ssh_wire::Reader r(blob);
  auto name = r.string();
  if (!name || !printable_name(*name)) return fail("malformed SSH public key");
  SshPublicKey key{std::string(*name), std::string(blob)};
  if (*name == kEd25519Name && !ed25519_public_key(key)) {
    return fail("malformed ssh-ed25519 public key");
  }
  return key;
}

std::string format_ssh_public_key_line(const SshPublicKey& key, std::string_view comment) {
  std::string line = key.algorithm;
  line.push_back(' ');
  line += encode_base64(key.blob, Base64Padding::kRequired);
  if (!comment.empty()) {
    line.push_back(' ');
    line.append(comment);
  }
  return line;
}

Result<SshPublicKey> parse_ssh_public_key_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto skip_blanks = [&] {
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  };
  auto word = [&] {
    size_t n = 0;
    while (n < line.size() && !blank(line[n])) ++n;
    std::string_view w = line.substr(0, n);
    line.remove_prefix(n);
    return w;
  };
  skip_blanks();
  std::string_view algorithm = word();
  if (algorithm.empty()) return fail("SSH public key line is empty");
  skip_blanks();
  std::string_view data = word();
  if (data.empty()) return fail("SSH public key line has no key data");
  auto blob = decode_base64(data, Base64Padding::kRequired);
  if (!blob)
    return fail(fmt::format("SSH public key data is not base64: {}", blob.error().to_string()));
  VEZ_TRY(SshPublicKey key, parse_ssh_public_key_blob(*blob));
  if (key.algorithm != algorithm) {
    return fail(
        fmt::format("SSH public key type {} does not match its data {}", algorithm, key.algorithm));
  }
  return key;
}

Result<OpenSshPrivateKey> parse_openssh_private_key(std::string_view text) {
  VEZ_TRY(std::string raw, unarmor_private_key(text));
  ssh_wire::Reader r(raw);
  auto magic = r.raw(kAuthMagic.size());
  if (!magic || *magic != kAuthMagic) return malformed();
  auto cipher = r.string();
  auto kdf = r.string();
  auto kdf_options = r.string();
  auto count = r.u32();
  if (!cipher || !kdf || !kdf_options || !count) return malformed();
  if (*count != 1) return fail(fmt::format("OpenSSH private key file holds {} keys", *count));
  auto public_blob = r.string();
  auto private_part = r.string();
  if (!public_blob || !private_part || !r.done()) return malformed();

  OpenSshPrivateKey out;
  auto pub = parse_ssh_public_key_blob(*public_blob);
  if (!pub) return malformed();
  out.public_key = std::move(*pub);
  if (*cipher != "none") {
    out.encrypted = true;
    return out;
  }
  if (*kdf != "none" || !kdf_options->empty() || private_part->size() % kNoneBlockSize != 0) {
    return malformed();
  }

  ssh_wire::Reader p(*private_part);
  auto check1 = p.u32();
  auto check2 = p.u32();
  auto algorithm = p.string();
  if (!check1 || !check2 || *check1 != *check2 || !algorithm) return malformed();
  if (*algorithm != out.public_key.algorithm) return malformed();
  if (*algorithm == kEd25519Name) {
    VEZ_TRY(Ed25519PrivateKey key, read_ed25519_private(p, *ed25519_public_key(out.public_key)));
    auto comment = p.string();
    if (!comment) return malformed();
    std::string_view padding = p.rest();
    if (padding.size() >= kNoneBlockSize) return malformed();
    for (size_t i = 0; i < padding.size(); ++i) {
      if (static_cast<unsigned char>(padding[i]) != i + 1) return malformed();
    }
    out.comment = std::string(*comment);
    out.ed25519.emplace(std::move(key));
  }
  return out;
}

std::string encode_openssh_private_key(const Ed25519PrivateKey& key, std::string_view comment) {
  const SshPublicKey pub = ssh_public_key(key.public_key());
  unsigned char check_bytes[4];
  random_bytes(check_bytes);
  const uint32_t check = (uint32_t{check_bytes[0]} << 24) | (uint32_t{check_bytes[1]} << 16) |
                         (uint32_t{check_bytes[2]} << 8) | check_bytes[3];

  std::string secret;
  ssh_wire::put_u32(secret, check);
  ssh_wire::put_u32(secret, check);
  ssh_wire::put_string(secret, kEd25519Name);
  ssh_wire::put_string(secret, as_chars(key.public_key()));
  std::string secret_field(as_chars(key.seed()));
  secret_field += as_chars(key.public_key());
  ssh_wire::put_string(secret, secret_field);
  sodium_memzero(secret_field.data(), secret_field.size());
  ssh_wire::put_string(secret, comment);
  for (unsigned char pad = 1; secret.size() % kNoneBlockSize != 0; ++pad) {
    secret.push_back(static_cast<char>(pad));
  }

  std::string raw(kAuthMagic);
  ssh_wire::put_string(raw, "none");
  ssh_wire::put_string(raw, "none");
  ssh_wire::put_string(raw, "");
  ssh_wire::put_u32(raw, 1);
  ssh_wire::put_string(raw, pub.blob);
  ssh_wire::put_string(raw, secret);
  sodium_memzero(secret.data(), secret.size());

  std::string body = encode_base64(raw, Base64Padding::kRequired);
  sodium_memzero(raw.data(), raw.size());
  std::string text(kKeyBegin);
  text.push_back('\n');
  for (size_t at = 0; at < body.size(); at += ssh_wire::kArmorLineWidth) {
    text.append(body, at, ssh_wire::kArmorLineWidth);
    text.push_back('\n');
  }
  sodium_memzero(body.data(), body.size());
  text.append(kKeyEnd);
  text.push_back('\n');
  return text;
}

}  // namespace vez::crypto
