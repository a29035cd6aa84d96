#include "crypto/openssh_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/base64.h"
#include "crypto/ssh_wire.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez::crypto {
namespace {

using testing::run_program;

std::string hex(std::span<const unsigned char> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Ed25519PrivateKey key_from_hex(std::string_view seed_hex) {
  std::string seed = unhex(seed_hex);
  return Ed25519PrivateKey::from_seed(std::span<const unsigned char, kEd25519SeedBytes>(
      ssh_wire::as_bytes(seed).data(), kEd25519SeedBytes));
}

// Makes a key with ssh-keygen and returns its path.
std::string keygen(const testing::TempDir& dir, const std::string& name,
                   const std::vector<std::string>& options) {
  std::vector<std::string> argv{"ssh-keygen", "-q", "-f", dir.join(name), "-C", "made-by-keygen"};
  argv.insert(argv.end(), options.begin(), options.end());
  auto run = run_program(argv);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return dir.join(name);
}

TEST(Ed25519, MatchesTheFirstRfc8032Vector) {
  Ed25519PrivateKey key =
      key_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(hex(key.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Ed25519Signature sig = key.sign({});
  EXPECT_EQ(hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(key.public_key(), {}, sig));
  sig[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(key.public_key(), {}, sig));
  EXPECT_FALSE(ed25519_verify(key.public_key(), {}, std::span(sig).first(63)));
}

TEST(OpenSshKey, KeyWrittenByVezLoadsInSshKeygen) {
  testing::TempDir dir;
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  std::string text = encode_openssh_private_key(key, "vez-receiver");
  EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  dir.write("id", text);
  ASSERT_EQ(::chmod(dir.join("id").c_str(), 0600), 0);

  auto run = run_program({"ssh-keygen", "-y", "-f", dir.join("id")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            format_ssh_public_key_line(ssh_public_key(key.public_key()), "vez-receiver") + "\n");

  // And it reads back as the same key.
  auto parsed = parse_openssh_private_key(text);
  ASSERT_OK(parsed);
  EXPECT_FALSE(parsed->encrypted);
  ASSERT_TRUE(parsed->ed25519.has_value());
  EXPECT_EQ(hex(parsed->ed25519->seed()), hex(key.seed()));
  EXPECT_EQ(parsed->comment, "vez-receiver");
}

TEST(OpenSshKey, KeysMadeBySshKeygen) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string algorithm;
    bool encrypted;
    bool ed25519;
  };
  const Case cases[] = {
      {"plain", {"-t", "ed25519", "-N", ""}, "ssh-ed25519", false, true},
      {"secret", {"-t", "ed25519", "-N", "passphrase"}, "ssh-ed25519", true, false},
      {"ecdsa", {"-t", "ecdsa", "-N", ""}, "ecdsa-sha2-nistp256", false, false},
      {"ecdsa-secret", {"-t", "ecdsa", "-N", "passphrase"}, "ecdsa-sha2-nistp256", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = keygen(dir, c.name, c.options);
    auto parsed = parse_openssh_private_key(dir.read(c.name));
    ASSERT_OK(parsed);
    auto pub = parse_ssh_public_key_line(dir.read(c.name + ".pub"));
    ASSERT_OK(pub);
    EXPECT_EQ(parsed->public_key, *pub);
    EXPECT_EQ(parsed->public_key.algorithm, c.algorithm);
    EXPECT_EQ(parsed->encrypted, c.encrypted);
    EXPECT_EQ(parsed->ed25519.has_value(), c.ed25519);
    if (c.ed25519) {
      EXPECT_EQ(parsed->comment, "made-by-keygen");
      EXPECT_EQ(ssh_public_key(parsed->ed25519->public_key()), *pub);
    }
  }
}

// Builds the binary record of an unencrypted Ed25519 key file piece by
// piece, so single fields can be damaged.
struct RawKey {
  std::string cipher = "none";
  std::string kdf = "none";
  uint32_t count = 1;
  uint32_t check1 = 7;
  uint32_t check2 = 7;
  std::string seed = std::string(32, '\x01');
  int bad_public = 0;   // 1: header public key, 2: private part public key
  std::string padding;  // empty: the correct padding
  std::string trailing;

  std::string text() const {
    Ed25519PrivateKey key = Ed25519PrivateKey::from_seed(
        std::span<const unsigned char, 32>(ssh_wire::as_bytes(seed).data(), 32));
    std::string pub(reinterpret_cast<const char*>(key.public_key().data()), 32);
    std::string other = pub;
    other[0] ^= 1;
    std::string secret;
    ssh_wire::put_u32(secret, check1);
    ssh_wire::put_u32(secret, check2);
    ssh_wire::put_string(secret, "ssh-ed25519");
    ssh_wire::put_string(secret, bad_public == 2 ? other : pub);
    ssh_wire::put_string(secret, seed + pub);
    ssh_wire::put_string(secret, "c");
    if (padding.empty()) {
      for (char p = 1; secret.size() % 8 != 0; ++p) secret.push_back(p);
    } else {
      secret += padding;
    }
    std::string blob;
    ssh_wire::put_string(blob, "ssh-ed25519");
    ssh_wire::put_string(blob, bad_public == 1 ? other : pub);
    std::string raw("openssh-key-v1\0", 15);
    ssh_wire::put_string(raw, cipher);
    ssh_wire::put_string(raw, kdf);
    ssh_wire::put_string(raw, "");
    ssh_wire::put_u32(raw, count);
    for (uint32_t i = 0; i < count; ++i) ssh_wire::put_string(raw, blob);
    ssh_wire::put_string(raw, secret);
    raw += trailing;
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + encode_base64(raw, Base64Padding::kRequired) +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
  }
};

TEST(OpenSshKey, DamagedFilesAreRefused) {
  ASSERT_OK(parse_openssh_private_key(RawKey{}.text()));
  struct Case {
    const char* name;
    RawKey raw;
    const char* error;
  };
  const Case cases[] = {
      {"two keys", {.count = 2}, "OpenSSH private key file holds 2 keys"},
      {"no keys", {.count = 0}, "OpenSSH private key file holds 0 keys"},
      {"check numbers differ", {.check2 = 8}, "malformed OpenSSH private key"},
      {"header key differs",
       {.bad_public = 1},
       "OpenSSH private key does not match its public key"},
      {"private key differs",
       {.bad_public = 2},
       "OpenSSH private key does not match its public key"},
      {"padding wrong", {.padding = std::string("\x01\x03", 2)}, "malformed OpenSSH private key"},
      {"bytes after the record", {.trailing = "x"}, "malformed OpenSSH private key"},
      {"kdf without cipher", {.kdf = "bcrypt"}, "malformed OpenSSH private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(parse_openssh_private_key(c.raw.text()), c.error);
  }
  // Any cipher but "none" is an encrypted key, whatever it is called.
  auto aes = parse_openssh_private_key(RawKey{.cipher = "aes256-ctr", .kdf = "bcrypt"}.text());
  ASSERT_OK(aes);
  EXPECT_TRUE(aes->encrypted);
  EXPECT_FALSE(aes->ed25519.has_value());

  EXPECT_ERROR_TEXT(parse_openssh_private_key("ssh-ed25519 AAAA"), "not an OpenSSH private key");
  EXPECT_ERROR_TEXT(parse_openssh_private_key("-----BEGIN OPENSSH PRIVATE KEY-----\n"),
                    "not an OpenSSH private key");
  EXPECT_ERROR_TEXT(parse_openssh_private_key("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n"
                                              "-----END OPENSSH PRIVATE KEY-----\n"),
                    "malformed OpenSSH private key");
  std::string cut = RawKey{}.text();
  cut.erase(40, 8);
  EXPECT_ERROR_TEXT(parse_openssh_private_key(cut), "malformed OpenSSH private key");
}

TEST(OpenSshKey, PublicKeyLines) {
  Ed25519PrivateKey key =
      key_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string data = "AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea";
  EXPECT_EQ(format_ssh_public_key_line(ssh_public_key(key.public_key()), "a b"),
            "ssh-ed25519 " + data + " a b");
  EXPECT_EQ(format_ssh_public_key_line(ssh_public_key(key.public_key()), ""),
            "ssh-ed25519 " + data);
  for (std::string line : {"ssh-ed25519 " + data, "ssh-ed25519 " + data + " comment\n",
                           "  ssh-ed25519\t" + data + "\n"}) {
    SCOPED_TRACE(line);
    auto parsed = parse_ssh_public_key_line(line);
    ASSERT_OK(parsed);
    EXPECT_EQ(*ed25519_public_key(*parsed), key.public_key());
  }

  std::string short_blob;
  ssh_wire::put_string(short_blob, "ssh-ed25519");
  ssh_wire::put_string(short_blob, std::string(31, 'k'));
  const std::string short_data = encode_base64(short_blob, Base64Padding::kRequired);
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"", "SSH public key line is empty"},
      {" \n", "SSH public key line is empty"},
      {"ssh-ed25519", "SSH public key line has no key data"},
      {"ssh-ed25519 " + data.substr(0, 10),
       "SSH public key data is not base64: invalid base64 length 10"},
      {"ssh-rsa " + data, "SSH public key type ssh-rsa does not match its data ssh-ed25519"},
      {"ssh-ed25519 " + short_data, "malformed ssh-ed25519 public key"},
      {"ssh-ed25519 AAAA", "malformed SSH public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_ERROR_TEXT(parse_ssh_public_key_line(c.line), c.error);
  }
}

}  // namespace
}  // namespace vez::crypto
