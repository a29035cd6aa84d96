// The destination registry, receiver identity and name ownership, and
// `vez persist destinations`, each run against a temporary HOME.
#include "destination/registry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/json_reader.h"
#include "crypto/sshsig.h"
#include "destination/destinations_command.h"
#include "destination/frames.h"
#include "destination/identity.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "testing/output_capture.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez::destination {
namespace {

using testing::run_program;

// HOME points at a fresh directory for the life of the object.
class HomeScope {
 public:
  // Saves any existing HOME before pointing it at the temporary directory, so the destructor can
  // put it back. Tests that unset HOME inside the scope are still restored when the scope ends.
  HomeScope() {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  // Runs before the members are destroyed, so HOME is restored or unset before the temporary
  // directory goes away. A HOME that was unset on entry is unset again here rather than left
  // pointing at the deleted directory.
  ~HomeScope() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // Gives tests the temporary home itself, for paths outside the registry such as the identity
  // directory or a symlink target.
  const testing::TempDir& dir() const { return dir_; }
  // Only computes the registry path under the temporary home; nothing is created until `put` or
  // `ensure_private_home_directory` runs.
  std::string registry() const { return dir_.join(std::string(kRegistryDirectory)); }
  // Writes a registry file with `mode`, creating the registry first.
  void put(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    ::mkdir(registry().c_str(), 0700);
    // The `mkdir` result is ignored, so later calls reuse the existing registry. The `chmod` after
    // the write sets the requested mode whatever mode the write used, which lets cases plant files
    // that are too open.
    dir_.write(std::string(kRegistryDirectory) + "/" + name, content);
    ::chmod((registry() + "/" + name).c_str(), mode);
  }

 private:
  // Each HomeScope owns its own temporary directory, so nested or consecutive scopes never share
  // registry files.
  testing::TempDir dir_;
  // Empty when HOME was unset on entry; the destructor uses that to decide between restoring and
  // unsetting.
  std::optional<std::string> old_;
};

// `access` follows symbolic links, so a dangling link counts as absent.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Reports permission bits only: the 07777 mask drops the file type but keeps the setuid, setgid
// and sticky bits.
mode_t mode_of(const std::string& path) {
  // Zero-initialised so that a failed `lstat` yields mode 0, which cannot match any expected mode.
  struct stat st {};
  // `lstat` examines a link itself rather than its target. A failure is recorded against the test
  // but still returns a value, so the caller's comparison also fails.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Builds a registration JSON object with a fixed secret. `socket` and `identity` are pasted in
// unescaped, so callers pass only text that needs no JSON escaping. `program` is a raw JSON array.
// With the defaults, the lookup test expects `program` to come back as "/v" and `socket` as given.
std::string registration_text(std::string_view socket, std::string_view identity = "v0.7.0",
                              std::string_view program = "[47,118]", int version = 3) {
  // Member order here is version, identity, socket, secret, program, the same order the reader
  // lists in its unknown-field message.
  return R"({"version":)" + std::to_string(version) + R"(,"identity":")" + std::string(identity) +
         R"(","socket":")" + std::string(socket) + R"(","secret":"sec","program":)" +
         std::string(program) + "}";
}

// A receiving machine on a return socket: answers Ping with Ready and
// Identify with the proof of `key` (or what `answer` makes of the
// envelope), one connection after another.
class ReceivingPeer {
 public:
  using Answer = std::function<std::string(const Envelope&)>;
  // The listener is bound before the thread starts, and every member the thread touches is
  // declared before `thread_`. So `serve` sees a listening socket, a zero count and the answer
  // function from its first instruction.
  ReceivingPeer(std::string path, crypto::Ed25519PrivateKey key, Answer answer = {})
      : path_(std::move(path)), key_(std::move(key)), answer_(std::move(answer)) {
    // The socket path must not already exist and its directory must be writable; tests place it
    // inside the temporary home.
    listener_ = *platform::listen_unix_socket(path_);
    // The thread captures `this`, so the peer must not be moved or copied once constructed.
    thread_ = *platform::start_thread("receiving-peer", [this] { serve(); });
  }
  // Shutting the listening socket down makes the blocked `accept` fail, and `serve` returns on
  // that failure. Without this step the join would wait forever.
  ~ReceivingPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  // Counts connections whose first frame parsed as an Envelope; connections that sent no valid
  // frame are not included.
  int served() const { return served_.load(); }

