#pragma once

// A thin RAII layer over the SQLite C API for the history store: prepared statements with
// bound parameters, finalised when they go out of scope, and SQLite errors as values.

#include "history/store_error.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::history::store {

// The connection's last error as a SqliteError.
SqliteError sqlite_error(sqlite3* db, int code);

class Statement {
 public:
  static std::expected<Statement, SqliteError> prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Parameters count from 1.
  std::expected<void, SqliteError> bind(int index, std::int64_t value);
  std::expected<void, SqliteError> bind(int index, double value);
  std::expected<void, SqliteError> bind(int index, std::string_view value);
  std::expected<void, SqliteError> bind(int index, const std::optional<std::string>& value);

  // True when a row is ready, false when the statement is done.
  std::expected<bool, SqliteError> step();
  // Runs a statement that returns no rows to its end.
  std::expected<void, SqliteError> run();

  sqlite3_stmt* get() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Runs one text of statements without parameters.
std::expected<void, SqliteError> execute_batch(sqlite3* db, const char* sql);

}  // namespace glimmary::history::store
