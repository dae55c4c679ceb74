#pragma once

// HistoryError: the error of every history operation, and the SQLite layer's error it wraps.

#include <gm-json/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace glimmary::history::store {

// An error of the SQLite layer: the result code (0 for failures found while converting a
// column) and the text to show.
struct SqliteError {
  int code = 0;
  std::string message;
  std::string display() const { return message; }
  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

// The text of an I/O error, as the operating system gives it.
struct IoError {
  std::error_code code;
  std::string display() const { return code.message(); }
  friend bool operator==(const IoError&, const IoError&) = default;
};

class HistoryError {
 public:
  struct InvalidEntry {
    std::string_view reason;  // always a literal of this subsystem
    friend bool operator==(const InvalidEntry&, const InvalidEntry&) = default;
  };
  struct UnsupportedSchemaVersion {
    std::int64_t expected = 0;
    std::int64_t found = 0;
    friend bool operator==(const UnsupportedSchemaVersion&,
                           const UnsupportedSchemaVersion&) = default;
  };
  using Payload =
      std::variant<SqliteError, IoError, gm_json::Error, InvalidEntry, UnsupportedSchemaVersion>;
  enum class Kind { Sqlite, Io, Json, InvalidEntry, UnsupportedSchemaVersion };

  HistoryError(SqliteError e) : payload_(std::move(e)) {}
  HistoryError(IoError e) : payload_(std::move(e)) {}
  HistoryError(gm_json::Error e) : payload_(std::move(e)) {}
  HistoryError(InvalidEntry e) : payload_(e) {}
  HistoryError(UnsupportedSchemaVersion e) : payload_(e) {}

  static HistoryError io(std::error_code code) { return IoError{code}; }
  // `reason` must be a literal: the reasons are fixed texts.
  template <std::size_t N>
  static HistoryError invalid_entry(const char (&reason)[N]) {
    return InvalidEntry{std::string_view(reason, N - 1)};
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  // The reason of an InvalidEntry, else nothing.
  std::optional<std::string_view> reason() const;

  // "SQLite error: {}", "IO error: {}", "JSON error: {}", "invalid history entry: {}",
  // "unsupported history schema version {found}; expected {expected}".
  std::string display() const;
  // The wrapped error's text for the first three variants; the others have no cause.
  std::optional<std::string> cause() const;
  // The variant and its payload, e.g. InvalidEntry { reason: "monitor name" }.
  std::string debug() const;

  friend bool operator==(const HistoryError&, const HistoryError&) = default;

 private:
  Payload payload_;
};

}  // namespace glimmary::history::store
