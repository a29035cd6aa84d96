/*
 * Runs one S3 copy from its request record to an exit status. run_s3_copy_command opens the
 * results stream and progress reporter, then calls run_s3_copy. run_s3_copy builds the client
 * (authorized or from the options), fills an S3CopyContext with tuning state and ignore rules, and
 * runs the matching driver while either the caller's cancel state or the process signal gate can
 * cancel it. The outcome, the entry error count and the refused-deletions flag go through
 * decide_s3_copy_status. The summary record and human lines follow, and every return passes
 * through finish_s3_signal_gate.
 */
#include "s3/s3_command.h"

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "output/output.h"
#include "platform/signal_dispatcher.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "report/run_status.h"
#include "s3/cancel_state.h"
#include "s3/copy_context.h"
#include "s3/copy_driver.h"
#include "s3/diagnostics.h"
#include "s3/object_requests.h"
#include "s3/s3_client.h"
#include "s3/storage_session.h"
#include "s3/signal_gate.h"
#include "scan/ignore_matcher.h"

namespace vez {
namespace {

// The route kind alone picks the direction; any route that is neither kFromS3 nor kS3ToS3 is
// driven as an upload.
bool is_download(const S3CopyRequest& r) { return r.s3.route.kind == S3Route::Kind::kFromS3; }
bool is_server_copy(const S3CopyRequest& r) { return r.s3.route.kind == S3Route::Kind::kS3ToS3; }

// Only explicit part sizes and part worker counts are passed on; automatic ones stay unset in the
// settings. A server copy overrides the download/upload choice made first.
S3AdmissionSettings admission_settings(const S3CopyRequest& r) {
  S3AdmissionSettings s;
  s.direction = is_download(r) ? S3CopyDirection::kDownload : S3CopyDirection::kUpload;
  if (is_server_copy(r)) s.direction = S3CopyDirection::kServerCopy;
  s.endpoint = r.s3.endpoint;
  if (!r.s3.part_size_automatic) s.part_size = r.s3.part_size;
  if (!r.s3.part_workers_automatic) s.parts_per_object = r.s3.part_workers;
  s.requests = r.s3_requests;
  s.objects = r.s3_objects;
  s.request_cap = r.request_cap;
  s.object_cap = r.object_cap;
  s.parts_per_object_cap = r.parts_per_object_cap;
  s.dry_run = r.dry_run;
  return s;
}

// Rounds to two decimals for the summary line, e.g. 1.236 gives "1.24".
std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The command's ignore rules as the S3 layers ask them.
class MatcherIgnoreRules final : public S3IgnoreRules {
 public:
  // Holds a reference only: in run_s3_copy the matcher is a local that outlives both these rules
  // and the driver run.
  explicit MatcherIgnoreRules(const IgnoreMatcher& matcher) : matcher_(matcher) {}
  bool ignores(std::string_view path, bool is_directory) const override {
    return matcher_.ignored(path, is_directory);
  }

