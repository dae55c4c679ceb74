/*
 * Builds JSON text by appending to one string as calls arrive. Each open container has a frame
 * recording whether it is still empty, which decides commas and line breaks, while a pending-key
 * flag keeps a value on its key's line. Invalid UTF-8 in strings is replaced as it is copied;
 * under the Reject policy the first such string also records an error, which finish() returns in
 * place of the text. An object member has to be written as key() followed by one value.
 */
#include <gm-json/writer.hpp>

#include <fmt/format.h>

#include <cmath>

#include "utf8.hpp"

namespace gm_json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the escaped string; returns false when it held invalid UTF-8 (then replaced).
bool escape_into(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool valid = true;
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Finds the longest stretch that needs no escaping, so it can be copied in one append; bytes
    // from 0x80 up end it too, because they must be validated.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      int len = detail::utf8_sequence(s, i);
      if (len < 0) {
        valid = false;
        out += kReplacement;
        // Skips the whole invalid subpart for one replacement: the bytes E2 82 41 give len -2, and
        // the 41 is then copied as a plain 'A'.
        i += static_cast<std::size_t>(-len);
      } else {
        out.append(s.substr(i, static_cast<std::size_t>(len)));
        i += static_cast<std::size_t>(len);
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
  return valid;
}

}  // namespace

Writer::Writer(Style style) : style_(style) {}

void Writer::newline_indent() {
  out_ += style_.line_end;
  out_.append(frames_.size() * 2, ' ');
}

// Puts the separator in front of an array element. After a key it only clears the flag, since
// key() has already written the comma and colon, and at top level it adds nothing.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  if (!frames_.back().empty) out_ += ',';
  frames_.back().empty = false;
  if (style_.pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
}

void Writer::number(double value) {
  // Leaves before before_value() runs, because null() calls it too and a second call would add a
  // stray comma.
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += format_double(value);
}

void Writer::number(const Number& value) {
  before_value();
  out_ += value.lexeme();
}

void Writer::append_string(std::string_view value) {
  if (!escape_into(out_, value) && style_.invalid_utf8 == Utf8Policy::Reject && !error_)
    error_ = Error(std::string(kInvalidUtf8Message));
}

void Writer::string(std::string_view value) {
  before_value();
  append_string(value);
}

void Writer::begin(char bracket) {
  before_value();
  out_ += bracket;
  frames_.push_back({});
}

// Reads the flag before the pop and indents after it, so the bracket lines up with the level the
// container started on. An empty container closes on the same line, and a call with nothing open
// is ignored.
void Writer::end(char bracket) {
  if (frames_.empty()) return;
  const bool empty = frames_.back().empty;
  frames_.pop_back();
  if (!empty && style_.pretty) newline_indent();
  out_ += bracket;
}

void Writer::begin_object() {
  begin('{');
}
void Writer::end_object() {
  end('}');
}
void Writer::begin_array() {
  begin('[');
}
void Writer::end_array() {
  end(']');
}

void Writer::key(std::string_view name) {
  if (!frames_.empty()) {
    if (!frames_.back().empty) out_ += ',';
    frames_.back().empty = false;
  }
  if (style_.pretty) newline_indent();
  append_string(name);
  out_ += style_.pretty ? ": " : ":";
  after_key_ = true;
}

// Recurses into arrays and objects, so stack use grows with the nesting depth.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return null();
    case Value::Type::Boolean:
      return boolean(v.as_bool());
    case Value::Type::Number:
      return number(v.as_number());
    case Value::Type::String:
      return string(v.as_string());
    case Value::Type::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      return end_array();
    case Value::Type::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      return end_object();
  }
}

std::expected<std::string, Error> Writer::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

// Drops the validity result, so invalid UTF-8 turns into replacement characters without the caller
// being told.
std::string quote(std::string_view value) {
  std::string out;
  escape_into(out, value);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    int len = detail::utf8_sequence(text, i);
    if (len < 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::string to_text(const Value& value, Style style) {
  Writer w(style);
  w.value(value);
  return std::move(w).text();
}

}  // namespace gm_json
