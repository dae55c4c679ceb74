/*
 * Builds the plain data that the Settings tab is drawn from, by copying the inputs and translating
 * the update status into a row kind. The inputs are references, so they must stay alive during the
 * call.
 */
#include "ui/pages/settings/settings_page_model.hpp"

namespace glimmary::ui::settings_page {

// The version is filled only for Install; a Cancellable action becomes Review, and an unknown kind
// becomes Plain.
UpdateRow update_row(const update::UpdateStatusView& status) {
  using update::UpdateActionKind;
  switch (status.action.kind) {
    case UpdateActionKind::None:
      return {status.text, UpdateRowKind::Plain, {}};
    case UpdateActionKind::Install:
      return {status.text, UpdateRowKind::Available, status.action.version};
    case UpdateActionKind::Busy:
      return {status.text, UpdateRowKind::InProgress, {}};
    case UpdateActionKind::Cancellable:
      return {status.text, UpdateRowKind::Review, {}};
    case UpdateActionKind::Failed:
      return {status.text, UpdateRowKind::Failed, {}};
  }
  return {status.text, UpdateRowKind::Plain, {}};
}

SettingsPageModel build_model(const SettingsInputs& inputs) {
  return SettingsPageModel{
      .account_rows = main_window::account_presentation(inputs.auth).rows,
      .last_save_error = inputs.last_save_error,
      .update = update_row(inputs.update),
      .reset_in_progress = inputs.reset_in_progress,
      .reset_notice = inputs.reset_notice,
  };
}

}  // namespace glimmary::ui::settings_page
