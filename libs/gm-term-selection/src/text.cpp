#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace gm_term_selection::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

template <typename F>
void for_each_char(std::string_view utf8, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  // ICU indexes with int32_t; recognised words are far below that, longer input is cut there.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    f(c < 0 ? kReplacement : static_cast<char32_t>(c), static_cast<std::size_t>(start));
  }
}

icu::UnicodeString to_icu(std::u32string_view chars) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(chars.data()),
                                       static_cast<std::int32_t>(chars.size()));
}

std::u32string from_icu(const icu::UnicodeString& s) {
  std::u32string out;
  out.reserve(static_cast<std::size_t>(s.length()));
  for (std::int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for_each_char(utf8, [&](char32_t c, std::size_t) { out.push_back(c); });
  return out;
}

void append(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  std::uint8_t buffer[4];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));  // c is a valid scalar here
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size() * 3);
  for (char32_t c : chars) append(out, c);
  return out;
}

std::vector<std::size_t> char_offsets(std::string_view utf8) {
  std::vector<std::size_t> offsets;
  for_each_char(utf8, [&](char32_t, std::size_t offset) { offsets.push_back(offset); });
  offsets.push_back(std::min<std::size_t>(utf8.size(), INT32_MAX));
  return offsets;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t count = 0;
  for_each_char(utf8, [&](char32_t, std::size_t) { ++count; });
  return count;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_lowercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

std::u32string to_lower(std::u32string_view chars) {
  auto s = to_icu(chars);
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::u32string to_upper(std::u32string_view chars) {
  auto s = to_icu(chars);
  s.toUpper(icu::Locale::getRoot());
  return from_icu(s);
}

bool ends_with(std::u32string_view text, std::u32string_view suffix) {
  return text.ends_with(suffix);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

void precondition_failed(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace gm_term_selection::text
