// The main window over the real stores: its first state, tab selection, the debug unlock, the
// shell's element tree before and after Ready, the start-up page of every stage, the
// diagnostics copy and the diagnostics texts.

#include "main_window_fixture.hpp"

#include "ui/pages/settings/settings_preferences.hpp"
#include "ui/shell/main_window.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/theme.hpp>
#include <velm/testing.hpp>

#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

namespace glimmary::ui::main_window {
namespace {

using namespace std::chrono_literals;
using main_window_test::Harness;
using startup::store::AssetPreparation;
using startup::store::DictionaryPreparationProgress;
using startup::store::RecognitionPreparationProgress;
using startup::store::StartupStage;
namespace fs = std::filesystem;

// Each test works on an app and a window of its own. A test first calls open or open_ready to fill
// harness_; select and click dereference it and so must come later. These helpers run the
// dispatcher until it is parked, so the checks after them see the redrawn window rather than
// queued work.
class MainWindowTest : public ::testing::Test {
 protected:
  // Widgets need a QApplication, and Qt keeps references to argc and argv for as long as it lives,
  // hence the statics. The instance check lets this suite share one application with the plain
  // tests below, which make their own when they run first.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "main_window_gui_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }

  // Stops before the start-up work is reported done, which leaves the window on its start-up page.
  // emplace destroys an earlier harness before it builds the new one, so a reference returned by a
  // previous call is dead after this.
  Harness& open(Harness::Setup setup = {}) {
    harness_.emplace(t_.app, std::move(setup));
    t_.dispatcher->run_until_parked();
    return *harness_;
  }
  // The loop has to run twice: once in open to settle boot, and again after prepare_for_ready,
  // whose recognition job only reaches Ready when the dispatcher runs it. The check is an EXPECT
  // because a gtest ASSERT cannot be used in a function that returns a value.
  Harness& open_ready(Harness::Setup setup = {}) {
    auto& h = open(std::move(setup));
    h.prepare_for_ready();
    t_.dispatcher->run_until_parked();
    EXPECT_TRUE(h.ready());
    return h;
  }
  // Calls the view directly instead of pressing a sidebar button, so it can also reach Debug,
  // which has no sidebar item.
  void select(MainTab tab) {
    harness_->update([tab](MainWindow& w, auto& cx) { w.select_tab(tab, cx); });
    t_.dispatcher->run_until_parked();
  }
  // The ASSERT leaves only this helper. A test that clicks an absent button is marked failed but
  // carries on with its next line.
  void click(std::string_view id) {
    auto* button = velm_qt::find_element<QAbstractButton>(harness_->window(), id);
    ASSERT_NE(button, nullptr) << id;
    button->click();
    t_.dispatcher->run_until_parked();
  }

  // Member order matters here. Members are destroyed in reverse, so the harness goes first, while
  // the app that its destructor calls is still alive, and the log capture outlives both.
  gm_log::Capture capture_;
  velm::TestApp t_;
  // Optional so that one test can close its window and open a fresh one for each of its cases.
  std::optional<Harness> harness_;
};

TEST_F(MainWindowTest, AFreshWindowShowsHomeWithNothingPendingAndTheStartupPage) {
  auto& h = open();
  const auto& view = h.view();
  EXPECT_EQ(view.selected_tab(), MainTab::Home);
  EXPECT_FALSE(view.debug_unlocked());
  EXPECT_FALSE(view.reset_in_progress());
  EXPECT_FALSE(view.reset_notice().has_value());
  EXPECT_FALSE(view.has_reset_task());
  EXPECT_FALSE(view.startup_copy_notice().has_value());
  EXPECT_FALSE(view.prompted_update_version().has_value());
  // The time is really measured from the harness's construction, so only the unit can be checked.
  EXPECT_TRUE(view.startup_elapsed_text().ends_with(" ms"));
  EXPECT_EQ(view.launch_kind_text(), "Plain executable");

  // Not Ready: the title bar with its name only, the start-up page below it, no sidebar.
  EXPECT_EQ(h.name_of("desktop-shell"), "Glimmary");
  EXPECT_EQ(h.text_of("desktop-title"), "Glimmary");
  EXPECT_EQ(h.name_of("desktop-titlebar"), "Glimmary titlebar");
  // The border belongs to the box around the title bar element, so the check goes up one level.
  // The bottom edge is drawn only while start-up is unfinished; the Ready test expects the same
  // box to have no border.
  auto* bar = dynamic_cast<ui::Box*>(h.find("desktop-titlebar")->parentWidget());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->border_sides(), ui::kBottom);
  // These elements belong to the Ready layout. Streaming the id into the message tells which one
  // turned up too early.
  for (const char* absent : {"titlebar-version", "titlebar-sign-in", "titlebar-account-empty",
                             "main-tabs", "desktop-shell-body", "desktop-content-frame"}) {
    EXPECT_EQ(h.find(absent), nullptr) << absent;
  }
  EXPECT_NE(h.find("startup-stage-surface"), nullptr);
  EXPECT_NE(h.find("startup-preparing-assets"), nullptr);
}

TEST_F(MainWindowTest, ReadyShowsTheSidebarTheFramedPageAndTheSignedOutTitleBar) {
  // The account is signed out because the harness selects the mock credential store and nothing
  // puts a session in it.
  auto& h = open_ready();
  EXPECT_EQ(h.find("startup-stage-surface"), nullptr);
  EXPECT_EQ(h.text_of("titlebar-sign-in"), "Sign in");
  EXPECT_EQ(h.name_of("titlebar-sign-in"), "Sign in to Glimmary");
  // The version is spelled out here and again in the diagnostics copy test, so both have to change
  // when the product's version does.
  EXPECT_EQ(h.name_of("titlebar-version"), "Glimmary version 0.19.3");
  auto* bar = dynamic_cast<ui::Box*>(h.find("desktop-titlebar")->parentWidget());
  EXPECT_EQ(bar->border_sides(), 0);
  EXPECT_EQ(h.name_of("main-tabs"), "Main sections");

  const std::vector<std::pair<std::string, std::string>> tabs = {{"tab-home", "Home"},
                                                                 {"tab-lookup", "Lookup"},
                                                                 {"tab-history", "History"},
                                                                 {"tab-dictionary", "Dictionary"},
                                                                 {"tab-settings", "Settings"}};
  // Each tab is two elements: the sidebar item, which carries the accessible name, and the button
  // inside the window under the bare tab id. The button has no text, so its name must be available
  // from the accessible name and the tooltip.
  for (const auto& [id, name] : tabs) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h.name_of("sidebar-item-" + id), name);
    auto* tab = velm_qt::find_element<QPushButton>(h.window(), id);
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->accessibleName().toStdString(), name);
    EXPECT_EQ(tab->toolTip().toStdString(), name);
    EXPECT_TRUE(tab->text().isEmpty());
  }
  EXPECT_EQ(h.find("tab-debug"), nullptr);
  EXPECT_EQ(h.find("open-debug-panel-sidebar"), nullptr);
  EXPECT_NE(h.find("send-feedback"), nullptr);
  EXPECT_EQ(h.name_of("desktop-content-shell"), "Home");
  EXPECT_EQ(h.name_of("desktop-content-frame"), "Home content");
  EXPECT_NE(h.find("home-panel"), nullptr);
}

