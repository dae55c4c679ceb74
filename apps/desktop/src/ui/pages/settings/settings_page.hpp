#pragma once

// The Settings tab: the account rows the account state gives, and the page itself (account,
// preferences, reset, about, and a failed save), described from a model that the main window
// reads from its stores on every render.

#include "account/state.hpp"
#include "ui/kit/elements.hpp"
#include "update/store.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::main_window {

enum class AccountRowAction : std::uint8_t {
  SignIn = 0,
  Checking = 1,
  Opening = 2,
  SignInAgain = 3,
  RetryAccountCheck = 4,
  SignOut = 5
};

struct SettingsAccountRow {
  std::string title;
  std::string detail;
  std::string_view id;
  bool separated = false;
  bool warning = false;
  AccountRowAction action = AccountRowAction::SignIn;
  friend bool operator==(const SettingsAccountRow&, const SettingsAccountRow&) = default;
};

// The Settings tab's account rows for one account state, in order.
std::vector<SettingsAccountRow> account_rows(const account::state::AuthState& state);

// The row's status row with `trailing` (the action's button) at its end.
std::unique_ptr<BoxNode> account_row(const SettingsAccountRow& row, Element trailing);

// The small kit button of an action: its id, label, accessible label and style; the waiting
// actions are disabled.
std::unique_ptr<ButtonNode> account_action_button(AccountRowAction action);

}  // namespace glimmary::ui::main_window

namespace glimmary::ui::settings_page {

inline constexpr std::string_view kInstalledVersion = build::kVersion;

// What the update row offers.
enum class UpdateRowKind : std::uint8_t { Plain, Available, InProgress, Review, Failed };
struct UpdateRow {
  std::string text = {};
  UpdateRowKind kind = UpdateRowKind::Plain;
  std::string version = {};  // Available: the offered version
};
UpdateRow update_row(const update::UpdateStatusView& status);

struct SettingsPageModel {
  std::vector<main_window::SettingsAccountRow> account_rows = {};
  std::optional<std::string> last_save_error = {};
  UpdateRow update = {};
  bool reset_in_progress = false;
  std::optional<std::string> reset_notice = {};
};

// The click handlers; unset ones do nothing.
struct SettingsPageActions {
  std::function<void(main_window::AccountRowAction)> account = {};
  std::function<void()> reset = {};
  std::function<void()> update = {};
};

// The page panel "settings-panel" with `preferences` placed after the account section.
Element render(const SettingsPageModel& model, Element preferences,
               const SettingsPageActions& actions);

}  // namespace glimmary::ui::settings_page
