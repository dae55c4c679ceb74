/*
 * Runs the theme catalogue against a real QApplication: settings go in through apply_themes, and
 * the tests read back the global theme, captured log events and widget styles. GlobalTheme and
 * ThemeRegistry::global() outlive a single test, so a test that reads them first calls
 * apply_themes to reach a known state. Tests of the built-in sets load them into registries of
 * their own instead. One test also scans the program's sources for colour keys and looks each one
 * up in the themes, which ties the views to the theme data.
 */
#include "ui/kit/theme_catalog.hpp"

#include "ui/kit/elements.hpp"
#include "ui/kit/kit_icons.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/theme.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace glimmary::ui::theme_catalog {
namespace {

namespace theme = velm_qt::theme;
// Log events are looked up by this exact message, so it has to change together with the text the
// catalogue logs.
constexpr std::string_view kWarn = "Saved theme not found; applied the default";

class ThemeCatalogTest : public ::testing::Test {
 protected:
  // Qt needs a QApplication before the first widget and allows one at a time, hence the instance
  // check. argc and argv are static because QApplication keeps referring to them after its
  // constructor returns.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "theme_catalog_gui_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) app_ = new QApplication(argc, argv);
  }
  static QApplication* app_;
};
QApplication* ThemeCatalogTest::app_ = nullptr;

// Sets the three fields that theme selection is tested with and leaves the other settings at their
// defaults.
settings::AppSettings with(settings::Appearance appearance, std::string light, std::string dark) {
  settings::AppSettings s;
  s.appearance = appearance;
  s.light_theme = std::move(light);
  s.dark_theme = std::move(dark);
  return s;
}

TEST_F(ThemeCatalogTest, ResolvesSavedNamesWithFallbacksAndWarnings) {
  using settings::Appearance;
  // One row of the table below. active, light and dark are the theme names expected after the
  // call; requested and fallback are read only when error is set.
  struct Case {
    std::string label;
    settings::AppSettings settings;
    std::string active;
    std::string light;
    std::string dark;
    std::optional<std::string> error;  // text of the WARN, none when no WARN is expected
    std::string requested;
    std::string fallback;
  };
  // Each failing row has one bad name, so exactly one WARN is due and the other mode keeps its
  // saved theme. With "Tokyo Night" saved as the light theme, the name exists but its mode is
  // dark, so light falls back to "Glimmary Light" while dark stays "Glimmary Dark". An empty name
  // counts as an unknown theme, not as a missing choice.
  const std::vector<Case> cases = {
      {"defaults", with(Appearance::Light, "Glimmary Light", "Glimmary Dark"), "Glimmary Light",
       "Glimmary Light", "Glimmary Dark", std::nullopt, "", ""},
      {"dark appearance", with(Appearance::Dark, "Catppuccin Latte", "Tokyo Moon"), "Tokyo Moon",
       "Catppuccin Latte", "Tokyo Moon", std::nullopt, "", ""},
      {"dark theme saved as light", with(Appearance::Light, "Tokyo Night", "Glimmary Dark"),
       "Glimmary Light", "Glimmary Light", "Glimmary Dark",
       "theme Tokyo Night has dark mode but light mode was expected", "Tokyo Night",
       "Glimmary Light"},
      {"small letters", with(Appearance::Dark, "Glimmary Light", "tokyo night"), "Glimmary Dark",
       "Glimmary Light", "Glimmary Dark", "unknown theme: tokyo night", "tokyo night",
       "Glimmary Dark"},
      {"empty dark name", with(Appearance::Dark, "Gruvbox Light", ""), "Glimmary Dark",
       "Gruvbox Light", "Glimmary Dark", "unknown theme: ", "", "Glimmary Dark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Created inside the loop and before the call, so the counts below cover this row's events
    // alone.
    gm_log::Capture capture;
    ASSERT_TRUE(apply_themes(c.settings, nullptr));
    const theme::GlobalTheme& global = theme::GlobalTheme::global();
    EXPECT_EQ(global.active()->name, c.active);
    EXPECT_EQ(global.light()->name, c.light);
    EXPECT_EQ(global.dark()->name, c.dark);
    // A row without an error must stay silent; the event checks after this block do not apply to
    // it.
    if (!c.error) {
      EXPECT_EQ(capture.count(kWarn), 0u);
      continue;
    }
    EXPECT_EQ(capture.count(kWarn), 1u);
    // The sentence expected in the user_event field, for example: Saved theme "tokyo night" is
    // unavailable; using "Glimmary Dark".
    const std::string notice =
        "Saved theme \"" + c.requested + "\" is unavailable; using \"" + c.fallback + "\".";
    const auto event = capture.find(kWarn, {{"operation", "theme_resolve"},
                                            {"requested", c.requested},
                                            {"fallback", c.fallback},
                                            {"error", *c.error},
                                            {"user_event", notice}});
    // Stops here when no event matched, because the next lines dereference it.
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->level, gm_log::Level::Warn);
    EXPECT_EQ(event->target, "ui::theme_catalog");
  }
}

