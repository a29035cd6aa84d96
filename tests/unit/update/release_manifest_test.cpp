// Signed release manifests: the signature covers the canonical form of the
// whole object but `signature`, and then every content check holds or the
// manifest is refused with its own text.
#include "update/release_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/json_reader.h"
#include "crypto/signature.h"
#include "testing/test_util.h"
#include "update/canonical_json.h"
#include "update/release_settings.h"

namespace vez {
namespace {

// A 64-character lowercase hex text, the length of a SHA-256 written in hex. The content checks
// accept it, while its uppercase form and a 65-character form are refused further down.
constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Deterministic 32-byte seed where byte i is first + i, wrapping modulo 256. seed(1) is 1, 2, …,
// 32 and seed(7) is 7, …, 38, so different `first` values give different Ed25519 keys.
std::array<unsigned char, 32> seed(unsigned char first) {
  std::array<unsigned char, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(first + i);
  return s;
}

// Padded base64 text of the public key derived from seed(first). verify_and_check always passes
// key_text(1), so only manifests signed with the default first = 1 verify there.
std::string key_text(unsigned char first) {
  std::array<unsigned char, 32> key{};
  crypto::ed25519_public_key_from_seed(seed(first), key);
  return encode_base64(std::string(key.begin(), key.end()), Base64Padding::kRequired);
}

// The size is spliced in raw and unquoted, so callers can pass "0", "1.5" or 9007199254740992 and
// have it parsed as a JSON number. Name and digest are inserted without escaping, so a backslash
// must arrive already escaped, as "a\\\\b" does.
std::string file(const std::string& name, const std::string& sha = kDigest,
                 const std::string& size = "1000") {
  return R"({"name":")" + name + R"(","sha256":")" + sha + R"(","size":)" + size + "}";
}

// A manifest of release 0.7.0 for linux-x86_64 without its signature;
// `edit` may change any of its parts.
struct Parts {
  // Spliced as a bare number, so "2" or "4294967296" reach the parser as integers and not as
  // strings.
  std::string schema = "1";
  // The repository this build expects, so the default manifest passes the repository check;
  // appending "/" is enough to make it differ.
  std::string repository = release_settings().repository_url;
  std::string version = "0.7.0";
  std::string tag = "v0.7.0";
  std::string binary = file("vez-linux-x86_64");
  std::string archive = file("vez-linux-x86_64.gz");
  std::string installer = file("install.sh");
  std::string formula = file("vez.rb");
  std::string scheme = "ed25519-jcs-v1";
  std::string extra;
  std::string artifacts;  // replaces the artifacts object when set

  // Members come out in a fixed order, and `extra` is placed right after the scheme's closing
  // quote. Any extra text must therefore begin with a comma to stay valid JSON.
  std::string text() const {
    // Without an override, the artifacts object holds just the linux-x86_64 target, with its
    // binary and archive records.
    std::string a = artifacts.empty() ? R"({"linux-x86_64":{"binary":)" + binary +
                                            R"(,"archive":)" + archive + "}}"
                                      : artifacts;
    return R"({"schema":)" + schema + R"(,"repository":")" + repository + R"(","version":")" +
           version + R"(","tag":")" + tag + R"(","artifacts":)" + a + R"(,"installer":)" +
           installer + R"(,"homebrew_formula":)" + formula + R"(,"signature_scheme":")" + scheme +
           "\"" + extra + "}";
  }
};