 private:
  // Handles exactly one request frame per connection and then drops the connection when `peer`
  // goes out of scope. A client that sends a second frame on the same connection gets no answer.
  void serve() {
    for (;;) {
      // Any accept failure ends the loop, including the one caused by the destructor's shutdown.
      Result<platform::UniqueFd> peer = platform::accept_unix_connection(listener_.get());
      if (!peer) return;
      Result<Envelope> envelope =
          read_json_frame<Envelope>(peer->get(), kNamedMessageLimit, kNamedMessageLabel);
      // A malformed or oversized frame is dropped without a reply and without being counted, and
      // the peer moves on to the next connection.
      if (!envelope) continue;
      ++served_;
      // A test-supplied answer replaces the default entirely, including for Ping.
      std::string reply = answer_ ? answer_(*envelope) : default_answer(*envelope);
      // Runs on the peer thread; a failed write is reported against the current test but does not
      // stop the loop.
      EXPECT_OK(write_frame(peer->get(), reply, kNamedMessageLimit, kNamedMessageLabel));
    }
  }
  // Identify gets a proof signed over the requested name, the challenge and the secret carried in
  // the envelope. A signing failure, such as a bad name or challenge, comes back as a ReplyError
  // carrying that error text. Every other message gets Ready.
  std::string default_answer(const Envelope& envelope) {
    if (const auto* identify = std::get_if<Identify>(&envelope.message)) {
      Result<Proof> proof = sign_receiver_identity_challenge(key_, identify->name,
                                                             identify->challenge, envelope.secret);
      if (!proof) return write_destination_reply(ReplyError{proof.error().to_string()});
      return write_destination_reply(*proof);
    }
    return write_destination_reply(Ready{});
  }

  std::string path_;
  // The identity the peer proves. Tests record this key or a different one as the owner to get a
  // matching or mismatching receiver.
  crypto::Ed25519PrivateKey key_;
  Answer answer_;
  platform::UniqueFd listener_;
  // Atomic because the peer thread increments it while the test thread reads it.
  std::atomic<int> served_{0};
  platform::Thread thread_;
};

// A clock that only moves when slept on.
class SteppedClock final : public Clock {
 public:
  // Time starts at the default MonotonicTime and advances only through `sleep_for`, so waits with
  // any deadline finish at once while still seeing every interval pass.
  MonotonicTime now() const override { return t_; }
  // Advances by exactly the requested duration, so a loop that sleeps five seconds at a time sees
  // 5, 10, 15 and so on.
  void sleep_for(std::chrono::nanoseconds d) const override { t_ += d; }

