#include "util/rfc3339.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace glimmary::util::rfc3339 {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

std::unexpected<ParseError> fail(std::string reason) {
  return std::unexpected(ParseError{std::move(reason)});
}

}  // namespace

std::expected<UtcTime, ParseError> parse(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, 0, 4, year) || text.size() < 5 || text[4] != '-' ||
      !read_digits(text, 5, 2, month) || text.size() < 8 || text[7] != '-' ||
      !read_digits(text, 8, 2, day))
    return fail("invalid date, expected YYYY-MM-DD");
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' '))
    return fail("expected `T`, `t` or a space between date and time");
  if (!read_digits(text, 11, 2, hour) || text.size() < 14 || text[13] != ':' ||
      !read_digits(text, 14, 2, minute) || text.size() < 17 || text[16] != ':' ||
      !read_digits(text, 17, 2, second))
    return fail("invalid time, expected HH:MM:SS");
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && is_digit(text[pos])) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("expected digits after the decimal point");
  }
  int offset_minutes = 0;
  if (pos >= text.size()) return fail("missing offset");
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!read_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !read_digits(text, pos + 4, 2, om))
      return fail("invalid offset, expected Z or +HH:MM");
    if (oh > 23 || om > 59) return fail("offset out of range");
    offset_minutes = sign * (oh * 60 + om);
    pos += 6;
  } else {
    return fail("invalid offset, expected Z or +HH:MM");
  }
  if (pos != text.size()) return fail("trailing characters after the offset");

  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return fail("date out of range");
  if (hour > 23 || minute > 59 || second > 60) return fail("time out of range");

  const std::int64_t day_count = std::chrono::sys_days{date}.time_since_epoch().count();
  const std::int64_t total_seconds =
      day_count * 86'400 + hour * 3'600 + minute * 60 + second - std::int64_t{offset_minutes} * 60;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (total_seconds >= kLimit || total_seconds <= -kLimit) return fail("date-time out of range");
  return UtcTime{nanoseconds{total_seconds * 1'000'000'000 + nanos}};
}

std::string format_utc(UtcTime time, std::string_view zero_offset) {
  const auto day_start = std::chrono::floor<days>(time);
  const std::chrono::year_month_day date{day_start};
  const std::chrono::hh_mm_ss clock{time - day_start};
  const auto nanos = clock.subseconds().count();
  std::string fraction;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      fraction = fmt::format(".{:06}", nanos / 1'000);
    else
      fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     fraction, zero_offset);
}

}  // namespace glimmary::util::rfc3339
