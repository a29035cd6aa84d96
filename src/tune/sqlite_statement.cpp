/*
 * Wraps SQLite's C interface for the tuning history: failures become Error values, a Statement
 * owns one prepared statement, and the column readers reject any stored type other than the one
 * asked for. A caller prepares a statement, binds its parameters, steps it until done, and may
 * reset it to reuse it with new bindings. It reads columns only while step has just reported a
 * row. query_int64 combines these steps for single-value queries.
 */
#include "tune/sqlite_statement.h"

#include <fmt/format.h>

namespace vez {
namespace {

// Maps a column's storage class to the name used in type errors; anything not matched, including
// SQLITE_NULL, reads as "Null".
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Error sqlite_error(sqlite3* db, int code) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // The low byte is the primary result code, so extended codes count too. For example,
  // SQLITE_BUSY_SNAPSHOT (517) gives 517 & 0xff = 5, which is SQLITE_BUSY and so kTimedOut. A
  // caller can then treat lock contention as a timeout rather than a hard failure.
  int primary = code & 0xff;
  ErrorKind kind = (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ? ErrorKind::kTimedOut
                                                                        : ErrorKind::kOther;
  return Error(std::move(message), kind);
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length means the SQL needs no terminating NUL. Only the first statement in it is
  // compiled, because the tail pointer is discarded.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // On failure the statement pointer is left null or partial; finalizing it either way means
    // nothing leaks.
    sqlite3_finalize(stmt);
    return fail(sqlite_error(db, rc));
  }
  return Statement(db, stmt);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Status Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Status Statement::bind_blob(int index, const void* data, size_t size) {
  int rc = sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Status Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Status Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any result other than a row or completion, busy included, ends the step with the connection's
  // error.
  return fail(sqlite_error(db_, rc));
}

Status Statement::run() {
  for (;;) {
    VEZ_TRY(bool row, step());
    if (!row) return {};
  }
}

Status Statement::reset() {
  // sqlite3_reset reports the error of the last failed step, so an earlier failure can show up
  // here. The bindings are cleared to NULL even then, so stale values never carry into the next
  // use.
  int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Error Statement::type_error(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return Error(fmt::format("invalid column type {} at index {}, name {}",
                           type_name(sqlite3_column_type(stmt_, index)), index,
                           name != nullptr ? name : "?"));
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

Result<int64_t> Statement::column_int64(int index) const {
  // No coercion happens: an integer stored as text fails here instead of being converted.
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return fail(type_error(index));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<int64_t>> Statement::column_optional_int64(int index) const {
  if (column_is_null(index)) return std::optional<int64_t>();
  VEZ_TRY(int64_t v, column_int64(index));
  return std::optional<int64_t>(v);
}

Result<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail(type_error(index));
  // The text pointer is fetched before the byte count, the order SQLite requires so that the count
  // matches the returned text. Column indexes start at 0.
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::optional<std::string>();
  VEZ_TRY(std::string v, column_text(index));
  return std::optional<std::string>(std::move(v));
}

Result<std::vector<unsigned char>> Statement::column_blob(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return fail(type_error(index));
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  // A zero-length blob gives an empty vector.
  return std::vector<unsigned char>(data, data + size);
}

Result<int64_t> query_int64(sqlite3* db, std::string_view sql) {
  VEZ_TRY(Statement stmt, Statement::prepare(db, sql));
  VEZ_TRY(bool row, stmt.step());
  // Only the first row is read. A NULL value in that row fails through the type check in
  // column_int64.
  if (!row) return fail("query returned no rows");
  return stmt.column_int64(0);
}

}  // namespace vez
