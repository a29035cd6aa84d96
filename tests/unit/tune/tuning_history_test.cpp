/*
 * Tests the tuning history: where its SQLite file lives and how large it may grow, how it is
 * created, refused and pruned, how a run records and buffers its events, and how routes become
 * per-database digests that select starting workers. HistoryFixture gives each test a private
 * database. start() begins a run, and resetting the returned pointer releases it, writing whatever
 * is buffered. The helpers below run statements directly through the SQLite C API, so assertions
 * look at stored rows and raw file bytes rather than at the history's own readers.
 */
#include "tune/tuning_history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "history_test_util.h"
#include "testing/test_util.h"
#include "tune/history_database.h"

namespace vez {
namespace {

using testing::HistoryFixture;
using testing::ScopedEnv;
using testing::TempDir;

// Runs one statement of the test's own on a database file.
void exec_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  // Any error text SQLite allocates is printed with a failure and then freed; sqlite3_free accepts
  // null when there was none.
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// Returns the first column of the first row as an integer, or -1 when the statement yields no row.
int64_t query(HistoryDatabase& db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  int64_t value = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

// The text counterpart of query; it returns an empty string when there is no row.
std::string query_text(HistoryDatabase& db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  std::string value;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return value;
}

// Reads the file's raw bytes so a test can compare contents before and after, or search for clear
// text. A file that cannot be opened reads as empty.
std::string file_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// An empty VEZ_TUNING_CACHE switches the history off even when VEZ_TUNING_HISTORY is set.
// Otherwise a set VEZ_TUNING_HISTORY wins and an empty one switches it off. Without it, the
// history sits beside the cache file with the extension replaced, so /x/t.json becomes
// /x/t.history-v1.sqlite.
TEST(TuningHistoryPath, EnvironmentRules) {
  {
    ScopedEnv cache("VEZ_TUNING_CACHE", "");
    ScopedEnv history("VEZ_TUNING_HISTORY", "/x/h.sqlite");
    EXPECT_EQ(tuning_history_path(), std::nullopt);
  }
  {
    ScopedEnv cache("VEZ_TUNING_CACHE", "/x/t.json");
    ScopedEnv history("VEZ_TUNING_HISTORY", std::nullopt);
    EXPECT_EQ(tuning_history_path(), "/x/t.history-v1.sqlite");
  }
  {
    ScopedEnv cache("VEZ_TUNING_CACHE", std::nullopt);
    ScopedEnv history("VEZ_TUNING_HISTORY", "");
    EXPECT_EQ(tuning_history_path(), std::nullopt);
  }
  {
    ScopedEnv cache("VEZ_TUNING_CACHE", "/x/t.json");
    ScopedEnv history("VEZ_TUNING_HISTORY", "/y/h.db");
    EXPECT_EQ(tuning_history_path(), "/y/h.db");
  }
}

// Unset gives 134217728 bytes, which is 128 × 2^20. M multiplies by 2^20 and G by 2^30, as 16M =
// 16777216 shows. Sizes below 16M and unknown suffixes are errors with their own messages.
TEST(TuningHistorySize, CapFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::optional<uint64_t> cap;
    std::string error;
  } cases[] = {
      {std::nullopt, 134217728, ""},
      {"16M", 16777216, ""},
      {"1G", 1073741824, ""},
      {"8M", std::nullopt, "VEZ_TUNING_HISTORY_SIZE must be at least 16M"},
      {"lots", std::nullopt, "bad size suffix in lots"},
  };
  for (const auto& c : cases) {
    ScopedEnv size("VEZ_TUNING_HISTORY_SIZE", c.value);
    auto cap = tuning_history_size_cap();
    if (c.cap) {
      ASSERT_OK(cap);
      EXPECT_EQ(*cap, *c.cap);
    } else {
      ASSERT_FALSE(cap.has_value());
      EXPECT_EQ(cap.error().to_string(), c.error);
    }
  }
}

// Opening a missing path creates the parent directories with mode 0700 and the file with 0600. It
// sets user_version 1, incremental auto-vacuum and foreign keys, and makes three user tables plus
// an object named by_route.
TEST(TuningHistoryDatabase, CreatesVersionOneInWalMode) {
  TempDir dir;
  const std::string path = dir.join("sub/dir/h.sqlite");
  auto db = open_tuning_history(path);
  ASSERT_OK(db);
  EXPECT_EQ(query(**db, "PRAGMA user_version"), 1);
  EXPECT_EQ(query(**db, "PRAGMA auto_vacuum"), 2);  // incremental
  EXPECT_EQ(query(**db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query(**db, "SELECT count(*) FROM sqlite_master WHERE name='by_route'"), 1);
  auto tables = count_user_tables(**db);
  ASSERT_OK(tables);
  EXPECT_EQ(*tables, 3);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.join("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The identity key is made once and stored; a second call returns the same key instead of making
  // a new one.
  auto key = ensure_history_identity_key(**db);
  ASSERT_OK(key);
  auto again = ensure_history_identity_key(**db);
  ASSERT_OK(again);
  EXPECT_EQ(*key, *again);
  // Destroys the HistoryDatabase held in the Result, closing its connection before the path is
  // opened again.
  db->reset();
  // An empty file becomes a history too; a second open changes nothing.
  auto reopened = open_tuning_history(path);
  ASSERT_OK(reopened);
  // The reopened connection still reports "wal", so the journal mode persists in the file across
  // opens.
  EXPECT_EQ(query_text(**reopened, "PRAGMA journal_mode"), "wal");
}

// SQLite marks a connection in WAL mode with a shared record lock on the
// database file; without it another process's last close checkpoints and
// deletes the WAL under a connection still writing to it. Asked from a
// child process, since a process never sees its own record locks.
TEST(TuningHistoryDatabase, AnOpenHistoryKeepsItsSharedLock) {
  TempDir dir;
  const std::string path = dir.join("h.sqlite");
  ASSERT_OK(open_tuning_history(path));  // made, then opened as an existing history
  auto db = open_tuning_history(path);
  ASSERT_OK(db);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status and leaves with _exit, so it runs no exit handlers
  // or stdio flushing inherited from the test process.
  if (child == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    // F_GETLK asks whether a write lock on the range would conflict. The kernel then writes the
    // blocking lock's type into l_type, so F_RDLCK means another process, here the parent, holds a
    // read lock there.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000002;  // SQLite's shared-lock byte range
    probe.l_len = 510;
    // A failed open counts as no lock, so the check fails instead of passing by accident.
    bool locked = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_RDLCK;
    ::_exit(locked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no shared lock held on the open history";
}

// Each kind of path that is not a tuning history is refused with its own error.
TEST(TuningHistoryDatabase, RefusesWhatIsNotItsOwn) {
  TempDir dir;
  // Another program's database, left unchanged.
  const std::string foreign = dir.join("foreign.sqlite");
  exec_sql(foreign, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  const std::string before = file_bytes(foreign);
  // Comparing the bytes before and after shows the refusal wrote nothing to the foreign file.
  EXPECT_ERROR_TEXT(open_tuning_history(foreign), "unrecognized database at tuning history path");
  EXPECT_EQ(file_bytes(foreign), before);

  const std::string newer = dir.join("newer.sqlite");
  // A user_version above 1 is refused by number instead of being reported as foreign.
  exec_sql(newer, "PRAGMA user_version=2;");
  EXPECT_ERROR_TEXT(open_tuning_history(newer), "unsupported tuning history version 2");

  ASSERT_EQ(::mkdir(dir.join("directory").c_str(), 0700), 0);
  // A directory and a FIFO get the same message, whatever kind of non-regular file they are.
  EXPECT_ERROR_TEXT(open_tuning_history(dir.join("directory")), "history is not a regular file");
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);
  EXPECT_ERROR_TEXT(open_tuning_history(dir.join("fifo")), "history is not a regular file");

  // A symbolic link is not followed, and its target is not touched.
  dir.write("target", "");
  ASSERT_EQ(::symlink(dir.join("target").c_str(), dir.join("link").c_str()), 0);
  auto linked = open_tuning_history(dir.join("link"));
  ASSERT_FALSE(linked.has_value());
  // The error carries the operating-system code ELOOP, and the empty target stays empty.
  EXPECT_EQ(linked.error().os_code(), ELOOP);
  EXPECT_EQ(file_bytes(dir.join("target")), "");
}

// prune_tuning_history takes a size cap and the id of a run that must be kept, here run 4.
TEST(TuningHistoryDatabase, PruningDeletesOldestFinishedRunsFirst) {
  TempDir dir;
  const std::string path = dir.join("h.sqlite");
  auto db = open_tuning_history(path);
  ASSERT_OK(db);
  const int64_t today = tuning_history_today();
  std::string sql;
  // 1 finished, 2 incomplete today, 3 incomplete and old, 4 finished (kept),
  // 5..110 finished.
  sql += "INSERT INTO runs(id,day,updated_day,build,status) VALUES(1,0,0,'v','success');";
  sql +=
      "INSERT INTO runs(id,day,updated_day,build) VALUES(2,0," + std::to_string(today) + ",'v');";
  sql += "INSERT INTO runs(id,day,updated_day,build) VALUES(3,0," + std::to_string(today - 3) +
         ",'v');";
  // Run 1 gets one event, which shows that events are deleted together with their run.
  sql += "INSERT INTO events VALUES(1,0,0,'{}');";
  for (int id = 4; id <= 110; ++id) {
    sql += "INSERT INTO runs(id,day,updated_day,build,status) VALUES(" + std::to_string(id) +
           ",0,0,'v','failed');";
  }
  // One execute call runs all the semicolon-separated statements.
  ASSERT_OK((*db)->execute(sql));
  // Under the cap nothing goes.
  ASSERT_OK(prune_tuning_history(**db, UINT64_MAX, 4));
  EXPECT_EQ(query(**db, "SELECT count(*) FROM runs"), 110);
  // Over the cap: at most 100 runs per call, oldest first, never the run
  // being kept, never a recent incomplete run; events go with their run.
  ASSERT_OK(prune_tuning_history(**db, 1, 4));
  // 110 rows minus the protected runs 2 and 4 leaves 108 candidates. The 100 removed are 1, 3 and
  // 5 through 102, which is 1 + 1 + 98. That leaves 2, 4 and 103 through 110, 10 rows. Run 3 was
  // idle for three days, so it is no longer protected as recent.
  EXPECT_EQ(query(**db, "SELECT count(*) FROM runs"), 10);
  EXPECT_EQ(query(**db, "SELECT count(*) FROM events"), 0);
  EXPECT_EQ(query(**db, "SELECT count(*) FROM runs WHERE id IN (2,4)"), 2);
  EXPECT_EQ(query(**db, "SELECT count(*) FROM runs WHERE id=3"), 0);
  EXPECT_EQ(query(**db, "SELECT min(id) FROM runs WHERE id NOT IN (2,4)"), 103);
  // The second call removes the eight runs 103 through 110, leaving only runs 2 and 4.
  ASSERT_OK(prune_tuning_history(**db, 1, 4));
  EXPECT_EQ(query(**db, "SELECT count(*) FROM runs"), 2);
}

// One run goes through its whole life: start with data, two recommendations, finish, then calls
// made after finishing.
TEST(TuningHistoryRun, StartRecordsAndFinishes) {
  HistoryFixture fixture;
  auto history = fixture.start({{"argv", "x"}});
  ASSERT_TRUE(history);
  const int64_t run = tuning_history_run_id(*history);
  {
    auto db = fixture.open();
    // The start event is written at once.
    EXPECT_EQ(query(*db, "SELECT count(*) FROM events WHERE run=" + std::to_string(run)), 1);
    // day holds today's day number, the same count format_history_day prints.
    EXPECT_EQ(query(*db, "SELECT day FROM runs"), tuning_history_today());
  }
  set_tuning_history_recommendation(*history, 3, false);
  set_tuning_history_recommendation(*history, 6, true);  // replaces
  finish_tuning_history_run(*history, true, {{"bytes", 10}, {"elapsed_ms", 1500}});
  record_tuning_event(*history, "late", {});       // ignored after finishing
  finish_tuning_history_run(*history, false, {});  // once only
  history.reset();

  nlohmann::json record = fixture.run(run);
  EXPECT_EQ(record.at("status"), "success");
  EXPECT_EQ(record.at("build"), "v0.7.0");
  EXPECT_EQ(record.at("selected_workers"), 6);
  EXPECT_EQ(record.at("recommendation_eligible"), true);
  // The summary gains discovery_complete true, the flag from the last recommendation. The finish
  // event's data is exactly the stored summary.
  EXPECT_EQ(record.at("summary"),
            nlohmann::json({{"bytes", 10}, {"discovery_complete", true}, {"elapsed_ms", 1500}}));
  auto events = fixture.events(run);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("kind"), "start");
  EXPECT_EQ(events[0].at("data"), nlohmann::json({{"argv", "x"}}));
  EXPECT_EQ(events[1].at("kind"), "finish");
  // Sequence numbers start at 0 for the start event; finish is 1 because "late" was never
  // recorded.
  EXPECT_EQ(events[1].at("sequence"), 1);
  EXPECT_EQ(events[1].at("data"), record.at("summary"));
}

// With no recommendation, selected_workers is null, the run is not eligible, and the summary is
// stored exactly as given.
TEST(TuningHistoryRun, WithoutARecommendationTheRunIsNotEligible) {
  HistoryFixture fixture;
  auto history = fixture.start();
  const int64_t run = tuning_history_run_id(*history);
  finish_tuning_history_run(*history, true, {{"files", 1}});
  history.reset();
  nlohmann::json record = fixture.run(run);
  EXPECT_EQ(record.at("selected_workers"), nullptr);
  EXPECT_EQ(record.at("recommendation_eligible"), false);
  EXPECT_EQ(record.at("summary"), nlohmann::json({{"files", 1}}));
}

TEST(TuningHistoryRun, BuffersBatchesAndCountsLostEvents) {
  HistoryFixture fixture;
  auto history = fixture.start();
  const int64_t run = tuning_history_run_id(*history);
  const std::string count_sql = "SELECT count(*) FROM events WHERE run=" + std::to_string(run);
  auto db = fixture.open();
  // The 64th unwritten event triggers a write.
  for (int i = 0; i < 63; ++i) record_tuning_event(*history, "e", {{"i", i}});
  // Only the start event is in the table so far. After the 64th event it holds 1 + 64 = 65 rows.
  EXPECT_EQ(query(*db, count_sql), 1);
  record_tuning_event(*history, "e", {{"i", 63}});
  EXPECT_EQ(query(*db, count_sql), 65);

  // With the database locked by another process the buffer fills up; the
  // 4097th unwritten event is dropped but still takes a sequence number.
  ASSERT_OK(db->execute("BEGIN IMMEDIATE;"));
  for (int i = 0; i < 4097; ++i) record_tuning_event(*history, "f", {});
  ASSERT_OK(db->execute("COMMIT;"));
  // After COMMIT, the forced flush writes the 4096 events the buffer kept.
  flush_tuning_history_now(*history);
  set_tuning_history_recommendation(*history, 4, true);
  finish_tuning_history_run(*history, true, {});
  history.reset();
  // Trace: 65 rows, plus the 4096 buffered events, plus finish, gives 4162. The sequences run
  // start 0, e 1..64, f 65..4161, finish 4162 = 65 + 4097. The missing sequence is 4161 = 65 +
  // 4096, the dropped last f.
  EXPECT_EQ(query(*db, count_sql), 65 + 4096 + 1);
  // lost counts the dropped event. A run that lost any event is not eligible, even though its
  // recommendation asked for eligibility.
  EXPECT_EQ(query(*db, "SELECT lost FROM runs WHERE id=" + std::to_string(run)), 1);
  EXPECT_EQ(query(*db, "SELECT eligible FROM runs WHERE id=" + std::to_string(run)), 0);
  EXPECT_EQ(query(*db, "SELECT max(sequence) FROM events WHERE run=" + std::to_string(run)),
            65 + 4097);
  EXPECT_EQ(query(*db, "SELECT count(*) FROM events WHERE run=" + std::to_string(run) +
                           " AND sequence=" + std::to_string(65 + 4096)),
            0);
}

// Releasing without finishing still writes buffered events: start and "one" make two, and the
// status stays incomplete.
TEST(TuningHistoryRun, ReleaseWritesWhatIsBuffered) {
  HistoryFixture fixture;
  auto history = fixture.start();
  const int64_t run = tuning_history_run_id(*history);
  record_tuning_event(*history, "one", {});
  history.reset();
  auto events = fixture.events(run);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(fixture.run(run).at("status"), "incomplete");
}

// stat succeeds for an entry of any kind, so this tests existence only.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(TuningHistoryRun, ARunWithNothingToRecordLeavesNoTrace) {
  HistoryFixture fixture;
  {
    // Only its start and finish: the database is not even created.
    auto history = fixture.start({{"argv", "x"}});
    ASSERT_TRUE(history);
    finish_tuning_history_run(*history, true, {{"files", 0}});
  }
  // A run whose only events are start and finish does not create the database file.
  EXPECT_FALSE(exists(fixture.path()));

  {
    // One event of the copy is something to record: everything buffered
    // since the start is written, in order.
    auto history = fixture.start({{"argv", "y"}});
    record_tuning_event(*history, "sample", {{"n", 1}});
    finish_tuning_history_run(*history, true, {{"files", 2}});
  }
  ASSERT_TRUE(exists(fixture.path()));
  EXPECT_EQ(query(*fixture.open(), "SELECT count(*) FROM runs"), 1);
  // The fresh database gives this run id 1, because the earlier run left nothing behind.
  auto events = fixture.events(1);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("kind"), "start");
  EXPECT_EQ(events[0].at("data"), nlohmann::json({{"argv", "y"}}));
  EXPECT_EQ(events[1].at("kind"), "sample");
  EXPECT_EQ(events[1].at("sequence"), 1);
  EXPECT_EQ(events[2].at("kind"), "finish");
  EXPECT_EQ(fixture.run(1).at("status"), "success");

  // With the history in place, a run with nothing to record adds no row and
  // opens nothing: no journal files appear.
  ASSERT_FALSE(exists(fixture.path() + "-wal"));
  ASSERT_FALSE(exists(fixture.path() + "-shm"));
  {
    auto history = fixture.start();
    finish_tuning_history_run(*history, false, {});
    EXPECT_FALSE(exists(fixture.path() + "-wal"));
    EXPECT_FALSE(exists(fixture.path() + "-shm"));
  }
  // Still one row: the third run added nothing.
  EXPECT_EQ(query(*fixture.open(), "SELECT count(*) FROM runs"), 1);
}

// Both ways of failing return a null run instead of an error: the cache is switched off, or the
// size cap is invalid.
TEST(TuningHistoryRun, DisabledOrUnusableHistoryGivesNoRun) {
  {
    ScopedEnv cache("VEZ_TUNING_CACHE", "");
    EXPECT_EQ(start_tuning_history_run(std::chrono::steady_clock::now(), {}), nullptr);
  }
  {
    HistoryFixture fixture;
    ScopedEnv size("VEZ_TUNING_HISTORY_SIZE", "8M");
    EXPECT_EQ(fixture.start(), nullptr);
    struct stat st;
    EXPECT_NE(::stat(fixture.path().c_str(), &st), 0);  // not even created
  }
}

TuningEndpoint remote(std::string text, TuningTransport t = TuningTransport::kSsh) {
  return TuningEndpoint{std::move(text), t};
}

// Transports are stored as names. Endpoints, route, file systems and network are digests, each
// under its own label and keyed by this database's identity key. The route text is
// "source>destination|SourceTransport>DestinationTransport" plus "|network-v1=" and the id. A file
// system is prefixed by its endpoint name, as in "local:fs1", and one not given stays null.
TEST(TuningHistoryRoute, DigestsAndRouteKeys) {
  HistoryFixture fixture;
  auto history = fixture.start();
  TuningRouteContext c = build_tuning_route_context_with(
      *history, TuningEndpoint{}, remote("alice@host:2222", TuningTransport::kEncryptedTcp), "fs1",
      std::nullopt, "inplace=false", std::string(64, 'a'));
  EXPECT_EQ(c.source_transport, "Local");
  EXPECT_EQ(c.destination_transport, "EncryptedTcp");
  EXPECT_EQ(c.source_endpoint, history_identity_digest(*history, "endpoint", "local"));
  EXPECT_EQ(c.destination_endpoint,
            history_identity_digest(*history, "endpoint", "alice@host:2222"));
  EXPECT_EQ(c.route,
            history_identity_digest(
                *history, "route",
                "local>alice@host:2222|Local>EncryptedTcp|network-v1=" + std::string(64, 'a')));
  EXPECT_EQ(c.source_filesystem, history_identity_digest(*history, "filesystem", "local:fs1"));
  EXPECT_EQ(c.destination_filesystem, std::nullopt);
  EXPECT_EQ(c.network, history_identity_digest(*history, "network", std::string(64, 'a')));
  EXPECT_EQ(c.mode, "inplace=false");
  EXPECT_EQ(c.route.size(), 64u);

  // Two local sides: no network part.
  TuningRouteContext local =
      build_tuning_route_context_with(*history, TuningEndpoint{}, TuningEndpoint{}, std::nullopt,
                                      std::nullopt, "m", std::string(64, 'a'));
  EXPECT_EQ(local.route, history_identity_digest(*history, "route", "local>local|Local>Local"));
  EXPECT_EQ(local.network, std::nullopt);

  // dump() lists members in alphabetical order, which is how nlohmann::json orders object keys by
  // default.
  nlohmann::json serialized = serialize_tuning_route_context(local);
  EXPECT_EQ(serialized.dump(),
            "{\"destination_endpoint\":\"" + local.destination_endpoint +
                "\",\"destination_filesystem\":null,\"destination_transport\":\"Local\","
                "\"mode\":\"m\",\"network\":null,\"route\":\"" +
                local.route + "\",\"source_endpoint\":\"" + local.source_endpoint +
                "\",\"source_filesystem\":null,\"source_transport\":\"Local\"}");

  // The context column keeps its member order; the endpoint names are not
  // stored in clear.
  set_tuning_history_route(*history, c);
  const int64_t run = tuning_history_run_id(*history);
  history.reset();
  auto db = fixture.open();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->handle(),
                               "SELECT context, route, source_fs, destination_fs, mode FROM runs "
                               "WHERE id=?1",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(stmt, 1, run);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  std::string context = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  EXPECT_TRUE(context.starts_with("{\"source_endpoint\":\"" + c.source_endpoint +
                                  "\",\"destination_endpoint\""))
      << context;
  EXPECT_TRUE(context.ends_with("\"mode\":\"inplace=false\",\"network\":\"" + *c.network + "\"}"))
      << context;
  EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), c.route);
  // The destination file system was not given, so its column holds NULL.
  EXPECT_EQ(sqlite3_column_type(stmt, 3), SQLITE_NULL);
  sqlite3_finalize(stmt);
  // Searching both the main file and the WAL shows the user name never reaches disk in clear.
  EXPECT_EQ(file_bytes(fixture.path()).find("alice"), std::string::npos);
  EXPECT_EQ(file_bytes(fixture.path() + "-wal").find("alice"), std::string::npos);
}

// Each database has its own identity key, so the same value digests differently in each.
TEST(TuningHistoryRoute, TwoDatabasesDigestDifferently) {
  HistoryFixture one;
  auto a = one.start();
  HistoryFixture two;
  auto b = two.start();
  ASSERT_TRUE(a && b);
  EXPECT_NE(history_identity_digest(*a, "endpoint", "host"),
            history_identity_digest(*b, "endpoint", "host"));
  // Label and value are separated: ("ab", "c") is not ("a", "bc").
  EXPECT_NE(history_identity_digest(*a, "ab", "c"), history_identity_digest(*a, "a", "bc"));
}

// Seeds finished runs with the given route, file systems and workers.
void seed_run(const std::string& path, int64_t id, const TuningRouteContext& c, bool filesystems,
              int64_t workers, const std::string& summary = "{\"discovery_complete\":true}") {
  // Values are pasted into the SQL text, so they must not contain a single quote. With filesystems
  // true, both file-system identities must be set. The insert goes through a separate connection,
  // so the history reads these runs from the file.
  std::string sql =
      "INSERT INTO runs(id,day,updated_day,build,route,mode,source_fs,destination_fs,"
      "status,eligible,workers,summary) VALUES(" +
      std::to_string(id) + ",1,1,'v','" + c.route + "','" + c.mode + "'," +
      (filesystems ? "'" + *c.source_filesystem + "','" + *c.destination_filesystem + "'"
                   : std::string("NULL,NULL")) +
      ",'success',1," + std::to_string(workers) + ",'" + summary + "')";
  exec_sql(path, sql);
}

TEST(TuningHistoryRoute, StartingWorkersPreferTheFileSystemMatch) {
  HistoryFixture fixture;
  auto history = fixture.start();
  TuningRouteContext c = build_tuning_route_context_with(*history, TuningEndpoint{}, remote("h"),
                                                         "s", "d", "mode", std::nullopt);
  // An empty history gives no hint.
  EXPECT_EQ(tuning_history_starting_workers(*history, c, true), std::nullopt);

  seed_run(fixture.path(), 100, c, true, 7);
  seed_run(fixture.path(), 101, c, false, 5);  // newer, route only
  // The file-system match wins even though run 101 is newer. refine is true because the seeded
  // summary has discovery_complete true.
  auto hint = tuning_history_starting_workers(*history, c, true);
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->matched, "filesystems");
  EXPECT_EQ(hint->run, 100);
  EXPECT_EQ(hint->workers, 7u);
  EXPECT_TRUE(hint->refine);
  // The start event lists the hint's members in alphabetical key order.
  EXPECT_EQ(tuning_start_event_json(*hint).dump(),
            "{\"matched\":\"filesystems\",\"refine\":true,\"run\":100,\"workers\":7}");

