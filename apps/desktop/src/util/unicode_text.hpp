#pragma once

// UTF-8 text checks shared by the modules that read outside text: validity, the Unicode
// White_Space property for trimming and blank tests, and the bound on shown texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace glimmary::util::unicode_text {

bool is_valid_utf8(std::string_view text);
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool is_white_space(std::int32_t scalar);
// Leading and trailing white space removed; an invalid byte sequence ends the trimming there.
std::string_view trim_white_space(std::string_view text);
// Empty, or white space only.
bool is_blank(std::string_view text);
// The full Unicode lower-case mapping (not locale-tailored), for case-blind searches. Invalid
// byte sequences come out as U+FFFD.
std::string to_lower(std::string_view text);

// The most of one outside text (a definition, an example, an AI answer, an error) that a window
// lays out: twenty times the longest text of the English starter pack, so real entries are never
// cut, while a damaged pack or history cannot make the text layout run for minutes.
inline constexpr std::size_t kMaxShownTextBytes = 10'000;
// The text itself when it has at most `max_bytes` bytes; otherwise its first whole scalars that
// fit in `max_bytes` bytes, followed by "…".
std::string bounded(std::string_view text, std::size_t max_bytes = kMaxShownTextBytes);

}  // namespace glimmary::util::unicode_text
