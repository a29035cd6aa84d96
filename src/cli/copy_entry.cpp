// The entry of an ordinary `vez cp` or `vez rsync`: the frame every copy
// runs in (ignore files, the progress reporter, worker observation, the
// --results stream with its "run" record, the tuning-history run), then
// the copy driver. A copy whose driver fails still ends its results stream
// with a "failed" "result" record.
#include <chrono>

#include "cli/copy_request_builder.h"
#include "cli/cp_front_end.h"
#include "cli/handlers.h"
#include "cli/report_options.h"
#include "cli/shared_checks.h"
#include "copy/copy_report.h"
#include "copy/copy_tuning_frame.h"
#include "copy/driver.h"
#include "output/output.h"
#include "remote_to_remote/driver.h"
#include "report/observation_report.h"
#include "tune/tuning_history.h"

namespace vez {

Result<int> copy_entry_point(NativeInvocation invocation) {
  return copy_entry_point_into(std::move(invocation), nullptr);
}

Result<int> copy_entry_point_into(NativeInvocation invocation,
                                  std::shared_ptr<ResultsStream> results, CopyStopSwitch* stop) {
  if (Status loaded = load_ignore_from_patterns(invocation); !loaded) {
    print_error_line("vez: ", loaded.error());
    return 2;
  }
  // A copy to a named destination passes its checks before anything starts.
  if (Status approved = request_named_copy_approval(invocation); !approved) {
    if (approved.error().is(ErrorKind::kNotBuilt)) return fail(std::move(approved.error()));
    print_error_line("vez: ", approved.error());
    return 2;
  }
  // A copy between two hosts runs on one of them.
  if (is_remote_coordinated_copy(invocation)) {
    return run_remote_coordinated_copy(build_remote_to_remote_request(invocation));
  }
  const auto started_at = std::chrono::steady_clock::now();
  std::shared_ptr<ProgressReporter> reporter = progress_reporter_for(invocation);
  if (invocation.stats || debug_output_enabled()) {
    reporter->observations().set_report_at_end(!invocation.suppress_summary);
    start_transfer_observation(reporter->observations());
  }
  const bool deletions = invocation.delete_extraneous;
  ResultsOptions results_options = results_options_for(invocation);
  results_options.existing = std::move(results);
  VEZ_TRY(std::shared_ptr<ResultsStream> stream,
          open_results_stream(results_options,
                              deletions ? ResultsRunKind::kCopyWithDeletions : ResultsRunKind::kCopy,
                              invocation.mapping.has_value()));
  if (stream) reporter->attach_results(std::move(stream));

  std::shared_ptr<TuningHistory> history;
  Result<int> result = [&]() -> Result<int> {
    VEZ_TRY(check_delegated_restricted_copy(invocation));
    VEZ_TRY(CopyRequest request, build_copy_request(invocation));
    if (!request.reporting.dry_run) {
      history = start_tuning_history_run(started_at, copy_tuning_start_record(request));
      if (history) reporter->attach_tuning_history(history);
    }
    return run_copy(request, reporter, stop);
  }();
  if (history) {
    finish_tuning_history_run(*history, result && *result == 0,
                              copy_tuning_outcome_record(*reporter));
  }
  if (!result) {
    reporter->set_stopped();
    finish_progress(*reporter, false);
    write_results_copy_summary(
        reporter->results(),
        copy_summary_record(*reporter, "failed", 1, invocation.dry_run, deletions));
  }
  return result;
}

}  // namespace vez
