#include "account/credential_store.hpp"

#include "account/auth_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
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

// The real Secret Service client against a private session bus on which no keyring answers:
// every call fails with the service's own text, and the session routines report it as such.
// (No Secret Service provider is installed here, so writes and reads that succeed cannot run.)
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    FILE* out =
        ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    ASSERT_NE(out, nullptr);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    address_ = line;
    address_.erase(address_.find_last_not_of("\n") + 1);
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    pid_ = std::atoi(line);
    ::pclose(out);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  std::string address_;
  int pid_ = 0;
};

TEST_F(PrivateBus, SecretServiceFailuresAreStoreErrors) {
  auto store = make_secret_service_store();
  auto read = store->get_password("glimmary-test", "session-token");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, StoreError::Kind::Other);
  EXPECT_FALSE(read.error().text.empty());
  EXPECT_EQ(store->set_password("glimmary-test", "session-token", "t").error().kind,
            StoreError::Kind::Other);
  EXPECT_EQ(store->delete_credential("glimmary-test", "session-token").error().kind,
            StoreError::Kind::Other);

  install_process_store(store);
  const auth_session::CredentialStoreSettings system{
      auth_session::CredentialStoreSettings::Kind::System, "glimmary-test", std::nullopt};
  auto state = auth_session::read_saved_token(system);
  EXPECT_EQ(state.kind, auth_session::SavedTokenState::Kind::Unavailable);
  EXPECT_EQ(state.value, "Could not read the saved Glimmary session");
  auto deleted = auth_session::delete_saved_token(system);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(), "Keyring error: " + read.error().text);
  install_process_store(nullptr);
}

}  // namespace
}  // namespace glimmary::account::credential_store
