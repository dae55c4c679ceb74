/*
 * Reads JSON text front to back with one cursor, pos_, and builds a tree only in read_value. The
 * typed reads look at the next byte after white space and either consume the value or return an
 * error with its position. An object is walked with begin_object, then next_key, expect_colon and
 * a value until next_key gives no key, then end_object; an array likewise with begin_array,
 * next_element and end_array. first_ holds one flag per open container and so serves both the
 * comma rule and the depth limit. An error leaves the cursor where the read stopped.
 */
#include <gm-json/reader.hpp>

#include <algorithm>
#include <cmath>

#include "utf8.hpp"

namespace gm_json {

namespace {

// Also used when the text ends inside null, true, false or a number, or right after a comma.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is not a surrogate; parse_string_body combines or rejects those first.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// The reader keeps a view, not a copy, so the text must outlive it and the views that skip_value
// returns.
Reader::Reader(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

Position Reader::position_of(std::size_t index) const {
  index = std::min(index, text_.size());
  std::string_view before = text_.substr(0, index);
  std::size_t nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  auto lines =
      std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n');
  return Position{static_cast<std::uint64_t>(lines) + 1, index - start_of_line};
}

Position Reader::position() const {
  return position_of(pos_);
}

Error Reader::error_at(std::string message, std::size_t index) const {
  return Error(std::move(message), position_of(index));
}

// For an error about the byte at pos_, which has not been consumed: one is added so that the
// column names that byte. Errors raised after consuming the bad byte use error_at with pos_ and
// get the same column. At the end of the text the index stays at its size.
Error Reader::peek_error(std::string message) const {
  return error_at(std::move(message), std::min(text_.size(), pos_ + 1));
}

// Consumes only white space and judges by the first byte alone: a t reports Boolean even if the
// text goes on as "txt". The read that follows finds such errors.
std::expected<ValueKind, Error> Reader::peek_value() {
  skip_ws();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofValue)));
  switch (text_[pos_]) {
    case 'n':
      return ValueKind::Null;
    case 't':
    case 'f':
      return ValueKind::Boolean;
    case '"':
      return ValueKind::String;
    case '[':
      return ValueKind::Array;
    case '{':
      return ValueKind::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return ValueKind::Number;
      return std::unexpected(peek_error(std::string(kExpectedValue)));
  }
}

// The caller has already consumed the first letter and passes the others. A wrong letter is
// consumed before the error, so the position includes it. What follows the word is not checked: in
// "nullx" the x is left for the next call, and parse_value reports it as trailing characters.
std::expected<void, Error> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return std::unexpected(error_at(std::string(kEofValue), pos_));
    char c = text_[pos_++];
    if (c != expected) return std::unexpected(error_at("expected ident", pos_));
  }
  return {};
}

std::expected<std::string, Error> Reader::parse_string_body() {
  std::string out;
  while (true) {
    // Copy a run of plain bytes at once.
    std::size_t run = pos_;
    while (run < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (at_end()) return std::unexpected(error_at(std::string(kEofString), pos_));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // JSON allows these characters in a string only as escapes, so a raw line break or tab ends
    // the read.
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(
          error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_));
    }
    if (c >= 0x80) {
      int len = detail::utf8_sequence(text_, pos_);
      // Invalid UTF-8 fails the read here; it is not replaced as in debug_quoted. A valid sequence
      // is copied unchanged.
      if (len < 0) return std::unexpected(error_at("invalid unicode code point", pos_ + 1));
      out.append(text_.substr(pos_, static_cast<std::size_t>(len)));
      pos_ += static_cast<std::size_t>(len);
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (at_end()) return std::unexpected(error_at(std::string(kEofString), pos_));
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits, in either case. It runs a second time for the low half of
        // a surrogate pair.
        auto hex4 = [this]() -> std::expected<std::uint32_t, Error> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (at_end()) return std::unexpected(error_at(std::string(kEofString), pos_));
            int h = hex_value(text_[pos_++]);
            if (h < 0) return std::unexpected(error_at("invalid escape", pos_));
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(cp.error());
        std::uint32_t code = *cp;
        // A low surrogate may only come second in a pair, so one found first is an error.
        if (code >= 0xDC00 && code <= 0xDFFF)
          return std::unexpected(error_at("lone leading surrogate in hex escape", pos_));
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return std::unexpected(error_at("lone leading surrogate in hex escape", pos_));
          pos_ += 2;
          auto low = hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF)
            return std::unexpected(error_at("lone leading surrogate in hex escape", pos_));
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, code);
        break;
      }
      default:
        return std::unexpected(error_at("invalid escape", pos_));
    }
  }
}

