// A prepared SQLite statement owned by one object, for the tuning history's
// own .cpp files (the only place that sees sqlite3.h). Column readers check
// the stored type: a column holding another type fails with
// "invalid column type {found} at index {i}, name {name}".
//
// Threads: as its connection (one thread at a time).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez {

// The error of the connection's last failure: "{sqlite message}", kind
// kTimedOut for SQLITE_BUSY/SQLITE_LOCKED.
Error sqlite_error(sqlite3* db, int code);

class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Status bind(int index, int64_t value);
  Status bind(int index, std::string_view text);
  Status bind_blob(int index, const void* data, size_t size);
  Status bind_null(int index);
  Status bind(int index, const std::optional<std::string>& text);

  // True when a row is available, false when the statement is done.
  Result<bool> step();
  // Steps to completion, expecting no rows.
  Status run();
  Status reset();

  Result<int64_t> column_int64(int index) const;
  Result<std::optional<int64_t>> column_optional_int64(int index) const;
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::vector<unsigned char>> column_blob(int index) const;
  bool column_is_null(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error type_error(int index) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Runs `sql` (one statement) and returns its first column of the first
// row as an integer.
Result<int64_t> query_int64(sqlite3* db, std::string_view sql);

}  // namespace vez
