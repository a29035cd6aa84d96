/*
 * Loads or creates the receiving machine's signing key, builds the JSON-array payload that both
 * sides sign or check, and keeps the per-name owner records in the registry. On the server side,
 * verify_receiver_identity sends a fresh token as the challenge and passes the returned Proof,
 * with the registration secret, to check_identity_proof. check_identity_proof compares the proof's
 * key with any recorded owner before it checks the signature. record_destination_owner and
 * forget_destination_files then add or remove the NAME.owner file next to NAME.json.
 */
#include "destination/identity.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/json_reader.h"
#include "crypto/sshsig.h"
#include "destination/frames.h"
#include "destination/json_writer.h"
#include "destination/registry.h"
#include "destination/state_files.h"
#include "fsops/private_state.h"

namespace vez::destination {
namespace {

// Matches the 43 characters of new_random_token (32 bytes in unpadded Base64), so a challenge
// produced by verify_receiver_identity always passes the length check.
constexpr size_t kChallengeLength = 43;

// Used bare by record_destination_owner, and with the `forget` advice appended by
// check_identity_proof.
std::string different_receiver(std::string_view name) {
  return "destination @" + std::string(name) + " belongs to a different receiver";
}

}  // namespace

Result<std::string> receiver_identity_key_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("HOME is unset");
  // realpath with a null buffer allocates the result, freed once it has been joined; a HOME that
  // does not exist fails here with the OS error.
  char* resolved = ::realpath(home, nullptr);
  if (resolved == nullptr) return fail_last_os("resolve " + std::string(home));
  std::string path = join_path(resolved, kIdentityDirectory);
  ::free(resolved);
  return path;
}

Result<crypto::Ed25519PrivateKey> load_receiver_identity_key() {
  VEZ_TRY(std::string directory, ensure_private_home_directory(kIdentityDirectory));
  const std::string path = join_path(directory, kIdentityKeyFile);
  struct stat st {};
  // lstat is used, so any existing entry at the path, even a symlink, skips creation and goes
  // straight to the read; only ENOENT creates a key.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail_last_os("inspect " + path);
    const crypto::Ed25519PrivateKey fresh = crypto::Ed25519PrivateKey::generate();
    // If another process publishes first, the freshly generated key is discarded; the function
    // never returns `fresh` directly.
    Status published =
        publish_new_private_file(directory, kIdentityKeyFile,
                                 crypto::encode_openssh_private_key(fresh, kIdentityKeyComment));
    // Another process that created the key first wins; its key is read below.
    if (!published && published.error().os_code() != EEXIST) return fail(published.error());
  }
  // The key is always read back from disk, even right after writing it, so concurrent callers all
  // return the one key that won.
  VEZ_TRY(std::string text,
          read_private_file_by_path(path, "receiver identity key", kIdentityFileLimit));
  Result<crypto::OpenSshPrivateKey> parsed = crypto::parse_openssh_private_key(text);
  if (!parsed) {
    return fail(std::move(parsed.error())
                    .context("read receiver identity key; restore its backup or explicitly "
                             "replace the server's name assignments"));
  }
  if (parsed->encrypted || !parsed->ed25519) {
    return fail("receiver identity must be an unencrypted Ed25519 key");
  }
  return *parsed->ed25519;
}

// Signer and checker both build the payload here, so it must stay byte-identical on both sides.
// For name "box", the bytes are ["box","<challenge>","<secret>"]; JSON escaping keeps quotes in
// any part from changing the array's shape. The secret's length is not checked.
Result<std::string> validate_identity_challenge(std::string_view name, std::string_view challenge,
                                                std::string_view secret) {
  VEZ_TRY(validate_destination_name(name));
  if (challenge.size() != kChallengeLength) return fail("invalid receiver identity challenge");
  std::string payload = "[";
  append_json_string(payload, name);
  payload += ',';
  append_json_string(payload, challenge);
  payload += ',';
  append_json_string(payload, secret);
  payload += ']';
  return payload;
}

Result<Proof> sign_receiver_identity_challenge(const crypto::Ed25519PrivateKey& key,
                                               std::string_view name, std::string_view challenge,
                                               std::string_view secret) {
  VEZ_TRY(std::string payload, validate_identity_challenge(name, challenge, secret));
  const std::string blob =
      crypto::sign_sshsig(key, kIdentityNamespace, byte_span(payload), crypto::SshSigHash::kSha256);
  // The public key travels with the comment "vez-receiver", and the SSHSIG blob travels in armored
  // form.
  return Proof{crypto::format_ssh_public_key_line(crypto::ssh_public_key(key.public_key()),
                                                  kIdentityKeyComment),
               crypto::armor_sshsig(blob)};
}

