// The preview windows over the real main window and stores: opening refused while the debug
// tools are locked, one window per kind that reopening replaces, closing that removes it, the
// three canvases' sections and element ids, the twelve lookup overlay states drawn by the real
// surface, the action log of a table of clicks, and the update-dialog previews in fixed mode.

#include "ui/previews/preview.hpp"
#include "ui/previews/preview_fixtures.hpp"

#include "lookup/presentation.hpp"
#include "main_window_fixture.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/theme.hpp>
#include <velm-qt/velm_qt.hpp>
#include <velm/testing.hpp>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace glimmary::ui::preview {
namespace {

using main_window::MainWindow;
using main_window_test::Harness;
using platform::top_level_window::WindowHandle;

// The element ids below `root` that start with `prefix`, in tree order.
std::vector<std::string> ids_below(QWidget& root, std::string_view prefix,
                                   bool direct_only = false) {
  // An empty prefix matches any name, but widgets without an object name are skipped even then.
  // With `direct_only` the search stops at the children of `root`, so comparing the whole list
  // also catches a missing, added or reordered section.
  std::vector<std::string> ids;
  for (auto* w : root.findChildren<QWidget*>(direct_only ? Qt::FindDirectChildrenOnly
                                                         : Qt::FindChildrenRecursively)) {
    const std::string id = w->objectName().toStdString();
    if (!id.empty() && id.starts_with(prefix)) ids.push_back(id);
  }
  return ids;
}

// The labels keep the order in which the run recorded them and keep repeats, so a test can compare
// the full sequence or count how often one label occurs.
std::vector<std::string> timing_labels(const glimmary::lookup::model::LookupRun& run) {
  std::vector<std::string> labels;
  for (const auto& t : run.timings) labels.push_back(t.label);
  return labels;
}

// Tests go through the same steps: `open_main` builds the main window, `open` asks it for a
// preview, `window_of` and `view` reach the widget and its state, and `click` drives it.
// GoogleTest makes a new fixture object for each test, so the app, the harness and the captured
// log start empty, while the QApplication is shared by the process.
class PreviewGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QApplication takes argc by reference and keeps using argv, so both must live as long as the
    // application object; as locals without `static` they would dangle once this function
    // returned.
    static int argc = 1;
    static char name[] = "preview_gui_test";
    static char* argv[] = {name, nullptr};
    // A process may hold one QApplication, so one that already exists is reused.
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }

  // The main window at Ready, with the debug tools unlocked when asked.
  Harness& open_main(bool unlocked) {
    // Building the window queues work on the test dispatcher. It has to be run here and again
    // after `prepare_for_ready`, or `ready()` below would be asked too early.
    harness_.emplace(t_.app, Harness::Setup{});
    t_.dispatcher->run_until_parked();
    harness_->prepare_for_ready();
    t_.dispatcher->run_until_parked();
    EXPECT_TRUE(harness_->ready());
    if (unlocked) {
      // Five version clicks unlock the tools; four are not enough, as the test of the version
      // text's press action shows.
      for (int i = 0; i < 5; ++i) {
        harness_->update([](MainWindow& w, auto& cx) { w.register_version_click(cx); });
      }
      harness_->update([](MainWindow& w, auto& cx) { w.open_debug_panel(cx); });
      t_.dispatcher->run_until_parked();
    }
    return *harness_;
  }
  // This does not check that a window appeared, so the same helper serves the test in which
  // opening is refused. The queued work is run before returning, so callers can look at the result
  // at once.
  void open(PreviewKind kind) {
    harness_->update(
        [kind](MainWindow& w, auto& cx) { w.open_preview(static_cast<std::uint8_t>(kind), cx); });
    t_.dispatcher->run_until_parked();
  }
  // A filled slot does not prove that the window lives: after a close the handle is still there
  // and its `get()` answers null.
  const std::optional<WindowHandle>& slot(PreviewKind kind) {
    return harness_->view().preview_window(static_cast<std::uint8_t>(kind));
  }
  // Both an empty slot and a handle whose window is gone end in the exception, which GoogleTest
  // reports as a failure of the running test instead of a crash on a null reference.
  QWidget& window_of(PreviewKind kind) {
    QWidget* w = slot(kind) ? slot(kind)->get() : nullptr;
    if (w == nullptr) throw std::runtime_error("no preview window");
    return *w;
  }
  // The slot and the view are dereferenced unchecked, so the kind must have an open window when
  // this is called.
  const PreviewWindow& view(PreviewKind kind) { return t_.app.read(*view_of(*slot(kind))); }
  // A real click on a button of a preview window, then the queued work.
  void click(QWidget& root, std::string_view id) {
    // `click()` on a disabled button does nothing, which the cases for disabled controls rely on.
    // A failed ASSERT leaves this helper but not the calling test.
    auto* b = velm_qt::find_element<QAbstractButton>(root, id);
    ASSERT_NE(b, nullptr) << id;
    b->click();
    t_.dispatcher->run_until_parked();
    // Objects released with `deleteLater` wait for an event loop that the tests do not run, so
    // their deletion is forced here. After a click that closes a window, `root` may therefore
    // refer to a destroyed widget.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  std::size_t top_level_previews() {
    std::size_t n = 0;
    for (auto* w : QApplication::topLevelWidgets()) {
      // Preview windows are told from the main window by their title's ending, so this count
      // depends on the titles that `kind_title` gives.
      if (w->isVisible() && w->windowTitle().endsWith(" Preview")) ++n;
    }
    return n;
  }
  // A missing label gives a marker text, so the caller's comparison fails with a readable message
  // and nothing is dereferenced.
  static std::string text_of(QWidget& root, std::string_view id) {
    if (auto* label = velm_qt::find_element<QLabel>(root, id)) return label->text().toStdString();
    return "<missing>";
  }

  // Members are destroyed in reverse order: the harness goes first, while the app it was built on
  // still exists, and the log capture goes last, after both.
  gm_log::Capture capture_;
  velm::TestApp t_;
  // Empty until `open_main` runs; the fixtures test needs no main window and leaves it so.
  std::optional<Harness> harness_;
};

