// A run's events are buffered in memory and written in batches because a
// copy may record thousands of them and must never wait on the database:
// once a run has started, writes use a busy timeout of 0, so a database
// locked by another process makes a batch fail at once and the events stay
// buffered for the next attempt. The buffer is bounded; what does not fit
// is counted as lost, and a run with lost events never seeds a later copy's
// starting count. Only the finishing transaction waits (100 ms) for the
// lock, because it decides whether the run counts at all.
#include "tune/tuning_history.h"

#include <blake3.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/text.h"
#include "output/output.h"
#include "tune/history_database.h"
#include "tune/sqlite_statement.h"

namespace vez {

// One buffered event. sequence and elapsed_us are kept beside the compact JSON text because they
// fill their own columns in the events table, where they are clamped to INT64_MAX.
struct BufferedEvent {
  uint64_t sequence = 0;
  uint64_t elapsed_us = 0;
  std::string text;  // the whole event, compact
};

// The count and completeness given by set_tuning_history_recommendation. It is held in memory only
// and written by finish_tuning_history_run, which makes the run eligible only when one is present.
struct Recommendation {
  uint64_t workers = 0;
  bool discovery_complete = false;
};

// The database is opened, and the run's row made, only once the run has
// something to record beyond its start and finish (an event of the copy or
// the tuner, a route, a recommendation) or a caller needs the identity key
// or an earlier run. A run that finds nothing to do thus never touches the
// database (no journal files, no writes); its start event waits in the
// buffer meanwhile and keeps its sequence number and elapsed time.
class TuningHistory {
 public:
  // start_day is taken at construction and becomes the row's day column even if the row is made
  // later. last_flush starts now, so the one-second batching clock runs from creation.
  TuningHistory(std::string path, uint64_t size_cap,
                std::chrono::steady_clock::time_point started_at)
      : path(std::move(path)),
        size_cap(size_cap),
        start_day(tuning_history_today()),
        started_at(started_at),
        last_flush(std::chrono::steady_clock::now()) {}
  // Takes the lock and makes one last flush attempt; its error is dropped, and nothing is written
  // unless the run was worth writing.
  ~TuningHistory();

