/*
 * Pins the table of supported languages and the ways to look one up: exact by code, lenient
 * through parse, and with a fallback for display. Every field and the order of the table are
 * compared, so adding or moving a language means changing the expected rows too.
 */
#include "gm-dictionary/language.hpp"

#include <gtest/gtest.h>

namespace {

using gm_dictionary::LanguageCodeError;
using gm_dictionary::SupportedLanguage;

TEST(SupportedLanguage, TableInOrder) {
  const std::vector<std::tuple<const char*, const char*, const char*, int>> expected = {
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
      {"ru", "Russian", "RU", 4}};
  auto all = SupportedLanguage::all();
  // Stops the test on a size mismatch, since the loop indexes expected by positions taken from the
  // other table.
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [code, name, region, group] = expected[i];
    SCOPED_TRACE(code);
    EXPECT_EQ(all[i].code, code);
    EXPECT_EQ(all[i].name, name);
    EXPECT_EQ(all[i].region, region);
    EXPECT_EQ(all[i].group, group);
    // Compares addresses: from_code must return a pointer into the shared table, not to a copy.
    EXPECT_EQ(SupportedLanguage::from_code(code), &all[i]);
  }
  EXPECT_EQ(all[0].flag_asset(), "flags/us.svg");
}

TEST(SupportedLanguage, FromCodeIsExact) {
  // No trimming, case folding or prefix match: "zh" alone finds nothing, and neither does
  // "zh-Hanx", which is as long as a real code.
  for (const char* code : {"EN", "en ", "zh-hans", "zh", "", "zh-Hanx", "e"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(SupportedLanguage::from_code(code), nullptr);
  }
}

TEST(SupportedLanguage, ParseTrimsUnicodeWhiteSpace) {
  auto ja = SupportedLanguage::parse("  ja\t");
  ASSERT_TRUE(ja);
  EXPECT_EQ((*ja)->name, "Japanese");
  auto nbsp = SupportedLanguage::parse("\u3000ko\u00a0");
  ASSERT_TRUE(nbsp);
  EXPECT_EQ((*nbsp)->code, "ko");

  auto blank = SupportedLanguage::parse("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), LanguageCodeError::empty());
  EXPECT_EQ(blank.error().display(), "language code must not be empty");

  // Trimming happens before the lookup, so the error carries "JA" without its spaces. Case is not
  // folded, hence the failure.
  auto upper = SupportedLanguage::parse(" JA ");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().code(), "JA");
  EXPECT_EQ(upper.error().display(), "unsupported language code: JA");
}

TEST(SupportedLanguage, DisplayName) {
  // Unknown codes, even the empty one, come back unchanged instead of raising an error.
  EXPECT_EQ(SupportedLanguage::display_name("zh-Hant"), "Chinese (Traditional)");
  EXPECT_EQ(SupportedLanguage::display_name("xx"), "xx");
  EXPECT_EQ(SupportedLanguage::display_name(""), "");
}

}  // namespace