 private:
  const IgnoreMatcher& matcher_;
};

// The copy itself: the client, the admission state and the driver, raced
// against SIGINT and SIGTERM, or against the caller's cancellation when
// the request carries one.
Status run_s3_copy(const S3CopyRequest& request, const std::shared_ptr<ProgressReporter>& run,
                   S3SignalGate& gate, bool& deletions_refused) {
  // A copy, because building the client writes the chosen endpoint into `options`; `effective`
  // then carries that endpoint to the drivers.
  S3Options options = request.s3;
  // Starts as kS3LatencyUnknown and is shared by the client and the tuning state, so the tuning
  // state sees the latency the client measures.
  auto latency = std::make_shared<S3LatencyCell>(kS3LatencyUnknown);
  // The caller's cancel state is reused when given, so cancelling it also reaches this client's
  // requests.
  auto cancel = request.cancel ? request.cancel : std::make_shared<S3CancelState>();
  std::shared_ptr<S3Client> client;
  if (request.authorization) {
    client = build_authorized_s3_client(options, request.authorization, latency, cancel);
  } else {
    VEZ_TRY(client, build_s3_client(options, latency, cancel));
  }
  if (client->region_notice && request.verbose >= 1) print_human_line(*client->region_notice);
  record_s3_phase_bytes(s3_diagnostics_clock(), "client_setup", 0);
  S3CopyRequest effective = request;
  effective.s3 = options;
  auto context = std::make_shared<S3CopyContext>();
  // Points at the local `effective`, so it is valid only during this call; the cancel action and
  // signal subscription that capture the context are removed or closed before the function
  // returns.
  context->request = &effective;
  context->client = client;
  context->tuning = std::make_shared<S3TuningState>(admission_settings(effective), latency);
  context->run = run;
  context->bucket = options.bucket;
  context->retry_limit = options.retries;
  context->r2_mode = s3_endpoint_is_r2(options.endpoint);
  if (is_server_copy(effective)) context->source_bucket = options.route.source_bucket;
  VEZ_TRY(std::optional<IgnoreMatcher> matcher, build_ignore_matcher(effective.ignore_patterns));
  std::optional<MatcherIgnoreRules> rules;
  // The rules live in the local optional; the context's pointer stays unset when the patterns
  // yield no matcher.
  if (matcher) context->ignore_rules = &rules.emplace(*matcher);

  platform::SignalSubscription subscription;
  uint64_t cancel_action = 0;
  // With a caller's cancel state, the context is cancelled as one of its actions; otherwise SIGINT
  // or SIGTERM, through the gate, cancel the context and the in-flight requests.
  if (request.cancel) {
    cancel_action = cancel->add_cancel_action([context] { context->cancel(); });
  } else {
    VEZ_TRY(subscription, guard_with_s3_signal_gate(gate, [context, cancel] {
              context->cancel();
              cancel_s3_requests(*cancel);
            }));
  }
  Status driven = is_server_copy(effective) ? drive_s3_server_copy(*context)
                  : is_download(effective)  ? drive_s3_download(*context)
                                            : drive_s3_upload(*context);
  // Read after the driver returns, so refused deletions reach the status decision.
  deletions_refused = context->deletions_refused.load();
  if (request.authorization) {
    // The storage session is finished even after a failed drive; its error replaces the result
    // only when the drive succeeded, so the first failure is kept.
    Status finished = finish_storage_session(*request.authorization);
    if (driven && !finished) driven = std::move(finished);
  }
  if (request.cancel) {
    cancel->remove_cancel_action(cancel_action);
    // A caller's cancellation is reported as s3_cancelled_error whatever the driver returned.
    if (context->cancelled.load()) return fail(s3_cancelled_error());
    return driven;
  }
  // Closing the gate yields the caught signal, or 0; a caught signal replaces the driver's result
  // with the rerun message.
  int signo = close_s3_signal_gate(gate, std::move(subscription));
  if (signo != 0) {
    return fail(Error(std::string("S3 copy ") + (signo == SIGINT ? "interrupted" : "terminated") +
                      "; rerun the command to continue"));
  }
  return driven;
}

}  // namespace

// Example: copied with 0 errors gives success; copied with 3 errors gives partial; not copied with
// deletions refused gives refused; not copied otherwise stays aborted.
S3CopyStatus decide_s3_copy_status(bool copied, uint64_t errors, bool deletions_refused) {
  // The copy as a whole comes first: refused deletions end an S3 copy as
  // "refused" even after failed entries, where a copy between trees ends
  // "partial".
  CopyStatus status = CopyStatus::kAborted;
  if (copied) {
    status = errors == 0 ? CopyStatus::kSuccess : CopyStatus::kPartial;
  } else if (deletions_refused) {
    status = CopyStatus::kRefused;
  }
  return {copy_status_exit_code(status), copy_status_text(status, StatusWording::kS3)};
}

Result<int> run_s3_copy_command(const S3CopyRequest& request) {
  VEZ_TRY(std::shared_ptr<ResultsStream> stream,
          open_results_stream(
              request.results,
              request.prune ? ResultsRunKind::kCopyWithDeletions : ResultsRunKind::kCopy,
              request.mapping != nullptr));
  auto run = progress_reporter_new(!request.quiet && !request.no_progress, request.progress,
                                   request.progress_width);
  if (stream) run->attach_results(stream);
  auto ticker = start_progress_ticker(run);

  static S3SignalGate* gate = new S3SignalGate;  // outlives every thread that may wait on it
  bool deletions_refused = false;
  Status copied = run_s3_copy(request, run, *gate, deletions_refused);
  print_s3_diagnostics();

  S3CopyStatus decided =
      decide_s3_copy_status(copied.has_value(), run->errors.load(), deletions_refused);
  int status = decided.exit_code;
  std::string_view status_text = decided.text;
  if (!copied && deletions_refused) {
    // Refused deletions are no error of the copy: the line, status 25.
    print_stderr_line("vez: " + copied.error().to_string());
  } else if (!copied) {
    // The whole-copy failure counts as one more error, so the progress finish and the summary's
    // error count include it; the status was already decided from `copied` being false.
    run->errors += 1;
    std::string line = "vez: " + copied.error().to_string();
    print_stderr_line(line);
    write_results_error_record(run->results(), line);
  }
  // Progress ends as a success only when the copy succeeded and no entry failed.
  finish_progress(*run, copied && run->errors.load() == 0);
  Status ticked = stop_progress_ticker(std::move(ticker));
  auto finish = [&](Result<int> result) { return finish_s3_signal_gate(*gate, std::move(result)); };

  // A failed progress thread ends the command before any summary is written.
  if (!ticked) return finish(fail("progress thread panicked"));

  uint64_t elapsed_ns = run->elapsed_ns();
  uint64_t files = run->files_completed();
  uint64_t bytes = run->bytes_done();
  ResultsCopySummary summary;
  summary.status = status_text;
  summary.exit_code = status;
  summary.dry_run = request.dry_run;
  summary.files_transferred = files;
  summary.files_unchanged = run->files_unchanged.load();
  summary.files_excluded = run->files_excluded.load();
  summary.directories_created = run->directories_created.load();
  summary.symlinks_created = run->symlinks_created.load();
  summary.errors = run->errors.load();
  summary.bytes_transferred = bytes;
  summary.bytes_unchanged = run->bytes_unchanged.load();
  // Truncates to whole milliseconds, e.g. 1999999 ns gives 1 ms.
  summary.elapsed_ms = elapsed_ns / 1000000;
  if (request.prune) {
    summary.deletions_planned = run->deletions_planned.load();
    summary.deletions_completed = run->deletions_completed.load();
    summary.deletions_blocked = run->deletions_blocked.load();
  }
  // Copying time is reported only when bytes moved and the reporter measured it.
  if (bytes > 0) {
    if (auto copying = run->copying_ns()) summary.copying_ms = *copying / 1000000;
  }
  write_results_copy_summary(run->results(), summary);
  // The summary is written first, so a stream that failed anywhere before or during it is caught
  // here.
  if (stream && results_stream_failed(stream.get())) {
    return finish(fail("S3 result stream could not be completed"));
  }
  if (!request.quiet) {
    // Floored at 1 ms so the rate never divides by zero: 0 ns counts as 0.001 s.
    double seconds = std::max(static_cast<double>(elapsed_ns) / 1e9, 0.001);
    double rate = static_cast<double>(bytes) / seconds;
    // 1.8446744073709552e19 is 2^64; a rate at or above it is clamped to the largest uint64_t
    // instead of being cast out of range.
    uint64_t whole = rate >= 1.8446744073709552e19 ? ~uint64_t{0} : static_cast<uint64_t>(rate);
    // The deletions line is printed only for a pruning copy, before the copy line.
    if (request.prune) {
      print_human_line(std::to_string(run->deletions_planned.load()) + " deletions planned, " +
                       std::to_string(run->deletions_completed.load()) +
                       (request.dry_run ? " would be removed, " : " removed, ") +
                       std::to_string(run->deletions_blocked.load()) + " blocked");
    }
    print_human_line(std::string(request.dry_run ? "Would copy " : "Copied ") + std::to_string(files) +
                     " files, " + format_byte_size(bytes) + " transferred, " +
                     std::to_string(run->files_unchanged.load()) + " unchanged, " +
                     std::to_string(run->errors.load()) + " errors in " + two_decimals(seconds) + "s (" +
                     format_byte_size(whole) + "/s)");
  }
  return finish(status);
}

}  // namespace vez