// Drives the version text through the accessibility interface, as assistive technology would, and
// shows that a press counts like a click: after four the tools are still locked, and the fifth
// unlocks them and brings the sidebar's debug button.
TEST_F(PreviewGuiTest, TheVersionTextsPressActionIsAClick) {
  auto& h = open_main(false);
  QWidget* version = h.find("titlebar-version");
  ASSERT_NE(version, nullptr);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(version);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::Button);
  EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), "Glimmary version 0.19.3");
  QAccessibleActionInterface* actions = accessible->actionInterface();
  ASSERT_NE(actions, nullptr);
  EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  for (int i = 0; i < 4; ++i) actions->doAction(QAccessibleActionInterface::pressAction());
  t_.dispatcher->run_until_parked();
  EXPECT_EQ(h.view().version_click_times().size(), 4u);
  EXPECT_FALSE(h.view().debug_unlocked());
  actions->doAction(QAccessibleActionInterface::pressAction());
  t_.dispatcher->run_until_parked();
  EXPECT_TRUE(h.view().debug_unlocked());
  EXPECT_NE(h.find("open-debug-panel-sidebar"), nullptr);
}

TEST_F(PreviewGuiTest, OpeningWhileLockedIsRefusedAndLogged) {
  open_main(false);
  open(PreviewKind::Pages);
  // The refusal must come before a handle is stored: the slot itself is empty, unlike after a
  // close, where it keeps a dead handle.
  EXPECT_FALSE(slot(PreviewKind::Pages).has_value());
  EXPECT_EQ(top_level_previews(), 0u);
  EXPECT_TRUE(capture_.find(
      "Preview open blocked",
      {{"operation", "preview_open"}, {"reason", "debug_locked"}, {"kind", "Pages"}}));
}

// The windows stay open from one round to the next, so the final count of three shows that opening
// one kind does not replace another.
TEST_F(PreviewGuiTest, EachKindOpensItsOwnWindowAtItsBounds) {
  open_main(true);
  for (PreviewKind kind : kPreviewKinds) {
    SCOPED_TRACE(std::string(kind_name(kind)));
    open(kind);
    QWidget& w = window_of(kind);
    EXPECT_EQ(w.windowTitle().toStdString(), kind_title(kind));
    // `geometry()` leaves out the window frame: the content starts at 240,80 and is 1280 wide and
    // 780 high.
    EXPECT_EQ(w.geometry(), QRect(240, 80, 1280, 780));
    EXPECT_TRUE(w.isWindow());
    EXPECT_EQ(velm_qt::find_element(w, "preview-window")->accessibleName().toStdString(),
              fmt::format("{} preview window", kind_name(kind)));
    EXPECT_EQ(velm_qt::find_element(w, "preview-toolbar")->accessibleName().toStdString(),
              fmt::format("Preview toolbar: {}", kind_name(kind)));
    EXPECT_NE(velm_qt::find_element(w, "preview-canvas-frame"), nullptr);
    EXPECT_NE(velm_qt::find_element(w, "close-preview-window"), nullptr);
    // One opening logs this message twice, told apart by the `operation` field: once for the
    // request and once, below, for the window's own event. The close test counts on that pair.
    EXPECT_TRUE(capture_.find("Preview window opened",
                              {{"operation", "preview_open"}, {"kind", kind_name(kind)}}));
    EXPECT_TRUE(capture_.find(
        "Preview window opened",
        {{"operation", "preview_window"}, {"event", "opened"}, {"kind", kind_name(kind)}}));
  }
  EXPECT_EQ(top_level_previews(), 3u);
}