// Expects pos_ on a minus or a digit, as peek_value has established, because the first byte is
// read without an end check. Checks the JSON grammar only, not the range, and returns a view of
// the number as written. It stops at the first byte that cannot continue the number: "12abc" gives
// 12 and leaves abc to the next call.
std::expected<std::string_view, Error> Reader::scan_number() {
  const std::size_t start = pos_;
  auto need_digit = [this]() -> std::expected<void, Error> {
    if (at_end()) return std::unexpected(peek_error(std::string(kEofValue)));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    return {};
  };
  if (text_[pos_] == '-') ++pos_;
  if (auto d = need_digit(); !d) return std::unexpected(d.error());
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone before any fraction or exponent: 0 and 0.5 pass, 01 does
    // not.
    if (!at_end() && is_digit(text_[pos_]))
      return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    // A point needs a digit after it, and so does an exponent: "1." at the end of the text is an
    // EOF error, "1.x" an invalid number.
    if (auto d = need_digit(); !d) return std::unexpected(d.error());
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto d = need_digit(); !d) return std::unexpected(d.error());
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

// Reads the value that is there so that the message can show it. A syntax error inside that value
// is returned in place of the type mismatch: where a string is expected, "trux" gives "expected
// ident". Arrays and objects are named only by their kind and not entered.
Error Reader::invalid_type(std::string_view expected) {
  skip_ws();
  if (at_end()) return peek_error(std::string(kExpectedValue));
  std::optional<Unexpected> found;
  switch (text_[pos_]) {
    case 'n':
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = Unexpected::null();
      break;
    case 't':
      ++pos_;
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = Unexpected::boolean(true);
      break;
    case 'f':
      ++pos_;
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = Unexpected::boolean(false);
      break;
    case '"': {
      ++pos_;
      auto s = parse_string_body();
      if (!s) return s.error();
      found = Unexpected::string(*s);
      break;
    }
    case '[':
      found = Unexpected::sequence();
      break;
    case '{':
      found = Unexpected::map();
      break;
    default: {
      if (text_[pos_] != '-' && !is_digit(text_[pos_]))
        return peek_error(std::string(kExpectedValue));
      auto lex = scan_number();
      if (!lex) return lex.error();
      Number n{std::string(*lex)};
      switch (n.kind()) {
        case Number::Kind::Unsigned:
          found = Unexpected::unsigned_integer(n.as_unsigned());
          break;
        case Number::Kind::Signed:
          found = Unexpected::signed_integer(n.as_signed());
          break;
        case Number::Kind::Float: {
          double d = n.as_double();
          // An infinite result means the number exceeds the range of a double, which is reported
          // ahead of the wrong type.
          if (std::isinf(d)) return error_at(std::string(kOutOfRange), pos_);
          found = Unexpected::floating(d);
          break;
        }
      }
    }
  }
  // A scalar has been consumed, so the position is at its end: column 4 for true at the start of
  // the text. For a container the cursor is still on the bracket, which gives column 0 there.
  return Error::invalid_type(*found, expected).with_position(position());
}

std::expected<std::string, Error> Reader::read_string(std::string_view expected) {
  auto kind = peek_value();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::String) return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_string_body();
}

