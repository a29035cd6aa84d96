// The copy's --results records and the counted reports behind them: one
// "operation_result" per published or failed file, the planner's failed
// operations and its dry-run "trace" records. Every call takes the copy's
// ProgressReporter and does nothing with the stream when the reporter
// holds none; the counted reports print and count even then.
//
// Paths in records are destination keys (the destination path relative to
// the destination root) and, in a --mapping copy, the mapped source text.
//
// Nothing here fails; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "wire/records.h"

namespace vez {

class ProgressReporter;
struct ScheduledFileRecord;

// The kind of entry a record names, with its "kind" and "action" texts.
enum class RecordKind : unsigned char { kFile, kDirectory, kSymlink, kSpecial };
RecordKind record_kind_of(EntryKind kind);
std::string_view record_kind_name(RecordKind kind);    // "file", "dir", "symlink", "special"
std::string_view record_kind_action(RecordKind kind);  // "transfer_file", "create_directory", ...

// A file published under its name: "operation_result" "transfer_file",
// disposition "succeeded", its bytes and attempts.
void record_file_transferred(ProgressReporter& reporter, const ScheduledFileRecord& record);

// A file that failed: one counted error, "vez: {display}: {error}" on
// standard error, an "error" record with class "io" and the error's
// os_kind, then (not in a dry run) a failed "operation_result".
void report_file_failure(ProgressReporter& reporter, const ScheduledFileRecord& record,
                         const Error& error, bool dry_run);

// A failed "operation_result" for a destination key, unless `dry_run`.
struct FailedOperation {
  std::string_view dst;
  std::optional<std::string_view> src;
  RecordKind kind = RecordKind::kFile;
  std::optional<std::string_view> retryable;
  std::optional<std::string_view> failure_class;
  std::optional<std::string_view> os_kind;
  std::optional<std::string_view> message;
};
void write_failed_operation_result(ProgressReporter& reporter, bool dry_run,
                                   const FailedOperation& operation);

// A succeeded "operation_result" without bytes (a created directory).
void write_succeeded_operation_result(ProgressReporter& reporter, std::string_view dst,
                                      RecordKind kind);

// One "trace" record of a dry run: what a real run would do to `dst`.
void write_planner_trace(ProgressReporter& reporter, RecordKind kind, std::string_view dst,
                         std::optional<uint64_t> bytes, std::string_view reason,
                         std::optional<std::string_view> src = std::nullopt);

}  // namespace vez
