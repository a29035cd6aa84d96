// Records are built as nlohmann JSON objects, whose object members are kept
// in a std::map and so come out in ascending byte order of their names at
// every depth, as readers of the stream expect. Each record is serialised
// into one buffer and written with one write-all call under the stream's
// lock: nothing is buffered in user space, so a process that ends at any
// moment leaves only whole lines, and the sequence numbers follow the line
// order. A failed write sets a sticky flag; the warning goes out once.
#include "report/results_stream.h"

#include <fcntl.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/base64.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/version.h"
#include "fsops/operator_files.h"
#include "fsops/operator_path.h"
#include "fsops/path_text.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "report/observation_report.h"

namespace vez {

using Json = nlohmann::json;

// Writes one NDJSON line per record to the descriptor it owns. A stream built on a parent writes
// no line itself: it keeps its final record for take_captured, drops "run" records and forwards
// every other record to the parent as non-final.
class ResultsStream {
 public:
  // Takes ownership of `fd`; the schema version is stamped into every record this stream writes.
  ResultsStream(platform::UniqueFd fd, uint64_t schema_version)
      : fd_(std::move(fd)), schema_version_(schema_version) {}
  // A capturing stream copies the parent's schema version and leaves fd_ empty, because its write
  // never reaches the descriptor path.
  explicit ResultsStream(std::shared_ptr<ResultsStream> parent)
      : schema_version_(parent->schema_version_), parent_(std::move(parent)) {}

  // A record with `final` set closes the stream, so any later write is dropped. A capturing stream
  // stores its final record instead of writing it.
  void write(Json record, bool final);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  void flush_after_error();
  void set_failure_listener(std::function<void()> listener);
  std::optional<Json> take_captured();
  void set_mapping_metadata(std::map<std::string, Json> table);
  const Json* mapping_metadata_for(std::string_view destination) const;

 private:
  // Marks the stream failed, prints the warning and calls the listener. All of this happens only
  // on the first call, whichever thread makes it.
  void fail_with(const std::string& cause);

  platform::UniqueFd fd_;  // closed when the stream ends
  uint64_t schema_version_;
  std::shared_ptr<ResultsStream> parent_;  // capturing streams only

  Mutex mutex_;
  // Atomic, but only advanced under mutex_, so the numbers follow the order of the lines in the
  // output.
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> failed_{false};
  // Set by the first final write; later records, including a second final one, are silently
  // dropped.
  bool closed_ GUARDED_BY(mutex_) = false;

  Mutex capture_mutex_;
  // Holds the final record of a capturing stream until take_captured moves it out.
  std::optional<Json> captured_ GUARDED_BY(capture_mutex_);

  Mutex listener_mutex_;
  // Read under its own lock and called outside it, so a listener never runs while any stream lock
  // is held.
  std::function<void()> listener_ GUARDED_BY(listener_mutex_);

