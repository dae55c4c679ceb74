// The Home tab's model, read from the stores' state with no display.

#include "ui/pages/home/home_page_model.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace glimmary::ui::home_page {
namespace {

using Action = main_window::AccountPresentation::Action;
using S = account::state::AuthState;

util::rfc3339::UtcTime now() {
  using namespace std::chrono;
  return util::rfc3339::UtcTime{sys_days{year{2026} / 3 / 14} + hours{12}};
}

// `n` entries, newest first as the history service keeps them.
std::vector<history::store::HistoryEntry> entries(std::size_t n) {
  std::vector<history::store::HistoryEntry> made;
  for (std::size_t i = 0; i < n; ++i) {
    history::store::HistoryEntry e;
    e.id = n - i;
    e.captured_at = now() - std::chrono::minutes(i);
    e.answer.term = fmt::format("word{}", n - i);
    e.source_language = "en";
    e.target_language = "ja";
    made.push_back(std::move(e));
  }
  return made;
}

TEST(HomePageModel, ReadsTheAccountTheHistoryAndTheShortcutFailure) {
  const std::string failure = "Super+Shift+L is already taken by another program";
  struct Case {
    const char* name;
    S auth;
    std::size_t stored;
    const std::string* hotkey_failure;
    bool loading;
    std::optional<Action> action;
    std::size_t recent;
  };
  const std::vector<Case> cases = {
      {"signed out, more entries than the page shows",
       {S::SignedOut{}},
       31,
       &failure,
       false,
       Action::SignIn,
       kRecentLimit},
      {"signed in, a short history still loading",
       {S::SignedIn{}},
       2,
       nullptr,
       true,
       std::nullopt,
       2},
      {"sign-in failed, no history",
       {S::SignInFailed{"browser closed"}},
       0,
       nullptr,
       false,
       Action::SignInAgain,
       0},
      {"account check failed",
       {S::Unavailable{"offline"}},
       1,
       nullptr,
       false,
       Action::RetryAccountCheck,
       1},
      {"checking", {S::Checking{}}, 1, nullptr, false, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = entries(c.stored);
    const HomePageModel model = build_model({.auth = c.auth,
                                             .entries = stored,
                                             .history_loading = c.loading,
                                             .hotkey = {},
                                             .hotkey_failure = c.hotkey_failure,
                                             .now = now()});
    EXPECT_EQ(model.account_action, c.action);
    EXPECT_FALSE(model.account.title.empty());
    EXPECT_EQ(model.history_loading, c.loading);
    EXPECT_EQ(model.shortcut_error.has_value(), c.hotkey_failure != nullptr);
    if (c.hotkey_failure != nullptr) {
      EXPECT_EQ(model.shortcut_error, failure);
    }
    ASSERT_EQ(model.recent.size(), c.recent);
    // The newest entries, in the service's order: the oldest one is the one left out.
    for (std::size_t i = 0; i < model.recent.size(); ++i) {
      EXPECT_EQ(model.recent[i].entry_id, stored[i].id);
    }
  }
}

}  // namespace
}  // namespace glimmary::ui::home_page
