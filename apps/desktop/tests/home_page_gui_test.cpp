// The Home tab: its model's recent rows, the hero, the account line, the recent words and their
// links, drawn from models and, once, inside the real window over the sample history.

#include "ui/pages/home/home_page.hpp"

#include "main_window_fixture.hpp"

#include <velm-qt/velm_qt.hpp>
#include <velm/testing.hpp>

#include <QApplication>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace glimmary::ui::home_page {
namespace {

using namespace std::chrono_literals;
using Action = main_window::AccountPresentation::Action;
using history::filter::HistoryEntryRow;

class HomePageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "home_page_gui_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }
};

HistoryEntryRow row_of(std::uint64_t id, std::string term) {
  HistoryEntryRow row;
  row.entry_id = id;
  row.term = std::move(term);
  row.preview = "a preview";
  row.language_pair = "English to Japanese";
  row.relative_time = "5m ago";
  return row;
}

HomePageModel model_with(std::vector<HistoryEntryRow> rows) {
  HomePageModel model;
  model.account = {{"Enable AI Context lookup."}, "AI Context", false};
  model.account_action = Action::SignIn;
  model.recent = std::move(rows);
  return model;
}

std::vector<std::string> row_ids(QWidget& page) {
  std::vector<std::string> ids;
  for (auto* w : main_window_test::all_of<ClickableBox>(page))
    ids.push_back(w->objectName().toStdString());
  return ids;
}

std::string name_of(QWidget& root, std::string_view id) {
  QWidget* w = velm_qt::find_element(root, id);
  return w ? w->accessibleName().toStdString() : "<missing>";
}

std::string text_of(QWidget& root, std::string_view id) {
  if (auto* l = velm_qt::find_element<QLabel>(root, id)) return l->text().toStdString();
  if (auto* b = velm_qt::find_element<QAbstractButton>(root, id)) return b->text().toStdString();
  return "<missing>";
}

TEST_F(HomePageTest, TheModelHoldsTheThirtyNewestRows) {
  std::vector<history::store::HistoryEntry> entries;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 12h);
  for (std::uint64_t id = 31; id >= 1; --id) {
    history::store::HistoryEntry e;
    e.id = id;
    e.answer.term = fmt::format("word{}", id);
    e.captured_at = now - std::chrono::minutes(31 - id);
    e.source_language = "en";
    e.target_language = "ja";
    entries.push_back(std::move(e));
  }
  auto rows = recent_rows(entries, now);
  ASSERT_EQ(rows.size(), kRecentLimit);
  EXPECT_EQ(rows.front().entry_id, 31u);
  EXPECT_EQ(rows.front().relative_time, "Just now");
  EXPECT_EQ(rows.back().entry_id, 2u);
  EXPECT_EQ(rows.back().relative_time, "29m ago");
  EXPECT_EQ(rows.front().language_pair, "English to Japanese");
  EXPECT_EQ(rows.front().source_label, "Unknown app");
  EXPECT_EQ(rows.front().preview, "word31");
  EXPECT_TRUE(recent_rows({}, now).empty());
}

