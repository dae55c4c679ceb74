#include "settings/record.hpp"

#include "gm-dictionary/language.hpp"

#include <algorithm>
#include <cstdint>

namespace glimmary::settings {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence at `s` and its code point; 0 when the bytes are not a valid
// sequence (overlong forms and surrogates included).
std::size_t decode_forward(std::string_view s, char32_t& out) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  std::size_t length = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return length;
}

// The sequence that ends at the end of `s`, as decode_forward.
std::size_t decode_backward(std::string_view s, char32_t& out) {
  std::size_t start = s.size();
  for (std::size_t n = 0; n < 4 && start > 0; ++n) {
    --start;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  const std::size_t length = decode_forward(s.substr(start), out);
  return length == s.size() - start ? length : 0;
}

void normalize_language(std::string& code) {
  if (gm_dictionary::SupportedLanguage::from_code(code) == nullptr) code = kDefaultLanguage;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  char32_t c = 0;
  while (!text.empty()) {
    const std::size_t length = decode_forward(text, c);
    if (length == 0 || !is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    const std::size_t length = decode_backward(text, c);
    if (length == 0 || !is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view appearance_file_text(Appearance appearance) {
  switch (appearance) {
    case Appearance::System:
      return "system";
    case Appearance::Light:
      return "light";
    case Appearance::Dark:
      return "dark";
  }
  return "system";
}

std::string_view appearance_log_text(Appearance appearance) {
  switch (appearance) {
    case Appearance::System:
      return "System";
    case Appearance::Light:
      return "Light";
    case Appearance::Dark:
      return "Dark";
  }
  return "System";
}

std::optional<Appearance> appearance_from_file_text(std::string_view text) {
  if (text == "system") return Appearance::System;
  if (text == "light") return Appearance::Light;
  if (text == "dark") return Appearance::Dark;
  return std::nullopt;
}

std::expected<char, HotkeyKeyError> LookupHotkey::parse_key(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.size() != 1) return std::unexpected(HotkeyKeyError{});
  const char c = trimmed[0];
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c;
  return std::unexpected(HotkeyKeyError{});
}

std::string LookupHotkey::display_text() const {
  std::string text;
  const auto part = [&text](std::string_view name) {
    text.append(name);
    text.push_back('+');
  };
  if (command) part("Super");
  if (control) part("Ctrl");
  if (shift) part("Shift");
  if (option) part("Alt");
  text.push_back(key);
  return text;
}

AppSettings AppSettings::normalize() const {
  AppSettings out = *this;
  out.force_click_enabled = false;
  normalize_language(out.source_language);
  normalize_language(out.target_language);
  std::vector<std::string> ids;
  ids.reserve(selected_dictionary_ids.size());
  for (const std::string& id : selected_dictionary_ids) {
    const std::string_view trimmed = trim_unicode_white_space(id);
    if (trimmed.empty()) continue;
    if (std::find(ids.begin(), ids.end(), trimmed) != ids.end()) continue;
    ids.emplace_back(trimmed);
  }
  out.selected_dictionary_ids = std::move(ids);
  return out;
}

LookupPreferences AppSettings::lookup_preferences() const {
  return LookupPreferences{source_language, target_language, selected_dictionary_ids, hotkey,
                           ai_context_enabled};
}

}  // namespace glimmary::settings
