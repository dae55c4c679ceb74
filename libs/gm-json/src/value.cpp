/*
 * Classifies and converts JSON numbers that are held as text, and finds object members by key. A
 * number's kind is worked out from its lexeme on each call, and the conversions parse that text
 * again. The integer conversions return 0 for text they can't parse, so a 0 alone doesn't show
 * success.
 */
#include <gm-json/value.hpp>

#include <locale.h>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace gm_json {

namespace {

bool is_integer_lexeme(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

// The magnitude of an integer lexeme (digits only), or nullopt when it exceeds 64 bits.
std::optional<std::uint64_t> magnitude(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so v can't wrap: at 1844674407370955161 a digit 5 still fits,
    // while 6 gives nullopt.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

locale_t c_locale() {
  // Pins the decimal point to '.' for strtod_l, whatever locale the process has set.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

Number Number::from(std::int64_t value) {
  return Number(std::to_string(value));
}
Number Number::from(std::uint64_t value) {
  return Number(std::to_string(value));
}

Number::Kind Number::kind() const {
  std::string_view s = lexeme_;
  if (s.empty() || !is_integer_lexeme(s)) return Kind::Float;
  if (s[0] != '-') return magnitude(s) ? Kind::Unsigned : Kind::Float;
  auto m = magnitude(s.substr(1));
  // A negative integer is signed when its magnitude is 1 to 2^63; -0 and larger ones are floats.
  if (!m || *m == 0 || *m > (std::uint64_t{1} << 63)) return Kind::Float;
  return Kind::Signed;
}

std::uint64_t Number::as_unsigned() const {
  return magnitude(lexeme_).value_or(0);
}

std::int64_t Number::as_signed() const {
  std::string_view s = lexeme_;
  if (s.empty() || s[0] != '-') return static_cast<std::int64_t>(as_unsigned());
  auto m = magnitude(s.substr(1)).value_or(0);
  // Subtracting in unsigned arithmetic turns 2^63 into the lowest int64_t without signed overflow.
  return static_cast<std::int64_t>(0 - m);
}

double Number::as_double() const {
  return strtod_l(lexeme_.c_str(), nullptr, c_locale());
}

// Scans in stored order, so the first of several equal keys wins.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

}  // namespace gm_json
