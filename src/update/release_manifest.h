// The signed release manifest: what a release on the release server
// contains, for which targets, with exact sizes and SHA-256 digests. A
// manifest counts only after its Ed25519 signature over the canonical form
// of its object (the object without `signature`) checks out against the
// key built into the program, and every content check below holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/release_download.h"
#include "update/semantic_version.h"
#include "wire/json_records.h"

namespace vez {

struct ReleaseManifest {
  uint32_t schema = 0;
  std::string repository;
  std::string version;
  std::string tag;
  std::map<std::string, ReleaseArtifact> artifacts;  // by target, in byte order
  ReleaseFile installer;
  ReleaseFile homebrew_formula;
  std::string signature_scheme;
};

struct VerifiedReleaseManifest {
  ReleaseManifest manifest;
  SemanticVersion version;
};

// What a verified manifest offers this build on one target.
struct ReleaseSelection {
  std::string tag;
  ReleaseFile binary;
  ReleaseFile archive;
  std::string target;
  std::string asset;
};

inline constexpr uint64_t kManifestSizeLimit = 1048576;
inline constexpr std::string_view kManifestFileName = "vez-release-manifest.json";

// "this vez build has no official release verification key; update it with
// its package manager", the refusal of a build without a key.
Error no_release_key_error();
// Whether this build carries a release-verification key.
bool build_has_release_key();

// Downloads `base` + "/vez-release-manifest.json" through a temporary file
// in the configuration directory (removed in every case), then verifies and
// checks it. Refuses at once, touching nothing, in a build without a key.
Result<VerifiedReleaseManifest> fetch_release_manifest(const std::string& base,
                                                       DownloadPurpose purpose);

// Signature check and record reading of manifest bytes under `key_text`
// (base64 of the 32-byte public key; white space around it is ignored).
Result<ReleaseManifest> verify_signed_release_manifest(std::string_view bytes,
                                                       std::string_view key_text);

// The content checks; returns the parsed version.
Result<SemanticVersion> check_release_manifest(const ReleaseManifest& manifest);

// The checks of one file, named by `label` in the messages.
Status check_release_file(std::string_view label, const ReleaseFile& file);

// Checks that the manifest describes this very build and picks the
// artifact of `target`.
Result<ReleaseSelection> select_release_for_build(std::string_view target, std::string_view asset,
                                                  const ReleaseManifest& manifest,
                                                  const SemanticVersion& version);

// For manifest bytes obtained elsewhere: the key check, the signature, the
// content checks and the selection, in that order.
Result<ReleaseSelection> verify_release_manifest_for_build(std::string_view target,
                                                           std::string_view asset,
                                                           std::string_view bytes);

// This build's version, parsed: "parse the current vez version".
Result<SemanticVersion> current_build_version();

}  // namespace vez
