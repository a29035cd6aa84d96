// SSHSIG. The key never signs the message itself but this record:
//
//   "SSHSIG", string namespace, string reserved (empty), string hash name,
//   string H(message)
//
// and the signature travels as the blob
//
//   "SSHSIG", u32 version 1, string public key, string namespace,
//   string reserved, string hash name, string signature
//
// where the signature is itself string algorithm, string signature bytes.
// The armor is checked by re-armoring the decoded blob, so exactly one text
// is accepted for each signature.
#include "crypto/sshsig.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "crypto/ssh_wire.h"

namespace vez::crypto {
namespace {

// The magic opens both the signed record and the blob with no length prefix, so readers take it
// with raw() rather than string().
constexpr std::string_view kSigMagic = "SSHSIG";
constexpr uint32_t kSigVersion = 1;
constexpr std::string_view kSigBegin = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view kSigEnd = "-----END SSH SIGNATURE-----";

using ssh_wire::as_bytes;
using ssh_wire::kArmorLineWidth;
using ssh_wire::kEd25519Name;

// Any value other than kSha256 maps to "sha512", the same choice hash_message makes, so the name
// in the record always names the digest used.
std::string_view hash_name(SshSigHash hash) {
  return hash == SshSigHash::kSha256 ? "sha256" : "sha512";
}

// The digest enters the record as a length-prefixed string of 32 bytes for sha256 or 64 for
// sha512. A digest failure aborts the process, so nothing is ever signed or checked over a record
// without its hash.
std::string hash_message(SshSigHash hash, std::span<const unsigned char> message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md = hash == SshSigHash::kSha256 ? EVP_sha256() : EVP_sha512();
  if (EVP_Digest(message.data(), message.size(), out, &len, md, nullptr) != 1) {
    std::fprintf(stderr, "vez: fatal: SSHSIG message hash failed\n");
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The record the key signs.
std::string signed_data(std::string_view name_space, SshSigHash hash,
                        std::span<const unsigned char> message) {
  // The reserved field is written as four zero length bytes. Signing and verifying both build the
  // record here, so the two sides agree byte for byte.
  std::string data(kSigMagic);
  ssh_wire::put_string(data, name_space);
  ssh_wire::put_string(data, "");
  ssh_wire::put_string(data, hash_name(hash));
  ssh_wire::put_string(data, hash_message(hash, message));
  return data;
}

}  // namespace

std::string sign_sshsig(const Ed25519PrivateKey& key, std::string_view name_space,
                        std::span<const unsigned char> message, SshSigHash hash) {
  const std::string data = signed_data(name_space, hash, message);
  // The key signs the record, not the message; its raw signature is wrapped as string
  // "ssh-ed25519", string bytes to form the blob's last field.
  const Ed25519Signature raw = key.sign(as_bytes(data));
  std::string signature;
  ssh_wire::put_string(signature, kEd25519Name);
  ssh_wire::put_string(signature,
                       std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));

  // The blob repeats the namespace, empty reserved field and hash name of the record, after the
  // version as a bare u32 and the public key blob.
  std::string blob(kSigMagic);
  ssh_wire::put_u32(blob, kSigVersion);
  ssh_wire::put_string(blob, ssh_public_key(key.public_key()).blob);
  ssh_wire::put_string(blob, name_space);
  ssh_wire::put_string(blob, "");
  ssh_wire::put_string(blob, hash_name(hash));
  ssh_wire::put_string(blob, signature);
  return blob;
}

// A 150-character body gives data lines of 70, 70 and 10 characters, since append stops at the end
// of the body; every line, the end marker included, ends with a line feed.
std::string armor_sshsig(std::string_view blob) {
  const std::string body = encode_base64(blob, Base64Padding::kRequired);
  std::string text(kSigBegin);
  text.push_back('\n');
  for (size_t at = 0; at < body.size(); at += kArmorLineWidth) {
    text.append(body, at, kArmorLineWidth);
    text.push_back('\n');
  }
  text.append(kSigEnd);
  text.push_back('\n');
  return text;
}

Result<std::string> check_sshsig_armor(std::string_view armor) {
  if (armor.empty() || armor.size() > kMaxSshSigArmorBytes) {
    return fail("SSHSIG length is outside the supported range");
  }
  if (!is_valid_utf8(armor)) return fail("SSHSIG armor is not UTF-8");
  // back() is safe here because an empty armor was refused above.
  if (armor.find('\r') != std::string_view::npos || armor.back() != '\n') {
    return fail("SSHSIG armor is noncanonical");
  }
  // Since the armor ends with a line feed, every find succeeds; "A\nB\n" splits into "A" and "B",
  // with no empty piece after the last feed.
  std::vector<std::string_view> lines;
  for (std::string_view rest = armor; !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() < 3 || lines.front() != kSigBegin || lines.back() != kSigEnd) {
    return fail("malformed SSHSIG armor");
  }
  const size_t first = 1;
  const size_t last = lines.size() - 2;
  for (size_t i = first; i <= last; ++i) {
    if (lines[i].empty()) return fail("SSHSIG armor contains an empty data line");
  }
  std::string joined;
  for (size_t i = first; i <= last; ++i) {
    // Every data line but the last must hold exactly 70 characters and the last at most 70; lines
    // of 70, 69 and 10 fail at the second.
    if ((i < last && lines[i].size() != kArmorLineWidth) || lines[i].size() > kArmorLineWidth) {
      return fail("SSHSIG armor has noncanonical line wrapping");
    }
    joined.append(lines[i]);
  }
  auto blob = decode_base64(joined, Base64Padding::kRequired);
  if (!blob) return fail("malformed SSHSIG base64");
  ssh_wire::Reader r(*blob);
  // Only the magic and version are checked here; the remaining fields are left to parse_sshsig.
  auto magic = r.raw(kSigMagic.size());
  auto version = r.u32();
  if (!magic || *magic != kSigMagic || !version || *version != kSigVersion) {
    return fail("malformed or unsupported SSHSIG payload");
  }
  // Re-armoring refuses any text the checks above let through that armor_sshsig would not write,
  // so one text is accepted per blob.
  if (armor_sshsig(*blob) != armor) return fail("SSHSIG armor is noncanonical");
  return std::move(*blob);
}

Result<SshSig> parse_sshsig(std::string_view blob) {
  // All reads run before the single check; a failed read leaves the reader in place, and the
  // combined test still refuses. The reserved field's content is not examined.
  ssh_wire::Reader r(blob);
  auto magic = r.raw(kSigMagic.size());
  auto version = r.u32();
  auto key = r.string();
  auto name_space = r.string();
  auto reserved = r.string();
  auto hash = r.string();
  auto signature = r.string();
  if (!magic || *magic != kSigMagic || !version || *version != kSigVersion || !key || !name_space ||
      !reserved || !hash || !signature || !r.done()) {
    return fail("malformed SSHSIG signature");
  }
  // The key field must parse as an SSH public key blob; the namespace, hash name and signature are
  // copied out unparsed.
  auto public_key = parse_ssh_public_key_blob(*key);
  if (!public_key) return fail("malformed SSHSIG signature");
  return SshSig{std::move(*public_key), std::string(*name_space), std::string(*hash),
                std::string(*signature)};
}

Status verify_sshsig(std::string_view blob, const SshPublicKey& expected_key,
                     std::string_view name_space, std::span<const unsigned char> message) {
  // Checks run in this order: parse, key equality, namespace, hash name, key type, then the
  // signature itself.
  VEZ_TRY(SshSig sig, parse_sshsig(blob));
  if (sig.public_key != expected_key) return fail("SSHSIG was made by another key");
  if (sig.name_space != name_space) return fail("SSHSIG namespace does not match");
  SshSigHash hash;
  if (sig.hash_algorithm == "sha256") {
    hash = SshSigHash::kSha256;
  } else if (sig.hash_algorithm == "sha512") {
    hash = SshSigHash::kSha512;
  } else {
    return fail(
        fmt::format("unsupported SSHSIG hash algorithm {}", debug_quote(sig.hash_algorithm)));
  }
  // Only Ed25519 keys verify here; any other parsed key kind is refused by name.
  auto ed25519 = ed25519_public_key(sig.public_key);
  if (!ed25519) {
    return fail(
        fmt::format("unsupported SSHSIG key type {}", debug_quote(sig.public_key.algorithm)));
  }
  // The inner signature must be exactly string "ssh-ed25519", string raw bytes with nothing after.
  // The record is rebuilt from the caller's namespace and message, so a signature over any other
  // message or namespace fails.
  ssh_wire::Reader r(sig.signature);
  auto algorithm = r.string();
  auto raw = r.string();
  const std::string data = signed_data(name_space, hash, message);
  if (!algorithm || *algorithm != kEd25519Name || !raw || !r.done() ||
      !ed25519_verify(*ed25519, as_bytes(data), as_bytes(*raw))) {
    return fail("SSHSIG signature is invalid");
  }
  return {};
}

}  // namespace vez::crypto