 private:
  // `mutable` because the Clock interface declares both methods const.
  mutable MonotonicTime t_{};
};

// Checks the name rule at its edges: 64 characters is accepted and 65 refused, along with the
// empty name, a dot, a space, a slash and non-ASCII bytes. Every refusal carries the same message.
TEST(DestinationRegistry, NameRule) {
  const std::string refused =
      "destination name must contain 1–64 letters, digits, hyphens, or underscores";
  EXPECT_OK(validate_destination_name(std::string(64, 'a')));
  EXPECT_OK(validate_destination_name("Lap-top_2"));
  for (std::string name : {std::string(65, 'a'), std::string(), std::string("a.b"),
                           std::string("a b"), std::string("l\xc3\xa4p"), std::string("a/b")}) {
    EXPECT_ERROR_TEXT(validate_destination_name(name), refused);
  }
}

// The registry directory is accepted only as a real directory with mode 0700. When it fails that
// check, listing quietly returns nothing while creation and lookup report the refusal.
TEST(DestinationRegistry, DirectoryChecksAndListing) {
  const std::string refused = "destination registry must be an owned directory with mode 0700";
  {
    HomeScope home;
    // A missing registry is an empty list, not an error.
    EXPECT_TRUE(list_registered_destination_names(true).empty());
    EXPECT_FALSE(exists(home.registry())) << "listing never creates it";
    // Creates the registry with mode 0700 and returns its full path.
    Result<std::string> made = ensure_private_home_directory(kRegistryDirectory);
    ASSERT_OK(made);
    EXPECT_EQ(*made, home.registry());
    EXPECT_EQ(mode_of(home.registry()), 0700u);
    // Of these files only "a.json", "a.owner" and "b.owner" name destinations. The text file, the
    // dot-prefixed temporary file, the empty stem and the invalid stems are all skipped.
    for (const char* file : {"a.json", "a.owner", "b.owner", "c.txt", ".tmpAbC123", ".json",
                             "bad name.json", "\xff.json"}) {
      home.put(file, "x");
    }
    // With `true`, names known only from an owner file are included; "a" appears once although it
    // has both files, and the result is sorted.
    EXPECT_EQ(list_registered_destination_names(true), (std::vector<std::string>{"a", "b"}));
    // With `false`, only names with a registration file are listed.
    EXPECT_EQ(list_registered_destination_names(false), (std::vector<std::string>{"a"}));
    ::chmod(home.registry().c_str(), 0755);
    // Loosening the directory to 0755 makes listing return nothing rather than fail.
    EXPECT_TRUE(list_registered_destination_names(true).empty());
    EXPECT_ERROR_TEXT(ensure_private_home_directory(kRegistryDirectory), refused);
    EXPECT_ERROR_TEXT(lookup_destination_registration("a"), refused);
  }
  {  // A symbolic link to a private directory is not the registry.
    HomeScope home;
    ASSERT_EQ(::mkdir(home.dir().join("real").c_str(), 0700), 0);
    // The link points at a private directory holding a registration, yet listing ignores it and
    // creation refuses it. So the check looks at the link itself, not at its target.
    ASSERT_EQ(::symlink("real", home.registry().c_str()), 0);
    home.dir().write("real/a.json", "x");
    EXPECT_TRUE(list_registered_destination_names(true).empty());
    EXPECT_ERROR_TEXT(ensure_private_home_directory(kRegistryDirectory), refused);
  }
  {
    // The scope's destructor restores HOME even though it is unset just below.
    HomeScope home;
    ::unsetenv("HOME");
    EXPECT_ERROR_TEXT(ensure_private_home_directory(kRegistryDirectory), "HOME is unset");
    EXPECT_TRUE(list_registered_destination_names(true).empty());
  }
}

// Lookup failures must give the exact user-facing guidance for each cause: no registry, unknown
// name, owner-only name and each kind of bad registration file.
TEST(DestinationRegistry, LookupTexts) {
  HomeScope home;
  const std::string offline =
      "receiving machine @gone is offline; reconnect its original receiver with `vez persist "
      "connect SERVER`, or release the name on this server with `vez persist destinations "
      "forget gone`";
  const std::string tail =
      "\nRun `vez persist destinations list` to see names and connection status.";
  // With an empty registry, the message suggests connecting a receiver instead of listing names.
  EXPECT_ERROR_TEXT(lookup_destination_registration("x"),
                    "no receiving machine named @x is registered for this account.\n"
                    "On the receiving machine, run `vez persist connect SERVER`, using the SSH "
                    "endpoint for this server account." +
                        tail);
  // Nine registrations plus one owner-only name make ten names. The message shows the first eight
  // in sorted order, starting with "gone", and then an ellipsis.
  for (const char* name : {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"}) {
    home.put(std::string(name) + ".json", registration_text("/s"));
  }
  const crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate();
  // A name with only an owner record counts as registered but has no socket, which produces the
  // offline text with the `forget` hint.
  home.put("gone.owner",
           write_owner_json(Owner{1, crypto::format_ssh_public_key_line(
                                         crypto::ssh_public_key(key.public_key()), "")}));
  EXPECT_ERROR_TEXT(lookup_destination_registration("x"),
                    "no receiving machine named @x is registered for this account.\n"
                    "Registered names: @gone, @n0, @n1, @n2, @n3, @n4, @n5, @n6, .... Use one of "
                    "these names, or connect another receiving machine with `vez persist connect "
                    "SERVER`." +
                        tail);
  EXPECT_ERROR_TEXT(lookup_destination_registration("gone"), offline);

  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    // In the cases below, an empty `expected` marks the one file that must be accepted.
    std::string expected;  // empty: accepted
  };
  // The full path appears inside the permission and size messages, so it is built from the same
  // temporary home.
  const std::string reg_path = home.registry() + "/r.json";
  // Permission and size problems name the file. Version, program, identity and socket problems
  // give a generic reconnect message. An unknown member reports the JSON reader's error with its
  // line and column.
  const Case cases[] = {
      {"usable", registration_text("/run/r.sock"), 0600, ""},
      {"mode 0644", registration_text("/s"), 0644,
       "cannot read the registration for @r; check its permissions or reconnect from the "
       "receiving machine: named destination " +
           reg_path + " must be a target-owned mode-0600 regular file"},
      {"empty file", "", 0600,
       "cannot read the registration for @r; check its permissions or reconnect from the "
       "receiving machine: named destination " +
           reg_path + " size is outside the supported range"},
      {"version 2", registration_text("/s", "v0.7.0", "[47]", 2), 0600,
       "unsupported destination registration; reconnect from the receiving machine"},
      {"relative program", registration_text("/s", "v0.7.0", "[118]"), 0600,
       "invalid destination helper registration; reconnect from the receiving machine"},
      {"program with NUL", registration_text("/s", "v0.7.0", "[47,0]"), 0600,
       "invalid destination helper registration; reconnect from the receiving machine"},
      {"empty identity", registration_text("/s", ""), 0600,
       "invalid destination helper registration; reconnect from the receiving machine"},
      {"relative socket", registration_text("s"), 0600,
       "invalid destination helper registration; reconnect from the receiving machine"},
      {"extra member", R"({"x":1})", 0600,
       "unknown field `x`, expected one of `version`, `identity`, `socket`, `secret`, `program` "
       "at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(reg_path.c_str());
    home.put("r.json", c.content, c.mode);
    Result<Registration> r = lookup_destination_registration("r");
    if (c.expected.empty()) {
      ASSERT_OK(r);
      // Only the accepted case reaches here. Its socket and the program built from the default
      // byte array are both checked.
      EXPECT_EQ(r->socket, "/run/r.sock");
      EXPECT_EQ(r->program, "/v");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.expected);
    }
  }
}

// The receiver key is made on first use in a private directory, and later loads return the same
// key. The file is a standard OpenSSH private key that `ssh-keygen -y` can read, and it carries
// the comment "vez-receiver".
TEST(DestinationIdentity, KeyFileIsMadeOnceAndReadBySshKeygen) {
  HomeScope home;
  Result<crypto::Ed25519PrivateKey> first = load_receiver_identity_key();
  ASSERT_OK(first);
  const std::string dir = home.dir().join(".vez-receiver-identity");
  const std::string file = dir + "/identity_ed25519";
  // The identity directory gets mode 0700 and the key file 0600 when they are first created.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // Deriving the public key with the system tool shows that the on-disk format is plain OpenSSH,
  // not a private format.
  const testing::ProgramRun public_line = run_program({"ssh-keygen", "-y", "-f", file});
  ASSERT_EQ(public_line.exit_code, 0) << public_line.err;
  EXPECT_EQ(public_line.out, crypto::format_ssh_public_key_line(
                                 crypto::ssh_public_key(first->public_key()), "vez-receiver") +
                                 "\n");
  // A second load reads the existing file instead of generating a new key.
  Result<crypto::Ed25519PrivateKey> second = load_receiver_identity_key();
  ASSERT_OK(second);
  EXPECT_EQ(second->public_key(), first->public_key());
  // The reported path is the identity directory under the canonical home, so symbolic links in the
  // temporary path are resolved. `realpath` allocates its result, which is why it is freed below.
  Result<std::string> path = receiver_identity_key_path();
  ASSERT_OK(path);
  char* canonical_home = ::realpath(home.dir().path().c_str(), nullptr);
  ASSERT_NE(canonical_home, nullptr);
  EXPECT_EQ(*path, std::string(canonical_home) + "/.vez-receiver-identity");
  ::free(canonical_home);

  // A key file that is not private is refused and left as it is.
  ::chmod(file.c_str(), 0644);
  // The content is captured before the refused load so that the test can show the refusal neither
  // rewrites nor repairs the file.
  const std::string before = home.dir().read(".vez-receiver-identity/identity_ed25519");
  EXPECT_ERROR_TEXT(
      load_receiver_identity_key(),
      "receiver identity key " + file + " must be a target-owned mode-0600 regular file");
  EXPECT_EQ(home.dir().read(".vez-receiver-identity/identity_ed25519"), before);
  EXPECT_EQ(mode_of(file), 0644u);
}

// Each case gets its own home and writes the key file itself, then sets mode 0600. The only
// problem left is the key content: an RSA key, a passphrase-protected key, or text that is not a
// key at all.
TEST(DestinationIdentity, RefusedKeyFiles) {
  const std::string unusable = "receiver identity must be an unencrypted Ed25519 key";
  struct Case {
    const char* name;
    std::vector<std::string> keygen;  // arguments after -f PATH; empty: write `text`
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"rsa", {"-t", "rsa", "-b", "2048", "-N", ""}, "", unusable},
      {"passphrase", {"-t", "ed25519", "-N", "secret phrase"}, "", unusable},
      {"garbage",
       {},
       "not a key\n",
       "read receiver identity key; restore its backup or explicitly replace the server's name "
       "assignments: not an OpenSSH private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeScope home;
    ASSERT_OK(ensure_private_home_directory(kIdentityDirectory));
    const std::string file = home.dir().join(".vez-receiver-identity/identity_ed25519");
    // An empty argument list means the case writes `text` as is instead of running ssh-keygen.
    if (c.keygen.empty()) {
      home.dir().write(".vez-receiver-identity/identity_ed25519", c.text);
    } else {
      // `-q` keeps ssh-keygen quiet, and the case arguments that follow choose the key type and
      // passphrase; `-N ""` means no passphrase.
      std::vector<std::string> argv{"ssh-keygen", "-q", "-f", file};
      argv.insert(argv.end(), c.keygen.begin(), c.keygen.end());
      ASSERT_EQ(run_program(argv).exit_code, 0);
    }
    ::chmod(file.c_str(), 0600);
    EXPECT_ERROR_TEXT(load_receiver_identity_key(), c.expected);
  }
}

// A proof is an SSHSIG over a JSON array of the name, challenge and secret, made in a fixed
// namespace. It verifies with both the library and `ssh-keygen -Y verify`. Ownership compares keys
// while ignoring comments.
TEST(DestinationIdentity, ProofsVerifyHereAndWithSshKeygen) {
  testing::TempDir dir;
  const crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate();
  const std::string challenge = new_random_token();
  // The quote in the secret checks that the signed payload JSON-escapes it, as the hand-built
  // payload below expects.
  Result<Proof> proof = sign_receiver_identity_challenge(key, "lap", challenge, "s\"ecret");
  ASSERT_OK(proof);
  EXPECT_TRUE(proof->public_key.ends_with(" vez-receiver"));

  // An allowed-signers line: principal "lap", restricted to the identity namespace, then the
  // proof's public key.
  dir.write("allowed", "lap namespaces=\"vez-receiver-identity-v1\" " + proof->public_key + "\n");
  dir.write("sig", proof->signature);
  // The exact bytes that were signed, written out by hand. They are fed to ssh-keygen on standard
  // input.
  const std::string payload = R"(["lap",")" + challenge + R"(","s\"ecret"])";
  const auto keygen_verify = [&](const std::string& name_space) {
    return run_program({"ssh-keygen", "-Y", "verify", "-f", dir.join("allowed"), "-I", "lap", "-n",
                        name_space, "-s", dir.join("sig")},
                       payload)
        .exit_code;
  };
  EXPECT_EQ(keygen_verify("vez-receiver-identity-v1"), 0);
  // The same signature must fail under any other namespace.
  EXPECT_NE(keygen_verify("another-namespace"), 0);

  // With no recorded owner, the check accepts the proof and returns the key line, which a caller
  // would record as the owner.
  Result<std::string> accepted =
      check_identity_proof("lap", challenge, "s\"ecret", *proof, std::nullopt);
  ASSERT_OK(accepted);
  // The same key under another comment is the same owner.
  EXPECT_OK(check_identity_proof("lap", challenge, "s\"ecret", *proof, *accepted + " other"));

  // Two forged proofs follow. The first is re-signed by the right key under the wrong namespace.
  // The second is signed by another key while still claiming the original public key.
  const crypto::Ed25519PrivateKey other = crypto::Ed25519PrivateKey::generate();
  Proof other_namespace = *proof;
  other_namespace.signature = crypto::armor_sshsig(crypto::sign_sshsig(
      key, "another-namespace",
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(payload.data()),
                                     payload.size()),
      crypto::SshSigHash::kSha256));
  Proof other_key = *sign_receiver_identity_challenge(other, "lap", challenge, "s\"ecret");
  other_key.public_key = proof->public_key;
  const std::string not_verified = "receiver identity proof does not verify: ";
  EXPECT_ERROR_TEXT(check_identity_proof("lap", challenge, "s\"ecret", other_namespace, {}),
                    not_verified + "SSHSIG namespace does not match");
  EXPECT_ERROR_TEXT(check_identity_proof("lap", challenge, "s\"ecret", other_key, {}),
                    not_verified + "SSHSIG was made by another key");
  // The secret is part of the signed payload, so changing it alone invalidates the signature.
  EXPECT_ERROR_TEXT(check_identity_proof("lap", challenge, "another secret", *proof, {}),
                    not_verified + "SSHSIG signature is invalid");
  // A valid proof whose key differs from the recorded owner is refused with the replacement
  // guidance rather than as a bad signature.
  EXPECT_ERROR_TEXT(
      check_identity_proof(
          "lap", challenge, "s\"ecret", *proof,
          crypto::format_ssh_public_key_line(crypto::ssh_public_key(other.public_key()), "")),
      "destination @lap belongs to a different receiver; stop the original receiver and run `vez "
      "persist destinations forget lap` on this server before connecting its replacement");
  // Signing checks its inputs: a challenge with one extra character is rejected, and so is a name
  // that breaks the name rule.
  EXPECT_ERROR_TEXT(sign_receiver_identity_challenge(key, "lap", challenge + "x", "s"),
                    "invalid receiver identity challenge");
  EXPECT_ERROR_TEXT(sign_receiver_identity_challenge(key, "l.p", challenge, "s"),
                    "destination name must contain 1–64 letters, digits, hyphens, or underscores");
  ASSERT_EQ(
      run_program({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", dir.join("rsa")})
          .exit_code,
      0);
  // Only the claimed public key changes, to an RSA key line, and the key type is refused before
  // any signature check.
  Proof rsa = *proof;
  rsa.public_key = dir.read("rsa.pub");
  EXPECT_ERROR_TEXT(check_identity_proof("lap", challenge, "s\"ecret", rsa, {}),
                    "receiver identity must use Ed25519");
}

// Owner records store only the key part of the key line, as a version-1 JSON object with mode
// 0600. A name can be re-recorded with the same key under any comment, but never with another key.
TEST(DestinationIdentity, OwnershipRecords) {
  HomeScope home;
  ASSERT_OK(ensure_private_home_directory(kRegistryDirectory));
  const std::string registry = home.registry();
  const auto line = [](const crypto::Ed25519PrivateKey& k, std::string_view comment) {
    return crypto::format_ssh_public_key_line(crypto::ssh_public_key(k.public_key()), comment);
  };
  const crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate();
  const crypto::Ed25519PrivateKey other = crypto::Ed25519PrivateKey::generate();

  // A missing owner file reads as success holding no value.
  Result<std::optional<std::string>> none = read_destination_owner(registry, "lap");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_OK(record_destination_owner(registry, "lap", line(key, "vez-receiver")));
  // The stored key line has its comment stripped, whatever comment was passed in.
  EXPECT_EQ(home.dir().read(".vez-destinations-v3/lap.owner"),
            R"({"version":1,"public_key":")" + line(key, "") + R"("})");
  EXPECT_EQ(mode_of(registry + "/lap.owner"), 0600u);
  // The same key with a new comment is accepted; another key is refused, and the stored owner is
  // left unchanged.
  EXPECT_OK(record_destination_owner(registry, "lap", line(key, "renamed")));
  EXPECT_ERROR_TEXT(record_destination_owner(registry, "lap", line(other, "")),
                    "destination @lap belongs to a different receiver");
  Result<std::optional<std::string>> owner = read_destination_owner(registry, "lap");
  ASSERT_OK(owner);
  EXPECT_EQ(**owner, line(key, ""));

  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string expected;
  };
  const std::string path = registry + "/o.owner";
  // The reader accepts its members in either order and also accepts a two-element array. It
  // refuses unknown members, other versions and files that are too open.
  const Case cases[] = {
      {"members swapped", R"({"public_key":")" + line(key, "") + R"(","version":1})", 0600, ""},
      {"array form", R"([1,")" + line(key, "") + R"("])", 0600, ""},
      {"extra member", R"({"version":1,"public_key":")" + line(key, "") + R"(","extra":1})", 0600,
       "unknown field `extra`, expected `version` or `public_key` at line 1 column 116"},
      {"version 2", R"({"version":2,"public_key":")" + line(key, "") + R"("})", 0600,
       "unsupported receiver ownership record; use the vez version that created it"},
      {"mode 0644", R"({"version":1,"public_key":")" + line(key, "") + R"("})", 0644,
       "receiver name ownership " + path + " must be a target-owned mode-0600 regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    home.put("o.owner", c.content, c.mode);
    Result<std::optional<std::string>> read = read_destination_owner(registry, "o");
    if (c.expected.empty()) {
      ASSERT_OK(read);
      EXPECT_EQ(**read, line(key, ""));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), c.expected);
    }
  }

  // Forgetting: the owner alone is enough; nothing at all is refused.
  home.put("lap.json", registration_text("/s"));
  ASSERT_OK(forget_destination_files(registry, "lap"));
  EXPECT_FALSE(exists(registry + "/lap.json"));
  EXPECT_FALSE(exists(registry + "/lap.owner"));
  EXPECT_OK(forget_destination_files(registry, "o"));
  EXPECT_ERROR_TEXT(forget_destination_files(registry, "o"), "no destination @o is registered");
}