TEST_F(PreviewGuiTest, ReopeningAKindReplacesItsWindowWithAFreshOne) {
  open_main(true);
  open(PreviewKind::Ui);
  // A QPointer turns null when its widget is destroyed, so it can be asked later, where a plain
  // pointer would dangle.
  QPointer<QWidget> first = &window_of(PreviewKind::Ui);
  // Raises the count to 1, so that the 0 read after reopening can come only from a new view and
  // not from one that was never used.
  click(*first, "ui-primary-action");
  EXPECT_EQ(view(PreviewKind::Ui).element_action_count(), 1u);

  open(PreviewKind::Ui);
  // `open` does not force deferred deletions as `click` does, so the replaced window could still
  // exist without this call.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  QWidget& second = window_of(PreviewKind::Ui);
  EXPECT_EQ(second.geometry(), QRect(240, 80, 1280, 780));
  EXPECT_EQ(view(PreviewKind::Ui).element_action_count(), 0u);
  EXPECT_EQ(top_level_previews(), 1u);
}

TEST_F(PreviewGuiTest, CloseRemovesTheWindowAndReopeningStartsAfresh) {
  open_main(true);
  open(PreviewKind::Lookup);
  QPointer<QWidget> first = &window_of(PreviewKind::Lookup);
  // A weak handle is kept so that the test does not hold the view alive itself; that it cannot be
  // upgraded after the close shows that the view went together with its widget.
  const auto weak = view_of(*slot(PreviewKind::Lookup))->downgrade();
  click(*first, "close-preview-window");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_EQ(top_level_previews(), 0u);
  // The stale handle stays until the next open, which drops it silently.
  ASSERT_TRUE(slot(PreviewKind::Lookup).has_value());
  EXPECT_EQ(slot(PreviewKind::Lookup)->get(), nullptr);
  // Drops the events of the first opening and the close, so that the two messages counted below
  // belong to the second opening.
  capture_.clear();
  open(PreviewKind::Lookup);
  EXPECT_EQ(top_level_previews(), 1u);
  EXPECT_TRUE(view(PreviewKind::Lookup).activated_items().empty());
  EXPECT_EQ(capture_.count("Preview window opened"), 2u);
  // Replacing a handle whose window is already gone is a normal case and must not log an error.
  for (const auto& e : capture_.events()) EXPECT_NE(e.level, gm_log::Level::Error) << e.message;
}

TEST_F(PreviewGuiTest, TheUiCanvasHasItsSectionsTokensAndCards) {
  open_main(true);
  open(PreviewKind::Ui);
  QWidget& w = window_of(PreviewKind::Ui);
  auto* canvas = velm_qt::find_element(w, "ui-primitives-preview-canvas");
  ASSERT_NE(canvas, nullptr);
  // The empty prefix takes in any named direct child, so a third section would fail the test
  // whatever its name.
  EXPECT_EQ(ids_below(*canvas, "", true),
            (std::vector<std::string>{"design-tokens", "ui-components"}));
  EXPECT_EQ(velm_qt::find_element(w, "design-tokens")->accessibleName().toStdString(),
            "Tokens preview section");
  EXPECT_EQ(ids_below(*velm_qt::find_element(w, "ui-components"), "ui-", true),
            (std::vector<std::string>{"ui-button-invariants", "ui-switch-invariants",
                                      "ui-status-count-review", "ui-notice-invariants",
                                      "ui-multilingual-review"}));
  // This search goes through the whole subtree. Names starting with `tokens-` are not counted,
  // because the prefix needs the hyphen right after `token`.
  EXPECT_EQ(ids_below(*velm_qt::find_element(w, "tokens-colors"), "token-").size(), 11u);
  // The id is the label in lower case with a hyphen for each character between the words: the
  // space, dot and space in "XS · 4" become the three hyphens of `xs---4`.
  EXPECT_EQ(
      ids_below(*velm_qt::find_element(w, "tokens-spacing"), "token-"),
      (std::vector<std::string>{"token-space-xs---4", "token-space-sm---8", "token-space-md---12",
                                "token-space-lg---16", "token-space-xl---20"}));
  EXPECT_EQ(velm_qt::find_element(w, "token-space-xs---4")->accessibleName().toStdString(),
            "Space XS · 4 token");
  EXPECT_EQ(
      ids_below(*velm_qt::find_element(w, "ui-multilingual-review"), "ui-multilingual-row-").size(),
      8u);
  // Equal widths mean that the long label neither stretches the button past its frame nor leaves
  // it narrower.
  EXPECT_EQ(velm_qt::find_element(w, "ui-long-label-action")->width(),
            velm_qt::find_element(w, "ui-button-long-label-frame")->width());
  auto* badge_row = velm_qt::find_element(w, "ui-status-count-dictionary-updates");
  EXPECT_EQ(badge_row->accessibleName().toStdString(), "Dictionary updates: 108");
  // The row's accessible name gives the exact number, 108, while the drawn badge stops at 99 and
  // shows "99+". One matching label among the row's labels is enough.
  bool capped = false;
  for (auto* l : badge_row->findChildren<QLabel*>()) capped |= l->text() == "99+";
  EXPECT_TRUE(capped);
  // These are the starting values that the table of clicks builds on: no recorded action, and the
  // switch on.
  EXPECT_EQ(text_of(w, "ui-element-button-element-action-count-value"), "0");
  EXPECT_EQ(text_of(w, "ui-element-switch-ai-context-state-value"), "Checked");
}

