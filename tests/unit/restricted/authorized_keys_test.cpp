/*
 * Checks how a restricted enrollment's authorized_keys line is parsed, built and edited. An
 * Ed25519 public key line is parsed into type and base64 data, with a chain of precise refusals.
 * build_authorized_keys_entry combines the key with an enrollment id and receiver path into a
 * command-restricted line. Whole-file content is first passed through normalize_authorized_keys,
 * and the add and remove edits then work on that result. The helpers u32 and wire build SSH wire
 * blobs byte by byte, so each malformed-blob refusal can be reached on purpose.
 */
#include "restricted/authorized_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"

namespace vez::restricted {
namespace {

// kIdText is parsed as the enrollment id. kMarker appends the same text after "vez-enrollment:",
// and every built line ends with that marker.
constexpr std::string_view kIdText = "0123456789ab4def8123456789abcdef";
constexpr std::string_view kReceiver = "/home/rcv/.local/libexec/vez-receiver";

// Writes n as four big-endian bytes. static_cast<char> keeps only the low byte of each shift, so
// 12 becomes 00 00 00 0c.
std::string u32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// An SSH string: a four-byte length, then the bytes. "ssh-ed25519" becomes 4 + 11 = 15 bytes.
std::string wire(std::string_view s) {
  return u32(static_cast<uint32_t>(s.size())) + std::string(s);
}

// Padded base64. The parser refuses an extra "=", so the padding has to be exact.
std::string b64(std::string_view bytes) { return encode_base64(bytes, Base64Padding::kRequired); }

// The SSH wire blob of an Ed25519 key whose 32 bytes are all `fill`.
std::string ed25519_blob(char fill) { return wire("ssh-ed25519") + wire(std::string(32, fill)); }

// The blob is 15 + 4 + 32 = 51 bytes, and padded base64 of 51 bytes is 68 characters, as the first
// test checks.
const std::string kKeyData = b64(ed25519_blob('\x11'));
const std::string kMarker = std::string("vez-enrollment:") + std::string(kIdText);

EnrollmentId id() { return *parse_enrollment_id(kIdText); }

// Parses the key with the marker as its comment, then builds the entry. EXPECT_TRUE is used
// because ASSERT cannot return a value from a helper that returns one.
AuthorizedKeysEntry entry() {
  auto key = parse_enrollment_public_key("ssh-ed25519 " + kKeyData + " " + kMarker);
  EXPECT_TRUE(key.has_value());
  auto built = build_authorized_keys_entry(id(), kReceiver, *key);
  EXPECT_TRUE(built.has_value());
  return *built;
}

std::string line() { return entry().line; }

// The built line is "restrict", then a quoted command naming the receiver with
// --restricted-receiver and --enrollment=<id>, then the key type, the key data and the marker as
// comment.
TEST(AuthorizedKeysEntry, LineIsByteForByte) {
  EXPECT_EQ(kKeyData.size(), 68u);
  EXPECT_EQ(line(),
            "restrict,command=\"/home/rcv/.local/libexec/vez-receiver --restricted-receiver "
            "--enrollment=0123456789ab4def8123456789abcdef\" ssh-ed25519 " +
                kKeyData + " vez-enrollment:0123456789ab4def8123456789abcdef");
  EXPECT_EQ(entry().key_type, "ssh-ed25519");
  EXPECT_EQ(entry().key_data, kKeyData);
}

// Refusal order: emptiness (whitespace counts as empty), then a missing blob, then the key type,
// then base64, then the blob's own structure.
TEST(AuthorizedKeysEntry, PublicKeyRefusals) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  // Blob rows: two bytes cannot hold a length; a declared length of 12 over 11 bytes is truncated;
  // a wrong algorithm name is refused; a 31-byte key is refused; a byte after the key is trailing
  // data. The last two rows show that leading whitespace, tab separators and multi-word comments
  // are accepted.
  const std::vector<Case> cases = {
      {"", "enrollment public key is empty"},
      {" \t\r\n", "enrollment public key is empty"},
      {"ssh-ed25519", "enrollment public key has no key blob"},
      // The blob check comes before the type check.
      {"ssh-rsa", "enrollment public key has no key blob"},
      {"ssh-rsa " + kKeyData, "enrollment key must use ssh-ed25519"},
      {"ssh-ed25519 " + kKeyData + "=", "enrollment public key is not valid base64"},
      {"ssh-ed25519 " + kKeyData.substr(0, 67) + "!", "enrollment public key is not valid base64"},
      {"ssh-ed25519 " + b64("ab"), "truncated SSH string length"},
      {"ssh-ed25519 " + b64(u32(12) + "ssh-ed25519"), "truncated SSH string"},
      {"ssh-ed25519 " + b64(wire("ssh-ed25518") + wire(std::string(32, 'x'))),
       "enrollment public key blob has the wrong algorithm"},
      {"ssh-ed25519 " + b64(wire("ssh-ed25519") + "ab"), "truncated SSH string length"},
      {"ssh-ed25519 " + b64(wire("ssh-ed25519") + u32(32) + "short"), "truncated SSH string"},
      {"ssh-ed25519 " + b64(wire("ssh-ed25519") + wire(std::string(31, 'x'))),
       "enrollment public key has the wrong Ed25519 key length"},
      {"ssh-ed25519 " + b64(ed25519_blob('x') + "z"),
       "enrollment public key blob has trailing data"},
      {"ssh-ed25519 " + kKeyData, ""},
      {"  ssh-ed25519\t" + kKeyData + " any comment words", ""},
  };
  // An empty message marks a row that must parse; any other row must fail with that exact
  // outermost message.
  for (const Case& c : cases) {
    auto key = parse_enrollment_public_key(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(key.has_value()) << c.text << ": " << key.error().to_string();
      EXPECT_EQ(key->key_type, "ssh-ed25519");
      EXPECT_EQ(key->key_data, kKeyData);
    } else {
      ASSERT_FALSE(key.has_value()) << c.text;
      EXPECT_EQ(key.error().chain().front().message, c.message) << c.text;
    }
  }
}

// The receiver path is placed verbatim inside the quoted command. It must be absolute, free of
// "..", valid UTF-8, and free of spaces, "~", "$", parentheses and double quotes.
TEST(AuthorizedKeysEntry, ReceiverPathRules) {
  const EnrollmentPublicKey key{"ssh-ed25519", kKeyData};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "restricted receiver path must be absolute"},
      {"home/rcv/vez-receiver", "restricted receiver path must be absolute"},
      {"/home/../rcv/vez-receiver", "restricted receiver path must not contain . or .. components"},
      {"/home/rcv/\xff", "restricted receiver path is not valid UTF-8"},
      {"/home/r cv/vez-receiver", "restricted receiver path contains shell-sensitive characters"},
      {"/home/~rcv/vez-receiver", "restricted receiver path contains shell-sensitive characters"},
      {"/home/rcv/$(id)", "restricted receiver path contains shell-sensitive characters"},
      {"/home/r\"cv/x", "restricted receiver path contains shell-sensitive characters"},
      {"/opt/Vez_2.0/bin-x/vez-receiver", ""},
      {"/opt//./vez/vez-receiver", ""},
  };
  // An accepted path must appear unchanged right after `command="`.
  for (const auto& [path, message] : cases) {
    auto built = build_authorized_keys_entry(id(), path, key);
    if (message.empty()) {
      ASSERT_TRUE(built.has_value()) << path << ": " << built.error().to_string();
      EXPECT_TRUE(built->line.starts_with("restrict,command=\"" + path + " --restricted-receiver"))
          << built->line;
    } else {
      ASSERT_FALSE(built.has_value()) << path;
      EXPECT_EQ(built.error().chain().front().message, message) << path;
    }
  }
}