// All three registrations share one live peer. The name with no owner record goes online without a
// proof being asked for. The name owned by the peer's key verifies. The name owned by another key
// is refused.
TEST(DestinationRegistry, ProbesThroughTheReturnSocket) {
  HomeScope home;
  const crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate();
  const std::string socket = home.dir().join("r.sock");
  ReceivingPeer peer(socket, key);
  home.put("open.json", registration_text(socket));
  home.put("owned.json", registration_text(socket));
  home.put("other.json", registration_text(socket));
  const auto line = [](const crypto::Ed25519PrivateKey& k) {
    return crypto::format_ssh_public_key_line(crypto::ssh_public_key(k.public_key()), "");
  };
  // "owned" records the peer's own key; "other" records a freshly generated key that the peer
  // cannot prove.
  ASSERT_OK(record_destination_owner(home.registry(), "owned", line(key)));
  ASSERT_OK(record_destination_owner(home.registry(), "other",
                                     line(crypto::Ed25519PrivateKey::generate())));

  EXPECT_OK(probe_destination_online("open", std::chrono::seconds(30)));
  EXPECT_OK(probe_destination_online("owned", std::chrono::seconds(30)));
  EXPECT_OK(resolve_verified_destination("owned"));
  EXPECT_ERROR_TEXT(probe_destination_online("other", std::chrono::seconds(30)),
                    "destination @other belongs to a different receiver; stop the original "
                    "receiver and run `vez persist destinations forget other` on this server "
                    "before connecting its replacement");
  Result<Registration> verified_open = resolve_verified_destination("open");
  ASSERT_OK(verified_open);
  // The count is read before the listing below, which contacts the peer again.
  EXPECT_EQ(peer.served(), 4) << "the unowned name is not asked for a proof";

  // Captures standard output for the listing. Each line is the name, a tab and its status, in
  // sorted order; the mismatched owner is shown as offline.
  testing::OutputCapture output(0);
  ASSERT_OK(manage_registered_destinations(ListNames{}));
  EXPECT_EQ(output.take_stdout(), "@open\tonline\n@other\toffline\n@owned\tonline\n");
}

