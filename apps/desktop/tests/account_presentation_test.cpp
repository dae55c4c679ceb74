// The account view model: each sign-in state's status, rows and title-bar offer. The rows are
// the ones the Settings tab draws: a line above the local sign-out and start-over rows, no row
// in the warning colour, and the signed-in row titled by the e-mail address.

#include "ui/shell/account_presentation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::ui::main_window {
namespace {

using account::state::AuthState;
using Home = AccountPresentation::Action;

// The pieces join without a break, so the space after "Revoke" is part of the text. Both the
// status detail and the row of the locally signed-out state must show it.
constexpr std::string_view kWarning =
    "Signed out on this device, but server session revocation could not be confirmed. Revoke "
    "this device session from your Glimmary account.";

// One sign-in state with everything expected of its presentation. The name only labels a failure.
struct Case {
  std::string name;
  AuthState state;
  std::string_view label;
  std::string detail;
  // Belongs to the status alone: it is true for the local sign-out, although that state's row has
  // its own warning flag off.
  bool warning;
  // Both signed-out states give 0, a failed sign-in 1, unavailable 2 and signed in 3; the two
  // states still in progress give 255.
  std::uint8_t kind;
  std::vector<AccountRow> rows;
  // True only for the two signed-out states. A failed sign-in has a home action but no title-bar
  // offer.
  bool titlebar_sign_in;
  // Empty when there is nothing to press: while checking, while signing in and once signed in.
  std::optional<Home> home;
};

TEST(AccountPresentationTest, EveryStateHasItsTextsRowsAndOffers) {
  // The order of rows counts: the unavailable state lists the retry first and "Start over" second.
  // The first flag of a row is the line above it, the second the warning colour.
  const std::vector<Case> cases = {
      {"signed out",
       {AuthState::SignedOut{}},
       "AI Context",
       "Enable AI Context lookup.",
       false,
       0,
       {{"Sign in", "Sign in to enable AI Context lookup.", "settings-account-sign-in-row", false,
         false, AccountRowAction::SignIn}},
       true,
       Home::SignIn},
      {"signed out locally",
       {AuthState::SignedOutLocally{}},
       "Signed out locally",
       std::string(kWarning),
       true,
       0,
       {{"Signed out locally", std::string(kWarning), "settings-account-local-sign-out-row", true,
         false, AccountRowAction::SignIn}},
       true,
       Home::SignIn},
      {"checking",
       {AuthState::Checking{}},
       "Account",
       "Checking account status...",
       false,
       255,
       {{"Checking account...", "Validating your saved session.", "settings-account-checking-row",
         false, false, AccountRowAction::Checking}},
       false,
       std::nullopt},
      {"signing in",
       {AuthState::SigningIn{}},
       "Opening sign-in...",
       "Finish signing in from your browser.",
       false,
       255,
       {{"Opening sign-in...", "Finish signing in from your browser.",
         "settings-account-signing-in-row", false, false, AccountRowAction::Opening}},
       false,
       std::nullopt},
      {"sign-in failed",
       {AuthState::SignInFailed{"Browser closed."}},
       "Sign-in failed",
       "Browser closed.",
       false,
       1,
       {{"Sign-in failed", "Browser closed.", "settings-account-sign-in-failed-row", false, false,
         AccountRowAction::SignInAgain}},
       false,
       Home::SignInAgain},
      {"sign-in failed, empty text",
       {AuthState::SignInFailed{""}},
       "Sign-in failed",
       "",
       false,
       1,
       {{"Sign-in failed", "", "settings-account-sign-in-failed-row", false, false,
         AccountRowAction::SignInAgain}},
       false,
       Home::SignInAgain},
      {"unavailable",
       {AuthState::Unavailable{"Could not reach Glimmary account services."}},
       "Account unavailable",
       "Could not reach Glimmary account services.",
       false,
       2,
       {{"Account unavailable", "Could not reach Glimmary account services.",
         "settings-account-unavailable-row", false, false, AccountRowAction::RetryAccountCheck},
        {"Start over", "Discard the saved session and sign in again.",
         "settings-account-unavailable-sign-out-row", true, false, AccountRowAction::SignOut}},
       false,
       Home::RetryAccountCheck},
      {"signed in",
       {AuthState::SignedIn{{"u1", "Ada", "ada@example.com"}}},
       "Signed in",
       "ada@example.com",
       false,
       3,
       {{"ada@example.com", "Ada", "settings-account-user-row", false, false,
         AccountRowAction::SignOut}},
       false,
       std::nullopt},
      {"signed in without a name",
       {AuthState::SignedIn{{"u1", "", "ada@example.com"}}},
       "Signed in",
       "ada@example.com",
       false,
       3,
       {{"ada@example.com", "", "settings-account-user-row", false, false,
         AccountRowAction::SignOut}},
       false,
       std::nullopt},
  };
  // The checks do not stop the test, so one run reports the differences of every state, each under
  // its name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = account_presentation(c.state);
    EXPECT_EQ(p.status_label, c.label);
    // The details are a list of exactly one text. For a failure with an empty message that is one
    // empty string, not an empty list.
    EXPECT_EQ(p.status_details, std::vector<std::string>{c.detail});
    EXPECT_EQ(p.status_warning, c.warning);
    EXPECT_EQ(p.status_kind, c.kind);
    EXPECT_EQ(p.rows, c.rows);
    EXPECT_EQ(p.titlebar_sign_in(), c.titlebar_sign_in);
    // The action number is derived from the same flag: 0 when the title bar offers sign-in, 255
    // when it offers nothing.
    EXPECT_EQ(p.titlebar_action, c.titlebar_sign_in ? 0 : 255);
    EXPECT_EQ(p.home_action(), c.home);
  }
  // The cases compare against the constant, so they cannot notice a change made to it and to the
  // view model alike. Its length is therefore fixed here: 88 characters in the first piece, with
  // its closing space, and 47 in the second.
  EXPECT_EQ(kWarning.size(), 135u);
}

}  // namespace
}  // namespace glimmary::ui::main_window
