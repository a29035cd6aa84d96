// The work of `vez tuning-cache`: list, show (as text or an HTML page),
// export (NDJSON) and clear the tuning history. The command line is parsed
// by the front end, which hands over a TuningCacheRequest; everything here
// runs on the calling thread and writes through `out` (standard output,
// unfiltered).
//
// Failure: the request's error (printed by the front end as
// "vez tuning-cache: {}", exit 1): "tuning persistence is disabled", "no
// tuning history has been recorded", "no transfer {} in tuning history", the
// history database's refusals, SQLite's and the JSON reader's messages, a
// failed write. A history file that does not exist makes `list` and `clear`
// succeed silently; any other failure to examine it is an error.
//
// Apart from `clear`, and from what opening does to a file, nothing is
// written to the history; `tuning.json` is never touched.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez {

class HistoryDatabase;

struct TuningCacheRequest {
  enum class Kind : unsigned char { kList, kShow, kExport, kClear };
  Kind kind = Kind::kList;
  uint32_t limit = 50;        // list
  std::optional<int64_t> id;  // show (required), export (optional)
  bool html = false;          // show
};

// Writes one piece of output; its error ends the command.
using TuningCacheWriter = std::function<Status(std::string_view)>;

// Runs the request against the history at tuning_history_path().
Status run_tuning_cache_request(const TuningCacheRequest& request, const TuningCacheWriter& out);

// The run record of one row: build, context, date, id, lost_events,
// recommendation_eligible, selected_workers, status, summary.
Result<nlohmann::json> load_tuning_history_run(HistoryDatabase& db, int64_t id);
// The run's events, parsed, in sequence order.
Result<std::vector<nlohmann::json>> load_tuning_history_events(HistoryDatabase& db, int64_t id);

// "2024-10-04" for day 20000 (days since the epoch, UTC); "unknown" when
// out of range.
std::string format_history_day(int64_t day);

}  // namespace vez
