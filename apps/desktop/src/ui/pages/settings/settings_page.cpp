/*
 * Turns a settings model into the panel of the Settings tab, and holds the account button helpers
 * used for it. Each render builds the whole panel afresh from the model and wires its buttons to
 * the given actions, so no state is kept here between calls. The sections go in from top to
 * bottom: account, the caller's preferences, reset, about and, after a failed save, an error row.
 */
#include "ui/pages/settings/settings_page.hpp"

#include <fmt/format.h>

namespace glimmary::ui::main_window {

std::unique_ptr<BoxNode> account_row(const AccountRow& row, Element trailing) {
  return status_row(row.id, row.title, row.detail, row.warning, row.separated, std::move(trailing));
}

// The fields are views of string literals, so a returned spec stays valid for the life of the
// program.
AccountActionSpec account_action_spec(AccountRowAction action) {
  switch (action) {
    case AccountRowAction::SignIn:
      return {"settings-account-sign-in", "Sign in", "Sign in to Glimmary", "primary", false};
    case AccountRowAction::Checking:
      return {"settings-account-checking", "Checking", {}, "outline", true};
    case AccountRowAction::Opening:
      return {"settings-account-opening", "Opening", {}, "outline", true};
    case AccountRowAction::SignInAgain:
      return {"settings-account-sign-in-retry", "Try Again", "Try signing in again", "primary",
              false};
    case AccountRowAction::RetryAccountCheck:
      return {"settings-account-retry", "Retry", "Retry saved Glimmary session", "primary", false};
    case AccountRowAction::SignOut:
      return {"settings-account-sign-out", "Sign Out", "Sign out of Glimmary", "outline", false};
  }
  // Reached only by a value outside the enum; it falls back to the plain sign-in button.
  return {"settings-account-sign-in", "Sign in", "Sign in to Glimmary", "primary", false};
}

std::unique_ptr<ButtonNode> account_action_button(AccountRowAction action) {
  const AccountActionSpec spec = account_action_spec(action);
  auto made = button(spec.id, spec.label, spec.name, {}, spec.style);
  made->setEnabled(!spec.disabled);
  return made;
}

std::unique_ptr<ButtonNode> cancel_sign_in_button(std::string_view id) {
  return button(id, "Cancel", "Cancel Glimmary sign-in", {}, "ghost");
}

}  // namespace glimmary::ui::main_window

namespace glimmary::ui::settings_page {

namespace {

// Plain and InProgress give an empty row, so the update row still gets a trailing element but
// nothing to click. Available gives "Update" with the version in its accessible name. The
// remaining kinds, Review and Failed, share the "Review" button, and both buttons call the same
// update handler.
Element update_action(const UpdateRow& update, const SettingsPageActions& actions) {
  if (update.kind == UpdateRowKind::Plain || update.kind == UpdateRowKind::InProgress) {
    auto empty = row("settings-update-action");
    empty->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return empty;
  }
  const bool offered = update.kind == UpdateRowKind::Available;
  auto frame = row(offered ? "settings-update-frame" : "settings-update-review-frame");
  frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto made = offered ? button("settings-update", "Update",
                               fmt::format("Update Glimmary to {}", update.version), {}, "primary")
                      : button("settings-update-review", "Review", "Review Glimmary update problem",
                               {}, "outline");
  made->on_click([f = actions.update] {
    if (f) f();
  });
  frame->add(std::move(made));
  return frame;
}

}  // namespace

Element render(const SettingsPageModel& model, Element preferences,
               const SettingsPageActions& actions) {
  auto panel = section_header("settings-panel", "Settings",
                              "Account, shortcut, and appearance preferences.", 900);

  auto account = section("settings-account", "Account");
  auto account_card = card("settings-account-group", "Account");
  for (const auto& entry : model.account_rows) {
    auto made = main_window::account_action_button(entry.action);
    // The handler and the action are copied into the button, because a click comes after this
    // render has returned and its references are gone.
    made->on_click([f = actions.account, action = entry.action] {
      if (f) f(action);
    });
    // Other actions have one button as their trailing element; only Opening goes on to build a row
    // of two.
    if (entry.action != main_window::AccountRowAction::Opening) {
      account_card->add(main_window::account_row(entry, std::move(made)));
      continue;
    }
    // A browser that never comes keeps the attempt waiting: it can be given up here.
    auto waiting = row("settings-account-opening-actions");
    waiting->gap(len(8));
    waiting->add(std::move(made));
    auto cancel = main_window::cancel_sign_in_button("settings-account-cancel-sign-in");
    cancel->on_click([f = actions.cancel_sign_in] {
      if (f) f();
    });
    waiting->add(std::move(cancel));
    account_card->add(main_window::account_row(entry, std::move(waiting)));
  }
  account->add(std::move(account_card));
  panel->add(std::move(account));

  // A null element is allowed and leaves the preferences out.
  if (preferences) panel->add(std::move(preferences));

  auto reset = section("settings-reset-section", "Reset");
  auto reset_card = card("settings-reset-group", "Reset Glimmary");
  // While a reset runs the label changes and the button is disabled, so a second click cannot
  // start another one.
  auto reset_button = button("settings-reset", model.reset_in_progress ? "Resetting…" : "Reset…",
                             "Reset Glimmary", {}, "danger");
  reset_button->setEnabled(!model.reset_in_progress);
  reset_button->on_click([f = actions.reset] {
    if (f) f();
  });
  // A reset notice takes the place of the usual description and also turns on the row's warning
  // flag.
  reset_card->add(status_row(
      "settings-reset-row", "Reset Glimmary",
      model.reset_notice
          ? *model.reset_notice
          : "Sign out and remove settings, history, screenshots, and downloaded dictionaries.",
      model.reset_notice.has_value(), false, std::move(reset_button)));
  reset->add(std::move(reset_card));
  panel->add(std::move(reset));

  auto about = section("settings-about", "About");
  auto about_card = card("settings-about-group", "About Glimmary");
  about_card->add(value_row("settings-version-row", "Version", kInstalledVersion,
                            "Installed Glimmary app version.", false));
  about_card->add(settings_row("settings-update-row", "Update", model.update.text, true,
                               update_action(model.update, actions)));
  about->add(std::move(about_card));
  panel->add(std::move(about));

  if (model.last_save_error) {
    panel->add(info_row("settings-status", "Settings error", *model.last_save_error));
  }
  // The Maximum policy keeps the panel from growing taller than its content asks for, while it may
  // still widen.
  panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  return panel;
}

}  // namespace glimmary::ui::settings_page