  // The acquire load in mapping_metadata_for pairs with the release store in set_mapping_metadata.
  // A reader that sees true therefore sees the whole table without taking a lock.
  std::atomic<bool> metadata_set_{false};
  std::map<std::string, Json> metadata_;  // written once, before metadata_set_
};

namespace {

constexpr std::string_view kSchema = "vez.automation";

// For n = 5 and "descriptor is not open" this yields "--results-fd 5: descriptor is not open, e.g.
// --results-fd 5 5>run.ndjson".
std::string fd_message(int32_t n, std::string_view what) {
  return "--results-fd " + std::to_string(n) + ": " + std::string(what) + ", e.g. --results-fd " +
         std::to_string(n) + " " + std::to_string(n) + ">run.ndjson";
}

// Scans every cause in the chain, not just the outermost one. An already-exists error wrapped by
// the resolver or the creator is still recognised.
bool chain_has_already_exists(const Error& error) {
  for (const ErrorCause& cause : error.chain()) {
    if ((cause.type == ErrorCause::Type::kOs || cause.type == ErrorCause::Type::kIo) &&
        cause.io_kind == ErrorKind::kAlreadyExists) {
      return true;
    }
  }
  return false;
}

// Validates a descriptor the caller already opened, then takes ownership, so the stream closes it
// when it ends.
Result<platform::UniqueFd> open_results_descriptor(int32_t n) {
  // F_GETFL fails only when `n` is not an open descriptor. That gives the "not open" message
  // rather than a raw OS error.
  int flags = ::fcntl(n, F_GETFL);
  if (flags < 0) return fail(fd_message(n, "descriptor is not open; connect it in the caller"));
  if ((flags & O_ACCMODE) == O_RDONLY) {
    return fail(fd_message(n, "descriptor is open read-only; connect it for writing"));
  }
  // Setting FD_CLOEXEC keeps the descriptor from leaking into processes started by exec during the
  // run.
  int fd_flags = ::fcntl(n, F_GETFD);
  if (fd_flags < 0 || ::fcntl(n, F_SETFD, fd_flags | FD_CLOEXEC) < 0) {
    Error error = Error::last_os();
    return fail("--results-fd " + std::to_string(n) + ": " + error.to_string());
  }
  return platform::UniqueFd(n);
}

// Creates the file only where no entry exists yet. The path is pinned through the operator
// resolver under `policy`, so the checks and the creation refer to the same entry.
Result<platform::UniqueFd> create_results_file(std::string_view path, SymlinkPolicy policy) {
  // A trailing slash names a directory, which can never be a results file, so it is rejected
  // before any lookup.
  if (!path.empty() && path.back() == '/') return fail("operator file path has a trailing slash");
  VEZ_TRY(std::string absolute, expand_to_absolute_path(path));
  if (absolute.find('\0') != std::string::npos) return fail("operator path contains NUL");
  // A final link is an existing entry like any other: the results file is
  // never created through one.
  std::vector<FollowedSymlink> followed;
  VEZ_TRY(OperatorResolution resolution, pin_operator_path(absolute, policy,
                                                           OperatorFlags{.select_entry = true,
                                                                         .follow_final_link = false,
                                                                         .allow_missing = true},
                                                           followed));
  // Any resolution other than OperatorMissing means an entry already exists, including a final
  // symlink. That becomes EEXIST, which open_results_file reports as "already exists".
  auto* missing = std::get_if<OperatorMissing>(&resolution);
  if (!missing) return fail_os(EEXIST);
  return create_selected_operator_file(std::move(*missing), 0666);
}

// Wraps creation errors with the user's path, made printable by utf8_lossy. An existing file gets
// its own advice, since each results file must hold exactly one run.
Result<platform::UniqueFd> open_results_file(std::string_view path, SymlinkPolicy policy) {
  auto created = create_results_file(path, policy);
  if (created) return created;
  const Error& error = created.error();
  std::string shown = utf8_lossy(path);
  if (chain_has_already_exists(error)) {
    return fail("--results " + shown +
                ": the file already exists; a results file holds exactly one run — remove it or "
                "choose a new name (recurring jobs can timestamp: run-$(date +%s).ndjson)");
  }
  // Uses only the innermost-first cause message when the chain has one, which keeps the outer path
  // prefixes out of the text. It falls back to the whole error otherwise.
  std::string own = error.chain().empty() ? error.to_string() : error.chain().front().message;
  return fail("--results " + shown + ": " + own);
}

// Sixteen random bytes, hex-encoded, give a 32-character lowercase run ID. A failing random source
// fails the whole open.
Result<std::string> generate_run_id() {
  unsigned char bytes[16];
  if (!platform::try_fill_random(bytes)) return fail_last_os("generate run ID");
  return encode_hex_lowercase(bytes);
}

// Seconds since the Unix epoch; 0 when the clock call fails or reads before the epoch.
uint64_t wall_seconds() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec);
}

Json endpoint_value(std::string_view role, const std::optional<std::string>& host,
                    const std::optional<std::string>& user) {
  Json out = Json::object();
  out["role"] = role;
  if (!host) {
    out["kind"] = "local";
  } else {
    out["kind"] = host->starts_with("s3://") ? "s3" : "ssh";
    out["host"] = *host;
  }
  if (user) out["user"] = *user;
  return out;
}