// Which holder each tab's page gets, the content labels and which sidebar item is marked.
TEST_F(MainWindowTest, EachTabHasItsHolderLabelsAndSelectionMarker) {
  auto& h = open_ready();
  struct Case {
    MainTab tab;
    bool scrolls;
    std::string name;
  };
  // Home comes last because the window starts there. In this order every select is a real change
  // of tab, including the step from Debug back to Home.
  const std::vector<Case> cases = {{MainTab::Lookup, true, "Lookup"},
                                   {MainTab::History, false, "History"},
                                   {MainTab::Dictionary, false, "Dictionary"},
                                   {MainTab::Settings, true, "Settings"},
                                   {MainTab::Debug, true, "Debug"},
                                   {MainTab::Home, false, "Home"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    select(c.tab);
    EXPECT_EQ(h.name_of("desktop-content-shell"), c.name);
    EXPECT_EQ(h.name_of("desktop-content-frame"), c.name + " content");
    EXPECT_NE(h.find(fmt::format("desktop-page-enter-{}", tab_element_id(c.tab))), nullptr);
    // Both kinds of holder use the same element id, so only the C++ type shows whether the page
    // scrolls. The inner scroll content element must exist exactly when the holder is a scroll
    // area.
    QWidget* holder = h.find("desktop-content-scroll");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(dynamic_cast<QScrollArea*>(holder) != nullptr, c.scrolls);
    EXPECT_EQ(h.find("desktop-page-scroll-content") != nullptr, c.scrolls);
    int marked = 0;
    for (MainTab tab : kSidebarTabs) {
      QWidget* item = h.find(fmt::format("sidebar-item-{}", tab_element_id(tab)));
      // A marker box may be present in an item that is not selected, so it counts only when it has
      // a valid fill. The comparison inside shows that the right tab is marked, and the count
      // after the loop shows that no second one is.
      for (auto* marker : main_window_test::all_of<ui::Box>(*item)) {
        if (marker->property("selection_marker").toBool() && marker->fill().isValid()) {
          ++marked;
          EXPECT_EQ(tab, c.tab);
        }
      }
    }
    // Debug is never listed, so nothing is marked while it is shown.
    EXPECT_EQ(marked, c.tab == MainTab::Debug ? 0 : 1);
  }
  // Debug before the unlock draws the home page in its place; the tab stays Debug.
  select(MainTab::Debug);
  EXPECT_EQ(h.view().selected_tab(), MainTab::Debug);
  EXPECT_NE(h.find("home-panel"), nullptr);
}

TEST_F(MainWindowTest, TabSelectionLogsAndRefreshesLaunchAtLoginOnlyForSettings) {
  auto& h = open_ready();
  int refreshed = 0;
  // A notification from the launch-at-login store is the visible sign of a refresh. The observer
  // is added after open_ready, so anything the store reported during start-up is not counted.
  auto watch = t_.app.observe(h.stores.launch_at_login, [&](velm::App&) { ++refreshed; });
  capture_.clear();

  // Each tab is chosen twice because the repeat is treated differently: Dictionary reports that it
  // is already selected, while History and Settings log a full selection again.
  select(MainTab::Dictionary);
  select(MainTab::Dictionary);
  select(MainTab::History);
  select(MainTab::History);
  EXPECT_EQ(refreshed, 0);
  select(MainTab::Settings);
  select(MainTab::Settings);
  // Two, not one: choosing Settings while it is already shown refreshes the registration again.
  EXPECT_EQ(refreshed, 2);
  EXPECT_EQ(t_.app.read(h.stores.launch_at_login).registration,
            settings::launch_at_login::LaunchAtLoginRegistration::Unavailable);

  std::vector<std::string> seen;
  for (const auto& e : capture_.events()) {
    // Other log events may fall between the selections, so only those of this operation are
    // compared. A missing field becomes empty text, which makes the final comparison fail with a
    // readable entry instead of stopping the loop.
    if (e.text("operation") != "tab_select") continue;
    EXPECT_EQ(e.target, kTarget);
    seen.push_back(fmt::format("{}|{}|{}", e.message, e.text("tab").value_or(""),
                               e.text("user_event").value_or("")));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Tab selected|Dictionary|Selected Dictionary tab.",
                      "Tab already selected|Dictionary|Dictionary tab is already selected.",
                      "Tab selected|History|Selected History tab.",
                      "Tab selected|History|Selected History tab.",
                      "Tab selected|Settings|Selected Settings tab.",
                      "Tab selected|Settings|Selected Settings tab.",
                  }));

  // A sidebar click goes the same way.
  click("tab-lookup");
  EXPECT_EQ(h.view().selected_tab(), MainTab::Lookup);
  EXPECT_EQ(h.name_of("desktop-content-shell"), "Lookup");
}

