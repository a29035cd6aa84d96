#include "crypto/sshsig.h"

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

constexpr std::string_view kNamespace = "grant-test@vez.example";

// An allowed-signers file naming `principal` for `key`, and ssh-keygen's
// verdict on `armor` as a signature of `message`.
int keygen_verify(const testing::TempDir& dir, const SshPublicKey& key, std::string_view name_space,
                  const std::string& armor, const std::string& message) {
  dir.write("allowed", "signer@test namespaces=\"" + std::string(name_space) + "\" " +
                           format_ssh_public_key_line(key, "") + "\n");
  dir.write("sig", armor);
  auto run = run_program({"ssh-keygen", "-Y", "verify", "-f", dir.join("allowed"), "-I",
                          "signer@test", "-n", std::string(name_space), "-s", dir.join("sig")},
                         message);
  return run.exit_code;
}

TEST(SshSig, SignatureMadeByVezPassesSshKeygen) {
  testing::TempDir dir;
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  const SshPublicKey pub = ssh_public_key(key.public_key());
  const std::string message("grant\0bytes\n\xff", 13);
  for (SshSigHash hash : {SshSigHash::kSha256, SshSigHash::kSha512}) {
    SCOPED_TRACE(static_cast<int>(hash));
    const std::string blob = sign_sshsig(key, kNamespace, ssh_wire::as_bytes(message), hash);
    const std::string armor = armor_sshsig(blob);
    auto checked = check_sshsig_armor(armor);
    ASSERT_OK(checked);
    EXPECT_EQ(*checked, blob);
    EXPECT_EQ(keygen_verify(dir, pub, kNamespace, armor, message), 0);
    EXPECT_OK(verify_sshsig(blob, pub, kNamespace, ssh_wire::as_bytes(message)));

    std::string changed = message;
    changed[5] ^= 1;
    EXPECT_NE(keygen_verify(dir, pub, kNamespace, armor, changed), 0);
    EXPECT_ERROR_TEXT(verify_sshsig(blob, pub, kNamespace, ssh_wire::as_bytes(changed)),
                      "SSHSIG signature is invalid");
    EXPECT_NE(keygen_verify(dir, pub, "other@vez.example", armor, message), 0);
    EXPECT_ERROR_TEXT(verify_sshsig(blob, pub, "other@vez.example", ssh_wire::as_bytes(message)),
                      "SSHSIG namespace does not match");
    const SshPublicKey other = ssh_public_key(Ed25519PrivateKey::generate().public_key());
    EXPECT_NE(keygen_verify(dir, other, kNamespace, armor, message), 0);
    EXPECT_ERROR_TEXT(verify_sshsig(blob, other, kNamespace, ssh_wire::as_bytes(message)),
                      "SSHSIG was made by another key");
  }
}

TEST(SshSig, SignatureMadeBySshKeygenPassesVez) {
  testing::TempDir dir;
  const std::string message = "message signed by ssh-keygen\n";
  dir.write("message", message);
  struct Case {
    const char* type;
    std::vector<std::string> extra;
  };
  const Case cases[] = {{"ed25519", {}}, {"ed25519", {"-O", "hashalg=sha256"}}, {"ecdsa", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.extra.empty() ? "" : " sha256"));
    std::string key_path = dir.join(std::string("key-") + c.type);
    ::unlink(key_path.c_str());
    ::unlink((key_path + ".pub").c_str());
    ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", c.type, "-N", "", "-f", key_path}).exit_code,
              0);
    ::unlink(dir.join("message.sig").c_str());
    std::vector<std::string> argv{"ssh-keygen",           "-Y", "sign", "-f", key_path, "-n",
                                  std::string(kNamespace)};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back(dir.join("message"));
    auto signed_run = run_program(argv);
    ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
    const std::string armor = dir.read("message.sig");
    auto blob = check_sshsig_armor(armor);
    ASSERT_OK(blob);
    auto pub = parse_ssh_public_key_line(dir.read(std::string("key-") + c.type + ".pub"));
    ASSERT_OK(pub);
    if (std::string_view(c.type) == "ecdsa") {
      EXPECT_ERROR_TEXT(verify_sshsig(*blob, *pub, kNamespace, ssh_wire::as_bytes(message)),
                        "unsupported SSHSIG key type \"ecdsa-sha2-nistp256\"");
      continue;
    }
    EXPECT_OK(verify_sshsig(*blob, *pub, kNamespace, ssh_wire::as_bytes(message)));
    EXPECT_ERROR_TEXT(verify_sshsig(*blob, *pub, kNamespace, ssh_wire::as_bytes(message + "x")),
                      "SSHSIG signature is invalid");
  }
}

