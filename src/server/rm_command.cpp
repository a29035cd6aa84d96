/*
 * Runs a removal through the native removal engine of one worker session. run_rm_command checks
 * that every selector names the same endpoint, opens an in-process or SSH session and sends one
 * NativeRemove request; the engine calls back with trace lines and outcome batches. RemovalReport
 * turns each outcome into counters, progress, printed paths and --results records. Once the engine
 * returns, the counters choose the summary record, the summary line and the exit status, while a
 * run-ending error is classified into an error record instead.
 */
#include "server/rm_command.h"

#include <fmt/format.h>

#include "base/shell_words.h"
#include "base/text.h"
#include "mapping/descriptor_session.h"
#include "output/output.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "session/connect.h"
#include "session/endpoint_spec.h"
#include "session/in_process_session.h"
#include "session/remote_session.h"
#include "worker/worker_state.h"

namespace vez {
namespace {

// Tallies of one run. failed counts entries and picks the exit status; errors also gains one when
// the whole run fails, and goes only into the summary record.
struct Counters {
  uint64_t resolved = 0;
  uint64_t missing = 0;
  uint64_t would_remove = 0;
  uint64_t removed = 0;
  uint64_t already_absent = 0;
  uint64_t failed = 0;
  uint64_t errors = 0;
};

// No kind gives no word, which also drops the removal trace record of a dry run; any kind beyond
// the three named ones is "special".
std::optional<std::string_view> kind_word(const std::optional<EntryKind>& kind) {
  if (!kind) return std::nullopt;
  switch (*kind) {
    case EntryKind::kDir:
      return "dir";
    case EntryKind::kFile:
      return "file";
    case EntryKind::kSymlink:
      return "symlink";
    default:
      return "special";
  }
}

std::string_view os_kind_word(ErrorClass c) { return error_class_name(c); }

// The class word of an ErrorKind of an operating-system error.
std::string_view os_kind_of_errno(int code) {
  // No-space, read-only and quota errors get words of their own before the general ErrorKind
  // mapping; whatever neither matches is "other".
  switch (code) {
    case ENOSPC:
      return "no_space";
    case EROFS:
      return "read_only";
    case EDQUOT:
      return "quota_exceeded";
    default:
      break;
  }
  switch (error_kind_for_errno(code)) {
    case ErrorKind::kNotFound:
      return "not_found";
    case ErrorKind::kPermissionDenied:
      return "permission_denied";
    case ErrorKind::kAlreadyExists:
      return "already_exists";
    case ErrorKind::kInvalidInput:
      return "invalid_input";
    default:
      return "other";
  }
}

struct FailureClass {
  std::string_view failure_class;
  std::optional<std::string_view> os_kind;
};

// How an error that ends the command is classified for its "error" record.
FailureClass classify_removal_failure(const Error& error, bool remote) {
  // A peer cause anywhere in the chain wins over any OS cause: the first one is "io" with its
  // class name when it carries a class, else "conflict". Only then does the first OS cause count,
  // as "transport" for a remote endpoint, so a local ENOSPC gives {"io", "no_space"}; a chain with
  // neither is "internal".
  for (const ErrorCause& cause : error.chain()) {
    if (cause.type != ErrorCause::Type::kPeer) continue;
    if (cause.has_class) return {"io", os_kind_word(cause.peer_class)};
    return {"conflict", std::nullopt};
  }
  for (const ErrorCause& cause : error.chain()) {
    if (cause.type == ErrorCause::Type::kOs) {
      return {remote ? "transport" : "io", os_kind_of_errno(cause.os_code)};
    }
  }
  return {"internal", std::nullopt};
}

std::string summary_line(bool dry_run, const Counters& c, double seconds) {
  std::string line = fmt::format("vez: {} {} entries in {}", dry_run ? "would remove" : "removed",
                                 format_count_grouped(dry_run ? c.would_remove : c.removed),
                                 format_clock_duration(seconds));
  // Extras follow in a fixed order, each only when its count is nonzero; the "errors" extra counts
  // failed entries, not the errors field.
  std::vector<std::string> extras;
  if (c.already_absent) extras.push_back(format_count_grouped(c.already_absent) + " already absent");
  if (c.missing) extras.push_back(format_count_grouped(c.missing) + " missing selectors");
  if (c.failed) extras.push_back(format_count_grouped(c.failed) + " errors");
  for (const std::string& extra : extras) line += ", " + extra;
  return line;
}

// The session to the machine that holds the selected paths.
Result<std::unique_ptr<RemoteSession>> open_removal_session(const RemovalRequest& request) {
  // The first selector decides for all, because run has already refused mixed endpoints. With no
  // selectors, or a local first one, the engine runs in this process over a fresh descriptor
  // session.
  if (request.selectors.empty() || !request.selectors.front().endpoint) {
    auto state = std::make_unique<WorkerSessionState>(
        register_filesystem_observer(mapping::new_descriptor_session()));
    return std::unique_ptr<RemoteSession>(
        std::make_unique<InProcessSession>(std::move(state), ConnectionKind::kControl));
  }
  const RemovalEndpoint& endpoint = *request.selectors.front().endpoint;
  SshEndpointOptions options;
  options.host = endpoint.host;
  options.user = endpoint.user;
  options.port = endpoint.port;
  if (request.rsh) {
    // The -e value is split as shell words; an empty or blank value yields no words and fails.
    VEZ_TRY(std::vector<std::string> words, split_shell_words(*request.rsh));
    if (words.empty()) return fail("empty -e command");
    options.rsh = std::move(words);
  }
  options.vez_path = request.vez_path;
  options.no_bootstrap = request.no_bootstrap;
  options.pscope = request.pscope;
  options.quiet = request.quiet;
  VEZ_TRY(RemoteEndpointSpec spec, endpoint_ssh_settings(options));
  return connect_remote_session(spec, true, false, ControlRole{}, false);
}

class RemovalReport {
 public:
  RemovalReport(const RemovalRequest& request, ProgressReporter& reporter)
      : request_(request), reporter_(reporter) {}

