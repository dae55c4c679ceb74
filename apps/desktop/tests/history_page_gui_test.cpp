// The History tab inside the real window over the real history store and the sample history:
// the filters and their buckets, the selection, the export through an answered save dialog into
// a temporary file, and clearing.

#include "ui/pages/history/history_page_view.hpp"

#include "history/filter.hpp"
#include "history/lifecycle.hpp"
#include "history_seed.hpp"
#include "main_window_fixture.hpp"
#include "support/prerequisite.hpp"
#include "support/read_only_mount.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>
#include <velm/testing.hpp>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace glimmary::ui::history_page {
namespace {

namespace fs = std::filesystem;
using main_window::MainTab;
using main_window_test::Harness;

class HistoryPageGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "history_page_gui_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }

  // The window at Ready on the History tab, with the history opened unless asked otherwise.
  void open(bool open_history = true) {
    h.emplace(t.app, Harness::Setup{.sample_history = true});
    if (open_history) h->open_history();
    h->prepare_for_ready();
    t.dispatcher->run_until_parked();
    ASSERT_TRUE(h->ready());
    h->update([](main_window::MainWindow& w, auto& cx) { w.select_tab(MainTab::History, cx); });
    settle();
  }
  void settle() {
    t.dispatcher->run_until_parked();
    QApplication::processEvents();
    t.dispatcher->run_until_parked();
  }

  // The entry ids of the shown rows, in list order.
  std::vector<std::string> shown_rows() {
    std::vector<std::string> ids;
    for (auto* w : main_window_test::all_of<ClickableBox>(h->window())) {
      const std::string id = w->objectName().toStdString();
      if (id.starts_with("list-item-")) ids.push_back(w->accessibleName().toStdString());
    }
    return ids;
  }
  QPushButton* push(std::string_view id) {
    return velm_qt::find_element<QPushButton>(h->window(), id);
  }
  void choose(std::string_view select, std::string_view label) {
    auto* box = velm_qt::find_element<QComboBox>(h->window(), select);
    ASSERT_NE(box, nullptr);
    const int index = box->findText(QString::fromUtf8(label.data(), label.size()));
    ASSERT_GE(index, 0) << label;
    box->setCurrentIndex(index);
    Q_EMIT box->activated(index);
    settle();
  }
  void type_search(std::string_view value) {
    auto* input = velm_qt::find_element<QLineEdit>(h->window(), "history-search-input");
    ASSERT_NE(input, nullptr);
    input->setText(QString::fromUtf8(value.data(), value.size()));
    Q_EMIT input->textEdited(input->text());
    settle();
  }
  void pick_export(std::size_t item) {
    auto* menu = velm_qt::find_element<QMenu>(h->window(), "dropdown-menu:export-history");
    ASSERT_NE(menu, nullptr);
    ASSERT_GT(menu->actions().size(), static_cast<qsizetype>(item));
    menu->actions()[static_cast<qsizetype>(item)]->trigger();
    settle();
  }
  std::string notice(std::size_t i) {
    return h->text_of(fmt::format("history-notification-{}-text", i));
  }
  const HistoryService& service() { return t.app.read(h->stores.history); }

  // The save dialog answered by the test: it keeps each request and its answer callback.
  struct Asked {
    SaveRequest request;
    std::move_only_function<void(SaveAnswer)> answer;
  };
  std::shared_ptr<std::vector<Asked>> answer_dialogs_here() {
    auto asked = std::make_shared<std::vector<Asked>>();
    t.app.set_global(SaveDialogService{
        [asked](QWidget*, SaveRequest request, std::move_only_function<void(SaveAnswer)> answer) {
          asked->push_back({std::move(request), std::move(answer)});
        }});
    return asked;
  }

  velm::TestApp t;
  std::optional<Harness> h;
};