// With S3 options set, only the two buckets are listed and the operands are ignored. A missing
// bucket yields no host, so that endpoint shows as "local".
Json run_endpoints(const ResultsOptions& options, ResultsRunKind kind) {
  Json out = Json::array();
  if (options.s3) {
    auto host = [](const std::optional<std::string>& bucket) -> std::optional<std::string> {
      if (!bucket) return std::nullopt;
      return "s3://" + *bucket;
    };
    out.push_back(endpoint_value("source", host(options.s3->source_bucket), std::nullopt));
    out.push_back(
        endpoint_value("destination", host(options.s3->destination_bucket), std::nullopt));
    return out;
  }
  // No operands leaves the endpoint list empty rather than failing.
  if (options.operands.empty()) return out;
  const ResultsOperand& first = options.operands.front();
  out.push_back(endpoint_value("source", first.host, first.user));
  // The first operand is the source and the last is the destination. With three operands, the
  // middle one is not listed. A removal run, or a run with one operand, lists the source only.
  if (kind != ResultsRunKind::kRemoval && options.operands.size() > 1) {
    const ResultsOperand& last = options.operands.back();
    out.push_back(endpoint_value("destination", last.host, last.user));
  }
  return out;
}

// Absent optionals add no key at all, so readers see a missing field rather than null.
void set_optional(Json& record, const char* key, const std::optional<std::string_view>& value) {
  if (value) record[key] = *value;
}
void set_optional(Json& record, const char* key, const std::optional<uint64_t>& value) {
  if (value) record[key] = *value;
}

Json typed_record(std::string_view type) {
  Json record = Json::object();
  record["type"] = type;
  return record;
}

}  // namespace

void ResultsStream::fail_with(const std::string& cause) {
  // exchange returns the old value, so only the thread that flips the flag from false prints and
  // notifies.
  if (failed_.exchange(true, std::memory_order_acq_rel)) return;
  print_stderr_line("vez: warning: --results stream failed (" + cause +
                    "); further records are lost");
  // The listener is copied out under its lock and called after releasing it. A listener that
  // replaces itself therefore does not deadlock.
  std::function<void()> listener;
  {
    MutexLock lock(listener_mutex_);
    listener = listener_;
  }
  if (listener) listener();
}

void ResultsStream::set_failure_listener(std::function<void()> listener) {
  {
    MutexLock lock(listener_mutex_);
    listener_ = listener;
  }
  // A listener attached after the stream has already failed is called at once, so a late
  // subscriber still learns of the failure.
  if (failed() && listener) listener();
}

void ResultsStream::write(Json record, bool final) {
  // This check happens before the lock is taken, so writes after a failure cost no locking.
  if (failed()) return;
  MutexLock lock(mutex_);
  if (closed_) return;
  if (final) closed_ = true;
  // A capturing stream forwards with final=false, so the parent is closed only by its own final
  // record.
  if (parent_) {
    if (final) {
      MutexLock capture(capture_mutex_);
      captured_ = std::move(record);
      return;
    }
    // The parent already wrote its own run record first; a nested "run" record would duplicate it.
    auto type = record.find("type");
    if (type != record.end() && type->is_string() && *type == "run") return;
    parent_->write(std::move(record), false);
    return;
  }
  // Only objects can take the schema, schema_version and seq keys below. Any other JSON value here
  // aborts the process.
  if (!record.is_object()) {
    std::fprintf(stderr, "vez: internal error: a results record must be a JSON object\n");
    std::abort();
  }
  // The sequence number is taken under mutex_, so seq 0 is the run record written by
  // open_results_stream.
  uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
  record["schema"] = kSchema;
  record["schema_version"] = schema_version_;
  record["seq"] = seq;
  // indent -1 gives one compact line. Invalid UTF-8 in any string is replaced instead of throwing,
  // so a bad name cannot abort the write.
  std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  Status written = platform::write_all(fd_.get(), line);
  // The lock is released before fail_with, so the warning and the listener run without this
  // stream's lock held.
  lock.unlock();
  if (!written) fail_with(written.error().to_string());
}

void ResultsStream::flush_after_error() {
  // Lines are written straight to the descriptor: there is nothing to flush.
}

// Moves the record out and leaves the slot empty; a second call returns nullopt.
std::optional<Json> ResultsStream::take_captured() {
  MutexLock capture(capture_mutex_);
  std::optional<Json> out = std::move(captured_);
  captured_.reset();
  return out;
}

// May be called once per stream; a second call aborts even if the first table was empty.
void ResultsStream::set_mapping_metadata(std::map<std::string, Json> table) {
  if (metadata_set_.load(std::memory_order_acquire)) {
    std::fprintf(stderr, "vez: internal error: mapping metadata recorded twice\n");
    std::abort();
  }
  metadata_ = std::move(table);
  metadata_set_.store(true, std::memory_order_release);
}

