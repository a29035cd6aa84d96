// The local side of S3 uploads: the walk that turns the source selectors
// into the list of entries to upload (each with its object key and a status
// snapshot taken through confined, descriptor-based calls), and the
// operations that reopen a planned entry, prove it is still the entry that
// was planned, hash it whole or part by part, read a link target between
// two identity checks and turn its status into object metadata.
//
// Every file-system step goes through the confined operations of fsops/;
// no path is opened by name from the working directory except the base
// (--root, --cwd or ".") and absolute sources. Planned entries share their
// root descriptors (shared ownership). The functions block; callers run
// them on their own threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/digest_input.h"
#include "base/error.h"
#include "base/hash_algorithm.h"
#include "fsops/hashing.h"
#include "fsops/rooted.h"
#include "platform/unique_fd.h"
#include "s3/copy_request.h"
#include "s3/object_metadata.h"

namespace vez {

class S3IgnoreRules;
struct S3PruneTracker;

struct S3LocalSource {
  std::shared_ptr<const ConfinedRoot> root;
  std::string relative;  // beneath root; empty for the root itself
  std::string display;   // the source as written, with "/" and names below it
  std::string key;       // a directory's key ends with "/"
  PathStat status;       // as planned, not following a final link
  std::optional<S3MetadataOverrides> overrides;
  std::optional<DigestInput> expected;  // a mapping line's expected_hash

  bool is_directory() const { return status.is_directory(); }
  bool is_symlink() const { return status.is_symlink(); }
};

// The local paths (or keys) one command creates: refuses a path planned
// twice ("multiple sources map to {}") and a file with something planned
// below it ("file/directory collision at {}").
class S3PlacementSet {
 public:
  Status add(const std::string& path, bool is_directory);

 private:
  std::map<std::string, bool> paths_;
};

// The walk. Errors, besides those of the confined calls and key rules:
// "source base is not a directory", "absolute source beneath --root",
// "source cannot be selected for S3 upload", "source type does not match
// selector", "source has no basename", "special files cannot be uploaded
// to S3", "S3 key exceeds 1024 bytes", the placement errors. With
// --mapping the manifest's lines are the sources (named objects; a
// directory line uploads its marker only), checked against their kind:
// "unsupported vez object kind", "source type does not match mapping",
// "metadata.mode cannot be applied to a symlink", "an expected digest
// requires a regular file".
// With --prune, `tracker` learns the selected directory trees (scopes), the
// directories (retained), the other entries (source keys, or kept with
// --existing/--ignore-existing) and what ignore rules or size filters left
// out (kept).
Result<std::vector<S3LocalSource>> plan_s3_upload_sources(const S3CopyRequest& request,
                                                          const S3IgnoreRules* rules,
                                                          S3PruneTracker& tracker);

// Reopens a planned regular file read-only and checks it is unchanged.
Result<platform::UniqueFd> open_s3_upload_source(const S3LocalSource& source);

// Compares the descriptor's status with the planned one (device, inode,
// size, modification and change times): "source changed during S3 copy:
// {display}".
Status check_s3_source_unchanged(const S3LocalSource& source, int fd);

// The target of a planned link (empty for a directory), read between two
// whole-status checks: "symlink changed during S3 copy".
Result<std::string> read_s3_source_symlink_checked(const S3LocalSource& source);

// The hex digest of everything from the descriptor's position to its end.
Result<std::string> hash_file_for_s3(platform::UniqueFd fd, HashAlgorithm algorithm);

// The raw digest of part `index` (offset index x part_size) of a planned
// file, re-checked after reading; "failed to fill whole buffer" when the
// file ends early.
Result<DigestBuffer> hash_s3_source_part(const S3LocalSource& source, uint64_t part_size,
                                         uint64_t total, HashAlgorithm algorithm, uint64_t index);

// The metadata stored with the entry's object.
S3ObjectMetadata s3_object_metadata_from_entry(const S3LocalSource& source,
                                               std::optional<std::string> digest,
                                               HashAlgorithm algorithm);

}  // namespace vez
