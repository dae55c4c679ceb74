#pragma once

// The Settings tab: the account rows the account state gives, and the page itself (account,
// preferences, reset, about, and a failed save), described from a model that the main window
// reads from its stores on every render.

#include "process/program_version.hpp"
#include "ui/kit/elements.hpp"
#include "ui/shell/account_presentation.hpp"
#include "update/store.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::main_window {

// The row's status row with `trailing` (the action's button) at its end.
std::unique_ptr<BoxNode> account_row(const AccountRow& row, Element trailing);

// The button of an action: its id, label, accessible label and style; the waiting actions are
// disabled.
struct AccountActionSpec {
  std::string_view id, label, name, style;
  bool disabled;
};
AccountActionSpec account_action_spec(AccountRowAction action);

// The small kit button of an action: its id, label, accessible label and style; the waiting
// actions are disabled.
std::unique_ptr<ButtonNode> account_action_button(AccountRowAction action);

// The Cancel beside a waiting browser sign-in ("Opening"): a small ghost button labelled
// "Cancel", for assistive technology "Cancel Glimmary sign-in".
std::unique_ptr<ButtonNode> cancel_sign_in_button(std::string_view id);

}  // namespace glimmary::ui::main_window

namespace glimmary::ui::settings_page {

inline const std::string_view kInstalledVersion = process::program_version::current();

// What the update row offers.
enum class UpdateRowKind : std::uint8_t { Plain, Available, InProgress, Review, Failed };
struct UpdateRow {
  std::string text = {};
  UpdateRowKind kind = UpdateRowKind::Plain;
  std::string version = {};  // Available: the offered version
};
UpdateRow update_row(const update::UpdateStatusView& status);

struct SettingsPageModel {
  std::vector<main_window::AccountRow> account_rows = {};  // the account presentation's rows
  std::optional<std::string> last_save_error = {};
  UpdateRow update = {};
  bool reset_in_progress = false;
  std::optional<std::string> reset_notice = {};
};

// The click handlers; unset ones do nothing.
struct SettingsPageActions {
  std::function<void(main_window::AccountRowAction)> account = {};
  std::function<void()> cancel_sign_in = {};
  std::function<void()> reset = {};
  std::function<void()> update = {};
};

// The page panel "settings-panel" with `preferences` placed after the account section.
Element render(const SettingsPageModel& model, Element preferences,
               const SettingsPageActions& actions);

}  // namespace glimmary::ui::settings_page
