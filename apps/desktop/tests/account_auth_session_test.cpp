#include "account/auth_session.hpp"

#include "account_fixture.hpp"

#include <gm-log/log.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace glimmary::account::auth_session {
namespace {

using account_test::FreshKeyring;
using account_test::RefusingStore;
using account_test::WebSite;
using Outcome = SessionValidationOutcome;

constexpr std::string_view kUser = R"({"user":{"id":"u1","name":"Ada","email":"ada@example.com"}})";

CredentialStoreSettings mock_settings(std::string service = "glimmary",
                                      std::optional<std::string> preset = std::nullopt) {
  return {CredentialStoreSettings::Kind::Mock, std::move(service), std::move(preset)};
}

void save(const CredentialStoreSettings& settings, const std::string& token) {
  ASSERT_TRUE(store_token({token, {"u1", "ada@example.com", "Ada"}}, settings));
}

std::string saved(const CredentialStoreSettings& settings) {
  auto state = read_saved_token(settings);
  return state.kind == SavedTokenState::Kind::Available ? state.value
                                                        : "<" + std::string(state.label()) + ">";
}

// --- The credential-store entry ----------------------------------------------------------

TEST(AuthSessionEntryTest, WritesReplacesReadsAndDeletesOneEntryPerService) {
  FreshKeyring keyring;
  gm_log::Capture capture;
  const auto main = mock_settings();
  const auto local = mock_settings("glimmary-local");
  save(main, "first");
  save(main, "second");
  save(local, "for-local");
  EXPECT_EQ(saved(main), "second");
  EXPECT_EQ(saved(local), "for-local");
  EXPECT_TRUE(capture.find("Saved Glimmary session token", {{"user_id", "u1"}}));

  ASSERT_TRUE(delete_saved_token(local));
  EXPECT_EQ(saved(local), "<missing>");
  EXPECT_EQ(saved(main), "second");
  EXPECT_TRUE(capture.find("Keyring session token deleted", {{"service", "glimmary-local"}}));

  // A missing entry counts as deleted.
  capture.clear();
  ASSERT_TRUE(delete_saved_token(local));
  EXPECT_TRUE(capture.find("Keyring session token already missing during delete"));
  EXPECT_TRUE(capture.find("Cleared saved Glimmary session"));

  // The token itself never reaches the log.
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields)
      EXPECT_EQ(field.value.text().find("second"), std::string::npos);
  }
}

TEST(AuthSessionEntryTest, StoreFailuresCarryTheKeyringPrefix) {
  auto refusing = std::make_shared<RefusingStore>();
  credential_store::install_process_store(refusing);
  gm_log::Capture capture;
  const auto settings = mock_settings();

  refusing->refuse_write = true;
  auto written = store_token({"t", {"u1", "e", "n"}}, settings);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "Keyring error: access denied");
  EXPECT_TRUE(capture.find("Keyring session token store failed", {{"error", "access denied"}}));

  refusing->refuse_delete = true;
  auto deleted = delete_saved_token(settings);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(), "Keyring error: access denied");
  EXPECT_TRUE(capture.find("Failed to delete token from keyring", {{"error", "access denied"}}));

  refusing->refuse_open = true;
  deleted = delete_saved_token(settings);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(), "Keyring error: store locked");
  EXPECT_TRUE(capture.find("Failed to open token keyring entry for delete",
                           {{"error", "Keyring error: store locked"}}));
  credential_store::install_process_store(nullptr);
}

TEST(AuthSessionEntryTest, ReadingTellsMissingFromUnavailable) {
  auto refusing = std::make_shared<RefusingStore>();
  credential_store::install_process_store(refusing);
  const auto settings = mock_settings();
  EXPECT_EQ(read_saved_token(settings).kind, SavedTokenState::Kind::Missing);
  refusing->refuse_read = true;
  auto state = read_saved_token(settings);
  EXPECT_EQ(state.kind, SavedTokenState::Kind::Unavailable);
  EXPECT_EQ(state.value, "Could not read the saved Glimmary session");
  refusing->refuse_open = true;
  state = read_saved_token(settings);
  EXPECT_EQ(state.value, "Could not access the system keyring");
  credential_store::install_process_store(nullptr);
}

TEST(AuthSessionEntryTest, HarnessTokenIsUsedOnlyWithTheMockStore) {
  FreshKeyring keyring;
  gm_log::Capture capture;
  save(mock_settings(), "from-entry");
  EXPECT_EQ(saved(mock_settings("glimmary", "harness")), "harness");
  EXPECT_TRUE(capture.find("Session token taken from the harness environment",
                           {{"source", "environment"}}));
  // The launch options keep the harness token only for the mock store; a System setting that
  // carried one would still read the entry.
  CredentialStoreSettings system{CredentialStoreSettings::Kind::System, "glimmary", "harness"};
  EXPECT_EQ(saved(system), "from-entry");
}

