// `vez rm --on s3://BUCKET`: plans the selectors (removal_plan.h), then
// deletes the plan through the removal batch stream (delete_stream.h) in
// two phases, data entries first and delete markers only when every data
// entry was removed (deleting a marker while an older data version survives
// would make that version current again); kept markers are reported once
// ("S3 removal preserved {} delete markers because selected data versions
// could not all be removed; resolve those failures before retrying the
// purge") and recorded as failed with class "conflict", attempts 0.
//
// Every entry gets its outcome: failures print "S3 remove {key}: {text}"
// on standard error, `-v` prints "removed|failed|would remove {key}
// [version {id}] [(delete marker)]", and --results gets "selection_result",
// "removal_trace" (dry run) or "removal_result" records and the final
// "result" record. The summary line is "{Removed|Would remove} {n} entries,
// {m} missing selectors, {e} errors"; the exit status 0 (success), 23
// (entries failed) or 1 (the removal failed as a whole, reported as
// "vez: {error}").
//
// SIGINT and SIGTERM: before the first deletion is sent the removal is
// abandoned at once (requests in flight are cancelled); after it, batches
// already sent are answered and reported, batches not yet sent send
// nothing, and the run ends with "S3 removal interrupted" or "S3 removal
// terminated" (exit 1).
//
// Runs on the calling thread, which must be the only S3 command of the
// process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "report/results_stream.h"
#include "s3/removal_plan.h"
#include "s3/s3_settings.h"

namespace vez {

class StorageAuthorization;

struct S3RemovalRequest {
  S3Options s3;
  std::vector<S3RemovalSelector> selectors;
  std::optional<std::string> cwd, root;
  bool all_versions = false;              // --s3-all-versions
  std::optional<std::string> version_id;  // --s3-version-id
  bool dry_run = false;
  bool quiet = false;
  uint8_t verbose = 0;
  bool progress = false;
  bool no_progress = false;
  std::optional<uint64_t> progress_width;
  ResultsOptions results;
  uint64_t listing_concurrency = 16;
  std::optional<uint64_t> s3_requests, request_cap;  // admission figures
  // Present when an authorizing machine signs the requests: planning is
  // signed on demand, every DELETE is signed in one pass before the first
  // deletion (one DeleteObject per entry), then the session is finished and
  // the ready notice printed.
  std::shared_ptr<StorageAuthorization> authorization;
};

// The exit status; an error (printed by the caller as "vez: {}", status 1)
// only for a refused results stream, "S3 removal progress thread panicked"
// or "S3 removal result stream could not be completed".
Result<int> run_s3_removal(const S3RemovalRequest& request);

}  // namespace vez
