#pragma once

// Errors of JSON reading and writing, with the standard message texts.
//
// An error is a message and, once known, the position where reading stopped. Primitive reads
// attach the position themselves; errors raised by a record's own checks (a missing field, a
// custom range check) are created without one and get it from the enclosing record, which fixes
// it after looking past white space and a closing bracket, as the message conventions require.
//
//   gm_json::Error::missing_field("c").display()          // "missing field `c`"
//   error.display()                                       // "... at line 1 column 17"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gm_json {

// Line counted from 1; column = number of bytes read on that line.
struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// How a found value is named inside "invalid type" and "invalid value" texts:
// null, boolean `true`, integer `5`, integer `-5`, floating point `1.0`, string "x", sequence, map.
class Unexpected {
 public:
  static Unexpected null();
  static Unexpected boolean(bool value);
  static Unexpected unsigned_integer(std::uint64_t value);
  static Unexpected signed_integer(std::int64_t value);
  static Unexpected floating(double value);
  static Unexpected string(std::string_view value);
  static Unexpected sequence();
  static Unexpected map();
  const std::string& text() const { return text_; }

 private:
  explicit Unexpected(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  // The standard record texts (no position yet).
  static Error custom(std::string message) { return Error(std::move(message)); }
  static Error missing_field(std::string_view name);    // missing field `x`
  static Error duplicate_field(std::string_view name);  // duplicate field `x`
  // unknown field `x`, expected `a` | `a` or `b` | one of `a`, `b`, `c` | there are no fields
  static Error unknown_field(std::string_view name, std::span<const std::string_view> expected);
  // unknown variant `x`, expected ... (same list forms; "there are no variants" when empty)
  static Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
  // invalid length 3, expected struct DictionaryLookup with 4 elements
  static Error invalid_length(std::size_t length, std::string_view expected);
  // invalid type: floating point `1.0`, expected i64
  static Error invalid_type(const Unexpected& found, std::string_view expected);
  // invalid value: integer `256`, expected u8
  static Error invalid_value(const Unexpected& found, std::string_view expected);

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  Error with_position(Position position) const& { return Error(message_, position); }
  Error without_position() const& { return Error(message_); }

  // "{message} at line {line} column {column}", or the message alone when no position is known.
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (empty for an empty list).
std::string one_of(std::span<const std::string_view> names);

// Shortest text that reads back to the same double, in the conventional layout:
// 1.0, 1000.0, 0.001234, 1e300, 1.5e-7. Used in messages and by the writer.
std::string format_double(double value);

}  // namespace gm_json