std::expected<bool, Error> Reader::read_bool(std::string_view expected) {
  auto kind = peek_value();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Boolean) return std::unexpected(invalid_type(expected));
  // peek_value saw t or f, so this one byte decides the value and parse_ident only confirms the
  // spelling.
  const bool value = text_[pos_++] == 't';
  if (auto r = parse_ident(value ? "rue" : "alse"); !r) return std::unexpected(r.error());
  return value;
}

// Copies the lexeme into the Number, so the result does not depend on the text staying alive and
// keeps its digits as written.
std::expected<Number, Error> Reader::read_number(std::string_view expected) {
  auto kind = peek_value();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Number) return std::unexpected(invalid_type(expected));
  auto lex = scan_number();
  if (!lex) return std::unexpected(lex.error());
  Number n{std::string(*lex)};
  if (n.kind() == Number::Kind::Float && std::isinf(n.as_double()))
    return std::unexpected(error_at(std::string(kOutOfRange), pos_));
  return n;
}

std::expected<double, Error> Reader::read_double(std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  return n->as_double();
}

// Both bounds are inclusive. A negative integer or one out of bounds is an invalid value, while a
// number classed as a float is an invalid type, even when it is whole: -5 reports integer `-5`,
// 2.0 reports floating point `2.0`. The number is already consumed, so positions point to its end.
std::expected<std::uint64_t, Error> Reader::read_unsigned(std::uint64_t min, std::uint64_t max,
                                                          std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind()) {
    case Number::Kind::Unsigned: {
      const std::uint64_t v = n->as_unsigned();
      if (v < min || v > max)
        return std::unexpected(Error::invalid_value(Unexpected::unsigned_integer(v), expected)
                                   .with_position(position()));
      return v;
    }
    case Number::Kind::Signed:
      return std::unexpected(
          Error::invalid_value(Unexpected::signed_integer(n->as_signed()), expected)
              .with_position(position()));
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(Error::invalid_type(Unexpected::floating(n->as_double()), expected)
                             .with_position(position()));
}

std::expected<std::int64_t, Error> Reader::read_signed(std::int64_t min, std::int64_t max,
                                                       std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind()) {
    case Number::Kind::Unsigned: {
      const std::uint64_t v = n->as_unsigned();
      // The signs of max and min are tested before the casts, since a negative bound would wrap:
      // max = -1 would become the largest 64-bit value and let everything through. A min of zero
      // or less needs no test, as v is not negative. Once v <= max holds, the cast to signed below
      // cannot overflow.
      if (max < 0 || v > static_cast<std::uint64_t>(max) ||
          (min > 0 && v < static_cast<std::uint64_t>(min)))
        return std::unexpected(Error::invalid_value(Unexpected::unsigned_integer(v), expected)
                                   .with_position(position()));
      return static_cast<std::int64_t>(v);
    }
    case Number::Kind::Signed: {
      const std::int64_t v = n->as_signed();
      if (v < min || v > max)
        return std::unexpected(Error::invalid_value(Unexpected::signed_integer(v), expected)
                                   .with_position(position()));
      return v;
    }
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(Error::invalid_type(Unexpected::floating(n->as_double()), expected)
                             .with_position(position()));
}

// Tests for an optional value: false means no null is here, also at the end of the text, and only
// white space was consumed, so the caller can go on to read the value. A word that starts with n
// but is not null is an error.
std::expected<bool, Error> Reader::read_null() {
  skip_ws();
  if (at_end() || text_[pos_] != 'n') return false;
  ++pos_;
  if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
  return true;
}

// Expects pos_ on the opening bracket. The size of first_ is the current depth, so with max_depth
// 2 a third nested container fails. This also bounds the recursion of skip_value and read_value,
// which enter containers through here. The new flag is true until the first key or element is
// asked for.
std::expected<void, Error> Reader::enter() {
  if (first_.size() >= options_.max_depth)
    return std::unexpected(peek_error("recursion limit exceeded"));
  first_.push_back(true);
  ++pos_;
  return {};
}

