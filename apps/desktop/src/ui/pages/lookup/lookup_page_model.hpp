#pragma once

// What the Lookup tab shows and does, as plain data and store commands: the language pair and
// whether an installed dictionary serves it, the AI Context switch with the account prompt under
// it, and the ordered rows of the selected dictionaries; the commands that change the settings
// behind them. Pure functions of the stores' state; nothing is cached.
//
//   auto model = lookup_page::build_model({.preferences = prefs, .library = rows, .auth = auth});
//   model.unserved_pair;   // "No installed dictionary serves English → Korean"

#include "account/state.hpp"
#include "settings/record.hpp"
#include "settings/store.hpp"
#include "ui/pages/dictionary/dictionary_page.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::lookup_page {

enum class AccountAction : std::uint8_t { SignIn, TryAgain, Retry };

struct AccountPrompt {
  std::string title;
  std::string detail;
  std::optional<AccountAction> action;
  friend bool operator==(const AccountPrompt&, const AccountPrompt&) = default;
};

// What the AI Context card shows under its switch: nothing while AI Context is off or the
// account is signed in.
std::optional<AccountPrompt> account_prompt(bool ai_context_enabled,
                                            const account::state::AuthState& auth);

// The prompt's button: its label and its accessible name ("Sign in", "Sign in to Glimmary").
struct AccountActionLabels {
  std::string_view label;
  std::string_view name;
};
AccountActionLabels account_action_labels(AccountAction action);

inline constexpr std::string_view kUnservedPairDetail =
    "Install a dictionary for this pair from the Dictionary tab.";

// The state the page is read from.
struct LookupInputs {
  const settings::LookupPreferences& preferences;
  const dictionary_page::DictionaryLibraryModel& library;
  const account::state::AuthState& auth;
};

struct LookupPageModel {
  std::string source_language;
  std::string target_language;
  // "No installed dictionary serves {pair}" when no installed pack looks the pair up: lookups
  // would quietly show other dictionaries' definitions.
  std::optional<std::string> unserved_pair;
  bool ai_context_enabled = false;
  std::optional<AccountPrompt> account_prompt;
  // A sign-in waiting on the browser can be given up from the prompt.
  bool offers_cancel_sign_in = false;
  std::vector<dictionary_page::SelectedDictionaryRow> selected;
  friend bool operator==(const LookupPageModel&, const LookupPageModel&) = default;
};

LookupPageModel build_model(const LookupInputs& inputs);

// The settings commands of the page (run through SettingsStore::apply_command).
settings::SettingsCommandOutcome set_ai_context(settings::store::SettingsStore& store,
                                                bool enabled);
settings::SettingsCommandOutcome remove_dictionary(settings::store::SettingsStore& store,
                                                   std::string_view id);
// Moves the id by `offset` places in the stored list (which may hold ids without a row).
settings::SettingsCommandOutcome move_dictionary(settings::store::SettingsStore& store,
                                                 std::string_view id, std::int64_t offset);
// The dragged id takes the place of the row it is dropped on; nothing when that id is gone.
settings::SettingsCommandOutcome drop_dictionary(settings::store::SettingsStore& store,
                                                 std::string_view dragged_id,
                                                 std::string_view target_id);

}  // namespace glimmary::ui::lookup_page