// --- Session validation against a web site of our own ------------------------------------

struct ValidationCase {
  std::string name;
  int status;
  std::string body;
  Outcome expected;
  std::string event;
  bool entry_kept;
};

TEST(AuthSessionValidateTest, RepliesDecideTheOutcomeAndWhetherTheTokenStays) {
  const Outcome unreachable{Outcome::Failed{"Could not reach Glimmary account services", "tok"}};
  const Outcome unverifiable{Outcome::Failed{"Could not verify the saved Glimmary session", "tok"}};
  const Outcome none{Outcome::NoSession{}};
  const std::vector<ValidationCase> cases = {
      {"user", 200, std::string(kUser),
       Outcome{Outcome::Validated{"tok", {"u1", "Ada", "ada@example.com"}}},
       "Saved Glimmary session validated", true},
      {"extra members", 200, R"( {"session":{},"user":{"email":"e","x":[1],"name":"n","id":"i"}} )",
       Outcome{Outcome::Validated{"tok", {"i", "n", "e"}}}, "Saved Glimmary session validated",
       true},
      {"empty strings", 200, R"({"user":{"id":"","name":"","email":""}})",
       Outcome{Outcome::Validated{"tok", {"", "", ""}}}, "Saved Glimmary session validated", true},
      {"null body", 200, "null", none, "Saved Glimmary session is invalid", false},
      {"no user", 200, R"({"session":null})", none,
       "Saved Glimmary session response did not include a user", false},
      {"null user", 200, R"({"user":null})", none,
       "Saved Glimmary session response did not include a user", false},
      {"no email", 200, R"({"user":{"id":"i","name":"n"}})", unverifiable,
       "Saved Glimmary session response was malformed", true},
      {"null name", 200, R"({"user":{"id":"i","name":null,"email":"e"}})", unverifiable,
       "Saved Glimmary session response was malformed", true},
      {"duplicate id", 200, R"({"user":{"id":"i","id":"j","name":"n","email":"e"}})", unverifiable,
       "Saved Glimmary session response was malformed", true},
      {"trailing", 200, std::string(kUser) + " x", unverifiable,
       "Saved Glimmary session response was malformed", true},
      {"401", 401, "", unreachable, "Saved Glimmary session could not be validated", true},
      {"503", 503, "", unreachable, "Saved Glimmary session could not be validated", true},
      {"304", 304, "", none, "Saved Glimmary session is invalid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshKeyring keyring;
    WebSite site;
    site.reply("/api/auth/get-session", c.status, c.body);
    const auto settings = mock_settings();
    save(settings, "tok");
    gm_log::Capture capture;
    EXPECT_EQ(validate_session(ValidationReason::Retry, "tok", settings, site.origin()),
              c.expected);
    auto event =
        capture.find(c.event, {{"operation", "auth_session_validate"}, {"reason", "retry"}});
    ASSERT_TRUE(event);
    if (c.status == 304) {
      EXPECT_EQ(event->text("status"), "304");
    }
    if (c.body == "null") {
      EXPECT_FALSE(event->text("status"));
    }
    EXPECT_EQ(saved(settings), c.entry_kept ? "tok" : "<missing>");
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].authorization, "Bearer tok");
  }
}

TEST(AuthSessionValidateTest, OriginSlashesBodyLimitStallsAndBadHeaders) {
  FreshKeyring keyring;
  WebSite site;
  const auto settings = mock_settings();
  site.reply("/api/auth/get-session", 200, std::string(kUser));
  auto outcome =
      validate_session(ValidationReason::Startup, "tok", settings, site.origin() + "///");
  EXPECT_TRUE(std::holds_alternative<Outcome::Validated>(outcome.value));
  EXPECT_EQ(site.requests().back().path, "/api/auth/get-session");

  const Outcome unverifiable{Outcome::Failed{"Could not verify the saved Glimmary session", "tok"}};
  site.reply("/api/auth/get-session", 200, std::string(web_request::kBodyLimit + 1, ' '));
  EXPECT_EQ(validate_session(ValidationReason::Startup, "tok", settings, site.origin()),
            unverifiable);

  // The head arrives at once, the body never completes within the (shortened) overall limit:
  // the rest is held back until the client has given up.
  std::promise<void> gave_up;
  site.on("/api/auth/get-session",
          [held = gave_up.get_future().share()](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json",
                                             [held](std::size_t, httplib::DataSink& sink) {
                                               sink.write("{\"user\":", 8);
                                               held.wait();
                                               return false;
                                             });
          });
  web_request::Options quick;
  quick.timeout = std::chrono::milliseconds(300);
  gm_log::Capture capture;
  EXPECT_EQ(validate_session(ValidationReason::Startup, "tok", settings, site.origin(), quick),
            unverifiable);
  gave_up.set_value();
  EXPECT_TRUE(capture.find("Saved Glimmary session response was malformed"));

  // A token with a line break is never sent.
  const auto before = site.requests().size();
  EXPECT_EQ(validate_session(ValidationReason::Startup, "to\nk", settings, site.origin()),
            (Outcome{Outcome::Failed{"Could not reach Glimmary account services", "to\nk"}}));
  EXPECT_EQ(site.requests().size(), before);
}