// The saved setting decides whether the desktop's appearance counts. With System saved, a switch
// from light to dark ends in Dark and redraws the window; with Light saved, the same switch leaves
// the theme Light and causes no redraw.
TEST_F(MainWindowTest, ADesktopSwitchToDarkReappliesTheThemesOnlyUnderSystem) {
  using platform::desktop_settings::DesktopAppearance;
  using platform::desktop_settings::DesktopAppearanceStore;
  using settings::Appearance;
  using velm_qt::theme::ThemeMode;
  struct Case {
    Appearance saved;
    ThemeMode after_switch;
  };
  for (const Case& c : std::vector<Case>{{Appearance::System, ThemeMode::Dark},
                                         {Appearance::Light, ThemeMode::Light}}) {
    SCOPED_TRACE(settings::appearance_file_text(c.saved));
    // The theme is global to the process, not to the harness. The old window is closed before the
    // system appearance is put back to Light, so it cannot react to that, and both cases begin
    // from the same state.
    harness_.reset();
    velm_qt::theme::set_system_appearance(ThemeMode::Light);
    auto desktop = t_.app.create(DesktopAppearanceStore(DesktopAppearance{}));
    auto& h = open_ready({.desktop = desktop});
    t_.app.update(h.stores.settings, [&](settings::store::SettingsStore& s, auto& cx) {
      s.apply_command(cx, [&](settings::store::SettingsStore& store) {
        return ui::settings_preferences::set_appearance(store, c.saved);
      });
    });
    t_.dispatcher->run_until_parked();
    // Both cases must be Light at this point, or the result after the switch would not show what
    // caused it.
    EXPECT_EQ(velm_qt::theme::GlobalTheme::global().mode(), ThemeMode::Light);
    int redraws = 0;
    // Observed only after the saved setting has been applied and the loop has parked, so the count
    // holds nothing but redraws from the switch.
    auto counted = t_.app.observe(h.opened.view, [&](velm::App&) { ++redraws; });
    // What the platform layer does on the portal's change signal.
    velm_qt::theme::set_system_appearance(ThemeMode::Dark);
    // The system appearance is already Dark when the store notifies its observers. In the other
    // order they would run while the theme layer still held the old value.
    t_.app.update(desktop, [](DesktopAppearanceStore& s, auto& cx) {
      s.apply(DesktopAppearance{.dark = true, .animations_enabled = true}, cx);
    });
    t_.dispatcher->run_until_parked();
    EXPECT_EQ(velm_qt::theme::GlobalTheme::global().mode(), c.after_switch);
    // The pages are drawn again in the new colours.
    EXPECT_EQ(redraws > 0, c.saved == Appearance::System);
  }
  // Leaves the process-wide appearance as Light for whichever test runs next, again with the
  // window closed first.
  harness_.reset();
  velm_qt::theme::set_system_appearance(ThemeMode::Light);
}