TEST_F(HistoryPageGuiTest, WhileTheStoreOpensOnlyTheLoadingTextShows) {
  open(/*open_history=*/false);
  EXPECT_EQ(h->text_of("history-loading"), "<missing>");  // the element is a box, not a label
  ASSERT_NE(h->find("history-loading"), nullptr);
  bool found = false;
  for (auto* label : h->find("history-loading")->findChildren<QLabel*>())
    found = found || label->text() == QStringLiteral("Loading history\u2026");
  EXPECT_TRUE(found);
  EXPECT_EQ(h->find("history-header-actions"), nullptr);
  EXPECT_EQ(h->find("history-entries-group"), nullptr);
}

TEST_F(HistoryPageGuiTest, ThePageShowsTheSampleHistoryUnderItsHeader) {
  open();
  ASSERT_NE(h->find("history-panel"), nullptr);
  EXPECT_EQ(h->name_of("history-header-actions"), "History actions");
  EXPECT_EQ(h->text_of("export-history"), "Export all");
  EXPECT_EQ(h->name_of("export-history"), "Export history");
  EXPECT_EQ(h->text_of("clear-history"), "Clear all");
  EXPECT_EQ(h->name_of("clear-history"), "Clear history");
  EXPECT_TRUE(push("export-history")->isEnabled());
  EXPECT_TRUE(push("clear-history")->isEnabled());
  EXPECT_EQ(h->name_of("history-filters"), "History filters");
  EXPECT_EQ(h->name_of("history-period-this-week"), "History period: This week");
  EXPECT_EQ(h->name_of("history-source-select"), "History source");
  EXPECT_EQ(h->find("history-error-group"), nullptr);
  EXPECT_EQ(h->name_of("history-entries-group"), "History entries");

  const auto& entries = service().entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(shown_rows().front(), fmt::format("History entry {}", entries.front().answer.term));
  EXPECT_EQ(shown_rows().size(), 4u);
  ASSERT_NE(h->find(fmt::format("history-entry-{}", entries.front().id)), nullptr);
  // The newest sample is two hours old: "Yesterday" in the first two hours of a day.
  EXPECT_EQ(h->name_of("history-bucket-0"),
            "History bucket " + history::filter::bucket_label(
                                    entries.front().captured_at,
                                    std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now())));

  auto* menu = velm_qt::find_element<QMenu>(h->window(), "dropdown-menu:export-history");
  ASSERT_NE(menu, nullptr);
  std::vector<std::string> items;
  for (auto* action : menu->actions()) items.push_back(action->text().toStdString());
  EXPECT_EQ(items, (std::vector<std::string>{"Export all as CSV", "Export all as JSON",
                                             "Export all as Anki"}));
}

// A data folder that cannot be written (mounted read-only here) still shows its history, and the
// page's description says that new lookups are not recorded; what would write (clear, delete) is
// switched off, what only reads (export) is not.
TEST_F(HistoryPageGuiTest, AReadOnlyHistorySaysItRecordsNothing) {
  open(/*open_history=*/false);
  EXPECT_EQ(h->name_of("history-panel-header"), "<missing>");
  {
    auto seeded = history::lifecycle::open_history_store(h->options.settings_path, true);
    ASSERT_TRUE(seeded.database) << seeded.error.value_or("");
  }
  test_support::ReadOnlyMount frozen(h->options.data_dir);
  GLIMMARY_REQUIRE(frozen.ok()) << frozen.error();
  h->open_history();
  settle();
  ASSERT_TRUE(service().read_only());
  EXPECT_EQ(shown_rows().size(), 4u);
  EXPECT_EQ(h->name_of("history-panel-header"),
            "History: Saved lookups with screenshots. New lookups cannot be recorded: the history "
            "folder is read-only.");
  EXPECT_TRUE(push("export-history")->isEnabled());
  EXPECT_FALSE(push("clear-history")->isEnabled());
  dynamic_cast<ClickableBox*>(h->find("list-item-0-0"))->click();
  settle();
  ASSERT_NE(push("history-detail-delete"), nullptr);
  EXPECT_FALSE(push("history-detail-delete")->isEnabled());
  // The page as drawn, for a look: in the build tree ("history-page-screens").
  const auto dir = fs::path(GLIMMARY_EXECUTABLE).parent_path().parent_path().parent_path() /
                   "history-page-screens";
  fs::create_directories(dir);
  EXPECT_TRUE(h->window().grab().save(QString::fromStdString((dir / "read-only.png").string())));
}