// Signs `unsigned_text` (an object) with the key of `first` and returns it
// with a `signature` member; `wrap` changes the signature text first.
std::string sign(const std::string& unsigned_text, unsigned char first = 1,
                 std::string (*wrap)(const std::string&) = nullptr) {
  // The text is parsed and reserialized canonically before signing, so the signature covers the
  // content rather than the spelling. That is why respelled or rewrapped manifests still verify.
  auto value = json::parse_value(unsigned_text);
  EXPECT_TRUE(value.has_value());
  auto canonical = canonical_json(*value);
  EXPECT_TRUE(canonical.has_value());
  std::array<unsigned char, 64> signature{};
  crypto::ed25519_sign(
      seed(first),
      std::span(reinterpret_cast<const unsigned char*>(canonical->data()), canonical->size()),
      signature);
  std::string text =
      encode_base64(std::string(signature.begin(), signature.end()), Base64Padding::kRequired);
  // The wrapper runs after base64 encoding, and its result is placed inside a JSON string. So
  // "\\t" and "\\n" from a wrapper arrive as JSON escapes for a tab and a newline within the
  // signature text.
  if (wrap) text = wrap(text);
  // The first character of the unsigned text is dropped and replaced by an opening brace plus the
  // signature member. The input must begin with "{", and the signed object is the unsigned one
  // plus `signature`.
  return "{\"signature\":\"" + text + "\"," + unsigned_text.substr(1);
}

// Verifies with the seed(1) key and then runs the content checks. VEZ_TRY returns the verification
// error as is, so a test sees either kind of refusal through this one call.
Result<SemanticVersion> verify_and_check(const std::string& bytes) {
  VEZ_TRY(ReleaseManifest manifest, verify_signed_release_manifest(bytes, key_text(1)));
  return check_release_manifest(manifest);
}

TEST(ReleaseManifestTest, AGoodManifestVerifiesInAnyLayout) {
  const std::string text = Parts().text();
  const std::string signed_text = sign(text);
  // The key text carries leading spaces and a trailing newline, and verification still succeeds.
  auto manifest = verify_signed_release_manifest(signed_text, "  " + key_text(1) + "\n");
  ASSERT_OK(manifest);
  EXPECT_EQ(manifest->version, "0.7.0");
  EXPECT_EQ(manifest->artifacts.at("linux-x86_64").archive.name, "vez-linux-x86_64.gz");
  auto version = check_release_manifest(*manifest);
  ASSERT_OK(version);
  EXPECT_EQ(version->text(), "0.7.0");
  auto selection =
      select_release_for_build("linux-x86_64", "vez-linux-x86_64", *manifest, *version);
  ASSERT_OK(selection);
  EXPECT_EQ(selection->tag, "v0.7.0");
  EXPECT_EQ(selection->binary.size, 1000u);

  // The same object spelled otherwise: members reversed, white space, escapes.
  std::string spelled = signed_text;
  spelled.replace(spelled.find("\"schema\":1"), 10, "\n  \"sch\\u0065ma\" : 1 ");
  EXPECT_OK(verify_and_check(spelled));
  // White space around the signature text is ignored; inside it is not.
  EXPECT_OK(
      verify_and_check(sign(text, 1, [](const std::string& s) { return " \\t" + s + "\\n "; })));
  // Drops byte 10 of the base64 text and puts a JSON newline escape there. The decoder then sees a
  // real newline byte at offset 10 and refuses it, whereas white space outside the text was
  // accepted.
  EXPECT_ERROR_TEXT(
      verify_and_check(sign(
          text, 1, [](const std::string& s) { return s.substr(0, 10) + "\\n" + s.substr(11); })),
      "decode the release manifest signature: invalid base64 byte \"\\n\" at offset 10");
}