// The peer answers Identify with Approved instead of a proof and answers everything else with a
// rejection. The probe therefore fails for want of Ready, and identity verification fails for want
// of a proof.
TEST(DestinationRegistry, ReceiverThatAnswersWrongly) {
  HomeScope home;
  const std::string socket = home.dir().join("r.sock");
  ReceivingPeer peer(socket, crypto::Ed25519PrivateKey::generate(), [](const Envelope& e) {
    if (std::holds_alternative<Identify>(e.message)) return write_destination_reply(Approved{});
    return write_destination_reply(TcpCongestionRejected{"no"});
  });
  home.put("lap.json", registration_text(socket));
  EXPECT_ERROR_TEXT(probe_destination_online("lap", std::chrono::seconds(30)),
                    "destination not ready");
  const Registration registration = *lookup_destination_registration("lap");
  EXPECT_ERROR_TEXT(
      verify_receiver_identity("lap", registration, std::nullopt, std::chrono::seconds(30)),
      "receiver did not provide an identity proof; update vez on the receiving "
      "machine and reconnect");
  // A copy pointing at a socket that does not exist shows the connect failure with the
  // operating-system error appended.
  Registration gone = registration;
  gone.socket = home.dir().join("nobody.sock");
  EXPECT_ERROR_TEXT(
      verify_receiver_identity("lap", gone, std::nullopt, std::chrono::seconds(30)),
      "could not connect to receiving machine; it may be busy or its connection may have ended; "
      "try again, or run `vez persist connect SERVER` on the receiving machine to connect to "
      "this server account: No such file or directory (os error 2)");
}