TEST_F(PreviewGuiTest, AThemeChangeRedrawsTheCanvasInTheNewColours) {
  open_main(true);
  open(PreviewKind::Ui);
  auto& theme = velm_qt::theme::GlobalTheme::global();
  // The theme is global to the process and outlasts this test, so its mode is remembered here and
  // put back at the end for the tests that follow.
  const auto mode = theme.mode();
  // The window is looked up again at each call, so the colour comes from whatever is on screen
  // after the redraw. If the root is not a Box, the answer is an invalid colour, which does not
  // equal a real theme colour.
  const auto background = [&] {
    auto* root =
        dynamic_cast<Box*>(velm_qt::find_element(window_of(PreviewKind::Ui), "preview-window"));
    return root ? root->fill() : QColor();
  };
  std::vector<QColor> seen;
  for (auto next : {velm_qt::theme::ThemeMode::Dark, velm_qt::theme::ThemeMode::Light}) {
    theme.apply_config(next);
    theme.refresh_windows();
    t_.dispatcher->run_until_parked();
    EXPECT_EQ(background(), theme_color("background"));
    seen.push_back(background());
  }
  // Without this, a theme whose two modes gave the same background would pass the comparisons
  // above while proving no redraw.
  EXPECT_NE(seen.at(0), seen.at(1));
  theme.apply_config(mode);
  theme.refresh_windows();
}

