/*
 * Builds error texts in two steps: the Unexpected functions describe what was found, such as
 * integer `5`, and invalid_type and invalid_value set that beside what was expected. The other
 * Error functions build their message directly from names or a length. All of them leave the
 * position unset; display() adds line and column once one is attached. String values pass through
 * debug_quoted and doubles through format_double, while field and variant names go in as they are.
 */
#include <gm-json/error.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "utf8.hpp"

namespace gm_json {

namespace {

// A string as a debug literal: quoted, with quote, backslash and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A negative length gives the size of an invalid sequence, which becomes one U+FFFD and is
    // stepped over whole.
    int len = detail::utf8_sequence(s, i);
    if (len < 0) {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-len);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.append(s.substr(i, static_cast<std::size_t>(len)));
    }
    i += static_cast<std::size_t>(len);
  }
  out += '"';
  return out;
}

}  // namespace

Unexpected Unexpected::null() {
  return Unexpected("null");
}
Unexpected Unexpected::boolean(bool value) {
  return Unexpected(value ? "boolean `true`" : "boolean `false`");
}
Unexpected Unexpected::unsigned_integer(std::uint64_t value) {
  return Unexpected(fmt::format("integer `{}`", value));
}
Unexpected Unexpected::signed_integer(std::int64_t value) {
  return Unexpected(fmt::format("integer `{}`", value));
}
Unexpected Unexpected::floating(double value) {
  return Unexpected(fmt::format("floating point `{}`", format_double(value)));
}
Unexpected Unexpected::string(std::string_view value) {
  // Error texts reach logs and windows: a long value is shown by its start and its length.
  constexpr std::size_t kShown = 64;
  if (value.size() <= kShown) return Unexpected("string " + debug_quoted(value));
  // value[cut] is the first byte left out. If it is a continuation byte, the cut would split a
  // character, so it moves back: with a two-byte character at bytes 63 and 64, cut goes from 64 to
  // 63 and the character is dropped whole.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return Unexpected(
      fmt::format("string {}\u2026 ({} bytes)", debug_quoted(value.substr(0, cut)), value.size()));
}
Unexpected Unexpected::sequence() {
  return Unexpected("sequence");
}
Unexpected Unexpected::map() {
  return Unexpected("map");
}

// Three names give: one of `a`, `b`, `c`. An empty list gives an empty string, so unknown_field
// and unknown_variant handle that case before calling.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

Error Error::missing_field(std::string_view name) {
  return Error(fmt::format("missing field `{}`", name));
}
Error Error::duplicate_field(std::string_view name) {
  return Error(fmt::format("duplicate field `{}`", name));
}
Error Error::unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error(fmt::format("unknown field `{}`, there are no fields", name));
  return Error(fmt::format("unknown field `{}`, expected {}", name, one_of(expected)));
}
Error Error::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty())
    return Error(fmt::format("unknown variant `{}`, there are no variants", name));
  return Error(fmt::format("unknown variant `{}`, expected {}", name, one_of(expected)));
}
Error Error::invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}
Error Error::invalid_type(const Unexpected& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found.text(), expected));
}
Error Error::invalid_value(const Unexpected& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found.text(), expected));
}

std::string Error::display() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

// Writes the shortest digits that read back as the same double. Whole numbers keep a .0 so that
// they still look like floats; very large or small values use an exponent. to_chars supplies
// digits and exponent, and the rest only places the point.
std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // to_chars writes e+02, but from_chars does not accept a leading plus.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // value = digits * 10^k; kk = position of the decimal point within the digits.
  const int length = static_cast<int>(digits.size());
  // For 1.5 the digits are 15 and exp10 is 0, so k = -1 and kk = 1: the point goes after one
  // digit. For 100 the digits are 1 and exp10 is 2, so k = 2 and kk = 3: two zeros and .0 follow.
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.001 has kk = -2, so two zeros come before the digit. This form reaches down to 0.00001 (kk
    // = -4); 0.000001 becomes 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace gm_json