// Every case here is refused by verify_signed_release_manifest alone, before any content check
// runs. The `what` label identifies a failing case.
TEST(ReleaseManifestTest, SignatureAndRecordRefusals) {
  const std::string good = Parts().text();
  struct Case {
    const char* what;
    std::string bytes;
    std::string key;
    std::string error;
  } cases[] = {
      {"not JSON", "{", key_text(1),
       "parse signed release manifest: EOF while parsing an object at line 1 column 1"},
      {"an array", "[" + sign(good) + "]", key_text(1),
       "signed release manifest has no embedded signature"},
      {"no signature", good, key_text(1), "signed release manifest has no embedded signature"},
      {"signature a number", "{\"signature\":5," + good.substr(1), key_text(1),
       "signed release manifest has no embedded signature"},
      {"signature an array", "{\"signature\":[]," + good.substr(1), key_text(1),
       "signed release manifest has no embedded signature"},
      {"another key", sign(good, 7), key_text(1), "release manifest signature verification failed"},
      {"changed after signing",
       [&] {
         // The edit is made after signing, turning the first size 1000 into 1001 (11 bytes for
         // 11). The canonical form changes, so the signature no longer matches.
         std::string s = sign(good);
         s.replace(s.find("\"size\":1000"), 11, "\"size\":1001");
         return s;
       }(),
       key_text(1), "release manifest signature verification failed"},
      {"key not base64", sign(good), "not a key!",
       "decode the embedded release public key: invalid base64 length 10"},
      {"key 31 bytes", sign(good), encode_base64(std::string(31, 'k'), Base64Padding::kRequired),
       "the embedded release public key is not 32 bytes"},
      {"key not a point", sign(good),
       encode_base64(std::string(1, '\x02') + std::string(31, '\0'), Base64Padding::kRequired),
       "parse the release public key"},
      {"signature 63 bytes",
       "{\"signature\":\"" + encode_base64(std::string(63, 's'), Base64Padding::kRequired) + "\"," +
           good.substr(1),
       key_text(1), "parse the release manifest signature"},
      {"signature 65 bytes",
       "{\"signature\":\"" + encode_base64(std::string(65, 's'), Base64Padding::kRequired) + "\"," +
           good.substr(1),
       key_text(1), "parse the release manifest signature"},
      {"signed extra member",
       [] {
         // The extra member is signed along with the rest, so the signature check passes. The
         // refusal comes from the strict parse of the verified record.
         Parts p;
         p.extra = R"(,"notes":"x")";
         return sign(p.text());
       }(),
       key_text(1),
       "parse verified release manifest: unknown field `notes`, expected one of `schema`, "
       "`repository`, `version`, `tag`, `artifacts`, `installer`, `homebrew_formula`, "
       "`signature_scheme`"},
      {"schema above 32 bits",
       [] {
         Parts p;
         // 4294967296 is 2^32, one above the largest u32.
         p.schema = "4294967296";
         return sign(p.text());
       }(),
       key_text(1),
       "parse verified release manifest: invalid value: integer `4294967296`, expected u32"},
      {"fractional size",
       [] {
         Parts p;
         // A fractional size, where an unsigned integer is expected.
         p.installer = file("install.sh", kDigest, "1.5");
         return sign(p.text());
       }(),
       key_text(1),
       "parse verified release manifest: invalid type: floating point `1.5`, expected u64"},
  };
  // Each case must fail, and its error text must match exactly.
  for (const Case& c : cases) {
    auto result = verify_signed_release_manifest(c.bytes, c.key);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().to_string(), c.error) << c.what;
  }
}

