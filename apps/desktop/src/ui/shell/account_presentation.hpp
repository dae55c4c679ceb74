#pragma once

// The one view model of the account state: the title bar, the home page and the account rows all
// take their texts, element ids and offered actions from it.

#include "account/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::main_window {

// What a row offers: the control that the Settings tab puts at its end.
enum class AccountRowAction : std::uint8_t {
  SignIn = 0,
  Checking = 1,  // busy: the saved session is being checked
  Opening = 2,   // busy: the browser sign-in is being opened or awaited
  SignInAgain = 3,
  RetryAccountCheck = 4,
  SignOut = 5,
};

// One row of the account section: the one row type that the presentation delivers and the
// Settings tab draws.
struct AccountRow {
  std::string title;
  std::string detail;
  std::string_view id;
  bool separated = false;  // a 1 px line above the row
  bool warning = false;    // the detail in the theme's warning colour
  AccountRowAction action = AccountRowAction::SignIn;
  friend bool operator==(const AccountRow&, const AccountRow&) = default;
};

struct AccountPresentation {
  // What the home page's account line offers.
  enum class Action : std::uint8_t { SignIn, SignInAgain, RetryAccountCheck };
  static constexpr std::uint8_t kTitlebarSignIn = 0;
  static constexpr std::uint8_t kTitlebarNothing = 255;

  std::vector<std::string> status_details = {};
  std::string_view status_label = {};
  bool status_warning = false;
  std::uint8_t status_kind = 0;
  std::vector<AccountRow> rows = {};
  std::uint8_t titlebar_action = kTitlebarNothing;

  bool titlebar_sign_in() const { return titlebar_action == kTitlebarSignIn; }
  // Sign in, sign in again, retry the account check, or nothing (busy or signed in).
  std::optional<Action> home_action() const;
};

// Pure: reads the state, copies the texts it needs, changes and logs nothing.
AccountPresentation account_presentation(const account::state::AuthState& state);

}  // namespace glimmary::ui::main_window