TEST_F(PreviewGuiTest, TheUiCanvasControlsLogATableOfClicks) {
  open_main(true);
  open(PreviewKind::Ui);
  QWidget& w = window_of(PreviewKind::Ui);
  struct Case {
    std::string id;
    std::optional<std::string> action;  // none: the control does not react
    std::uint64_t count_after;
  };
  // The rows run in order on one window, so the counts add up: four working buttons bring it to 4,
  // the loading and disabled ones leave it at 4, and the primary button then gives 5. That last
  // row also shows that the two ignored clicks were not counted late.
  const std::vector<Case> cases = {
      {"ui-primary-action", "open lookup overlay", 1},
      {"ui-outline-action", "manage dictionaries", 2},
      {"ui-ghost-action", "copy diagnostics", 3},
      {"ui-long-label-action", "long dictionary label", 4},
      {"ui-loading-action", std::nullopt, 4},
      {"ui-disabled-action", std::nullopt, 4},
      {"ui-primary-action", "open lookup overlay", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The primary button occurs twice in the table, and a stale event from an earlier row must not
    // satisfy the search or spoil the count of zero.
    capture_.clear();
    click(w, c.id);
    EXPECT_EQ(view(PreviewKind::Ui).element_action_count(), c.count_after);
    EXPECT_EQ(text_of(w, "ui-element-button-element-action-count-value"),
              std::to_string(c.count_after));
    if (c.action) {
      EXPECT_TRUE(capture_.find("Preview control action recorded",
                                {{"operation", "preview_action"},
                                 {"kind", "UI"},
                                 {"surface", "shared_controls"},
                                 {"action", *c.action},
                                 {"count", std::to_string(c.count_after)}}));
    } else {
      EXPECT_EQ(capture_.count("Preview control action recorded"), 0u);
    }
  }

  // The switch starts on, so the first click must give false and the second true. State, shown
  // text and logged value are checked after both, as they could drift apart.
  for (bool expected : {false, true}) {
    capture_.clear();
    click(w, "ui-element-switch");
    EXPECT_EQ(view(PreviewKind::Ui).ai_context_switch(), expected);
    EXPECT_EQ(text_of(w, "ui-element-switch-ai-context-state-value"),
              expected ? "Checked" : "Unchecked");
    EXPECT_TRUE(
        capture_.find("Preview toggle changed", {{"kind", "UI Preview"},
                                                 {"surface", "toggle_controls"},
                                                 {"action", "ai_context_toggle"},
                                                 {"checked", expected ? "true" : "false"}}));
  }
  capture_.clear();
  click(w, "ui-disabled-switch");
  EXPECT_EQ(capture_.count("Preview toggle changed"), 0u);
}

TEST_F(PreviewGuiTest, ThePagesCanvasHasItsSectionsSpecimensAndLoggedButtons) {
  open_main(true);
  open(PreviewKind::Pages);
  QWidget& w = window_of(PreviewKind::Pages);
  auto* canvas = velm_qt::find_element(w, "app-surfaces-preview-canvas");
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(ids_below(*canvas, "pages-", true),
            (std::vector<std::string>{"pages-account-settings", "pages-surfaces",
                                      "pages-account-cards", "pages-surface-states"}));
  EXPECT_EQ(ids_below(*velm_qt::find_element(w, "pages-surfaces"), "surface-", true),
            (std::vector<std::string>{"surface-startup-progress-specimen", "surface-home-specimen",
                                      "surface-history-specimen", "surface-dictionary-specimen",
                                      "surface-settings-specimen", "surface-debug-specimen"}));
  EXPECT_EQ(
      ids_below(*velm_qt::find_element(w, "pages-account-cards"), "account-", true),
      (std::vector<std::string>{"account-signed-out-specimen", "account-checking-specimen",
                                "account-signing-in-specimen", "account-sign-in-failed-specimen"}));
  EXPECT_EQ(ids_below(*velm_qt::find_element(w, "pages-surface-states"), "surface-state-", true),
            (std::vector<std::string>{"surface-state-home-empty", "surface-state-history-empty",
                                      "surface-state-history-no-matches"}));
  // Section titles in capitals.
  bool capitals = false;
  // The capitals must be in the label's text itself: `text()` returns the stored string, so a font
  // setting that only draws capitals would not pass.
  for (auto* l : velm_qt::find_element(w, "pages-account-cards")->findChildren<QLabel*>()) {
    capitals |= l->text() == "ACCOUNT STATES";
  }
  EXPECT_TRUE(capitals);
  EXPECT_EQ(
      velm_qt::find_element(w, "ui-surface-debug-capture-preview")->accessibleName().toStdString(),
      "Capture preview: Mock screenshot preview 480x270: OCR is mocked at the snapshot "
      "boundary.");
  EXPECT_EQ(velm_qt::find_element(w, "ui-surface-debug-source-app")->accessibleName().toStdString(),
            "Source app: Reader: Glimmary research notes");
  EXPECT_EQ(velm_qt::find_element(w, "ui-surface-debug-snapshot")->accessibleName().toStdString(),
            "Snapshot: Snapshot #300 at 420,260");
  auto* stage = velm_qt::find_element(w, "ui-surface-startup-progress-stage");
  // The width has only an upper limit, so the stage may be narrower in a smaller space, while the
  // height is fixed.
  EXPECT_LE(stage->width(), 656);
  EXPECT_EQ(stage->height(), 360);

  struct Case {
    std::string id, surface, action;
  };
  const std::vector<Case> cases = {
      {"home-preview-change-shortcut", "Home", "Change shortcut"},
      {"ui-surface-account-home-sign-in", "account surface", "Sign in"},
      {"ui-surface-account-home-sign-in-retry", "account surface", "Try Again"},
      {"ui-surface-settings-account-settings-account-sign-out", "account settings", "Sign Out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    capture_.clear();
    // The window is fetched anew for each row, so the loop does not depend on a reference taken
    // before an earlier click.
    click(window_of(PreviewKind::Pages), c.id);
    EXPECT_TRUE(capture_.find("Preview surface action recorded", {{"operation", "preview_action"},
                                                                  {"kind", "Pages"},
                                                                  {"surface", c.surface},
                                                                  {"action", c.action}}));
  }
}

TEST_F(PreviewGuiTest, TheTwelveOverlayStatesAreRealRunsDrawnByTheSurface) {
  open_main(true);
  open(PreviewKind::Lookup);
  QWidget& w = window_of(PreviewKind::Lookup);
  // The expected ids are built from the table of states, so the canvas must show the states in the
  // table's order, with none left out or repeated.
  std::vector<std::string> specimens;
  for (const auto& state : lookup::kOverlayStates) {
    specimens.push_back(fmt::format("{}-specimen", state.review_id));
  }
  EXPECT_EQ(ids_below(*velm_qt::find_element(w, "lookup-overlay-states"), "lookup-review-"),
            specimens);
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < 12; ++i) {
    const auto& state = lookup::kOverlayStates[i];
    SCOPED_TRACE(state.title);
    ids.push_back(lookup::overlay_state_run(i, t_.app.clock()).snapshot.snapshot_id);
    const std::string overlay = fmt::format("overlay-{}", state.review_id);
    auto* stage = velm_qt::find_element(w, overlay + "-stage");
    auto* frame = velm_qt::find_element(w, overlay + "-surface-frame");
    ASSERT_NE(stage, nullptr);
    ASSERT_NE(frame, nullptr);
    // The stage is 64 pixels larger than the surface in both directions: 480 + 64 = 544 and 320 +
    // 64 = 384.
    EXPECT_EQ(stage->size(), QSize(544, 384));
    EXPECT_EQ(frame->size(), QSize(480, 320));
    EXPECT_EQ(stage->accessibleName().toStdString(),
              fmt::format("{} overlay preview stage", state.title));
    EXPECT_EQ(frame->accessibleName().toStdString(),
              fmt::format("{} overlay preview surface 480x320", state.title));
    // The real surface is inside, under the state's prefix.
    EXPECT_FALSE(ids_below(*frame, overlay).empty());
  }
  // The ids do not simply follow the index: index 0 has 101, index 1, the run without a word, has
  // 112, and from index 2 on the id is 100 plus the index, up to 111 for index 11.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{101, 112, 102, 103, 104, 105, 106, 107, 108, 109, 110,
                                             111}));
  EXPECT_EQ(text_of(w, "ui-surface-lookup-global-hotkey-value"), "Shift+Alt+S");
  // The long word's headline wraps inside its card instead of running off its edge.
  {
    auto* frame = velm_qt::find_element(w, "overlay-lookup-review-long-word-surface-frame");
    ASSERT_NE(frame, nullptr);
    // The object name carries the state's prefix, so the label is recognised by its ending.
    QLabel* headline = nullptr;
    for (auto* label : frame->findChildren<QLabel*>()) {
      if (label->objectName().endsWith("lookup-ai-translation")) headline = label;
    }
    ASSERT_NE(headline, nullptr);
    // Pending layout work must be done first, since the check below depends on the label's final
    // width.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // At its present width the text must need at least two lines: with a line spacing of 20, one
    // line would need about 20 and fail, while a wrapped word needs 40 or more.
    EXPECT_GE(headline->heightForWidth(headline->width()),
              2 * headline->fontMetrics().lineSpacing())
        << "the word stays on one line, cut at the card's edge";
  }

  const auto clock = t_.app.clock();
  const auto no_word = lookup::overlay_state_run(1, clock);
  ASSERT_NE(no_word.snapshot.recognition.no_word(), nullptr);
  EXPECT_EQ(no_word.snapshot.recognition.no_word()->title, "No word under cursor");
  EXPECT_EQ(no_word.snapshot.recognition.no_word()->detail,
            "No readable word was found near the cursor.");
  // Index 6 is the state with AI context switched off: the run notes that once and must not claim
  // that a stream began.
  const auto denied = timing_labels(lookup::overlay_state_run(6, clock));
  EXPECT_EQ(std::count(denied.begin(), denied.end(), "AI Context disabled"), 1);
  EXPECT_EQ(std::count(denied.begin(), denied.end(), "AI stream started"), 0);
  const auto long_ai = timing_labels(lookup::overlay_state_run(11, clock));
  EXPECT_EQ(std::count(long_ai.begin(), long_ai.end(), "AI stream started"), 1);
  EXPECT_EQ(std::count(long_ai.begin(), long_ai.end(), "AI answer ready"), 1);
  // Index 8 is a retry still under way, so the retry count is 1 and the labels end with its start,
  // with no result after it.
  const auto retry = lookup::overlay_state_run(8, clock);
  EXPECT_EQ(retry.retry_count, 1u);
  EXPECT_EQ(timing_labels(retry),
            (std::vector<std::string>{"Lookup started", "Lookup retry started"}));
  // The whole list is compared here, so this run must not carry a stream or dictionary label,
  // unlike the long-answer run at index 11, which has both the stream's start and the answer.
  const auto ready = lookup::overlay_state_run(5, clock);
  EXPECT_EQ(timing_labels(ready), (std::vector<std::string>{"Lookup started", "AI answer ready"}));
  const auto long_dictionary = timing_labels(lookup::overlay_state_run(10, clock));
  EXPECT_EQ(std::count(long_dictionary.begin(), long_dictionary.end(), "Dictionary ready"), 1);
}

