#include "ui/kit/assets.hpp"

#include <gm-dictionary/language.hpp>

#include <gtest/gtest.h>

#include <string_view>

namespace {

using glimmary::ui::kit::assets::AssetEntry;
using glimmary::ui::kit::assets::EmbeddedAssets;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(EmbeddedAssets, ProgramTable) {
  auto table = EmbeddedAssets::program_assets();
  ASSERT_EQ(table.size(), 32u);
  EXPECT_EQ(table[0].path, "brand/glimmary.svg");
  EXPECT_EQ(table[12].path, "flags/LICENSE.txt");
  EXPECT_EQ(table[31].path, "icons/phosphor/x.svg");
  for (const auto& entry : table) {
    SCOPED_TRACE(entry.path);
    ASSERT_FALSE(entry.bytes.empty());
    if (entry.path.ends_with(".svg")) {
      EXPECT_NE(as_text(entry.bytes).find("<svg"), std::string::npos);
    }
  }
  // Every supported language has its flag.
  EmbeddedAssets assets;
  for (const auto& language : gm_dictionary::SupportedLanguage::all()) {
    auto flag = assets.load(language.flag_asset());
    ASSERT_TRUE(flag && *flag) << language.code;
  }
}

TEST(EmbeddedAssets, LoadTakesProgramPathsAsGivenAndSlashesKitPaths) {
  static const std::uint8_t kit_icon[] = {'<', 's', 'v', 'g', '/', '>'};
  static const AssetEntry kit[] = {{"icons/a.svg", kit_icon}, {"icons/b/c.svg", kit_icon}};
  EmbeddedAssets assets(kit);

  auto us = assets.load("flags/us.svg");
  ASSERT_TRUE(us && *us);
  EXPECT_EQ(us->value().data(), EmbeddedAssets::program_assets()[1].bytes.data());  // no copy
  EXPECT_EQ(us->value().size(), 723u);

  auto backslashed = assets.load("flags\\us.svg");
  ASSERT_FALSE(backslashed);
  EXPECT_EQ(backslashed.error(), "could not find asset at path \"flags/us.svg\"");

  auto kit_backslashed = assets.load("icons\\b\\c.svg");
  ASSERT_TRUE(kit_backslashed && *kit_backslashed);
  EXPECT_EQ(kit_backslashed->value().data(), kit_icon);

  auto empty = assets.load("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST(EmbeddedAssets, ListKitFirstThenProgram) {
  static const std::uint8_t kit_icon[] = {'x'};
  static const AssetEntry kit[] = {{"icons/a.svg", kit_icon}, {"icons/b.svg", kit_icon}};
  EmbeddedAssets assets(kit);

  auto flags = assets.list("flags/");
  ASSERT_EQ(flags.size(), 12u);
  EXPECT_EQ(flags.front(), "flags/us.svg");
  EXPECT_EQ(flags.back(), "flags/LICENSE.txt");

  auto icons = assets.list("icons/");
  ASSERT_EQ(icons.size(), 2u + 19u);
  EXPECT_EQ(icons[0], "icons/a.svg");
  EXPECT_EQ(icons[2], "icons/phosphor/arrow-clockwise.svg");

  EXPECT_EQ(assets.list("").size(), 34u);
  EXPECT_TRUE(assets.list("flags\\").empty());
}

}  // namespace