  // Without both file-system identities only the route rule applies, and
  // only when a side is remote.
  TuningRouteContext route_only = c;
  route_only.destination_filesystem.reset();
  hint = tuning_history_starting_workers(*history, route_only, true);
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->matched, "route");
  EXPECT_EQ(hint->run, 101);
  EXPECT_FALSE(hint->refine);
  // The last argument decides whether the route rule may apply; with false, a route-only context
  // gets no hint.
  EXPECT_EQ(tuning_history_starting_workers(*history, route_only, false), std::nullopt);

  // A different mode never matches.
  TuningRouteContext other_mode = c;
  other_mode.mode = "other";
  EXPECT_EQ(tuning_history_starting_workers(*history, other_mode, true), std::nullopt);
}

// Remembered counts up to 128 are used. Anything larger, or negative, yields no hint at all rather
// than a clamped count.
TEST(TuningHistoryRoute, DamagedRememberedCountsAreIgnored) {
  const struct {
    int64_t workers;
    std::optional<uint32_t> want;
  } cases[] = {{128, 128},
               {129, std::nullopt},
               {4294967295, std::nullopt},
               {4294967296, std::nullopt},
               {-1, std::nullopt}};
  for (const auto& k : cases) {
    HistoryFixture fixture;
    auto history = fixture.start();
    TuningRouteContext c = build_tuning_route_context_with(*history, TuningEndpoint{}, remote("h"),
                                                           "s", "d", "mode", std::nullopt);
    seed_run(fixture.path(), 100, c, true, k.workers);
    auto hint = tuning_history_starting_workers(*history, c, true);
    if (k.want) {
      ASSERT_TRUE(hint) << k.workers;
      EXPECT_EQ(hint->workers, *k.want);
    } else {
      EXPECT_EQ(hint, std::nullopt) << k.workers;
    }
  }
}

