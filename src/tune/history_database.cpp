// The history is one SQLite file shared by every vez process of a user, so
// its set-up is written for concurrent openers: the file is created by the
// program itself (mode 0600, never through a symbolic link) before SQLite
// sees it, the schema is created once under BEGIN IMMEDIATE with the
// version re-read inside the transaction, and a file that holds someone
// else's tables or another schema version is never touched. The journal is
// WAL with synchronous off: a lost tail after a power cut costs only tuning
// hints, and copies must not wait for fsyncs of their diagnostics.
#include "tune/history_database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/value_text.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "platform/unique_fd.h"
#include "tune/sqlite_statement.h"
#include "tune/tuning_cache.h"

namespace vez {
namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE metadata(key TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE runs("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "day INTEGER NOT NULL,"
    "updated_day INTEGER NOT NULL,"
    "build TEXT NOT NULL,"
    "context TEXT NOT NULL DEFAULT '{}',"
    "route TEXT,"
    "source_fs TEXT,"
    "destination_fs TEXT,"
    "mode TEXT,"
    "status TEXT NOT NULL DEFAULT 'incomplete',"
    "eligible INTEGER NOT NULL DEFAULT 0,"
    "workers INTEGER,"
    "summary TEXT,"
    "lost INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX by_filesystems ON runs(route, mode, source_fs, destination_fs, eligible, id "
    "DESC);"
    "CREATE INDEX by_route ON runs(route, mode, eligible, id DESC);"
    "CREATE TABLE events("
    "run INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,"
    "sequence INTEGER NOT NULL,"
    "elapsed_us INTEGER NOT NULL,"
    "data TEXT NOT NULL,"
    "PRIMARY KEY(run, sequence));"
    "PRAGMA user_version=1;";

Status pragma_set(HistoryDatabase& db, std::string_view name, std::string_view value) {
  return db.execute(fmt::format("PRAGMA {}={};", name, value));
}

Status pragma_set_foreign_keys(HistoryDatabase& db) { return pragma_set(db, "foreign_keys", "1"); }

Result<int64_t> read_user_version(HistoryDatabase& db) {
  return query_int64(db.handle(), "PRAGMA user_version;");
}

Error unsupported_version(int64_t version) {
  return Error(fmt::format("unsupported tuning history version {}", version));
}

// Version 0 inside BEGIN IMMEDIATE: create the schema, or refuse a file
// that holds tables of another program, or accept a file another process
// initialised meanwhile.
Status initialise_locked(HistoryDatabase& db) {
  VEZ_TRY(int64_t version, read_user_version(db));
  if (version == 1) return {};
  if (version != 0) return fail(unsupported_version(version));
  VEZ_TRY(int64_t tables, count_user_tables(db));
  if (tables != 0) return fail("unrecognized database at tuning history path");
  return db.execute(kSchema);
}

Status enable_wal(HistoryDatabase& db) {
  db.set_busy_timeout(0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (;;) {
    Status done = db.execute("PRAGMA journal_mode=WAL;");
    if (done) return {};
    auto now = std::chrono::steady_clock::now();
    if (!done.error().is(ErrorKind::kTimedOut) || now >= deadline) {
      return fail(std::move(done.error()).context("enable history WAL"));
    }
    platform::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(2)));
  }
}

}  // namespace

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HistoryDatabase::~HistoryDatabase() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status HistoryDatabase::execute(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

void HistoryDatabase::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

int64_t tuning_history_today() {
  int64_t seconds = static_cast<int64_t>(std::time(nullptr));
  return seconds < 0 ? 0 : seconds / 86400;
}

std::optional<std::string> tuning_history_path() {
  if (auto cache = platform::environment_value("VEZ_TUNING_CACHE"); cache && cache->empty())
    return std::nullopt;
  if (auto history = platform::environment_value("VEZ_TUNING_HISTORY")) {
    if (history->empty()) return std::nullopt;
    return history;
  }
  std::optional<std::string> cache = tuning_cache_path();
  if (!cache) return std::nullopt;
  return replace_extension(*cache, "history-v1.sqlite");
}

Result<uint64_t> tuning_history_size_cap() {
  std::optional<std::string> value = platform::environment_value("VEZ_TUNING_HISTORY_SIZE");
  if (!value) return kDefaultTuningHistorySize;
  VEZ_TRY(uint64_t cap, parse_size_with_suffix(*value));
  if (cap < kMinimumTuningHistorySize) {
    return fail("VEZ_TUNING_HISTORY_SIZE must be at least 16M");
  }
  return cap;
}

Result<std::unique_ptr<HistoryDatabase>> open_tuning_history(const std::string& path) {
  VEZ_TRY(create_parent_directories(path, 0700));
  platform::UniqueFd file(platform::retry_eintr([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  }));
  if (!file) {
    if (errno == EISDIR) return fail("history is not a regular file");
    return fail_last_os("open " + path);
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail_last_os("stat " + path);
  if (!S_ISREG(st.st_mode)) return fail("history is not a regular file");
  if (path.find('\0') != std::string::npos) return fail("tuning history path contains NUL");
  // SQLite's locks are POSIX record locks, which a process loses on every
  // descriptor of the file when it closes any one of them. This descriptor
  // only checked what the path names: closed before SQLite locks anything,
  // or another process's last close would checkpoint and delete the WAL
  // this connection still writes to.
  file.reset();

  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  auto db = std::make_unique<HistoryDatabase>(raw);
  if (rc != SQLITE_OK) return fail(sqlite_error(raw, rc));
  db->set_busy_timeout(100);
  VEZ_TRY(pragma_set(*db, "synchronous", "OFF"));

  VEZ_TRY(int64_t version, read_user_version(*db));
  if (version == 0) {
    VEZ_TRY_CTX(pragma_set(*db, "auto_vacuum", "INCREMENTAL"),
                "configure history page reclamation");
    VEZ_TRY_CTX(db->execute("BEGIN IMMEDIATE;"), "lock history for initialization");
    Status initialised = initialise_locked(*db);
    if (!initialised) {
      (void)db->execute("ROLLBACK;");
      return fail(std::move(initialised.error()));
    }
    if (Status committed = db->execute("COMMIT;"); !committed) {
      (void)db->execute("ROLLBACK;");
      return fail(std::move(committed.error()));
    }
  } else if (version != 1) {
    return fail(unsupported_version(version));
  }
  VEZ_TRY(enable_wal(*db));
  db->set_busy_timeout(100);
  VEZ_TRY(pragma_set_foreign_keys(*db));
  return db;
}

Result<HistoryIdentityKey> ensure_history_identity_key(HistoryDatabase& db) {
  HistoryIdentityKey fresh;
  if (::getentropy(fresh.data(), fresh.size()) != 0) {
    return fail_last_os("create tuning history identity key");
  }
  {
    VEZ_TRY(
        Statement insert,
        Statement::prepare(
            db.handle(), "INSERT OR IGNORE INTO metadata(key, value) VALUES('identity_key', ?1)"));
    VEZ_TRY(insert.bind_blob(1, fresh.data(), fresh.size()));
    VEZ_TRY(insert.run());
  }
  VEZ_TRY(Statement read,
          Statement::prepare(db.handle(), "SELECT value FROM metadata WHERE key='identity_key'"));
  VEZ_TRY(bool row, read.step());
  if (!row) return fail("invalid history identity key");
  VEZ_TRY(std::vector<unsigned char> stored, read.column_blob(0));
  if (stored.size() != 32) return fail("invalid history identity key");
  HistoryIdentityKey key;
  std::copy(stored.begin(), stored.end(), key.begin());
  return key;
}

Result<int64_t> count_user_tables(HistoryDatabase& db) {
  return query_int64(db.handle(),
                     "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                     "substr(name,1,7)<>'sqlite_'");
}

Status prune_tuning_history(HistoryDatabase& db, uint64_t cap, int64_t keep_run) {
  VEZ_TRY(int64_t page_size, query_int64(db.handle(), "PRAGMA page_size;"));
  const uint64_t limit = std::min<uint64_t>(cap, INT64_MAX);
  const int64_t today =
      static_cast<int64_t>(std::time(nullptr)) < 0 ? -2 : tuning_history_today() - 2;
  VEZ_TRY(Statement remove,
          Statement::prepare(db.handle(),
                             "DELETE FROM runs WHERE id=(SELECT id FROM runs WHERE id<>?1 AND "
                             "(status<>'incomplete' OR updated_day<?2) ORDER BY id LIMIT 1)"));
  for (int deleted = 0; deleted < 100;) {
    VEZ_TRY(int64_t pages, query_int64(db.handle(), "PRAGMA page_count;"));
    VEZ_TRY(int64_t free_pages, query_int64(db.handle(), "PRAGMA freelist_count;"));
    uint64_t used_pages = pages > free_pages ? static_cast<uint64_t>(pages - free_pages) : 0;
    uint64_t used;
    if (__builtin_mul_overflow(static_cast<uint64_t>(page_size), used_pages, &used)) {
      used = UINT64_MAX;
    }
    if (used <= limit) break;
    VEZ_TRY(remove.bind(1, keep_run));
    VEZ_TRY(remove.bind(2, today));
    VEZ_TRY(remove.run());
    VEZ_TRY(remove.reset());
    if (sqlite3_changes(db.handle()) == 0) break;
    ++deleted;
  }
  return db.execute("PRAGMA incremental_vacuum(256);");
}

Status clear_tuning_history_runs(HistoryDatabase& db) { return db.execute("DELETE FROM runs;"); }

}  // namespace vez
