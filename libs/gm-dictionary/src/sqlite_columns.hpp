/*
 * Reads text columns from the current row of a SQLite statement. column_text checks the storage
 * class, copies the bytes and then checks their encoding; either failure comes back as an
 * SQLITE_MISMATCH error giving the column's index and name.
 */
#pragma once

// Storage-class checks for values read from pack databases: a pack is outside input, so a column
// of the wrong class is an error, never a silent conversion.

#include "gm-dictionary/pack_error.hpp"

#include <sqlite3.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>

namespace gm_dictionary {

inline std::string_view sqlite_type_name(int type) {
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

inline SqliteError column_type_error(sqlite3_stmt* stmt, int index) {
  const char* name = sqlite3_column_name(stmt, index);
  return SqliteError{
      SQLITE_MISMATCH,
      fmt::format("Invalid column type {} at index: {}, name: {}",
                  sqlite_type_name(sqlite3_column_type(stmt, index)), index, name ? name : "")};
}

inline bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT advances i past the sequence and sets c negative when it is ill-formed; empty text
    // passes.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// A TEXT column holding valid UTF-8.
inline std::expected<std::string, DictionaryPackError> column_text(sqlite3_stmt* stmt, int index) {
  // This must come before sqlite3_column_text, which would itself convert an integer 5 to "5".
  if (sqlite3_column_type(stmt, index) != SQLITE_TEXT) {
    return std::unexpected(column_type_error(stmt, index));
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  // Copied because SQLite's buffer does not outlast the next step. The explicit length keeps
  // embedded NUL bytes.
  std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
  if (!valid_utf8(text)) {
    const char* name = sqlite3_column_name(stmt, index);
    return std::unexpected(SqliteError{
        SQLITE_MISMATCH,
        fmt::format("Invalid UTF-8 text at index: {}, name: {}", index, name ? name : "")});
  }
  return text;
}

}  // namespace gm_dictionary