TEST_F(MainWindowTest, FiveVersionClicksWithinFiveSecondsUnlockTheDebugTools) {
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> gaps;  // before each click
    bool unlocked;
  };
  // Adding up the gaps gives the click times. In the second case they are 0, 1, 2, 3 and 5 s, so
  // the first click is exactly 5 s old at the fifth and still counts. In the third, the click at 9
  // s finds the first four at least 6 s old, and only those at 9, 10, 11 and 12 s remain. One more
  // at 13 s makes five.
  const std::vector<Case> cases = {
      {"five within four seconds", {0ms, 1s, 1s, 1s, 1s}, true},
      {"the oldest exactly five seconds old is kept", {0ms, 1s, 1s, 1s, 2s}, true},
      {"four, a pause, four more", {0ms, 1s, 1s, 1s, 6s, 1s, 1s, 1s}, false},
      {"then a fifth within five seconds of the second group",
       {0ms, 1s, 1s, 1s, 6s, 1s, 1s, 1s, 1s},
       true},
  };
  // The last case must end unlocked, because the code after the loop goes on with the harness it
  // leaves open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.reset();
    auto& h = open_ready();
    capture_.clear();
    for (auto gap : c.gaps) {
      // Moves the test clock instead of waiting, so the five-second window is checked exactly and
      // without delay.
      t_.dispatcher->advance_clock(gap);
      h.update([](MainWindow& w, auto& cx) { w.register_version_click(cx); });
    }
    t_.dispatcher->run_until_parked();
    EXPECT_EQ(h.view().debug_unlocked(), c.unlocked);
    // Counts the message rather than just looking for it, since the unlock must be reported once
    // and not again by later clicks.
    EXPECT_EQ(capture_.count("Debug unlocked via titlebar version clicks"), c.unlocked ? 1u : 0u);
    EXPECT_EQ(h.find("open-debug-panel-sidebar") != nullptr, c.unlocked);
    EXPECT_EQ(h.view().selected_tab(), MainTab::Home);
  }
  // After the unlock a click changes nothing and logs nothing; Open Debug selects Debug.
  auto& h = *harness_;
  capture_.clear();
  h.update([](MainWindow& w, auto& cx) { w.register_version_click(cx); });
  EXPECT_TRUE(capture_.events().empty());
  // No click times are kept once the tools are unlocked, so the list does not grow with further
  // clicks.
  EXPECT_TRUE(h.view().version_click_times().empty());
  click("open-debug-panel-sidebar");
  EXPECT_EQ(h.view().selected_tab(), MainTab::Debug);
  // Opening through the button has a log message of its own, and the count below shows that the
  // ordinary tab selection message is not written as well.
  EXPECT_TRUE(capture_
                  .find("Debug panel opened",
                        {{"operation", "debug_panel_open"}, {"user_event", "Selected Debug tab."}})
                  .has_value());
  EXPECT_EQ(capture_.count("Tab selected"), 0u);
  EXPECT_EQ(h.name_of("desktop-content-frame"), "Debug content");
  // The same tab drew the home page before the unlock; now it draws its own panel.
  EXPECT_NE(h.find("debug-panel"), nullptr);
}

TEST_F(MainWindowTest, LookupStepsDrawTheWindowOnlyWhereItShowsThem) {
  auto& h = open_ready();
  const auto* scheduler = h.view().scheduler();
  // Returns how many renders the given number of notifications caused. The loop runs after each
  // one, because several notifications left waiting together could be served by a single render
  // and hide the cost of a step.
  const auto steps = [&](int count) {
    const std::size_t before = scheduler->renders();
    for (int step = 0; step < count; ++step) {
      // Only notifies and changes nothing in the flow, which is enough to show whether the window
      // redraws on the notice itself.
      t_.app.notify(h.stores.lookup_flow);
      t_.dispatcher->run_until_parked();
    }
    return scheduler->renders() - before;
  };
  // A lookup notifies the flow at each of its steps; outside Debug the window shows only the
  // hotkey's state, which they leave alone.
  for (MainTab tab : {MainTab::Home, MainTab::Settings, MainTab::History}) {
    SCOPED_TRACE(static_cast<int>(tab));
    select(tab);
    EXPECT_EQ(steps(8), 0u);
  }
  // The Debug tab shows the flow's sessions and latest run: each step draws it.
  for (int version_click = 0; version_click < 5; ++version_click) {
    // The clock is not moved between these clicks, so all five fall within the window and unlock
    // the tools. Without that there would be no Open Debug button to click below.
    h.update([](MainWindow& w, auto& cx) { w.register_version_click(cx); });
  }
  t_.dispatcher->run_until_parked();
  click("open-debug-panel-sidebar");
  ASSERT_EQ(h.view().selected_tab(), MainTab::Debug);
  // An exact count, so a step that is missed and a step that draws twice both fail.
  EXPECT_EQ(steps(3), 3u);
}

TEST_F(MainWindowTest, OpenDebugBeforeTheUnlockDoesNothing) {
  auto& h = open_ready();
  capture_.clear();
  // The button does not exist before the unlock, so the method is called directly. This shows that
  // the method checks the unlock itself and does not rely on the button being hidden.
  h.update([](MainWindow& w, auto& cx) { w.open_debug_panel(cx); });
  EXPECT_EQ(h.view().selected_tab(), MainTab::Home);
  EXPECT_TRUE(capture_.events().empty());
}

