#include "ui/pages/home/home_page_model.hpp"

#include <algorithm>

namespace glimmary::ui::home_page {

std::vector<history::filter::HistoryEntryRow> recent_rows(
    const std::vector<history::store::HistoryEntry>& entries, util::rfc3339::UtcTime now) {
  std::vector<history::filter::HistoryEntryRow> rows;
  const std::size_t n = std::min(entries.size(), kRecentLimit);
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rows.push_back(history::filter::entry_row(entries[i], now));
  return rows;
}

HomePageModel build_model(const HomeInputs& inputs) {
  const auto account = main_window::account_presentation(inputs.auth);
  HomePageModel model{
      .account = {account.status_details, std::string(account.status_label),
                  account.status_warning},
      .account_action = account.home_action(),
      .recent = recent_rows(inputs.entries, inputs.now),
      .shortcut_error = std::nullopt,
      .hotkey = inputs.hotkey,
      .history_loading = inputs.history_loading,
  };
  if (inputs.hotkey_failure != nullptr) model.shortcut_error = *inputs.hotkey_failure;
  return model;
}

}  // namespace glimmary::ui::home_page
