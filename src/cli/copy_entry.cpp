// The entry of an ordinary `vez cp` or `vez rsync`: the frame every copy
// runs in (ignore files, the progress reporter, worker observation, the
// --results stream with its "run" record), then the copy driver. A copy
// whose driver fails still ends its results stream with a "failed"
// "result" record.
#include "cli/copy_request_builder.h"
#include "cli/handlers.h"
#include "cli/report_options.h"
#include "cli/shared_checks.h"
#include "copy/copy_report.h"
#include "copy/driver.h"
#include "output/output.h"
#include "report/observation_report.h"

namespace vez {

Result<int> copy_entry_point(NativeInvocation invocation) {
  if (Status loaded = load_ignore_from_patterns(invocation); !loaded) {
    print_error_line("vez: ", loaded.error());
    return 2;
  }
  std::shared_ptr<ProgressReporter> reporter = progress_reporter_for(invocation);
  if (invocation.stats || debug_output_enabled()) {
    reporter->observations().set_report_at_end(!invocation.suppress_summary);
    start_transfer_observation(reporter->observations());
  }
  const bool deletions = invocation.delete_extraneous;
  VEZ_TRY(std::shared_ptr<ResultsStream> stream,
          open_results_stream(results_options_for(invocation),
                              deletions ? ResultsRunKind::kCopyWithDeletions : ResultsRunKind::kCopy,
                              invocation.mapping.has_value()));
  if (stream) reporter->attach_results(std::move(stream));

  Result<int> result = [&]() -> Result<int> {
    VEZ_TRY(CopyRequest request, build_copy_request(invocation));
    return run_copy(request, reporter);
  }();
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