Result<std::string> check_identity_proof(std::string_view name, std::string_view challenge,
                                         std::string_view secret, const Proof& proof,
                                         const std::optional<std::string>& expected_owner) {
  // The key comes from the proof itself; whether it is trusted is decided only by the owner
  // comparison and the signature check below.
  VEZ_TRY(crypto::SshPublicKey key, crypto::parse_ssh_public_key_line(proof.public_key));
  if (key.algorithm != "ssh-ed25519" || !crypto::ed25519_public_key(key)) {
    return fail("receiver identity must use Ed25519");
  }
  if (expected_owner) {
    VEZ_TRY(crypto::SshPublicKey owner, crypto::parse_ssh_public_key_line(*expected_owner));
    // Keys are compared by blob, so a different comment on either line does not matter. A mismatch
    // fails before the signature is even checked.
    if (owner.blob != key.blob) {
      return fail(different_receiver(name) +
                  "; stop the original receiver and run `vez persist "
                  "destinations forget " +
                  std::string(name) + "` on this server before connecting its replacement");
    }
  }
  VEZ_TRY(std::string payload, validate_identity_challenge(name, challenge, secret));
  VEZ_TRY(std::string blob, crypto::check_sshsig_armor(proof.signature));
  if (Status verified = crypto::verify_sshsig(blob, key, kIdentityNamespace, byte_span(payload));
      !verified) {
    return fail(std::move(verified.error()).context("receiver identity proof does not verify"));
  }
  // Returned with an empty comment, the same form record_destination_owner stores.
  return crypto::format_ssh_public_key_line(key, "");
}

Result<std::string> verify_receiver_identity(std::string_view name,
                                             const Registration& registration,
                                             const std::optional<std::string>& expected_owner,
                                             std::chrono::nanoseconds timeout, const Clock& clock) {
  // Each call signs a new challenge, so a proof captured for an earlier challenge covers a
  // different payload and fails verification.
  const std::string challenge = new_random_token();
  Result<ReturnExchange> exchanged = exchange_on_return_channel(
      registration, Message{Identify{std::string(name), challenge}}, timeout, clock);
  if (!exchanged) {
    // A refusal or an unreachable socket is passed through unchanged; any other failure gets
    // advice to update the receiving side.
    if (return_exchange_explains_itself(exchanged.error())) {
      return fail(std::move(exchanged.error()));
    }
    return fail(std::move(exchanged.error())
                    .context("cannot verify receiver identity; reconnect with an updated vez on "
                             "the receiving machine"));
  }
  const Proof* proof = std::get_if<Proof>(&exchanged->reply);
  if (proof == nullptr) {
    return fail(
        "receiver did not provide an identity proof; update vez on the receiving machine and "
        "reconnect");
  }
  // The registration's secret is part of the signed payload, so the receiving machine must sign
  // with the same secret it registered.
  return check_identity_proof(name, challenge, registration.secret, *proof, expected_owner);
}

Result<std::optional<std::string>> read_destination_owner(std::string_view registry,
                                                          std::string_view name) {
  VEZ_TRY(validate_destination_name(name));
  Result<std::string> text =
      read_private_file_by_path(join_path(registry, std::string(name) + ".owner"),
                                "receiver name ownership", kIdentityFileLimit);
  if (!text) {
    // A missing file means no owner yet, not an error; every other read failure is returned.
    if (is_not_found(text.error())) return std::optional<std::string>();
    return fail(std::move(text.error()));
  }
  VEZ_TRY(Owner owner, json::read_text<Owner>(*text));
  if (owner.version != kOwnerVersion) {
    return fail("unsupported receiver ownership record; use the vez version that created it");
  }
  // Parsing only rejects a malformed line; the stored text is returned as written.
  VEZ_TRY(crypto::parse_ssh_public_key_line(owner.public_key));
  return std::optional<std::string>(std::move(owner.public_key));
}

Status record_destination_owner(std::string_view registry, std::string_view name,
                                std::string_view public_key) {
  // Reads the current owner first. The same key returns success without writing, so repeating the
  // call is harmless.
  VEZ_TRY(std::optional<std::string> current, read_destination_owner(registry, name));
  VEZ_TRY(crypto::SshPublicKey key, crypto::parse_ssh_public_key_line(public_key));
  if (current) {
    VEZ_TRY(crypto::SshPublicKey stored, crypto::parse_ssh_public_key_line(*current));
    if (stored.blob == key.blob) return {};
    return fail(different_receiver(name));
  }
  const std::string record =
      write_owner_json(Owner{kOwnerVersion, crypto::format_ssh_public_key_line(key, "")});
  // This publish does not replace an existing file, so an owner recorded by another process after
  // the read above makes this call fail instead of being overwritten.
  return publish_new_private_file(registry, std::string(name) + ".owner", record);
}

Status forget_destination_files(std::string_view registry, std::string_view name) {
  bool any = false;
  // Each suffix is tried independently; a missing file (ENOENT) is skipped, and any other unlink
  // error stops the loop.
  for (std::string_view suffix : {".json", ".owner"}) {
    const std::string path = join_path(registry, std::string(name) + std::string(suffix));
    if (::unlink(path.c_str()) == 0) {
      any = true;
    } else if (errno != ENOENT) {
      return fail_last_os("remove " + path);
    }
    // The directory is synced after every attempt, even one that found nothing to remove.
    VEZ_TRY(sync_directory(registry));
  }
  if (!any) return fail("no destination @" + std::string(name) + " is registered");
  return {};
}

}  // namespace vez::destination