TEST_F(PreviewGuiTest, OverlayButtonsExpandTheirStateOnceAndLogPrimaryActions) {
  open_main(true);
  open(PreviewKind::Lookup);
  // Every primary action button logs its state's title and suffix.
  std::size_t actions = 0;
  for (const auto& state : lookup::kOverlayStates) {
    const std::string overlay = fmt::format("overlay-{}", state.review_id);
    // A state offers some of these buttons at most, depending on its stage. Absent ones are
    // skipped, and the counter checked after the loops keeps the test from passing when no button
    // was found at all.
    for (std::string_view suffix : {"cancel", "close", "direct-ai", "ai-sign-in", "retry"}) {
      const std::string id = fmt::format("{}-{}", overlay, suffix);
      auto* b = velm_qt::find_element<QAbstractButton>(window_of(PreviewKind::Lookup), id);
      if (b == nullptr) continue;
      SCOPED_TRACE(id);
      ++actions;
      EXPECT_TRUE(b->accessibleName().toStdString().ends_with(
          fmt::format("{} overlay preview", state.title)));
      // Several states share a suffix, so the log is emptied before each click to tie the event to
      // this button.
      capture_.clear();
      click(window_of(PreviewKind::Lookup), id);
      EXPECT_TRUE(
          capture_.find("Preview surface action recorded",
                        {{"kind", "Lookup"}, {"surface", state.title}, {"action", suffix}}));
    }
  }
  EXPECT_GT(actions, 0u);

  // Expanding a state (its expand buttons' handler) records it once; again changes nothing and
  // draws nothing. (The fixed sample's three meanings all fit, so no state offers the button.)
  const auto lookup_view = *view_of(*slot(PreviewKind::Lookup));
  // The render count is the evidence here: it must grow after the first expansion and stay the
  // same after the second, which shows that a repeated request does not trigger a redraw.
  const auto before = view(PreviewKind::Lookup).renders();
  t_.app.update(lookup_view, [](PreviewWindow& v, auto& c) { v.expand_overlay_state(2, c); });
  t_.dispatcher->run_until_parked();
  EXPECT_EQ(view(PreviewKind::Lookup).activated_items(), std::vector<std::uint8_t>{2});
  const auto renders = view(PreviewKind::Lookup).renders();
  EXPECT_GT(renders, before);
  t_.app.update(lookup_view, [](PreviewWindow& v, auto& c) { v.expand_overlay_state(2, c); });
  t_.dispatcher->run_until_parked();
  EXPECT_EQ(view(PreviewKind::Lookup).activated_items(), std::vector<std::uint8_t>{2});
  EXPECT_EQ(view(PreviewKind::Lookup).renders(), renders);
  EXPECT_TRUE(
      ids_below(window_of(PreviewKind::Lookup), "overlay-lookup-review-dictionary-found-expand-")
          .empty());
}