const Json* ResultsStream::mapping_metadata_for(std::string_view destination) const {
  // Before any table is set, every lookup returns null, so operation records carry no "metadata"
  // key.
  if (!metadata_set_.load(std::memory_order_acquire)) return nullptr;
  auto it = metadata_.find(std::string(destination));
  return it == metadata_.end() ? nullptr : &it->second;
}

// rsync syntax always uses kTrustedOwner, whatever `follow` says. Otherwise `follow` chooses
// between following and refusing links.
SymlinkPolicy results_symlink_policy(bool rsync_syntax, bool follow) {
  if (rsync_syntax) return SymlinkPolicy::kTrustedOwner;
  return follow ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse;
}

// Returns the caller's existing stream unchanged, a null stream when neither a path nor a
// descriptor was given, or a new stream whose first line is the run record.
Result<std::shared_ptr<ResultsStream>> open_results_stream(const ResultsOptions& options,
                                                           ResultsRunKind kind, bool mapping) {
  if (options.existing) return options.existing;
  if (!options.path && !options.fd) return std::shared_ptr<ResultsStream>();
  platform::UniqueFd fd;
  // A descriptor takes precedence over a path when both are set.
  if (options.fd) {
    VEZ_TRY(fd, open_results_descriptor(*options.fd));
  } else {
    VEZ_TRY(fd, open_results_file(*options.path, options.symlink_policy));
  }
  // Schema version 3 when mapping control is streamed, otherwise 2.
  auto stream =
      std::make_shared<ResultsStream>(std::move(fd), options.stream_mapping_control ? 3 : 2);
  VEZ_TRY(std::string run_id, generate_run_id());

  Json run = typed_record("run");
  run["run_id"] = run_id;
  run["started_at"] = wall_seconds();
  run["vez_version"] = std::string(kVezVersion);
  run["mode"] = kind == ResultsRunKind::kRemoval ? "rm" : "cp";
  run["dry_run"] = options.dry_run;
  run["endpoints"] = run_endpoints(options, kind);
  // "prune" and "mapping" appear only for copy runs; removal records omit both keys.
  if (kind != ResultsRunKind::kRemoval) {
    run["prune"] = kind == ResultsRunKind::kCopyWithDeletions;
    run["mapping"] = mapping;
  }
  stream->write(std::move(run), false);
  // A stream that cannot even write its run record is an error for the caller. Returning here
  // drops the stream and closes its descriptor.
  if (stream->failed()) return fail("--results stream failed before the run record was written");
  return stream;
}

// Takes ownership of `fd` without checking it and writes no run record.
std::shared_ptr<ResultsStream> results_stream_on_descriptor(int fd, uint64_t schema_version) {
  return std::make_shared<ResultsStream>(platform::UniqueFd(fd), schema_version);
}

std::shared_ptr<ResultsStream> new_capturing_results_stream(std::shared_ptr<ResultsStream> parent) {
  return std::make_shared<ResultsStream>(std::move(parent));
}

std::optional<Json> take_captured_summary_record(ResultsStream& stream) {
  return stream.take_captured();
}

// A null stream counts as not failed.
bool results_stream_failed(const ResultsStream* stream) { return stream && stream->failed(); }

void set_results_failure_listener(ResultsStream& stream, std::function<void()> listener) {
  stream.set_failure_listener(std::move(listener));
}

void write_results_record(ResultsStream* stream, Json record, bool final) {
  if (stream) stream->write(std::move(record), final);
}

// Valid UTF-8 bytes are stored as text. Anything else is base64 with padding, so readers can
// recover the exact bytes of any path.
Json encode_results_path(std::string_view bytes) {
  Json out = Json::object();
  if (is_valid_utf8(bytes)) {
    out["encoding"] = "utf-8";
    out["value"] = bytes;
  } else {
    out["encoding"] = "base64";
    out["value"] = encode_base64(bytes, Base64Padding::kRequired);
  }
  return out;
}

// The failed check before building the record skips the JSON work once records would be lost
// anyway.
void write_results_trace_record(ResultsStream* stream, const ResultsTrace& trace) {
  if (!stream || stream->failed()) return;
  Json record = typed_record("trace");
  record["action"] = trace.action;
  record["dst"] = encode_results_path(trace.dst);
  record["kind"] = trace.kind;
  record["reason"] = trace.reason;
  if (trace.src) record["src"] = encode_results_path(*trace.src);
  set_optional(record, "bytes", trace.bytes);
  stream->write(std::move(record), false);
}