// An entry stamped in the future heads a "This week" bucket before "Today" and "Yesterday", and
// an older entry heads a second "This week": both headings are shown, each with a key of its own.
TEST_F(HistoryPageGuiTest, ALabelThatHeadsTwoBucketsIsShownTwice) {
  std::vector<std::string> warnings;
  static std::vector<std::string>* seen = nullptr;
  seen = &warnings;
  const auto previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
        seen->push_back(m.toStdString());
      });
  h.emplace(t.app, Harness::Setup{});
  using std::chrono::hours;
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  history_seed::seed_at(h->options.settings_path,
                        {now + hours(48), now, now - hours(24), now - hours(72)});
  h->open_history();
  h->prepare_for_ready();
  settle();
  h->update([](main_window::MainWindow& w, auto& cx) { w.select_tab(MainTab::History, cx); });
  settle();
  qInstallMessageHandler(previous);
  std::vector<std::string> headings;
  for (int b = 0; b < 4; ++b) headings.push_back(h->name_of(fmt::format("history-bucket-{}", b)));
  EXPECT_EQ(headings,
            (std::vector<std::string>{"History bucket This week", "History bucket Today",
                                      "History bucket Yesterday", "History bucket This week"}));
  for (const auto& w : warnings) EXPECT_EQ(w.find("repeats"), std::string::npos) << w;
}

TEST_F(HistoryPageGuiTest, FiltersNarrowTheListAndOneChipIsSelected) {
  open();
  const auto chips_checked = [&] {
    std::vector<bool> checked;
    for (auto id : {"history-period-all", "history-period-today", "history-period-this-week"})
      checked.push_back(push(id)->isChecked());
    return checked;
  };
  EXPECT_EQ(chips_checked(), (std::vector<bool>{true, false, false}));

  gm_log::Capture capture;
  push("history-period-this-week")->click();
  settle();
  EXPECT_EQ(chips_checked(), (std::vector<bool>{false, false, true}));
  // Two hours, a day and three days old are within the week; twelve days old is not.
  EXPECT_EQ(shown_rows().size(), 3u);
  EXPECT_EQ(capture.count("History period filter changed"), 1u);
  EXPECT_TRUE(capture.find(
      "History period filter changed",
      {{"operation", "history_filter"}, {"user_event", "History period filter: This week."}}));

  push("history-period-all")->click();
  settle();
  choose("history-source-select", "Mail");
  EXPECT_EQ(shown_rows(), (std::vector<std::string>{"History entry ubiquitous"}));
  // "All sources" has the empty key: no restriction.
  choose("history-source-select", "All sources");
  EXPECT_EQ(shown_rows().size(), 4u);

  type_search("   ");
  EXPECT_EQ(shown_rows().size(), 4u);
  type_search("no such word");
  ASSERT_NE(h->find("history-empty-state"), nullptr);
  EXPECT_EQ(h->name_of("history-empty-state"), "No matching lookups");
  // A filter that hides every row leaves the actions on the stored entries enabled.
  EXPECT_TRUE(push("export-history")->isEnabled());
}

