// Receiver identity and name ownership.
//
// A receiving machine keeps one Ed25519 key in
// $HOME/.vez-receiver-identity/identity_ed25519 (an unencrypted OpenSSH
// private key file, mode 0600, in a 0700 directory), generated on first use
// and never rewritten. The server side proves it with a challenge: the
// receiving machine signs the compact JSON array [name, challenge,
// registration secret] as an SSH signature in the namespace
// "vez-receiver-identity-v1". The first identity that proves itself for a
// name is recorded as NAME.owner in the destination registry; only that key
// may serve the name until `vez persist destinations forget` removes it.
//
// No failure removes or rewrites an existing key file or ownership record.
// Creating the key and recording an owner move a finished temporary file
// into place without replacing anything, so concurrent processes agree on
// one winner. Any thread may call these functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/openssh_key.h"
#include "destination/clock.h"
#include "destination/messages.h"

namespace vez::destination {

inline constexpr std::string_view kIdentityDirectory = ".vez-receiver-identity";
inline constexpr std::string_view kIdentityKeyFile = "identity_ed25519";
inline constexpr std::string_view kIdentityKeyComment = "vez-receiver";
inline constexpr std::string_view kIdentityNamespace = "vez-receiver-identity-v1";
inline constexpr size_t kIdentityFileLimit = 8192;

// The canonical $HOME joined with ".vez-receiver-identity"; "HOME is unset".
Result<std::string> receiver_identity_key_path();

// The identity key, created first when the key file does not exist. Errors:
// the directory check, the private-file reader's errors (label "receiver
// identity key"), "read receiver identity key; restore its backup or
// explicitly replace the server's name assignments" over a parse failure,
// "receiver identity must be an unencrypted Ed25519 key".
Result<crypto::Ed25519PrivateKey> load_receiver_identity_key();

// The signed payload ["name","challenge","secret"]. Errors: the name rule,
// "invalid receiver identity challenge" unless the challenge is 43 bytes.
Result<std::string> validate_identity_challenge(std::string_view name, std::string_view challenge,
                                                std::string_view secret);

// The proof of `key` for the challenge.
Result<Proof> sign_receiver_identity_challenge(const crypto::Ed25519PrivateKey& key,
                                               std::string_view name, std::string_view challenge,
                                               std::string_view secret);

// Checks a proof received for `challenge`: the key must be Ed25519 ("receiver
// identity must use Ed25519"), equal to `expected_owner` when one is given
// (the "belongs to a different receiver; …" text), and its signature must
// verify over the payload ("receiver identity proof does not verify" over
// the cause). Returns the key as one public-key line.
Result<std::string> check_identity_proof(std::string_view name, std::string_view challenge,
                                         std::string_view secret, const Proof& proof,
                                         const std::optional<std::string>& expected_owner);

// Sends Identify with a fresh challenge over the registration's return
// channel within `timeout` and checks the proof. Errors: the exchange's own
// when it explains itself (the receiving machine's refusal, such as a busy
// one, or an unreachable return socket), else "cannot verify receiver
// identity; reconnect with an updated vez on the receiving machine" over
// it; "receiver did not provide an identity proof; update vez on the
// receiving machine and reconnect" for another reply, and those of
// check_identity_proof.
Result<std::string> verify_receiver_identity(std::string_view name,
                                             const Registration& registration,
                                             const std::optional<std::string>& expected_owner,
                                             std::chrono::nanoseconds timeout,
                                             const Clock& clock = system_clock());

// The public-key line recorded in `registry`/NAME.owner, or none when the
// file does not exist. Errors: the name rule, the private-file reader's
// errors (label "receiver name ownership"), the Owner reader's errors,
// "unsupported receiver ownership record; use the vez version that created
// it", a key that does not parse.
Result<std::optional<std::string>> read_destination_owner(std::string_view registry,
                                                          std::string_view name);

// Records `public_key` as the owner of NAME unless the same key already is;
// another recorded key fails with "destination @{} belongs to a different
// receiver".
Status record_destination_owner(std::string_view registry, std::string_view name,
                                std::string_view public_key);

// Removes NAME.json and NAME.owner, syncing the directory after each;
// "no destination @{} is registered" when neither existed.
Status forget_destination_files(std::string_view registry, std::string_view name);

}  // namespace vez::destination
