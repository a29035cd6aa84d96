/*
 * Tests the SSH wire-format checks against byte strings built by hand with be32 and str, where
 * each string is a big-endian u32 length followed by its bytes. It covers reading strings and
 * fixed-width fields, key and signature blobs by algorithm, certificate options, and agent
 * credentials up to a full certificate walked field by field. Every check returns a Status, which
 * error_of turns into text, so one table can hold both "ok" and the exact error message expected.
 */
#include "agent/ssh_structure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_wire_text.h"

namespace vez::agent {
namespace {

using test::be32;
using test::str;

// A success becomes the literal "ok" and a failure becomes its error text, so both outcomes
// compare as one string.
std::string error_of(const Status& s) { return s ? std::string("ok") : s.error().to_string(); }

TEST(SshStructure, StringReadsStopAtTheEnd) {
  // Three zero bytes are one short of the four-byte length prefix, so the read fails on the length
  // itself rather than on the body.
  SshReader three{std::string_view("\0\0\0", 3)};
  EXPECT_EQ(read_ssh_string(three).error().to_string(), "truncated SSH string length");
  // The prefix promises 5 bytes but only 3 follow, which gives the body error rather than the
  // length error.
  const std::string short_body = be32(5) + "abc";
  SshReader r{short_body};
  EXPECT_EQ(read_ssh_string(r).error().to_string(), "truncated SSH string");
  // A failed read leaves the reader's position where it was, here still 0.
  EXPECT_EQ(r.position, 0u);
  // Ten bytes in all: length 2 plus "ab", then length 0 with no body; an empty string is a valid
  // read and uses up the input exactly.
  const std::string two = str("ab") + str("");
  SshReader ok{two};
  EXPECT_EQ(*read_ssh_string(ok), "ab");
  EXPECT_EQ(*read_ssh_string(ok), "");
  EXPECT_TRUE(ok.done());
  // take_ssh_field reads a fixed count with no length prefix; after 3 of the 4 bytes, only 1 is
  // left, so asking for 2 fails.
  SshReader field{std::string_view("abcd")};
  EXPECT_EQ(*take_ssh_field(field, 3), "abc");
  EXPECT_EQ(take_ssh_field(field, 2).error().to_string(), "truncated SSH field");
}

TEST(SshStructure, BlobTable) {
  const std::string key32(32, 'k');
  // The ECDSA signature body is a single string that wraps two inner strings.
  const std::string ecdsa_sig = str(str("r") + str("s"));
  struct Case {
    const char* what;
    Status (*check)(std::string_view);
    std::string blob;
    std::string expected;
  };
  // The cases show that algorithm names match case-sensitively, that an unknown signature
  // algorithm with one string after it passes, that sk- signatures need a five-byte trailer after
  // the body, and that option data must be empty or exactly one string.
  const std::vector<Case> cases = {
      {"ed25519 key", check_public_key_blob, str("ssh-ed25519") + str(key32), "ok"},
      {"ed25519 key with a second string", check_public_key_blob,
       str("ssh-ed25519") + str(key32) + str("x"), "trailing bytes in SSH key"},
      {"ed25519 key without its string", check_public_key_blob, str("ssh-ed25519"),
       "truncated SSH string length"},
      {"rsa-sha2-512 typed key with e and n", check_public_key_blob,
       str("rsa-sha2-512") + str("e") + str("n"), "ok"},
      {"DSA key shape", check_public_key_blob,
       str("ssh-dss") + str("p") + str("q") + str("g") + str("y"), "ok"},
      {"unknown key type", check_public_key_blob, str("ssh-foo") + str("x"),
       "unsupported SSH key algorithm"},
      {"case matters", check_public_key_blob, str("SSH-ED25519") + str(key32),
       "unsupported SSH key algorithm"},
      {"ed25519 signature", check_ssh_signature_blob, str("ssh-ed25519") + str(std::string(64, 's')),
       "ok"},
      {"ed25519 signature with trailing bytes", check_ssh_signature_blob,
       str("ssh-ed25519") + str(std::string(64, 's')) + "x", "trailing bytes in SSH signature"},
      {"ecdsa signature", check_ssh_signature_blob, str("ecdsa-sha2-nistp256") + ecdsa_sig, "ok"},
      {"ecdsa signature with a third string", check_ssh_signature_blob,
       str("ecdsa-sha2-nistp384") + str(str("r") + str("s") + str("t")),
       "trailing bytes in ECDSA signature"},
      {"sk-ed25519 signature without its trailer", check_ssh_signature_blob,
       str("sk-ssh-ed25519@openssh.com") + str(std::string(64, 's')), "truncated SSH field"},
      {"sk-ecdsa signature with its trailer", check_ssh_signature_blob,
       str("sk-ecdsa-sha2-nistp256@openssh.com") + ecdsa_sig + std::string("\x01\0\0\0\x07", 5), "ok"},
      {"unknown signature algorithm, two strings", check_ssh_signature_blob,
       str("x-unknown") + str("y"), "ok"},
      {"empty options", check_certificate_options, "", "ok"},
      {"option with empty data", check_certificate_options, str("permit-pty") + str(""), "ok"},
      {"option with one string", check_certificate_options, str("force-command") + str(str("ls")),
       "ok"},
      {"option data that is not one string", check_certificate_options,
       str("force-command") + str(str("ls") + "x"), "trailing bytes in SSH certificate option"},
      {"plain credential", check_agent_credential_blob, str("ssh-ed25519") + str(key32), "ok"},
      {"credential with trailing bytes", check_agent_credential_blob,
       str("ssh-ed25519") + str(key32) + "z", "trailing bytes in SSH credential"},
      {"unknown certificate type", check_agent_credential_blob,
       str("ssh-foo-cert-v01@openssh.com") + str("n"), "unsupported SSH certificate algorithm"},
      {"unknown plain type", check_agent_credential_blob, str("ssh-foo") + str("n"),
       "unsupported SSH key algorithm"},
  };
  // The label in what is streamed only on a mismatch, so it names the failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.check(c.blob)), c.expected) << c.what;
  }
}

TEST(SshStructure, CertificateCredentialIsWalkedFieldByField) {
  const std::string key32(32, 'k');
  // The fields are the type, a nonce, the 32-byte key, 12 fixed raw bytes, an id, two principals
  // inside one string, 16 fixed raw bytes, empty and one-option strings, an empty string, then the
  // signing key and signature blobs.
  std::string cert = str("ssh-ed25519-cert-v01@openssh.com") + str("nonce") + str(key32) +
                     std::string(12, '\0') + str("id") + str(str("alice") + str("bob")) +
                     std::string(16, '\0') + str("") + str(str("permit-pty") + str("")) + str("") +
                     str(str("ssh-ed25519") + str(key32)) +
                     str(str("ssh-ed25519") + str(std::string(64, 's')));
  EXPECT_EQ(error_of(check_agent_credential_blob(cert)), "ok");
  EXPECT_EQ(error_of(check_agent_credential_blob(cert + "x")), "trailing bytes in SSH credential");
  // Principals that are not whole strings.
  std::string bad = str("ssh-ed25519-cert-v01@openssh.com") + str("nonce") + str(key32) +
                    std::string(12, '\0') + str("id") + str(str("alice") + "xy") +
                    std::string(16, '\0');
  // Inside the principals, "alice" parses but the stray "xy" is only two bytes, too short for a
  // four-byte length, so the inner walk fails on the length.
  EXPECT_EQ(error_of(check_agent_credential_blob(bad)), "truncated SSH string length");
}

}  // namespace
}  // namespace vez::agent
