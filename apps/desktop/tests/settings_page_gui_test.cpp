// The Settings tab: the account rows of each account state, the reset, update and error rows,
// and, inside the real window over the real stores, the preferences saved through the settings
// store and the hotkey recorder's decisions.

#include "ui/kit/theme_catalog.hpp"
#include "ui/kit/theme_picker.hpp"
#include "ui/pages/settings/settings_page.hpp"
#include "ui/pages/settings/settings_preferences.hpp"

#include "main_window_fixture.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>
#include <velm/testing.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace glimmary::ui {
namespace {

using account::state::AuthState;
using main_window::AccountRowAction;
using settings_page::UpdateRowKind;
using settings_preferences::HotkeyRecordError;
using settings_preferences::KeyPress;

// Shared setup for the widget tests. Qt needs one application object before a widget is made and
// keeps reading argc and argv for as long as that object lives, so both are static. The instance
// check stops a second QApplication from being made, and the object is left alive until the
// process ends.
class SettingsPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "settings_page_gui_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }
};

QPushButton* button_in(QWidget& root, std::string_view id) {
  return velm_qt::find_element<QPushButton>(root, id);
}

// Only direct children are listed, in the order Qt holds them, and widgets without an object name
// are skipped. Callers compare the result as an ordered list, so both a new named child and a
// change of order show up.
std::vector<std::string> child_ids(QWidget& parent) {
  std::vector<std::string> ids;
  for (auto* w : parent.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!w->objectName().isEmpty()) ids.push_back(w->objectName().toStdString());
  }
  return ids;
}

// The widgets of the page's description, built once.
std::unique_ptr<QWidget> page_of(const settings_page::SettingsPageModel& model,
                                 const settings_page::SettingsPageActions& actions = {}) {
  // The caller owns the whole page through the returned pointer. Widgets looked up inside it are
  // borrowed and die with it, so the page has to stay in scope while they are used.
  return view::build(settings_page::render(model, nullptr, actions));
}

