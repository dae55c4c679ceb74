#pragma once

// What the history page shows of the stored entries: the entry test of one refresh (period,
// source, language pair, search text), the date headings, the display rows and the distinct
// sources and language pairs for the two filter selects. Pure functions of the entries, the
// filter and `now`, the UTC instant read once per refresh. Every calendar date here is a UTC
// date: the periods, headings and relative times apply no local time zone, so the same history
// reads the same on every machine.
//
//   auto shown = filter::group_entries(service, {HistoryPeriod::Today, "bank"}, now);
//   shown.buckets.front().label;        // "Today"
//   shown.buckets.front().rows[0].relative_time;   // "5m ago"

#include "history/store.hpp"
#include "util/rfc3339.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::history::store {
class HistoryService;
}

namespace glimmary::history::filter {

using util::rfc3339::UtcTime;

// The rows of one refresh, in all buckets together.
inline constexpr std::size_t kRowLimit = 500;
inline constexpr std::string_view kUnknownApp = "Unknown app";

enum class HistoryPeriod : std::uint8_t { All = 0, Today = 1, ThisWeek = 2 };

// "All", "Today", "This week".
std::string_view period_label(HistoryPeriod period);

// The criteria of one refresh. `search` is the box's text as typed; an absent source or language
// restricts nothing.
struct HistoryFilter {
  HistoryPeriod period = HistoryPeriod::All;
  std::string search;
  std::optional<std::string> source;
  std::optional<std::string> language;

  friend bool operator==(const HistoryFilter&, const HistoryFilter&) = default;
};

// The display record of one entry; its texts are computed once, so drawing does no date
// arithmetic or dictionary scanning.
struct HistoryEntryRow {
  std::string term;
  std::string preview;
  std::string language_pair;
  std::string source_label;
  std::string relative_time;
  std::string subtitle;  // "{source_label} - {relative_time}"
  std::filesystem::path thumbnail_path;
  std::uint64_t entry_id = 0;

  friend bool operator==(const HistoryEntryRow&, const HistoryEntryRow&) = default;
};

struct HistoryBucket {
  std::string label;
  std::vector<HistoryEntryRow> rows;

  friend bool operator==(const HistoryBucket&, const HistoryBucket&) = default;
};

struct FilteredHistory {
  std::vector<HistoryBucket> buckets;  // entry order, newest first
  std::vector<std::string> sources;    // every stored entry's source name, distinct, sorted
  std::vector<std::string> languages;  // every stored entry's language pair label, likewise
  std::optional<std::string> error;    // the service's last error at the refresh
  std::size_t total_count = 0;         // stored entries
  std::size_t match_count = 0;         // entries that pass, before the row limit
  bool truncated = false;              // match_count > kRowLimit

  friend bool operator==(const FilteredHistory&, const FilteredHistory&) = default;
};

// The entry test of one filter at one instant; the search text is trimmed and lower-cased once,
// when the test is made.
class EntryTest {
 public:
  EntryTest(const HistoryFilter& filter, UtcTime now);
  bool operator()(const store::HistoryEntry& entry) const;

 private:
  HistoryPeriod period_;
  std::optional<std::string> source_;
  std::optional<std::string> language_;
  std::string query_;  // empty: no search restriction
  UtcTime now_;
};

using MatchingEntries =
    std::ranges::filter_view<std::ranges::ref_view<const std::vector<store::HistoryEntry>>,
                             EntryTest>;

// The entries that pass, in the store's order, tested as the sequence is walked.
MatchingEntries matching_entries(const std::vector<store::HistoryEntry>& entries,
                                 const HistoryFilter& filter, UtcTime now);

// The whole result of one refresh. `entries` must be in the store's order (captured_at
// descending, then id descending).
FilteredHistory group_entries(const std::vector<store::HistoryEntry>& entries,
                              const std::optional<std::string>& last_error,
                              const HistoryFilter& filter, UtcTime now);
FilteredHistory group_entries(const store::HistoryService& service, const HistoryFilter& filter,
                              UtcTime now);

// The app name of the entry's source context, or "Unknown app"; the window title is not part of
// it.
std::string source_name(const store::HistoryEntry& entry);

// The display row of an entry at `now`.
HistoryEntryRow entry_row(const store::HistoryEntry& entry, UtcTime now);

// "Today", "Yesterday", "This week" (the last seven dates, and any date after today), else the
// date label.
std::string bucket_label(UtcTime captured_at, UtcTime now);
// "Mar 5" in the year of `now`, else "Dec 30, 2025".
std::string date_label(UtcTime captured_at, UtcTime now);
// "Just now" (also for a time after `now`), "{}m ago", "{}h ago", else the date label.
std::string relative_time(UtcTime captured_at, UtcTime now);
// The one line that stands for the entry's result: the AI translation, the AI explanation, the
// first applicable equivalent or definition of the first dictionary result with matches (or its
// first headword), the AI entry text, else the term.
std::string preview(const store::HistoryAnswer& answer);

}  // namespace glimmary::history::filter
