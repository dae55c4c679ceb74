#include "ui/pages/history/history_page_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace glimmary::ui::history_page {
namespace {

using history::filter::FilteredHistory;
using history::filter::HistoryBucket;
using history::filter::HistoryEntryRow;
using history::filter::HistoryFilter;
using history::filter::HistoryPeriod;

HistoryEntryRow row(std::uint64_t id) {
  HistoryEntryRow r;
  r.entry_id = id;
  return r;
}

FilteredHistory shown(std::vector<std::vector<std::uint64_t>> buckets) {
  FilteredHistory h;
  for (const auto& ids : buckets) {
    HistoryBucket b;
    for (auto id : ids) b.rows.push_back(row(id));
    h.buckets.push_back(std::move(b));
  }
  return h;
}

TEST(HistoryPageOptions, AllOptionFirstThenTheValues) {
  const std::vector<std::string> values = {"Firefox", "Unknown app"};
  const auto options = filter_options_with_all(kAllSources, values);
  EXPECT_EQ(options,
            (std::vector<HistoryFilterOption>{
                {"", "All sources"}, {"Firefox", "Firefox"}, {"Unknown app", "Unknown app"}}));
  EXPECT_EQ(filter_options_with_all(kAllLanguages, {}),
            (std::vector<HistoryFilterOption>{{"", "All languages"}}));
}

TEST(HistoryPageOptions, ChoiceSurvivesARebuildByItsKey) {
  // "Unknown app" chosen, then a lookup from a new application adds an option before it.
  const std::vector<std::string> before = {"Firefox", "Unknown app"};
  const std::vector<std::string> after = {"Firefox", "Terminal", "Unknown app"};
  const auto old_options = filter_options_with_all(kAllSources, before);
  const auto new_options = filter_options_with_all(kAllSources, after);
  const auto remembered = old_options[2].key;
  EXPECT_EQ(option_with_key(new_options, remembered), 3u);
  EXPECT_EQ(option_with_key(new_options, ""), 0u);  // "All sources" found again by its empty key
  // After a clear only the "All" option is left: the old value finds nothing.
  EXPECT_EQ(option_with_key(filter_options_with_all(kAllSources, {}), remembered), std::nullopt);
  // Keys differ by letter case: no match.
  EXPECT_EQ(option_with_key(new_options, "firefox"), std::nullopt);
}

TEST(HistoryPageOptions, ChosenKeyGivesTheFilterField) {
  const HistoryFilterOption all{"", "All languages"};
  const HistoryFilterOption pair{"English to Japanese", "English to Japanese"};
  EXPECT_EQ(chosen_key(nullptr), std::nullopt);
  EXPECT_EQ(chosen_key(&all), std::nullopt);
  EXPECT_EQ(chosen_key(&pair), "English to Japanese");
}

TEST(HistoryPageSelection, FollowsItsEntryAcrossARefresh) {
  const auto before = shown({{7, 6}, {5}});
  struct Case {
    std::string name;
    std::optional<RowPosition> selected;
    FilteredHistory after;
    std::optional<RowPosition> expected;
  };
  const std::vector<Case> cases = {
      {"moved to another bucket", RowPosition{0, 1}, shown({{8, 7}, {6, 5}}), RowPosition{1, 0}},
      {"filtered out", RowPosition{0, 1}, shown({{7}, {5}}), std::nullopt},
      {"nothing selected", std::nullopt, shown({{7, 6}}), std::nullopt},
      {"row index out of bounds", RowPosition{1, 3}, before, std::nullopt},
      {"bucket index out of bounds", RowPosition{2, 0}, before, std::nullopt},
      {"first of two rows of the entry", RowPosition{1, 0}, shown({{5}, {5}}), RowPosition{0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reselect(before, c.selected, c.after), c.expected);
  }
}

TEST(HistoryPageTexts, BucketHeadingCapitalisesAsciiLettersOnly) {
  struct Case {
    std::string label;
    std::string heading;
  };
  const std::vector<Case> cases = {
      {"This week", "THIS WEEK"},
      {"Mar 5", "MAR 5"},
      {"Dec 30, 2025", "DEC 30, 2025"},
      {"Yesterday é", "YESTERDAY é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(bucket_heading(c.label), c.heading);
  }
}

TEST(HistoryPageTexts, EmptyStateAndWhetherAFilterIsActive) {
  struct Case {
    std::string name;
    std::size_t stored;
    HistoryFilter filter;
    bool no_filters;
    std::string_view title;
  };
  const std::vector<Case> cases = {
      {"nothing stored", 0, {}, true, "No lookups yet"},
      {"spaces are no search", 0, {HistoryPeriod::All, " \u3000 ", {}, {}}, true, "No lookups yet"},
      {"stored, nothing matches",
       3,
       {HistoryPeriod::All, "zebra", {}, {}},
       false,
       "No matching lookups"},
      {"stored, no filter", 3, {}, true, "No matching lookups"},
      {"period", 0, {HistoryPeriod::Today, "", {}, {}}, false, "No matching lookups"},
      {"source", 0, {HistoryPeriod::All, "", "Firefox", {}}, false, "No matching lookups"},
      {"language",
       0,
       {HistoryPeriod::All, "", {}, "English to German"},
       false,
       "No matching lookups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(no_filters_active(c.filter), c.no_filters);
    const auto texts = empty_state_texts(c.stored, no_filters_active(c.filter));
    EXPECT_EQ(texts.title, c.title);
    EXPECT_EQ(texts.detail, c.title == "No lookups yet" ? "Look up a word and it will appear here."
                                                        : "Try changing your search or filters.");
  }
}

TEST(HistoryPageModel, ActionsAndEmptyStateFollowTheStoreAndTheFilter) {
  auto stored = shown({{1}});
  stored.total_count = 1;
  const auto none_matching = [] {
    FilteredHistory h;
    h.total_count = 4;  // stored, but the search hides them all
    return h;
  }();
  const FilteredHistory empty;
  const HistoryFilter all{};
  HistoryFilter blank_search;
  blank_search.search = " \t\u3000";
  HistoryFilter searched;
  searched.search = "word";
  HistoryFilter this_week;
  this_week.period = HistoryPeriod::ThisWeek;
  struct Case {
    std::string name;
    bool loading;
    bool busy;
    bool read_only;
    const FilteredHistory& history;
    const HistoryFilter& filter;
    bool no_filters;
    bool actions_disabled;
    bool clear_disabled;
    std::string_view empty_title;
  };
  const std::vector<Case> cases{
      {"nothing stored", false, false, false, empty, all, true, true, true, "No lookups yet"},
      {"blank search is no filter", false, false, false, empty, blank_search, true, true, true,
       "No lookups yet"},
      {"nothing stored, period chosen", false, false, false, empty, this_week, false, true, true,
       "No matching lookups"},
      {"stored, none matching", false, false, false, none_matching, searched, false, false, false,
       "No matching lookups"},
      {"stored and shown", false, false, false, stored, all, true, false, false,
       "No matching lookups"},
      {"read-only: export, no clear", false, false, true, stored, all, true, false, true,
       "No matching lookups"},
      {"store busy", false, true, false, stored, all, true, true, true, "No matching lookups"},
      {"store opening", true, false, false, stored, all, true, true, true, "No matching lookups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = build_model({.loading = c.loading,
                                    .busy = c.busy,
                                    .read_only = c.read_only,
                                    .shown = c.history,
                                    .filter = c.filter});
    EXPECT_EQ(model.loading, c.loading);
    EXPECT_EQ(model.no_filters, c.no_filters);
    EXPECT_EQ(model.actions_disabled, c.actions_disabled);
    EXPECT_EQ(model.clear_disabled, c.clear_disabled);
    EXPECT_EQ(model.empty.title, c.empty_title);
  }
}

TEST(HistoryPageModel, SelectsRebuildIntoTheFilterAndDropAVanishedChoice) {
  SelectState source;
  rebuild_select(source, kAllSources, std::vector<std::string>{"Firefox", "Terminal"});
  SelectState language;
  rebuild_select(language, kAllLanguages, std::vector<std::string>{"English to Japanese"});
  source.chosen = 2;    // "Terminal"
  language.chosen = 0;  // "All languages"
  auto filter = filter_of(HistoryPeriod::Today, "  cat ", source, language);
  EXPECT_EQ(filter.period, HistoryPeriod::Today);
  EXPECT_EQ(filter.search, "  cat ");  // as typed: the filter trims it itself
  EXPECT_EQ(filter.source, "Terminal");
  EXPECT_EQ(filter.language, std::nullopt);

  // A new source sorts before it: the choice follows its key.
  rebuild_select(source, kAllSources, std::vector<std::string>{"Alacritty", "Firefox", "Terminal"});
  EXPECT_EQ(source.chosen, 3u);
  // Its entries cleared: nothing is chosen and the filter restricts no source.
  rebuild_select(source, kAllSources, std::vector<std::string>{"Firefox"});
  EXPECT_EQ(source.chosen, std::nullopt);
  EXPECT_EQ(filter_of(HistoryPeriod::All, "", source, language).source, std::nullopt);
  // A chosen index past the options is no choice.
  language.chosen = 9;
  EXPECT_EQ(language.chosen_option(), nullptr);
}

TEST(HistoryPageModel, SelectionIsKeptOnlyInsideTheShownList) {
  const auto list = shown({{7, 6}, {5}});
  EXPECT_EQ(valid_selection(list, RowPosition{1, 0}), (RowPosition{1, 0}));
  EXPECT_EQ(valid_selection(list, RowPosition{0, 2}), std::nullopt);
  EXPECT_EQ(valid_selection(list, RowPosition{2, 0}), std::nullopt);
  EXPECT_EQ(valid_selection(list, std::nullopt), std::nullopt);
}

TEST(HistoryPageModel, ExportTextsAndBanners) {
  using history::store::HistoryExportFormat;
  using history::store::HistoryExportResult;
  using history::store::HistoryExportSummary;
  EXPECT_EQ(suggested_export_name(HistoryExportFormat::Anki), "glimmary-history.apkg");
  EXPECT_EQ(export_name_filter(HistoryExportFormat::Json), "JSON files (*.json)");
  EXPECT_EQ(export_menu_label(HistoryExportFormat::Csv), "Export all as CSV");

  const HistoryExportResult done = HistoryExportSummary{"/home/me/h.csv", 3};
  EXPECT_EQ(export_notice(done, "/home/me/h.csv"),
            (Notice{Notice::Kind::Success, "Exported 3 lookups to /home/me/h.csv."}));
  const HistoryExportResult failed = std::unexpected(std::string("No space left on device"));
  EXPECT_EQ(export_notice(failed, ""),
            (Notice{Notice::Kind::Error, "Export failed: No space left on device"}));
  EXPECT_EQ(
      destination_error_notice("portal unavailable"),
      (Notice{Notice::Kind::Error, "Could not choose an export destination: portal unavailable"}));
}

TEST(HistoryPageModel, OneCardIsExpandedAtATimeAndASecondPressFoldsIt) {
  using Expansion = HistoryDictionaryDetailView::Expansion;
  HistoryDictionaryDetailView view;
  EXPECT_EQ(view.mode_of(0), Expansion::None);
  view.toggle_other_meanings(1);
  EXPECT_EQ(view.mode_of(1), Expansion::OtherMeanings);
  EXPECT_EQ(view.mode_of(0), Expansion::None);
  view.toggle_examples(1);  // the other kind on the same card replaces it
  EXPECT_EQ(view.mode_of(1), Expansion::ExtraExamples);
  view.toggle_examples(0);  // another card takes the expansion
  EXPECT_EQ(view.mode_of(1), Expansion::None);
  EXPECT_EQ(view.mode_of(0), Expansion::ExtraExamples);
  view.toggle_examples(0);
  EXPECT_EQ(view.mode_of(0), Expansion::None);
}

}  // namespace
}  // namespace glimmary::ui::history_page