TEST_F(ThemeCatalogTest, LaterCallsRegisterNothingAndKeepTheOtherModeVisible) {
  const settings::AppSettings defaults =
      with(settings::Appearance::Light, "Glimmary Light", "Glimmary Dark");
  ASSERT_TRUE(apply_themes(defaults, nullptr));
  theme::ThemeRegistry& registry = theme::ThemeRegistry::global();
  // Taken after one call, so themes registered by that first call are already included. This keeps
  // the comparison valid whichever test ran earlier.
  const auto before = registry.themes();
  ASSERT_TRUE(apply_themes(defaults, nullptr));
  // A reload would have replaced every registered theme with a fresh one.
  EXPECT_EQ(registry.themes(), before);
  EXPECT_EQ(theme::GlobalTheme::global().active()->name, "Glimmary Light");

  // Only the dark theme changes while light is in effect: the visible colours stay.
  ASSERT_TRUE(
      apply_themes(with(settings::Appearance::Light, "Glimmary Light", "Gruvbox Dark"), nullptr));
  EXPECT_EQ(theme::GlobalTheme::global().active()->name, "Glimmary Light");
  EXPECT_EQ(theme::GlobalTheme::global().dark()->name, "Gruvbox Dark");

  // Read after several apply_themes calls, so these values must also survive a change of theme.
  const theme::Look& look = theme::GlobalTheme::global().look();
  EXPECT_EQ(look.radius, 4);
  EXPECT_EQ(look.radius_lg, 8);
  EXPECT_EQ(look.font_size, 14);
  EXPECT_EQ(look.mono_font_family, "Consolas");
}

// Counts the style changes that reach one widget.
class StyleChanges final : public QObject {
 public:
  // As an event filter this object sees the widget's events before the widget does. Qt drops the
  // filter by itself when this object is destroyed.
  explicit StyleChanges(QWidget& w) { w.installEventFilter(this); }
  int count = 0;

 protected:
  // Returning false lets the event go on to the widget, so counting does not disturb the styling.
  // One restyle may send several of these events, which is why the test compares the count with
  // zero and not with an exact number.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) ++count;
    return false;
  }
};

TEST_F(ThemeCatalogTest, ASettingsChangeThatKeepsTheThemesRestylesNothing) {
  const settings::AppSettings light =
      with(settings::Appearance::Light, "Glimmary Light", "Glimmary Dark");
  // An earlier test may have left another theme in effect, so the starting point is set
  // explicitly.
  ASSERT_TRUE(apply_themes(light, nullptr));
  QWidget window;
  // The label is a child of the window, so it shows whether a restyle of the window reaches the
  // widgets inside it.
  auto* label = new QLabel("text", &window);
  // The first styling and its pending events are finished before the counter is attached;
  // otherwise they would be counted as a restyle.
  theme::GlobalTheme::global().apply_to(window);
  QApplication::processEvents();
  StyleChanges changes(*label);
  // The same themes again (a switch elsewhere was saved): no widget is restyled.
  ASSERT_TRUE(apply_themes(light, nullptr));
  QApplication::processEvents();
  EXPECT_EQ(changes.count, 0);
  // A window opened since still gets the theme.
  QWidget later;
  // The themes are unchanged and no window is passed, yet the new window must end up styled. An
  // early return for unchanged themes must therefore not skip windows that lack the current style
  // sheet.
  ASSERT_TRUE(apply_themes(light, nullptr));
  EXPECT_EQ(later.styleSheet(), theme::GlobalTheme::global().style_sheet());
  // Another theme restyles the window.
  ASSERT_TRUE(
      apply_themes(with(settings::Appearance::Dark, "Glimmary Light", "Glimmary Dark"), nullptr));
  QApplication::processEvents();
  EXPECT_GT(changes.count, 0);
  EXPECT_EQ(theme::GlobalTheme::global().active()->name, "Glimmary Dark");
  // Leaves the light theme in the global state that later tests share.
  ASSERT_TRUE(apply_themes(light, nullptr));
}