TEST(AuthSessionValidateTest, HttpsWithTheTrustedCaAndNoPlainTextBeyondLoopback) {
  FreshKeyring keyring;
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("account-pki-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto pki = test_pki::TestPki::create(dir);
  WebSite site(&pki);
  site.reply("/api/auth/get-session", 200, std::string(kUser));
  web_request::Options trusted;
  trusted.ca_bundle = pki.ca_path;
  const auto settings = mock_settings();
  auto outcome =
      validate_session(ValidationReason::Startup, "tok", settings, site.origin(), trusted);
  EXPECT_TRUE(std::holds_alternative<Outcome::Validated>(outcome.value));
  // Without the test CA the certificate is refused: a failure to reach, and the token stays.
  save(settings, "tok");
  outcome = validate_session(ValidationReason::Startup, "tok", settings, site.origin());
  EXPECT_EQ(std::get<Outcome::Failed>(outcome.value).message,
            "Could not reach Glimmary account services");
  EXPECT_EQ(saved(settings), "tok");
  // Plain HTTP to anything but loopback is refused before a connection is made.
  auto refused = web_request::send({web_request::Request::Method::Get,
                                    "http://glimmary.invalid/api/auth/get-session",
                                    "tok",
                                    {}});
  ASSERT_FALSE(refused);
  std::filesystem::remove_all(dir);
}

TEST(AuthSessionValidateTest, RejectedTokenThatCannotBeRemoved) {
  auto refusing = std::make_shared<RefusingStore>();
  refusing->refuse_delete = true;
  credential_store::install_process_store(refusing);
  WebSite site;
  site.reply("/api/auth/get-session", 200, "null");
  gm_log::Capture capture;
  EXPECT_EQ(
      validate_session(ValidationReason::Startup, "tok", mock_settings(), site.origin()),
      (Outcome{Outcome::Failed{"Could not remove the saved Glimmary session", std::nullopt}}));
  EXPECT_TRUE(capture.find("Invalid Glimmary session could not be removed",
                           {{"error", "Keyring error: access denied"}}));
  credential_store::install_process_store(nullptr);
}

// --- The check's job ------------------------------------------------------------------

TEST(AuthSessionLoadTest, ChoosesTheKnownHarnessOrSavedToken) {
  WebSite site;
  site.reply("/api/auth/get-session", 200, std::string(kUser));
  {
    SCOPED_TRACE("no saved entry: no request");
    FreshKeyring keyring;
    gm_log::Capture capture;
    EXPECT_EQ(
        load_and_validate(site.origin(), std::nullopt, mock_settings(), ValidationReason::Startup),
        Outcome{Outcome::NoSession{}});
    EXPECT_TRUE(capture.find("Keyring session token missing"));
    EXPECT_TRUE(capture.find("Loaded saved Glimmary session token state",
                             {{"session_token_state", "missing"}, {"reason", "startup"}}));
    EXPECT_TRUE(site.requests().empty());
  }
  {
    SCOPED_TRACE("known token: the store is not read");
    FreshKeyring keyring;
    save(mock_settings(), "saved");
    gm_log::Capture capture;
    auto outcome =
        load_and_validate(site.origin(), "known", mock_settings(), ValidationReason::Retry);
    EXPECT_EQ(std::get<Outcome::Validated>(outcome.value).token, "known");
    EXPECT_FALSE(capture.find("Loaded saved Glimmary session token state"));
    EXPECT_FALSE(capture.find("Keyring session token load started"));
    EXPECT_EQ(site.requests().back().authorization, "Bearer known");
  }
  {
    SCOPED_TRACE("harness token");
    FreshKeyring keyring;
    save(mock_settings(), "saved");
    gm_log::Capture capture;
    auto outcome =
        load_and_validate(site.origin(), std::nullopt, mock_settings("glimmary", "harness"),
                          ValidationReason::Startup);
    EXPECT_EQ(std::get<Outcome::Validated>(outcome.value).token, "harness");
    EXPECT_TRUE(capture.find("Loaded saved Glimmary session token state",
                             {{"session_token_state", "available"}}));
  }
  {
    SCOPED_TRACE("store cannot be opened: no request");
    auto refusing = std::make_shared<RefusingStore>();
    refusing->refuse_open = true;
    credential_store::install_process_store(refusing);
    const auto before = site.requests().size();
    gm_log::Capture capture;
    EXPECT_EQ(
        load_and_validate(site.origin(), std::nullopt, mock_settings(), ValidationReason::Startup),
        (Outcome{Outcome::Failed{"Could not access the system keyring", std::nullopt}}));
    EXPECT_TRUE(capture.find("Loaded saved Glimmary session token state",
                             {{"session_token_state", "unavailable"}}));
    EXPECT_EQ(site.requests().size(), before);
    credential_store::install_process_store(nullptr);
  }
}

TEST(AuthSessionLoadTest, RejectedHarnessTokenRemovesTheMockEntry) {
  FreshKeyring keyring;
  WebSite site;
  site.reply("/api/auth/get-session", 200, "null");
  const auto settings = mock_settings("glimmary", "harness");
  EXPECT_EQ(load_and_validate(site.origin(), std::nullopt, settings, ValidationReason::Startup),
            Outcome{Outcome::NoSession{}});
  // The harness token stays in the settings, so the next check sends it again.
  load_and_validate(site.origin(), std::nullopt, settings, ValidationReason::Retry);
  EXPECT_EQ(site.requests().back().authorization, "Bearer harness");
}

// --- Sign-out -------------------------------------------------------------------------

struct SignOutCase {
  std::string name;
  int status;
  std::string body;
  bool confirmed;
};

TEST(AuthSessionSignOutTest, RevocationRepliesDecideConfirmation) {
  const std::vector<SignOutCase> cases = {
      {"success", 200, R"({"success":true,"other":1})", true},
      {"array form", 200, "[true]", true},
      {"success false", 200, R"({"success":false})", false},
      {"success string", 200, R"({"success":"true"})", false},
      {"not json", 200, "ok", false},
      {"empty array", 200, "[]", false},
      {"twice", 200, R"({"success":true,"success":true})", false},
      {"401", 401, "", true},
      {"500", 500, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshKeyring keyring;
    WebSite site;
    site.reply("/api/auth/desktop/sign-out", c.status, c.body);
    const auto settings = mock_settings();
    save(settings, "tok");
    gm_log::Capture capture;
    auto result = sign_out(site.origin() + "//", std::nullopt, settings);
    EXPECT_EQ(result.has_value(), c.confirmed);
    if (!c.confirmed) {
      EXPECT_EQ(result.error().kind, AuthSessionError::Kind::RevocationUnconfirmed);
    }
    EXPECT_TRUE(capture.find("Finished Glimmary server session revocation",
                             {{"confirmed", c.confirmed ? "true" : "false"}}));
    EXPECT_EQ(saved(settings), "<missing>");
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/auth/desktop/sign-out");
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].authorization, "Bearer tok");
    EXPECT_EQ(requests[0].content_type, "application/json; charset=utf-8");
    EXPECT_EQ(requests[0].body, "{}");
  }
}