TEST_F(HistoryPageGuiTest, ASelectedRowStaysSelectedWhileItIsShown) {
  open();
  const auto& entries = service().entries();
  const std::string mail = fmt::format("History entry {}", entries[1].answer.term);
  auto* second = dynamic_cast<ClickableBox*>(h->find("list-item-1-0"));
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->accessibleName().toStdString(), mail);
  second->click();
  settle();
  EXPECT_EQ(t.app.read(h->view().history_page()).selected(), (RowPosition{1, 0}));

  // Searching for it moves it to the first bucket, still selected; searching it away clears it.
  type_search(entries[1].answer.term);
  EXPECT_EQ(t.app.read(h->view().history_page()).selected(), (RowPosition{0, 0}));
  EXPECT_TRUE(h->find("list-item-0-0")->property("selected").toBool());
  type_search("serendipity");
  EXPECT_EQ(t.app.read(h->view().history_page()).selected(), std::nullopt);
}

TEST_F(HistoryPageGuiTest, ExportWritesTheChosenFileAndReportsIt) {
  open();
  auto asked = answer_dialogs_here();
  const fs::path home = h->temp.path();
  ::setenv("HOME", home.c_str(), 1);

  struct Case {
    std::size_t item;
    std::string suggested;
    std::string filter;
    std::string extension;
  };
  for (const Case& c :
       std::vector<Case>{{0, "glimmary-history.csv", "CSV files (*.csv)", "csv"},
                         {1, "glimmary-history.json", "JSON files (*.json)", "json"},
                         {2, "glimmary-history.apkg", "Anki packages (*.apkg)", "apkg"}}) {
    SCOPED_TRACE(c.suggested);
    asked->clear();
    pick_export(c.item);
    ASSERT_EQ(asked->size(), 1u);
    EXPECT_EQ((*asked)[0].request.suggested_name, c.suggested);
    // The dialog offers the format's own files, and a name typed without it gets its extension.
    EXPECT_EQ((*asked)[0].request.name_filter, c.filter);
    EXPECT_EQ((*asked)[0].request.extension, c.extension);
    EXPECT_EQ((*asked)[0].request.start_folder, home);
    (*asked)[0].answer(std::optional<fs::path>());  // cancelled
    settle();
  }
  EXPECT_EQ(h->find("history-notification-0"), nullptr);
  EXPECT_FALSE(service().busy());

  // A path without the format's extension is used as it is.
  const fs::path destination = home / "my-export";
  asked->clear();
  pick_export(0);
  ASSERT_EQ(asked->size(), 1u);
  (*asked)[0].answer(std::optional<fs::path>(destination));
  settle();
  EXPECT_EQ(notice(0), fmt::format("Exported 4 lookups to {}.", destination.string()));
  std::ifstream in(destination);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_NE(written.str().find("serendipity"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "my-export.csv"));

  asked->clear();
  pick_export(1);
  (*asked)[0].answer(std::unexpected(std::string("no portal")));
  settle();
  // One banner tells how the last export went: it replaces the one before.
  EXPECT_EQ(notice(0), "Could not choose an export destination: no portal");
  EXPECT_EQ(h->find("history-notification-1"), nullptr);
}

TEST_F(HistoryPageGuiTest, AnExportRequestedWhileHistoryIsBusyIsRefused) {
  open();
  const fs::path destination = h->temp.path() / "busy.csv";
  // The request comes while the clear just queued runs: it is answered at once and queues
  // nothing.
  auto reply = t.app.update(h->stores.history, [&](HistoryService& s, auto& cx) {
    s.enqueue({history::store::HistoryOperation::Clear{}}, cx);
    const std::size_t queued = s.queued();
    auto rx = request_export(s, destination, HistoryExportFormat::Csv, cx);
    EXPECT_EQ(s.queued(), queued);
    return rx;
  });
  auto answered = reply.try_recv();
  ASSERT_TRUE(answered.has_value());
  ASSERT_FALSE(answered->has_value());
  t.app.update(h->view().history_page(), [&](HistoryPage& p, HistoryPage::Cx& cx) {
    p.finish_export(std::move(*answered), cx);
  });
  settle();
  EXPECT_EQ(notice(0), "Export failed: History is busy. Try again when it finishes.");
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(HistoryPageGuiTest, ClearAllEmptiesTheHistoryAtOnce) {
  open();
  choose("history-source-select", "Mail");
  push("clear-history")->click();
  settle();
  EXPECT_TRUE(service().entries().empty());
  // The chosen source is gone, so nothing restricts the (empty) list any more.
  auto* source = velm_qt::find_element<QComboBox>(h->window(), "history-source-select");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->count(), 1);
  EXPECT_EQ(source->currentIndex(), -1);
  EXPECT_EQ(h->name_of("history-empty-state"), "No lookups yet");
  EXPECT_FALSE(push("export-history")->isEnabled());
  EXPECT_FALSE(push("clear-history")->isEnabled());
}

