// The S3 copy driver of uploads: plans the local entries, checks and lists
// the destination, and runs one task per entry under the object admission
// loop, which keeps at most the object window of tasks running, lets the
// object-concurrency controller move that window every 250 ms and stops
// starting tasks at the first fatal error. Every finished entry is reported
// (a `-v` line, a results record, the counters of the summary).
//
// The driver runs on the calling thread; entry tasks run on threads of the
// loop's own pool. A failed entry is reported and counted, never fatal;
// only cancellation and internal failures end a phase, and a phase always
// waits for its running tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "s3/admission.h"
#include "s3/copy_context.h"

namespace vez {

struct S3LocalSource;

// Runs an upload to its end; the first fatal error, else success.
Status drive_s3_upload(S3CopyContext& context);

// Runs a download to its end: resolves the local destination, plans the
// source objects, runs one download task per entry and applies the
// deferred directory metadata (not in a dry run).
Status drive_s3_download(S3CopyContext& context);

// Runs a copy between two S3 locations: plans the source objects (HEADs and
// listings of the source bucket only), checks and lists the destination,
// runs one server-side copy task per entry, then the sync deletions of
// --prune. Nothing is written before the plan and the destination checks
// succeeded.
Status drive_s3_server_copy(S3CopyContext& context);

// "S3 destination existence condition failed", "S3 destination is a prefix,
// not an object", or the HEAD and listing errors.
enum class S3FirstSourceKind : unsigned char { kNone, kNonDirectory, kDirectory };
Status check_s3_destination_condition(S3CopyContext& context, S3FirstSourceKind first);

// Learns which planned keys exist (at most planned - 1 pages); sets the
// context's destination listing when it completes.
Status list_s3_copy_destination(S3CopyContext& context, const std::vector<std::string>& keys);

// How one task ended, for the admission loop.
struct S3TaskOutcome {
  enum class Kind : unsigned char { kNothing, kTransferred, kFailed };
  Kind kind = Kind::kNothing;
  uint64_t bytes = 0;
  Error error;
};

// Runs `count` tasks (`task(index)`) under the batch plan.
Status run_s3_object_admission(size_t count, const S3AdmissionPlan& plan,
                               const std::function<S3TaskOutcome(size_t index)>& task);

// Reports one finished entry. `bytes` is the size copied (or that would be
// copied); a failure passes its error. A directory counts as created only
// when `directory_created` (an existing one is reported, not counted).
enum class S3EntryKind : unsigned char { kFile, kDirectory, kSymlink };
void report_s3_copy_result(S3CopyContext& context, std::string_view source, std::string_view destination,
                           S3EntryKind kind, const Result<std::optional<uint64_t>>& outcome,
                           bool directory_created = true);

}  // namespace vez
