#include "gm-dictionary/pack.hpp"

#include "gm-dictionary/search_key.hpp"
#include "sqlite_columns.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

namespace gm_dictionary {
namespace {

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

bool unicode_blank(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

std::expected<std::int64_t, DictionaryPackError> column_integer(sqlite3_stmt* stmt, int index) {
  if (sqlite3_column_type(stmt, index) != SQLITE_INTEGER) {
    return std::unexpected(column_type_error(stmt, index));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt, index));
}

// Prepares a one-use statement (not cached).
std::expected<void, DictionaryPackError> prepare(sqlite3* db, std::string_view sql,
                                                 Statement& out) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &out.stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

std::expected<void, DictionaryPackError> bind_text(sqlite3* db, sqlite3_stmt* stmt, int index,
                                                   std::string_view text) {
  int rc =
      sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

// Steps once; true with a row, false at the end.
std::expected<bool, DictionaryPackError> step(sqlite3* db, sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db, rc));
}

std::expected<void, DictionaryPackError> exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

// A signed 64-bit base-10 integer: an optional sign, then digits only.
std::optional<std::int64_t> parse_base10(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse with the sign attached so that the minimum value does not overflow.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

DictionaryPackError invalid_metadata(std::string field, std::string reason) {
  return DictionaryPackError::InvalidMetadata{std::move(field), std::move(reason)};
}

DictionaryPackError missing_schema(std::string kind, std::string name) {
  return DictionaryPackError::MissingSchemaObject{std::move(kind), std::move(name)};
}

}  // namespace

SqliteError sqlite_error(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqliteError{code, message ? message : sqlite3_errstr(code)};
}

DictionaryPack::DictionaryPack(DictionaryPack&& other) noexcept {
  *this = std::move(other);
}

DictionaryPack& DictionaryPack::operator=(DictionaryPack&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    meta_ = std::move(other.meta_);
    source_language_ = other.source_language_;
    statements_ = std::move(other.statements_);
    other.statements_.clear();
  }
  return *this;
}

DictionaryPack::~DictionaryPack() {
  close();
}

