// Planning an S3 removal: the selectors of `vez rm --on s3://BUCKET` become
// the exact list of keys (current mode) or key versions and delete markers
// (versions modes) to delete, and the checked version listing behind the
// versions modes.
//
// resolve_s3_removal_key turns one selector into its full key, refusing
// what would remove more than asked: a tree or plain selector naming the
// bucket root ("select bucket contents explicitly with --srcs-in .; S3
// removal does not remove buckets"), a plain selector ending in "/" ("S3
// tree removal requires --src-dir or --srcs-in: {}"). plan_s3_removal plans
// every selector in command-line order (a plain selector naming a prefix is
// refused: "S3 non-directory selector names a prefix: {}; use --src-dir to
// remove a tree or --srcs-in to remove its contents"), counts resolved and
// missing selectors, writes one "selection_result" record per selector,
// plans each (key, version) once under the first selector that selected
// it, and puts every data entry before every delete marker. Any error ends
// the planning; nothing is deleted here.
//
// list_s3_object_versions reads ListObjectVersions pages and checks each
// before trusting it: keys present and below the prefix, version IDs
// present, a key marker on every truncated page, no pagination marker pair
// asked for twice ("S3 version listing ..." errors).
//
// Blocking calls on the calling thread (the prefix listing runs its own
// threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "s3/delete_stream.h"

namespace vez {

class S3Client;
class ResultsStream;

enum class S3RemovalSelectorKind : unsigned char {
  kContents,      // --srcs-in: the objects below, not the directory itself
  kTree,          // --src-dir: the directory and everything below
  kNonDirectory,  // every other selector: one exact key
};

struct S3RemovalSelector {
  std::string path;  // as typed
  S3RemovalSelectorKind kind = S3RemovalSelectorKind::kNonDirectory;
};

enum class S3RemovalMode : unsigned char { kCurrent, kAllVersions, kOneVersion };

struct S3RemovalPlanInput {
  std::string bucket;
  std::vector<S3RemovalSelector> selectors;
  std::optional<std::string> cwd, root;  // the base key comes from --root, else --cwd
  S3RemovalMode mode = S3RemovalMode::kCurrent;
  std::optional<std::string> version_id;  // one-version mode
  uint64_t listing_concurrency = 16;
};

struct S3RemovalSelectorCounts {
  uint64_t resolved = 0;
  uint64_t missing = 0;
};

// The full key of a selector below `base` (see above). Errors also: "S3 keys
// require UTF-8" and those of s3_key_from_relative_path.
Result<std::string> resolve_s3_removal_key(std::string_view base, const S3RemovalSelector& selector,
                                           bool version_given);

// The plan (see above). `counts` is updated selector by selector; `results`
// may be null.
Result<std::vector<S3RemovalEntry>> plan_s3_removal(const S3Client& client, const S3RemovalPlanInput& input,
                                                    S3RemovalSelectorCounts& counts, ResultsStream* results);

// One checked ListObjectVersions page.
struct S3VersionPage {
  std::vector<S3RemovalEntry> entries;  // versions, then delete markers; selector 0
  bool other_key = false;               // exact-key mode: another key was shown
  bool deeper_prefix = false;           // exact-key mode: a common prefix below the key
  bool truncated = false;
  std::optional<std::string> next_key_marker, next_version_marker;
};
Result<S3VersionPage> check_s3_version_page(std::string_view body, std::string_view prefix, bool exact_key);

// Every version and delete marker below `prefix` (or of the one key
// `prefix` with `exact_key`). Request failures read "list S3 versions
// failed ...".
Result<std::vector<S3RemovalEntry>> list_s3_object_versions(const S3Client& client, const std::string& bucket,
                                                            const std::string& prefix, bool exact_key);

}  // namespace vez
