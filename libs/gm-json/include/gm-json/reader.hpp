#pragma once

// The streaming JSON reader: a strict pull parser over UTF-8 text.
//
// It sees every key (so records catch duplicates), keeps number lexemes, knows the line and
// column of every error and limits nesting depth. Record readers (record.hpp) are built on it;
// a custom field codec uses it directly:
//
//   std::expected<std::int64_t, gm_json::Error> read_kind(gm_json::Reader& r) {
//     auto v = r.read_integer<std::int64_t>();
//     if (!v) return std::unexpected(v.error());
//     if (*v < 0 || *v > 4)  // no position: the enclosing record adds it
//       return std::unexpected(gm_json::Error::custom(fmt::format("invalid form kind {}", *v)));
//     return *v;
//   }
//
// Grammar: RFC 8259 strict. White space is space, tab, line feed and carriage return; no
// byte-order mark, comments, trailing commas, NaN or leading zeros. Strings must be valid UTF-8
// and \u escapes must pair surrogates.
//
// Error texts (each followed by " at line L column C" in display()):
//   EOF while parsing a value | EOF while parsing a list | EOF while parsing an object |
//   EOF while parsing a string | expected value | expected ident | expected `:` |
//   expected `,` or `]` | expected `,` or `}` | key must be a string | trailing comma |
//   trailing characters | invalid number | number out of range | invalid escape |
//   invalid unicode code point | lone leading surrogate in hex escape |
//   control character (\u0000-\u001F) found while parsing a string | recursion limit exceeded

#include <gm-json/error.hpp>
#include <gm-json/value.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gm_json {

struct ReadOptions {
  // Arrays and objects nested deeper than this fail with "recursion limit exceeded".
  std::size_t max_depth = 127;
};

enum class ValueKind { Null, Boolean, Number, String, Array, Object };

// The conventional name of an integer type in messages: "u8", "i64", ...
template <std::integral I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::numeric_limits<I>::is_signed;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// The reader views the text; keep it alive while reading.
class Reader {
 public:
  explicit Reader(std::string_view text, ReadOptions options = {});

  // --- looking ahead (white space is skipped, nothing else consumed)
  // The kind of the value that starts next: "EOF while parsing a value" / "expected value".
  std::expected<ValueKind, Error> peek_value();

  // --- scalars; each failure carries its position
  // `expected` names the wanted type in "invalid type" texts.
  std::expected<std::string, Error> read_string(std::string_view expected = "a string");
  std::expected<bool, Error> read_bool(std::string_view expected = "a boolean");
  std::expected<Number, Error> read_number(std::string_view expected = "a number");
  std::expected<double, Error> read_double(std::string_view expected = "f64");
  // Integers: a fraction or exponent is "invalid type: floating point `1.0`, expected i64", an
  // integer outside the type "invalid value: integer `256`, expected u8".
  // Integers within [min, max]; outside it "invalid value: integer `N`, expected {expected}".
  std::expected<std::uint64_t, Error> read_unsigned(std::uint64_t min, std::uint64_t max,
                                                    std::string_view expected);
  std::expected<std::int64_t, Error> read_signed(std::int64_t min, std::int64_t max,
                                                 std::string_view expected);
  template <std::integral I>
  requires(!std::same_as<I, bool>) std::expected<I, Error> read_integer(
      std::string_view expected = integer_name<I>()) {
    if constexpr (std::numeric_limits<I>::is_signed) {
      auto v = read_signed(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), expected);
      if (!v) return std::unexpected(v.error());
      return static_cast<I>(*v);
    } else {
      auto v = read_unsigned(0, std::numeric_limits<I>::max(), expected);
      if (!v) return std::unexpected(v.error());
      return static_cast<I>(*v);
    }
  }
  // Consumes a null and returns true; returns false (consuming nothing) when another value is next.
  std::expected<bool, Error> read_null();
  // Reads and checks one whole value of any kind; returns its text.
  std::expected<std::string_view, Error> skip_value();
  std::expected<Value, Error> read_value();

  // --- containers
  // begin_*: the caller has seen the bracket with peek_value(); the depth limit is checked here.
  std::expected<void, Error> begin_object();
  // The next key (its closing quote consumed), or nullopt at the closing brace (not consumed).
  std::expected<std::optional<std::string>, Error> next_key();
  std::expected<void, Error> expect_colon();  // between a key and its value
  std::expected<void, Error> end_object();    // consumes the closing brace
  std::expected<void, Error> begin_array();
  // Whether another element follows (its comma consumed); false at the closing bracket.
  std::expected<bool, Error> next_element();
  std::expected<void, Error> end_array();  // extra elements: "trailing characters"

  // --- errors
  // "invalid type: {found}, expected {expected}", where a scalar is read to describe it.
  Error invalid_type(std::string_view expected);
  // Gives a position-less error the position of its enclosing object or array, as the message
  // conventions do: after white space and, when next, the closing bracket (in an array also
  // after a separating comma). Errors that already have a position are returned unchanged.
  Error fix_in_object(Error error);
  Error fix_in_array(Error error);
  // The position after the last consumed byte.
  Position position() const;
  Error error_here(std::string message) const { return Error(std::move(message), position()); }

  // Only white space may follow the value: "trailing characters".
  std::expected<void, Error> finish();

  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  Position position_of(std::size_t index) const;
  Error error_at(std::string message, std::size_t index) const;
  Error peek_error(std::string message) const;  // position including the next byte
  std::expected<void, Error> enter();
  std::expected<void, Error> parse_ident(std::string_view rest);
  std::expected<std::string, Error> parse_string_body();  // after the opening quote
  std::expected<std::string_view, Error> scan_number();   // at '-' or a digit

  std::string_view text_;
  std::size_t pos_ = 0;
  ReadOptions options_;
  std::vector<bool> first_;  // one per open container: no element/member seen yet
};

// The whole text as one generic value, only white space after it.
std::expected<Value, Error> parse_value(std::string_view text, ReadOptions options = {});

}  // namespace gm_json