TEST(ReleaseManifestTest, ContentChecksInTheirOrder) {
  // Applies one edit to a default manifest, so each case differs from a passing manifest in a
  // single field.
  auto with = [](auto edit) {
    Parts p;
    edit(p);
    return p;
  };
  struct Case {
    Parts parts;
    std::string error;  // empty: passes
  } cases[] = {
      {with([](Parts& p) { p.schema = "2"; }), "unsupported release manifest schema 2"},
      {with([](Parts& p) { p.repository += "/"; }),
       "release manifest names an unexpected repository"},
      {with([](Parts& p) { p.scheme = "ed25519"; }),
       "unsupported release manifest signature scheme ed25519"},
      {with([](Parts& p) { p.version = "0.7"; }),
       "invalid release version: unexpected end of input while parsing version number"},
      {with([](Parts& p) { p.tag = "V0.7.0"; }), "release tag does not match its version"},
      {with([](Parts& p) { p.tag = "0.7.0"; }), "release tag does not match its version"},
      {with([](Parts& p) { p.binary = file("../vez"); }),
       "release has an unsafe file name for linux-x86_64"},
      {with([](Parts& p) { p.archive = file(".."); }),
       "release has an unsafe file name for linux-x86_64"},
      {with([](Parts& p) { p.binary = file("a\\\\b"); }),
       "release has an unsafe file name for linux-x86_64"},
      {with([](Parts& p) { p.binary = file(""); }),
       "release has an unsafe file name for linux-x86_64"},
      {with([](Parts& p) { p.binary = file("vez-linux-x86_64", kDigest, "0"); }),
       "release has an empty file for linux-x86_64"},
      {with([](Parts& p) { p.archive = file("vez-linux-x86_64.gz", kDigest, "9007199254740992"); }),
       "release file size is outside the JCS safe integer range for linux-x86_64"},
      {with([](Parts& p) { p.archive = file("vez-linux-x86_64.gz", kDigest, "9007199254740991"); }),
       ""},
      {with([](Parts& p) {
         // Same digits in uppercase; the expected error shows the digest check accepts only
         // lowercase hex.
         std::string upper = kDigest;
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         p.binary = file("vez-linux-x86_64", upper);
       }),
       "release has an invalid SHA-256 for linux-x86_64"},
      {with([](Parts& p) { p.binary = file("vez-linux-x86_64", std::string(kDigest) + "0"); }),
       "release has an invalid SHA-256 for linux-x86_64"},
      {with([](Parts& p) { p.archive = file("vez-linux-x86_64.zip"); }),
       "archive name does not match binary name for linux-x86_64"},
      {with([](Parts& p) { p.installer = file("install.sh", kDigest, "0"); }),
       "release has an empty file for installer"},
      {with([](Parts& p) { p.formula = file("vez/rb"); }),
       "release has an unsafe file name for Homebrew formula"},
      {with([](Parts& p) { p.installer = file("setup.sh"); }),
       "release distribution metadata has unexpected file names"},
      // Targets are checked in byte order: "a" before "linux-x86_64".
      {with([](Parts& p) {
         // Both targets hold a fault: linux-x86_64 has an empty binary name and "a" has a .zip
         // archive. The error names "a", so targets are visited in byte order rather than written
         // order.
         p.artifacts = R"({"linux-x86_64":{"binary":)" + file("") + R"(,"archive":)" +
                       file("x.gz") + R"(},"a":{"binary":)" + file("vez-a") + R"(,"archive":)" +
                       file("vez-a.zip") + "}}";
       }),
       "archive name does not match binary name for a"},
      {with([](Parts& p) { p.artifacts = "{}"; }), ""},
  };
  // Each manifest is correctly signed, so any failure comes from check_release_manifest. The size
  // cases bracket the limit: 9007199254740991 (2^53 - 1) passes and 9007199254740992 (2^53) is
  // refused. An empty artifacts object also passes.
  for (const Case& c : cases) {
    auto result = verify_and_check(sign(c.parts.text()));
    if (c.error.empty()) {
      EXPECT_OK(result);
    } else {
      ASSERT_FALSE(result.has_value()) << c.error;
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

TEST(ReleaseManifestTest, SelectionForThisBuild) {
  // Signs, verifies and checks the manifest, then asks for the selection, by default for this
  // build's target and asset. The first two calls below pass every content check, so their refusal
  // comes from comparing versions with this build: 0.7.0+build.5 and 0.7.1 are both turned away.
  auto select = [](Parts p, const char* target = "linux-x86_64",
                   const char* asset = "vez-linux-x86_64") {
    auto manifest = verify_signed_release_manifest(sign(p.text()), key_text(1));
    EXPECT_TRUE(manifest.has_value());
    auto version = check_release_manifest(*manifest);
    EXPECT_TRUE(version.has_value());
    return select_release_for_build(target, asset, *manifest, *version);
  };
  Parts build_metadata;
  build_metadata.version = "0.7.0+build.5";
  build_metadata.tag = "v0.7.0+build.5";
  EXPECT_ERROR_TEXT(select(build_metadata),
                    "signed release manifest does not describe this vez build");
  Parts newer;
  newer.version = "0.7.1";
  newer.tag = "v0.7.1";
  EXPECT_ERROR_TEXT(select(newer), "signed release manifest does not describe this vez build");
  Parts empty;
  empty.artifacts = "{}";
  // An empty artifacts object passes the content checks, but selection needs an entry for the
  // requested target.
  EXPECT_ERROR_TEXT(select(empty), "release has no artifact for linux-x86_64");
  EXPECT_ERROR_TEXT(select(Parts(), "macos-arm64", "vez-macos-arm64"),
                    "release has no artifact for macos-arm64");
  Parts renamed;
  // Binary and archive names still agree with each other, so the content checks pass. Selection
  // refuses because the binary is not named after the target's asset.
  renamed.binary = file("vez-linux");
  renamed.archive = file("vez-linux.gz");
  EXPECT_ERROR_TEXT(select(renamed), "release artifact name does not match target linux-x86_64");
}

// The seed of the throwaway signing key that scripts/setup made (PKCS #8:
// the last 32 of the 48 bytes under the PEM armour).
std::optional<std::array<unsigned char, 32>> setup_signing_seed() {
  // Lines starting with "-----" are the PEM armour and are skipped; the rest is joined and decoded
  // as base64.
  std::ifstream in(std::string(VEZ_TEST_SOURCE_DIR) + "/.deps/release-test/signing-key.pem");
  std::string line, body;
  while (std::getline(in, line)) {
    if (!line.starts_with("-----")) body += line;
  }
  auto der = decode_base64(body, Base64Padding::kRequired);
  // A missing file, a failed decode or any length other than 48 gives nullopt. The test below
  // turns that into an assertion failure.
  if (!der || der->size() != 48) return std::nullopt;
  std::array<unsigned char, 32> seed{};
  std::copy(der->end() - 32, der->end(), seed.begin());
  return seed;
}

TEST(ReleaseManifestTest, BytesFromElsewhereAreCheckedWithTheBuiltInKey) {
  auto seed = setup_signing_seed();
  // Needs both a release key built into the binary and the seed written by scripts/setup, so the
  // message names that script.
  ASSERT_TRUE(build_has_release_key() && seed.has_value()) << "run scripts/setup";
  // Same procedure as sign(), but with the seed read from the setup key file instead of seed(1).
  auto signed_by_setup_key = [&](const Parts& p) {
    auto value = json::parse_value(p.text());
    EXPECT_TRUE(value.has_value());
    auto canonical = canonical_json(*value);
    EXPECT_TRUE(canonical.has_value());
    std::array<unsigned char, 64> signature{};
    crypto::ed25519_sign(
        *seed,
        std::span(reinterpret_cast<const unsigned char*>(canonical->data()), canonical->size()),
        signature);
    return "{\"signature\":\"" +
           encode_base64(std::string(signature.begin(), signature.end()),
                         Base64Padding::kRequired) +
           "\"," + p.text().substr(1);
  };
  // Takes no key argument: it verifies with the built-in key, then checks and selects for the
  // given target and asset in one call.
  auto selection = verify_release_manifest_for_build("linux-x86_64", "vez-linux-x86_64",
                                                     signed_by_setup_key(Parts()));
  ASSERT_OK(selection);
  EXPECT_EQ(selection->target, "linux-x86_64");
  EXPECT_EQ(selection->asset, "vez-linux-x86_64");
  EXPECT_EQ(selection->archive.name, "vez-linux-x86_64.gz");
  // Signed by any other key, the same manifest is refused.
  EXPECT_ERROR_TEXT(
      verify_release_manifest_for_build("linux-x86_64", "vez-linux-x86_64", sign(Parts().text())),
      "release manifest signature verification failed");
  // A correctly signed older release passes verification but is refused, because it does not
  // describe this build.
  Parts other;
  other.version = "0.6.9";
  other.tag = "v0.6.9";
  EXPECT_ERROR_TEXT(verify_release_manifest_for_build("linux-x86_64", "vez-linux-x86_64",
                                                      signed_by_setup_key(other)),
                    "signed release manifest does not describe this vez build");
}

}  // namespace
}  // namespace vez