void write_results_operation_result(ResultsStream* stream, const ResultsOperation& operation,
                                    const DigestInput* expected) {
  if (!stream || stream->failed()) return;
  Json record = typed_record("operation_result");
  record["action"] = operation.action;
  record["dst"] = encode_results_path(operation.dst);
  record["kind"] = operation.kind;
  record["disposition"] = operation.disposition;
  if (expected) {
    record["expected_hash"] = {{"algorithm", hash_algorithm_name(expected->algorithm)},
                               {"value", expected->value}};
  }
  // Metadata is looked up by the destination path's raw bytes, as recorded by
  // record_mapping_metadata.
  if (const Json* metadata = stream->mapping_metadata_for(operation.dst)) {
    record["metadata"] = *metadata;
  }
  if (operation.src) record["src"] = encode_results_path(*operation.src);
  set_optional(record, "bytes", operation.bytes);
  set_optional(record, "attempts", operation.attempts);
  set_optional(record, "retryable", operation.retryable);
  set_optional(record, "class", operation.failure_class);
  set_optional(record, "os_kind", operation.os_kind);
  set_optional(record, "message", operation.message);
  set_optional(record, "reason", operation.reason);
  stream->write(std::move(record), false);
}

void write_results_error_record(ResultsStream* stream, std::string_view message,
                                std::optional<std::string_view> failure_class,
                                std::optional<std::string_view> os_kind) {
  if (!stream || stream->failed()) return;
  Json record = typed_record("error");
  record["message"] = message;
  set_optional(record, "class", failure_class);
  set_optional(record, "os_kind", os_kind);
  stream->write(std::move(record), false);
  // flush_after_error is a no-op: each line already went straight to the descriptor in write.
  if (!stream->failed()) stream->flush_after_error();
}

void write_results_progress_record(ResultsStream* stream, const ResultsProgressSample& sample) {
  if (!stream || stream->failed()) return;
  Json record = typed_record("progress");
  record["bytes_done"] = sample.bytes_done;
  record["bytes_total"] = sample.bytes_total;
  record["bytes_unchanged"] = sample.bytes_unchanged;
  record["files_done"] = sample.files_done;
  record["files_total"] = sample.files_total;
  record["files_unchanged"] = sample.files_unchanged;
  record["files_excluded"] = sample.files_excluded;
  record["scanned"] = sample.scanned;
  record["scan_done"] = sample.scan_done;
  record["elapsed_ms"] = sample.elapsed_ms;
  record["rate_bytes_per_second"] = sample.rate_bytes_per_second;
  set_optional(record, "eta_ms", sample.eta_ms);
  if (sample.activity) record["activity"] = observation_activity_json(*sample.activity);
  stream->write(std::move(record), false);
}

namespace {

// "s3_delete_marker" is always written when a version is given; "s3_version_id" only when one is
// known.
void add_s3_version(Json& record, const ResultsS3Version* version) {
  if (!version) return;
  if (version->version_id) record["s3_version_id"] = *version->version_id;
  record["s3_delete_marker"] = version->delete_marker;
}

}  // namespace

void write_results_removal_trace(ResultsStream* stream, const ResultsRemovalEntry& entry,
                                 const ResultsS3Version* version) {
  if (!stream || stream->failed()) return;
  // An empty kind aborts instead of writing a trace that readers could not classify.
  if (entry.kind.empty()) {
    std::fprintf(stderr,
                 "vez: internal error: a planned removal always has a resolved object kind\n");
    std::abort();
  }
  Json record = typed_record("removal_trace");
  record["selector"] = entry.selector;
  record["path"] = encode_results_path(entry.path);
  record["kind"] = entry.kind;
  // Traces describe a planned removal, so the disposition is fixed rather than taken from the
  // entry.
  record["disposition"] = "would_remove";
  add_s3_version(record, version);
  stream->write(std::move(record), false);
}

void write_results_selection_result(ResultsStream* stream, const ResultsSelection& selection) {
  if (!stream || stream->failed()) return;
  Json record = typed_record("selection_result");
  record["selector"] = selection.selector;
  record["path"] = encode_results_path(selection.path);
  record["status"] = selection.status;
  set_optional(record, "kind", selection.kind);
  stream->write(std::move(record), false);
}