  Status trace(std::vector<std::string> lines) {
    // Trace lines print only at verbosity 2 or more and never under quiet; this sink never fails.
    if (request_.verbose < 2 || request_.quiet) return {};
    for (const std::string& line : lines) print_human_line("vez: resolve: " + line);
    return {};
  }

  Status batch(std::vector<NativeRemoveOutcome> outcomes) {
    // Outcomes come once the selectors are resolved: from then on the
    // progress line counts removed entries instead of scanned ones.
    reporter_.set_totals_known();
    ResultsStream* stream = reporter_.results();
    for (const NativeRemoveOutcome& o : outcomes) take(stream, o);
    // Checked after every batch, so a --results stream that failed stops the engine through the
    // error this sink returns.
    if (stream && results_stream_failed(stream)) {
      return fail("--results stream became unavailable; stopping native removal");
    }
    return {};
  }

  const Counters& counters() const { return counters_; }
  Counters& counters() { return counters_; }

 private:
  void show_path(const NativeRemoveOutcome& o) {
    if (request_.verbose >= 1 && !request_.quiet) {
      print_human_line(escape_path_for_display(o.path));
    }
  }
  // Total and done grow together, so the progress counts entries as they finish rather than
  // against a known total.
  void entry_done() {
    reporter_.files_total.fetch_add(1);
    reporter_.files_done.fetch_add(1);
  }