TEST_F(SettingsPageTest, EachAccountStateGivesItsRowsAndButtons) {
  // One account state with what the page must show for it. The title, detail and button fields
  // describe the first row only.
  struct Case {
    std::string name;
    AuthState state;
    std::vector<std::string> row_ids;
    // Runs parallel to row_ids and is read with the same index, so a case that gains a row needs
    // an entry in both lists.
    std::vector<bool> separated;
    std::string first_title;
    std::string first_detail;
    std::string button_id;  // of the first row
    std::string button_label;
    std::string button_name;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"signed out",
       {AuthState::SignedOut{}},
       {"settings-account-sign-in-row"},
       {false},
       "Sign in",
       "Sign in to enable AI Context lookup.",
       "settings-account-sign-in",
       "Sign in",
       "Sign in to Glimmary",
       true},
      {"signed out locally",
       {AuthState::SignedOutLocally{}},
       {"settings-account-local-sign-out-row"},
       {true},
       "Signed out locally",
       "Signed out on this device, but server session revocation could not be confirmed. Revoke "
       "this device session from your Glimmary account.",
       "settings-account-sign-in",
       "Sign in",
       "Sign in to Glimmary",
       true},
      {"checking",
       {AuthState::Checking{}},
       {"settings-account-checking-row"},
       {false},
       "Checking account...",
       "Validating your saved session.",
       "settings-account-checking",
       "Checking",
       "Checking",
       false},
      {"signing in",
       {AuthState::SigningIn{}},
       {"settings-account-signing-in-row"},
       {false},
       "Opening sign-in...",
       "Finish signing in from your browser.",
       "settings-account-opening",
       "Opening",
       "Opening",
       false},
      {"sign-in failed",
       {AuthState::SignInFailed{"The browser closed."}},
       {"settings-account-sign-in-failed-row"},
       {false},
       "Sign-in failed",
       "The browser closed.",
       "settings-account-sign-in-retry",
       "Try Again",
       "Try signing in again",
       true},
      {"unavailable",
       {AuthState::Unavailable{"Server unreachable."}},
       {"settings-account-unavailable-row", "settings-account-unavailable-sign-out-row"},
       {false, true},
       "Account unavailable",
       "Server unreachable.",
       "settings-account-retry",
       "Retry",
       "Retry saved Glimmary session",
       true},
      {"signed in",
       {AuthState::SignedIn{{"u1", "Ada Lovelace", "ada@example.com"}}},
       {"settings-account-user-row"},
       {false},
       "ada@example.com",
       "Ada Lovelace",
       "settings-account-sign-out",
       "Sign Out",
       "Sign out of Glimmary",
       true},
  };
  // Each state goes through account_presentation to get its rows, and those rows alone are given
  // to the page. A failure here can therefore come from either step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = main_window::account_presentation(c.state).rows;
    // Declared before the page because the page's account action holds a reference to it. Locals
    // are destroyed in reverse order, so the list outlives the page.
    std::vector<AccountRowAction> clicked;
    auto page = page_of({.account_rows = rows},
                        {.account = [&](AccountRowAction a) { clicked.push_back(a); }});
    QWidget* group = velm_qt::find_element(*page, "settings-account-group");
    ASSERT_NE(group, nullptr);
    // The whole list is compared, not just looked up, so an extra named child in the group fails
    // too.
    EXPECT_EQ(child_ids(*group), c.row_ids);
    for (std::size_t i = 0; i < c.row_ids.size(); ++i) {
      // A missing widget and a widget of another type both end as null here, so the one check
      // below covers both.
      auto* row = dynamic_cast<Box*>(velm_qt::find_element(*page, c.row_ids[i]));
      ASSERT_NE(row, nullptr);
      // The border sides are a bit set and only the top one is tested. For the unavailable
      // account, the first row must have no top border and the second must have one.
      EXPECT_EQ((row->border_sides() & kTop) != 0, c.separated[i]) << c.row_ids[i];
      // No account row is drawn in the warning colour.
      auto* detail = dynamic_cast<TextLabel*>(
          velm_qt::find_element(*page, fmt::format("{}-detail", c.row_ids[i])));
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->style().color, theme_color("muted.foreground")) << c.row_ids[i];
    }
    // The accessible name joins title and detail, as in "Sign-in failed: The browser closed."
    EXPECT_EQ(velm_qt::find_element(*page, c.row_ids[0])->accessibleName().toStdString(),
              fmt::format("{}: {}", c.first_title, c.first_detail));
    QPushButton* b = button_in(*page, c.button_id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->text().toStdString(), c.button_label);
    EXPECT_EQ(b->accessibleName().toStdString(), c.button_name);
    EXPECT_EQ(b->isEnabled(), c.enabled);
    // Qt ignores click() on a disabled button, so the same call serves every case: the checking
    // and signing-in states must leave the list empty, the others must add one action.
    b->click();
    EXPECT_EQ(clicked.size(), c.enabled ? 1U : 0U);
  }
  // The second row of an unavailable account starts over.
  auto page = page_of(
      {.account_rows = main_window::account_presentation({AuthState::Unavailable{"x"}}).rows});
  // The loop checks the button of the first row only, so the sign-out button of the second row
  // needs this page of its own. It has the same id as the one in the signed-in row.
  EXPECT_NE(button_in(*page, "settings-account-sign-out"), nullptr);
}