TEST_F(MainWindowTest, UnreadableSettingsShowTheFailurePageAndCopyItsDiagnostics) {
  // The text is written to the settings file before boot reads it, so start-up fails while the
  // stores are being made and open alone is enough to reach the failure page.
  auto& h = open({.settings_text = "{ not json"});
  ASSERT_TRUE(t_.app.read(h.stores.startup).stage().is_init_failed());
  EXPECT_NE(h.find("startup-init-failed"), nullptr);
  EXPECT_NE(h.find("startup-message-recovery"), nullptr);
  // A settings failure cannot be retried.
  EXPECT_EQ(h.find("retry-startup-preparation"), nullptr);
  EXPECT_EQ(h.text_of("info-row-diagnostics-copy-value"), "Not copied yet.");

  // The copy redraws the page on the widgets it had: the button clicked is still the one shown.
  QWidget* copy_button = h.find("copy-startup-diagnostics");
  QWidget* page = h.find("startup-init-failed");
  ASSERT_NE(page, nullptr);
  // Holds the addresses of all widgets below the page, in order. Comparing the list after the
  // click shows that none was replaced, added, removed or moved, which matters because the redraw
  // happens during the button's own click.
  const QList<QWidget*> widgets = page->findChildren<QWidget*>();
  capture_.clear();
  click("copy-startup-diagnostics");
  EXPECT_EQ(h.find("copy-startup-diagnostics"), copy_button);
  EXPECT_EQ(h.find("startup-init-failed"), page);
  EXPECT_EQ(page->findChildren<QWidget*>(), widgets);
  ASSERT_TRUE(h.view().startup_copy_notice().has_value());
  EXPECT_EQ(h.view().startup_copy_notice()->text, "Copied startup diagnostics.");
  EXPECT_EQ(h.text_of("info-row-diagnostics-copy-value"), "Copied startup diagnostics.");
  EXPECT_TRUE(
      capture_
          .find("Finished diagnostics copy", {{"operation", "diagnostics_copy"},
                                              {"source", "startup_fatal"},
                                              {"result", "copied"},
                                              {"user_event", "Copied startup diagnostics."}})
          .has_value());
  // The copy goes to the test platform's clipboard, not the system's. If nothing was copied the
  // text is empty and the checks below fail.
  const std::string copied = t_.platform->clipboard.value_or("");
  EXPECT_TRUE(copied.starts_with("Glimmary VELM startup diagnostics\nVersion: 0.19.3.\n"));
  // The path lies in the harness's temporary folder and differs from run to run, so the expected
  // sentence is built from the options.
  EXPECT_NE(copied.find(fmt::format("Recovery: Use Reset Glimmary, or remove or regenerate {} "
                                    "manually, then restart Glimmary.",
                                    h.options.settings_path.string())),
            std::string::npos);
}

// ---- The start-up page of each stage ----

struct StageCase {
  std::string name;
  StartupStage stage;
  // Passed beside the stage because the permission check has no recognition progress of its own,
  // yet still shows that row. The asset stage carries its progress inside itself.
  std::optional<RecognitionPreparationProgress> recognition;
  FailurePageInputs failure;
  // id -> expected shown text ("" for present, "<missing>" for absent)
  std::vector<std::pair<std::string, std::string>> texts;
  // Element id and expected accessible name. Unlike the texts above, every id listed here must
  // exist, so absence cannot be expressed in this list.
  std::vector<std::pair<std::string, std::string>> names;
  std::vector<std::pair<std::string, float>> bars = {};  // progress line id -> fraction
};

// Does for a page built on its own what the harness does for its window, with one difference: an
// element that exists but is neither label nor button gives empty text, so a case can ask for mere
// presence. A label with no text looks the same.
std::string shown(QWidget& root, const std::string& id) {
  QWidget* w = velm_qt::find_element(root, id);
  if (w == nullptr) return "<missing>";
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text().toStdString();
  return "";
}

// Only the percentage varies. The byte counts stay at 10 of 100 and need not agree with it, which
// shows that the bar follows the percentage: at 0 percent the expected fill is 0.03, not 0.1.
DictionaryPreparationProgress dictionary_progress(std::uint8_t percent) {
  DictionaryPreparationProgress p;
  p.phase = "Downloading";
  p.title = "English";
  p.pack_index = 1;
  p.pack_count = 1;
  p.bytes_done = 10;
  p.bytes_total = 100;
  p.percent = percent;
  return p;
}

StartupStage preparing(AssetPreparation preparation) {
  return StartupStage::PreparingAssets{std::move(preparation)};
}

