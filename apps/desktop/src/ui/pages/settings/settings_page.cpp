#include "ui/pages/settings/settings_page.hpp"

#include <QPushButton>

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace glimmary::ui::eager {

std::unique_ptr<Box> status_row(std::string_view id, std::string_view title,
                                std::string_view detail, bool warning, bool separated,
                                Element trailing) {
  auto line = row(id, fmt::format("{}: {}", title, detail));
  if (separated) line->border(theme_color("border"), kTop);
  line->gap(rem(1)).padding(rem(1), rem(0.75), rem(1), rem(0.75));
  line->setMinimumHeight(len(64));
  line->setMinimumWidth(0);
  auto texts = column();
  texts->gap(rem(0.25));
  texts->setMinimumWidth(rem(12));
  texts->add(text(title, {.weight = 500}, fmt::format("{}-title", id)));
  TextStyle detail_style =
      warning ? TextStyle{.line_height = 1.35, .color = theme_color("warning.background")}
              : muted({.line_height = 1.35});
  texts->add(text(detail, detail_style, fmt::format("{}-detail", id)));
  line->add(std::move(texts), 1);
  auto holder = row();
  holder->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  if (trailing) holder->add(std::move(trailing));
  line->add(std::move(holder), 0, Qt::AlignVCenter);
  return line;
}

}  // namespace glimmary::ui::eager

namespace glimmary::ui::main_window {
GLIMMARY_UI_EAGER_KIT;
using ::glimmary::ui::eager::status_row;

std::vector<SettingsAccountRow> account_rows(const account::state::AuthState& state) {
  namespace s = account::state;
  return std::visit(
      [](const auto& v) -> std::vector<SettingsAccountRow> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, s::AuthState::SignedOut>) {
          return {{"Sign in", "Sign in to enable AI Context lookup.",
                   "settings-account-sign-in-row", false, false, AccountRowAction::SignIn}};
        } else if constexpr (std::is_same_v<T, s::AuthState::SignedOutLocally>) {
          return {{"Signed out locally",
                   "Signed out on this device, but server session revocation could not be "
                   "confirmed. Revoke this device session from your Glimmary account.",
                   "settings-account-local-sign-out-row", true, false, AccountRowAction::SignIn}};
        } else if constexpr (std::is_same_v<T, s::AuthState::Checking>) {
          return {{"Checking account...", "Validating your saved session.",
                   "settings-account-checking-row", false, false, AccountRowAction::Checking}};
        } else if constexpr (std::is_same_v<T, s::AuthState::SigningIn>) {
          return {{"Opening sign-in...", "Finish signing in from your browser.",
                   "settings-account-signing-in-row", false, false, AccountRowAction::Opening}};
        } else if constexpr (std::is_same_v<T, s::AuthState::SignInFailed>) {
          return {{"Sign-in failed", v.message, "settings-account-sign-in-failed-row", false, false,
                   AccountRowAction::SignInAgain}};
        } else if constexpr (std::is_same_v<T, s::AuthState::Unavailable>) {
          return {{"Account unavailable", v.message, "settings-account-unavailable-row", false,
                   false, AccountRowAction::RetryAccountCheck},
                  {"Start over", "Discard the saved session and sign in again.",
                   "settings-account-unavailable-sign-out-row", true, false,
                   AccountRowAction::SignOut}};
        } else {
          return {{v.user.email, v.user.name, "settings-account-user-row", false, false,
                   AccountRowAction::SignOut}};
        }
      },
      state.value);
}

std::unique_ptr<Box> account_row(const SettingsAccountRow& row, Element trailing) {
  return status_row(row.id, row.title, row.detail, row.warning, row.separated, std::move(trailing));
}

std::unique_ptr<QPushButton> account_action_button(AccountRowAction action) {
  struct Spec {
    std::string_view id, label, name, style;
    bool disabled;
  };
  const Spec spec = [action]() -> Spec {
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
        return {"settings-account-retry", "Retry", "Retry saved Glimmary session", "primary",
                false};
      case AccountRowAction::SignOut:
        return {"settings-account-sign-out", "Sign Out", "Sign out of Glimmary", "outline", false};
    }
    return {"settings-account-sign-in", "Sign in", "Sign in to Glimmary", "primary", false};
  }();
  auto made = button(spec.id, spec.label, spec.name, {}, spec.style);
  made->setEnabled(!spec.disabled);
  return made;
}

}  // namespace glimmary::ui::main_window

namespace glimmary::ui::settings_page {
GLIMMARY_UI_EAGER_KIT;
using ::glimmary::ui::eager::status_row;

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

namespace {

template <class F>
void on_click(QPushButton& button, F&& f) {
  QObject::connect(&button, &QPushButton::clicked, &button, std::forward<F>(f));
}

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
  on_click(*made, [f = actions.update] {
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
    on_click(*made, [f = actions.account, action = entry.action] {
      if (f) f(action);
    });
    account_card->add(main_window::account_row(entry, std::move(made)));
  }
  account->add(std::move(account_card));
  panel->add(std::move(account));

  if (preferences) panel->add(std::move(preferences));

  auto reset = section("settings-reset-section", "Reset");
  auto reset_card = card("settings-reset-group", "Reset Glimmary");
  auto reset_button = button("settings-reset", model.reset_in_progress ? "Resetting…" : "Reset…",
                             "Reset Glimmary", {}, "danger");
  reset_button->setEnabled(!model.reset_in_progress);
  on_click(*reset_button, [f = actions.reset] {
    if (f) f();
  });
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
  panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  return panel;
}

}  // namespace glimmary::ui::settings_page