TEST_F(HistoryPageGuiTest, ARowOpensItsDetailAndDeleteClosesIt) {
  open();
  const auto entries = service().entries();
  const auto& first = entries.front();  // serendipity, from Safari, with an AI entry equal to it
  gm_log::Capture capture;
  auto* row = dynamic_cast<ClickableBox*>(h->find("list-item-0-0"));
  ASSERT_NE(row, nullptr);
  row->click();
  settle();
  EXPECT_TRUE(capture.find("History detail opened", {{"operation", "history_detail_open"},
                                                     {"entry_id", std::to_string(first.id)}}));
  ASSERT_NE(h->find("history-detail-title"), nullptr);
  EXPECT_EQ(h->text_of("history-detail-term"), first.answer.term);
  EXPECT_TRUE(h->name_of("history-detail-context").starts_with("Captured "));
  EXPECT_TRUE(h->name_of("history-detail-context")
                  .ends_with(", Safari: Research notes, "
                             "English to Russian"));
  EXPECT_EQ(h->name_of("history-detail-capture"),
            fmt::format("History screenshot {}", first.answer.term));
  // The AI entry equals the term, so only the translation line stands for it.
  ASSERT_NE(h->find("history-detail-ai-context"), nullptr);
  EXPECT_EQ(h->find("history-detail-ai-entry"), nullptr);
  EXPECT_EQ(h->text_of("history-detail-ai-translation"), *first.answer.ai_context->translation);
  EXPECT_EQ(h->text_of("history-detail-ai-alternatives"), "Also: удачная находка");
  EXPECT_EQ(h->name_of("history-detail-delete"),
            fmt::format("Delete history details {}", first.answer.term));

  push("history-detail-delete")->click();
  // The sheet closes at once; the store deletes in the background.
  EXPECT_EQ(t.app.read(h->view().history_page()).detail_entry(), std::nullopt);
  settle();
  EXPECT_EQ(h->find("history-detail-title"), nullptr);
  ASSERT_EQ(service().entries().size(), 3u);
  EXPECT_NE(service().entries().front().id, first.id);
}

TEST_F(HistoryPageGuiTest, TheDetailOfAClearedEntryIsNoLongerStored) {
  open();
  // A position no longer in the list opens nothing.
  gm_log::Capture capture;
  t.app.update(h->view().history_page(), [](HistoryPage& p, HistoryPage::Cx& cx) {
    p.open_detail({7, 0}, cx);
  });
  settle();
  EXPECT_EQ(capture.count("History detail opened"), 0u);
  EXPECT_EQ(h->find("history-detail-sheet"), nullptr);

  dynamic_cast<ClickableBox*>(h->find("list-item-1-0"))->click();
  settle();
  ASSERT_NE(h->find("history-detail-title"), nullptr);
  push("clear-history")->click();
  settle();
  ASSERT_NE(h->find("history-detail-missing"), nullptr);
  EXPECT_EQ(h->text_of("history-detail-sheet-title"), "History entry");
  EXPECT_EQ(h->find("history-detail-actions"), nullptr);
}

