// The copy-wide settings every worker, the planner and the driver read.
//
// The driver resolves them once from the CopyRequest before planning and
// never changes them afterwards; they are shared read-only (the statistics
// totals have their own lock). Also the per-path questions the planner and
// workers ask for every entry: the digest a manifest expects, the metadata
// the destination should end up with, what the copy preserves, whether a
// destination file is unchanged without reading it, and which preserved
// metadata differ. Those are plain lookups; any thread may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/digest_input.h"
#include "base/metadata_flags.h"
#include "base/mutex.h"
#include "tune/transfer_tuning.h"
#include "wire/records.h"

namespace vez {

class BandwidthLimiter;

// The metadata a --mapping manifest line demands for one path.
struct PathMetadataOverride {
  std::optional<int64_t> mtime;
  std::optional<uint32_t> mtime_nsec;  // only with mtime
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  friend bool operator==(const PathMetadataOverride&, const PathMetadataOverride&) = default;
};

// The counters each worker adds into the copy's totals when it ends.
struct WorkerStatistics {
  uint64_t native_small_copies = 0;
  uint64_t local_whole_files = 0;
  uint64_t range_requests = 0;
  uint64_t streaming_ranges = 0;
  uint64_t streamed_blocks = 0;
  uint64_t stream_discarded_bytes = 0;
  uint64_t stream_shrink_requests = 0;
  uint64_t max_request_bytes = 0;
  uint64_t small_batches = 0;
  uint64_t max_batch_files = 0;
  uint64_t max_batch_bytes = 0;
  uint64_t reused_bytes = 0;  // bytes of prepared files the destination already held

  // Adds the counts and raises the maxima.
  void merge(const WorkerStatistics& other);
};

struct SharedWorkerStatistics {
  Mutex mutex;
  WorkerStatistics totals GUARDED_BY(mutex);
};

struct CopyWorkerOptions {
  TransferTuning tuning;
  std::shared_ptr<SharedWorkerStatistics> statistics;  // null when not collected

  MetadataFlags preserve_mask = metadata_flag::kTimes;
  bool compare_nanoseconds = false;  // a placement was given (cp's --into/--as)
  std::unordered_map<std::string, DigestInput> expected_hashes;
  std::unordered_map<std::string, PathMetadataOverride> metadata_overrides;

  bool same_machine = false;  // both sides are served on this machine
  bool checksum = false;
  bool inplace = false;
  bool clone_enabled = true;
  bool dry_run = false;
  bool restricted_grant = false;
  bool quiet = false;
  bool verbose = false;  // -v and not quiet
  uint8_t verbosity = 0;
  bool recursive = true;
  bool links = true;
  bool specials = false;
  bool delete_extraneous = false;
  bool only_new = false;       // keep every existing destination entry
  bool only_existing = false;  // create nothing new
  bool skip_newer = false;
  std::optional<uint64_t> max_size;
  std::optional<uint64_t> min_size;

  SymlinkPolicy destination_symlink_mode = SymlinkPolicy::kRefuse;
  uint32_t umask = 022;
  CopyId partial_identity{};
  HashPolicy hash_policy;
  uint64_t block_size = kDefaultBlockSize;
  uint64_t default_request_size = 4194304;
  std::shared_ptr<BandwidthLimiter> bandwidth;  // null without a limit
};

// The metadata the destination should end up with: wanted mode, owner,
// group and modification time.
struct WantedMetadata {
  int64_t mtime = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mtime_nsec = 0;
  friend bool operator==(const WantedMetadata&, const WantedMetadata&) = default;
};

// Difference bits: metadata_flag::kPermissions, kOwner, kGroup, kTimes,
// and kOwnerRequired / kGroupRequired for an owner or group a manifest set.

// The digest a manifest expects for `path`, or none.
const DigestInput* lookup_path_record(const CopyWorkerOptions& options, std::string_view path);
// The source's metadata with the manifest's overrides for `path` applied.
WantedMetadata metadata_overrides_for_path(const CopyWorkerOptions& options, std::string_view path,
                                           const Entry& source);
// The preserve mask with the manifest's overrides for `path` added.
MetadataFlags metadata_preserve_mask_for_path(const CopyWorkerOptions& options,
                                              std::string_view path);
// Whether `destination` may be taken as unchanged: a regular file of the
// same size and modification time (seconds; nanoseconds at the
// destination's precision when the copy compares them). Never without time
// preservation or with a manifest time override.
bool entry_unchanged_by_size_and_mtime(const CopyWorkerOptions& options, std::string_view path,
                                       const Entry& source, const Entry& destination);
// Which preserved metadata differ between what `path` should have and
// `destination`.
MetadataFlags metadata_difference_bits(const CopyWorkerOptions& options, std::string_view path,
                                       const Entry& source, const Entry& destination);
// Nanoseconds compared at the destination's precision: the power of ten of
// the destination's trailing zeros; a destination with 0 matches any value.
bool nanoseconds_equal_at_destination_precision(uint32_t wanted, uint32_t destination);

}  // namespace vez
