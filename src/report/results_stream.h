// The --results record stream of one run: newline-delimited JSON written to
// a file named by --results PATH or to a descriptor inherited from the
// caller (--results-fd N). The stream is opened once near the start of a
// copy or removal, writes its "run" record at once, and is then shared by
// every thread of the run; the last record is the run's "result".
//
// How to use: fill ResultsOptions from the invocation and call
// open_results_stream; a null stream means no results were asked for (every
// writer below accepts a null stream and does nothing). Hand the stream to
// the progress reporter (ProgressReporter::attach_results) and write one
// record per event with the write_results_* call of its type; end the run
// with write_results_copy_summary or write_results_removal_summary.
//
// Every record gets "schema" "vez.automation", "schema_version" (2, or 3
// with a stream-mapping control descriptor) and "seq" (0 for "run", then
// consecutive); its members are written compactly in ascending byte order
// of their names at every depth; optional members are absent (never null);
// paths are {"encoding": "utf-8"|"base64", "value": ...}.
//
// Failures: opening returns errors with the operator's messages and writes
// nothing. A failed write never reaches the writers' callers: the first one
// prints one warning on standard error ("vez: warning: --results stream
// failed (...); further records are lost"), tells the failure listener
// once, and every later record is dropped. Records after the final record
// are dropped without using a sequence number.
//
// Threads: any thread may write; each record is one whole line, and "seq"
// follows the line order. A capturing stream forwards into its parent while
// holding its own lock (capturing stream before parent, never the reverse).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest_input.h"
#include "base/error.h"
#include "base/path_records.h"