  // Serialises every operation on the handle; each public function takes it, and the REQUIRES
  // helpers below assume it is held.
  Mutex mu;
  const std::string path;
  std::unique_ptr<HistoryDatabase> db GUARDED_BY(mu);  // null until opened
  // Set on the first failed open; open_history then returns false at once, so a broken history is
  // tried only once per run.
  bool unusable GUARDED_BY(mu) = false;                // opening failed: nothing is written
  bool worth_writing GUARDED_BY(mu) = false;           // something beyond start and finish
  // The runs row id, which stays 0 until open_history inserts the row.
  int64_t run_id GUARDED_BY(mu) = 0;
  // Loaded by open_history; every keyed digest of this run uses it, so digest callers attempt an
  // open first.
  HistoryIdentityKey key GUARDED_BY(mu){};
  const uint64_t size_cap;
  const int64_t start_day;
  const std::chrono::steady_clock::time_point started_at;
  // Moved forward only after a successful commit or a buffer reset, so after a failed write every
  // new event finds a flush due and retries.
  std::chrono::steady_clock::time_point last_flush GUARDED_BY(mu);
  std::vector<BufferedEvent> buffer GUARDED_BY(mu);
  // Advances for every event, including those dropped as lost, so gaps in the stored sequence
  // numbers show where losses happened. It stops at UINT64_MAX.
  uint64_t next_sequence GUARDED_BY(mu) = 0;
  uint64_t lost GUARDED_BY(mu) = 0;
  std::optional<TuningRouteContext> pending_route GUARDED_BY(mu);
  std::optional<Recommendation> recommendation GUARDED_BY(mu);
  // Set once by finish_tuning_history_run; after that, events are ignored and a second finish
  // returns early.
  bool finished GUARDED_BY(mu) = false;
};

namespace {

// Once 4096 events are buffered, further events are only counted in lost, which keeps the buffer
// bounded while the database stays locked.
constexpr size_t kMaxBufferedEvents = 4096;
// A batch is due once the buffer holds more than 63 events, that is, at the 64th.
constexpr size_t kFlushAfterEvents = 63;

// Failures never reach the caller; they are printed only when debug output is on.
void report(const Error& error) {
  if (debug_output_enabled()) {
    print_stderr_line(fmt::format("vez: tuning history: {}", error.to_string()));
  }
}

// The context in the column's fixed member order.
std::string context_column_text(const TuningRouteContext& c) {
  // ordered_json keeps insertion order, so the column text lists members in the order below,
  // unlike serialize_tuning_route_context, whose plain json sorts its keys.
  nlohmann::ordered_json j;
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j["source_endpoint"] = c.source_endpoint;
  j["destination_endpoint"] = c.destination_endpoint;
  j["source_transport"] = c.source_transport;
  j["destination_transport"] = c.destination_transport;
  j["route"] = c.route;
  j["source_filesystem"] = opt(c.source_filesystem);
  j["destination_filesystem"] = opt(c.destination_filesystem);
  j["mode"] = c.mode;
  j["network"] = opt(c.network);
  // Compact output with no ASCII escaping; invalid UTF-8 is replaced instead of throwing, so an
  // odd byte in a field cannot abort the write.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool open_history(TuningHistory& h);

// Inside an open transaction: the pending route, the buffered events, the
// lost count and the day of this write.
Status write_tuning_history_pending(TuningHistory& h) REQUIRES(h.mu) {
  // Everything here runs inside the caller's transaction. Any failure is undone by its ROLLBACK,
  // so the same buffer can be written again without duplicate rows.
  sqlite3* db = h.db->handle();
  if (h.pending_route) {
    const TuningRouteContext& c = *h.pending_route;
    VEZ_TRY(Statement update,
            Statement::prepare(db,
                               "UPDATE runs SET context=?1, route=?2, source_fs=?3, "
                               "destination_fs=?4, mode=?5 WHERE id=?6"));
    VEZ_TRY(update.bind(1, std::string_view(context_column_text(c))));
    VEZ_TRY(update.bind(2, std::string_view(c.route)));
    VEZ_TRY(update.bind(3, c.source_filesystem));
    VEZ_TRY(update.bind(4, c.destination_filesystem));
    VEZ_TRY(update.bind(5, std::string_view(c.mode)));
    VEZ_TRY(update.bind(6, h.run_id));
    VEZ_TRY(update.run());
  }
  if (!h.buffer.empty()) {
    VEZ_TRY(Statement insert,
            Statement::prepare(
                db, "INSERT INTO events(run, sequence, elapsed_us, data) VALUES(?1, ?2, ?3, ?4)"));
    for (const BufferedEvent& e : h.buffer) {
      VEZ_TRY(insert.bind(1, h.run_id));
      // SQLite integers are signed 64-bit, so unsigned values are clamped to INT64_MAX before
      // binding.
      VEZ_TRY(insert.bind(2, static_cast<int64_t>(std::min<uint64_t>(e.sequence, INT64_MAX))));
      VEZ_TRY(insert.bind(3, static_cast<int64_t>(std::min<uint64_t>(e.elapsed_us, INT64_MAX))));
      VEZ_TRY(insert.bind(4, std::string_view(e.text)));
      VEZ_TRY(insert.run());
      // The reset lets the one prepared insert be rerun with the next event's bindings.
      VEZ_TRY(insert.reset());
    }
  }
  // Runs on every write, even one with no events, so lost and updated_day reflect the latest
  // batch.
  VEZ_TRY(Statement update,
          Statement::prepare(db, "UPDATE runs SET lost=?1, updated_day=?2 WHERE id=?3"));
  VEZ_TRY(update.bind(1, static_cast<int64_t>(std::min<uint64_t>(h.lost, INT64_MAX))));
  VEZ_TRY(update.bind(2, tuning_history_today()));
  VEZ_TRY(update.bind(3, h.run_id));
  return update.run();
}

void reset_tuning_history_buffer(TuningHistory& h) REQUIRES(h.mu) {
  h.buffer.clear();
  h.pending_route.reset();
  h.last_flush = std::chrono::steady_clock::now();
}

// Under the lock. Writes nothing until the run has something to record.
Status flush_tuning_history(TuningHistory& h) REQUIRES(h.mu) {
  if (h.buffer.empty() && !h.pending_route) return {};
  // Until the run is worth writing, the buffer just grows up to the cap. The start event waits
  // there with its original sequence number and elapsed time.
  if (!h.worth_writing || !open_history(h)) return {};
  // DEFERRED takes the write lock only at the first write; with the busy timeout at 0, a locked
  // database fails the batch at once.
  VEZ_TRY(h.db->execute("BEGIN DEFERRED;"));
  Status written = write_tuning_history_pending(h);
  if (written) written = h.db->execute("COMMIT;");
  if (!written) {
    (void)h.db->execute("ROLLBACK;");
    return written;
  }
  // The buffer is cleared only after COMMIT succeeds; on any failure it stays for the next
  // attempt.
  reset_tuning_history_buffer(h);
  return {};
}

uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  // A start at or after now yields 0 rather than a negative duration.
  if (now <= start) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  return std::min<uint64_t>(static_cast<uint64_t>(us), INT64_MAX);
}

// Keyed BLAKE3 over the label, one zero byte, then the value. The separator keeps ("ab","c") and
// ("a","bc") apart, and the 32-byte output becomes 64 lowercase hex digits.
std::string keyed_digest(const HistoryIdentityKey& key, std::string_view label,
                         std::string_view value) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, label.data(), label.size());
  const unsigned char zero = 0;
  blake3_hasher_update(&hasher, &zero, 1);
  blake3_hasher_update(&hasher, value.data(), value.size());
  unsigned char out[32];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  return encode_hex_lowercase(out);
}

