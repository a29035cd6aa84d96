/*
 * Checks that SSH wire blobs have the shape their type names announce, without judging keys or
 * signatures. Every reader step goes through read_ssh_string or take_ssh_field, which check bounds
 * before advancing an SshReader. A type name gives a key kind, and the kind gives how many strings
 * to skip. check_agent_credential_blob takes the certificate path or the plain-key path, and the
 * certificate path reuses the public key, signature and option checks on its nested strings. Each
 * check builds its own reader over its own blob, so no state is shared between calls.
 */
#include "agent/ssh_structure.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace vez::agent {
namespace {

constexpr size_t kMax = std::numeric_limits<uint64_t>::max();

// Tests a + b > kMax as a > kMax - b so the test itself cannot wrap. For example, a = kMax - 3 and
// b = 4 gives true.
bool adds_past(size_t a, size_t b) { return a > kMax - b; }

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// Lookup is an exact, linear match on the whole name. Names not listed here, such as a
// security-key certificate for nistp384, yield nullopt.
constexpr std::array<std::pair<std::string_view, SshKeyKind>, 8> kCertificateTypes{{
    {"ssh-rsa-cert-v01@openssh.com", SshKeyKind::kRsa},
    {"ssh-dss-cert-v01@openssh.com", SshKeyKind::kDsa},
    {"ssh-ed25519-cert-v01@openssh.com", SshKeyKind::kEd25519},
    {"sk-ssh-ed25519-cert-v01@openssh.com", SshKeyKind::kEd25519Sk},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", SshKeyKind::kEcdsa},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", SshKeyKind::kEcdsa},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", SshKeyKind::kEcdsa},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", SshKeyKind::kEcdsaSk},
}};

// Returns the first error at once, leaving the reader just past the strings already read.
Status skip_strings(SshReader& r, size_t count) {
  for (size_t i = 0; i < count; ++i) VEZ_TRY(read_ssh_string(r));
  return {};
}

}  // namespace

Result<std::string_view> read_ssh_string(SshReader& r) {
  if (adds_past(r.position, 4)) return fail("SSH string offset overflow");
  if (r.remaining() < 4) return fail("truncated SSH string length");
  uint32_t length = 0;
  // Big-endian assembly: the bytes 00 00 01 02 give 258.
  for (size_t i = 0; i < 4; ++i)
    length = (length << 8) | static_cast<unsigned char>(r.bytes[r.position + i]);
  if (adds_past(r.position + 4, length)) return fail("SSH string length overflow");
  // Cannot underflow, because the check above guarantees at least 4 bytes remain.
  if (r.remaining() - 4 < length) return fail("truncated SSH string");
  std::string_view out = r.bytes.substr(r.position + 4, length);
  r.position += 4 + static_cast<size_t>(length);
  return out;
}

Result<std::string_view> take_ssh_field(SshReader& r, size_t count) {
  if (adds_past(r.position, count)) return fail("SSH field offset overflow");
  if (r.remaining() < count) return fail("truncated SSH field");
  std::string_view out = r.bytes.substr(r.position, count);
  r.position += count;
  return out;
}

Result<SshKeyKind> key_kind_from_type_name(std::string_view name) {
  if (name == "ssh-dss") return SshKeyKind::kDsa;
  if (name == "ecdsa-sha2-nistp256" || name == "ecdsa-sha2-nistp384" ||
      name == "ecdsa-sha2-nistp521")
    return SshKeyKind::kEcdsa;
  if (name == "ssh-ed25519") return SshKeyKind::kEd25519;
  // Signature algorithm names for RSA are accepted here as key type names too.
  if (name == "ssh-rsa" || name == "rsa-sha2-256" || name == "rsa-sha2-512")
    return SshKeyKind::kRsa;
  if (name == "sk-ecdsa-sha2-nistp256@openssh.com") return SshKeyKind::kEcdsaSk;
  if (name == "sk-ssh-ed25519@openssh.com") return SshKeyKind::kEd25519Sk;
  return fail("unsupported SSH key algorithm");
}

size_t key_field_count(SshKeyKind kind) {
  switch (kind) {
    case SshKeyKind::kDsa:
      return 4;
    case SshKeyKind::kEcdsa:
      return 2;
    case SshKeyKind::kEd25519:
      return 1;
    case SshKeyKind::kRsa:
      return 2;
    case SshKeyKind::kEcdsaSk:
      return 3;
    case SshKeyKind::kEd25519Sk:
      return 2;
  }
  // Reached only for a value outside the enumerators, which then skips no fields.
  return 0;
}

