/*
 * Turns scheduled files, failures and planner decisions into --results records, mapping entry
 * kinds to the stream's kind and action texts. Each writer fills a ResultsOperation or
 * ResultsTrace and hands it to the reporter's stream. report_file_failure also goes through
 * report_copy_error, which counts and prints even without a stream. The writers return early when
 * the reporter has no stream, and the failed-operation writers also skip dry runs.
 */
#include "copy/copy_records.h"

#include <fmt/format.h>

#include "copy/scheduler.h"
#include "fsops/error_class.h"
#include "report/progress.h"
#include "report/results_stream.h"

namespace vez {

RecordKind record_kind_of(EntryKind kind) {
  switch (kind) {
    case EntryKind::kFile:
      return RecordKind::kFile;
    case EntryKind::kDir:
      return RecordKind::kDirectory;
    case EntryKind::kSymlink:
      return RecordKind::kSymlink;
    // Every kind other than file, directory and symlink is reported as special.
    default:
      return RecordKind::kSpecial;
  }
}

std::string_view record_kind_name(RecordKind kind) {
  switch (kind) {
    case RecordKind::kFile:
      return "file";
    case RecordKind::kDirectory:
      return "dir";
    case RecordKind::kSymlink:
      return "symlink";
    case RecordKind::kSpecial:
      return "special";
  }
  // Reached only for a value outside the enumerators, and falls back to the file texts.
  return "file";
}

std::string_view record_kind_action(RecordKind kind) {
  switch (kind) {
    case RecordKind::kFile:
      return "transfer_file";
    case RecordKind::kDirectory:
      return "create_directory";
    case RecordKind::kSymlink:
      return "create_symlink";
    case RecordKind::kSpecial:
      return "create_special";
  }
  return "transfer_file";
}

namespace {

// The view points into the record's own string, so it holds only while the record lives.
std::optional<std::string_view> mapped_source_of(const ScheduledFileRecord& record) {
  if (!record.mapped_source) return std::nullopt;
  return std::string_view(*record.mapped_source);
}

}  // namespace

void record_file_transferred(ProgressReporter& reporter, const ScheduledFileRecord& record) {
  ResultsStream* stream = reporter.results();
  if (stream == nullptr) return;
  ResultsOperation op;
  op.action = "transfer_file";
  op.kind = "file";
  op.dst = record.key;
  op.src = mapped_source_of(record);
  op.disposition = "succeeded";
  op.bytes = record.size;
  // The written count is record.attempts plus one, so 0 becomes 1. Widening to uint64_t first
  // keeps the addition from wrapping a narrower field.
  op.attempts = uint64_t{record.attempts} + 1;
  // The manifest's expected digest goes with the record when there is one; otherwise null is
  // passed.
  write_results_operation_result(stream, op, record.expected_digest ? &*record.expected_digest
                                                                    : nullptr);
}

void report_file_failure(ProgressReporter& reporter, const ScheduledFileRecord& record,
                         const Error& error, bool dry_run) {
  std::string message = error.to_string();
  // A source that kept changing is no fault of either side's file system:
  // its error record carries no class, and a later run may well succeed.
  const bool changed = error.is(ErrorKind::kSourceChanged);
  // A changed source gets no os_kind either.
  std::optional<std::string_view> os_kind;
  if (!changed) os_kind = classify_error_for_results(error);
  report_copy_error(reporter, fmt::format("vez: {}: {}", record.display_name, message),
                    changed ? std::nullopt : std::optional<std::string_view>("io"), os_kind);
  // Counting and printing happen even in a dry run or without a stream; only the operation record
  // is skipped.
  if (dry_run || reporter.results() == nullptr) return;
  ResultsOperation op;
  op.action = "transfer_file";
  op.kind = "file";
  op.dst = record.key;
  op.src = mapped_source_of(record);
  op.disposition = "failed";
  op.attempts = uint64_t{record.attempts} + 1;
  // A changed source is marked retryable "yes" and anything else "unknown". failure_class is "io"
  // in both cases.
  op.retryable = changed ? "yes" : "unknown";
  op.failure_class = "io";
  op.os_kind = os_kind;
  op.message = message;
  write_results_operation_result(reporter.results(), op,
                                 record.expected_digest ? &*record.expected_digest : nullptr);
}

void write_failed_operation_result(ProgressReporter& reporter, bool dry_run,
                                   const FailedOperation& operation) {
  // Unlike write_succeeded_operation_result, this writer also returns early in a dry run.
  if (dry_run || reporter.results() == nullptr) return;
  ResultsOperation op;
  op.action = record_kind_action(operation.kind);
  op.kind = record_kind_name(operation.kind);
  op.dst = operation.dst;
  op.src = operation.src;
  op.disposition = "failed";
  // The optional fields pass through as given, so unset ones stay unset in the written record.
  op.retryable = operation.retryable;
  op.failure_class = operation.failure_class;
  op.os_kind = operation.os_kind;
  op.message = operation.message;
  write_results_operation_result(reporter.results(), op);
}

void write_succeeded_operation_result(ProgressReporter& reporter, std::string_view dst,
                                      RecordKind kind) {
  if (reporter.results() == nullptr) return;
  ResultsOperation op;
  op.action = record_kind_action(kind);
  op.kind = record_kind_name(kind);
  op.dst = dst;
  // No bytes, attempts or source are set on this record.
  op.disposition = "succeeded";
  write_results_operation_result(reporter.results(), op);
}

void write_planner_trace(ProgressReporter& reporter, RecordKind kind, std::string_view dst,
                         std::optional<uint64_t> bytes, std::string_view reason,
                         std::optional<std::string_view> src) {
  // This writer itself does not check dry_run; it depends only on a stream being present.
  if (reporter.results() == nullptr) return;
  ResultsTrace trace;
  trace.action = record_kind_action(kind);
  trace.kind = record_kind_name(kind);
  trace.dst = dst;
  trace.bytes = bytes;
  trace.reason = reason;
  trace.src = src;
  write_results_trace_record(reporter.results(), trace);
}

}  // namespace vez
