#pragma once

// The Home tab: a header, the hero card with the lookup shortcut and the account line, the
// recent words from the history, and the links into the History and Settings tabs. Everything is
// drawn from one model; the page keeps no state.

#include "history/filter.hpp"
#include "settings/record.hpp"
#include "ui/kit/elements.hpp"
#include "ui/shell/main_window.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// What the page's controls do; unset ones do nothing.
struct HomePageActions {
  std::function<void(main_window::AccountPresentation::Action)> account_action;
  std::function<void()> change_shortcut;
  std::function<void()> see_all;
  // A recent word's row: its term and the entry it shows.
  std::function<void(const std::string& term, std::uint64_t entry_id)> show_history_for;
};

// The first min(n, 30) entries, in the service's order (newest first), as rows.
std::vector<history::filter::HistoryEntryRow> recent_rows(
    const std::vector<history::store::HistoryEntry>& entries, util::rfc3339::UtcTime now);

Element hero(std::string_view id, const settings::LookupHotkey& hotkey,
             const std::optional<std::string>& shortcut_error, Element change_shortcut,
             Element account);
Element summary_line(std::string_view id, const Summary& summary, Element action);
Element recent_word_row(std::string_view id, std::string_view word, std::string_view result,
                        std::string_view language_pair, std::string_view recency);
Element recent_words_empty_state();

Element render(const HomePageModel& model, const HomePageActions& actions);

}  // namespace glimmary::ui::home_page
