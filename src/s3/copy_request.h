// What an S3 copy is asked to do: the S3-side settings record that the
// command line's front end builds from a parsed `cp` and hands to
// run_s3_transfer_command. Plain data; the S3 layers read only this.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hash_algorithm.h"
#include "report/results_stream.h"
#include "s3/s3_settings.h"

namespace vez {

struct MappingManifest;
class S3CancelState;
class StorageAuthorization;

// How a source operand selects.
enum class S3SourceSelector : unsigned char {
  kPositional,    // a source operand
  kNamed,         // --src, --srcs
  kContents,      // --srcs-in
  kNonDirectory,  // --src-non-dir, --src-non-dirs
  kDirectory,     // --src-dir, --src-dirs
};

struct S3SourceOperand {
  std::string path;  // raw bytes as written
  S3SourceSelector selector = S3SourceSelector::kPositional;
};

enum class S3Placement : unsigned char { kInto, kAs };
enum class S3ExistenceCondition : unsigned char { kNone, kMustNotExist, kMustExist };

struct S3CopyRequest {
  S3Options s3;
  std::vector<S3SourceOperand> sources;  // local sources of an upload
  // --mapping: the loaded manifest, whose lines replace the sources (each
  // line's src below the source base, its dst below the destination).
  std::shared_ptr<const MappingManifest> mapping;
  std::string destination;               // the destination operand (a key below the bucket)
  S3Placement placement = S3Placement::kInto;
  S3ExistenceCondition condition = S3ExistenceCondition::kNone;
  std::optional<std::string> cwd, root;
  bool follow = false;      // --follow
  bool follow_src = false;  // --follow-src
  bool follow_dst = false;  // --follow-dst
  std::vector<std::string> ignore_patterns;
  std::optional<uint64_t> min_size, max_size;
  bool prune = false;                   // cp --prune
  std::optional<uint64_t> max_delete;  // with --prune: refuse all deletions above this many
  bool update = false;
  bool existing = false;         // --existing / --only-existing
  bool ignore_existing = false;  // --ignore-existing / --only-new
  bool dry_run = false;
  bool quiet = false;
  bool progress = false;
  bool no_progress = false;
  std::optional<uint64_t> progress_width;
  uint8_t verbose = 0;
  ResultsOptions results;  // --results / --results-fd and the "run" record's operands
  bool preserve_permissions = false;
  bool preserve_owner = false;
  bool preserve_group = false;
  // Content comparison (--hash, --checksum, integrity compare=HASH) and the
  // transfer check (integrity transfer=HASH).
  std::optional<HashAlgorithm> compare;
  std::optional<HashAlgorithm> transfer_check;
  uint64_t bandwidth = 0;  // bytes per second, 0 for none
  // --performance-tuning and --resource-limits figures of S3 admission.
  std::optional<uint64_t> s3_requests, s3_objects, s3_parts_per_object;
  std::optional<uint64_t> request_cap, object_cap, parts_per_object_cap;
  // Present when an authorizing machine signs the copy's requests: each is
  // signed when the copy first sends it, and the session is finished when
  // the copy ends, so the authorizing machine stays connected throughout.
  std::shared_ptr<StorageAuthorization> authorization;
  // Present when the copy runs inside a larger command that owns SIGINT and
  // SIGTERM: the copy then takes no signal of its own, stops when this is
  // cancelled and ends with "S3 copy cancelled"; its requests are
  // cancelled through it as well.
  std::shared_ptr<S3CancelState> cancel;
};

}  // namespace vez
