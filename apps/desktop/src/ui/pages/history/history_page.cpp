#include "ui/pages/history/history_page.hpp"

#include "util/unicode_text.hpp"

namespace glimmary::ui::history_page {

std::vector<HistoryFilterOption> filter_options_with_all(std::string_view all_label,
                                                         std::span<const std::string> values) {
  std::vector<HistoryFilterOption> options;
  options.reserve(values.size() + 1);
  options.push_back({std::string(), std::string(all_label)});
  for (const auto& value : values) options.push_back({value, value});
  return options;
}

std::optional<std::size_t> option_with_key(std::span<const HistoryFilterOption> options,
                                           std::string_view key) {
  for (std::size_t i = 0; i < options.size(); ++i)
    if (options[i].key == key) return i;
  return std::nullopt;
}

std::optional<std::string> chosen_key(const HistoryFilterOption* chosen) {
  if (chosen == nullptr || chosen->key.empty()) return std::nullopt;
  return chosen->key;
}

std::optional<std::uint64_t> entry_id_at(const history::filter::FilteredHistory& history,
                                         RowPosition position) {
  if (position.bucket >= history.buckets.size()) return std::nullopt;
  const auto& rows = history.buckets[position.bucket].rows;
  if (position.row >= rows.size()) return std::nullopt;
  return rows[position.row].entry_id;
}

std::optional<RowPosition> find_entry(const history::filter::FilteredHistory& history,
                                      std::uint64_t entry_id) {
  for (std::size_t b = 0; b < history.buckets.size(); ++b) {
    const auto& rows = history.buckets[b].rows;
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (rows[r].entry_id == entry_id) return RowPosition{b, r};
  }
  return std::nullopt;
}

std::optional<RowPosition> reselect(const history::filter::FilteredHistory& before,
                                    std::optional<RowPosition> selected,
                                    const history::filter::FilteredHistory& after) {
  if (!selected) return std::nullopt;
  const auto id = entry_id_at(before, *selected);
  if (!id) return std::nullopt;
  return find_entry(after, *id);
}

std::string bucket_heading(std::string_view label) {
  std::string out(label);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

EmptyStateTexts empty_state_texts(std::size_t stored_count, bool no_filter_active) {
  if (stored_count == 0 && no_filter_active)
    return {"No lookups yet", "Look up a word and it will appear here."};
  return {"No matching lookups", "Try changing your search or filters."};
}

bool no_filters_active(const history::filter::HistoryFilter& filter) {
  return filter.period == history::filter::HistoryPeriod::All &&
         util::unicode_text::is_blank(filter.search) && !filter.source && !filter.language;
}

}  // namespace glimmary::ui::history_page
