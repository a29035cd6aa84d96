// The end of a copy as people and automation see it: the status of a copy
// that ran to the end, the --stats block, and the final "result" record
// built from the progress reporter's counters.
//
// Pure apart from the reporter's counters, which are read once each; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copy/summary_text.h"
#include "report/results_stream.h"
#include "report/run_status.h"

namespace vez {

class ProgressReporter;

// The counters of the human summary line, read off `reporter`.
CopySummary copy_summary_counters(const ProgressReporter& reporter);

// The "result" record of a copy: `status` is a status text or "failed".
// The copying interval is left out in a dry run and when no data moved;
// the deletion counters are written only when deletions were requested.
ResultsCopySummary copy_summary_record(const ProgressReporter& reporter, std::string_view status,
                                       int exit_code, bool dry_run, bool deletions_requested);

// The --stats block, one line per element: "  scanned entries: {}" down to
// "  connections: {connections}" followed by the lines of `tcp_lifetime`
// (the text of format_tcp_lifetime_report, which begins with a newline).
std::vector<std::string> copy_statistics_lines(const ProgressReporter& reporter, bool dry_run,
                                               std::string_view connections,
                                               std::string_view tcp_lifetime);

// "  copying interval: {:.3}s (may overlap planning)" when data moved.
std::optional<std::string> copying_interval_line(const ProgressReporter& reporter);

}  // namespace vez