void write_results_removal_result(ResultsStream* stream, const ResultsRemovalOutcome& outcome,
                                  const ResultsS3Version* version) {
  if (!stream || stream->failed()) return;
  Json record = typed_record("removal_result");
  record["selector"] = outcome.selector;
  record["path"] = encode_results_path(outcome.path);
  record["disposition"] = outcome.disposition;
  set_optional(record, "kind", outcome.kind);
  set_optional(record, "attempts", outcome.attempts);
  set_optional(record, "retryable", outcome.retryable);
  set_optional(record, "class", outcome.failure_class);
  set_optional(record, "os_kind", outcome.os_kind);
  set_optional(record, "message", outcome.message);
  add_s3_version(record, version);
  stream->write(std::move(record), false);
}

// This record is final: it closes the stream, and on a capturing stream it is captured instead of
// written.
void write_results_copy_summary(ResultsStream* stream, const ResultsCopySummary& summary,
                                std::optional<bool> bytes_total_known) {
  if (!stream || stream->failed()) return;
  Json record = typed_record("result");
  record["status"] = summary.status;
  record["exit_code"] = summary.exit_code;
  record["dry_run"] = summary.dry_run;
  record["files_transferred"] = summary.files_transferred;
  record["files_unchanged"] = summary.files_unchanged;
  record["files_excluded"] = summary.files_excluded;
  record["directories_created"] = summary.directories_created;
  record["symlinks_created"] = summary.symlinks_created;
  record["specials_created"] = summary.specials_created;
  record["errors"] = summary.errors;
  record["bytes_transferred"] = summary.bytes_transferred;
  record["bytes_unchanged"] = summary.bytes_unchanged;
  record["elapsed_ms"] = summary.elapsed_ms;
  // The "bytes_total_known" key is added only when the caller passes a value.
  if (bytes_total_known) record["bytes_total_known"] = *bytes_total_known;
  set_optional(record, "copying_ms", summary.copying_ms);
  set_optional(record, "deletions_planned", summary.deletions_planned);
  set_optional(record, "deletions_completed", summary.deletions_completed);
  set_optional(record, "deletions_blocked", summary.deletions_blocked);
  stream->write(std::move(record), true);
}

// The same "result" type as the copy summary, told apart by "mode": "rm". It is also final.
void write_results_removal_summary(ResultsStream* stream, const ResultsRemovalSummary& summary) {
  if (!stream || stream->failed()) return;
  Json record = typed_record("result");
  record["mode"] = "rm";
  record["status"] = summary.status;
  record["exit_code"] = summary.exit_code;
  record["dry_run"] = summary.dry_run;
  record["selectors_total"] = summary.selectors_total;
  record["selectors_resolved"] = summary.selectors_resolved;
  record["selectors_missing"] = summary.selectors_missing;
  record["entries_planned"] = summary.entries_planned;
  record["entries_removed"] = summary.entries_removed;
  record["entries_already_absent"] = summary.entries_already_absent;
  record["entries_failed"] = summary.entries_failed;
  record["errors"] = summary.errors;
  record["elapsed_ms"] = summary.elapsed_ms;
  stream->write(std::move(record), true);
}

// Builds a destination-to-metadata table and sets it once. A later entry with the same destination
// replaces the earlier one.
void record_mapping_metadata(ResultsStream* stream, std::vector<ResultsMappingMetadata> entries) {
  if (!stream) return;
  std::map<std::string, Json> table;
  for (ResultsMappingMetadata& entry : entries) {
    Json metadata = Json::object();
    if (entry.mode) metadata["mode"] = *entry.mode;
    if (entry.uid) metadata["uid"] = *entry.uid;
    if (entry.gid) metadata["gid"] = *entry.gid;
    if (entry.mtime) metadata["mtime"] = *entry.mtime;
    if (entry.mtime_nsec) metadata["mtime_nsec"] = *entry.mtime_nsec;
    // Entries with no known field add nothing, so their operation records carry no "metadata" key.
    if (metadata.empty()) continue;
    table[std::move(entry.destination)] = std::move(metadata);
  }
  // An empty table is not set. The stream then stays without metadata, and a later non-empty call
  // can still set it.
  if (table.empty()) return;
  stream->set_mapping_metadata(std::move(table));
}

}  // namespace vez
