/*
 * Turns SQLite result codes into std::expected values. A statement is prepared, its parameters are
 * bound, and step or run then executes it. Error texts come from the connection's last error, so
 * they must be read before another call on that connection replaces them.
 */
#include "history/sqlite.hpp"

namespace glimmary::history::store {

SqliteError sqlite_error(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqliteError{code, message ? message : sqlite3_errstr(code)};
}

std::expected<Statement, SqliteError> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed explicitly, so `sql` need not end in a null byte. Only the first
  // statement in the text is compiled, as the tail pointer is not requested.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db, rc));
  }
  return Statement(db, stmt);
}

namespace {
std::expected<void, SqliteError> check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}
}  // namespace

std::expected<void, SqliteError> Statement::bind(int index, std::int64_t value) {
  return check(db_, sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, SqliteError> Statement::bind(int index, double value) {
  return check(db_, sqlite3_bind_double(stmt_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
// statement runs.
std::expected<void, SqliteError> Statement::bind(int index, std::string_view value) {
  return check(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

std::expected<void, SqliteError> Statement::bind(int index,
                                                 const std::optional<std::string>& value) {
  if (!value) return check(db_, sqlite3_bind_null(stmt_, index));
  return bind(index, std::string_view(*value));
}

std::expected<bool, SqliteError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

// Rows, if there are some, are stepped over and dropped.
std::expected<void, SqliteError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::expected<void, SqliteError> execute_batch(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  SqliteError error{rc, message ? message : sqlite3_errmsg(db)};
  // sqlite3_exec allocates the message and leaves freeing it to the caller; null is allowed here.
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

}  // namespace glimmary::history::store
