#pragma once

// The JSON writer: compact or pretty text, members in the order they are given.
//
//   gm_json::Writer w(gm_json::Style::pretty_lf());
//   w.begin_object();
//   w.key("ids"); w.begin_array(); w.string("a"); w.end_array();
//   w.key("n"); w.integer(-5);
//   w.end_object();
//   std::string text = std::move(w).text();   // "{\n  \"ids\": [\n    \"a\"\n  ],\n  \"n\": -5\n}"
//
// Compact: no white space at all. Pretty: two spaces per level, one member or element per line,
// ": " after a key, the opening bracket on its key's line, the closing bracket on its own line,
// empty containers as {} and []; line ends LF or CRLF; no final line end (callers add one).
// Strings: \" and \\ escaped, \b \t \n \f \r, other characters below U+0020 as \u00XX with
// lowercase hex; everything else (the solidus, U+007F, non-ASCII) written as UTF-8.
// Numbers: integers in plain decimal; doubles in the shortest round-trip form, null when not
// finite. Invalid UTF-8 in a string is replaced by U+FFFD per maximal invalid sequence, or, with
// Utf8Policy::Reject, recorded as an error that finish() returns; the writer never throws.

#include <gm-json/error.hpp>
#include <gm-json/value.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gm_json {

enum class Utf8Policy { Replace, Reject };

struct Style {
  bool pretty = false;
  std::string_view line_end = "\n";
  Utf8Policy invalid_utf8 = Utf8Policy::Replace;

  static Style compact() { return {}; }
  static Style pretty_lf() { return {.pretty = true, .line_end = "\n"}; }
  static Style pretty_crlf() { return {.pretty = true, .line_end = "\r\n"}; }
};

// The message of a rejected string.
inline constexpr std::string_view kInvalidUtf8Message = "string contains invalid UTF-8";

class Writer {
 public:
  explicit Writer(Style style = {});

  void null();
  void boolean(bool value);
  template <std::integral I>
  requires(!std::same_as<I, bool>) void integer(I value) {
    if constexpr (std::numeric_limits<I>::is_signed)
      signed_integer(static_cast<std::int64_t>(value));
    else
      unsigned_integer(static_cast<std::uint64_t>(value));
  }
  void signed_integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  void number(const Number& value);  // the lexeme as read
  void string(std::string_view value);
  void value(const Value& value);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  // The text so far; complete once every container is closed.
  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }
  // The text, or the first rejected-UTF-8 error (Utf8Policy::Reject).
  std::expected<std::string, Error> finish() &&;

 private:
  void before_value();
  void newline_indent();
  void begin(char bracket);
  void end(char bracket);
  void append_string(std::string_view value);

  Style style_;
  std::string out_;
  struct Frame {
    bool empty = true;
  };
  std::vector<Frame> frames_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// A string as JSON text, quotes included (the writer's escaping, invalid UTF-8 replaced).
std::string quote(std::string_view value);

// Whether the bytes are valid UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The generic value as JSON text.
std::string to_text(const Value& value, Style style = {});

}  // namespace gm_json
