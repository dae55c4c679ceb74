#include "ui/pages/lookup/dictionary_picker.hpp"

#include "settings/state.hpp"
#include "ui/kit/language_select.hpp"
#include "util/unicode_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace glimmary::ui::dictionary_picker {

std::vector<DictionaryPickerItem> available_dictionaries(
    std::span<const dictionary_page::DictionaryLibraryRow> rows,
    std::span<const std::string> selected_ids) {
  std::vector<DictionaryPickerItem> items;
  for (const auto& row : rows) {
    if (row.state == dictionary_page::DictionaryPackState::NotInstalled) continue;
    if (std::find(selected_ids.begin(), selected_ids.end(), row.pack_id) != selected_ids.end()) {
      continue;
    }
    items.push_back({row.pack_id, row.title,
                     language_select::pair_label(row.source_language, row.target_language)});
  }
  return items;
}

void DictionaryPickerDelegate::search(std::string_view query) {
  const auto needle = util::unicode_text::to_lower(util::unicode_text::trim_white_space(query));
  const auto has = [&needle](std::string_view text) {
    return util::unicode_text::to_lower(text).find(needle) != std::string::npos;
  };
  matches.clear();
  for (const auto& item : items) {
    if (needle.empty() || has(item.title) || has(item.language_pair_label) || has(item.id)) {
      matches.push_back(item);
    }
  }
  selected_row = matches.empty() ? std::nullopt : std::optional<std::size_t>(0);
}

settings::SettingsCommandOutcome DictionaryPickerDelegate::confirm(
    settings::store::SettingsStore& store, std::string_view id) {
  const std::string trimmed(util::unicode_text::trim_white_space(id));
  if (trimmed.empty()) {
    return settings::SettingsCommandOutcome::failed("dictionary id must not be empty");
  }
  const auto& selected = store.settings().selected_dictionary_ids;
  if (std::find(selected.begin(), selected.end(), trimmed) != selected.end()) {
    return settings::SettingsCommandOutcome::unchanged();
  }
  auto changed = store.settings();
  changed.selected_dictionary_ids.push_back(trimmed);
  return settings::state::save_changed(store, std::move(changed),
                                       fmt::format("Added offline dictionary {}.", trimmed));
}

}  // namespace glimmary::ui::dictionary_picker
