#include "account/credential_store.hpp"

#include "account/auth_session.hpp"
#include "support/private_bus.hpp"

#include <gtest/gtest.h>

#include <string>

namespace glimmary::account::credential_store {
namespace {

TEST(CredentialStoreTest, FirstOpenInstallsTheProcessWideStore) {
  install_process_store(nullptr);
  auto first = process_store(Kind::Mock);
  ASSERT_TRUE(first->set_password("glimmary", "session-token", "t"));
  // Later calls get the installed store, whatever they ask for.
  auto later = process_store(Kind::System);
  EXPECT_EQ(later, first);
  EXPECT_EQ(later->get_password("glimmary", "session-token"), "t");
  EXPECT_EQ(later->get_password("glimmary-local", "session-token").error().kind,
            StoreError::Kind::NoEntry);
  EXPECT_EQ(later->delete_credential("other", "session-token").error().kind,
            StoreError::Kind::NoEntry);
  install_process_store(nullptr);
}

// The real Secret Service client against a private session bus that has no Secret Service: the
// bus has no service files, so nothing owns or can be started for the name.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }
  test_support::PrivateBus bus_;
};

// Without a Secret Service there is no saved session: reading finds no entry (the account is
// signed out, not "unavailable"), deleting has nothing to do, and only saving fails, saying why.
TEST_F(PrivateBus, WithoutASecretServiceThereIsNoSavedSession) {
  auto store = make_secret_service_store();
  auto read = store->get_password("glimmary-test", "session-token");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, StoreError::Kind::NoEntry) << read.error().text;
  EXPECT_EQ(store->delete_credential("glimmary-test", "session-token").error().kind,
            StoreError::Kind::NoEntry);
  auto written = store->set_password("glimmary-test", "session-token", "t");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, StoreError::Kind::Other);

  install_process_store(store);
  const auth_session::CredentialStoreSettings system{
      auth_session::CredentialStoreSettings::Kind::System, "glimmary-test", std::nullopt};
  auto state = auth_session::read_saved_token(system);
  EXPECT_EQ(state.kind, auth_session::SavedTokenState::Kind::Missing);
  auto outcome = auth_session::load_and_validate("https://127.0.0.1:9", std::nullopt, system,
                                                 auth_session::ValidationReason::Startup, {});
  EXPECT_TRUE(
      std::holds_alternative<auth_session::SessionValidationOutcome::NoSession>(outcome.value));
  EXPECT_TRUE(auth_session::delete_saved_token(system).has_value());
  auto saved = auth_session::store_token({"t", {"u1", "a@example.com", "A"}}, system);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "Keyring error: no Secret Service provider is on the session bus, so the session "
            "cannot be kept");
  install_process_store(nullptr);
}

}  // namespace
}  // namespace glimmary::account::credential_store
