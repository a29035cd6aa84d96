// The order of the checks is the point: the bytes are first read as a
// generic tree, the signature is checked over the canonical form of that
// very tree, and only then is the tree read as a record. A member the
// record reader would refuse is still covered by the signature, so a
// signed manifest cannot be extended by anyone but its signer.
#include "update/release_manifest.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "base/version.h"
#include "crypto/signature.h"
#include "platform/fs.h"
#include "update/canonical_json.h"
#include "update/release_settings.h"
#include "update/staging.h"

namespace vez {
namespace {

// The manifest as the record reader sees it; `artifacts` is read as a
// tree and then target by target.
struct ManifestRecord {
  uint32_t schema = 0;
  std::string repository;
  std::string version;
  std::string tag;
  // Kept as a generic value so that read_manifest_record can check its shape and read each target
  // as a ReleaseArtifact.
  json::Value artifacts;
  ReleaseFile installer;
  ReleaseFile homebrew_formula;
  std::string signature_scheme;
};

constexpr json::Member kManifestMembers[] = {
    json::member<&ManifestRecord::schema>("schema"),
    json::member<&ManifestRecord::repository>("repository"),
    json::member<&ManifestRecord::version>("version"),
    json::member<&ManifestRecord::tag>("tag"),
    json::member<&ManifestRecord::artifacts>("artifacts"),
    json::member<&ManifestRecord::installer>("installer"),
    json::member<&ManifestRecord::homebrew_formula>("homebrew_formula"),
    json::member<&ManifestRecord::signature_scheme>("signature_scheme"),
};
constexpr json::RecordSpec kManifestRecord{"struct ReleaseManifest", json::kClosed,
                                           kManifestMembers};
const json::RecordSpec& json_record_spec(const ManifestRecord*) { return kManifestRecord; }

// Reads the verified tree through the closed record spec and copies the fields across. It then
// requires artifacts to be an object and reads every member as an artifact under its name. Because
// entries are assigned by name, a repeated target keeps the later entry.
Result<ReleaseManifest> read_manifest_record(const json::Value& object) {
  VEZ_TRY(ManifestRecord record, json::read_from_value<ManifestRecord>(object));
  ReleaseManifest m;
  m.schema = record.schema;
  m.repository = std::move(record.repository);
  m.version = std::move(record.version);
  m.tag = std::move(record.tag);
  m.installer = std::move(record.installer);
  m.homebrew_formula = std::move(record.homebrew_formula);
  m.signature_scheme = std::move(record.signature_scheme);
  if (record.artifacts.kind != json::ValueKind::kObject) {
    return fail(json::invalid_type(json::describe_value(record.artifacts), "a map"),
                ErrorKind::kInvalidData);
  }
  for (const json::ValueMember& entry : record.artifacts.object) {
    VEZ_TRY(ReleaseArtifact artifact, json::read_from_value<ReleaseArtifact>(entry.value));
    m.artifacts[entry.name] = std::move(artifact);
  }
  return m;
}

}  // namespace

// The error returned whenever this build has no verification key, before any network use.
Error no_release_key_error() {
  return Error(
      "this vez build has no official release verification key; update it with its package "
      "manager");
}

// A key that is empty or only white space counts as none.
bool build_has_release_key() { return !trim_ascii_space(release_settings().verification_key).empty(); }

Result<SemanticVersion> current_build_version() {
  auto parsed = parse_semantic_version(kVezVersion);
  if (!parsed) return fail(std::move(parsed.error()).context("parse the current vez version"));
  return parsed;
}

Result<ReleaseManifest> verify_signed_release_manifest(std::string_view bytes,
                                                       std::string_view key_text) {
  // The first top-level member named "signature" must be a string. A non-object document, a
  // missing member or any other kind fails with the same message.
  auto parsed = json::parse_value(bytes);
  if (!parsed) return fail(std::move(parsed.error()).context("parse signed release manifest"));
  json::Value object = std::move(*parsed);
  auto signature_at = object.object.end();
  if (object.kind == json::ValueKind::kObject) {
    signature_at = std::find_if(object.object.begin(), object.object.end(),
                                [](const json::ValueMember& m) { return m.name == "signature"; });
  }
  if (object.kind != json::ValueKind::kObject || signature_at == object.object.end() ||
      signature_at->value.kind != json::ValueKind::kString) {
    return fail("signed release manifest has no embedded signature");
  }
  // The signature member is taken out before canonicalizing, since the signed message is the
  // manifest without it.
  const std::string signature_text = std::move(signature_at->value.string);
  object.object.erase(signature_at);

  auto canonical = canonical_json(object);
  if (!canonical) {
    return fail(std::move(canonical.error()).context("canonicalize signed release manifest"));
  }
  // The key is trimmed of ASCII space and decoded as padded base64. It must be exactly 32 bytes
  // and decode as a valid point before it is used.
  auto key = decode_base64(trim_ascii_space(key_text), Base64Padding::kRequired);
  if (!key) return fail(std::move(key.error()).context("decode the embedded release public key"));
  if (key->size() != crypto::kEd25519PublicKeyBytes) {
    return fail("the embedded release public key is not 32 bytes");
  }
  // The spans view the decoded strings' bytes in place; their sizes were checked just before, so
  // the fixed extents hold.
  std::span<const unsigned char, crypto::kEd25519PublicKeyBytes> key_bytes(
      reinterpret_cast<const unsigned char*>(key->data()), crypto::kEd25519PublicKeyBytes);
  if (!crypto::ed25519_point_decodes(key_bytes)) return fail("parse the release public key");

  // The signature gets the same trimming and decoding, and must be exactly kEd25519SignatureBytes
  // long.
  auto signature = decode_base64(trim_ascii_space(signature_text), Base64Padding::kRequired);
  if (!signature) {
    return fail(std::move(signature.error()).context("decode the release manifest signature"));
  }
  if (signature->size() != crypto::kEd25519SignatureBytes) {
    return fail("parse the release manifest signature");
  }
  std::span<const unsigned char, crypto::kEd25519SignatureBytes> signature_bytes(
      reinterpret_cast<const unsigned char*>(signature->data()), crypto::kEd25519SignatureBytes);
  std::span<const unsigned char> message(reinterpret_cast<const unsigned char*>(canonical->data()),
                                         canonical->size());
  // Strict Ed25519 verification, over the canonical bytes with the decoded key.
  if (!crypto::ed25519_verify_strict(signature_bytes, message, key_bytes)) {
    return fail("release manifest signature verification failed");
  }
  auto manifest = read_manifest_record(object);
  if (!manifest)
    return fail(std::move(manifest.error()).context("parse verified release manifest"));
  return manifest;
}

// A name must be a single path component: not empty, not "." or "..", and with neither kind of
// slash. The size must be above 0 and at most 2^53 − 1, the largest integer the canonical JSON
// form represents exactly. The digest must be 64 lowercase hex characters.
Status check_release_file(std::string_view label, const ReleaseFile& file) {
  const std::string name(label);
  const std::string& n = file.name;
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
      n.find('\\') != std::string::npos) {
    return fail("release has an unsafe file name for " + name);
  }
  if (file.size == 0) return fail("release has an empty file for " + name);
  if (file.size > 9007199254740991ull) {
    return fail("release file size is outside the JCS safe integer range for " + name);
  }
  if (!is_lower_hex(file.sha256, 64)) return fail("release has an invalid SHA-256 for " + name);
  return {};
}

