// The tuning history database: a per-user SQLite file in which every tuned
// copy records one run (when, which build, its route, its events, its
// outcome and the worker count it settled on). This module owns the file:
// where it lives, how it is opened and initialised (schema version 1), its
// identity key, its size cap and the pruning that keeps it under the cap.
//
// Failure: every operation returns its error; the callers decide (a copy
// never fails because of the history, the tuning-cache command reports).
// Error texts: "history is not a regular file", "unrecognized database at
// tuning history path", "unsupported tuning history version {}", and the
// contexts "configure history page reclamation", "lock history for
// initialization", "enable history WAL", "create tuning history identity
// key"; SQLite failures carry SQLite's message.
//
// Ownership and threads: a HistoryDatabase owns one connection, opened
// without SQLite's own mutexes. Only one thread may use it at a time (the
// run lock of a tuning-history run, or the single-threaded subcommand).
// Several processes may share the file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/version.h"

struct sqlite3;

namespace vez {

// `value` as one line of JSON (invalid UTF-8 replaced), as the history and
// the cache commands store and print it.
std::string compact_json(const nlohmann::json& value);

class HistoryDatabase {
 public:
  explicit HistoryDatabase(sqlite3* db) : db_(db) {}
  ~HistoryDatabase();
  HistoryDatabase(const HistoryDatabase&) = delete;
  HistoryDatabase& operator=(const HistoryDatabase&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs statements that return no rows.
  Status execute(std::string_view sql);
  // Sets the busy timeout in milliseconds.
  void set_busy_timeout(int ms);

 private:
  sqlite3* db_;
};

// The build a history record names: this build's identity.
inline constexpr std::string_view kTuningHistoryBuild = kBuildIdentity;
inline constexpr uint64_t kDefaultTuningHistorySize = 134217728;  // 128 MiB
inline constexpr uint64_t kMinimumTuningHistorySize = 16777216;   // 16 MiB

using HistoryIdentityKey = std::array<unsigned char, 32>;

// The database path: none when VEZ_TUNING_CACHE is empty or
// VEZ_TUNING_HISTORY is empty; VEZ_TUNING_HISTORY when set; else the
// tuning cache path with its extension replaced by "history-v1.sqlite".
std::optional<std::string> tuning_history_path();

// The size cap: VEZ_TUNING_HISTORY_SIZE (a size with K/M/G/T suffixes, at
// least 16M: "VEZ_TUNING_HISTORY_SIZE must be at least 16M") or 128 MiB.
Result<uint64_t> tuning_history_size_cap();

// Opens (creating the file with mode 0600 and its directory with 0700 when
// missing) and initialises the database; never follows a symbolic link in
// the last component.
Result<std::unique_ptr<HistoryDatabase>> open_tuning_history(const std::string& path);

// The 32-byte identity key, created once per database.
Result<HistoryIdentityKey> ensure_history_identity_key(HistoryDatabase& db);

// Tables other than SQLite's own.
Result<int64_t> count_user_tables(HistoryDatabase& db);

// Deletes the oldest deletable runs (not `keep_run`, not an incomplete run
// written to within the last two days), at most 100, while the used size is
// above `cap`; then returns up to 256 free pages to the file system.
Status prune_tuning_history(HistoryDatabase& db, uint64_t cap, int64_t keep_run);

// Deletes every run and, through the cascade, every event.
Status clear_tuning_history_runs(HistoryDatabase& db);

// Days since the Unix epoch of the real-time clock (0 before the epoch).
int64_t tuning_history_today();

}  // namespace vez