// The newest eligible successful run matching `sql`'s bound values.
Result<std::optional<TuningStartHint>> newest_hint(Statement& stmt, std::string matched,
                                                   bool read_refine) {
  // Columns are 0 id, 1 workers and 2 summary, the last read only when read_refine is set. No row
  // means no hint, not an error.
  VEZ_TRY(bool row, stmt.step());
  if (!row) return std::optional<TuningStartHint>();
  VEZ_TRY(int64_t id, stmt.column_int64(0));
  VEZ_TRY(int64_t workers, stmt.column_int64(1));
  // A count outside the uint32 range is an error, which tuning_history_starting_workers turns into
  // no hint.
  if (workers < 0 || workers > UINT32_MAX) {
    return fail(fmt::format("worker count {} out of range", workers));
  }
  // A damaged row must not start thousands of workers.
  if (static_cast<uint64_t>(workers) > kMaxRememberedWorkers) {
    // Returned as no hint rather than an error, so query_starting_workers can still try the
    // route-only match.
    return std::optional<TuningStartHint>();
  }
  TuningStartHint hint{std::move(matched), id, static_cast<uint32_t>(workers), false};
  // refine comes from the discovery_complete member written at finish. For example,
  // {"discovery_complete":true} gives refine true, while an unparsable summary or a non-boolean
  // member leaves it false, because parsing without exceptions yields a non-object.
  if (read_refine && !stmt.column_is_null(2)) {
    VEZ_TRY(std::string summary, stmt.column_text(2));
    nlohmann::json parsed = nlohmann::json::parse(summary, nullptr, false);
    if (parsed.is_object()) {
      auto it = parsed.find("discovery_complete");
      if (it != parsed.end() && it->is_boolean()) hint.refine = it->get<bool>();
    }
  }
  return std::optional<TuningStartHint>(std::move(hint));
}