TEST_F(HistoryPageGuiTest, OneDictionaryCardIsExpandedAtATime) {
  using E = HistoryDictionaryDetailView::Expansion;
  struct Step {
    bool examples;  // else other meanings
    std::size_t card;
    std::vector<E> modes;  // of cards 0 and 1 afterwards
  };
  HistoryDictionaryDetailView view;
  EXPECT_EQ(view.mode_of(0), E::None);
  for (const Step& step : std::vector<Step>{{false, 0, {E::OtherMeanings, E::None}},
                                            {true, 1, {E::None, E::ExtraExamples}},
                                            {true, 1, {E::None, E::None}},
                                            {true, 0, {E::ExtraExamples, E::None}},
                                            {false, 0, {E::OtherMeanings, E::None}}}) {
    SCOPED_TRACE(testing::Message() << step.card << (step.examples ? " examples" : " meanings"));
    step.examples ? view.toggle_examples(step.card) : view.toggle_other_meanings(step.card);
    EXPECT_EQ((std::vector<E>{view.mode_of(0), view.mode_of(1)}), step.modes);
  }
}

TEST_F(HistoryPageGuiTest, TheDetailShowsTheDictionaryPartOnlyWithDictionaryResults) {
  open();
  struct Case {
    std::string term;
    bool dictionary;
    bool ai;
  };
  for (const Case& c : std::vector<Case>{
           {"ephemeral", true, false}, {"ubiquitous", false, true}, {"serendipity", true, true}}) {
    SCOPED_TRACE(c.term);
    type_search(c.term);
    dynamic_cast<ClickableBox*>(h->find("list-item-0-0"))->click();
    settle();
    ASSERT_EQ(h->text_of("history-detail-term"), c.term);
    EXPECT_EQ(h->find("history-detail-ai-context") != nullptr, c.ai);
    EXPECT_EQ(h->find("history-detail-dictionary") != nullptr, c.dictionary);
    if (c.dictionary) {
      EXPECT_EQ(h->name_of("history-detail-dictionary"), "Offline dictionary answer");
      EXPECT_NE(h->find("history-detail-dictionary-answer-0"), nullptr);
      EXPECT_NE(h->find("history-detail-0-lookup-dictionary-result"), nullptr);
    }
  }
}

TEST_F(HistoryPageGuiTest, TheDictionaryCardIsKeptAcrossRendersInTheLookupLooks) {
  open();
  type_search("ephemeral");
  dynamic_cast<ClickableBox*>(h->find("list-item-0-0"))->click();
  settle();
  QPointer<QWidget> card = h->find("history-detail-0-lookup-dictionary-result");
  ASSERT_NE(card, nullptr);
  auto* headword =
      velm_qt::find_element<QLabel>(h->window(), "history-detail-0-dictionary-headword");
  ASSERT_NE(headword, nullptr);
  EXPECT_EQ(headword->text(), "ephemeral");
  // The headword's look comes from the lookup texts' rules, which reach it inside the page.
  headword->ensurePolished();
  EXPECT_EQ(headword->font().pixelSize(), 18);
  EXPECT_EQ(headword->font().weight(), QFont::DemiBold);
  // A render that changes nothing in the detail keeps the card's widgets.
  QEvent activate(QEvent::WindowActivate);
  QApplication::sendEvent(&h->window(), &activate);
  settle();
  EXPECT_EQ(h->find("history-detail-0-lookup-dictionary-result"), card.data());
}

TEST_F(HistoryPageGuiTest, ActivatingTheWindowRefreshesTheList) {
  open();
  const auto before = t.app.read(h->view().history_page()).history();
  QEvent deactivate(QEvent::WindowDeactivate);
  QApplication::sendEvent(&h->window(), &deactivate);
  settle();
  EXPECT_EQ(t.app.read(h->view().history_page()).history(), before);
  QEvent activate(QEvent::WindowActivate);
  QApplication::sendEvent(&h->window(), &activate);
  settle();
  const auto after = t.app.read(h->view().history_page()).history();
  EXPECT_NE(after, before);
}

}  // namespace
}  // namespace glimmary::ui::history_page
