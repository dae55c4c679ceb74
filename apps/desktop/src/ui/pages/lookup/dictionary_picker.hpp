#pragma once

// The dictionary picker's list without its widgets: the installed dictionaries that are not
// selected yet, their search, and the command that appends a picked one to the selection.

#include "settings/store.hpp"
#include "ui/pages/dictionary/dictionary_page.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::dictionary_picker {

struct DictionaryPickerItem {
  std::string id;
  std::string title;
  std::string language_pair_label;
  friend bool operator==(const DictionaryPickerItem&, const DictionaryPickerItem&) = default;
};

// The installed (or update-available) rows in library order whose id is not selected (exact).
std::vector<DictionaryPickerItem> available_dictionaries(
    std::span<const dictionary_page::DictionaryLibraryRow> rows,
    std::span<const std::string> selected_ids);

struct DictionaryPickerDelegate {
  std::optional<std::size_t> selected_row;  // section 0 only
  std::vector<DictionaryPickerItem> items;
  std::vector<DictionaryPickerItem> matches;

  // The query trimmed of Unicode white space and lower-cased; an item matches on its title, else
  // its pair label, else its id. The first match is selected.
  void search(std::string_view query);

  // The add command: the trimmed id appended to the selection; nothing for an id already there;
  // "dictionary id must not be empty" for a blank one.
  static settings::SettingsCommandOutcome confirm(settings::store::SettingsStore& store,
                                                  std::string_view id);
};

}  // namespace glimmary::ui::dictionary_picker
