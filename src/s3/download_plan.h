// The planning side of S3 downloads: where the objects land on the local
// disk (the destination root and the relative text below it), which objects
// the source selectors name (one entry per object or directory marker, in
// selector order and, within a selector, in listing order), and the
// application of stored object metadata to what a download wrote.
//
// Object keys are outside input: every destination path is built from a
// key by s3_key_from_relative_path, which refuses empty, "." and ".."
// components, so no key can place anything outside the destination root;
// every file-system step goes through the confined operations of fsops/.
// The functions block; the plan runs on the driver's thread, the metadata
// functions on any task thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/hash_algorithm.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "s3/copy_context.h"
#include "s3/object_metadata.h"
#include "s3/object_requests.h"
#include "s3/prune_tracker.h"

namespace vez {

// One planned object of a download.
struct S3CopyEntry {
  std::optional<S3MetadataOverrides> metadata;  // a mapping line's; none from selectors
  std::string source_key;
  std::string destination_key;  // beneath the destination root, "/"-separated
  std::optional<std::string> expected_hash;
  HashAlgorithm expected_hash_algorithm = HashAlgorithm::kBlake3;
  uint64_t size = 0;
  S3ObjectKind kind = S3ObjectKind::kFile;
  bool directory_created = false;  // set by the download when it created the directory
  // The planning HEAD of an S3-to-S3 source (first entry of a request
  // only); the copy takes it instead of asking again.
  std::optional<S3CopySourceHead> source_info;
};

struct S3DownloadDestination {
  std::shared_ptr<const ConfinedRoot> root;
  std::string relative;  // empty, one name, or "/"-joined names (UTF-8)
};

// Resolves the destination operand. Errors: the resolver's, "destination
// existence condition failed", "unexpected directory destination", "S3
// download placement requires UTF-8", "unsupported S3 download destination".
Result<S3DownloadDestination> resolve_s3_download_destination(const S3CopyRequest& request);

// The entries of the source selectors placed below `destination_base`.
// Refusals: "source has no basename", "S3 selector requires a prefix but an
// object exists at {}", "S3 source object {} is missing", "S3 source prefix
// {} contains no objects", "S3 listing returned a key outside the requested
// prefix", "cannot replace the destination directory with an object", the
// placement errors ("multiple sources map to {}", "file/directory collision
// at {}") and the key, HEAD and listing errors. With --prune, `tracker`
// learns every listed source tree as a scope, the planned directories
// (retained) and the planned files and links and size-filtered objects
// (kept).
Result<std::vector<S3CopyEntry>> plan_s3_copy_sources(S3CopyContext& context,
                                                      const std::string& destination_base,
                                                      S3PruneTracker& tracker);

// The permission bits a downloaded file or directory gets: the stored mode
// when permissions are preserved or a mode override is given (set-user-ID
// and set-group-ID only from an override); else the bits of the regular
// file it replaces; else the stored mode & 0777 less the umask.
uint32_t s3_download_permissions(const S3CopyRequest& request, const S3ObjectMetadata& metadata,
                                 const std::optional<S3MetadataOverrides>& overrides,
                                 std::optional<uint32_t> replaced_permissions);

// Mode, owner, group and modification time onto an open downloaded file.
Status apply_s3_file_metadata(int fd, const S3ObjectMetadata& metadata, const S3CopyRequest& request,
                              std::optional<uint32_t> replaced_permissions,
                              const std::optional<S3MetadataOverrides>& overrides);

// The same for an entry of any kind at `path` beneath the root (a link gets
// no mode; a directory that existed keeps `replaced_permissions`).
Status apply_s3_download_metadata(const ConfinedRoot& root, const RelativePath& path,
                                  const S3ObjectMetadata& metadata, const S3CopyRequest& request,
                                  std::optional<uint32_t> replaced_permissions,
                                  const std::optional<S3MetadataOverrides>& overrides);

}  // namespace vez