// Checks in order: schema 1, the repository configured for this build, and the ed25519-jcs-v1
// scheme. Next comes a parsable version whose tag is "v" plus its text (version 1.4.0 needs tag
// v1.4.0). Last come every artifact and the two distribution files. The first failure is returned.
Result<SemanticVersion> check_release_manifest(const ReleaseManifest& manifest) {
  if (manifest.schema != 1) {
    return fail("unsupported release manifest schema " + std::to_string(manifest.schema));
  }
  if (manifest.repository != release_settings().repository_url) {
    return fail("release manifest names an unexpected repository");
  }
  if (manifest.signature_scheme != "ed25519-jcs-v1") {
    return fail("unsupported release manifest signature scheme " + manifest.signature_scheme);
  }
  auto version = parse_semantic_version(manifest.version);
  if (!version) return fail(std::move(version.error()).context("invalid release version"));
  if (manifest.tag != "v" + version->text()) return fail("release tag does not match its version");
  for (const auto& [target, artifact] : manifest.artifacts) {
    VEZ_TRY(check_release_file(target, artifact.binary));
    VEZ_TRY(check_release_file(target, artifact.archive));
    // Example: the binary "vez-linux-x86_64" requires the archive "vez-linux-x86_64.gz".
    if (artifact.archive.name != artifact.binary.name + ".gz") {
      return fail("archive name does not match binary name for " + target);
    }
  }
  VEZ_TRY(check_release_file("installer", manifest.installer));
  VEZ_TRY(check_release_file("Homebrew formula", manifest.homebrew_formula));
  if (manifest.installer.name != "install.sh" || manifest.homebrew_formula.name != "vez.rb") {
    return fail("release distribution metadata has unexpected file names");
  }
  return version;
}