  void take(ResultsStream* stream, const NativeRemoveOutcome& o) {
    const std::optional<std::string_view> kind = kind_word(o.kind);
    switch (o.disposition) {
      // Selector records count toward the summary but not toward progress.
      case NativeRemoveDisposition::kResolved:
        ++counters_.resolved;
        write_results_selection_result(stream, {o.selector, o.path, "resolved", kind});
        return;
      case NativeRemoveDisposition::kMissing:
        ++counters_.missing;
        write_results_selection_result(stream, {o.selector, o.path, "missing", std::nullopt});
        return;
      case NativeRemoveDisposition::kWouldRemove:
        ++counters_.would_remove;
        entry_done();
        show_path(o);
        // A dry-run entry of unknown kind is counted and shown but gets no trace record.
        if (kind) write_results_removal_trace(stream, {o.selector, o.path, *kind});
        return;
      case NativeRemoveDisposition::kRemoved:
      // Removed and already-absent entries differ only in their counter and in the disposition
      // word of their record.
      case NativeRemoveDisposition::kAlreadyAbsent: {
        const bool removed = o.disposition == NativeRemoveDisposition::kRemoved;
        ++(removed ? counters_.removed : counters_.already_absent);
        entry_done();
        show_path(o);
        ResultsRemovalOutcome record;
        record.selector = o.selector;
        record.path = o.path;
        record.disposition = removed ? "removed" : "already_absent";
        record.kind = kind;
        record.attempts = o.attempts;
        write_results_removal_result(stream, record);
        return;
      }
      case NativeRemoveDisposition::kFailed: {
        ++counters_.failed;
        ++counters_.errors;
        // A failure raises the total only, never files_done.
        reporter_.files_total.fetch_add(1);
        // An outcome without failure details is treated as a conflict with the message "unknown
        // failure", which also marks it not retryable.
        const NativeRemoveFailure failure =
            o.failure.value_or(NativeRemoveFailure{WireError{"unknown failure", std::nullopt,
                                                             std::nullopt},
                                                   NativeRemoveFailureClass::kConflict});
        const bool conflict = failure.failure_class == NativeRemoveFailureClass::kConflict;
        std::optional<std::string_view> os_kind;
        if (failure.error.io_kind) os_kind = os_kind_word(*failure.error.io_kind);
        ResultsRemovalOutcome record;
        record.selector = o.selector;
        record.path = o.path;
        record.disposition = "failed";
        record.kind = kind;
        record.attempts = o.attempts;
        // Conflicts are reported as not retryable; I/O failures leave retryability open.
        record.retryable = conflict ? "no" : "unknown";
        record.failure_class = conflict ? "conflict" : "io";
        record.os_kind = os_kind;
        record.message = failure.error.message;
        write_results_removal_result(stream, record);
        const std::string line = fmt::format("vez: remove {}: {}", escape_path_for_display(o.path),
                                             failure.error.message);
        report_copy_error(reporter_, line, conflict ? "conflict" : "io", os_kind);
        return;
      }
    }
  }

