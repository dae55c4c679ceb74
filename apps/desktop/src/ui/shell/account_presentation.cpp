#include "ui/shell/account_presentation.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace glimmary::ui::main_window {

namespace {

using account::state::AuthState;

constexpr std::string_view kRevocationWarning =
    "Signed out on this device, but server session revocation could not be confirmed. Revoke "
    "this device session from your Glimmary account.";

AccountPresentation status(std::string_view label, std::string detail, bool warning,
                           std::uint8_t kind, std::vector<AccountRow> rows,
                           std::uint8_t titlebar = AccountPresentation::kTitlebarNothing) {
  return AccountPresentation{.status_details = {std::move(detail)},
                             .status_label = label,
                             .status_warning = warning,
                             .status_kind = kind,
                             .rows = std::move(rows),
                             .titlebar_action = titlebar};
}

}  // namespace

std::optional<AccountPresentation::Action> AccountPresentation::home_action() const {
  if (rows.empty()) return std::nullopt;
  switch (rows.front().action) {
    case AccountRowAction::SignIn:
      return Action::SignIn;
    case AccountRowAction::SignInAgain:
      return Action::SignInAgain;
    case AccountRowAction::RetryAccountCheck:
      return Action::RetryAccountCheck;
    case AccountRowAction::Checking:
    case AccountRowAction::Opening:
    case AccountRowAction::SignOut:
      break;
  }
  return std::nullopt;
}

AccountPresentation account_presentation(const AuthState& state) {
  return std::visit(
      [](const auto& s) -> AccountPresentation {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AuthState::SignedOut>) {
          return status("AI Context", "Enable AI Context lookup.", false, 0,
                        {{"Sign in", "Sign in to enable AI Context lookup.",
                          "settings-account-sign-in-row", false, false, AccountRowAction::SignIn}},
                        AccountPresentation::kTitlebarSignIn);
        } else if constexpr (std::is_same_v<S, AuthState::SignedOutLocally>) {
          return status(
              "Signed out locally", std::string(kRevocationWarning), true, 0,
              {{"Signed out locally", std::string(kRevocationWarning),
                "settings-account-local-sign-out-row", true, false, AccountRowAction::SignIn}},
              AccountPresentation::kTitlebarSignIn);
        } else if constexpr (std::is_same_v<S, AuthState::Checking>) {
          return status(
              "Account", "Checking account status...", false, 255,
              {{"Checking account...", "Validating your saved session.",
                "settings-account-checking-row", false, false, AccountRowAction::Checking}});
        } else if constexpr (std::is_same_v<S, AuthState::SigningIn>) {
          return status(
              "Opening sign-in...", "Finish signing in from your browser.", false, 255,
              {{"Opening sign-in...", "Finish signing in from your browser.",
                "settings-account-signing-in-row", false, false, AccountRowAction::Opening}});
        } else if constexpr (std::is_same_v<S, AuthState::SignInFailed>) {
          return status("Sign-in failed", s.message, false, 1,
                        {{"Sign-in failed", s.message, "settings-account-sign-in-failed-row", false,
                          false, AccountRowAction::SignInAgain}});
        } else if constexpr (std::is_same_v<S, AuthState::Unavailable>) {
          return status("Account unavailable", s.message, false, 2,
                        {{"Account unavailable", s.message, "settings-account-unavailable-row",
                          false, false, AccountRowAction::RetryAccountCheck},
                         {"Start over", "Discard the saved session and sign in again.",
                          "settings-account-unavailable-sign-out-row", true, false,
                          AccountRowAction::SignOut}});
        } else {
          // Signed in: the headline says so and the detail names the account (its e-mail
          // address, or its name when the server gave no address). The row's title is the
          // address and its detail the display name, as the Settings tab shows them.
          const std::string& who = s.user.email.empty() ? s.user.name : s.user.email;
          return status("Signed in", who.empty() ? std::string("AI Context is available.") : who,
                        false, 3,
                        {{s.user.email, s.user.name, "settings-account-user-row", false, false,
                          AccountRowAction::SignOut}});
        }
      },
      state.value);
}

}  // namespace glimmary::ui::main_window
