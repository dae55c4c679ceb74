#pragma once

// What the Home tab shows, as plain data: the account line, the action it offers, the recent
// words from the history, the lookup shortcut and why it could not be registered. A pure
// function of the stores' state; nothing is kept between renders.
//
//   auto model = home_page::build_model({.auth = auth, .entries = history.entries(), ...});
//   model.recent.size();   // at most 30, newest first

#include "history/filter.hpp"
#include "settings/record.hpp"
#include "ui/shell/account_presentation.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace glimmary::ui::home_page {

inline constexpr std::size_t kRecentLimit = 30;

// The three fields of an account summary, or of any summary line.
struct Summary {
  std::vector<std::string> details;
  std::string title;
  bool warning = false;
};

struct HomePageModel {
  Summary account;
  std::optional<main_window::AccountPresentation::Action> account_action;
  std::vector<history::filter::HistoryEntryRow> recent;  // at most 30, newest first
  std::optional<std::string> shortcut_error;
  settings::LookupHotkey hotkey;
  bool history_loading = false;
};

// The first min(n, 30) entries, in the service's order (newest first), as rows.
std::vector<history::filter::HistoryEntryRow> recent_rows(
    const std::vector<history::store::HistoryEntry>& entries, util::rfc3339::UtcTime now);

// The state the model is read from.
struct HomeInputs {
  const account::state::AuthState& auth;
  const std::vector<history::store::HistoryEntry>& entries;
  bool history_loading = false;
  settings::LookupHotkey hotkey;
  // The lookup flow's hotkey failure, when registering the shortcut failed.
  const std::string* hotkey_failure = nullptr;
  util::rfc3339::UtcTime now;
};

HomePageModel build_model(const HomeInputs& inputs);

}  // namespace glimmary::ui::home_page
