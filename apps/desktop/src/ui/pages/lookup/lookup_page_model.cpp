/*
 * Derives what the page draws from preferences, dictionary rows and auth state, and turns its
 * switch, remove, move and drop gestures into settings changes. On the read side, build_model
 * copies the preferences and rows, asks account_prompt for the prompt, then sets the two fields
 * that depend on more than one input. On the write side, the commands read the store's current
 * settings and return an unchanged outcome when the value already matches or a looked-up id is not
 * stored. Otherwise they pass a changed copy to save_changed or a target index to
 * move_selected_dictionary.
 */
#include "ui/pages/lookup/lookup_page_model.hpp"

#include "settings/state.hpp"
#include "ui/kit/language_select.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace glimmary::ui::lookup_page {

namespace {

using settings::SettingsCommandOutcome;
using settings::store::SettingsStore;

// Compares ids exactly and gives the first match, so a repeated id resolves to its earliest
// position.
std::optional<std::size_t> position_of(const std::vector<std::string>& ids, std::string_view id) {
  const auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return std::nullopt;
  return static_cast<std::size_t>(it - ids.begin());
}

}  // namespace

std::optional<AccountPrompt> account_prompt(bool ai_context_enabled,
                                            const account::state::AuthState& auth) {
  using S = account::state::AuthState;
  if (!ai_context_enabled || auth.is<S::SignedIn>()) return std::nullopt;
  if (auth.is<S::SignedOut>() || auth.is<S::SignedOutLocally>()) {
    return AccountPrompt{"Sign in required", "Sign in to see the meaning in context.",
                         AccountAction::SignIn};
  }
  if (auth.is<S::Checking>()) return AccountPrompt{"Account", "Checking account status...", {}};
  if (auth.is<S::SigningIn>()) {
    return AccountPrompt{"Opening sign-in...", "Finish signing in from your browser.", {}};
  }
  // The two prompts below share this text; a state that carries no message gives an empty detail
  // line.
  const std::string message = auth.message() ? *auth.message() : std::string();
  if (auth.is<S::SignInFailed>()) {
    return AccountPrompt{"Sign-in failed", message, AccountAction::TryAgain};
  }
  // Catches any auth state not matched above, so a newly added state would show here with a Retry
  // button.
  return AccountPrompt{"Account unavailable", message, AccountAction::Retry};
}

AccountActionLabels account_action_labels(AccountAction action) {
  switch (action) {
    case AccountAction::SignIn:
      return {"Sign in", "Sign in to Glimmary"};
    case AccountAction::TryAgain:
      return {"Try Again", "Try signing in again"};
    case AccountAction::Retry:
      return {"Retry", "Retry Glimmary account check"};
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets a
  // compiler warn when a new action lacks a case.
  return {"Sign in", "Sign in to Glimmary"};
}

LookupPageModel build_model(const LookupInputs& inputs) {
  const auto& prefs = inputs.preferences;
  LookupPageModel model{
      .source_language = prefs.source_language,
      .target_language = prefs.target_language,
      .unserved_pair = std::nullopt,
      .ai_context_enabled = prefs.ai_context_enabled,
      .account_prompt = account_prompt(prefs.ai_context_enabled, inputs.auth),
      .offers_cancel_sign_in = false,
      .selected = inputs.library.selected_rows,
  };
  if (!dictionary_page::serves_pair(inputs.library, prefs.source_language, prefs.target_language)) {
    model.unserved_pair =
        fmt::format("No installed dictionary serves {}",
                    language_select::pair_label(prefs.source_language, prefs.target_language));
  }
  // Checking and SigningIn both give a prompt without an action, so the state is tested as well.
  // With AI Context off there is no prompt, and hence no cancel offer even during a sign-in.
  model.offers_cancel_sign_in = model.account_prompt && !model.account_prompt->action &&
                                inputs.auth.is<account::state::AuthState::SigningIn>();
  return model;
}

SettingsCommandOutcome set_ai_context(SettingsStore& store, bool enabled) {
  if (store.settings().ai_context_enabled == enabled) return SettingsCommandOutcome::unchanged();
  // Edits a copy, leaving the store's own settings as they were until save_changed receives the
  // result.
  auto changed = store.settings();
  changed.ai_context_enabled = enabled;
  return settings::state::save_changed(
      store, std::move(changed),
      fmt::format("AI Context setting saved as {}.", enabled ? "true" : "false"));
}

SettingsCommandOutcome remove_dictionary(SettingsStore& store, std::string_view id) {
  const auto p = position_of(store.settings().selected_dictionary_ids, id);
  if (!p) return SettingsCommandOutcome::unchanged();
  auto changed = store.settings();
  changed.selected_dictionary_ids.erase(changed.selected_dictionary_ids.begin() +
                                        static_cast<std::ptrdiff_t>(*p));
  return settings::state::save_changed(store, std::move(changed),
                                       fmt::format("Removed offline dictionary {}.", id));
}

SettingsCommandOutcome move_dictionary(SettingsStore& store, std::string_view id,
                                       std::int64_t offset) {
  const auto& ids = store.settings().selected_dictionary_ids;
  const auto p = position_of(ids, id);
  if (!p) return SettingsCommandOutcome::unchanged();
  // Saturating at both ends of the position range, then at the last stored entry.
  std::size_t target = *p;
  if (offset < 0) {
    // Negating the smallest int64 would overflow, so one is added before the negation and again
    // after it: -3 becomes 2, then 3.
    const auto back = static_cast<std::size_t>(-(offset + 1)) + 1;
    target = back > target ? 0 : target - back;
  } else {
    const auto ahead = static_cast<std::size_t>(offset);
    // Tests the room left instead of the sum, because an unsigned sum would wrap round to a small
    // index.
    target = ahead > std::numeric_limits<std::size_t>::max() - target
                 ? std::numeric_limits<std::size_t>::max()
                 : target + ahead;
  }
  // The id was found, so the list is not empty and size() - 1 cannot wrap. With three ids,
  // position 1 and offset 5 give 6, cut to 2.
  target = std::min(target, ids.size() - 1);
  return settings::state::move_selected_dictionary(store, id, target);
}

SettingsCommandOutcome drop_dictionary(SettingsStore& store, std::string_view dragged_id,
                                       std::string_view target_id) {
  // The target's index is taken before the dragged id moves: in A, B, C, dropping A on C passes 2.
  const auto t = position_of(store.settings().selected_dictionary_ids, target_id);
  if (!t) return SettingsCommandOutcome::unchanged();
  return settings::state::move_selected_dictionary(store, dragged_id, *t);
}

}  // namespace glimmary::ui::lookup_page