TEST_F(SettingsPageTest, TheUpdateRowOffersTheActionItsKindSelects) {
  // One update status with the row kind it must select and the widgets that kind must produce.
  struct Case {
    update::UpdateStatus status;
    UpdateRowKind kind;
    // The widget at the end of the row. Plain and InProgress share one id, Available has its own,
    // and Review and Failed share a third.
    std::string trailing_id;
    std::string button_id;  // empty: none
    std::string button_label;
    std::string button_name;
  };
  // One offer serves three statuses. Its version shows up in the expected button name only when
  // the update is available.
  const update::UpdateAvailable offered{"0.20.0", std::string(update::kTargetTriple), {}};
  const std::vector<Case> cases = {
      {update::status::Current{}, UpdateRowKind::Plain, "settings-update-action", "", "", ""},
      {update::status::Installing{offered}, UpdateRowKind::InProgress, "settings-update-action", "",
       "", ""},
      {update::status::Available{offered}, UpdateRowKind::Available, "settings-update-frame",
       "settings-update", "Update", "Update Glimmary to 0.20.0"},
      {update::status::Downloading{offered}, UpdateRowKind::Review, "settings-update-review-frame",
       "settings-update-review", "Review", "Review Glimmary update problem"},
      {update::status::InstallFailed{"The download was damaged.", ""}, UpdateRowKind::Failed,
       "settings-update-review-frame", "settings-update-review", "Review",
       "Review Glimmary update problem"},
  };
  // The status is turned into text by status_text, then into a row by update_row, and only then
  // drawn. The kind is checked before the page is built, which tells a wrong choice of kind from a
  // wrong drawing of it.
  for (const auto& c : cases) {
    const auto view = update::status_text(c.status);
    SCOPED_TRACE(view.text);
    const auto row = settings_page::update_row(view);
    EXPECT_EQ(row.kind, c.kind);
    auto page = page_of({.update = row});
    EXPECT_NE(velm_qt::find_element(*page, c.trailing_id), nullptr);
    EXPECT_EQ(velm_qt::find_element(*page, "settings-update-row")->accessibleName().toStdString(),
              fmt::format("Update: {}", view.text));
    // The expected version is a literal, so it has to be changed together with the version the row
    // shows.
    EXPECT_EQ(velm_qt::find_element(*page, "settings-version-row")->accessibleName().toStdString(),
              "Version: 0.19.3");
    if (c.button_id.empty()) {
      // The search covers the whole page and no account rows were given, so a button added
      // elsewhere on the page would also change this count.
      EXPECT_EQ(page->findChildren<QPushButton*>().size(), 1U);  // only the reset button
      continue;
    }
    QPushButton* b = button_in(*page, c.button_id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->text().toStdString(), c.button_label);
    EXPECT_EQ(b->accessibleName().toStdString(), c.button_name);
  }
}

TEST_F(SettingsPageTest, TheResetRowFollowsTheResetAndTheErrorRowComesLast) {
  // Shared by both blocks below: it must still be 0 after the disabled button is clicked and reach
  // 1 after the enabled one is.
  int resets = 0;
  const settings_page::SettingsPageActions actions{.reset = [&] { ++resets; }};
  {
    auto page = page_of({.reset_in_progress = true}, actions);
    QPushButton* b = button_in(*page, "settings-reset");
    // The label ends in the single ellipsis character, not three dots. The same holds for the idle
    // label further down.
    EXPECT_EQ(b->text().toStdString(), "Resetting…");
    EXPECT_FALSE(b->isEnabled());
    b->click();
    EXPECT_EQ(resets, 0);
    // No save error was set in this model, so the row must be absent. The next block sets an empty
    // one and expects the row.
    EXPECT_EQ(velm_qt::find_element(*page, "settings-status-settings-error"), nullptr);
  }
  {
    auto page = page_of(
        {.last_save_error = "", .reset_notice = "Glimmary could not be reset: disk full"}, actions);
    QPushButton* b = button_in(*page, "settings-reset");
    EXPECT_EQ(b->text().toStdString(), "Reset…");
    EXPECT_EQ(b->accessibleName().toStdString(), "Reset Glimmary");
    b->click();
    EXPECT_EQ(resets, 1);
    auto* detail =
        dynamic_cast<TextLabel*>(velm_qt::find_element(*page, "settings-reset-row-detail"));
    ASSERT_NE(detail, nullptr);
    // The notice takes the place of the row's detail text and turns it to the warning colour,
    // while the title keeps the normal foreground colour.
    EXPECT_EQ(detail->text().toStdString(), "Glimmary could not be reset: disk full");
    EXPECT_EQ(detail->style().color, theme_color("warning.background"));
    auto* title =
        dynamic_cast<TextLabel*>(velm_qt::find_element(*page, "settings-reset-row-title"));
    EXPECT_EQ(title->style().color, theme_color("foreground"));
    // An error held with an empty text still shows the row, after the About section.
    const auto ids = child_ids(*page);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), "settings-status-settings-error");
    EXPECT_EQ(ids[ids.size() - 2], "settings-about");
    EXPECT_EQ(velm_qt::find_element<QLabel>(*page, "settings-status-settings-error-value")
                  ->text()
                  .toStdString(),
              "");
  }
}