TEST_F(ThemeCatalogTest, FindThemeReportsUnknownNamesAndModeMismatches) {
  // Default settings are enough here: the call fills the global registry that the lookups below
  // search.
  ASSERT_TRUE(apply_themes(settings::AppSettings{}, nullptr));
  const theme::ThemeRegistry& registry = theme::ThemeRegistry::global();
  // The star unwraps the result and the arrow follows the theme handle inside it.
  EXPECT_EQ((*find_theme(registry, "One Light", ThemeMode::Light))->name, "One Light");
  // Names are compared with case: "One light" differs from "One Light" by one letter and is
  // unknown.
  EXPECT_EQ(find_theme(registry, "One light", ThemeMode::Light).error().display(),
            "unknown theme: One light");
  // An existing theme of the wrong mode gets a different error from an unknown name, and the
  // message gives both modes.
  EXPECT_EQ(find_theme(registry, "Glimmary Light", ThemeMode::Dark).error().display(),
            "theme Glimmary Light has light mode but dark mode was expected");
  EXPECT_EQ(ThemeCatalogError::load_failed("one", "bad").display(),
            "failed to load velm-component theme one: bad");
  // A default that is missing too is the one error a resolve returns.
  gm_log::Capture capture;
  // "Nope" is the saved name and "Gone" the default. The returned error names the default, so the
  // saved name that failed first shows up just in the log.
  EXPECT_EQ(resolve_saved_theme(registry, "Nope", "Gone", ThemeMode::Dark).error().display(),
            "unknown theme: Gone");
  // The missing saved name is still logged once, even though the resolve as a whole fails.
  EXPECT_EQ(capture.count(kWarn), 1u);
}

