// The title bar and the home page follow the account store: a signed-out account is offered the
// sign-in, any other state is not, and the home page's account button reaches the store.

#include "main_window_fixture.hpp"

#include "ui/shell/main_window.hpp"

#include <velm/testing.hpp>

#include <QAbstractButton>
#include <QApplication>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::ui::main_window {
namespace {

using account::auth_session::SessionValidationOutcome;
using account::auth_session::ValidationReason;
using account::state::AuthState;
using main_window_test::Harness;

class TitlebarAccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "titlebar_account_gui_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }

  Harness& open_ready() {
    harness_.emplace(t_.app, Harness::Setup{});
    harness_->prepare_for_ready();
    t_.dispatcher->run_until_parked();
    EXPECT_TRUE(harness_->ready());
    return *harness_;
  }

  // Ends a fresh saved-session check with `outcome`, as its worker would.
  void finish_check(SessionValidationOutcome outcome) {
    t_.app.update(harness_->stores.account, [&](account::store::AccountStore& s, auto& cx) {
      s.start_session_validation(ValidationReason::Retry, cx);
      s.finish_session_validation(*s.active_check_id(), ValidationReason::Retry, std::move(outcome),
                                  cx);
    });
    t_.dispatcher->run_until_parked();
  }

  velm::TestApp t_;
  std::optional<Harness> harness_;
};

TEST_F(TitlebarAccountTest, TheTitleBarAndHomeLineFollowTheAccountState) {
  auto& h = open_ready();
  ASSERT_TRUE(t_.app.read(h.stores.account).auth_state().is<AuthState::SignedOut>());
  EXPECT_EQ(h.text_of("titlebar-sign-in"), "Sign in");
  EXPECT_EQ(h.find("titlebar-account-empty"), nullptr);
  EXPECT_EQ(h.name_of("home-account"), "AI Context: Enable AI Context lookup.");
  EXPECT_NE(h.find("home-sign-in"), nullptr);

  struct Case {
    std::string name;
    SessionValidationOutcome outcome;
    std::string home_line;
    std::string home_button;  // empty: none
  };
  const std::vector<Case> cases = {
      {"signed in",
       {SessionValidationOutcome::Validated{"token-1", {"u1", "Ada", "ada@example.com"}}},
       "Signed in: ada@example.com",
       ""},
      {"unavailable",
       {SessionValidationOutcome::Failed{"Could not reach Glimmary account services.", "token-1"}},
       "Account unavailable: Could not reach Glimmary account services.",
       "home-account-retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    finish_check(c.outcome);
    EXPECT_EQ(h.find("titlebar-sign-in"), nullptr);
    EXPECT_NE(h.find("titlebar-account-empty"), nullptr);
    EXPECT_EQ(h.name_of("home-account"), c.home_line);
    for (const char* id : {"home-sign-in", "home-sign-in-retry", "home-account-retry"}) {
      EXPECT_EQ(h.find(id) != nullptr, c.home_button == id) << id;
    }
  }

  // The home page's Retry runs the account check again.
  auto* retry = velm_qt::find_element<QAbstractButton>(h.window(), "home-account-retry");
  ASSERT_NE(retry, nullptr);
  retry->click();
  EXPECT_TRUE(t_.app.read(h.stores.account).auth_state().is<AuthState::Checking>());
  t_.dispatcher->run_until_parked();
}

}  // namespace
}  // namespace glimmary::ui::main_window
