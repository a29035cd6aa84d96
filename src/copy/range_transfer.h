// Moving the bytes of a prepared file between a copy worker's two sessions,
// and the digest comparisons that decide which bytes need to move.
//
// `copy_ranges_by_read_stream` copies one active range (the worker loop's
// range item) into the file's partial file: by ordinary pipelined requests
// (a read and a write per piece, up to the read and write depths in flight,
// taking further queued ranges of the same file while the pipeline has
// room) or by a read stream (one request, the source sends the range block
// by block, the destination takes streaming writes). Every piece is checked
// against the range under its lock, because idle workers may shorten it at
// any time.
//
// Failures: session error replies become errors named after the step
// ("read", "write", "start read stream", "read stream", "hash source",
// "validate expected digest", or the caller's context); a source block at
// the wrong offset or of the wrong length is RangeReplyMismatch. Both
// pipelines are drained before a function returns, so a session whose
// transport is sound stays usable after a failure.
//
// Threads: called by the worker thread that owns the context.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "copy/block_ranges.h"
#include "copy/worker.h"
#include "wire/messages.h"

namespace vez {

// True when either of the worker's sessions has failed.
bool worker_sessions_failed(const CopyWorkerContext& context);
// The tuner's worker target (or the fixed one).
uint64_t current_worker_target(const CopyWorkerContext& context);
// The transport settings of this worker's pair of sessions.
RangeTransportSettings worker_transport_settings(const CopyWorkerContext& context);
// Charges `bytes` to the bandwidth limiter and waits as it requires: for
// the start of their slot under interval pacing, for its end under average
// pacing.
void pace_worker_bytes(CopyWorkerContext& context, uint64_t bytes);

// Copies `range`. `primary_acknowledged` receives the bytes of `range`
// itself that were written and credited (for a give-back after a failed
// session). Continuation ranges taken on the way are settled here.
Status copy_ranges_by_read_stream(CopyWorkerContext& context, const ActiveRangePtr& range,
                                  uint64_t& primary_acknowledged);

// The outcome of comparing block digests of both sides.
struct BlockHashComparison {
  std::vector<Digest32> source;
  std::vector<Digest32> destination;
  std::optional<uint64_t> held_length;  // HeldHashes: the retained basis length
  ByteRanges differing;
};

// Sends the source's block-hashes request and `destination_request` before
// reading either reply, so both sides hash at once; compares the lists.
Result<BlockHashComparison> hash_source_blocks(CopyWorkerContext& context,
                                               const ScheduledFileRecord& record,
                                               WireRequest destination_request,
                                               std::string_view destination_context);

// Whole-file digests of both sides: whether sizes and digests are equal.
Result<bool> hash_source_and_destination(CopyWorkerContext& context,
                                         const ScheduledFileRecord& record);

// The expected-digest check of a published file, when the copy expects one
// for its path.
Status validate_expected_digest(CopyWorkerContext& context, const ScheduledFileRecord& record);

}  // namespace vez
