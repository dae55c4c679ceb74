#pragma once

// What the History page shows, as decisions that need no window: the options of its source and
// language selects and how a choice survives their rebuild, the filter read from the page's
// inputs, the selection kept across a refresh, the bucket heading text, the empty state's texts,
// the export's texts and banners, and the frame's model read from the store and the page's state.
//
//   auto model = history_page::build_model({.loading = false, .busy = false, .shown = shown,
//                                           .filter = filter});
//   model.actions_disabled;   // true while nothing is shown

#include "history/filter.hpp"
#include "history/store_service.hpp"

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

using history::filter::FilteredHistory;
using history::filter::HistoryFilter;
using history::filter::HistoryPeriod;
using history::store::HistoryExportFormat;
using history::store::HistoryExportResult;

// "Export all as CSV", "csv"; likewise for JSON and Anki.
std::string_view export_menu_label(HistoryExportFormat format);
std::string_view export_extension(HistoryExportFormat format);
// The save dialog's filter of the format: "CSV files (*.csv)", "JSON files (*.json)",
// "Anki packages (*.apkg)".
std::string_view export_name_filter(HistoryExportFormat format);
// "glimmary-history.{}" with the format's extension.
std::string suggested_export_name(HistoryExportFormat format);
// A notification shown in the page's window.
struct Notice {
  enum class Kind : std::uint8_t { Success, Error };
  Kind kind = Kind::Success;
  std::string text;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The state of a filter select: its options and the chosen one.
struct SelectState {
  std::vector<HistoryFilterOption> options;
  std::optional<std::size_t> chosen;
  const HistoryFilterOption* chosen_option() const {
    return chosen && *chosen < options.size() ? &options[*chosen] : nullptr;
  }
};

// The dictionary part of an open entry detail: which card, if any, shows its other meanings or
// its extra examples. A new one comes with each opening.
struct HistoryDictionaryDetailView {
  enum class Expansion : std::uint8_t { OtherMeanings = 0, ExtraExamples = 1, None = 2 };
  std::size_t expanded_index = 0;
  Expansion expansion = Expansion::None;

  Expansion mode_of(std::size_t card) const {
    return expansion != Expansion::None && expanded_index == card ? expansion : Expansion::None;
  }
  void toggle_other_meanings(std::size_t card) { toggle(card, Expansion::OtherMeanings); }
  void toggle_examples(std::size_t card) { toggle(card, Expansion::ExtraExamples); }

 private:
  void toggle(std::size_t card, Expansion kind) {
    expansion = expansion == kind && expanded_index == card ? Expansion::None : kind;
    expanded_index = card;
  }
};

// "Export all as CSV"'s banner: "Exported {count} lookups to {destination}." or "Export failed:
// {error}"; `destination` is the written path as the page shows it.
Notice export_notice(const HistoryExportResult& reply, std::string_view destination);
// "Could not choose an export destination: {error}".
Notice destination_error_notice(std::string_view error);

// Rebuilds a select's options, choosing again the option whose key was chosen.
void rebuild_select(SelectState& select, std::string_view all_label,
                    std::span<const std::string> values);

// The filter the page's inputs give: the period, the search as typed and the selects' choices.
HistoryFilter filter_of(HistoryPeriod period, const std::string& search, const SelectState& source,
                        const SelectState& language);

// The row the user picked, kept only while it is in the shown list.
std::optional<RowPosition> valid_selection(const FilteredHistory& shown,
                                           std::optional<RowPosition> position);

// What the page draws this frame, besides the shown list itself.
struct HistoryPageModel {
  bool loading = false;           // the store is opening: "Loading history…" alone
  bool no_filters = true;         // no_filters_active of the filter
  bool actions_disabled = false;  // export and clear: nothing shown, or the store is busy
  // Clear (as delete): also while the history could be opened only for reading.
  bool clear_disabled = false;
  EmptyStateTexts empty = {};  // what the list says when it is empty
};

struct HistoryPageInputs {
  bool loading = false;
  bool busy = false;
  bool read_only = false;
  const FilteredHistory& shown;
  const HistoryFilter& filter;
};

HistoryPageModel build_model(const HistoryPageInputs& inputs);

}  // namespace glimmary::ui::history_page
