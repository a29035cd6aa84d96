// Ed25519 keys and the OpenSSH formats they are stored in: the private key
// file ("-----BEGIN OPENSSH PRIVATE KEY-----", format openssh-key-v1) and the
// one-line public key ("ssh-ed25519 AAAA... comment").
//
// Only unencrypted Ed25519 private keys are read in full. A key file of
// another type still yields its public key; a key file whose cipher is
// anything but "none" is reported as encrypted and its private part is not
// looked at (no passphrase is ever asked for). The signing itself is
// libsodium's Ed25519.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez::crypto {

inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SeedBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

using Ed25519PublicKey = std::array<unsigned char, kEd25519PublicKeyBytes>;
using Ed25519Signature = std::array<unsigned char, kEd25519SignatureBytes>;

// An Ed25519 private key (its 32-byte seed) with its public key. The secret
// bytes are wiped when the object goes away. Any thread may use a const key.
class Ed25519PrivateKey {
 public:
  // A new key from the system's random source.
  static Ed25519PrivateKey generate();
  // The key whose seed is `seed` (RFC 8032's private key).
  static Ed25519PrivateKey from_seed(std::span<const unsigned char, kEd25519SeedBytes> seed);

  Ed25519PrivateKey(const Ed25519PrivateKey& other) = default;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey& other) = default;
  ~Ed25519PrivateKey();

  const Ed25519PublicKey& public_key() const { return public_; }
  std::span<const unsigned char, kEd25519SeedBytes> seed() const {
    return std::span<const unsigned char, kEd25519SeedBytes>(secret_.data(), kEd25519SeedBytes);
  }
  // The signature of `message` (deterministic, RFC 8032).
  Ed25519Signature sign(std::span<const unsigned char> message) const;

 private:
  Ed25519PrivateKey() = default;
  std::array<unsigned char, 64> secret_{};  // seed, then public key
  Ed25519PublicKey public_{};
};

// True when `signature` is a valid Ed25519 signature of `message` by `key`.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const unsigned char> message,
                    std::span<const unsigned char> signature);

// An SSH public key of any algorithm, as the SSH wire blob that names it:
// string algorithm, then the algorithm's fields.
struct SshPublicKey {
  std::string algorithm;  // "ssh-ed25519", "ssh-rsa", ...
  std::string blob;
  bool operator==(const SshPublicKey&) const = default;
};

// The blob of an Ed25519 public key.
SshPublicKey ssh_public_key(const Ed25519PublicKey& key);
// The Ed25519 key inside `key`, when it is a well-formed ssh-ed25519 blob.
std::optional<Ed25519PublicKey> ed25519_public_key(const SshPublicKey& key);
// Reads a public key blob: its algorithm name must be non-empty printable
// ASCII; an ssh-ed25519 blob must hold exactly one 32-byte key. Errors:
// "malformed SSH public key", "malformed ssh-ed25519 public key".
Result<SshPublicKey> parse_ssh_public_key_blob(std::string_view blob);

// "ALGORITHM BASE64" and, when `comment` is not empty, " COMMENT"; no line
// feed.
std::string format_ssh_public_key_line(const SshPublicKey& key, std::string_view comment);
// Reads one public key line as written above (a final line feed, and spaces
// or tabs around the fields, are accepted). The algorithm word must equal
// the name inside the blob. Errors: "SSH public key line is empty",
// "SSH public key line has no key data", "SSH public key data is not
// base64: {cause}", "SSH public key type {} does not match its data {}",
// and those of parse_ssh_public_key_blob.
Result<SshPublicKey> parse_ssh_public_key_line(std::string_view line);

// What an OpenSSH private key file holds.
struct OpenSshPrivateKey {
  SshPublicKey public_key;
  // The file's cipher is not "none": the private part was not read.
  bool encrypted = false;
  // Set for an unencrypted Ed25519 key only.
  std::optional<Ed25519PrivateKey> ed25519;
  std::string comment;  // unencrypted keys only
};

// Reads the text of an OpenSSH private key file. Errors: "not an OpenSSH
// private key" (no armor), "malformed OpenSSH private key" (base64 or
// structure), "OpenSSH private key file holds {} keys" (other than one),
// "OpenSSH private key does not match its public key" (an Ed25519 private
// part that disagrees with itself or with the public key).
Result<OpenSshPrivateKey> parse_openssh_private_key(std::string_view text);

// The text of an unencrypted OpenSSH private key file for `key`, in the
// layout ssh-keygen writes (base64 lines of 70 characters, final line feed).
std::string encode_openssh_private_key(const Ed25519PrivateKey& key, std::string_view comment);

}  // namespace vez::crypto