TEST_F(ThemeCatalogTest, BuiltinSetsHoldTheirThemesAndTheOwnSetEveryKey) {
  struct Set {
    std::string short_name;
    std::vector<std::pair<std::string, ThemeMode>> themes;
  };
  // Compared with builtin_theme_sets() by position, so the order of the sets matters here as well
  // as their content.
  const std::vector<Set> expected = {
      {"glimmary", {{"Glimmary Light", ThemeMode::Light}, {"Glimmary Dark", ThemeMode::Dark}}},
      {"one", {{"One Dark", ThemeMode::Dark}, {"One Light", ThemeMode::Light}}},
      {"catppuccin",
       {{"Catppuccin Latte", ThemeMode::Light},
        {"Catppuccin Frappe", ThemeMode::Dark},
        {"Catppuccin Macchiato", ThemeMode::Dark},
        {"Catppuccin Mocha", ThemeMode::Dark}}},
      {"gruvbox", {{"Gruvbox Light", ThemeMode::Light}, {"Gruvbox Dark", ThemeMode::Dark}}},
      {"tokyonight",
       {{"Tokyo Night", ThemeMode::Dark},
        {"Tokyo Storm", ThemeMode::Dark},
        {"Tokyo Moon", ThemeMode::Dark}}},
  };
  const auto sets = builtin_theme_sets();
  // The loop uses one index for both lists, so a difference in length has to end the test first.
  ASSERT_EQ(sets.size(), expected.size());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(expected[i].short_name);
    EXPECT_EQ(sets[i].short_name, expected[i].short_name);
    // A new registry for each set keeps themes loaded from one set from satisfying a lookup meant
    // for another.
    theme::ThemeRegistry registry;
    ASSERT_TRUE(registry.load_theme_set(sets[i].json));
    for (const auto& [name, mode] : expected[i].themes) {
      SCOPED_TRACE(name);
      const auto found = registry.find(name);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->mode, mode);
      // The program's own set, at index 0, defines the full list of colours. The others define
      // between 35 and 46 and leave the remaining keys out.
      if (i == 0) {
        EXPECT_EQ(found->colors.size(), 59u);
      } else {
        EXPECT_GE(found->colors.size(), 35u);
        EXPECT_LE(found->colors.size(), 46u);
      }
      // Shadows are expected in the first two sets, glimmary and one. For the rest, an absent
      // setting and an explicit false both pass.
      EXPECT_EQ(found->shadow.value_or(false), i <= 1);
    }
  }

  theme::ThemeRegistry registry;
  ASSERT_TRUE(registry.load_theme_set(sets[0].json));
  const auto light = registry.find("Glimmary Light");
  const auto dark = registry.find("Glimmary Dark");
  const std::vector<std::string> keys = {"background",
                                         "foreground",
                                         "border",
                                         "ring",
                                         "caret",
                                         "accent.background",
                                         "accent.foreground",
                                         "muted.background",
                                         "muted.foreground",
                                         "sidebar.background",
                                         "sidebar.border",
                                         "sidebar.foreground",
                                         "popover.background",
                                         "popover.foreground",
                                         "title_bar.background",
                                         "title_bar.border",
                                         "primary.background",
                                         "primary.foreground",
                                         "primary.hover.background",
                                         "primary.active.background",
                                         "secondary.background",
                                         "secondary.foreground",
                                         "secondary.hover.background",
                                         "secondary.active.background",
                                         "danger.background",
                                         "danger.foreground",
                                         "danger.hover.background",
                                         "danger.active.background",
                                         "success.background",
                                         "success.foreground",
                                         "success.hover.background",
                                         "success.active.background",
                                         "warning.background",
                                         "warning.foreground",
                                         "warning.hover.background",
                                         "warning.active.background",
                                         "info.background",
                                         "info.foreground",
                                         "link",
                                         "list.hover.background",
                                         "selection.background",
                                         "scrollbar.thumb.background",
                                         "switch.background",
                                         "switch.thumb.background",
                                         "tab_bar.segmented.background",
                                         "tab.active.background",
                                         "tab.foreground",
                                         "tab.active.foreground",
                                         "skeleton.background",
                                         "group_box.background",
                                         "base.red",
                                         "base.green",
                                         "base.yellow",
                                         "base.blue",
                                         "base.cyan",
                                         "base.magenta",
                                         "list.active.background",
                                         "list.active.border",
                                         "scrollbar.background"};
  // The first loop found 59 colours in each of the two themes. As this list holds 59 different
  // keys, finding them all also proves that neither theme has a key missing from the list.
  ASSERT_EQ(keys.size(), 59u);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(light->colors.contains(key));
    EXPECT_TRUE(dark->colors.contains(key));
  }
  // Alpha is the last pair of eight digits.
  EXPECT_EQ(theme::color_text(light->colors.at("selection.background")), "#00846540");
  // 0x26 is 38 of 255, about 15 percent opaque.
  EXPECT_EQ(dark->colors.at("list.active.background").alpha(), 0x26);
  // Alpha 0 is fully transparent, but the key still has to be present.
  EXPECT_EQ(light->colors.at("scrollbar.background").alpha(), 0);
}