TEST_F(HomePageTest, RecentWordsShowLoadingRowsOrTheEmptyState) {
  struct Case {
    std::string name;
    std::size_t rows;
    bool loading;
    std::size_t shown_rows;
    bool see_all;
    bool empty_state;
  };
  const std::vector<Case> cases = {{"thirty rows", 30, false, 30, true, false},
                                   {"loading with rows", 3, true, 0, true, false},
                                   {"loading without rows", 0, true, 0, false, false},
                                   {"nothing", 0, false, 0, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HistoryEntryRow> rows;
    for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(row_of(100 + i, "bank"));
    auto model = model_with(std::move(rows));
    model.history_loading = c.loading;
    auto page = view::build(render(model, {}));
    EXPECT_EQ(row_ids(*page).size(), c.shown_rows);
    EXPECT_EQ(velm_qt::find_element(*page, "home-recent-words-see-all") != nullptr, c.see_all);
    EXPECT_EQ(text_of(*page, "home-history-loading"),
              c.loading ? "Loading history\u2026" : "<missing>");
    EXPECT_EQ(velm_qt::find_element(*page, "home-recent-words-empty-state") != nullptr,
              c.empty_state);
    EXPECT_EQ(name_of(*page, "home-recent-words-rows"), "Recent Words rows");
    EXPECT_EQ(name_of(*page, "home-panel-header"), "Home");
  }
}

TEST_F(HomePageTest, RowsCarryTheirIdsLabelsAndParts) {
  auto page = view::build(render(model_with({row_of(7, "bank"), row_of(9, "bank")}), {}));
  // The same term twice: the ids use the entry ids.
  EXPECT_EQ(row_ids(*page), (std::vector<std::string>{"home-recent-word-7", "home-recent-word-9"}));
  EXPECT_EQ(name_of(*page, "home-recent-word-7"), "Show history for bank");
  EXPECT_NE(velm_qt::find_element(*page, "home-recent-word-7-content"), nullptr);
  EXPECT_EQ(name_of(*page, "home-recent-word-7"), "Show history for bank");
  EXPECT_EQ(text_of(*page, "home-recent-word-7-word"), "bank");
  EXPECT_EQ(text_of(*page, "home-recent-word-7-result"), "a preview");
  EXPECT_EQ(text_of(*page, "home-recent-word-7-language-pair"), "English to Japanese");
  EXPECT_EQ(name_of(*page, "home-recent-word-7-recency"), "5m ago");

  // Long words stay on one line ending in "…"; the recency keeps its width.
  auto long_row = view::build(recent_word_row("r", std::string(200, 'w'), std::string(300, 'r'),
                                              "English to English", "Just now"));
  EXPECT_EQ(long_row->accessibleName().toStdString(),
            fmt::format("{}: {}; English to English; Just now", std::string(200, 'w'),
                        std::string(300, 'r')));
  long_row->resize(500, 64);
  long_row->show();
  QApplication::processEvents();
  auto* word = dynamic_cast<TextLabel*>(velm_qt::find_element(*long_row, "r-word"));
  ASSERT_NE(word, nullptr);
  EXPECT_TRUE(word->shown_text().endsWith(QChar(0x2026)));
  EXPECT_EQ(word->text().size(), 200);
  EXPECT_EQ(velm_qt::find_element(*long_row, "r-recency")->width(), len(96));
}

TEST_F(HomePageTest, TheHeroShowsTheShortcutOrWhyItIsUnavailable) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    auto model = model_with({});
    if (failed) model.shortcut_error = "Super+Alt+S is already in use";
    auto page = view::build(render(model, {}));
    EXPECT_EQ(name_of(*page, "home-summary"), "Lookup and AI Context");
    EXPECT_NE(velm_qt::find_element(*page, "home-summary-keycaps"), nullptr);
    EXPECT_EQ(text_of(*page, "home-change-shortcut"), "Change\u2026");
    EXPECT_EQ(name_of(*page, "home-change-shortcut"), "Change lookup shortcut");
    bool unavailable = false;
    for (auto* label : page->findChildren<QLabel*>()) {
      unavailable |= label->text() == QStringLiteral("Shortcut unavailable");
    }
    EXPECT_EQ(unavailable, failed);
    EXPECT_EQ(name_of(*page, "home-summary-shortcut-error"),
              failed ? "Shortcut unavailable: Super+Alt+S is already in use" : "<missing>");
  }
}

