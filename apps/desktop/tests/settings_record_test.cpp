#include "settings/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::settings {
namespace {

TEST(SettingsRecord, NormalizeRepairsOutOfRangeValues) {
  AppSettings in;
  in.force_click_enabled = true;
  in.source_language = "EN";
  in.target_language = "xx";
  in.selected_dictionary_ids = {" a ", "a", "", "  ", "b", "\u3000b\u00a0", "\u2003"};
  in.light_theme = "  Spaced  ";
  in.hotkey = LookupHotkey{'K', false, false, true, true};

  const AppSettings out = in.normalize();
  EXPECT_FALSE(out.force_click_enabled);
  EXPECT_EQ(out.source_language, "en");
  EXPECT_EQ(out.target_language, "en");
  EXPECT_EQ(out.selected_dictionary_ids, (std::vector<std::string>{"a", "b"}));
  // Only the three repairs above: themes and the hotkey pass untouched.
  EXPECT_EQ(out.light_theme, "  Spaced  ");
  EXPECT_EQ(out.hotkey, in.hotkey);
  EXPECT_EQ(out.normalize(), out);
}

TEST(SettingsRecord, NormalizeKeepsSupportedCodesAndEmptyBecomesEnglish) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ja", "ja"}, {"zh-Hant", "zh-Hant"}, {"", "en"}, {" ja", "en"}, {"zh-hant", "en"}};
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    AppSettings in;
    in.source_language = code;
    in.target_language = code;
    const AppSettings out = in.normalize();
    EXPECT_EQ(out.source_language, expected);
    EXPECT_EQ(out.target_language, expected);
  }
}

TEST(SettingsRecord, DefaultsAreNormalAndProjectToLookupPreferences) {
  const AppSettings defaults = AppSettings::defaults();
  EXPECT_EQ(defaults.normalize(), defaults);
  EXPECT_EQ(defaults.hotkey.display_text(), "Shift+Alt+S");
  const LookupPreferences prefs = defaults.lookup_preferences();
  EXPECT_EQ(prefs.source_language, "en");
  EXPECT_EQ(prefs.target_language, "en");
  EXPECT_EQ(prefs.selected_dictionary_ids, std::vector<std::string>{"glimmary-en-en"});
  EXPECT_EQ(prefs.hotkey, defaults.hotkey);
  EXPECT_TRUE(prefs.ai_context_enabled);
}

TEST(SettingsRecord, HotkeyDisplayText) {
  struct Case {
    LookupHotkey hotkey;
    std::string text;
  };
  const std::vector<Case> cases = {
      {LookupHotkey{}, "Shift+Alt+S"},
      {LookupHotkey{'K', true, true, true, true}, "Super+Ctrl+Shift+Alt+K"},
      {LookupHotkey{'Q', false, false, false, false}, "Q"},
      {LookupHotkey{'S', false, true, true, false}, "Super+Alt+S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.hotkey.display_text(), c.text);
  }
}

TEST(SettingsRecord, ParseKey) {
  const std::vector<std::pair<std::string, char>> good = {
      {"s", 'S'}, {"S", 'S'}, {" s ", 'S'}, {"\u00a0z\u2028", 'Z'}, {"\tA\n", 'A'}};
  for (const auto& [text, key] : good) {
    SCOPED_TRACE(text);
    const auto parsed = LookupHotkey::parse_key(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, key);
  }
  for (const std::string text : {"", "  ", "sh", "1", "\u00e9", "\u00c9", "s\xff", "@", "["}) {
    SCOPED_TRACE(text);
    const auto parsed = LookupHotkey::parse_key(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().display(), "lookup hotkey key must be one ASCII letter");
  }
}

TEST(SettingsRecord, AppearanceSpellings) {
  for (const auto a : {Appearance::System, Appearance::Light, Appearance::Dark}) {
    EXPECT_EQ(appearance_from_file_text(appearance_file_text(a)), a);
  }
  EXPECT_EQ(appearance_log_text(Appearance::Dark), "Dark");
  EXPECT_EQ(static_cast<int>(Appearance::Dark), 2);
  EXPECT_FALSE(appearance_from_file_text("Dark").has_value());
}

}  // namespace
}  // namespace glimmary::settings
