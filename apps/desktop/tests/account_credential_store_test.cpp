#include "account/credential_store.hpp"

#include "account/auth_session.hpp"
#include "support/private_bus.hpp"

#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

#include <gm-log/log.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The real Secret Service: gnome-keyring on a private session bus of its own (dbus-run-session),
// its login keyring made and unlocked with a password on standard input, in a home folder of
// the test's own. The test runs this binary again inside that session; there the marker variable
// is set and the store, read and delete run against the keyring.
constexpr const char* kInKeyringSession = "GLIMMARY_TEST_IN_KEYRING_SESSION";

TEST(RealKeyring, StoreReadReplaceAndDeleteTheSessionToken) {
  if (std::getenv(kInKeyringSession) == nullptr) {
    GLIMMARY_REQUIRE(std::system("command -v dbus-run-session >/dev/null && "
                                 "command -v gnome-keyring-daemon >/dev/null") == 0)
        << "dbus-run-session and gnome-keyring-daemon are needed (tools/setup installs them)";
    test_support::TempDir home;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = fmt::format(
        "cd '{0}' && env -u DBUS_SESSION_BUS_ADDRESS HOME='{0}' XDG_DATA_HOME='{0}/data' "
        "XDG_RUNTIME_DIR='{0}' {1}=1 dbus-run-session -- sh -c "
        "'printf keyring-test-password | gnome-keyring-daemon --unlock --components=secrets "
        ">/dev/null && exec \"$0\" --gtest_filter=RealKeyring.*' '{2}' >'{0}/out.txt' 2>&1",
        home.path().string(), kInKeyringSession, self);
    const int status = std::system(command.c_str());
    std::ifstream out(home.path() / "out.txt");
    std::stringstream text;
    text << out.rdbuf();
    EXPECT_EQ(status, 0) << text.str();
    EXPECT_NE(text.str().find("[  PASSED  ] 1 test"), std::string::npos) << text.str();
    return;
  }
  auto store = make_secret_service_store();
  const std::string service = "glimmary-keyring-test";
  ASSERT_EQ(store->get_password(service, "session-token").error().kind, StoreError::Kind::NoEntry);
  ASSERT_TRUE(store->set_password(service, "session-token", "first-token"));
  EXPECT_EQ(store->get_password(service, "session-token"), "first-token");
  // A second write replaces the first; the entries of other names stay apart.
  ASSERT_TRUE(store->set_password(service, "session-token", "second-token"));
  ASSERT_TRUE(store->set_password(service + "-local", "session-token", "local-token"));
  EXPECT_EQ(store->get_password(service, "session-token"), "second-token");
  EXPECT_EQ(store->get_password(service + "-local", "session-token"), "local-token");
  ASSERT_TRUE(store->delete_credential(service, "session-token"));
  EXPECT_EQ(store->get_password(service, "session-token").error().kind, StoreError::Kind::NoEntry);
  EXPECT_EQ(store->delete_credential(service, "session-token").error().kind,
            StoreError::Kind::NoEntry);
  EXPECT_EQ(store->get_password(service + "-local", "session-token"), "local-token");

  // The session routines on the same keyring, as the program runs them.
  gm_log::Capture log;
  install_process_store(store);
  const auth_session::CredentialStoreSettings system{
      auth_session::CredentialStoreSettings::Kind::System, service, std::nullopt};
  const auth_handoff::ExchangeResponse session{"keyring-session", {"u7", "e@example", "n"}};
  ASSERT_TRUE(auth_session::store_token(session, system));
  auto saved = auth_session::read_saved_token(system);
  EXPECT_EQ(saved.kind, auth_session::SavedTokenState::Kind::Available);
  EXPECT_EQ(saved.value, "keyring-session");
  ASSERT_TRUE(auth_session::delete_saved_token(system));
  EXPECT_TRUE(log.find("Keyring session token deleted"));
  ASSERT_TRUE(auth_session::delete_saved_token(system));
  EXPECT_TRUE(log.find("Keyring session token already missing during delete"));
  EXPECT_EQ(auth_session::read_saved_token(system).kind,
            auth_session::SavedTokenState::Kind::Missing);
  install_process_store(nullptr);
  ASSERT_TRUE(store->delete_credential(service + "-local", "session-token"));
}

}  // namespace
}  // namespace glimmary::account::credential_store
