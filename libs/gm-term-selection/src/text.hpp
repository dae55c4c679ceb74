#pragma once

// Code point helpers shared by the modules of this library. Ill-formed UTF-8 decodes as one
// U+FFFD per maximal bad subsequence, the same way everywhere, so character counts agree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gm_term_selection::text {

std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view chars);
void append(std::string& out, char32_t c);

// Byte offset of every character start, followed by the text's byte length.
std::vector<std::size_t> char_offsets(std::string_view utf8);
std::size_t char_count(std::string_view utf8);

bool is_white_space(char32_t c);
bool is_lowercase(char32_t c);
bool is_alphabetic(char32_t c);

// Full, context-sensitive Unicode case mappings (root locale).
std::u32string to_lower(std::u32string_view chars);
std::u32string to_upper(std::u32string_view chars);

bool ends_with(std::u32string_view text, std::u32string_view suffix);
// Same byte length, ASCII letters compared case-insensitively, every other byte exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// Stops the process when a caller breaks a documented precondition.
[[noreturn]] void precondition_failed(const char* message);
inline void expects(bool condition, const char* message) {
  if (!condition) precondition_failed(message);
}

}  // namespace gm_term_selection::text