// Searches in two tiers. An exact match on route, mode and both file-system digests comes first,
// tried only when both digests are known. Then, only for transfers with a remote side, route and
// mode alone. A local copy lacking a file-system digest gets no hint; both queries take the newest
// successful eligible run with workers above 0.
Result<std::optional<TuningStartHint>> query_starting_workers(TuningHistory& h,
                                                              const TuningRouteContext& c,
                                                              bool has_remote_side) REQUIRES(h.mu) {
  sqlite3* db = h.db->handle();
  if (c.source_filesystem && c.destination_filesystem) {
    VEZ_TRY(Statement stmt,
            Statement::prepare(db,
                               "SELECT id, workers, summary FROM runs WHERE route=?1 AND mode=?2 "
                               "AND source_fs=?3 AND destination_fs=?4 AND status='success' AND "
                               "eligible=1 AND workers>0 ORDER BY id DESC LIMIT 1"));
    VEZ_TRY(stmt.bind(1, std::string_view(c.route)));
    VEZ_TRY(stmt.bind(2, std::string_view(c.mode)));
    VEZ_TRY(stmt.bind(3, std::string_view(*c.source_filesystem)));
    VEZ_TRY(stmt.bind(4, std::string_view(*c.destination_filesystem)));
    VEZ_TRY(std::optional<TuningStartHint> hint, newest_hint(stmt, "filesystems", true));
    if (hint) return hint;
  }
  if (!has_remote_side) return std::optional<TuningStartHint>();
  VEZ_TRY(Statement stmt,
          Statement::prepare(db,
                             "SELECT id, workers FROM runs WHERE route=?1 AND mode=?2 AND "
                             "status='success' AND eligible=1 AND workers>0 ORDER BY id DESC "
                             "LIMIT 1"));
  VEZ_TRY(stmt.bind(1, std::string_view(c.route)));
  VEZ_TRY(stmt.bind(2, std::string_view(c.mode)));
  return newest_hint(stmt, "route", false);
}

// Under the lock: opens the database and makes the run's row, once. False
// when the history cannot be used; the first failure is reported.
bool open_history(TuningHistory& h) REQUIRES(h.mu) {
  if (h.db) return true;
  if (h.unusable) return false;
  // Each VEZ_TRY leaves only the lambda, so a failure at any step falls through to the unusable
  // branch with h.db still null.
  Status opened = [&]() REQUIRES(h.mu) -> Status {
    VEZ_TRY(std::unique_ptr<HistoryDatabase> db, open_tuning_history(h.path));
    VEZ_TRY(h.key, ensure_history_identity_key(*db));
    VEZ_TRY(Statement insert,
            Statement::prepare(db->handle(),
                               "INSERT INTO runs(day, updated_day, build) VALUES(?1, ?2, ?3)"));
    VEZ_TRY(insert.bind(1, h.start_day));
    VEZ_TRY(insert.bind(2, tuning_history_today()));
    VEZ_TRY(insert.bind(3, kTuningHistoryBuild));
    VEZ_TRY(insert.run());
    h.run_id = sqlite3_last_insert_rowid(db->handle());
    // From here on, writes never wait for a lock; only the finishing BEGIN raises the timeout
    // briefly.
    db->set_busy_timeout(0);
    h.db = std::move(db);
    return {};
  }();
  if (!opened) {
    // Buffered events and the route are dropped because they can no longer be written, and later
    // calls return false without retrying.
    h.unusable = true;
    h.buffer.clear();
    h.pending_route.reset();
    report(opened.error());
    return false;
  }
  return true;
}

}  // namespace

TuningHistory::~TuningHistory() {
  MutexLock lock(mu);
  (void)flush_tuning_history(*this);
}

std::shared_ptr<TuningHistory> start_tuning_history_run(
    std::chrono::steady_clock::time_point started_at, const nlohmann::json& start_data) {
  std::optional<std::string> path = tuning_history_path();
  // No path means the history is off; callers receive null and must check it before use.
  if (!path) return nullptr;
  Result<uint64_t> cap = tuning_history_size_cap();
  if (!cap) {
    report(cap.error());
    return nullptr;
  }
  auto history = std::make_shared<TuningHistory>(std::move(*path), *cap, started_at);
  // A "start" event does not make the run worth writing, so this alone never opens the database.
  record_tuning_event(*history, "start", start_data);
  return history;
}