// Works on the run builders directly, without a main window, and needs just the app's clock from
// the fixture.
TEST_F(PreviewGuiTest, TheFixturesFollowTheirStages) {
  const auto clock = t_.app.clock();
  using lookup::MockLookupStage;
  auto run = lookup::mock_lookup_run(105, "serendipity", MockLookupStage::AiReady, clock);
  const auto* results = glimmary::lookup::model::dictionary_results(run.dictionary);
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE(results->front().is_found());
  const auto* done = std::get_if<glimmary::lookup::model::AiFinished>(&run.ai);
  ASSERT_NE(done, nullptr);
  ASSERT_TRUE(done->answer.has_value());
  EXPECT_EQ(done->answer->translation, "счастливая случайность");
  EXPECT_EQ(done->answer->alternatives.size(), 2u);
  // QString counts UTF-16 units, so a Cyrillic letter counts as one; the size of the std::string
  // would count UTF-8 bytes, two for such a letter.
  EXPECT_EQ(QString::fromStdString(done->answer->explanation).size(), 207);

  // The sample word is recognised whatever its case, and its streaming stage is a partial answer:
  // the alternatives are there, the explanation is still empty.
  for (std::string_view word : {"Serendipity", "SERENDIPITY"}) {
    auto streaming = lookup::mock_lookup_run(104, word, MockLookupStage::AiStreaming, clock);
    const auto* partial = std::get_if<glimmary::lookup::model::AiStreaming>(&streaming.ai);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->answer.alternatives.size(), 2u);
    EXPECT_TRUE(partial->answer.explanation.empty());
  }
  // A word other than the sample takes a different path: the same stage holds an explanation
  // already, and the translation is the word itself.
  auto other = lookup::mock_lookup_run(104, "ephemeral", MockLookupStage::AiStreaming, clock);
  const auto* complete = std::get_if<glimmary::lookup::model::AiStreaming>(&other.ai);
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(complete->answer.translation, "ephemeral");
  EXPECT_FALSE(complete->answer.explanation.empty());

  // A miss is not an empty list. It is one result that names the pack searched and the term that
  // was not in it.
  auto miss = lookup::mock_lookup_run(103, "ephemeral", MockLookupStage::DictionaryMiss, clock);
  const auto* missed = glimmary::lookup::model::dictionary_results(miss.dictionary);
  ASSERT_EQ(missed->size(), 1u);
  EXPECT_EQ(missed->front().pack.id, "glimmary-en-ru");
  EXPECT_EQ(missed->front().term, "ephemeral");

  // The spelling as typed is kept for the query and the headword, while the normalized query and
  // the search key are in lower case.
  const auto sample = sample_dictionary_result("Serendipity");
  EXPECT_EQ(sample.lookup->query, "Serendipity");
  EXPECT_EQ(sample.lookup->normalized_query, "serendipity");
  EXPECT_EQ(sample.lookup->entries.at(0).headword, "Serendipity");
  EXPECT_EQ(sample.lookup->entries.at(0).matched_form.search_key, "serendipity");
  // The limit itself is still shown as a number; the plus sign starts one above it, so 99 gives
  // "99" and 100 gives "99+".
  EXPECT_EQ(count_badge(0, 99), "0");
  EXPECT_EQ(count_badge(99, 99), "99");
  EXPECT_EQ(count_badge(100, 99), "99+");
}