std::expected<void, Error> Reader::begin_object() {
  skip_ws();
  if (at_end() || text_[pos_] != '{') return std::unexpected(invalid_type("a map"));
  return enter();
}

// Returns the next key with the cursor before the colon, or an empty optional at the closing
// brace. The brace is not consumed: end_object must follow to step over it and drop the flag. The
// caller must read the colon and the whole value before asking again, or the comma check fails.
std::expected<std::optional<std::string>, Error> Reader::next_key() {
  skip_ws();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofObject)));
  if (text_[pos_] == '}') return std::optional<std::string>{};
  if (first_.empty()) return std::unexpected(peek_error(std::string(kExpectedValue)));
  // The first key needs no comma before it, each later one does. For {,"a":1} this branch leaves
  // the cursor on the comma, which then fails as "key must be a string".
  if (first_.back()) {
    first_.back() = false;
  } else if (text_[pos_] == ',') {
    ++pos_;
    skip_ws();
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (at_end()) return std::unexpected(peek_error(std::string(kEofValue)));
  if (text_[pos_] == '"') {
    ++pos_;
    auto key = parse_string_body();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
  }
  // A closing brace here can only follow a comma, because the check above has already returned for
  // {} and for a plain end.
  if (text_[pos_] == '}') return std::unexpected(peek_error(std::string(kTrailingComma)));
  return std::unexpected(peek_error("key must be a string"));
}

std::expected<void, Error> Reader::expect_colon() {
  skip_ws();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofObject)));
  if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return {};
}

// Can also be called before next_key has reported the end; members that remain are then an error:
// a trailing comma if a comma is next, otherwise trailing characters.
std::expected<void, Error> Reader::end_object() {
  skip_ws();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofObject)));
  if (text_[pos_] == '}') {
    ++pos_;
    if (!first_.empty()) first_.pop_back();
    return {};
  }
  if (text_[pos_] == ',') return std::unexpected(peek_error(std::string(kTrailingComma)));
  return std::unexpected(peek_error(std::string(kTrailingCharacters)));
}

std::expected<void, Error> Reader::begin_array() {
  skip_ws();
  if (at_end() || text_[pos_] != '[') return std::unexpected(invalid_type("a sequence"));
  return enter();
}

// True leaves the cursor where the element should start, and the caller must read one there. The
// element itself is not checked: for [,1] the result is true and the read that follows reports
// "expected value". At the closing bracket the result is false and end_array must consume it.
std::expected<bool, Error> Reader::next_element() {
  skip_ws();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofList)));
  if (text_[pos_] == ']') return false;
  if (first_.empty()) return std::unexpected(peek_error(std::string(kExpectedValue)));
  if (first_.back()) {
    first_.back() = false;
  } else if (text_[pos_] == ',') {
    ++pos_;
    skip_ws();
  } else {
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  if (at_end()) return std::unexpected(peek_error(std::string(kEofValue)));
  if (text_[pos_] == ']') return std::unexpected(peek_error(std::string(kTrailingComma)));
  return true;
}

std::expected<void, Error> Reader::end_array() {
  skip_ws();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofList)));
  if (text_[pos_] == ']') {
    ++pos_;
    if (!first_.empty()) first_.pop_back();
    return {};
  }
  // Reached when the caller stops before the end of the array. The comma is stepped over to tell
  // two cases apart: after two reads, [1,2,] has a trailing comma and [1,2,3] has trailing
  // characters.
  if (text_[pos_] == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && text_[pos_] == ']')
      return std::unexpected(peek_error(std::string(kTrailingComma)));
  }
  return std::unexpected(peek_error(std::string(kTrailingCharacters)));
}

// Gives a position to an error made without one, such as a missing field noticed after the last
// member. The closing brace is stepped over first, so for {"a":1} the error is at column 7. An
// error that has a position keeps it, which preserves the innermost place. first_ is not popped,
// so the nesting no longer matches the cursor afterwards.
Error Reader::fix_in_object(Error error) {
  if (error.position()) return error;
  skip_ws();
  if (!at_end() && text_[pos_] == '}') ++pos_;
  return error.with_position(position());
}