void record_tuning_event(TuningHistory& h, std::string_view kind, nlohmann::json data) {
  MutexLock lock(h.mu);
  if (h.finished) return;
  // Only start and finish leave worth_writing unset; any other kind makes the run worth recording.
  if (kind != "start" && kind != "finish") h.worth_writing = true;
  const uint64_t sequence = h.next_sequence;
  if (h.next_sequence < UINT64_MAX) ++h.next_sequence;
  // When the buffer is full, the event is not built at all; only lost grows, which later makes the
  // run ineligible.
  if (h.buffer.size() >= kMaxBufferedEvents) {
    ++h.lost;
  } else {
    const uint64_t elapsed = elapsed_since(h.started_at);
    nlohmann::json event = {{"data", std::move(data)},
                            {"elapsed_us", elapsed},
                            {"kind", std::string(kind)},
                            {"sequence", sequence}};
    h.buffer.push_back({sequence, elapsed, compact_json(event)});
  }
  // A flush is due a second after last_flush, or when more than 63 events wait; for example, a
  // burst of 64 triggers a write at the 64th. If the run is not yet worth writing, the flush
  // returns at once.
  const bool due = std::chrono::steady_clock::now() - h.last_flush >= std::chrono::seconds(1) ||
                   h.buffer.size() > kFlushAfterEvents;
  if (due) {
    if (Status flushed = flush_tuning_history(h); !flushed) report(flushed.error());
  }
}

void flush_tuning_history_now(TuningHistory& h) {
  MutexLock lock(h.mu);
  if (Status flushed = flush_tuning_history(h); !flushed) report(flushed.error());
}

// Attempts an open so the identity key is loaded; whether the open succeeded is not checked here.
std::string history_identity_digest(TuningHistory& h, std::string_view label,
                                    std::string_view value) {
  MutexLock lock(h.mu);
  (void)open_history(h);
  return keyed_digest(h.key, label, value);
}

TuningRouteContext build_tuning_route_context_with(TuningHistory& h, const TuningEndpoint& source,
                                                   const TuningEndpoint& destination,
                                                   const std::optional<std::string>& source_fs,
                                                   const std::optional<std::string>& destination_fs,
                                                   std::string_view mode,
                                                   const std::optional<std::string>& fingerprint) {
  const std::string source_text = source.text();
  const std::string destination_text = destination.text();
  TuningRouteContext c;
  c.source_transport = std::string(
      tuning_transport_name(source.is_remote() ? source.transport : TuningTransport::kLocal));
  c.destination_transport = std::string(tuning_transport_name(
      destination.is_remote() ? destination.transport : TuningTransport::kLocal));
  const bool any_remote = c.source_transport != "Local" || c.destination_transport != "Local";
  // A plain key such as "a>b|Local>Ssh" gains "|network-v1=" and the fingerprint when a side is
  // remote and a fingerprint is given. The same endpoints on another network therefore get another
  // route digest.
  std::string route_key = fmt::format("{}>{}|{}>{}", source_text, destination_text,
                                      c.source_transport, c.destination_transport);
  if (any_remote && fingerprint)
    route_key = fmt::format("{}|network-v1={}", route_key, *fingerprint);
  MutexLock lock(h.mu);
  (void)open_history(h);
  c.source_endpoint = keyed_digest(h.key, "endpoint", source_text);
  c.destination_endpoint = keyed_digest(h.key, "endpoint", destination_text);
  c.route = keyed_digest(h.key, "route", route_key);
  if (source_fs) {
    // The endpoint text is hashed together with the file-system id, so the same id on two
    // endpoints gives two digests.
    c.source_filesystem =
        keyed_digest(h.key, "filesystem", fmt::format("{}:{}", source_text, *source_fs));
  }
  if (destination_fs) {
    c.destination_filesystem =
        keyed_digest(h.key, "filesystem", fmt::format("{}:{}", destination_text, *destination_fs));
  }
  c.mode = std::string(mode);
  if (any_remote && fingerprint) c.network = keyed_digest(h.key, "network", *fingerprint);
  return c;
}

