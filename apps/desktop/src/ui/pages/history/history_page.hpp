#pragma once

// The history page's models that need no window: the options of its source and language
// selects and how a choice survives their rebuild, the filter read from the page's inputs, the
// selection kept across a refresh, the bucket heading text and the empty state's texts.

#include "history/filter.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::history_page {

inline constexpr std::string_view kAllSources = "All sources";
inline constexpr std::string_view kAllLanguages = "All languages";

// One item of the source or language select. The select's value is `key`; `key` is empty for
// the "All" option, and a value option's key and label are the same text.
struct HistoryFilterOption {
  std::string key;
  std::string label;

  friend bool operator==(const HistoryFilterOption&, const HistoryFilterOption&) = default;
};

// The "All" option, then one option per value in the given order.
std::vector<HistoryFilterOption> filter_options_with_all(std::string_view all_label,
                                                         std::span<const std::string> values);

// The position of the option whose key equals `key` (exact), for choosing again after a rebuild;
// nothing when no option has it (the select then restricts nothing).
std::optional<std::size_t> option_with_key(std::span<const HistoryFilterOption> options,
                                           std::string_view key);

// The filter's source or language from the select's chosen option: absent with no choice or
// with the empty key of the "All" option.
std::optional<std::string> chosen_key(const HistoryFilterOption* chosen);

// Where a row sits in the list: bucket index and row index within the bucket.
struct RowPosition {
  std::size_t bucket = 0;
  std::size_t row = 0;
  friend bool operator==(const RowPosition&, const RowPosition&) = default;
};

// The entry id of the row at `position`, when the position is within bounds.
std::optional<std::uint64_t> entry_id_at(const history::filter::FilteredHistory& history,
                                         RowPosition position);
// The first row of `entry_id` in bucket order, then row order.
std::optional<RowPosition> find_entry(const history::filter::FilteredHistory& history,
                                      std::uint64_t entry_id);
// The selection after a refresh: the selected row's entry found again in the new result, which
// may have moved it to another bucket; nothing when it is no longer shown or none was selected.
std::optional<RowPosition> reselect(const history::filter::FilteredHistory& before,
                                    std::optional<RowPosition> selected,
                                    const history::filter::FilteredHistory& after);

// The bucket label as its heading shows it: ASCII letters in capitals, the rest unchanged.
std::string bucket_heading(std::string_view label);

struct EmptyStateTexts {
  std::string_view title;
  std::string_view detail;
  friend bool operator==(const EmptyStateTexts&, const EmptyStateTexts&) = default;
};

// "No lookups yet" while nothing is stored and no filter is active; otherwise "No matching
// lookups".
EmptyStateTexts empty_state_texts(std::size_t stored_count, bool no_filter_active);

// Whether the filter restricts nothing: period All, a search that is blank once trimmed of
// Unicode white space, and no source or language.
bool no_filters_active(const history::filter::HistoryFilter& filter);

}  // namespace glimmary::ui::history_page