TEST_F(PreviewGuiTest, TheUpdatePreviewsShowTheFixedDialogAndChangeNoStore) {
  auto& h = open_main(true);
  struct Case {
    // An empty text means that only the element's presence is checked, as for the version
    // comparison.
    std::string button, element, text;
    bool footer;
  };
  const std::vector<Case> cases = {
      {"debug-open-update-available", "update-dialog-version-comparison", "", true},
      {"debug-open-update-updating", "update-dialog-busy-status", "Downloading Glimmary 0.19.4…",
       false},
      {"debug-open-update-failed", "update-dialog-failure",
       "Glimmary update failed. The installed app is not writable.", true},
  };
  // Taken before the first dialog and compared after the last, to show that the previews draw
  // fixed states and leave the real update status where it was.
  const auto status_before = t_.app.read(h.stores.updates).status.index();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    click(h.window(), c.button);
    // Hidden dialogs may also be children of the main window, so only visible ones count.
    std::vector<QDialog*> shown;
    for (auto* d : h.window().findChildren<QDialog*>()) {
      if (d->isVisible()) shown.push_back(d);
    }
    ASSERT_EQ(shown.size(), 1u);
    auto* element = velm_qt::find_element(*shown.front(), c.element);
    ASSERT_NE(element, nullptr);
    if (!c.text.empty()) {
      EXPECT_EQ(element->accessibleName().toStdString(), c.text);
    }
    EXPECT_EQ(velm_qt::find_element(*shown.front(), "update-dialog-footer") != nullptr, c.footer);
    // A second preview is refused while this one is open.
    click(h.window(), "debug-open-update-failed");
    std::size_t visible = 0;
    for (auto* d : h.window().findChildren<QDialog*>()) visible += d->isVisible() ? 1 : 0;
    EXPECT_EQ(visible, 1u);
    // The dialog must be gone before the next row, or its preview would be refused as well. With a
    // footer the first push button closes it; the updating dialog has no footer and is closed as a
    // window.
    if (c.footer) {
      auto buttons = shown.front()->findChildren<QPushButton*>();
      ASSERT_FALSE(buttons.empty());
      buttons.front()->click();
    } else {
      shown.front()->close();
    }
    t_.dispatcher->run_until_parked();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_EQ(t_.app.read(h.stores.updates).status.index(), status_before);
}

}  // namespace
}  // namespace glimmary::ui::preview