// Normalization turns CRLF into LF and adds a final LF to non-empty content. Blank lines are kept.
// "a\r\r\n" loses only the CR of its CRLF. A commented copy of this enrollment's own line is
// removed even with surrounding whitespace. Another enrollment's commented marker line is kept,
// and empty content stays empty.
TEST(AuthorizedKeysContent, Normalize) {
  const std::string other = "# vez-enrollment:0123456789ab4def8123456789abcdee";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "a\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\n\nb", "a\n\nb\n"},
      {"a\r\r\n", "a\r\n"},
      {"# " + line() + "\nkeep\n", "keep\n"},
      {"  #" + line() + "  \r\n", ""},
      {other + "\n", other + "\n"},
      // Only a comment line loses its copy; a live line stays for the edits to judge.
      {line() + "\n", line() + "\n"},
  };
  for (const auto& [content, normalized] : cases) {
    EXPECT_EQ(normalize_authorized_keys(content, kMarker), normalized) << content;
  }
}

// Each case is normalized once; add and then remove run on the same normalized text. An Expect
// without content means the edit must be refused with `message`; otherwise the resulting text and
// change kind must match.
TEST(AuthorizedKeysContent, AddAndRemove) {
  const std::string l = line();
  const std::string plain_key = "ssh-ed25519 " + kKeyData + " someone@example";
  const std::string rsa_same_data = "ssh-rsa " + kKeyData + " someone@example";
  const std::string optioned_key = "from=\"10.0.0.1\",no-pty ssh-ed25519 " + kKeyData;
  const std::string other_key = "ssh-ed25519 " + b64(ed25519_blob('\x22')) + " other";
  struct Expect {
    std::optional<std::string> content;  // none: refused with `message`
    std::string message;
    AuthorizedKeysChange change = AuthorizedKeysChange::kUnchanged;
  };
  struct Case {
    std::string name;
    std::string content;  // as read from the file
    Expect add;
    Expect remove;
  };
  // Refusal texts for: a line carrying the marker that differs from the built one; two exact
  // copies; and another line authorizing the same key, which stops both install and revocation.
  const std::string different_add =
      "authorized_keys already contains a different entry for " + kMarker;
  const std::string different_remove =
      "authorized_keys contains a different entry for " + kMarker + "; refusing revocation";
  const std::string same_key_add =
      "enrollment key is already authorized by another authorized_keys line";
  const std::string same_key_remove =
      "enrollment key is also authorized by another authorized_keys line; refusing revocation";
  const std::string duplicates = "authorized_keys contains duplicate entries for " + kMarker;
  using enum AuthorizedKeysChange;
  // The rows show the following. Install appends after existing content, adding a missing LF
  // first. CRLF content that already holds the line reports kUnchanged on add and kRevoked on
  // remove. A commented copy is dropped by normalization, so add reinstalls at the end. One
  // trailing space makes a "different entry". The same data under ssh-rsa is not the enrollment
  // key.
  const std::vector<Case> cases = {
      {"missing file", "", {l + "\n", "", kInstalled}, {"", "", kUnchanged}},
      {"last line without line feed",
       other_key,
       {other_key + "\n" + l + "\n", "", kInstalled},
       {other_key + "\n", "", kUnchanged}},
      {"carriage returns",
       other_key + "\r\n" + l + "\r\n",
       {other_key + "\n" + l + "\n", "", kUnchanged},
       {other_key + "\n", "", kRevoked}},
      {"present once",
       "# head\n" + l + "\n" + other_key + "\n",
       {"# head\n" + l + "\n" + other_key + "\n", "", kUnchanged},
       {"# head\n" + other_key + "\n", "", kRevoked}},
      {"commented copy",
       "#" + l + "\n" + other_key + "\n",
       {other_key + "\n" + l + "\n", "", kInstalled},
       {other_key + "\n", "", kUnchanged}},
      {"another enrollment's commented line stays",
       "# x vez-enrollment:0123456789ab4def8123456789abcdee\n",
       {"# x vez-enrollment:0123456789ab4def8123456789abcdee\n" + l + "\n", "", kInstalled},
       {"# x vez-enrollment:0123456789ab4def8123456789abcdee\n", "", kUnchanged}},
      {"one extra trailing space",
       l + " \n",
       {std::nullopt, different_add},
       {std::nullopt, different_remove}},
      {"extra trailing space beside the exact line",
       l + "\n" + l + " \n",
       {std::nullopt, different_add},
       {std::nullopt, different_remove}},
      {"two exact copies",
       l + "\n" + l + "\n",
       {std::nullopt, duplicates},
       {std::nullopt, duplicates}},
      {"plain line of the same key",
       plain_key + "\n",
       {std::nullopt, same_key_add},
       {std::nullopt, same_key_remove}},
      {"same key with options beside the line",
       l + "\n" + optioned_key + "\n",
       {std::nullopt, same_key_add},
       {std::nullopt, same_key_remove}},
      {"same data under ssh-rsa does not count",
       rsa_same_data + "\n",
       {rsa_same_data + "\n" + l + "\n", "", kInstalled},
       {rsa_same_data + "\n", "", kUnchanged}},
  };
  for (const Case& c : cases) {
    const std::string normalized = normalize_authorized_keys(c.content, kMarker);
    // The boolean chooses between the add and the remove expectation for the same normalized
    // input.
    for (bool adding : {true, false}) {
      const Expect& want = adding ? c.add : c.remove;
      auto got = adding ? add_authorized_keys_entry(normalized, entry())
                        : remove_authorized_keys_entry(normalized, entry());
      const std::string label = c.name + (adding ? " (add)" : " (remove)");
      if (want.content) {
        ASSERT_TRUE(got.has_value()) << label << ": " << got.error().to_string();
        EXPECT_EQ(got->first, *want.content) << label;
        EXPECT_EQ(got->second, want.change) << label;
      } else {
        ASSERT_FALSE(got.has_value()) << label;
        EXPECT_EQ(got.error().chain().front().message, want.message) << label;
      }
    }
  }
}

