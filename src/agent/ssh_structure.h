// Bounded shape checks of the SSH wire blobs a constrained agent receives
// from its clients: public keys, certificates and signatures. Every length
// is compared with what remains before it is used, strings are read as
// views into the input, and a blob must be used up exactly. The checks say
// nothing about whether a key or signature is acceptable, only that it has
// the shape its type name announces.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vez::agent {

// A forward reader over one blob.
struct SshReader {
  std::string_view bytes;
  size_t position = 0;

  size_t remaining() const { return bytes.size() - position; }
  bool done() const { return position == bytes.size(); }
};

// A u32 big-endian length and that many bytes. Errors, in the order tested:
// "SSH string offset overflow", "truncated SSH string length", "SSH string
// length overflow", "truncated SSH string".
Result<std::string_view> read_ssh_string(SshReader& reader);
// `count` raw bytes. Errors: "SSH field offset overflow", "truncated SSH field".
Result<std::string_view> take_ssh_field(SshReader& reader, size_t count);

enum class SshKeyKind : unsigned char { kDsa, kEcdsa, kEd25519, kRsa, kEcdsaSk, kEd25519Sk };

// The kind a public key type name stands for ("rsa-sha2-256" and
// "rsa-sha2-512" count as RSA). Error: "unsupported SSH key algorithm".
Result<SshKeyKind> key_kind_from_type_name(std::string_view name);
// How many key-field strings follow the type name in a key of `kind`.
size_t key_field_count(SshKeyKind kind);
// The kind of the key a certificate type name certifies, when `name` is one
// of the eight certificate type names.
std::optional<SshKeyKind> certificate_key_kind(std::string_view name);

// A public key blob: type name, its key fields, nothing else ("trailing
// bytes in SSH key").
Status check_public_key_blob(std::string_view blob);
// A signature blob: algorithm and signature strings; ECDSA signatures hold
// exactly r and s ("trailing bytes in ECDSA signature"); security-key
// signatures carry a 5-byte trailer; nothing else ("trailing bytes in SSH
// signature").
Status check_ssh_signature_blob(std::string_view blob);
// A certificate's critical options or extensions: name and data string
// pairs, each non-empty data exactly one string ("trailing bytes in SSH
// certificate option").
Status check_certificate_options(std::string_view blob);
// The credential of a sign request: a public key blob or a certificate
// ("unsupported SSH certificate algorithm", "trailing bytes in SSH
// credential").
Status check_agent_credential_blob(std::string_view blob);

}  // namespace vez::agent
