/*
 * Holds the fixed table of languages the dictionary accepts and maps codes to its rows. Parsing
 * trims the text and then needs an exact, case-sensitive match, so " en " is found but "EN" is
 * not. Lookups hand out pointers into the constant table, which stay valid for the whole run and
 * need no owner.
 */
#include "gm-dictionary/language.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace gm_dictionary {
namespace {

// The row order matters: from_code returns the two Chinese rows by index, so a row inserted before
// them means changing those indexes.
constexpr std::array<SupportedLanguage, 11> kLanguages = {{
    {"en", "English", "US", 1},
    {"ja", "Japanese", "JP", 0},
    {"zh-Hans", "Chinese (Simplified)", "CN", 0},
    {"zh-Hant", "Chinese (Traditional)", "TW", 0},
    {"ko", "Korean", "KR", 2},
    {"es", "Spanish", "ES", 3},
    {"fr", "French", "FR", 3},
    {"de", "German", "DE", 3},
    {"it", "Italian", "IT", 3},
    {"pt", "Portuguese", "PT", 3},
    {"ru", "Russian", "RU", 4},
}};

// Trims Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Going backwards stops at begin, so text of nothing but white space ends up empty and does not
  // run past its start.
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string LanguageCodeError::display() const {
  switch (kind_) {
    case Kind::Empty:
      return "language code must not be empty";
    case Kind::Unsupported:
      return fmt::format("unsupported language code: {}", code_);
  }
  return {};
}

std::span<const SupportedLanguage> SupportedLanguage::all() {
  return kLanguages;
}

const SupportedLanguage* SupportedLanguage::from_code(std::string_view code) {
  // Length first: only 2- and 7-character codes exist.
  if (code.size() == 7) {
    if (code == "zh-Hans") return &kLanguages[2];
    if (code == "zh-Hant") return &kLanguages[3];
    return nullptr;
  }
  if (code.size() != 2) return nullptr;
  // The size test skips the two longer codes, so memcmp reads exactly two bytes on both sides.
  for (const auto& row : kLanguages) {
    if (row.code.size() == 2 && std::memcmp(row.code.data(), code.data(), 2) == 0) return &row;
  }
  return nullptr;
}

std::expected<const SupportedLanguage*, LanguageCodeError> SupportedLanguage::parse(
    std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::unexpected(LanguageCodeError::empty());
  if (const auto* row = from_code(trimmed)) return row;
  // The error keeps the trimmed text, so " xx " is reported as xx.
  return std::unexpected(LanguageCodeError::unsupported(std::string(trimmed)));
}

// An unknown code is returned as it is, so the caller still has something to show.
std::string SupportedLanguage::display_name(std::string_view code) {
  if (const auto* row = from_code(code)) return std::string(row->name);
  return std::string(code);
}

std::string SupportedLanguage::flag_asset() const {
  std::string lower(region);
  // Lowers ASCII letters by hand, independent of the locale: region US gives flags/us.svg.
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return fmt::format("flags/{}.svg", lower);
}

}  // namespace gm_dictionary