// The stepped clock makes the wait finish instantly. A 12-second wait for a missing name prints
// the lookup cause to standard error twice, at five-second intervals, then times out with the same
// cause. A 1-second wait prints nothing before timing out.
TEST(DestinationsCommand, WaitReportsEveryFiveSecondsUntilTheDeadline) {
  HomeScope home;
  // Registering another name makes the repeated cause list registered names rather than suggest a
  // first connection.
  home.put("other.json", registration_text(home.dir().join("none.sock")));
  const std::string cause =
      "no receiving machine named @lap is registered for this account.\nRegistered names: "
      "@other. Use one of these names, or connect another receiving machine with `vez persist "
      "connect SERVER`.\nRun `vez persist destinations list` to see names and connection status.";
  {
    testing::OutputCapture output(0);
    const SteppedClock clock;
    EXPECT_ERROR_TEXT(manage_registered_destinations(WaitForName{"lap", 12}, clock),
                      "timed out waiting for named destination: " + cause);
    const std::string line = "vez: waiting for @lap: " + cause + "\n";
    EXPECT_EQ(output.take_stderr(), line + line);
    EXPECT_EQ(output.take_stdout(), "");
  }
  {
    testing::OutputCapture output(0);
    const SteppedClock clock;
    EXPECT_ERROR_TEXT(manage_registered_destinations(WaitForName{"lap", 1}, clock),
                      "timed out waiting for named destination: " + cause);
    EXPECT_EQ(output.take_stderr(), "");
  }
  // Timeouts of 0 and 3601 seconds fall outside the accepted 1–3600 range and are refused using
  // the default clock, without any waiting.
  for (uint64_t refused : {uint64_t{0}, uint64_t{3601}}) {
    EXPECT_ERROR_TEXT(manage_registered_destinations(WaitForName{"lap", refused}),
                      "timeout must be between 1 and 3600 seconds");
  }
  // The name rule is applied to the wait request as well.
  EXPECT_ERROR_TEXT(manage_registered_destinations(WaitForName{"l p", 5}),
                    "destination name must contain 1–64 letters, digits, hyphens, or underscores");
}

}  // namespace
}  // namespace vez::destination