TEST(AuthSessionSignOutTest, WithoutTokenOrWithAStoreThatRefuses) {
  WebSite site;
  site.reply("/api/auth/desktop/sign-out", 200, R"({"success":true})");
  {
    SCOPED_TRACE("nothing saved: no request, signed out");
    FreshKeyring keyring;
    gm_log::Capture capture;
    EXPECT_TRUE(sign_out(site.origin(), std::nullopt, mock_settings()));
    EXPECT_TRUE(capture.find("Keyring session token already missing during delete"));
    EXPECT_FALSE(capture.find("Finished Glimmary server session revocation"));
    EXPECT_TRUE(site.requests().empty());
  }
  auto refusing = std::make_shared<RefusingStore>();
  credential_store::install_process_store(refusing);
  {
    SCOPED_TRACE("confirmed, entry stays");
    refusing->refuse_delete = true;
    auto result = sign_out(site.origin(), "tok", mock_settings());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AuthSessionError::keyring("access denied"));
  }
  {
    SCOPED_TRACE("unreadable store: no request; entry stays");
    refusing->refuse_read = true;
    const auto before = site.requests().size();
    auto result = sign_out(site.origin(), std::nullopt, mock_settings());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AuthSessionError::Kind::ClearFailedRevocationUnconfirmed);
    EXPECT_EQ(site.requests().size(), before);
  }
  credential_store::install_process_store(nullptr);
}

}  // namespace
}  // namespace glimmary::account::auth_session
