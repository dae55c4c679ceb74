#pragma once

// The user's preferences as one record, its defaults, and the normalisation that every loaded or
// saved record passes through. Pure values: nothing here touches the disk or logs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::settings {

enum class Appearance : std::uint8_t { System = 0, Light = 1, Dark = 2 };

// "system", "light", "dark": the spelling in the settings file.
std::string_view appearance_file_text(Appearance appearance);
// "System", "Light", "Dark": the spelling in log fields.
std::string_view appearance_log_text(Appearance appearance);
// The file spelling back to the value; exact and case-sensitive.
std::optional<Appearance> appearance_from_file_text(std::string_view text);

// The hotkey key is not one ASCII letter.
struct HotkeyKeyError {
  std::string display() const { return "lookup hotkey key must be one ASCII letter"; }
  friend bool operator==(const HotkeyKeyError&, const HotkeyKeyError&) = default;
};

struct LookupHotkey {
  char key = 'S';  // an ASCII letter, held upper-case
  bool shift = true;
  bool option = true;    // Alt
  bool command = false;  // the platform modifier, shown as "Super"
  bool control = false;

  // A text that, trimmed of Unicode white space, is exactly one ASCII letter; the letter
  // upper-cased.
  static std::expected<char, HotkeyKeyError> parse_key(std::string_view text);

  // "Super", "Ctrl", "Shift", "Alt" for the set modifiers, then the key, joined with "+".
  std::string display_text() const;

  friend bool operator==(const LookupHotkey&, const LookupHotkey&) = default;
};

// The part of the settings a lookup and the start-up read; a copy, with no tie to the store.
struct LookupPreferences {
  std::string source_language;
  std::string target_language;
  std::vector<std::string> selected_dictionary_ids;
  LookupHotkey hotkey;
  bool ai_context_enabled = true;

  friend bool operator==(const LookupPreferences&, const LookupPreferences&) = default;
};

inline constexpr std::string_view kDefaultLightTheme = "Glimmary Light";
inline constexpr std::string_view kDefaultDarkTheme = "Glimmary Dark";
inline constexpr std::string_view kDefaultLanguage = "en";
inline constexpr std::string_view kStarterDictionaryId = "glimmary-en-en";

// Field order is the key order of the settings file.
struct AppSettings {
  LookupHotkey hotkey;
  bool use_native_lookup = true;
  bool force_click_enabled = false;
  Appearance appearance = Appearance::System;
  std::string light_theme{kDefaultLightTheme};
  std::string dark_theme{kDefaultDarkTheme};
  std::string source_language{kDefaultLanguage};
  std::string target_language{kDefaultLanguage};
  bool ai_context_enabled = true;
  std::vector<std::string> selected_dictionary_ids{std::string(kStarterDictionaryId)};

  // The defaults (the same as a default-constructed record).
  static AppSettings defaults() { return AppSettings{}; }

  // Force Click off; unsupported language codes become "en"; dictionary ids trimmed, blank and
  // repeated ones dropped, order kept. Idempotent.
  AppSettings normalize() const;

  LookupPreferences lookup_preferences() const;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// Trims Unicode white space (the White_Space property) from both ends of UTF-8 text. Bytes that
// are not valid UTF-8 stop the trimming.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace glimmary::settings