TEST(SshSig, ArmorIsCanonicalOrRefused) {
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  const std::string blob =
      sign_sshsig(key, kNamespace, ssh_wire::as_bytes("m"), SshSigHash::kSha256);
  const std::string armor = armor_sshsig(blob);
  const std::string body = encode_base64(blob, Base64Padding::kRequired);
  ASSERT_GT(body.size(), 140u);
  const std::string begin = "-----BEGIN SSH SIGNATURE-----\n";
  const std::string end = "-----END SSH SIGNATURE-----\n";
  auto wrapped = [&](std::string_view b64, size_t width) {
    std::string text = begin;
    for (size_t at = 0; at < b64.size(); at += width) {
      text += std::string(b64.substr(at, width)) + "\n";
    }
    return text + end;
  };
  ASSERT_EQ(wrapped(body, 70), armor);

  std::string crlf = armor;
  crlf.insert(begin.size() - 1, "\r");
  std::string version2 = blob;
  version2[9] = 2;
  std::string not_sshsig = blob;
  not_sshsig[0] = 'X';
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "SSHSIG length is outside the supported range"},
      {"too long", std::string(16'385, 'A'), "SSHSIG length is outside the supported range"},
      {"not UTF-8", begin + "\xff\n" + end, "SSHSIG armor is not UTF-8"},
      {"carriage return", crlf, "SSHSIG armor is noncanonical"},
      {"no final line feed", armor.substr(0, armor.size() - 1), "SSHSIG armor is noncanonical"},
      {"two lines", begin + end, "malformed SSHSIG armor"},
      {"other label",
       "-----BEGIN SSH SIGNATURE-----\n" + body.substr(0, 8) + "\n-----END PGP SIGNATURE-----\n",
       "malformed SSHSIG armor"},
      {"empty data line", begin + body.substr(0, 70) + "\n\n" + body.substr(70) + "\n" + end,
       "SSHSIG armor contains an empty data line"},
      {"wrapped at 64", wrapped(body, 64), "SSHSIG armor has noncanonical line wrapping"},
      {"last line over 70", begin + body + "\n" + end,
       "SSHSIG armor has noncanonical line wrapping"},
      {"bad base64", wrapped(body.substr(0, body.size() - 4) + "AB=A", 70),
       "malformed SSHSIG base64"},
      {"not SSHSIG", wrapped(encode_base64(not_sshsig, Base64Padding::kRequired), 70),
       "malformed or unsupported SSHSIG payload"},
      {"version 2", wrapped(encode_base64(version2, Base64Padding::kRequired), 70),
       "malformed or unsupported SSHSIG payload"},
      {"short blob", wrapped(encode_base64("SSHSIG\0\0\0", Base64Padding::kRequired), 70),
       "malformed or unsupported SSHSIG payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(check_sshsig_armor(c.text), c.error);
  }
}

TEST(SshSig, MalformedBlobsAreRefused) {
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  const SshPublicKey pub = ssh_public_key(key.public_key());
  const std::string blob =
      sign_sshsig(key, kNamespace, ssh_wire::as_bytes("m"), SshSigHash::kSha256);
  auto parsed = parse_sshsig(blob);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->public_key, pub);
  EXPECT_EQ(parsed->name_space, kNamespace);
  EXPECT_EQ(parsed->hash_algorithm, "sha256");

  auto rebuilt = [&](std::string_view hash, std::string_view signature_algorithm) {
    std::string signature;
    ssh_wire::put_string(signature, signature_algorithm);
    ssh_wire::put_string(signature, std::string(64, 's'));
    std::string out("SSHSIG");
    ssh_wire::put_u32(out, 1);
    ssh_wire::put_string(out, pub.blob);
    ssh_wire::put_string(out, kNamespace);
    ssh_wire::put_string(out, "");
    ssh_wire::put_string(out, hash);
    ssh_wire::put_string(out, signature);
    return out;
  };
  struct Case {
    std::string name;
    std::string blob;
    std::string error;
  };
  const Case cases[] = {
      {"trailing byte", blob + "x", "malformed SSHSIG signature"},
      {"cut short", blob.substr(0, blob.size() - 1), "malformed SSHSIG signature"},
      {"md5", rebuilt("md5", "ssh-ed25519"), "unsupported SSHSIG hash algorithm \"md5\""},
      {"other signature algorithm", rebuilt("sha256", "ssh-rsa"), "SSHSIG signature is invalid"},
      {"forged signature", rebuilt("sha256", "ssh-ed25519"), "SSHSIG signature is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(verify_sshsig(c.blob, pub, kNamespace, ssh_wire::as_bytes("m")), c.error);
  }
}

}  // namespace
}  // namespace vez::crypto