Result<ReleaseSelection> select_release_for_build(std::string_view target, std::string_view asset,
                                                  const ReleaseManifest& manifest,
                                                  const SemanticVersion& version) {
  VEZ_TRY(SemanticVersion current, current_build_version());
  // Both equal ordering and identical text are required, so a version that merely compares equal
  // to this build's is still refused.
  if (compare_versions(version, current) != 0 || version.text() != current.text()) {
    return fail("signed release manifest does not describe this vez build");
  }
  auto found = manifest.artifacts.find(std::string(target));
  if (found == manifest.artifacts.end()) {
    return fail("release has no artifact for " + std::string(target));
  }
  // The target's binary must carry the expected asset name, for example "vez-linux-x86_64" for the
  // target "linux-x86_64".
  if (found->second.binary.name != asset) {
    return fail("release artifact name does not match target " + std::string(target));
  }
  return ReleaseSelection{manifest.tag, found->second.binary, found->second.archive,
                          std::string(target), std::string(asset)};
}

// Verifies manifest bytes already in hand, for this build. The steps are the key check, the
// signature, the manifest checks, and then selection of the artifact for `target`.
Result<ReleaseSelection> verify_release_manifest_for_build(std::string_view target,
                                                           std::string_view asset,
                                                           std::string_view bytes) {
  if (!build_has_release_key()) return fail(no_release_key_error());
  VEZ_TRY(ReleaseManifest manifest,
          verify_signed_release_manifest(bytes, release_settings().verification_key));
  VEZ_TRY(SemanticVersion version, check_release_manifest(manifest));
  return select_release_for_build(target, asset, manifest, version);
}

Result<VerifiedReleaseManifest> fetch_release_manifest(const std::string& base,
                                                       DownloadPurpose purpose) {
  // The key is checked before the configuration directory is created, so a build without a key
  // leaves no trace.
  if (!build_has_release_key()) return fail(no_release_key_error());
  VEZ_TRY(std::string dir, update_config_dir());
  if (auto made = create_directory_tree(dir); !made) {
    return fail(std::move(made.error()).context("create " + dir));
  }
  // The directory is set to 0700 on every call, whether it was just made or already existed.
  if (platform::retry_eintr([&] { return ::chmod(dir.c_str(), 0700); }) != 0) {
    return fail_last_os("set permissions on " + dir);
  }
  VEZ_TRY(ReleaseTempFile temp, create_release_temp_file(dir, ".json"));
  // The body is capped at kManifestSizeLimit; the manifest is then read back from the staged file.
  VEZ_TRY(download_release_file(base + "/" + std::string(kManifestFileName), temp, purpose,
                                kManifestSizeLimit));
  auto bytes = temp.read_all();
  if (!bytes) return fail(std::move(bytes.error()).context("read release manifest"));
  VEZ_TRY(ReleaseManifest manifest,
          verify_signed_release_manifest(*bytes, release_settings().verification_key));
  VEZ_TRY(SemanticVersion version, check_release_manifest(manifest));
  // Unlike verify_release_manifest_for_build, this function neither matches the version to this
  // build nor selects an artifact. The caller gets the whole manifest and its version.
  return VerifiedReleaseManifest{std::move(manifest), std::move(version)};
}

}  // namespace vez