// Every colour key that a view of the program asks the kit for (each string literal inside a
// `theme_color(...)` call in the sources) resolves in every built-in theme, so no view silently
// falls back to the text colour.
std::map<std::string, std::set<std::string>> requested_color_keys() {
  std::map<std::string, std::set<std::string>> keys;  // key -> files asking for it
  // A path fixed at build time; the scan reads the source tree when the test runs, so the sources
  // must still be there.
  const std::filesystem::path root = GLIMMARY_DESKTOP_SOURCE_DIR;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    std::ifstream in(entry.path());
    // The whole file is read at once because a call's arguments may spread over several lines.
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string source = buffer.str();
    // The parenthesis is part of the search text, so calls to theme_color_of( do not match.
    constexpr std::string_view kCall = "theme_color(";
    for (std::size_t at = source.find(kCall); at != std::string::npos;
         at = source.find(kCall, at + 1)) {
      // The call's arguments up to its closing parenthesis; literals hold no parentheses here.
      int depth = 1;
      // Starts just past the call's own parenthesis, which is why depth begins at 1. For
      // theme_color(pick(a), "ring") the depth goes 1, 2, 1, 0.
      std::size_t end = at + kCall.size();
      for (; end < source.size() && depth > 0; ++end) {
        if (source[end] == '(') ++depth;
        if (source[end] == ')') --depth;
      }
      // end is one past the closing parenthesis, so that character is included, which does no harm
      // as only quotes are searched for. For theme_color("ring") at position 0, the call text is
      // 12 long and end is 19, giving the 7 characters "ring") with both quotes.
      const std::string args = source.substr(at + kCall.size(), end - at - kCall.size());
      // Takes every literal, not just the first: arguments such as on ? "ring" : "caret" yield
      // both keys.
      for (std::size_t q = args.find('"'); q != std::string::npos; q = args.find('"', q + 1)) {
        const std::size_t close = args.find('"', q + 1);
        if (close == std::string::npos) break;
        // The set lists a file once per key, however often it asks; the names are used in failure
        // messages.
        keys[args.substr(q + 1, close - q - 1)].insert(
            std::filesystem::relative(entry.path(), root).string());
        // Moves to the closing quote, so the next search starts after it and does not mistake it
        // for an opening one.
        q = close;
      }
    }
  }
  return keys;
}

TEST_F(ThemeCatalogTest, EveryColourKeyTheViewsAskForExistsInEveryTheme) {
  // If the scan found nothing, the loops below would pass without checking anything, so a few
  // known keys are required first.
  const auto keys = requested_color_keys();
  // The scan sees the views: the status and warning colours are among the keys asked for.
  for (const char* key : {"border", "warning.background", "danger.background", "success.background",
                          "info.background", "progress.bar.background"}) {
    EXPECT_TRUE(keys.contains(key)) << key;
  }
  std::size_t themes = 0;
  for (const BuiltinThemeSet& set : builtin_theme_sets()) {
    theme::ThemeRegistry registry;
    ASSERT_TRUE(registry.load_theme_set(set.json));
    for (const auto& handle : registry.themes()) {
      // The registry's own default themes are not a set's.
      const bool in_set =
          set.json.find(fmt::format("\"name\": \"{}\"", handle->name)) != std::string_view::npos;
      // The text search expects one space after the colon in the JSON. A set written differently
      // would have its themes skipped here, and the total checked after the loop would fall short.
      if (!in_set) continue;
      ++themes;
      for (const auto& [key, files] : keys) {
        SCOPED_TRACE(
            fmt::format("{} in {} (asked for by {})", key, handle->name, fmt::join(files, ", ")));
        // Asks theme_color_of and not the theme's own colour map, because a theme need not define
        // every key. "progress.bar.background", for one, is not among the 59 keys of the program's
        // own set and must still resolve.
        EXPECT_TRUE(theme_color_of(*handle, key).has_value());
      }
    }
  }
  // The sets hold 2 + 2 + 4 + 2 + 3 themes. The total guards against themes skipped by the check
  // above.
  EXPECT_EQ(themes, 13u);
  // The kit's own default themes are the ones drawn before the saved themes are applied (the
  // start-up failure page, the reset dialog over it).
  const theme::ThemeRegistry registry;
  for (const ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
    // Nothing has been loaded into this registry, so these are the themes it starts with.
    const auto handle = registry.default_theme(mode);
    ASSERT_TRUE(handle);
    for (const auto& [key, files] : keys) {
      SCOPED_TRACE(
          fmt::format("{} in {} (asked for by {})", key, handle->name, fmt::join(files, ", ")));
      EXPECT_TRUE(theme_color_of(*handle, key).has_value());
    }
  }
}

TEST_F(ThemeCatalogTest, KitIconsServeTheIconsTheViewsName) {
  const ui::kit::assets::EmbeddedAssets assets(kit_icons());
  // The last path is the first one written with a backslash; both spellings must load.
  for (std::string_view path :
       {"icons/chevron-down.svg", "icons/chevron-up.svg", "icons/loader.svg", "icons/check.svg",
        "icons/close.svg", "icons\\chevron-down.svg"}) {
    SCOPED_TRACE(std::string(path));
    // The result has two layers, and the outer one can hold a value while the inner is empty. Both
    // are asserted before the content is read.
    const auto loaded = assets.load(path);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_FALSE((*loaded)->empty());
  }
  // Pins the size of the icon table, so adding or removing an icon means updating this number.
  EXPECT_EQ(kit_icons().size(), 106u);
}