TEST_F(SettingsPageTest, RecordedKeysAreAcceptedOrRefused) {
  // A press and its outcome. Exactly one of accepted and refused is set, and the loop chooses its
  // branch by accepted alone.
  struct Case {
    std::string name;
    KeyPress press;
    std::optional<std::string> accepted;  // display text
    std::optional<HotkeyRecordError> refused;
  };
  // The cases fix the rules one by one. The key " k " is trimmed and shown as K; Shift alone does
  // not count as a modifier; a digit or a function key is refused even with Super held; and Fn
  // spoils a press that Ctrl+K would otherwise make valid.
  const std::vector<Case> cases = {
      {"Ctrl+Shift+K", {.key = "k", .control = true, .shift = true}, "Ctrl+Shift+K", {}},
      {"Super+Alt+K", {.key = " k ", .alt = true, .platform = true}, "Super+Alt+K", {}},
      {"Shift+K", {.key = "k", .shift = true}, {}, HotkeyRecordError::NoModifier},
      {"Super+1", {.key = "1", .platform = true}, {}, HotkeyRecordError::NotALetter},
      {"Super+F5", {.key = "f5", .platform = true}, {}, HotkeyRecordError::NotALetter},
      {"Fn+Ctrl+K",
       {.key = "k", .control = true, .function = true},
       {},
       HotkeyRecordError::WrongModifiers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = settings_preferences::recorded_hotkey(c.press);
    if (c.accepted) {
      // The assertion ends the test before a result without a value can be read on the next line.
      // The other branch guards its error in the same way.
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->display_text(), *c.accepted);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.refused);
    }
  }
  // The same sentences are shown to the user by the recorder, where the window test below expects
  // the first of them word for word.
  EXPECT_EQ(settings_preferences::display(HotkeyRecordError::NoModifier),
            "Use Super, Alt, or Ctrl with a letter.");
  EXPECT_EQ(settings_preferences::display(HotkeyRecordError::WrongModifiers),
            "Use Super, Alt, Ctrl, and optional Shift.");
}

