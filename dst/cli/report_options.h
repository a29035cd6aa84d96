// What the reporting layer needs of a parsed invocation: the --results
// settings with the operands the "run" record lists, the progress
// reporter's switches, and the inputs of the -vv transport report. The
// command handlers call these instead of reading the invocation's fields
// one by one.
#pragma once

#include <cstdint>
#include <memory>

#include "cli/invocation.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "report/transport_report.h"

namespace vez {

// --results/--results-fd, the symlink policy of the command's syntax, the
// schema version (a stream-mapping control descriptor), the dry-run flag,
// the operands (cp and removal selectors; rsync operands split into host
// and user) and the S3 sides.
ResultsOptions results_options_for(const NativeInvocation& invocation);

// A reporter shown unless quiet, --no-progress or a dry run; --progress
// (and VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH) forces it; the width is fixed by
// that variable.
std::shared_ptr<ProgressReporter> progress_reporter_for(const NativeInvocation& invocation);

// The invocation's part of the transport report, with the starting worker
// count chosen by the transport set-up.
TransportDiagnosticsOptions transport_diagnostics_options_for(const NativeInvocation& invocation,
                                                              uint64_t starting_workers);

}  // namespace vez
