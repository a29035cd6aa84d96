// Feeds arbitrary bytes to the readers of release-server and install
// input: the signed-manifest check, canonical JSON, install receipts and
// semantic versions.
//
// Canonical JSON must be a fixed point (its own canonical form, and valid
// JSON to the strict reader); a receipt that reads must write and read back
// to the same record; a version that parses must print as its input.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "update/canonical_json.h"
#include "update/install_receipt.h"
#include "update/release_manifest.h"
#include "update/semantic_version.h"

namespace {

using namespace vez;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// A key that decodes (the seeds are signed by another one, so verification
// fails late, after canonicalization).
constexpr std::string_view kKey = "eb1WLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<ReleaseManifest> manifest = verify_signed_release_manifest(text, kKey);
  if (manifest) (void)check_release_manifest(*manifest);

  if (Result<json::Value> value = json::parse_value(text)) {
    if (Result<std::string> canonical = canonical_json(*value)) {
      Result<json::Value> again = json::parse_value(*canonical);
      require(again.has_value());
      Result<std::string> twice = canonical_json(*again);
      require(twice.has_value() && *twice == *canonical);
    }
  }

  if (Result<InstallReceipt> receipt = parse_install_receipt(text)) {
    Result<std::string> written = format_install_receipt(*receipt);
    if (written) {
      Result<InstallReceipt> back = parse_install_receipt(*written);
      require(back.has_value() && back->version == receipt->version &&
              back->target == receipt->target && back->binary == receipt->binary);
    }
  }

  if (Result<SemanticVersion> version = parse_semantic_version(text)) {
    require(version->text() == text);
    require(compare_versions(*version, *version) == 0);
  }
  return 0;
}
