/*
 * Answers the per-path questions over the copy-wide options: it merges worker counters, finds a
 * path's manifest digest and metadata override, and decides from size, modification time and
 * preserved metadata whether a destination entry needs work. metadata_difference_bits builds on
 * metadata_overrides_for_path and metadata_preserve_mask_for_path. An override therefore both
 * replaces the wanted value and forces that metadata into the comparison. Every override lookup
 * goes through one map keyed by the path text, and the options are only read.
 */
#include "copy/copy_options.h"

#include <algorithm>

namespace vez {

// The counters are summed, while the three max fields keep the larger of the two values, so
// merging workers in any order gives the same totals.
void WorkerStatistics::merge(const WorkerStatistics& o) {
  native_small_copies += o.native_small_copies;
  local_whole_files += o.local_whole_files;
  range_requests += o.range_requests;
  streaming_ranges += o.streaming_ranges;
  streamed_blocks += o.streamed_blocks;
  stream_discarded_bytes += o.stream_discarded_bytes;
  stream_shrink_requests += o.stream_shrink_requests;
  small_batches += o.small_batches;
  reused_bytes += o.reused_bytes;
  max_request_bytes = std::max(max_request_bytes, o.max_request_bytes);
  max_batch_files = std::max(max_batch_files, o.max_batch_files);
  max_batch_bytes = std::max(max_batch_bytes, o.max_batch_bytes);
}

namespace {

// The empty check avoids building a std::string key from the view when no overrides exist. The
// returned pointer points into the map, so it holds only while the options live and the map is
// unchanged.
const PathMetadataOverride* find_override(const CopyWorkerOptions& options, std::string_view path) {
  if (options.metadata_overrides.empty()) return nullptr;
  auto it = options.metadata_overrides.find(std::string(path));
  return it == options.metadata_overrides.end() ? nullptr : &it->second;
}

}  // namespace

const DigestInput* lookup_path_record(const CopyWorkerOptions& options, std::string_view path) {
  if (options.expected_hashes.empty()) return nullptr;
  auto it = options.expected_hashes.find(std::string(path));
  return it == options.expected_hashes.end() ? nullptr : &it->second;
}

WantedMetadata metadata_overrides_for_path(const CopyWorkerOptions& options, std::string_view path,
                                           const Entry& source) {
  // Starts from the source entry, and each override field replaces only its own value. A manifest
  // line giving just a mode therefore keeps the source's owner, group and times.
  WantedMetadata wanted{source.mtime, source.mode, source.uid, source.gid, source.mtime_nsec};
  if (const PathMetadataOverride* o = find_override(options, path)) {
    if (o->mode) wanted.mode = *o->mode;
    if (o->uid) wanted.uid = *o->uid;
    if (o->gid) wanted.gid = *o->gid;
    if (o->mtime) {
      wanted.mtime = *o->mtime;
      // An override mtime without nanoseconds resets them to 0 instead of keeping the source's.
      // For example, a source at 100.500 with override mtime 200 gives 200.000.
      wanted.mtime_nsec = o->mtime_nsec.value_or(0);
    }
  }
  return wanted;
}

MetadataFlags metadata_preserve_mask_for_path(const CopyWorkerOptions& options,
                                              std::string_view path) {
  // Each override also turns on preservation of what it sets, so it applies even when the copy
  // would not otherwise preserve that metadata. Owner and group overrides also add their Required
  // flags.
  MetadataFlags mask = options.preserve_mask;
  if (const PathMetadataOverride* o = find_override(options, path)) {
    if (o->mode) mask |= metadata_flag::kPermissions;
    if (o->uid) mask |= metadata_flag::kOwner | metadata_flag::kOwnerRequired;
    if (o->gid) mask |= metadata_flag::kGroup | metadata_flag::kGroupRequired;
    if (o->mtime) mask |= metadata_flag::kTimes;
  }
  return mask;
}

bool nanoseconds_equal_at_destination_precision(uint32_t wanted, uint32_t destination) {
  // A destination value of 0 is taken to carry no sub-second part, so it matches anything.
  if (destination == 0) return true;
  uint32_t p = 1;
  uint32_t d = destination;
  // Strips trailing decimal zeros to find the unit the destination stores. For 123400000, d ends
  // as 1234 and p as 100000, so wanted 123456789 matches because both values divide to 1234.
  while (d % 10 == 0) {
    d /= 10;
    p *= 10;
  }
  return wanted / p == destination / p;
}

bool entry_unchanged_by_size_and_mtime(const CopyWorkerOptions& options, std::string_view path,
                                       const Entry& source, const Entry& destination) {
  // The quick check compares the source's own mtime, which an override replaces, so a path with an
  // mtime override is never skipped this way.
  const PathMetadataOverride* o = find_override(options, path);
  if (o != nullptr && o->mtime) return false;
  if (destination.kind != EntryKind::kFile) return false;
  if (source.size != destination.size) return false;
  // Without time preservation the destination's mtime says nothing about its content, so equal
  // sizes alone never count as unchanged.
  if ((options.preserve_mask & metadata_flag::kTimes) == 0) return false;
  if (source.mtime != destination.mtime) return false;
  // When nanoseconds are not compared, equal seconds are enough.
  if (!options.compare_nanoseconds) return true;
  return nanoseconds_equal_at_destination_precision(source.mtime_nsec, destination.mtime_nsec);
}

MetadataFlags metadata_difference_bits(const CopyWorkerOptions& options, std::string_view path,
                                       const Entry& source, const Entry& destination) {
  WantedMetadata wanted = metadata_overrides_for_path(options, path, source);
  MetadataFlags mask = metadata_preserve_mask_for_path(options, path);
  MetadataFlags bits = 0;
  // Seconds are compared first; nanoseconds only when the copy compares them, and then at the
  // destination's precision.
  if (mask & metadata_flag::kTimes) {
    if (wanted.mtime != destination.mtime) {
      bits |= metadata_flag::kTimes;
    } else if (options.compare_nanoseconds && !nanoseconds_equal_at_destination_precision(
                                                  wanted.mtime_nsec, destination.mtime_nsec)) {
      bits |= metadata_flag::kTimes;
    }
  }
  if ((mask & metadata_flag::kPermissions) && (wanted.mode & 07777) != (destination.mode & 07777)) {
    bits |= metadata_flag::kPermissions;
  }
  if ((mask & metadata_flag::kOwner) && wanted.uid != destination.uid) {
    // The Required bit is added only if the mask carries it, as a uid override puts it there.
    bits |= mask & (metadata_flag::kOwner | metadata_flag::kOwnerRequired);
  }
  if ((mask & metadata_flag::kGroup) && wanted.gid != destination.gid) {
    bits |= mask & (metadata_flag::kGroup | metadata_flag::kGroupRequired);
  }
  // An override time is compared exactly, nanoseconds included and whatever compare_nanoseconds
  // says. A destination that stores .123456000 for a wanted .123456789 therefore still reports
  // kTimes.
  const PathMetadataOverride* o = find_override(options, path);
  if (o != nullptr && o->mtime &&
      (wanted.mtime != destination.mtime || wanted.mtime_nsec != destination.mtime_nsec)) {
    bits |= metadata_flag::kTimes;
  }
  return bits;
}

}  // namespace vez