TEST_F(SettingsPageTest, ThePickersListTheirModesThemesAndSearchThem) {
  ASSERT_TRUE(theme_catalog::apply_themes(settings::AppSettings{}, nullptr));
  using theme_picker::ThemeMode;
  auto light = theme_picker::theme_names(ThemeMode::Light, "Glimmary Light");
  // The names are expected in alphabetical order and the selection is the index of the current
  // theme in that list, so Glimmary Light is 1.
  EXPECT_EQ(light.items, (std::vector<std::string>{"Catppuccin Latte", "Glimmary Light",
                                                   "Gruvbox Light", "One Light"}));
  EXPECT_EQ(light.selected, 1U);
  auto dark = theme_picker::theme_names(ThemeMode::Dark, "Glimmary Dark");
  EXPECT_EQ(dark.items,
            (std::vector<std::string>{"Catppuccin Frappe", "Catppuccin Macchiato",
                                      "Catppuccin Mocha", "Glimmary Dark", "Gruvbox Dark",
                                      "One Dark", "Tokyo Moon", "Tokyo Night", "Tokyo Storm"}));
  struct Case {
    std::string current, query;
    std::vector<std::string> matches;
    // An index into matches, not into the full list of items.
    std::optional<std::size_t> selected;
  };
  // The search ignores case and surrounding spaces. If the current theme is among the matches it
  // stays selected: Tokyo Night is entry 1 of the three. Otherwise the first match is selected,
  // and with no match nothing is.
  const std::vector<Case> cases = {
      {"Glimmary Dark", " TOKYO ", {"Tokyo Moon", "Tokyo Night", "Tokyo Storm"}, 0},
      {"Tokyo Night", "tokyo", {"Tokyo Moon", "Tokyo Night", "Tokyo Storm"}, 1},
      {"Glimmary Dark", "no such theme", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Set before the search, because the search looks for the current theme among its matches to
    // place the selection.
    dark.current = c.current;
    dark.search(c.query);
    EXPECT_EQ(dark.matches, c.matches);
    EXPECT_EQ(dark.selected, c.selected);
  }
  // The last search left no matches, so this has to bring back the full list as well as select the
  // saved theme. Counting from 0, Tokyo Night is entry 7 of the nine dark themes.
  dark.reset_to_saved("Tokyo Night");
  EXPECT_EQ(dark.matches.size(), dark.items.size());
  EXPECT_EQ(dark.selected, 7U);
  auto row = view::build(dark.render_item(7));
  // The id is built from the mode and the theme name, in lower case with hyphens for spaces.
  EXPECT_EQ(row->objectName().toStdString(), "theme-picker-dark-tokyo-night");
  EXPECT_EQ(row->accessibleName().toStdString(), "Dark theme option: Tokyo Night");
}

// ---- Inside the real window ----

struct SettingsWindow {
  // Brings the window up and then opens the Settings tab, letting the queued work finish after
  // each step so that the tab is selected in a settled window. Readiness is not asserted here,
  // since a fatal gtest assertion cannot be used in a constructor; each test checks it first.
  explicit SettingsWindow(velm::TestApp& t) : t(t), h(t.app, {}) {
    h.prepare_for_ready();
    t.dispatcher->run_until_parked();
    h.update([](main_window::MainWindow& w, auto& cx) {
      w.select_tab(main_window::MainTab::Settings, cx);
    });
    t.dispatcher->run_until_parked();
  }
  // Reads the store anew on each call and returns a reference. Take a copy to compare a value
  // before and after a change.
  const settings::AppSettings& settings() const { return t.app.read(h.stores.settings).settings(); }
  // Looks for any button type, so push buttons and check boxes both work. A missing button ends
  // only this helper: the failure is recorded but the calling test goes on.
  void click(std::string_view id) {
    auto* b = velm_qt::find_element<QAbstractButton>(h.window(), id);
    ASSERT_NE(b, nullptr) << id;
    b->click();
    t.dispatcher->run_until_parked();
  }
  void key(int key, Qt::KeyboardModifiers mods, bool repeat = false) {
    QWidget* control = h.find("settings-hotkey-record");
    ASSERT_NE(control, nullptr);
    // The event carries no text, so the recorder has to work from the key code and the modifiers.
    // sendEvent delivers it before returning and does not take ownership, which is why it can live
    // on the stack.
    QKeyEvent event(QEvent::KeyPress, key, mods, QString(), repeat);
    QApplication::sendEvent(control, &event);
    t.dispatcher->run_until_parked();
  }
  void start_recording() {
    // The record control is a ClickableBox, so it is clicked through that type here instead of
    // through click(), which searches for a QAbstractButton.
    dynamic_cast<ClickableBox*>(h.find("settings-hotkey-record"))->click();
    t.dispatcher->run_until_parked();
  }
  // Tells the recorder's state from outside: "Record shortcut" when idle, "Press shortcut..."
  // while recording.
  std::string record_label() const { return h.name_of("settings-hotkey-record"); }

  // Kept before the harness, which is built from its app, because members are initialised in the
  // order they are declared. It is only a reference, so the test must declare its TestApp before
  // this object.
  velm::TestApp& t;
  main_window_test::Harness h;
};

TEST_F(SettingsPageTest, TheWindowsSettingsTabSavesPreferencesThroughTheStore) {
  velm::TestApp t;
  SettingsWindow w(t);
  ASSERT_TRUE(w.h.ready());
  ASSERT_NE(w.h.find("settings-panel"), nullptr);
  // The harness runs the saved-session check as launch does: no saved token, signed out.
  EXPECT_NE(w.h.find("settings-account-sign-in-row"), nullptr);
  // The expected shortcut is read from the settings, so a new default hotkey does not break this
  // check. The theme names below are literals and would.
  EXPECT_EQ(w.h.name_of("settings-hotkey-recorder"),
            fmt::format("Lookup hotkey recorder. Selected shortcut: {}",
                        w.settings().hotkey.display_text()));
  EXPECT_EQ(w.h.name_of("settings-light-theme-picker"),
            "Change Light theme. Selected theme: Glimmary Light");
  EXPECT_EQ(w.h.name_of("settings-dark-theme-picker"),
            "Change Dark theme. Selected theme: Glimmary Dark");
  EXPECT_EQ(w.h.name_of("settings-appearance-choices"),
            "Appearance choices. Selected appearance: System");
  // Force Click needs hardware this desktop has no interface to: its row is not offered.
  EXPECT_EQ(w.h.find("settings-force-click-row"), nullptr);

  gm_log::Capture capture;
  w.click("settings-appearance-dark");
  EXPECT_EQ(w.settings().appearance, settings::Appearance::Dark);
  // This first check also pins the operation and the result; later ones name only user_event,
  // which is enough to tell which preference was saved.
  EXPECT_TRUE(capture.find("Settings command applied",
                           {{"operation", "settings_apply"},
                            {"result", "saved"},
                            {"user_event", "Saved appearance preference Dark."}}));
  EXPECT_EQ(w.h.name_of("settings-appearance-choices"),
            "Appearance choices. Selected appearance: Dark");
  // The choice already saved changes nothing.
  capture.clear();
  // The capture is cleared first, because the line logged by the first click would otherwise still
  // be counted.
  w.click("settings-appearance-dark");
  EXPECT_EQ(capture.count("Settings command applied"), 0U);

  // The switch flips whatever value it finds, so the test has to stop here if the setting does not
  // start as true.
  ASSERT_TRUE(w.settings().use_native_lookup);
  w.click("settings-native-lookup-switch");
  EXPECT_FALSE(w.settings().use_native_lookup);
  EXPECT_TRUE(capture.find("Settings command applied",
                           {{"user_event", "Native lookup setting saved as false."}}));
  EXPECT_FALSE(
      velm_qt::find_element<QCheckBox>(w.h.window(), "settings-native-lookup-switch")->isChecked());
  // The new values can already be read while the store still holds a pending generation. The
  // checks above therefore speak for the settings in memory, not for a finished write.
  EXPECT_TRUE(t.app.read(w.h.stores.settings).pending_generation().has_value());

  // A failed save held by the store shows as the last row of the page.
  EXPECT_EQ(w.h.find("settings-status-settings-error"), nullptr);
  // The error is put into the store directly, so no real write has to fail. The window then has to
  // pick it up from the store's change once the dispatcher has run.
  t.app.update(w.h.stores.settings, [](settings::store::SettingsStore& s, auto& cx) {
    s.set_last_save_error("disk full", cx);
  });
  t.dispatcher->run_until_parked();
  EXPECT_EQ(w.h.text_of("settings-status-settings-error-value"), "disk full");

  // Reset… opens the reset dialog; nothing is reset until it is confirmed.
  w.click("settings-reset");
  const auto dialogs = w.h.window().findChildren<QDialog*>();
  // Checked before the list is indexed. Reaching this line at all also shows that opening the
  // dialog does not block: a dialog run in its own event loop would hold up the click.
  ASSERT_EQ(dialogs.size(), 1);
  EXPECT_NE(velm_qt::find_element<QAbstractButton>(*dialogs[0], "reset-confirm"), nullptr);
  EXPECT_EQ(capture.count("Glimmary app data reset failed"), 0U);
}

// One recorder is taken through its states in order, and each step starts from what the last one
// left: ignored while idle, refused, repeated, cancelled, saved, and saved again.
TEST_F(SettingsPageTest, TheRecorderRefusesCancelsAndSavesPresses) {
  velm::TestApp t;
  SettingsWindow w(t);
  ASSERT_TRUE(w.h.ready());
  EXPECT_EQ(w.record_label(), "Record shortcut");
  gm_log::Capture capture;

  // Not recording: a press is left alone.
  w.key(Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  // The same combination is accepted once recording has started, so it is the idle state alone
  // that makes it ignored here.
  EXPECT_EQ(capture.count("Settings command applied"), 0U);

  w.start_recording();
  EXPECT_EQ(w.record_label(), "Press shortcut...");
  EXPECT_TRUE(capture.find("Hotkey recording started", {{"phase", "start"}}));

  struct Refusal {
    int key;
    Qt::KeyboardModifiers mods;
    std::string message;
  };
  // Qt's Meta modifier stands for Super here. These are the Shift+K and Super+1 cases of the rule
  // test above, now sent as real key events.
  const std::vector<Refusal> refusals = {
      {Qt::Key_K, Qt::ShiftModifier, "Use Super, Alt, or Ctrl with a letter."},
      {Qt::Key_1, Qt::MetaModifier, "Press one letter key."},
  };
  // A refusal does not end recording, so the second press is tried without starting again, and its
  // message must replace the first one in the status line.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    w.key(r.key, r.mods);
    EXPECT_EQ(w.record_label(), "Press shortcut...");
    EXPECT_EQ(w.h.text_of("settings-hotkey-recorder-status"), r.message);
    EXPECT_TRUE(capture.find(
        "Hotkey rejected", {{"error", r.message},
                            {"user_event", fmt::format("Lookup hotkey rejected: {}", r.message)}}));
  }
  // A repeat of a held key decides nothing.
  const auto before = w.settings().hotkey;
  // This combination is valid and is saved further down when pressed afresh, so only the repeat
  // flag can account for nothing happening. The hotkey to compare with was copied, since the
  // accessor returns a reference into the store.
  w.key(Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier, true);
  EXPECT_EQ(w.settings().hotkey, before);
  EXPECT_EQ(w.record_label(), "Press shortcut...");

  // Ctrl+Escape cancels like Escape.
  w.key(Qt::Key_Escape, Qt::ControlModifier);
  EXPECT_EQ(w.record_label(), "Record shortcut");
  // The message of the last refusal was still showing, so cancelling has to remove it as well as
  // end the recording.
  EXPECT_EQ(w.h.find("settings-hotkey-recorder-status"), nullptr);
  EXPECT_TRUE(capture.find("Hotkey recording canceled", {{"phase", "cancel"}}));

  w.start_recording();
  w.key(Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(w.record_label(), "Record shortcut");
  EXPECT_EQ(w.settings().hotkey.display_text(), "Ctrl+Shift+K");
  // The letter is stored in upper case, the form in which it is displayed.
  EXPECT_EQ(w.settings().hotkey.key, 'K');
  EXPECT_TRUE(capture.find("Settings command applied",
                           {{"user_event", "Saved lookup hotkey Ctrl+Shift+K."}}));
  EXPECT_EQ(w.h.name_of("settings-hotkey-current-keycaps"), "Lookup shortcut Ctrl+Shift+K");

  // The combination already saved ends recording and saves nothing.
  capture.clear();
  w.start_recording();
  w.key(Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(w.record_label(), "Record shortcut");
  EXPECT_EQ(capture.count("Settings command applied"), 0U);
}

// Follows the applied theme and the saved theme separately: a preview changes only the first, a
// cancel puts it back, and a confirmation brings the two together.
TEST_F(SettingsPageTest, ThePickerPreviewsSavesAndRestoresThemes) {
  velm::TestApp t;
  SettingsWindow w(t);
  ASSERT_TRUE(w.h.ready());
  // The applied theme is global to the process, not part of this window, so it has to be brought
  // to a known value before it is compared.
  const auto active = [] { return velm_qt::theme::GlobalTheme::global().active()->name; };
  const auto popup_open = [&] {
    bool open = false;
    w.h.update([&](main_window::MainWindow& v, auto&) {
      open = v.settings_preferences().open_picker() != nullptr;
    });
    return open;
  };
  // The keys go to the picker's search field, which must pass on arrows, Return and Escape. They
  // carry no text, so the search itself stays empty.
  const auto picker_key = [&](int key) {
    auto* field =
        velm_qt::find_element<QLineEdit>(w.h.window(), "settings-dark-theme-picker-search");
    ASSERT_NE(field, nullptr);
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(field, &event);
    t.dispatcher->run_until_parked();
  };
  // The appearance starts as System, which may resolve to light or dark. Choosing Dark fixes the
  // starting theme for all the steps below.
  w.click("settings-appearance-dark");
  EXPECT_EQ(active(), "Glimmary Dark");
  gm_log::Capture capture;

  // Move from Glimmary Dark down to Tokyo Night: previewed at once, nothing saved.
  w.click("settings-dark-theme-picker");
  ASSERT_TRUE(popup_open());
  EXPECT_NE(w.h.find("theme-picker-dark-tokyo-night"), nullptr);
  // Glimmary Dark is entry 3, so four steps pass Gruvbox Dark, One Dark and Tokyo Moon and end on
  // entry 7, Tokyo Night.
  for (int i = 0; i < 4; ++i) picker_key(Qt::Key_Down);
  EXPECT_EQ(active(), "Tokyo Night");
  EXPECT_EQ(w.settings().dark_theme, "Glimmary Dark");
  EXPECT_TRUE(capture.find("Theme preview applied",
                           {{"theme", "Tokyo Night"},
                            {"target", "Dark theme"},
                            {"user_event", "Previewing Dark theme Tokyo Night."}}));
  // A store notification during the preview leaves it on screen.
  w.click("settings-native-lookup-switch");
  // The saved dark theme is still Glimmary Dark, so a window that simply reapplied the saved
  // themes on every store change would lose the preview here.
  EXPECT_EQ(active(), "Tokyo Night");
  picker_key(Qt::Key_Escape);
  EXPECT_FALSE(popup_open());
  EXPECT_EQ(active(), "Glimmary Dark");
  EXPECT_TRUE(capture.find("Theme preview restored", {{"user_event", "Canceled theme preview."}}));

  // Confirming saves the highlighted theme, which then stays applied.
  capture.clear();
  w.click("settings-dark-theme-picker");
  // The highlight must start again from the saved theme. One step from entry 3 gives Gruvbox Dark;
  // had the cancelled highlight on entry 7 been kept, it would give Tokyo Storm.
  picker_key(Qt::Key_Down);
  picker_key(Qt::Key_Return);
  EXPECT_FALSE(popup_open());
  EXPECT_EQ(w.settings().dark_theme, "Gruvbox Dark");
  EXPECT_EQ(active(), "Gruvbox Dark");
  EXPECT_TRUE(
      capture.find("Settings command applied", {{"user_event", "Saved dark theme Gruvbox Dark."}}));
  EXPECT_EQ(w.h.name_of("settings-dark-theme-picker"),
            "Change Dark theme. Selected theme: Gruvbox Dark");

  // The saved theme confirmed again saves nothing; a cancel without a preview logs nothing.
  capture.clear();
  w.click("settings-dark-theme-picker");
  // The highlight has not moved since opening, so Return confirms the theme that is already saved.
  picker_key(Qt::Key_Return);
  EXPECT_EQ(capture.count("Settings command applied"), 0U);
  w.click("settings-dark-theme-picker");
  picker_key(Qt::Key_Escape);
  EXPECT_EQ(capture.count("Theme preview restored"), 0U);
  EXPECT_FALSE(popup_open());
}

}  // namespace
}  // namespace glimmary::ui