std::optional<SshKeyKind> certificate_key_kind(std::string_view name) {
  for (const auto& [cert_name, kind] : kCertificateTypes) {
    if (cert_name == name) return kind;
  }
  return std::nullopt;
}

Status check_public_key_blob(std::string_view blob) {
  SshReader r{blob};
  VEZ_TRY(auto type, read_ssh_string(r));
  VEZ_TRY(auto kind, key_kind_from_type_name(type));
  VEZ_TRY(skip_strings(r, key_field_count(kind)));
  if (!r.done()) return fail("trailing bytes in SSH key");
  return {};
}

Status check_ssh_signature_blob(std::string_view blob) {
  SshReader r{blob};
  VEZ_TRY(auto algorithm, read_ssh_string(r));
  VEZ_TRY(auto signature, read_ssh_string(r));
  // An ECDSA signature string nests the two mpints r and s, and both must fill it exactly.
  const bool sk_ecdsa = algorithm == "sk-ecdsa-sha2-nistp256@openssh.com";
  if (algorithm == "ecdsa-sha2-nistp256" || algorithm == "ecdsa-sha2-nistp384" ||
      algorithm == "ecdsa-sha2-nistp521" || sk_ecdsa) {
    SshReader inner{signature};
    VEZ_TRY(skip_strings(inner, 2));
    if (!inner.done()) return fail("trailing bytes in ECDSA signature");
  }
  // The 5-byte trailer (flags byte and u32 counter) comes from the outer reader, after the
  // signature string.
  if (sk_ecdsa || algorithm == "sk-ssh-ed25519@openssh.com") VEZ_TRY(take_ssh_field(r, 5));
  if (!r.done()) return fail("trailing bytes in SSH signature");
  return {};
}

Status check_certificate_options(std::string_view blob) {
  SshReader r{blob};
  // Each pass consumes one name and one data string. Empty data is accepted as is, for example a
  // flag-style extension.
  while (!r.done()) {
    VEZ_TRY(read_ssh_string(r));
    VEZ_TRY(auto data, read_ssh_string(r));
    if (data.empty()) continue;
    SshReader inner{data};
    VEZ_TRY(read_ssh_string(inner));
    if (!inner.done()) return fail("trailing bytes in SSH certificate option");
  }
  return {};
}

Status check_agent_credential_blob(std::string_view blob) {
  SshReader r{blob};
  VEZ_TRY(auto type, read_ssh_string(r));
  // Only names ending in the certificate suffix take this path. Any other name, known or not,
  // falls to the plain-key branch and fails there if unsupported.
  if (type.size() > 20 && type.ends_with(kCertSuffix)) {
    std::optional<SshKeyKind> kind = certificate_key_kind(type);
    if (!kind) return fail("unsupported SSH certificate algorithm");
    VEZ_TRY(read_ssh_string(r));  // nonce
    VEZ_TRY(skip_strings(r, key_field_count(*kind)));
    // A u64 serial followed by a u32 certificate type.
    VEZ_TRY(take_ssh_field(r, 12));  // serial, certificate type
    VEZ_TRY(read_ssh_string(r));     // key identifier
    VEZ_TRY(auto principals, read_ssh_string(r));
    SshReader names{principals};
    while (!names.done()) VEZ_TRY(read_ssh_string(names));
    // Two u64 timestamps, whose values are not compared.
    VEZ_TRY(take_ssh_field(r, 16));  // valid after, valid before
    VEZ_TRY(auto critical, read_ssh_string(r));
    VEZ_TRY(check_certificate_options(critical));
    VEZ_TRY(auto extensions, read_ssh_string(r));
    VEZ_TRY(check_certificate_options(extensions));
    VEZ_TRY(read_ssh_string(r));  // reserved
    VEZ_TRY(auto signature_key, read_ssh_string(r));
    // The signing key is only shape-checked as a plain public key, so a certificate here fails.
    VEZ_TRY(check_public_key_blob(signature_key));
    VEZ_TRY(auto signature, read_ssh_string(r));
    // Only the shape is checked here, and the signature is not verified.
    VEZ_TRY(check_ssh_signature_blob(signature));
  } else {
    VEZ_TRY(auto kind, key_kind_from_type_name(type));
    VEZ_TRY(skip_strings(r, key_field_count(kind)));
  }
  if (!r.done()) return fail("trailing bytes in SSH credential");
  return {};
}

}  // namespace vez::agent
