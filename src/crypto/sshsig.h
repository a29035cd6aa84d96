// SSH signatures in OpenSSH's SSHSIG format: the signature that
// `ssh-keygen -Y sign` makes and `ssh-keygen -Y verify` checks, a signature
// over a hash of the message bound to a namespace so that a signature made
// for one purpose is never valid for another.
//
// Signing is with Ed25519 keys; in-process verification accepts Ed25519
// signatures with the hash sha256 or sha512. The armored form is the
// canonical one ssh-keygen writes: "-----BEGIN SSH SIGNATURE-----", standard
// base64 in lines of 70 characters, "-----END SSH SIGNATURE-----", every line
// ended by a line feed.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/openssh_key.h"

namespace vez::crypto {

inline constexpr size_t kMaxSshSigArmorBytes = 16'384;

enum class SshSigHash : unsigned char { kSha256, kSha512 };

// The binary SSHSIG blob of `key`'s signature of `message` in `name_space`.
std::string sign_sshsig(const Ed25519PrivateKey& key, std::string_view name_space,
                        std::span<const unsigned char> message, SshSigHash hash);

// The canonical armor of a blob.
std::string armor_sshsig(std::string_view blob);

// Checks that `armor` is exactly the canonical armor of an SSHSIG version 1
// blob and returns the blob. Refusals, first match: "SSHSIG length is
// outside the supported range" (empty or over 16,384 bytes), "SSHSIG armor
// is not UTF-8", "SSHSIG armor is noncanonical" (a carriage return, no final
// line feed), "malformed SSHSIG armor" (the begin and end lines), "SSHSIG
// armor contains an empty data line", "SSHSIG armor has noncanonical line
// wrapping", "malformed SSHSIG base64", "malformed or unsupported SSHSIG
// payload", and "SSHSIG armor is noncanonical" when armoring the blob again
// gives other bytes.
Result<std::string> check_sshsig_armor(std::string_view armor);

// The fields of an SSHSIG blob.
struct SshSig {
  SshPublicKey public_key;
  std::string name_space;
  std::string hash_algorithm;  // "sha256", "sha512"
  std::string signature;       // string algorithm, string signature bytes
};

// Reads a blob: "SSHSIG", version 1, the public key, namespace, reserved
// field, hash algorithm and signature, nothing after. Error: "malformed
// SSHSIG signature".
Result<SshSig> parse_sshsig(std::string_view blob);

// Verifies the blob as `expected_key`'s signature of `message` in
// `name_space`. Errors: those of parse_sshsig; "SSHSIG was made by another
// key"; "SSHSIG namespace does not match"; "unsupported SSHSIG hash algorithm
// {}"; "unsupported SSHSIG key type {}"; "SSHSIG signature is invalid".
Status verify_sshsig(std::string_view blob, const SshPublicKey& expected_key,
                     std::string_view name_space, std::span<const unsigned char> message);

}  // namespace vez::crypto