// Renders a sample window in both of the program's themes for a look by eye.
TEST_F(ThemeCatalogTest, SampleWindowScreenshots) {
  const QString dir = "/tmp/theme-shots";
  // Creates missing parent folders too, and succeeds when the folder already exists.
  QDir().mkpath(dir);
  for (auto [appearance, file] : {std::pair{settings::Appearance::Light, "glimmary-light.png"},
                                  std::pair{settings::Appearance::Dark, "glimmary-dark.png"}}) {
    SCOPED_TRACE(file);
    QWidget window;
    window.resize(560, 380);
    // Built on the window, so widgets added to this layout become the window's children and are
    // destroyed with it at the end of each pass.
    auto* root = new QHBoxLayout(&window);
    root->setContentsMargins(0, 0, 0, 0);
    auto* sidebar = new QFrame;
    // Style sheet selectors can match dynamic properties like this one. Qt does not restyle a
    // widget when such a property changes later, so they are set before the theme is applied.
    sidebar->setProperty("sidebar", true);
    sidebar->setFixedWidth(120);
    auto* side = new QVBoxLayout(sidebar);
    side->addWidget(new QLabel("Home"));
    side->addWidget(new QLabel("Lookup"));
    side->addWidget(new QLabel("Settings"));
    side->addStretch();
    root->addWidget(sidebar);
    // Has no parent yet; its widgets join the window when addLayout puts it into root below.
    auto* content = new QVBoxLayout;
    content->setContentsMargins(16, 16, 16, 16);
    content->addWidget(new QLabel("Look up any word"));
    auto* muted = new QLabel("Point at a word and press Shift+Alt+S");
    muted->setProperty("muted", true);
    content->addWidget(muted);
    auto* card = new QFrame;
    card->setProperty("card", true);
    auto* card_layout = new QVBoxLayout(card);
    card_layout->addWidget(new QLineEdit("Search dictionaries..."));
    auto* list = new QListWidget;
    list->addItems({"English Dictionary", "Japanese – English", "French – English"});
    // Selects the middle row, so the picture shows a selected row between two plain ones.
    list->setCurrentRow(1);
    card_layout->addWidget(list);
    auto* check = new QCheckBox("AI Context");
    check->setChecked(true);
    card_layout->addWidget(check);
    auto* progress = new QProgressBar;
    // The default range is 0 to 100, so the bar is drawn 60 percent full.
    progress->setValue(60);
    card_layout->addWidget(progress);
    content->addWidget(card);
    auto* buttons = new QHBoxLayout;
    auto* primary = new QPushButton("Install");
    primary->setProperty("variant", "primary");
    // Carries no variant property, so it shows the plain button style next to the two variants.
    auto* outline = new QPushButton("Update");
    auto* danger = new QPushButton("Remove");
    danger->setProperty("variant", "danger");
    buttons->addWidget(primary);
    buttons->addWidget(outline);
    buttons->addWidget(danger);
    buttons->addStretch();
    content->addLayout(buttons);
    root->addLayout(content);

    // Called once the widgets exist and before the window is shown, so the picture has a single,
    // finished style.
    ASSERT_TRUE(apply_themes(with(appearance, "Glimmary Light", "Glimmary Dark"), &window));
    window.show();
    QApplication::processEvents();
    // grab() renders the window and its children into a pixmap, after the pending layout and style
    // events have been handled.
    const QImage shot = window.grab().toImage();
    ASSERT_TRUE(shot.save(dir + "/" + file));
    // The picture's pixels are not compared. What is tested is the palette's window colour, which
    // must match the exact value for the appearance.
    const QColor expected = appearance == settings::Appearance::Dark ? QColor(0x0F, 0x0D, 0x0B)
                                                                     : QColor(0xFC, 0xFC, 0xFB);
    EXPECT_EQ(window.palette().color(QPalette::Window), expected);
  }
}

}  // namespace
}  // namespace glimmary::ui::theme_catalog
