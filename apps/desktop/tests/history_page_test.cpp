/*
 * Checks the value functions behind the history page: building the filter options, finding an
 * option or a row again after the data changed, and choosing headings and empty-state texts. The
 * tests feed plain structs to these functions and compare what comes back, so they need neither a
 * store nor a drawn page. Options are matched by key and rows by entry id, since positions shift
 * when the history changes.
 */
#include "ui/pages/history/history_page.hpp"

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

// Leaves the other fields at their defaults, because the selection cases tell rows apart by id
// alone.
HistoryEntryRow row(std::uint64_t id) {
  HistoryEntryRow r;
  r.entry_id = id;
  return r;
}

// The outer list gives the buckets and each inner list the entry ids of one bucket, top row first:
// {{7, 6}, {5}} puts rows 7 and 6 in bucket 0 and row 5 in bucket 1.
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
  // With no values the "All" option must still be there, so the list is never empty.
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
  // "Terminal" now holds index 2, so keeping the old index would have switched the filter
  // silently.
  EXPECT_EQ(option_with_key(new_options, remembered), 3u);
  EXPECT_EQ(option_with_key(new_options, ""), 0u);  // "All sources" found again by its empty key
  // After a clear only the "All" option is left: the old value finds nothing.
  EXPECT_EQ(option_with_key(filter_options_with_all(kAllSources, {}), remembered), std::nullopt);
  // Keys differ by letter case: no match.
  EXPECT_EQ(option_with_key(new_options, "firefox"), std::nullopt);
}

// No option and the "All" option with its empty key both leave the filter field unset; a real key
// is passed on unchanged.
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
  // Positions are {bucket, row}. In the first case {0, 1} of before is entry 6, which the new list
  // holds in bucket 1 at row 0. A position outside before names no entry, so the result is
  // nullopt.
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
  // Digits, commas and the bytes of "é" must pass through untouched.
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
  // The "No lookups yet" title needs both an empty store and no active filter. U+3000, the
  // ideographic space, counts as blank in a search just like an ASCII space.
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

}  // namespace
}  // namespace glimmary::ui::history_page