namespace vez {

class ResultsStream;

enum class ResultsRunKind : unsigned char { kCopy, kCopyWithDeletions, kRemoval };

// One command operand as the "run" record lists it.
struct ResultsOperand {
  std::optional<std::string> host;  // none: local
  std::optional<std::string> user;
};

// The S3 sides of a command with one: the bucket of each side that is S3;
// the other side is local.
struct ResultsS3Sides {
  std::optional<std::string> source_bucket;
  std::optional<std::string> destination_bucket;
};

struct ResultsOptions {
  std::optional<std::string> path;  // --results
  std::optional<int32_t> fd;        // --results-fd; wins over path
  // How --results resolves links: results_symlink_policy().
  SymlinkPolicy symlink_policy = SymlinkPolicy::kRefuse;
  bool stream_mapping_control = false;  // schema_version 3
  bool dry_run = false;
  // The command's operands in command-line order (cp: the destination
  // last); a removal lists only its first.
  std::vector<ResultsOperand> operands;
  std::optional<ResultsS3Sides> s3;
  // Placed by stream mapping: the inner copy writes into it, and no "run"
  // record is written.
  std::shared_ptr<ResultsStream> existing;
};

// rsync syntax: links owned by root or the effective user are followed;
// cp syntax: every link with --follow, none otherwise.
SymlinkPolicy results_symlink_policy(bool rsync_syntax, bool follow);

// Opens the stream and writes its "run" record. Returns null when neither
// --results nor --results-fd is given. Errors (the caller prints "vez: {}"
// and exits 1):
//   "--results-fd N: descriptor is not open; connect it in the caller, e.g.
//    --results-fd N N>run.ndjson", "... is open read-only; connect it for
//    writing, ...", "--results-fd N: {os error}";
//   "--results PATH: the file already exists; a results file holds exactly
//    one run — remove it or choose a new name (recurring jobs can
//    timestamp: run-$(date +%s).ndjson)" (an existing file is untouched),
//   "--results PATH: operator file path has a trailing slash",
//   "--results PATH: {message}";
//   "generate run ID: ..."; "--results stream failed before the run record
//   was written".
// The stream owns descriptor N (made close-on-exec, not duplicated) or the
// file it created (mode 0666 under the umask), and closes it when the last
// reference goes.
Result<std::shared_ptr<ResultsStream>> open_results_stream(const ResultsOptions& options,
                                                           ResultsRunKind kind, bool mapping);

// A stream that writes to `fd` (owned), for tests and for callers that
// opened their own descriptor. No "run" record is written.
std::shared_ptr<ResultsStream> results_stream_on_descriptor(int fd, uint64_t schema_version = 2);
// A stream for stream mapping's inner copies: drops their "run" record,
// forwards other records into `parent` with its numbering, and keeps the
// final record for take_captured_summary_record.
std::shared_ptr<ResultsStream> new_capturing_results_stream(std::shared_ptr<ResultsStream> parent);
std::optional<nlohmann::json> take_captured_summary_record(ResultsStream& stream);

// True once a write failed; removals stop their work when it is set.
bool results_stream_failed(const ResultsStream* stream);
// Calls `listener` once, on the first failed write (at once when the stream
// has already failed). One listener per stream; a later one replaces it.
void set_results_failure_listener(ResultsStream& stream, std::function<void()> listener);

// The common writer: `record` must be a JSON object. `final` marks the
// run's last record.
void write_results_record(ResultsStream* stream, nlohmann::json record, bool final);

// {"encoding": "utf-8", "value": text} for valid UTF-8, else
// {"encoding": "base64", "value": padded standard Base64}.
nlohmann::json encode_results_path(std::string_view bytes);

// The texts below are borrowed for the call.
struct ResultsTrace {
  std::optional<uint64_t> bytes;
  std::string_view action;
  std::string_view dst;  // path bytes
  std::string_view kind;
  std::string_view reason;
  std::optional<std::string_view> src;
};
void write_results_trace_record(ResultsStream* stream, const ResultsTrace& trace);

struct ResultsOperation {
  std::optional<uint64_t> bytes;
  std::optional<uint64_t> attempts;
  std::string_view action;
  std::string_view dst;
  std::string_view kind;
  std::string_view disposition;
  std::optional<std::string_view> src;
  std::optional<std::string_view> retryable;      // "yes", "no", "unknown"
  std::optional<std::string_view> failure_class;  // "class": "io", "conflict", ...
  std::optional<std::string_view> os_kind;        // classify_error_for_results
  std::optional<std::string_view> message;
  std::optional<std::string_view> reason;  // why an operation was not carried out
};
void write_results_operation_result(ResultsStream* stream, const ResultsOperation& operation,
                                    const DigestInput* expected = nullptr);

// An "error" record, flushed at once.
void write_results_error_record(ResultsStream* stream, std::string_view message,
                                std::optional<std::string_view> failure_class = std::nullopt,
                                std::optional<std::string_view> os_kind = std::nullopt);

struct ObservationReport;
struct ResultsProgressSample {
  uint64_t bytes_done = 0, bytes_total = 0, bytes_unchanged = 0;
  uint64_t files_done = 0, files_total = 0, files_unchanged = 0, files_excluded = 0;
  uint64_t scanned = 0;
  bool scan_done = false;
  uint64_t elapsed_ms = 0;
  uint64_t rate_bytes_per_second = 0;
  std::optional<uint64_t> eta_ms;
  const ObservationReport* activity = nullptr;  // borrowed
};
void write_results_progress_record(ResultsStream* stream, const ResultsProgressSample& sample);

struct ResultsS3Version {
  std::optional<std::string_view> version_id;
  bool delete_marker = false;
};
struct ResultsRemovalEntry {
  uint64_t selector = 0;
  std::string_view path;
  std::string_view kind;  // the resolved kind; required
};
void write_results_removal_trace(ResultsStream* stream, const ResultsRemovalEntry& entry,
                                 const ResultsS3Version* version = nullptr);

struct ResultsSelection {
  uint64_t selector = 0;
  std::string_view path;
  std::string_view status;
  std::optional<std::string_view> kind;
};
void write_results_selection_result(ResultsStream* stream, const ResultsSelection& selection);

struct ResultsRemovalOutcome {
  uint64_t selector = 0;
  std::string_view path;
  std::string_view disposition;
  std::optional<std::string_view> kind;
  std::optional<uint64_t> attempts;
  std::optional<std::string_view> retryable;
  std::optional<std::string_view> failure_class;
  std::optional<std::string_view> os_kind;
  std::optional<std::string_view> message;
};
void write_results_removal_result(ResultsStream* stream, const ResultsRemovalOutcome& outcome,
                                  const ResultsS3Version* version = nullptr);

struct ResultsCopySummary {
  std::string_view status;  // a copy status word or "failed"
  int32_t exit_code = 0;
  bool dry_run = false;
  uint64_t files_transferred = 0, files_unchanged = 0, files_excluded = 0;
  uint64_t directories_created = 0, symlinks_created = 0, specials_created = 0;
  uint64_t errors = 0;
  uint64_t bytes_transferred = 0, bytes_unchanged = 0;
  uint64_t elapsed_ms = 0;
  std::optional<uint64_t> copying_ms;
  std::optional<uint64_t> deletions_planned, deletions_completed, deletions_blocked;
};
// The final "result" record of a copy.
void write_results_copy_summary(ResultsStream* stream, const ResultsCopySummary& summary,
                                std::optional<bool> bytes_total_known = std::nullopt);

struct ResultsRemovalSummary {
  std::string_view status;
  int32_t exit_code = 0;
  bool dry_run = false;
  uint64_t selectors_total = 0, selectors_resolved = 0, selectors_missing = 0;
  uint64_t entries_planned = 0, entries_removed = 0, entries_already_absent = 0, entries_failed = 0;
  uint64_t errors = 0;
  uint64_t elapsed_ms = 0;
};
// The final "result" record of a removal (with "mode": "rm").
void write_results_removal_summary(ResultsStream* stream, const ResultsRemovalSummary& summary);

// The metadata of one --mapping entry, echoed as "metadata" in the
// "operation_result" whose "dst" is exactly `destination`.
struct ResultsMappingMetadata {
  std::string destination;  // path bytes
  std::optional<uint32_t> mode, uid, gid;
  std::optional<int64_t> mtime;
  std::optional<uint32_t> mtime_nsec;
};
// At most once per stream, before operation results are written; entries
// without any metadata are left out. A second table aborts the process.
void record_mapping_metadata(ResultsStream* stream, std::vector<ResultsMappingMetadata> entries);

}  // namespace vez
