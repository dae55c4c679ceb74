/*
 * Turns a history error's payload into text: a full message, the wrapped error alone, or the
 * variant with its fields spelled out. Those three switch on kind(), which is the variant's index
 * cast to Kind, so Kind must keep the order of Payload's alternatives.
 */
#include "history/store_error.hpp"

#include <fmt/format.h>

namespace glimmary::history::store {

std::optional<std::string_view> HistoryError::reason() const {
  // The view points to a literal, so it stays valid after the error is gone.
  if (const auto* invalid = std::get_if<InvalidEntry>(&payload_)) return invalid->reason;
  return std::nullopt;
}

std::string HistoryError::display() const {
  switch (kind()) {
    case Kind::Sqlite:
      return fmt::format("SQLite error: {}", std::get<SqliteError>(payload_).display());
    case Kind::Io:
      return fmt::format("IO error: {}", std::get<IoError>(payload_).display());
    case Kind::Json:
      return fmt::format("JSON error: {}", std::get<gm_json::Error>(payload_).display());
    case Kind::InvalidEntry:
      return fmt::format("invalid history entry: {}", std::get<InvalidEntry>(payload_).reason);
    case Kind::UnsupportedSchemaVersion: {
      const auto& v = std::get<UnsupportedSchemaVersion>(payload_);
      // Found comes before expected here, the reverse of debug(): version 4 reads "unsupported
      // history schema version 4; expected 5".
      return fmt::format("unsupported history schema version {}; expected {}", v.found, v.expected);
    }
  }
  return {};
}

std::optional<std::string> HistoryError::cause() const {
  switch (kind()) {
    case Kind::Sqlite:
      return std::get<SqliteError>(payload_).display();
    case Kind::Io:
      return std::get<IoError>(payload_).display();
    case Kind::Json:
      return std::get<gm_json::Error>(payload_).display();
    // InvalidEntry and UnsupportedSchemaVersion wrap no other error, so there is no cause to give.
    default:
      return std::nullopt;
  }
}

std::string HistoryError::debug() const {
  switch (kind()) {
    case Kind::Sqlite: {
      const auto& e = std::get<SqliteError>(payload_);
      // {:?} quotes and escapes the text; display() leaves the code out. Code 5 with "database is
      // locked" gives Sqlite(5: "database is locked").
      return fmt::format("Sqlite({}: {:?})", e.code, e.message);
    }
    case Kind::Io:
      return fmt::format("Io({:?})", std::get<IoError>(payload_).display());
    case Kind::Json:
      return fmt::format("Json({:?})", std::get<gm_json::Error>(payload_).display());
    case Kind::InvalidEntry:
      return fmt::format("InvalidEntry {{ reason: {:?} }}",
                         std::get<InvalidEntry>(payload_).reason);
    case Kind::UnsupportedSchemaVersion: {
      const auto& v = std::get<UnsupportedSchemaVersion>(payload_);
      return fmt::format("UnsupportedSchemaVersion {{ expected: {}, found: {} }}", v.expected,
                         v.found);
    }
  }
  return {};
}

}  // namespace glimmary::history::store