TuningRouteContext build_tuning_route_context(TuningHistory& h, const TuningEndpoint& source,
                                              const TuningEndpoint& destination,
                                              const std::optional<std::string>& source_fs,
                                              const std::optional<std::string>& destination_fs,
                                              std::string_view mode) {
  std::optional<std::string> fingerprint;
  // The fingerprint is looked up only when a side is remote; the _with variant ignores it for
  // all-local transfers anyway.
  if (source.is_remote() || destination.is_remote()) fingerprint = tuning_network_context_id();
  return build_tuning_route_context_with(h, source, destination, source_fs, destination_fs, mode,
                                         fingerprint);
}

nlohmann::json serialize_tuning_route_context(const TuningRouteContext& c) {
  // Plain json, so keys come out sorted, unlike the fixed order of the stored column text.
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return nlohmann::json{{"source_endpoint", c.source_endpoint},
                        {"destination_endpoint", c.destination_endpoint},
                        {"source_transport", c.source_transport},
                        {"destination_transport", c.destination_transport},
                        {"route", c.route},
                        {"source_filesystem", opt(c.source_filesystem)},
                        {"destination_filesystem", opt(c.destination_filesystem)},
                        {"mode", c.mode},
                        {"network", opt(c.network)}};
}

void set_tuning_history_route(TuningHistory& h, const TuningRouteContext& context) {
  MutexLock lock(h.mu);
  // A route always makes the run worth writing, so the flush below opens the database and writes
  // the route with any buffered events at once. A later call replaces the pending route.
  h.worth_writing = true;
  h.pending_route = context;
  if (Status flushed = flush_tuning_history(h); !flushed) report(flushed.error());
}

std::optional<TuningStartHint> tuning_history_starting_workers(TuningHistory& h,
                                                               const TuningRouteContext& context,
                                                               bool has_remote_side) {
  MutexLock lock(h.mu);
  // Opening may create the run's row without marking the run worth writing; an unusable history
  // gives no hint.
  if (!open_history(h)) return std::nullopt;
  auto hint = query_starting_workers(h, context, has_remote_side);
  // Query errors become no hint, with no report.
  if (!hint) return std::nullopt;
  return std::move(*hint);
}

nlohmann::json tuning_start_event_json(const TuningStartHint& hint) {
  return nlohmann::json{{"run", hint.run},
                        {"workers", hint.workers},
                        {"matched", hint.matched},
                        {"refine", hint.refine}};
}

void set_tuning_history_recommendation(TuningHistory& h, uint64_t workers,
                                       bool discovery_complete) {
  MutexLock lock(h.mu);
  // Kept in memory only; nothing is flushed until a later event, route or finish.
  h.worth_writing = true;
  h.recommendation = Recommendation{workers, discovery_complete};
}

void record_tuning_endpoint_event(TuningHistory& h, std::string_view role,
                                  std::string_view endpoint, const TuningTcpPreflight& preflight) {
  // Each digest call takes and releases the lock on its own, before record_tuning_event takes it
  // for the event.
  std::string endpoint_digest = history_identity_digest(h, "endpoint", endpoint);
  nlohmann::json candidates = nlohmann::json::array();
  for (const TuningTcpCandidate& c : preflight.candidates) {
    // The address digest covers the endpoint, a zero byte and the address, so the same address
    // behind two endpoints hashes differently.
    std::string value(endpoint);
    value.push_back('\0');
    value += c.address;
    candidates.push_back(nlohmann::json{
        {"address", history_identity_digest(h, "tcp_address", value)},
        {"source", c.from_ssh_target ? "ssh_target" : "remote_interface"},
        {"reported_speed_mbps", c.reported_speed_mbps == 0 ? nlohmann::json(nullptr)
                                                           : nlohmann::json(c.reported_speed_mbps)},
        {"reachable", c.reachable ? nlohmann::json(*c.reachable) : nlohmann::json(nullptr)},
        {"selected", c.selected}});
  }
  record_tuning_event(
      h, "tcp_preflight",
      nlohmann::json{{"role", std::string(role)},
                     {"endpoint", std::move(endpoint_digest)},
                     {"encrypted", preflight.encrypted},
                     {"congestion_control", preflight.congestion_control
                                                ? nlohmann::json(*preflight.congestion_control)
                                                : nlohmann::json(nullptr)},
                     {"candidates", std::move(candidates)}});
}