  const RemovalRequest& request_;
  ProgressReporter& reporter_;
  Counters counters_;
};

}  // namespace

Result<int> run_rm_command(const RemovalRequest& request) {
  // Whether the run is remote is read from the first selector alone; the same-host check in run
  // keeps that consistent for every selector.
  const bool remote = !request.selectors.empty() && request.selectors.front().endpoint;
  // The reporter's first switch is on only when the run is not quiet, not --no-progress and not a
  // dry run.
  auto reporter = progress_reporter_new(!request.quiet && !request.no_progress && !request.dry_run,
                                        request.progress, std::nullopt);
  reporter->set_removal_mode();

  ResultsOptions options;
  options.path = request.results;
  options.fd = request.results_fd;
  options.symlink_policy = results_symlink_policy(false, request.follow);
  options.dry_run = request.dry_run;
  if (!request.selectors.empty()) {
    ResultsOperand operand;
    if (const auto& endpoint = request.selectors.front().endpoint) {
      operand.host = endpoint->host;
      operand.user = endpoint->user;
    }
    options.operands.push_back(operand);
  }
  VEZ_TRY(std::shared_ptr<ResultsStream> stream,
          open_results_stream(options, ResultsRunKind::kRemoval, false));
  if (stream) reporter->attach_results(stream);
  std::unique_ptr<ProgressTicker> ticker = start_progress_ticker(reporter);

  RemovalReport report(request, *reporter);
  // Stops the ticker and clears the live line before any summary text is printed.
  auto end_run = [&](bool completed) {
    reporter->set_stopped();
    (void)stop_progress_ticker(std::move(ticker));
    clear_live_progress_line();
    finish_progress(*reporter, completed);
  };
  auto summary = [&](std::string_view status, int exit_code) {
    const Counters& c = report.counters();
    ResultsRemovalSummary s;
    s.status = status;
    s.exit_code = exit_code;
    s.dry_run = request.dry_run;
    s.selectors_total = request.selectors.size();
    s.selectors_resolved = c.resolved;
    s.selectors_missing = c.missing;
    s.entries_planned = c.would_remove;
    s.entries_removed = c.removed;
    s.entries_already_absent = c.already_absent;
    s.entries_failed = c.failed;
    s.errors = c.errors;
    // Nanoseconds to milliseconds, truncated: 2,499,999 ns gives 2.
    s.elapsed_ms = reporter->elapsed_ns() / 1'000'000;
    write_results_removal_summary(reporter->results(), s);
  };
  auto run = [&]() -> Status {
    for (const RemovalSelector& s : request.selectors) {
      // Optional endpoints compare equal only when both are absent or equal field by field, so
      // mixing local and remote paths also fails. The check sits inside run so that its failure
      // still gets an error record.
      if (s.endpoint != request.selectors.front().endpoint) {
        return fail("all paths must be on the same host");
      }
    }
    req::NativeRemove native;
    native.working_directory = request.cwd;
    native.root = request.root;
    for (const RemovalSelector& s : request.selectors) {
      native.selectors.push_back(RemoveSelector{s.path, s.kind});
    }
    native.follow = request.follow;
    native.dry_run = request.dry_run;
    // An automatic worker count gives 32 locally; a remote run sends request.workers, which is 8
    // unless set.
    native.workers = request.workers_automatic && !remote ? 32 : request.workers;
    VEZ_TRY(std::unique_ptr<RemoteSession> session, open_removal_session(request));
    NativeRemoveSinks sinks;
    sinks.trace = [&](std::vector<std::string> lines) { return report.trace(std::move(lines)); };
    sinks.batch = [&](std::vector<NativeRemoveOutcome> outcomes) {
      return report.batch(std::move(outcomes));
    };
    return session->native_remove(native, sinks);
  };

  Status removed = run();
  // On a run-ending failure, progress ends as incomplete. The error record and the "failed"
  // summary with exit code 1 are written only while the stream still works, and the error itself
  // goes back to the caller.
  if (!removed) {
    end_run(false);
    ++report.counters().errors;
    if (stream && !results_stream_failed(stream.get())) {
      const FailureClass c = classify_removal_failure(removed.error(), remote);
      write_results_error_record(stream.get(), removed.error().to_string(), c.failure_class,
                                 c.os_kind);
      summary("failed", 1);
    }
    return fail(std::move(removed.error()));
  }
  const Counters& c = report.counters();
  // Only failed entries raise the status to 23; missing selectors and already absent entries leave
  // it at 0.
  const int exit_code = c.failed == 0 ? 0 : 23;
  end_run(c.failed == 0);
  // The summary status follows the exit code: "success" for 0, "partial" for 23.
  if (stream && !results_stream_failed(stream.get())) {
    summary(exit_code == 0 ? "success" : "partial", exit_code);
  }
  if (!request.quiet) {
    print_human_line(
        summary_line(request.dry_run, c, static_cast<double>(reporter->elapsed_ns()) / 1e9));
  }
  return exit_code;
}

}  // namespace vez