// refine is true only when the stored summary parses and discovery_complete is exactly the boolean
// true. A false, a 1, a missing key or unparsable text all give false, yet a hint is still
// returned.
TEST(TuningHistoryRoute, RefineReadsTheStoredSummary) {
  const struct {
    const char* summary;
    bool refine;
  } cases[] = {{"{\"discovery_complete\":false}", false},
               {"{\"discovery_complete\":1}", false},
               {"not json", false},
               {"{}", false},
               {"{\"discovery_complete\":true,\"x\":1}", true}};
  for (const auto& k : cases) {
    HistoryFixture fixture;
    auto history = fixture.start();
    TuningRouteContext c = build_tuning_route_context_with(*history, TuningEndpoint{}, remote("h"),
                                                           "s", "d", "mode", std::nullopt);
    seed_run(fixture.path(), 100, c, true, 3, k.summary);
    auto hint = tuning_history_starting_workers(*history, c, true);
    ASSERT_TRUE(hint) << k.summary;
    EXPECT_EQ(hint->refine, k.refine) << k.summary;
  }
}

// One TCP preflight is recorded as a single event. Endpoint and candidate addresses are stored
// only as digests, a reported speed of 0 comes out as null while 1000 is kept, and each candidate
// records where it came from.
TEST(TuningHistoryRun, EndpointEvents) {
  HistoryFixture fixture;
  auto history = fixture.start();
  const int64_t run = tuning_history_run_id(*history);
  TuningTcpPreflight preflight;
  preflight.encrypted = true;
  preflight.candidates.push_back({"127.0.0.1:47600", true, 0, std::nullopt, true});
  preflight.candidates.push_back({"[fd00::2]:47600", false, 1000, false, false});
  record_tuning_endpoint_event(*history, "destination", "bob@127.0.0.1", preflight);
  // The address digest covers the endpoint, a NUL byte and then the candidate address. push_back
  // is needed because appending a C string stops at the NUL.
  std::string address = "bob@127.0.0.1";
  address.push_back('\0');
  address += "127.0.0.1:47600";
  const std::string first = history_identity_digest(*history, "tcp_address", address);
  const std::string endpoint = history_identity_digest(*history, "endpoint", "bob@127.0.0.1");
  history.reset();
  auto events = fixture.data_of(run, "tcp_preflight");
  ASSERT_EQ(events.size(), 1u);
  const nlohmann::json& e = events[0];
  EXPECT_EQ(e.at("role"), "destination");
  EXPECT_EQ(e.at("endpoint"), endpoint);
  EXPECT_EQ(e.at("encrypted"), true);
  // The preflight set no congestion control, so the event records null.
  EXPECT_EQ(e.at("congestion_control"), nullptr);
  ASSERT_EQ(e.at("candidates").size(), 2u);
  EXPECT_EQ(e.at("candidates")[0], nlohmann::json({{"address", first},
                                                   {"reachable", nullptr},
                                                   {"reported_speed_mbps", nullptr},
                                                   {"selected", true},
                                                   {"source", "ssh_target"}}));
  EXPECT_EQ(e.at("candidates")[1].at("reported_speed_mbps"), 1000);
  EXPECT_EQ(e.at("candidates")[1].at("reachable"), false);
  EXPECT_EQ(e.at("candidates")[1].at("source"), "remote_interface");
  // Both files are searched, so clear text written to the WAL but not yet checkpointed would also
  // be caught.
  const std::string bytes = file_bytes(fixture.path()) + file_bytes(fixture.path() + "-wal");
  EXPECT_EQ(bytes.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(bytes.find("bob"), std::string::npos);
}

}  // namespace
}  // namespace vez