// Copies the recommendation under a short lock and releases it before record_tuning_event, which
// takes the lock itself.
void finish_tuning_history_run(TuningHistory& h, bool success, const nlohmann::json& summary) {
  std::optional<Recommendation> recommendation;
  {
    MutexLock lock(h.mu);
    recommendation = h.recommendation;
  }
  // A non-object summary is replaced by an empty object so discovery_complete can be added; this
  // stored summary is what newest_hint later reads as refine.
  nlohmann::json final_summary = summary.is_object() ? summary : nlohmann::json::object();
  if (recommendation) final_summary["discovery_complete"] = recommendation->discovery_complete;
  record_tuning_event(h, "finish", final_summary);

  MutexLock lock(h.mu);
  // A repeated or concurrent finish stops here; only the first one closes the run.
  if (h.finished) return;
  h.finished = true;
  // A run never worth writing, or one whose history cannot be opened, discards its buffer without
  // writing a row.
  if (!h.worth_writing || !open_history(h)) {
    // Nothing to record: the run leaves no trace.
    reset_tuning_history_buffer(h);
    return;
  }
  HistoryDatabase& db = *h.db;
  // Only this BEGIN may wait for the lock, up to 100 ms, and the timeout returns to 0 right after,
  // whether or not it succeeded. IMMEDIATE takes the write lock at once, so the writes below do
  // not meet a lock.
  db.set_busy_timeout(100);
  Status begun = db.execute("BEGIN IMMEDIATE;");
  db.set_busy_timeout(0);
  // On failure the buffer is kept, but finished is already set, so no later event is recorded.
  if (!begun) {
    report(begun.error());
    return;
  }
  Status done = write_tuning_history_pending(h);
  if (done) {
    done = [&]() REQUIRES(h.mu) -> Status {
      VEZ_TRY(Statement update,
              Statement::prepare(db.handle(),
                                 "UPDATE runs SET status=?1, eligible=?2, workers=?3, summary=?4, "
                                 "lost=?5 WHERE id=?6"));
      // For example, a success with lost 0 and a recommendation gives eligible 1. A lost event, a
      // failure or a missing recommendation gives 0, and the starting-count queries skip such
      // rows.
      const bool eligible = success && h.lost == 0 && recommendation.has_value();
      VEZ_TRY(update.bind(1, std::string_view(success ? "success" : "failed")));
      VEZ_TRY(update.bind(2, int64_t{eligible ? 1 : 0}));
      if (recommendation) {
        // Clamped to UINT32_MAX, the range newest_hint accepts; without a recommendation workers
        // is NULL, which the workers>0 filter also excludes.
        VEZ_TRY(update.bind(
            3, static_cast<int64_t>(std::min<uint64_t>(recommendation->workers, UINT32_MAX))));
      } else {
        VEZ_TRY(update.bind_null(3));
      }
      VEZ_TRY(update.bind(4, std::string_view(compact_json(final_summary))));
      VEZ_TRY(update.bind(5, static_cast<int64_t>(std::min<uint64_t>(h.lost, INT64_MAX))));
      VEZ_TRY(update.bind(6, h.run_id));
      VEZ_TRY(update.run());
      return db.execute("COMMIT;");
    }();
  }
  if (!done) {
    (void)db.execute("ROLLBACK;");
    report(done.error());
    return;
  }
  // Pruning runs after the commit, outside the transaction, so its failure is only reported and
  // cannot undo the committed run.
  reset_tuning_history_buffer(h);
  if (Status pruned = prune_tuning_history(db, h.size_cap, h.run_id); !pruned) {
    report(pruned.error());
  }
}

int64_t tuning_history_run_id(TuningHistory& h) {
  MutexLock lock(h.mu);
  // Asking for the id marks the run worth writing, so the row is made and buffered events are
  // written now. After finishing, no open is attempted, and the stored id is returned as it stands
  // (0 if never opened).
  h.worth_writing = true;
  if (!h.finished && open_history(h)) {
    if (Status flushed = flush_tuning_history(h); !flushed) report(flushed.error());
  }
  return h.run_id;
}

}  // namespace vez
