/*
 * Serves the tuning history commands list, show, export and clear over the SQLite history
 * database, writing everything through the caller's writer. run_tuning_cache_request resolves the
 * database path and treats a missing database as empty for list and clear but as an error for show
 * and export; otherwise it opens the database and dispatches on the request kind. Stored JSON
 * texts (run context, summary, events) are parsed with the program's own reader and converted to
 * nlohmann::json for formatting. Day numbers become ISO dates through a days-to-civil conversion.
 * Each failing step returns at once through VEZ_TRY, and lines already written stay written.
 */
#include "tune/tuning_cache_command.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "tune/history_database.h"
#include "tune/history_report.h"
#include "tune/sqlite_statement.h"

namespace vez {
namespace {

// Converts recursively and keeps the unsigned, signed and float kinds distinct, so integers print
// without a fraction. Within an object, a repeated member name keeps its last value because
// assignment overwrites it.
nlohmann::json to_json(const json::Value& v) {
  switch (v.kind) {
    case json::ValueKind::kNull:
      return nullptr;
    case json::ValueKind::kBool:
      return v.boolean;
    case json::ValueKind::kUnsigned:
      return v.unsigned_number;
    case json::ValueKind::kSigned:
      return v.signed_number;
    case json::ValueKind::kFloat:
      return v.float_number;
    case json::ValueKind::kString:
      return v.string;
    case json::ValueKind::kArray: {
      nlohmann::json out = nlohmann::json::array();
      for (const json::Value& e : v.array) out.push_back(to_json(e));
      return out;
    }
    case json::ValueKind::kObject: {
      nlohmann::json out = nlohmann::json::object();
      for (const json::ValueMember& m : v.object) out[m.name] = to_json(m.value);
      return out;
    }
  }
  // Reached only for a kind outside the enumerators.
  return nullptr;
}

Result<nlohmann::json> parse_stored_json(std::string_view text) {
  VEZ_TRY(json::Value value, json::parse_value(text));
  return to_json(value);
}

// Two-space indent; invalid UTF-8 is replaced rather than thrown on.
std::string pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A summary member that is a non-negative integer.
std::optional<uint64_t> summary_count(const nlohmann::json& summary, const char* name) {
  // Only numbers that to_json stored as unsigned pass. A null summary, a missing member, or a
  // signed or float value gives none.
  if (!summary.is_object()) return std::nullopt;
  auto it = summary.find(name);
  if (it == summary.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// A NULL column gives an empty optional. A value outside u32 fails the whole command, so -1 gives
// "worker count -1 out of range for u32".
Result<std::optional<uint32_t>> read_workers(const Statement& stmt, int index) {
  VEZ_TRY(std::optional<int64_t> workers, stmt.column_optional_int64(index));
  if (!workers) return std::optional<uint32_t>();
  if (*workers < 0 || *workers > std::numeric_limits<uint32_t>::max()) {
    return fail(fmt::format("worker count {} out of range for u32", *workers));
  }
  return std::optional<uint32_t>(static_cast<uint32_t>(*workers));
}

Status list_runs(HistoryDatabase& db, uint32_t limit, const TuningCacheWriter& out) {
  // The header is written even when there are no runs. Rows come newest first, at most `limit` of
  // them. The CASE yields NULL for runs not eligible, which shows as "?". The subquery counts each
  // run's events.
  VEZ_TRY(out("ID\tDATE\tSTATUS\tSECONDS\tFILES\tBYTES\tWORKERS\tEVENTS\n"));
  VEZ_TRY(Statement stmt,
          Statement::prepare(db.handle(),
                             "SELECT id,day,status,summary,CASE WHEN eligible=1 THEN workers END,"
                             "(SELECT count(*) FROM events WHERE run=runs.id) FROM runs ORDER BY "
                             "id DESC LIMIT ?1"));
  VEZ_TRY(stmt.bind(1, int64_t{limit}));
  for (;;) {
    VEZ_TRY(bool row, stmt.step());
    if (!row) return {};
    VEZ_TRY(int64_t id, stmt.column_int64(0));
    VEZ_TRY(int64_t day, stmt.column_int64(1));
    VEZ_TRY(std::string status, stmt.column_text(2));
    VEZ_TRY(std::optional<std::string> summary_text, stmt.column_optional_text(3));
    VEZ_TRY(std::optional<uint32_t> workers, read_workers(stmt, 4));
    VEZ_TRY(int64_t events, stmt.column_int64(5));
    nlohmann::json summary = nullptr;
    if (summary_text) {
      // A summary that does not parse is ignored here and its columns show "?", whereas show and
      // export fail on it.
      if (auto parsed = parse_stored_json(*summary_text)) summary = std::move(*parsed);
    }
    auto count_text = [&](const char* name) {
      std::optional<uint64_t> n = summary_count(summary, name);
      return n ? std::to_string(*n) : std::string("?");
    };
    std::optional<uint64_t> elapsed = summary_count(summary, "elapsed_ms");
    // For example, elapsed_ms 1234 gives "1.234".
    std::string seconds =
        elapsed ? fmt::format("{:.3f}", static_cast<double>(*elapsed) / 1000.0) : "?";
    VEZ_TRY(out(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", id, format_history_day(day), status,
                            seconds, count_text("files"), count_text("bytes"),
                            workers ? std::to_string(*workers) : std::string("?"), events)));
  }
}

Status show_run(HistoryDatabase& db, int64_t id, bool html, const TuningCacheWriter& out) {
  VEZ_TRY(nlohmann::json run, load_tuning_history_run(db, id));
  VEZ_TRY(std::vector<nlohmann::json> events, load_tuning_history_events(db, id));
  // '<' and '&' become JSON unicode escapes, so the embedded text contains neither character yet
  // still parses as the same JSON.
  if (html) {
    nlohmann::json document = {{"events", events}, {"run", std::move(run)}};
    std::string text = compact_json(document);
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
      if (c == '<') {
        escaped += "\\u003c";
      } else if (c == '&') {
        escaped += "\\u0026";
      } else {
        escaped.push_back(c);
      }
    }
    return out(render_tuning_history_report(escaped));
  }
  // Text mode writes the pretty run, then one line per event. A missing or mistyped field falls
  // back to 0 s, "?" and "null"; elapsed_us 1500000 prints as "1.500s" right-aligned in 10
  // columns.
  VEZ_TRY(out(pretty(run) + "\n"));
  for (const nlohmann::json& event : events) {
    double seconds = 0;
    std::string kind = "?";
    std::string data = "null";
    if (event.is_object()) {
      if (auto it = event.find("elapsed_us"); it != event.end() && it->is_number_unsigned()) {
        seconds = static_cast<double>(it->get<uint64_t>()) / 1e6;
      }
      if (auto it = event.find("kind"); it != event.end() && it->is_string()) {
        kind = it->get<std::string>();
      }
      if (auto it = event.find("data"); it != event.end()) data = compact_json(*it);
    }
    VEZ_TRY(out(fmt::format("{:>10.3f}s  {:<18} {}\n", seconds, kind, data)));
  }
  return {};
}

// Writes JSON Lines: for each run, one "transfer" record and then its events in sequence order,
// each tagged with the run id. A single `only` id that has no row fails through
// load_tuning_history_run.
Status export_runs(HistoryDatabase& db, std::optional<int64_t> only, const TuningCacheWriter& out) {
  std::vector<int64_t> ids;
  if (only) {
    ids.push_back(*only);
  } else {
    // All ids are collected first, so this statement is finished before the per-run statements are
    // prepared.
    VEZ_TRY(Statement stmt, Statement::prepare(db.handle(), "SELECT id FROM runs ORDER BY id"));
    for (;;) {
      VEZ_TRY(bool row, stmt.step());
      if (!row) break;
      VEZ_TRY(int64_t id, stmt.column_int64(0));
      ids.push_back(id);
    }
  }
  for (int64_t id : ids) {
    VEZ_TRY(nlohmann::json run, load_tuning_history_run(db, id));
    VEZ_TRY(out(
        compact_json(nlohmann::json{{"run", std::move(run)}, {"schema", 1}, {"type", "transfer"}}) +
        "\n"));
    VEZ_TRY(
        Statement stmt,
        Statement::prepare(db.handle(), "SELECT data FROM events WHERE run=?1 ORDER BY sequence"));
    VEZ_TRY(stmt.bind(1, id));
    for (;;) {
      VEZ_TRY(bool row, stmt.step());
      if (!row) break;
      VEZ_TRY(std::string text, stmt.column_text(0));
      // An event that does not parse aborts the export after the lines already written.
      VEZ_TRY(nlohmann::json event, parse_stored_json(text));
      VEZ_TRY(out(compact_json(
                      nlohmann::json{{"event", std::move(event)}, {"run", id}, {"type", "event"}}) +
                  "\n"));
    }
  }
  return {};
}

Status clear_runs(HistoryDatabase& db, const TuningCacheWriter& out) {
  VEZ_TRY(clear_tuning_history_runs(db));
  // In SQLite, incremental_vacuum frees pages only when the database uses incremental auto-vacuum;
  // otherwise it does nothing.
  VEZ_TRY(db.execute("PRAGMA incremental_vacuum;"));
  return out("Cleared tuning history. The legacy connection-count cache is unchanged.\n");
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Floors the division for negative day counts.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::string format_history_day(int64_t day) {
  int64_t seconds;
  // Extreme day values clamp to the int64 seconds limits instead of overflowing.
  if (__builtin_mul_overflow(day, int64_t{86400}, &seconds)) {
    seconds = day < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  int64_t days = seconds / 86400;
  // `seconds` is an exact multiple of 86400 unless it was clamped; this floors the clamped
  // minimum.
  if (seconds % 86400 < 0) --days;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // The calendar range the program supports.
  if (y < -262143 || y > 262142) return "unknown";
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

Result<nlohmann::json> load_tuning_history_run(HistoryDatabase& db, int64_t id) {
  VEZ_TRY(Statement stmt,
          Statement::prepare(db.handle(),
                             "SELECT day,build,context,status,workers,summary,lost,eligible FROM "
                             "runs WHERE id=?1"));
  VEZ_TRY(stmt.bind(1, id));
  VEZ_TRY(bool row, stmt.step());
  // A missing id fails with "no transfer N in tuning history". Here `workers` is not masked by
  // `eligible`, unlike in list.
  if (!row) return fail(fmt::format("no transfer {} in tuning history", id));
  VEZ_TRY(int64_t day, stmt.column_int64(0));
  VEZ_TRY(std::string build, stmt.column_text(1));
  VEZ_TRY(std::string context_text, stmt.column_text(2));
  VEZ_TRY(std::string status, stmt.column_text(3));
  VEZ_TRY(std::optional<uint32_t> workers, read_workers(stmt, 4));
  VEZ_TRY(std::optional<std::string> summary_text, stmt.column_optional_text(5));
  VEZ_TRY(int64_t lost, stmt.column_int64(6));
  VEZ_TRY(int64_t eligible, stmt.column_int64(7));
  // The context must parse; a NULL summary becomes null, but a summary that does not parse fails
  // the load.
  VEZ_TRY(nlohmann::json context, parse_stored_json(context_text));
  nlohmann::json summary = nullptr;
  if (summary_text) {
    VEZ_TRY(summary, parse_stored_json(*summary_text));
  }
  return nlohmann::json{
      {"id", id},
      {"date", format_history_day(day)},
      {"build", std::move(build)},
      {"context", std::move(context)},
      {"status", std::move(status)},
      {"selected_workers", workers ? nlohmann::json(*workers) : nlohmann::json(nullptr)},
      {"recommendation_eligible", eligible != 0},
      {"summary", std::move(summary)},
      {"lost_events", lost}};
}

// Events come in sequence order, and any one that does not parse fails the whole load.
Result<std::vector<nlohmann::json>> load_tuning_history_events(HistoryDatabase& db, int64_t id) {
  VEZ_TRY(
      Statement stmt,
      Statement::prepare(db.handle(), "SELECT data FROM events WHERE run=?1 ORDER BY sequence"));
  VEZ_TRY(stmt.bind(1, id));
  std::vector<nlohmann::json> events;
  for (;;) {
    VEZ_TRY(bool row, stmt.step());
    if (!row) return events;
    VEZ_TRY(std::string text, stmt.column_text(0));
    VEZ_TRY(nlohmann::json event, parse_stored_json(text));
    events.push_back(std::move(event));
  }
}

Status run_tuning_cache_request(const TuningCacheRequest& request, const TuningCacheWriter& out) {
  using Kind = TuningCacheRequest::Kind;
  std::optional<std::string> path = tuning_history_path();
  if (!path) return fail("tuning persistence is disabled");
  struct stat st;
  // ENOENT and ENOTDIR mean no history has been recorded yet. List and clear then succeed with no
  // output at all, not even the header.
  if (::stat(path->c_str(), &st) != 0) {
    const int code = errno;
    if (code != ENOENT && code != ENOTDIR) {
      return fail_os(code, "cannot examine tuning history " + *path);
    }
    if (request.kind == Kind::kList || request.kind == Kind::kClear) return {};
    return fail("no tuning history has been recorded");
  }
  VEZ_TRY(std::unique_ptr<HistoryDatabase> db, open_tuning_history(*path));
  switch (request.kind) {
    case Kind::kList:
      return list_runs(*db, request.limit, out);
    case Kind::kShow:
      // A show request without an id asks for id 0.
      return show_run(*db, request.id.value_or(0), request.html, out);
    case Kind::kExport:
      // Passing the optional on lets a missing id export every run.
      return export_runs(*db, request.id, out);
    case Kind::kClear:
      return clear_runs(*db, out);
  }
  return {};
}

}  // namespace vez
