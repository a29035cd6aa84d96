// The controls a stream copy runs under and what it reports: the request
// size under a bandwidth limit, the tuning-history run, the "stream_ready"
// and "stream_result" records, the summary of a plain descriptor copy and
// the human lines; and the approval of an S3 stream by an authorizing
// machine.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/mutex.h"
#include "destination/storage_signing.h"
#include "output/output.h"
#include "platform/threads.h"
#include "report/progress.h"
#include "s3/storage_session.h"
#include "streams/s3_stream_copy.h"
#include "streams/stream_copy_engine.h"
#include "tune/tuning_history.h"

namespace vez {
namespace {

// The bytes of one request: the tuned request size (4 MiB when none is
// set, then at most 2 MiB), and under a bandwidth limit no more than one
// pacing interval (125 ms unless tuned) carries, but at least 512.
uint64_t stream_request_size(const std::optional<TransferTuning>& tuning, uint64_t bandwidth) {
  // With no tuned size and 1,000,000 bytes/s under the 125 ms interval, the cap is 125,000, so
  // min(4,194,304, max(512, 125,000)) gives 125,000 and the later 2 MiB limit leaves it there; at
  // 1,000 bytes/s the cap of 125 is raised to the 512 floor.
  const bool configured_size = tuning && tuning->request_size;
  uint64_t size = configured_size ? *tuning->request_size : 4'194'304;
  if (bandwidth > 0) {
    std::optional<uint64_t> interval_ms = 125;
    if (tuning && tuning->bw_pacing &&
        tuning->bw_pacing->kind == BandwidthPacing::Kind::kIntervalMs) {
      interval_ms = tuning->bw_pacing->interval_ms;
    }
    if (interval_ms) {
      // The product is formed in long double so that a large interval times a large bandwidth
      // cannot wrap around in 64-bit arithmetic, and it saturates at UINT64_MAX instead.
      const long double product = static_cast<long double>(*interval_ms) * bandwidth / 1000;
      const uint64_t cap = product >= static_cast<long double>(UINT64_MAX)
                               ? UINT64_MAX
                               : static_cast<uint64_t>(product);
      size = std::min(size, std::max<uint64_t>(512, cap));
    }
  }
  // The 2 MiB limit applies only to the built-in default and comes after the bandwidth cap, so a
  // tuned request size above 2 MiB is kept while the untuned 4 MiB default becomes 2 MiB.
  if (!configured_size) size = std::min<uint64_t>(size, 2'097'152);
  return size;
}

// Only these four bits are ever set; every other metadata flag stays clear.
MetadataFlags preserved_flags(const Preservation& preserve) {
  MetadataFlags flags = 0;
  if (preserve.permissions) flags |= metadata_flag::kPermissions;
  if (preserve.group) flags |= metadata_flag::kGroup;
  if (preserve.owner) flags |= metadata_flag::kOwner;
  if (preserve.times) flags |= metadata_flag::kTimes;
  return flags;
}

void start_stream_history(StreamControls& c) {
  std::optional<uint64_t> limit = c.worker_limit;
  // A restricted grant caps the limit at 128 even when none was set: no limit gives 128, 300 gives
  // 128 and 50 stays 50.
  if (c.restricted_grant) limit = std::min<uint64_t>(limit.value_or(128), 128);
  nlohmann::json summary = nlohmann::json::object();
  summary["policy_version"] = 7;
  summary["driver"] = "descriptor";
  // The run counts as automatic whenever no worker count was tuned.
  summary["automatic"] = !c.configured_workers;
  summary["configured_workers"] =
      c.configured_workers ? nlohmann::json(*c.configured_workers) : nlohmann::json(nullptr);
  summary["worker_limit"] = limit ? nlohmann::json(*limit) : nlohmann::json(nullptr);
  summary["bandwidth_limit"] = c.bandwidth;
  summary["request_size"] = c.request_size;
  // Starting the history run may yield nothing, and the progress reporter is attached to it only
  // when it does.
  c.history = start_tuning_history_run(std::chrono::steady_clock::now(), summary);
  if (c.history) c.progress->attach_tuning_history(c.history);
}

std::string human_side(const nlohmann::json& side) {
  // A callback side is checked first, then a descriptor, then a path; the entry is printed as its
  // JSON dump.
  if (side.value("callback", false)) return "callback at mapping entry " + side["entry"].dump();
  if (side.contains("fd")) return "descriptor " + std::to_string(side["fd"].get<int64_t>());
  const nlohmann::json& path = side["path"];
  if (path.value("encoding", "") == "utf-8") return path["value"].get<std::string>();
  // A path that is not UTF-8 is shown as the JSON dump of its encoded value, quotes included.
  return "path (base64: " + path["value"].dump() + ")";
}

void write_stream_result(const StreamControls& c, StreamReport& report,
                         const std::optional<Error>& error, bool shown_skipped, uint64_t bytes,
                         bool known) {
  nlohmann::json record{{"type", "stream_result"},
                        {"source", report.source},
                        {"destination", report.destination},
                        {"dry_run", c.dry_run}};
  // Precedence: an error wins over a skip, a skip over a dry run, and only then is the stream
  // called succeeded.
  record["disposition"] = error           ? "failed"
                          : shown_skipped ? "skipped"
                          : c.dry_run     ? "planned"
                                          : "succeeded";
  // A skip always reports 0 bytes; bytes are left out only for a successful dry run whose length
  // is unknown.
  if (shown_skipped) {
    record["bytes"] = 0;
  } else if (!(c.dry_run && !known && !error)) {
    record["bytes"] = bytes;
  }
  // Only a mapping entry carries its entry number and an inline message; the separate error record
  // below is written either way.
  if (report.entry) {
    record["entry"] = *report.entry;
    if (error) record["message"] = error->to_string();
  }
  write_results_record(report.results.get(), std::move(record), false);
  if (error) write_results_error_record(report.results.get(), error->to_string());
}

void write_stream_summary(const StreamControls& c, StreamReport& report,
                          const std::optional<Error>& error, bool shown_skipped, uint64_t bytes,
                          bool known) {
  ResultsCopySummary summary;
  summary.status = error ? "failed" : "success";
  summary.exit_code = error ? 1 : 0;
  summary.dry_run = c.dry_run;
  summary.files_transferred = (!error && !shown_skipped) ? 1 : 0;
  summary.files_excluded = shown_skipped ? 1 : 0;
  summary.errors = error ? 1 : 0;
  summary.bytes_transferred = shown_skipped ? 0 : bytes;
  // Elapsed nanoseconds are truncated to whole milliseconds.
  summary.elapsed_ms = c.progress->elapsed_ns() / 1'000'000;
  write_results_copy_summary(report.results.get(), summary, known);
}

// The progress totals of the ended stream; the progress line's last state.
void settle_stream_progress(const StreamControls& c, bool skipped,
                            const std::optional<Error>& error) {
  ProgressReporter& progress = *c.progress;
  if (!error) {
    if (!c.dry_run && !skipped) {
      // Setting the total to the bytes done makes the last progress line show a completed stream;
      // a dry run adds neither bytes nor a completed file.
      progress.bytes_total.store(progress.bytes_done());
      progress.add_files_completed(1);
    } else if (skipped) {
      progress.files_excluded.fetch_add(1);
    }
  }
  // The error count is stored, not added, so it ends as exactly 0 or 1.
  progress.errors.store(error ? 1 : 0);
  progress.set_stopped();
  finish_progress(progress, !error);
}

void print_stream_rate(const StreamControls& c, const std::optional<Error>& error) {
  const ProgressReporter& progress = *c.progress;
  // The epsilon floor keeps the rate finite when no time was measured.
  const double seconds = std::max(static_cast<double>(progress.elapsed_ns()) / 1e9,
                                  std::numeric_limits<double>::epsilon());
  const double rate = static_cast<double>(progress.bytes_done()) / seconds;
  print_stderr_line(fmt::format("stream {}: {} bytes in {:.3f}s ({} bytes/s)",
                                error ? "incomplete" : "complete", progress.bytes_done(), seconds,
                                rate));
}

}  // namespace

std::shared_ptr<ProgressReporter> stream_progress_reporter(const StreamCopySettings& settings) {
  // A dry run never shows progress, even when progress was asked for.
  const bool enabled = !settings.quiet && !settings.no_progress && !settings.dry_run;
  return progress_reporter_new(enabled, settings.progress, settings.progress_width);
}

// The controls are built once per stream, and the same progress reporter is later shared with the
// copy and read back by finish_stream_copy_report.
StreamControls build_stream_controls(const StreamCopySettings& settings, bool history) {
  StreamControls c;
  const std::optional<TransferTuning>& tuning = settings.tuning;
  c.bandwidth = settings.bandwidth;
  c.request_size = stream_request_size(tuning, c.bandwidth);
  // Pipeline depth is set only when tuned; otherwise the StreamControls default is kept.
  if (tuning && tuning->pipeline_depth)
    c.pipeline_depth = static_cast<unsigned>(*tuning->pipeline_depth);
  c.preserve = preserved_flags(settings.preserve);
  c.skip_newer = settings.skip_newer;
  c.only_new = settings.only_new;
  c.only_existing = settings.only_existing;
  c.dry_run = settings.dry_run;
  c.quiet = settings.quiet;
  c.verbose = settings.verbose;
  if (tuning && tuning->workers) c.configured_workers = *tuning->workers;
  c.worker_limit = settings.worker_limit;
  c.restricted_grant = settings.restricted_receiver;
  c.progress = stream_progress_reporter(settings);
  c.progress->set_streaming();
  // A stream always counts as one file in the progress totals.
  c.progress->files_total.store(1);
  // A dry run never records tuning history.
  if (history && !c.dry_run) start_stream_history(c);
  if (!c.quiet && c.verbose >= 2) {
    print_stderr_line(
        fmt::format("stream: up to {} bytes per request, no extra payload checks", c.request_size));
    if (c.bandwidth > 0)
      print_stderr_line(fmt::format("stream bandwidth limit: {} bytes/s", c.bandwidth));
  }
  return c;
}

void report_stream_ready(StreamReport& report) {
  // Mapping entries never write this record; for other copies the exchange lets only the first
  // caller pass, even across threads, and the flag is set even when there is no results stream.
  if (report.entry || report.ready_reported.exchange(true)) return;
  if (!report.results) return;
  write_results_record(report.results.get(), nlohmann::json{{"type", "stream_ready"}}, false);
}

void apply_stream_controls(S3StreamCopy& copy, const StreamControls& c,
                           const mapping::StreamCancelFlag& cancel,
                           const std::shared_ptr<S3CancelState>& s3_cancel) {
  // Only these controls reach an S3 stream copy; the request size, pipeline depth and worker
  // settings are not passed on.
  copy.preserve = c.preserve;
  copy.skip_newer = c.skip_newer;
  copy.only_new = c.only_new;
  copy.only_existing = c.only_existing;
  copy.dry_run = c.dry_run;
  copy.bandwidth = c.bandwidth;
  copy.progress = c.progress;
  copy.cancel = cancel;
  copy.s3_cancel = s3_cancel;
}

void finish_stream_copy_report(const StreamControls& c, StreamReport& report,
                               const std::optional<Error>& error) {
  ProgressReporter& progress = *c.progress;
  const bool skipped = report.skipped.load();
  // Progress is settled first so that the totals read below are final.
  settle_stream_progress(c, skipped, error);

  const bool known = progress.totals_known();
  uint64_t bytes = progress.bytes_done();
  bool shown_skipped = false;
  if (!error && c.dry_run) {
    // A successful dry run reports the planned length from the progress total instead of the bytes
    // moved, which stay at zero.
    bytes = progress.bytes_total.load();
    if (skipped) {
      shown_skipped = true;
    } else if (!c.quiet) {
      print_stderr_line(fmt::format(
          "Would copy stream {} to {}{}", human_side(report.source), human_side(report.destination),
          known ? fmt::format(" ({} bytes)", bytes) : std::string(" (length unknown)")));
    }
  } else {
    shown_skipped = !error && skipped;
  }
  if (shown_skipped && !c.quiet) {
    print_stderr_line("Skipped stream destination " + human_side(report.destination));
  }
  if (report.results) write_stream_result(c, report, error, shown_skipped, bytes, known);
  // Only a standalone copy, one without a mapping entry, gets a copy summary after its result
  // record.
  if (report.results && !report.entry) {
    write_stream_summary(c, report, error, shown_skipped, bytes, known);
  }
  if (c.history) {
    finish_tuning_history_run(*c.history, !error,
                              nlohmann::json{{"elapsed_ms", progress.elapsed_ns() / 1'000'000},
                                             {"bytes", progress.bytes_done()},
                                             {"files", progress.files_completed()},
                                             {"errors", error ? 1 : 0}});
  }
  // The rate line is printed only for a copy that actually ran: verbose, not quiet, not a dry run
  // and not skipped.
  if (c.verbose > 0 && !c.quiet && !c.dry_run && !skipped) print_stream_rate(c, error);
}

// The wait for the owner's decision may be long: the asking thread is left
// to finish on its own when the copy is cancelled.
Result<std::shared_ptr<StorageAuthorization>> authorize_s3_stream_access(
    const StorageAuthorizationRequest& request, const std::string& name,
    const mapping::StreamCancelFlag& cancel) {
  // The outcome is shared between this caller and the detached thread, so the thread can still
  // store its result after the caller has returned on cancellation.
  struct Outcome {
    Mutex mutex;
    CondVar changed;
    std::optional<Result<std::shared_ptr<StorageAuthorization>>> result GUARDED_BY(mutex);
  };
  auto outcome = std::make_shared<Outcome>();
  // The request and name are captured by value because the thread may outlive this call's
  // references; a thread that cannot be started is returned as the error.
  VEZ_TRY(platform::start_detached_thread("vez-s3-authorize", [outcome, request, name] {
    auto begun =
        begin_storage_authorization(request, name, destination::request_storage_authorization);
    {
      MutexLock lock(outcome->mutex);
      outcome->result = std::move(begun);
    }
    outcome->changed.notify_all();
  }));
  MutexLock lock(outcome->mutex);
  while (!outcome->result) {
    // Cancellation is checked before each wait of at most 50 ms, so a cancel is noticed within
    // about that time, and any result the thread produces later is discarded.
    if (cancel->load()) return fail(mapping::stream_cancelled_error());
    (void)outcome->changed.wait_for(outcome->mutex, std::chrono::milliseconds(50));
  }
  // The stored result, a storage authorization or the error from beginning the authorization, is
  // moved out while the lock is still held.
  return std::move(*outcome->result);
}

}  // namespace vez
