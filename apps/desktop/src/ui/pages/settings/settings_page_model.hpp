#pragma once

// What the Settings tab shows besides its preferences, as plain data: the account rows the
// account state gives, a failed save, the update row and the reset's progress. A pure function
// of the stores' state and the window's reset; nothing is kept between renders.
//
//   auto model = settings_page::build_model({.auth = auth, .update = status, ...});
//   model.update.kind;   // UpdateRowKind::Available with model.update.version "0.20.0"

#include "account/state.hpp"
#include "process/program_version.hpp"
#include "ui/shell/account_presentation.hpp"
#include "update/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The state the model is read from.
struct SettingsInputs {
  const account::state::AuthState& auth;
  const std::optional<std::string>& last_save_error;
  const update::UpdateStatusView& update;
  bool reset_in_progress = false;
  const std::optional<std::string>& reset_notice;
};

SettingsPageModel build_model(const SettingsInputs& inputs);

}  // namespace glimmary::ui::settings_page