TEST_F(HomePageTest, TheAccountLineOffersTheActionsButton) {
  struct Case {
    std::optional<Action> action;
    std::string id, label, name;
  };
  const std::vector<Case> cases = {
      {Action::SignIn, "home-sign-in", "Sign in", "Sign in to Glimmary"},
      {Action::SignInAgain, "home-sign-in-retry", "Try Again", "Try signing in again"},
      {Action::RetryAccountCheck, "home-account-retry", "Retry", "Retry Glimmary account check"},
      {std::nullopt, "", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto model = model_with({});
    model.account_action = c.action;
    std::optional<Action> ran;
    HomePageActions actions;
    actions.account_action = [&](Action a) { ran = a; };
    auto page = view::build(render(model, actions));
    EXPECT_EQ(name_of(*page, "home-account"), "AI Context: Enable AI Context lookup.");
    QWidget* account = velm_qt::find_element(*page, "home-account");
    auto buttons = account->findChildren<QPushButton*>();
    if (!c.action) {
      EXPECT_TRUE(buttons.empty());
      continue;
    }
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons.front()->objectName().toStdString(), c.id);
    EXPECT_EQ(buttons.front()->text().toStdString(), c.label);
    EXPECT_EQ(buttons.front()->accessibleName().toStdString(), c.name);
    buttons.front()->click();
    EXPECT_EQ(ran, c.action);
  }
  // A summary without details ends its label with the colon and the space.
  auto line = view::build(summary_line("s", {{}, "Account", false}, nullptr));
  EXPECT_EQ(line->accessibleName().toStdString(), "Account: ");
  auto joined = view::build(summary_line("s", {{"one", "two"}, "Account", true}, nullptr));
  EXPECT_EQ(joined->accessibleName().toStdString(), "Account: one \u00B7 two");
}

TEST_F(HomePageTest, TheLinksReachTheirHandlers) {
  std::vector<std::string> calls;
  HomePageActions actions;
  actions.change_shortcut = [&] { calls.push_back("settings"); };
  actions.see_all = [&] { calls.push_back("see all"); };
  actions.show_history_for = [&](const std::string& term, std::uint64_t id) {
    calls.push_back(fmt::format("show {} {}", term, id));
  };
  auto page = view::build(render(model_with({row_of(3, "river")}), actions));
  velm_qt::find_element<QPushButton>(*page, "home-change-shortcut")->click();
  velm_qt::find_element<QPushButton>(*page, "home-recent-words-see-all")->click();
  dynamic_cast<ClickableBox*>(velm_qt::find_element(*page, "home-recent-word-3"))->click();
  EXPECT_EQ(calls, (std::vector<std::string>{"settings", "see all", "show river 3"}));
}

// Inside the real window: the sample history fills the list, and its links select their tabs.
TEST_F(HomePageTest, TheWindowsHomeTabReadsTheHistoryAndSelectsTabs) {
  velm::TestApp t;
  main_window_test::Harness h(t.app, {.sample_history = true});
  h.open_history();
  h.prepare_for_ready();
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(h.ready());
  const auto& entries = t.app.read(h.stores.history).entries();
  ASSERT_FALSE(entries.empty());
  const std::string first = fmt::format("home-recent-word-{}", entries.front().id);
  ASSERT_NE(h.find(first), nullptr);
  EXPECT_EQ(h.name_of(first), fmt::format("Show history for {}", entries.front().answer.term));
  EXPECT_EQ(h.name_of("home-account"), "AI Context: Enable AI Context lookup.");

  dynamic_cast<ClickableBox*>(h.find(first))->click();
  t.dispatcher->run_until_parked();
  EXPECT_EQ(h.view().selected_tab(), main_window::MainTab::History);
  h.update(
      [](main_window::MainWindow& w, auto& cx) { w.select_tab(main_window::MainTab::Home, cx); });
  t.dispatcher->run_until_parked();
  velm_qt::find_element<QPushButton>(h.window(), "home-change-shortcut")->click();
  t.dispatcher->run_until_parked();
  EXPECT_EQ(h.view().selected_tab(), main_window::MainTab::Settings);
}

}  // namespace
}  // namespace glimmary::ui::home_page