TEST_F(MainWindowTest, EachStartupStageShowsItsRows) {
  // The numbers are bytes done, bytes in total and seconds waited, and the flag means finished.
  // 512 of 2048 fills the bar to 0.25, and 4096 of 2048 would be 2.0 but is held at 1.0. With a
  // total of 0 there is no fraction, so the row shows the 12 seconds instead of a bar, unless the
  // flag is set, which gives a full bar.
  const RecognitionPreparationProgress downloading{"Downloading", 512, 2048, 0, false};
  const RecognitionPreparationProgress overfull{"Downloading", 4096, 2048, 0, false};
  const RecognitionPreparationProgress waited{"Preparing", 0, 0, 12, false};
  const RecognitionPreparationProgress ready{"English text recognition ready", 0, 0, 3, true};
  const std::string kError = "Theme could not be applied: unknown theme";
  // The settings failure stands behind another sentence here, and the recovery advice is still
  // expected. The plain theme error above must not produce it.
  const std::string kSettingsError =
      "Boot stopped. Settings could not be loaded: expected value at line 1";

  // The limits of the dictionary bar are covered from both ends: 0 percent still shows a sliver of
  // 0.03, and 150 percent stops at 1.0. When the first field of the asset stage is true the
  // dictionaries count as ready, with a full bar even though no progress is given.
  const std::vector<StageCase> cases = {
      {"permission check",
       StartupStage::PermissionCheck{{true}, {false}},
       waited,
       {},
       {{"startup-permission-check-header", ""},
        {"request-startup-screen-recording", "Grant"},
        {"request-startup-accessibility", "Grant"},
        {"startup-task-text-recognition", ""}},
       {{"startup-screen-recording", "Screen Recording: Granted"},
        {"startup-screen-recording-status", "Granted"},
        {"startup-accessibility", "Accessibility: Not needed"},
        {"startup-accessibility-status", "Not needed"},
        {"startup-permission-group", "Startup permissions"},
        {"startup-permission",
         "Next step: Glimmary continues automatically after both permissions are granted."}},
       {}},
      {"dictionary at 0 %",
       preparing({false, dictionary_progress(0), {}, std::nullopt}),
       std::nullopt,
       {},
       {{"startup-task-text-recognition", "<missing>"}},
       {{"startup-preparing-assets", "Preparing Glimmary"},
        {"startup-preparing-assets-tasks", "Startup asset tasks"},
        {"startup-task-progress-starter-dictionaries", "Starter dictionaries progress"}},
       {{"startup-task-progress-starter-dictionaries", 0.03f}}},
      {"dictionary at 150 %",
       preparing({false, dictionary_progress(150), {}, std::nullopt}),
       std::nullopt,
       {},
       {},
       {},
       {{"startup-task-progress-starter-dictionaries", 1.0f}}},
      {"no dictionary progress, no status",
       preparing({false, std::nullopt, std::nullopt, std::nullopt}),
       std::nullopt,
       {},
       {{"startup-task-progress-starter-dictionaries", "<missing>"}},
       {{"startup-task-starter-dictionaries",
         "Starter dictionaries: Checking. Checking starter dictionary packs"}},
       {}},
      {"recognition 512 of 2048 bytes",
       preparing({true, std::nullopt, std::nullopt, downloading}),
       std::nullopt,
       {},
       {},
       {{"startup-task-starter-dictionaries", "Starter dictionaries: Ready. Dictionaries ready"},
        {"startup-task-text-recognition",
         "Text recognition: Checking. Downloading \u00B7 512 bytes / 2.0 KiB"}},
       {{"startup-task-progress-starter-dictionaries", 1.0f},
        {"startup-task-progress-text-recognition", 0.25f}}},
      {"recognition done beyond its total",
       preparing({true, std::nullopt, std::nullopt, overfull}),
       std::nullopt,
       {},
       {},
       {},
       {{"startup-task-progress-text-recognition", 1.0f}}},
      {"recognition without a total after 12 s",
       preparing({false, std::nullopt, std::string("Unpacking"), waited}),
       std::nullopt,
       {},
       {{"startup-task-progress-text-recognition", "<missing>"}},
       {{"startup-task-text-recognition", "Text recognition: Checking. Preparing \u00B7 12 s"},
        {"startup-task-starter-dictionaries", "Starter dictionaries: Checking. Unpacking"}}},
      {"recognition ready",
       preparing({false, std::nullopt, std::nullopt, ready}),
       std::nullopt,
       {},
       {},
       {{"startup-task-text-recognition",
         "Text recognition: Ready. English text recognition ready"}},
       {{"startup-task-progress-text-recognition", 1.0f}}},
      {"failure with nothing extra",
       StartupStage::InitFailed{kError},
       std::nullopt,
       {},
       {{"info-row-stage-value", "InitFailed"},
        {"startup-message-recovery", "<missing>"},
        {"startup-message-reset", "<missing>"},
        {"info-row-diagnostics-copy-value", "Not copied yet."},
        {"retry-startup-preparation", "<missing>"},
        {"copy-startup-diagnostics", "Copy diagnostics"},
        {"startup-reset", "Reset Glimmary\u2026"}},
       {{"startup-init-failed", "Startup failed"},
        {"startup-message-error", "Error: " + kError},
        {"startup-fatal-actions", "Startup failure actions"},
        {"startup-reset", "Reset Glimmary"}},
       {}},
      {"failure of the settings, with a reset notice, a copy and a retry",
       StartupStage::InitFailed{kSettingsError},
       std::nullopt,
       {.settings_path = "/data/settings.json",
        .reset_notice = "Glimmary could not be reset: busy",
        .copy_notice = CopyNotice{CopyNotice::Kind::Copied, "Copied startup diagnostics."},
        .can_retry = true,
        .reset_in_progress = true},
       {{"retry-startup-preparation", "Retry setup"},
        {"startup-reset", "Resetting\u2026"},
        {"info-row-diagnostics-copy-value", "Copied startup diagnostics."}},
       {{"startup-message-recovery",
         "Recovery: Use Reset Glimmary, or remove or regenerate /data/settings.json manually, "
         "then restart Glimmary"},
        {"startup-message-reset", "Reset: Glimmary could not be reset: busy"}},
       {}},
      {"ready",
       StartupStage::Ready{},
       std::nullopt,
       {},
       {{"startup-init-failed", "<missing>"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page is built straight from values, without an app or stores, so stages that are hard to
    // reach in a running window can be drawn too.
    auto page = view::build(render_startup_stage(c.stage, c.recognition, c.failure, {}));
    // Holds for Ready as well, which yields the same outer element with no failure page in it.
    ASSERT_EQ(page->objectName().toStdString(), "startup-stage-surface");
    for (const auto& [id, expected] : c.texts) EXPECT_EQ(shown(*page, id), expected) << id;
    for (const auto& [id, expected] : c.names) {
      QWidget* w = velm_qt::find_element(*page, id);
      ASSERT_NE(w, nullptr) << id;
      EXPECT_EQ(w->accessibleName().toStdString(), expected) << id;
    }
    for (const auto& [id, fraction] : c.bars) {
      QWidget* line = velm_qt::find_element(*page, id);
      ASSERT_NE(line, nullptr) << id;
      // The id names the line that holds the bar, not the bar, so the bar is looked up by type.
      // Exactly one is required, or the fraction read below could belong to another.
      auto bars = main_window_test::all_of<ui::ProgressBar>(*line);
      ASSERT_EQ(bars.size(), 1u) << id;
      auto* bar = bars.front();
      ASSERT_NE(bar, nullptr) << id;
      EXPECT_FLOAT_EQ(bar->fraction(), fraction) << id;
    }
    // Only the failure pages have this button, so other stages skip the check. While a reset is
    // running it must be disabled, in step with its changed caption.
    if (const auto* reset = velm_qt::find_element<QPushButton>(*page, "startup-reset")) {
      EXPECT_EQ(reset->isEnabled(), !c.failure.reset_in_progress);
    }
    // The permission buttons are shown but cannot be pressed.
    if (auto* grant = velm_qt::find_element<QPushButton>(*page, "request-startup-accessibility")) {
      EXPECT_FALSE(grant->isEnabled());
    }
  }
}

TEST(StartupTaskRows, ProgressUpdatesKeepThePagesWidgets) {
  // A plain TEST does not run the fixture's set-up, so the application is made here if no earlier
  // test has done it.
  static int argc = 1;
  static char name[] = "main_window_gui_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  // Declared before the view root that draws into it, so it is destroyed after it.
  QWidget host;
  view::ViewRoot root(host);
  const auto at = [](std::uint8_t percent, std::uint64_t done) {
    return preparing({false,
                      dictionary_progress(percent),
                      {},
                      RecognitionPreparationProgress{"Downloading", done, 2048, 0, false}});
  };
  root.render(render_startup_stage(at(10, 100), std::nullopt, {}, {}));
  // Shows that the counter works; otherwise the zeros expected below would prove nothing.
  ASSERT_GT(root.last_counts().created, 0u);
  QWidget* bar_line = velm_qt::find_element(host, "startup-task-progress-text-recognition");
  ASSERT_NE(bar_line, nullptr);
  // Each step of the downloads changes texts and fills only.
  for (std::uint8_t percent : {20, 55, 90}) {
    SCOPED_TRACE(percent);
    // The byte count moves with the percentage: 20, 55 and 90 give 400, 1100 and 1800 of 2048. The
    // last pair is the one rendered once more after the loop.
    root.render(render_startup_stage(at(percent, percent * 20u), std::nullopt, {}, {}));
    // The counts are those of the latest render only, so each pass checks its own step. Keeping
    // the widgets avoids rebuilding the page on every progress report.
    EXPECT_EQ(root.last_counts().created, 0u);
    EXPECT_EQ(root.last_counts().removed, 0u);
    EXPECT_GT(root.last_counts().properties_set, 0u);
    EXPECT_EQ(velm_qt::find_element(host, "startup-task-progress-text-recognition"), bar_line);
  }
  // The same stage again sets nothing.
  root.render(render_startup_stage(at(90, 1800), std::nullopt, {}, {}));
  // An equal description must cost no property writes at all, even though the page was rendered
  // again.
  EXPECT_EQ(root.last_counts().properties_set, 0u);
}

TEST(StartupTaskRows, RowsWithoutProgressShowASpinner) {
  static int argc = 1;
  static char name[] = "main_window_gui_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  // Builds the row and counts the widgets that carry the spinner property. A widget without it
  // gives an invalid value, which converts to false and adds nothing.
  auto spinners = [](const StartupTaskRow& task) {
    auto row = view::build(startup_task_row(task));
    int n = 0;
    for (auto* w : row->findChildren<QWidget*>()) n += w->property("spinner").toBool() ? 1 : 0;
    return n;
  };
  // A row spins only while it is unfinished and has no fraction to show. No progress at all and a
  // total of 0 both spin; 40 percent draws a bar instead, and a finished row has no spinner even
  // with a total of 0.
  EXPECT_EQ(spinners(starter_dictionary_task({})), 1);
  EXPECT_EQ(spinners(starter_dictionary_task({false, dictionary_progress(40), {}, {}})), 0);
  EXPECT_EQ(spinners(recognition_progress_label({"Preparing", 0, 0, 12, false})), 1);
  EXPECT_EQ(spinners(recognition_progress_label({"Ready", 0, 0, 0, true})), 0);
  // An empty status message gives an empty detail.
  EXPECT_EQ(starter_dictionary_task({false, {}, std::string(), {}}).detail, "");
}

// ---- Diagnostics ----

TEST(StartupDiagnostics, LinesFollowTheStage) {
  StartupDiagnosticsInputs in{
      .stage = StartupStage::Ready{},
      .desktop = {.x11_display = ":7", .hotkey_grab = "held for Super+Alt+S"},
      .settings_path = "/data/settings.json",
      .log_dir = "/data/logs",
      .recent_event = "No events yet.",
      .startup_elapsed = "12 ms",
      .executable_size = "1.5 KiB",
      .bundle_size = "Not running from signed app bundle",
      .launch_kind = "Plain executable",
  };
  // Splits at line breaks and keeps empty lines, so the positions checked below are true line
  // numbers from zero. On the last line the end is npos, and substr cuts the overlong length to
  // what is left.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      const auto end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      if (end == std::string::npos) return out;
      start = end + 1;
    }
  };
  auto ready = lines(startup_diagnostics(in));
  // An ASSERT, because the indexes below would run past the end of a shorter text. A line break at
  // the very end would add an empty entry and fail here too.
  ASSERT_EQ(ready.size(), 16u);
  EXPECT_EQ(ready[2], "Platform: linux-x86_64.");
  EXPECT_EQ(ready[3], "Lifecycle stage: Ready.");
  EXPECT_EQ(ready[4], "Lifecycle detail: ready=true.");
  // What lookups need of this desktop, in place of permissions it does not have.
  EXPECT_EQ(ready[5], "X11 display: :7.");
  EXPECT_EQ(ready[6], "Hotkey grab: held for Super+Alt+S.");
  EXPECT_EQ(ready[7], "Secret Service: in use.");
  EXPECT_EQ(ready[11], "Startup to window: 12 ms.");
  // A value that ends its own sentence gets no second full stop.
  EXPECT_EQ(ready.back(), "Recent event: No events yet.");

  in.stage = StartupStage::InitFailed{"Theme could not be applied: x"};
  auto failed = lines(startup_diagnostics(in));
  // One line more than for Ready: the error is inserted at index 5, ahead of the lines about the
  // desktop.
  ASSERT_EQ(failed.size(), 17u);
  EXPECT_EQ(failed[5], "Startup error: Theme could not be applied: x.");

  in.stage = StartupStage::InitFailed{"Settings could not be loaded: bad"};
  auto settings = lines(startup_diagnostics(in));
  // A settings failure adds the recovery line directly after the error, which makes 18. The
  // settings path was set in all three runs, so it is not the path that brings the line in.
  ASSERT_EQ(settings.size(), 18u);
  EXPECT_EQ(settings[6],
            "Recovery: Use Reset Glimmary, or remove or regenerate /data/settings.json manually, "
            "then restart Glimmary.");
}

TEST(DiagnosticsTexts, SizesElapsedTimeAndTheBundle) {
  // The unit changes only at a full 1024 or 1048576 bytes. 1536 / 1024 gives 1.5 KiB, while
  // 1048575 is one byte short of the next unit and so stays in KiB, where it rounds to 1024.0.
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 bytes"},    {512, "512 bytes"},      {1023, "1023 bytes"},
      {1536, "1.5 KiB"}, {1048575, "1024.0 KiB"}, {3145728, "3.0 MiB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(size_text(n), text) << n;

  const auto t0 = std::chrono::steady_clock::now();
  // Parts of a millisecond are cut off, not rounded, so 1.5 ms reads as 1. An end before the start
  // gives 0 and never a negative time.
  EXPECT_EQ(elapsed_text(t0, t0 + 1500us), "1 ms");
  EXPECT_EQ(elapsed_text(t0 + 1s, t0), "0 ms");

  main_window_test::TempDir temp;
  const fs::path bundle = temp.path() / "Demo.app";
  fs::create_directories(bundle / "bin");
  // The empty folder must add nothing to the bundle size; the sum expected below has no share for
  // it.
  fs::create_directories(bundle / "share" / "empty");
  // The stream is a temporary that closes at the end of the statement, so all 1536 bytes are in
  // the file before its size is read.
  std::ofstream(bundle / "bin" / "glimmary") << std::string(1536, 'x');
  std::ofstream(bundle / "share" / "notes.txt") << std::string(512, 'y');
  fs::create_symlink("../share/notes.txt", bundle / "bin" / "link");
  const auto texts = launch_texts(bundle / "bin" / "glimmary");
  EXPECT_EQ(texts.executable_size, "1.5 KiB");
  EXPECT_EQ(texts.launch_kind, "Signed .app bundle");
  // The link counts with its own size, not its target's.
  EXPECT_EQ(texts.bundle_size, size_text(1536 + 512 + std::string("../share/notes.txt").size()));

  // Near misses for a bundle folder: a bare extension with no name before it, the wrong letter
  // case, and a longer extension that merely begins the same way.
  for (const char* folder : {".app", "Demo.APP", "Demo.apps"}) {
    SCOPED_TRACE(folder);
    fs::create_directories(temp.path() / folder / "bin");
    std::ofstream(temp.path() / folder / "bin" / "glimmary") << "x";
    const auto plain = launch_texts(temp.path() / folder / "bin" / "glimmary");
    EXPECT_EQ(plain.launch_kind, "Plain executable");
    EXPECT_EQ(plain.bundle_size, "Not running from signed app bundle");
    // The size text has no singular form, so one byte also reads as bytes.
    EXPECT_EQ(plain.executable_size, "1 bytes");
  }
  // No path and a path to nothing give the same text, so a caller need not check the file first.
  EXPECT_EQ(launch_texts(std::nullopt).executable_size, "Executable size unavailable");
  EXPECT_EQ(launch_texts(temp.path() / "missing").executable_size, "Executable size unavailable");
}

}  // namespace
}  // namespace glimmary::ui::main_window
