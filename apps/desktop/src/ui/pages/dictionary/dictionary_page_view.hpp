#pragma once

// The Dictionary tab's description: the header with the installed count, the search, status and
// language filters, and the library card whose virtual list holds one row per visible pack (its
// status, its install progress and its action). The filter state lives in the main window; the
// rows come from the library model and every action goes to the dictionary store.

#include "ui/kit/elements.hpp"
#include "ui/kit/language_select.hpp"
#include "ui/pages/dictionary/dictionary_page.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::dictionary_page {

// What the tab keeps for the main window's whole life (nothing is persisted).
struct DictionaryTabState {
  std::string search_text;
  std::vector<language_select::LanguageOption> language_options =
      language_select::language_options_with_all({});
  std::optional<std::size_t> language_selected = 0;
  DictionaryStatusFilter status_filter = DictionaryStatusFilter::All;

  // The language code of the selected option; none for nothing selected or "All languages".
  std::optional<std::string_view> language_filter() const;
};

// Replaces the language filter's options with "All languages" and one per code, then selects the
// option of `keep` (the empty value: "All languages"); nothing is selected when none has it.
void replace_language_options(DictionaryTabState& state, std::span<const std::string> codes,
                              std::string_view keep);

// The observer's work on a library change: new options from the rows' codes, the previous
// language kept while some row still has it, "All languages" otherwise.
void on_library_changed(DictionaryTabState& state, const DictionaryLibraryModel& model);

// The fraction the install progress bar shows: 0 without a total, else min(d, t) / t, and at
// least 0.03 once a byte has arrived.
float progress_fraction(std::uint64_t downloaded, std::uint64_t total);

struct DictionaryTabActions {
  std::function<void(DictionaryStatusFilter)> set_status_filter;
  std::function<void(std::string text)> search_changed;
  std::function<void(std::optional<std::size_t> option)> language_changed;
  std::function<void(const DictionaryLibraryRow& row)> run_row_action;
};

// A horizontal box whose children are centred vertically.
std::unique_ptr<BoxNode> dictionary_page_row(std::string_view id = {}, std::string_view label = {});

std::unique_ptr<BoxNode> status_line(std::string_view id, std::string_view title,
                                     std::string_view detail, bool divider);
// The library card; `visible` is shared with the list's rows, which are described as they scroll
// into view.
Element render_library(const DictionaryLibraryModel& model,
                       std::shared_ptr<const std::vector<DictionaryLibraryRow>> visible,
                       const DictionaryTabActions& actions);
// The whole tab: header, filters and library card.
Element render_page(const DictionaryLibraryModel& model, const DictionaryTabState& state,
                    const DictionaryTabActions& actions);

}  // namespace glimmary::ui::dictionary_page
