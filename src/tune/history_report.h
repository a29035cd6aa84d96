// The tuning history's HTML report: one run as a standalone, interactive
// page (a chart of enabled worker slots and measured byte rate over the
// run's elapsed time, clickable decision markers, a detail pane and a paged
// event table). The page is a fixed template built into the program; the
// caller supplies the data document, compact JSON with "<" and "&" already
// escaped. Cannot fail; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vez {

// The template with every "__HISTORY_DATA__" replaced by `document`.
std::string render_tuning_history_report(std::string_view document);

// The template itself (for tests).
std::string_view tuning_history_report_template();

}  // namespace vez
