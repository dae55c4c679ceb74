#pragma once

// The Home tab's description: a header, the hero card with the lookup shortcut and the account
// line, the recent words from the history, and the links into the History and Settings tabs.
// Everything is drawn from one model (home_page_model.hpp); the page keeps no state.

#include "ui/kit/elements.hpp"
#include "ui/pages/home/home_page_model.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::home_page {

// What the page's controls do; unset ones do nothing.
struct HomePageActions {
  std::function<void(main_window::AccountPresentation::Action)> account_action;
  std::function<void()> change_shortcut;
  std::function<void()> see_all;
  // A recent word's row: its term and the entry it shows.
  std::function<void(const std::string& term, std::uint64_t entry_id)> show_history_for;
};

Element hero(std::string_view id, const settings::LookupHotkey& hotkey,
             const std::optional<std::string>& shortcut_error, Element change_shortcut,
             Element account);
Element summary_line(std::string_view id, const Summary& summary, Element action);
Element recent_word_row(std::string_view id, std::string_view word, std::string_view result,
                        std::string_view language_pair, std::string_view recency);
Element recent_words_empty_state();

Element render(const HomePageModel& model, const HomePageActions& actions);

}  // namespace glimmary::ui::home_page