void DictionaryPack::close() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::expected<DictionaryPack, DictionaryPackError> DictionaryPack::open(
    const std::filesystem::path& path) {
  const std::string& name = path.native();
  // The path's bytes go to SQLite as they are (a folder name need not be UTF-8); only a NUL,
  // which would cut the name short, cannot be given.
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, "pack path holds a NUL character"});
  }
  DictionaryPack pack;
  // Read-only, no URI interpretation: a missing file is an error and nothing is ever created.
  int rc = sqlite3_open_v2(name.c_str(), &pack.db_, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError error = sqlite_error(pack.db_, rc);
    return std::unexpected(error);
  }
  sqlite3* db = pack.db_;
  // The file is not trusted: no schema-defined functions or virtual tables, no writable schema.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);

  if (auto r = exec(db, "PRAGMA query_only = ON;"); !r) return std::unexpected(r.error());
  // One read transaction for all the checks: one shared lock and one view of the file.
  if (auto r = exec(db, "BEGIN"); !r) return std::unexpected(r.error());

  static constexpr std::array<const char*, 3> kTables = {"meta", "entries", "forms"};
  for (const char* table : kTables) {
    Statement s;
    if (auto r = prepare(
            db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2)", s);
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = bind_text(db, s.stmt, 1, "table"); !r) return std::unexpected(r.error());
    if (auto r = bind_text(db, s.stmt, 2, table); !r) return std::unexpected(r.error());
    auto row = step(db, s.stmt);
    if (!row) return std::unexpected(row.error());
    auto exists =
        *row ? column_integer(s.stmt, 0) : std::expected<std::int64_t, DictionaryPackError>(0);
    if (!exists) return std::unexpected(exists.error());
    if (*exists == 0) return std::unexpected(missing_schema("table", table));
  }

  static const std::array<std::pair<const char*, std::vector<const char*>>, 3> kColumns = {{
      {"meta", {"key", "value"}},
      {"entries", {"entry_id", "headword", "article_json", "rank"}},
      {"forms", {"search_key", "tier", "priority", "entry_id", "variant_id", "kind"}},
  }};
  for (const auto& [table, required] : kColumns) {
    Statement s;
    if (auto r = prepare(db, "SELECT name FROM pragma_table_info(?1)", s); !r)
      return std::unexpected(r.error());
    if (auto r = bind_text(db, s.stmt, 1, table); !r) return std::unexpected(r.error());
    std::vector<std::string> names;
    for (;;) {
      auto row = step(db, s.stmt);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto column = column_text(s.stmt, 0);
      if (!column) return std::unexpected(column.error());
      names.push_back(std::move(*column));
    }
    for (const char* column : required) {
      if (std::find(names.begin(), names.end(), column) == names.end()) {
        return std::unexpected(missing_schema("column", fmt::format("{}.{}", table, column)));
      }
    }
  }

  {
    Statement s;
    if (auto r =
            prepare(db, "SELECT name FROM pragma_table_info('forms') WHERE pk > 0 ORDER BY pk", s);
        !r) {
      return std::unexpected(r.error());
    }
    std::vector<std::string> key;
    for (;;) {
      auto row = step(db, s.stmt);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto column = column_text(s.stmt, 0);
      if (!column) return std::unexpected(column.error());
      key.push_back(std::move(*column));
    }
    const std::vector<std::string> expected = {"search_key", "tier",       "priority",
                                               "entry_id",   "variant_id", "kind"};
    if (key != expected) return std::unexpected(missing_schema("primary key contract", "forms"));
  }

  std::map<std::string, std::string, std::less<>> values;
  {
    Statement s;
    if (auto r = prepare(db, "SELECT key, value FROM meta", s); !r)
      return std::unexpected(r.error());
    for (;;) {
      auto row = step(db, s.stmt);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto key = column_text(s.stmt, 0);
      if (!key) return std::unexpected(key.error());
      auto value = column_text(s.stmt, 1);
      if (!value) return std::unexpected(value.error());
      values[std::move(*key)] = std::move(*value);
    }
  }

  auto text_of = [&](std::string_view key) -> std::expected<std::string, DictionaryPackError> {
    auto it = values.find(key);
    if (it == values.end()) {
      return std::unexpected(DictionaryPackError::MissingMetadataKey{std::string(key)});
    }
    return it->second;
  };
  auto integer_of = [&](std::string_view key) -> std::expected<std::int64_t, DictionaryPackError> {
    auto text = text_of(key);
    if (!text) return std::unexpected(text.error());
    auto value = parse_base10(*text);
    if (!value)
      return std::unexpected(
          invalid_metadata(fmt::format("meta.{}", key), "must be a base-10 integer"));
    return *value;
  };

  DictionaryPackMeta meta;
  {
    auto format_version = integer_of("format_version");
    if (!format_version) return std::unexpected(format_version.error());
    meta.format_version = *format_version;
    for (auto [key, target] : {std::pair{"id", &meta.id}, std::pair{"title", &meta.title},
                               std::pair{"source_language", &meta.source_language},
                               std::pair{"target_language", &meta.target_language}}) {
      auto text = text_of(key);
      if (!text) return std::unexpected(text.error());
      *target = std::move(*text);
    }
    auto entry_count = integer_of("entry_count");
    if (!entry_count) return std::unexpected(entry_count.error());
    meta.entry_count = *entry_count;
    auto contract = integer_of("normalization_contract_version");
    if (!contract) return std::unexpected(contract.error());
    meta.normalization_contract_version = *contract;
  }

  if (meta.format_version != kPackFormatVersion) {
    return std::unexpected(
        DictionaryPackError::UnsupportedFormatVersion{meta.format_version, kPackFormatVersion});
  }
  if (meta.normalization_contract_version != kNormalizationContractVersion) {
    return std::unexpected(DictionaryPackError::UnsupportedNormalizationContractVersion{
        meta.normalization_contract_version, kNormalizationContractVersion});
  }
  for (auto [field, value] : {std::pair{"meta.id", &meta.id}, std::pair{"meta.title", &meta.title},
                              std::pair{"meta.source_language", &meta.source_language},
                              std::pair{"meta.target_language", &meta.target_language}}) {
    if (unicode_blank(*value)) return std::unexpected(invalid_metadata(field, "must not be empty"));
  }
  if (!std::all_of(meta.id.begin(), meta.id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
      })) {
    return std::unexpected(
        invalid_metadata("meta.id", "must contain only ASCII letters, numbers, '-' or '_'"));
  }
  if (meta.entry_count < 0)
    return std::unexpected(invalid_metadata("meta.entry_count", "must not be negative"));
  auto source = SupportedLanguage::parse(meta.source_language);
  if (!source)
    return std::unexpected(
        invalid_metadata("meta.source_language", "must be a supported language code"));
  if (!SupportedLanguage::parse(meta.target_language)) {
    return std::unexpected(
        invalid_metadata("meta.target_language", "must be a supported language code"));
  }

  if (auto r = exec(db, "COMMIT"); !r) return std::unexpected(r.error());
  pack.meta_ = std::move(meta);
  pack.source_language_ = *source;
  return pack;
}

std::expected<StatementHandle, DictionaryPackError> DictionaryPack::cached_statement(
    std::string_view sql) {
  auto it = std::find_if(statements_.begin(), statements_.end(),
                         [&](const auto& e) { return e.first == sql; });
  if (it != statements_.end()) {
    statements_.splice(statements_.begin(), statements_, it);
    sqlite3_stmt* stmt = statements_.front().second;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db_, rc));
  }
  if (statements_.size() >= kStatementCacheSize) {
    sqlite3_finalize(statements_.back().second);
    statements_.pop_back();
  }
  statements_.emplace_front(std::string(sql), stmt);
  return stmt;
}

std::expected<void, DictionaryPackError> DictionaryPack::begin_read() {
  return exec(db_, "BEGIN");
}

std::expected<void, DictionaryPackError> DictionaryPack::end_read() {
  return exec(db_, "COMMIT");
}

std::expected<bool, DictionaryPackError> DictionaryPack::has_search_key(std::string_view key) {
  auto stmt = cached_statement("SELECT 1 FROM forms WHERE search_key = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = bind_text(db_, *stmt, 1, key); !r) return std::unexpected(r.error());
  auto row = step(db_, *stmt);
  sqlite3_reset(*stmt);
  return row;
}

}  // namespace gm_dictionary