// A line authorizes the key when the ssh-ed25519 type is followed by exactly the enrollment key
// data. Options before the type and a leading "#" still count. ssh-rsa with the same data does not
// count, and neither does data with an appended character.
TEST(AuthorizedKeysContent, LineAuthorizesKey) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ssh-ed25519 " + kKeyData, true},
      {"ssh-ed25519 " + kKeyData + " comment", true},
      {"command=\"x y\",restrict ssh-ed25519 " + kKeyData + " c", true},
      {"# ssh-ed25519 " + kKeyData, true},
      {"ssh-ed25519 ssh-ed25519 " + kKeyData, false},
      {"ssh-ed25519 AAAA ssh-ed25519 " + kKeyData, true},
      {"ssh-rsa " + kKeyData, false},
      {"ssh-ed25519\t" + kKeyData + "x", false},
      {"ssh-ed25519", false},
      {"", false},
  };
  for (const auto& [text, authorizes] : cases) {
    EXPECT_EQ(line_authorizes_enrollment_key(text, entry()), authorizes) << text;
  }
}

// has_enrollment_entries looks for uncommented lines whose final token begins with
// "vez-enrollment:". A bare "vez-enrollment" without the colon does not count, and neither does a
// marker followed by another word. A trailing CR or a missing final newline still counts.
TEST(AuthorizedKeysContent, HasEnrollmentEntries) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"ssh-ed25519 AAAA plain\n", false},
      {"# " + line() + "\n", false},
      {"  # x vez-enrollment:abc\r\n", false},
      {line() + "\n", true},
      {"ssh-ed25519 AAAA vez-enrollment:\n", true},
      {"ssh-ed25519 AAAA vez-enrollment:\r\n", true},
      {"ssh-ed25519 AAAA vez-enrollment\n", false},
      {"ssh-ed25519 AAAA vez-enrollment:x trailing\n", false},
      {"a\nssh-ed25519 AAAA vez-enrollment:x", true},
  };
  for (const auto& [content, has] : cases) {
    EXPECT_EQ(has_enrollment_entries(content), has) << content;
  }
}

}  // namespace
}  // namespace vez::restricted
