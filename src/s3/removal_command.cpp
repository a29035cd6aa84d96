/*
 * Runs an S3 removal command end to end. It builds a client, plans the entries the selectors
 * resolve to, and then deletes them or, in a dry run, only reports them, writing progress,
 * per-entry results and a summary. run_s3_removal sets up reporting and calls remove_s3_selectors,
 * which guards the work with a signal gate. execute_removal deletes data entries before delete
 * markers through delete_phase, and runs the marker phase only when every data entry succeeded. A
 * RemovalRun carries the counters and flags that these steps and the signal callback share.
 */
#include "s3/removal_command.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "base/text.h"
#include "output/output.h"
#include "platform/signal_dispatcher.h"
#include "report/progress.h"
#include "s3/admission.h"
#include "s3/cancel_state.h"
#include "s3/delete_stream.h"
#include "s3/s3_client.h"
#include "s3/signal_gate.h"
#include "s3/authorized_connector.h"
#include "s3/storage_session.h"

namespace vez {
namespace {

// Failure text given to delete markers that are kept because a data deletion failed.
constexpr std::string_view kKeptMarker = "delete marker preserved because selected data versions could not all be removed";
// Printed as a warning only when tuning->outside_provider() is true and the request targets
// versions through all_versions or a version_id.
constexpr std::string_view kOutsideProviderWarning =
    "Tigris versioned bulk deletion has been observed to ignore version IDs, leaving versions intact and "
    "creating delete markers. Continuing with standard S3 requests; verify the resulting version history. "
    "Provider behavior may have changed.";

// resolved and missing come from planning. planned counts dry-run entries, removed counts
// successful deletions, failed counts failed entries, and errors counts failed entries plus any
// run-level failure.
struct Totals {
  uint64_t resolved = 0, missing = 0;
  uint64_t planned = 0, removed = 0, failed = 0, errors = 0;
};

// What one removal run shares between its phases and the signal handler.
struct RemovalRun {
  const S3RemovalRequest* request = nullptr;
  std::shared_ptr<ProgressReporter> reporter;
  Totals totals;
  // Set by the signal callback; checked by the dry-run loop and after planning, and passed to the
  // batch stream.
  std::atomic<bool> stop{false};
  // Once true, a signal no longer cancels requests in flight.
  std::atomic<bool> deletion_started{false};
  std::shared_ptr<S3CancelState> cancel = std::make_shared<S3CancelState>();
};

bool verbose(const S3RemovalRequest& r) { return r.verbose >= 1 && !r.quiet; }

// A null outcome means success; dry runs always pass null.
void report_outcome(RemovalRun& run, const S3RemovalEntry& entry, const S3DeleteOutcome* outcome) {
  const S3RemovalRequest& request = *run.request;
  ResultsStream* results = run.reporter->results();
  std::optional<std::string> message;
  if (outcome && outcome->failure) {
    message = "S3 remove " + debug_quote(entry.key) + ": " + *outcome->failure;
    // Kept delete markers (a failure with 0 attempts) are counted as failed but not printed or
    // recorded as errors one by one; execute_removal reports them once as a group.
    if (!(entry.delete_marker && outcome->attempts == 0)) {
      run.reporter->errors += 1;
      print_stderr_line(*message);
      write_results_error_record(results, *message);
    }
    run.totals.failed += 1;
    run.totals.errors += 1;
  } else {
    (request.dry_run ? run.totals.planned : run.totals.removed) += 1;
    run.reporter->files_done += 1;
  }
  // In a dry run the verbose line says "would remove" without any outcome being examined.
  if (verbose(request)) {
    std::string line(request.dry_run ? "would remove" : message ? "failed" : "removed");
    line.push_back(' ');
    line.append(debug_quote(entry.key));
    if (entry.version_id) line.append(" version ").append(debug_quote(*entry.version_id));
    if (entry.delete_marker) line.append(" (delete marker)");
    print_human_line(line);
  }
  if (!results) return;
  // A key ending in '/' is reported as a dir, and any other key as a file.
  std::string_view kind = entry.key.ends_with('/') ? "dir" : "file";
  ResultsS3Version version{entry.version_id, entry.delete_marker};
  const ResultsS3Version* versioned = entry.version_id ? &version : nullptr;
  if (request.dry_run) {
    write_results_removal_trace(results, ResultsRemovalEntry{entry.selector, entry.key, kind}, versioned);
    return;
  }
  ResultsRemovalOutcome record;
  record.selector = entry.selector;
  record.path = entry.key;
  record.disposition = message ? "failed" : "removed";
  record.kind = kind;
  // A successful deletion is recorded as one attempt.
  record.attempts = message ? outcome->attempts : 1;
  if (message) {
    record.retryable = outcome->retryable;
    record.failure_class = outcome->failure_class;
    if (outcome->os_kind) record.os_kind = *outcome->os_kind;
    record.message = *message;
  }
  write_results_removal_result(results, record, versioned);
}

// Deletes `entries` through the removal batch stream, reporting each
// batch as it completes; the first stop error, if any, after the drain.
Status delete_phase(RemovalRun& run, const S3DeleteContext& context, std::span<const S3RemovalEntry> entries) {
  // Each stream item is either an error or a batch of count outcomes for the entries starting at
  // first. Draining continues after an error so that every batch already answered is still
  // reported. Only the first error is returned, as an interrupted error.
  auto stream = s3_removal_batch_stream(context, entries, run.stop, run.reporter->results());
  std::optional<std::string> first_error;
  while (auto item = stream->next()) {
    if (item->error) {
      if (!first_error) first_error = std::move(item->error);
      continue;
    }
    for (size_t i = 0; i < item->count; ++i) report_outcome(run, entries[item->first + i], &item->outcomes[i]);
  }
  if (first_error) return fail(Error(*first_error, ErrorKind::kInterrupted));
  return {};
}

Status execute_removal(RemovalRun& run, std::shared_ptr<const S3Client> client, const std::string& bucket,
                       const std::optional<std::string>& endpoint, std::vector<S3RemovalEntry>& plan) {
  const S3RemovalRequest& request = *run.request;
  run.reporter->files_total = plan.size();
  run.reporter->set_totals_known();

  S3AdmissionSettings settings;
  settings.direction = S3CopyDirection::kDownload;
  settings.endpoint = endpoint;
  settings.requests = request.s3_requests;
  settings.request_cap = request.request_cap;
  settings.dry_run = request.dry_run;
  auto tuning = std::make_shared<S3TuningState>(settings, client->control_latency());
  // Built before any request so the provider warning appears before authorization or deletion
  // output.
  if (tuning->outside_provider() && (request.all_versions || request.version_id)) {
    print_stderr_line("vez: warning: " + std::string(kOutsideProviderWarning));
  }

  // With an authorization, every DELETE the plan needs is signed before any deletion is sent, each
  // with its versionId query and the request headers allowed for DELETE. The ready notice is
  // printed in dry runs as well.
  if (request.authorization) {
    if (!request.dry_run) {
      std::vector<StorageRequest> deletions;
      deletions.reserve(plan.size());
      for (const S3RemovalEntry& entry : plan) {
        StorageRequest r = new_unsigned_storage_request("DELETE", entry.key);
        if (entry.version_id) r = unsigned_storage_request_with_query(std::move(r), "versionId", *entry.version_id);
        for (const S3Header& header : request.s3.headers) {
          if (is_authorized_storage_header(header.name, "DELETE")) {
            r = unsigned_storage_request_with_header(std::move(r), header.name, header.value);
          }
        }
        deletions.push_back(std::move(r));
      }
      VEZ_TRY(ensure_storage_requests_signed(*request.authorization, std::move(deletions)));
    }
    VEZ_TRY(print_storage_authorization_ready(*request.authorization));
  }

  // The dry run checks for a stop and for a failed results stream before each entry.
  if (request.dry_run) {
    for (const S3RemovalEntry& entry : plan) {
      if (run.stop) return fail(Error("S3 removal interrupted", ErrorKind::kInterrupted));
      if (run.reporter->results() && results_stream_failed(run.reporter->results())) {
        return fail("S3 removal result stream became unavailable");
      }
      report_outcome(run, entry, nullptr);
    }
    return {};
  }

  // Set before the first deletion so that a later signal lets in-flight batches finish instead of
  // cancelling them.
  run.deletion_started = true;
  // The authorizing machine signs single-object deletions only.
  S3DeleteContext context{std::move(client), bucket, tuning, request.authorization != nullptr};
  // Entries from the first delete marker onward are treated as markers, so the plan is expected to
  // list markers last. With five entries and the first marker at index 3, data holds three entries
  // and marker_entries holds two.
  auto markers = std::find_if(plan.begin(), plan.end(), [](const S3RemovalEntry& e) { return e.delete_marker; });
  std::span<const S3RemovalEntry> data(plan.data(), static_cast<size_t>(markers - plan.begin()));
  std::span<const S3RemovalEntry> marker_entries(plan.data() + data.size(), plan.size() - data.size());
  VEZ_TRY(delete_phase(run, context, data));
  // Markers are not sent when any data deletion failed. Each is reported as a conflict failure
  // with 0 attempts, and the run still returns success, so run_s3_removal ends with the partial
  // status.
  if (run.totals.failed != 0 && !marker_entries.empty()) {
    report_copy_error_message(*run.reporter, "S3 removal preserved " + std::to_string(marker_entries.size()) +
                                                 " delete markers because selected data versions could not "
                                                 "all be removed; resolve those failures before retrying the purge");
    S3DeleteOutcome kept;
    kept.failure = std::string(kKeptMarker);
    kept.failure_class = "conflict";
    kept.retryable = "unknown";
    kept.attempts = 0;
    for (const S3RemovalEntry& entry : marker_entries) report_outcome(run, entry, &kept);
    return {};
  }
  return delete_phase(run, context, marker_entries);
}

// Client, plan and execution, raced against SIGINT and SIGTERM.
Status remove_s3_selectors(RemovalRun& run, S3SignalGate& gate) {
  const S3RemovalRequest& request = *run.request;
  VEZ_TRY(platform::SignalSubscription subscription, guard_with_s3_signal_gate(gate, [&run] {
            run.stop = true;
            // Before the first deletion nothing is lost by abandoning the
            // requests in flight; after it, sent batches are answered.
            if (!run.deletion_started) cancel_s3_requests(*run.cancel);
          }));
  Status removed = [&]() -> Status {
    S3Options options = request.s3;
    auto latency = std::make_shared<S3LatencyCell>(kS3LatencyUnknown);
    std::shared_ptr<S3Client> client;
    if (request.authorization) {
      client = build_authorized_s3_client(options, request.authorization, latency, run.cancel);
    } else {
      VEZ_TRY(client, build_s3_client(options, latency, run.cancel));
    }
    if (client->region_notice && verbose(request)) print_human_line(*client->region_notice);
    S3RemovalPlanInput input;
    input.bucket = options.bucket;
    input.selectors = request.selectors;
    input.cwd = request.cwd;
    input.root = request.root;
    input.mode = request.version_id ? S3RemovalMode::kOneVersion
                 : request.all_versions ? S3RemovalMode::kAllVersions
                                        : S3RemovalMode::kCurrent;
    input.version_id = request.version_id;
    input.listing_concurrency = request.listing_concurrency;
    S3RemovalSelectorCounts counts;
    auto plan = plan_s3_removal(*client, input, counts, run.reporter->results());
    // Selector counts are copied before the plan result is checked, so the summary carries them
    // even when planning fails.
    run.totals.resolved = counts.resolved;
    run.totals.missing = counts.missing;
    if (!plan) return fail(std::move(plan.error()));
    // The stop becomes an error below, once the gate is closed and reports the signal.
    if (run.stop) return {};  // a signal came during planning
    return execute_removal(run, client, options.bucket, options.endpoint, *plan);
  }();
  // A signal seen by the gate overrides the work's own result: SIGINT reads as interrupted and any
  // other signal as terminated.
  if (int signo = close_s3_signal_gate(gate, std::move(subscription)); signo != 0) {
    return fail(Error(signo == SIGINT ? "S3 removal interrupted" : "S3 removal terminated",
                      ErrorKind::kInterrupted));
  }
  return removed;
}

}  // namespace

Result<int> run_s3_removal(const S3RemovalRequest& request) {
  VEZ_TRY(std::shared_ptr<ResultsStream> stream, open_results_stream(request.results, ResultsRunKind::kRemoval, false));
  // The progress display is off for quiet, no-progress and dry-run requests.
  auto reporter = progress_reporter_new(!request.quiet && !request.no_progress && !request.dry_run, request.progress,
                                        request.progress_width);
  reporter->set_removal_mode();
  if (stream) reporter->attach_results(stream);
  auto ticker = start_progress_ticker(reporter);

  // One gate for every call in the process.
  static S3SignalGate* gate = new S3SignalGate;  // outlives every thread that may wait on it
  RemovalRun run;
  run.request = &request;
  run.reporter = reporter;
  Status removed = remove_s3_selectors(run, *gate);

  // The exit status is 1 when the run itself failed, 23 when it finished with at least one failed
  // entry, and 0 otherwise; status_text names the same three cases.
  int status = 0;
  std::string_view status_text = "success";
  if (!removed) {
    std::string line = "vez: " + removed.error().to_string();
    reporter->errors += 1;
    print_stderr_line(line);
    write_results_error_record(reporter->results(), line);
    run.totals.errors += 1;
    status = 1;
    status_text = "failed";
  } else if (run.totals.failed != 0) {
    status = 23;
    status_text = "partial";
  }
  // Elapsed time is taken before the progress display finishes and is reported in milliseconds.
  uint64_t elapsed_ms = reporter->elapsed_ns() / 1000000;
  finish_progress(*reporter, status == 0);
  Status ticked = stop_progress_ticker(std::move(ticker));

  // Every return passes its result through the gate's finish step.
  auto finish = [&](Result<int> result) { return finish_s3_signal_gate(*gate, std::move(result)); };

  if (!ticked) return finish(fail("S3 removal progress thread panicked"));

  if (stream) {
    ResultsRemovalSummary summary;
    summary.status = status_text;
    summary.exit_code = status;
    summary.dry_run = request.dry_run;
    summary.selectors_total = request.selectors.size();
    summary.selectors_resolved = run.totals.resolved;
    summary.selectors_missing = run.totals.missing;
    summary.entries_planned = run.totals.planned;
    summary.entries_removed = run.totals.removed;
    // Always zero, since no step here counts entries that were already gone.
    summary.entries_already_absent = 0;
    summary.entries_failed = run.totals.failed;
    summary.errors = run.totals.errors;
    summary.elapsed_ms = elapsed_ms;
    write_results_removal_summary(stream.get(), summary);
    // A results stream that failed while the summary was written turns the run into an error, even
    // if every deletion succeeded.
    if (results_stream_failed(stream.get())) {
      return finish(fail("S3 removal result stream could not be completed"));
    }
  }
  // The closing line counts planned entries in a dry run and removed entries otherwise.
  if (!request.quiet) {
    print_human_line(std::string(request.dry_run ? "Would remove " : "Removed ") +
                     std::to_string(request.dry_run ? run.totals.planned : run.totals.removed) + " entries, " +
                     std::to_string(run.totals.missing) + " missing selectors, " +
                     std::to_string(run.totals.errors) + " errors");
  }
  return finish(status);
}

}  // namespace vez
