// One planned object of an S3 download brought to its place beneath the
// destination root: a directory is created (its metadata is applied when
// the whole copy has run), a symbolic link is created or replaced, and a
// file's bytes are written into a hidden partial file beside the
// destination (".vez-s3-<64 hex>.partial", mode 0600) and published by
// rename only when complete and verified. Every read after the object was
// described is pinned to its ETag (and version id), so an object that
// changes under the download fails it instead of mixing two versions.
//
// The data path is download_s3_object_fast: one byte range fetched by
// GetObject, checked (Content-Length, ETag, Content-Range), hashed on the
// way and queued to the partial file's writer in 128 KiB batches, with the
// program's own retries (a body cut short is fetched again from the range
// start after 100 ms << attempts; a body longer than the range and an
// answer for another range or ETag are permanent). Every attempt ends at
// the transport's stall limit as a retryable failure.
//
// Failures of one object are values; the caller reports them and the copy
// goes on. A failed single-range download leaves neither a partial file nor
// a changed destination. Many objects download at once on task threads;
// they share the context (atomic counters, request slots) and the deferred
// directory list (its own lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/hash_algorithm.h"
#include "base/mutex.h"
#include "fsops/rooted.h"
#include "s3/copy_context.h"
#include "s3/download_plan.h"
#include "s3/object_requests.h"

namespace vez {

class S3DestinationWriter;

// A directory whose metadata is applied after every item has run.
struct S3DeferredDirectory {
  std::string path;
  S3ObjectMetadata metadata;
  std::optional<S3MetadataOverrides> requested;
  bool existed = false;
  uint32_t permissions = 0;  // when it existed
};

struct S3DeferredDirectories {
  Mutex mutex;
  std::vector<S3DeferredDirectory> records GUARDED_BY(mutex);
};

// Nothing for unchanged, the bytes transferred (or that would be), or the
// failure. Sets `entry.kind` to the object's kind.
Result<std::optional<uint64_t>> download_s3_object(S3CopyContext& context, S3CopyEntry& entry,
                                                   const ConfinedRoot& root, S3DeferredDirectories& deferred);

// Longest paths first (stable); the first failure ends the application.
// Removes the partial files of S3 downloads (".vez-s3-….partial") that
// runs killed before they could remove their own left in the directories of
// `entries`: those nobody holds live (fsops/live_partial.h) and no recovery
// record resumes from. Failures are ignored.
void remove_stale_s3_partials(const ConfinedRoot& root, const std::vector<S3CopyEntry>& entries);

Status apply_s3_deferred_directories(const ConfinedRoot& root, S3DeferredDirectories& deferred,
                                     const S3CopyRequest& request);

// The part size of a download of `size` bytes (no upper limit).
uint64_t s3_download_part_size(const S3CopyContext& context, uint64_t size);

// The fast ranged download of [start, start + length) of `object` into
// `writer`; the lowercase hex digest of the range under `algorithm` (empty
// without one). Holds one request slot throughout.
Result<std::string> download_s3_object_fast(S3CopyContext& context, const S3ObjectInfo& object,
                                            S3DestinationWriter& writer, uint64_t start, uint64_t length,
                                            std::optional<HashAlgorithm> algorithm);

}  // namespace vez
