#pragma once

// RFC 3339 date-times: the reader of stored and received time stamps and the writer of the
// stored ones. Instants are held in UTC with nanosecond precision.
//
//   auto t = glimmary::util::rfc3339::parse("2026-03-01 10:00:00.5+02:00");  // 08:00:00.5 UTC
//   glimmary::util::rfc3339::format_utc(*t);                    // "2026-03-01T08:00:00.500+00:00"
//   glimmary::util::rfc3339::format_utc(*t, "Z");               // "2026-03-01T08:00:00.500Z"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace glimmary::util::rfc3339 {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Why a text is not an RFC 3339 date-time; display() is a short description.
struct ParseError {
  std::string reason;
  std::string display() const { return reason; }
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// "YYYY-MM-DD", then "T", "t" or a space, then "HH:MM:SS", an optional fraction of any number of
// digits (digits past the ninth are dropped), and the offset "Z", "z" or "+HH:MM"/"-HH:MM".
// Second 60 (a leap second) is accepted and read as the first instant of the next minute, since
// the instant type has no room for it. Instants outside 1677..2262 (the range of the type) fail.
std::expected<UtcTime, ParseError> parse(std::string_view text);

// The UTC date and time, "T" between them, then a fraction only when the nanoseconds are not
// zero: 3 digits for whole milliseconds, 6 for whole microseconds, else 9; then `zero_offset`.
std::string format_utc(UtcTime time, std::string_view zero_offset = "+00:00");

}  // namespace glimmary::util::rfc3339
