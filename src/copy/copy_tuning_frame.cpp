/*
 * Builds the JSON records and text that a copy's tuning history uses. Every value is read from
 * CopyRequest fields or ProgressReporter counters, and the file keeps no state of its own.
 * copy_tuning_mode feeds copy_tuning_start_inputs, so the start inputs carry the same mode text
 * that other runs of the route share.
 */
#include "copy/copy_tuning_frame.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "report/progress.h"
#include "tune/copy_tuning.h"
#include "tune/transfer_tuning.h"

namespace vez {
nlohmann::json copy_tuning_start_record(const CopyRequest& r) {
  nlohmann::json record = nlohmann::json::object();
  record["policy_version"] = 7;
  record["automatic"] = r.workers.automatic;
  // A configured count is recorded only for a copy that is not automatic; an automatic copy writes
  // null, since count then holds the default limit.
  record["configured_workers"] =
      r.workers.automatic ? nlohmann::json(nullptr) : nlohmann::json(r.workers.count);
  record["worker_limit"] = r.workers.limit ? nlohmann::json(*r.workers.limit) : nullptr;
  record["bandwidth_limit"] = r.workers.bandwidth_bytes;
  record["compression"] = r.transport.compress;
  record["inplace"] = r.inplace;
  record["checksum"] = r.selection.checksum;
  record["comparison_hash"] = hash_algorithm_name(r.integrity.comparison);
  record["transfer_integrity"] = r.integrity.transfer_verify;
  record["transfer_hash"] = r.integrity.transfer_hash
                                ? nlohmann::json(hash_algorithm_name(*r.integrity.transfer_hash))
                                : nlohmann::json(nullptr);
  // Without overrides the text "None" is stored, not null, unlike the other absent fields.
  record["overrides"] = r.workers.tuning ? format_transfer_tuning(*r.workers.tuning) : "None";
  record["sample_ms"] = 2500;
  record["file_credit"] = 524288;
  return record;
}

nlohmann::json copy_tuning_outcome_record(const ProgressReporter& reporter) {
  nlohmann::json record = nlohmann::json::object();
  record["elapsed_ms"] = reporter.elapsed_ns() / 1000000;
  std::optional<uint64_t> copying = reporter.copying_ns();
  // Null when no bytes moved, so a copy that only compared or skipped reports no copying time;
  // otherwise the nanoseconds are truncated, e.g. 3,400,999,999 ns becomes 3400 ms.
  record["copying_ms"] = copying && reporter.bytes_done() > 0 ? nlohmann::json(*copying / 1000000)
                                                              : nlohmann::json(nullptr);
  record["bytes"] = reporter.bytes_done();
  record["files"] = reporter.files_done.load();
  record["unchanged_bytes"] = reporter.bytes_unchanged.load();
  record["errors"] = reporter.errors.load();
  return record;
}

std::string copy_tuning_mode(const CopyRequest& r) {
  std::optional<std::string_view> transfer_hash;
  if (r.integrity.transfer_hash) {
    transfer_hash = hash_algorithm_debug_name(*r.integrity.transfer_hash);
  }
  return copy_tuning_mode_text(r.inplace, r.transport.compress, r.workers.bandwidth_bytes,
                               r.selection.checksum,
                               hash_algorithm_debug_name(r.integrity.comparison),
                               r.integrity.transfer_verify, transfer_hash);
}

CopyTuningStartInputs copy_tuning_start_inputs(const CopyRequest& r, uint64_t starting,
                                               uint64_t worker_cap) {
  CopyTuningStartInputs in;
  in.automatic = r.workers.automatic;
  in.overrides = r.workers.tuning.has_value();
  in.starting_count = starting;
  in.worker_cap = worker_cap;
  in.mode = copy_tuning_mode(r);
  // Quiet wins over -v: a quiet copy passes verbosity 0 whatever its verbose count.
  in.verbosity = r.reporting.quiet ? 0 : r.reporting.verbose;
  return in;
}

std::string tuned_connections_text(const WorkerTuningPolicy& policy) {
  // e.g. active 8, applied counts 4, 8, 12, 8 and peak 12 give "auto: settled at 8 (path 4 -> 8 ->
  // 12 -> 8, peak 12)".
  return fmt::format("auto: settled at {} (path {}, peak {})", policy.active,
                     fmt::join(policy.applied_counts, " -> "), policy.peak_active);
}

}  // namespace vez
