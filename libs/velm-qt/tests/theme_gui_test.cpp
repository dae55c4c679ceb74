/*
 * Checks the parsing of colour text, the loading of theme sets, the effect of a theme on real
 * widgets and the table of built-in icons. A theme set goes in as JSON text and its themes are
 * looked up in a registry by exact name; the themes found there are then handed to the global
 * theme, which passes their colours and the look on to the windows. The loading test works on a
 * registry of its own, while the widget test uses the process-wide one. Only the widget test
 * creates a QApplication, which has to exist before its first widget.
 */
#include "velm-qt/kit_assets.hpp"
#include "velm-qt/theme.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velm_qt::theme {
namespace {

TEST(ThemeColor, ParsesSixAndEightDigitsWithAlphaLast) {
  struct Case {
    std::string text;
    bool ok;
    int r, g, b, a;
  };
  // The six-digit form gets alpha 255. In "#00846540" the pairs give red 0, green 0x84 = 132, blue
  // 0x65 = 101 and alpha 0x40 = 64. The refused texts lack the "#", have five or seven digits,
  // hold letters beyond F, or are empty.
  const std::vector<Case> cases = {
      {"#FCFCFB", true, 0xFC, 0xFC, 0xFB, 255},
      {"#00846540", true, 0x00, 0x84, 0x65, 0x40},  // alpha is the last pair, not the first
      {"#00000000", true, 0, 0, 0, 0},
      {"#abcdef", true, 0xAB, 0xCD, 0xEF, 255},
      {"FCFCFB", false, 0, 0, 0, 0},
      {"#FCFCF", false, 0, 0, 0, 0},
      {"#FCFCFBA", false, 0, 0, 0, 0},
      {"#GGGGGG", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto color = parse_color(c.text);
    // Stops the test on a mismatch, so the reads below never touch an empty optional.
    ASSERT_EQ(color.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(color->red(), c.r);
    EXPECT_EQ(color->green(), c.g);
    EXPECT_EQ(color->blue(), c.b);
    EXPECT_EQ(color->alpha(), c.a);
    // Nine characters are "#" and four pairs. Only these texts name their alpha, so only these are
    // expected to come back unchanged from color_text.
    if (c.text.size() == 9) {
      EXPECT_EQ(color_text(*color), c.text);
    }
  }
}

TEST(ThemeRegistry, LoadsAllThemesOfASetOrNone) {
  ThemeRegistry registry;
  ASSERT_TRUE(registry.load_theme_set(R"({"name":"T","themes":[
      {"name":"T Light","mode":"light","shadow":true,"colors":{"background":"#FFFFFF"}},
      {"name":"T Dark","mode":"dark","colors":{"background":"#00000080"},"radius":6}]})"));
  const auto light = registry.find("T Light");
  const auto dark = registry.find("T Dark");
  ASSERT_TRUE(light && dark);
  EXPECT_EQ(light->mode, ThemeMode::Light);
  EXPECT_EQ(light->shadow, std::optional<bool>(true));
  EXPECT_EQ(dark->mode, ThemeMode::Dark);
  // A theme that does not mention the shadow leaves it unset, which differs from a shadow set to
  // false.
  EXPECT_FALSE(dark->shadow.has_value());
  EXPECT_EQ(dark->colors.at("background").alpha(), 0x80);
  EXPECT_EQ(dark->radius, std::optional<double>(6));
  EXPECT_EQ(registry.find("t light"), nullptr);  // names are exact
  EXPECT_EQ(registry.default_theme(ThemeMode::Dark)->mode, ThemeMode::Dark);

  // The fourth text is the one that proves "all or none": its first theme is valid and only the
  // second has an unknown mode, yet "U Light" must not be found afterwards.
  const std::vector<std::string> bad = {
      "{",
      R"([])",
      R"({"name":"U"})",
      R"({"themes":[{"name":"U Light","mode":"light"},{"name":"U Odd","mode":"dim"}]})",
      R"({"themes":[{"name":"U Light","mode":"light","colors":{"background":"#FFF"}}]})",
      R"({"themes":[{"mode":"light"}]})",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    const auto result = registry.load_theme_set(text);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(registry.find("U Light"), nullptr);  // a failed set registers nothing
  }
}

TEST(GlobalTheme, AppliesTheActiveColoursToEveryWindow) {
  int argc = 1;
  char name[] = "theme_gui_test";
  char* argv[] = {name, nullptr};
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so both are
  // declared before it and outlive it.
  QApplication app(argc, argv);

  ThemeRegistry& registry = ThemeRegistry::global();
  ASSERT_TRUE(registry.load_theme_set(R"({"name":"W","themes":[
      {"name":"W Light","mode":"light","colors":{"background":"#FAFAFA","foreground":"#111111","primary.background":"#008465"}},
      {"name":"W Dark","mode":"dark","colors":{"background":"#101010","foreground":"#EEEEEE"}}]})"));
  QWidget window;
  QLineEdit edit(&window);
  GlobalTheme& theme = GlobalTheme::global();
  theme.set_light(registry.find("W Light"));
  theme.set_dark(registry.find("W Dark"));

  // Both themes are in place by now, so the mode alone decides which of them becomes active.
  theme.apply_config(ThemeMode::Dark);
  EXPECT_EQ(theme.active()->name, "W Dark");
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(0x10, 0x10, 0x10));
  theme.apply_config(ThemeMode::Light);
  EXPECT_EQ(theme.mode(), ThemeMode::Light);
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(0xFA, 0xFA, 0xFA));
  // The style sheet writes the colour in decimal: "#008465" is 0, 132, 101, and the missing alpha
  // becomes 255.
  EXPECT_TRUE(window.styleSheet().contains("rgba(0, 132, 101, 255)"));

  Look look;
  look.radius = 4;
  look.font_size = 14;
  // The new look must reach a window that already exists, without another apply_config.
  theme.set_look(look);
  EXPECT_EQ(window.font().pixelSize(), 14);
  EXPECT_TRUE(window.styleSheet().contains("border-radius: 4px"));
  // "Consolas" is not installed here: the system monospace family stands in.
  EXPECT_FALSE(theme.mono_font_family().isEmpty());
  EXPECT_FALSE(theme.ui_font_family().isEmpty());
}

TEST(KitAssets, HoldsTheSortedIconTable) {
  const auto table = kit_assets();
  ASSERT_EQ(table.size(), 106u);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const KitAsset& a, const KitAsset& b) { return a.path < b.path; }));
  for (const KitAsset& asset : table) {
    SCOPED_TRACE(std::string(asset.path));
    EXPECT_TRUE(asset.path.starts_with("icons/") && asset.path.ends_with(".svg"));
    // The view takes its length from the asset, so the bytes need no terminating zero.
    const std::string_view text(reinterpret_cast<const char*>(asset.bytes.data()),
                                asset.bytes.size());
    EXPECT_NE(text.find("<svg"), std::string_view::npos);
  }
  for (std::string_view path : {"icons/chevron-down.svg", "icons/chevron-up.svg",
                                "icons/loader.svg", "icons/check.svg", "icons/close.svg"}) {
    EXPECT_NE(find_kit_asset(path), nullptr) << path;
  }
  EXPECT_EQ(find_kit_asset("icons/no-such.svg"), nullptr);
}

}  // namespace
}  // namespace velm_qt::theme
