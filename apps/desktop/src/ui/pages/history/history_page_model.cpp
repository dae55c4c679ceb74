#include "ui/pages/history/history_page_model.hpp"

#include "util/unicode_text.hpp"

#include <fmt/format.h>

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

std::string_view export_menu_label(HistoryExportFormat format) {
  switch (format) {
    case HistoryExportFormat::Csv:
      return "Export all as CSV";
    case HistoryExportFormat::Json:
      return "Export all as JSON";
    case HistoryExportFormat::Anki:
      return "Export all as Anki";
  }
  return "Export all as CSV";
}

std::string_view export_extension(HistoryExportFormat format) {
  switch (format) {
    case HistoryExportFormat::Csv:
      return "csv";
    case HistoryExportFormat::Json:
      return "json";
    case HistoryExportFormat::Anki:
      return "apkg";
  }
  return "csv";
}

std::string_view export_name_filter(HistoryExportFormat format) {
  switch (format) {
    case HistoryExportFormat::Csv:
      return "CSV files (*.csv)";
    case HistoryExportFormat::Json:
      return "JSON files (*.json)";
    case HistoryExportFormat::Anki:
      return "Anki packages (*.apkg)";
  }
  return "CSV files (*.csv)";
}

std::string suggested_export_name(HistoryExportFormat format) {
  return fmt::format("glimmary-history.{}", export_extension(format));
}

Notice export_notice(const HistoryExportResult& reply, std::string_view destination) {
  if (reply) {
    return {Notice::Kind::Success,
            fmt::format("Exported {} lookups to {}.", reply->count, destination)};
  }
  return {Notice::Kind::Error, fmt::format("Export failed: {}", reply.error())};
}

Notice destination_error_notice(std::string_view error) {
  return {Notice::Kind::Error, fmt::format("Could not choose an export destination: {}", error)};
}

void rebuild_select(SelectState& select, std::string_view all_label,
                    std::span<const std::string> values) {
  std::optional<std::string> remembered;
  if (const auto* chosen = select.chosen_option()) remembered = chosen->key;
  select.options = filter_options_with_all(all_label, values);
  select.chosen = remembered ? option_with_key(select.options, *remembered) : std::nullopt;
}

HistoryFilter filter_of(HistoryPeriod period, const std::string& search, const SelectState& source,
                        const SelectState& language) {
  return HistoryFilter{.period = period,
                       .search = search,
                       .source = chosen_key(source.chosen_option()),
                       .language = chosen_key(language.chosen_option())};
}

std::optional<RowPosition> valid_selection(const FilteredHistory& shown,
                                           std::optional<RowPosition> position) {
  return position && entry_id_at(shown, *position) ? position : std::nullopt;
}

HistoryPageModel build_model(const HistoryPageInputs& inputs) {
  const bool no_filters = no_filters_active(inputs.filter);
  const bool actions_disabled = inputs.shown.total_count == 0 || inputs.loading || inputs.busy;
  return {.loading = inputs.loading,
          .no_filters = no_filters,
          .actions_disabled = actions_disabled,
          .clear_disabled = actions_disabled || inputs.read_only,
          .empty = empty_state_texts(inputs.shown.total_count, no_filters)};
}

}  // namespace glimmary::ui::history_page