Error Reader::fix_in_array(Error error) {
  if (error.position()) return error;
  skip_ws();
  if (!at_end() && text_[pos_] == ']') {
    ++pos_;
  } else if (!at_end() && text_[pos_] == ',') {
    // With more elements to come, the position moves to the start of the next one: for [1, 2] with
    // the cursor on the comma, column 4.
    ++pos_;
    skip_ws();
  }
  return error.with_position(position());
}

std::expected<void, Error> Reader::finish() {
  skip_ws();
  if (!at_end()) return std::unexpected(peek_error(std::string(kTrailingCharacters)));
  return {};
}

// Checks the value's syntax and returns its text as written, without the white space before it.
// Strings are decoded and dropped just to find bad escapes and UTF-8. Number ranges are not
// checked, so a number that read_value rejects as out of range can pass here. Repeated keys pass
// too.
std::expected<std::string_view, Error> Reader::skip_value() {
  auto kind = peek_value();
  if (!kind) return std::unexpected(kind.error());
  const std::size_t start = pos_;
  switch (*kind) {
    case ValueKind::Null:
    case ValueKind::Boolean: {
      const char c = text_[pos_++];
      auto r = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
      if (!r) return std::unexpected(r.error());
      break;
    }
    case ValueKind::Number: {
      auto lex = scan_number();
      if (!lex) return std::unexpected(lex.error());
      break;
    }
    case ValueKind::String: {
      ++pos_;
      auto s = parse_string_body();
      if (!s) return std::unexpected(s.error());
      break;
    }
    case ValueKind::Array: {
      if (auto b = begin_array(); !b) return std::unexpected(b.error());
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto e = skip_value(); !e) return e;
      }
      if (auto e = end_array(); !e) return std::unexpected(e.error());
      break;
    }
    case ValueKind::Object: {
      if (auto b = begin_object(); !b) return std::unexpected(b.error());
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto c = expect_colon(); !c) return std::unexpected(c.error());
        if (auto e = skip_value(); !e) return e;
      }
      if (auto e = end_object(); !e) return std::unexpected(e.error());
      break;
    }
  }
  return text_.substr(start, pos_ - start);
}

// The kind is known before each typed read, so their type mismatch errors cannot arise here. An
// error inside a nested value is returned unchanged with its own position, and the partly built
// container is dropped.
std::expected<Value, Error> Reader::read_value() {
  auto kind = peek_value();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ValueKind::Null: {
      auto n = read_null();
      if (!n) return std::unexpected(n.error());
      return Value();
    }
    case ValueKind::Boolean: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return Value(*b);
    }
    case ValueKind::Number: {
      auto n = read_number();
      if (!n) return std::unexpected(n.error());
      return Value(std::move(*n));
    }
    case ValueKind::String: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    case ValueKind::Array: {
      if (auto b = begin_array(); !b) return std::unexpected(b.error());
      Value::Array items;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto v = read_value();
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      if (auto e = end_array(); !e) return std::unexpected(e.error());
      return Value(std::move(items));
    }
    case ValueKind::Object: {
      if (auto b = begin_object(); !b) return std::unexpected(b.error());
      Value::Object members;
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto c = expect_colon(); !c) return std::unexpected(c.error());
        auto v = read_value();
        if (!v) return v;
        // Appended without looking for an equal key, so duplicates stay in text order. The first
        // star unwraps the expected, the second the optional.
        members.emplace_back(std::move(**key), std::move(*v));
      }
      if (auto e = end_object(); !e) return std::unexpected(e.error());
      return Value(std::move(members));
    }
  }
  return Value();
}

// The text must hold exactly one value: "1 2" reads the 1 and then fails in finish with trailing
// characters at column 3.
std::expected<Value, Error> parse_value(std::string_view text, ReadOptions options) {
  Reader r(text, options);
  auto v = r.read_value();
  if (!v) return v;
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return v;
}

}  // namespace gm_json
