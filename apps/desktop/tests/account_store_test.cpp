/*
 * Drives an AccountStore through saved-session checks, browser sign-in and sign-out, with a
 * loopback site as the account service and an in-memory keyring. A test builds a Rig, prepares the
 * keyring and the site's replies, and calls the store through run, which also lets the dispatcher
 * finish the work that follows. Sign-in workers are normally just recorded, and the test plays
 * them by sending messages through the recorded senders. Where the state between a call and its
 * result matters, or two calls must follow with nothing between them, the test updates the store
 * directly and runs the dispatcher afterwards.
 */
#include "account/store.hpp"

#include "account_fixture.hpp"
#include "server/config.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

namespace glimmary::account::store {
namespace {

using account_test::FreshKeyring;
using account_test::RefusingStore;
using account_test::WebSite;
using auth_handoff::AuthHandoffError;
using auth_handoff::AuthHandoffMessage;
using auth_handoff::ExchangeResponse;
using auth_session::CredentialStoreSettings;
using auth_session::ValidationReason;
using server::config::ServerConfig;

constexpr std::string_view kUser = R"({"user":{"id":"u1","name":"Ada","email":"ada@example.com"}})";

// The server store's configuration as the account store reads it (the real store, with its
// gRPC runtime, is not needed for that).
struct ServerStandIn {
  ServerConfig current;
  const ServerConfig& config() const { return current; }
};

// What the store handed to one sign-in worker. Holding tx keeps the worker's end of the channel
// open; destroying it looks to the store like a worker that has gone. The cancel flag is shared
// with the store, so a test can see when the store sets it.
struct Worker {
  velm::Sender<AuthHandoffMessage> tx;
  std::string web_origin;
  auth_handoff::CancelFlag cancel;
  std::uint64_t flow_id;
};

// The order of the members matters. The keyring comes first, so its store is installed before the
// account store is built and removed after that is gone. The site precedes the server entity,
// whose configuration needs its origin, and the worker list exists before anything can start a
// worker.
struct Rig {
  FreshKeyring keyring;
  WebSite site;
  velm::TestApp t;
  std::vector<Worker> workers;
  velm::Entity<ServerStandIn> server;
  velm::Entity<AccountStore> store;
  int notified = 0;
  velm::Subscription counting;

  explicit Rig(AccountOptions options = {}, std::optional<std::string> harness = std::nullopt)
      : server(t.app.create(
            ServerStandIn{ServerConfig{"https://api.example", site.origin(),
                                       server::config::EndpointSource::DefaultProduction}})),
        store(t.app.create(AccountStore(
            CredentialStoreSettings{CredentialStoreSettings::Kind::Mock, "glimmary", harness},
            server_link(server), with_recorder(std::move(options))))) {
    // Counts notifications, so that a test can show a dropped result caused none. The lambda keeps
    // this, so a Rig has to stay where it was built.
    counting = t.app.observe(store, [this](velm::App&) { ++notified; });
  }

  // Puts in the recording worker only when the caller gave none. It runs while the members are
  // being initialised; the lambda touches the worker list only later, when a sign-in starts.
  AccountOptions with_recorder(AccountOptions options) {
    if (!options.start_worker) {
      options.start_worker = [this](velm::App&, velm::Sender<AuthHandoffMessage> tx,
                                    std::string origin, auth_handoff::CancelFlag cancel,
                                    std::uint64_t flow_id) {
        // Appended in the order of the attempts, so index 0 is the first sign-in and index 1 the
        // second.
        workers.push_back({std::move(tx), std::move(origin), std::move(cancel), flow_id});
      };
    }
    return options;
  }

  template <class F>
  void run(F&& f) {
    // The dispatcher runs after the update has ended, so by the time run returns, the label and
    // the log show the outcome of the call and not just its beginning.
    t.app.update(store, [&](AccountStore& s, velm::Context<AccountStore>& cx) { f(s, cx); });
    t.dispatcher->run_until_parked();
  }
  const AccountStore& read() { return t.app.read(store); }
  std::string label() { return std::string(read().auth_state().label()); }
  void save(const std::string& service, const std::string& token) {
    // Writes to the Rig's own memory store, even if a test has installed another one. A failed
    // assertion here leaves only this helper, not the test that called it.
    ASSERT_TRUE(keyring.store->set_password(service, "session-token", token));
  }
  std::optional<std::string> saved(const std::string& service) {
    auto value = keyring.store->get_password(service, "session-token");
    // Any error becomes an empty optional, not just a missing entry.
    return value ? std::optional(*value) : std::nullopt;
  }
  void send(std::size_t worker, AuthHandoffMessage message) {
    // Requires that the store still listens. Tests in which the relay is gone call tx.send
    // themselves and expect it to fail.
    ASSERT_TRUE(workers.at(worker).tx.send(std::move(message)));
    t.dispatcher->run_until_parked();
  }
  void finish(std::size_t worker, auth_handoff::AuthHandoffResult result) {
    send(worker, AuthHandoffMessage{AuthHandoffMessage::Finished{std::move(result)}});
  }
  void change_origin(const std::string& origin) {
    t.app.update(server, [&](ServerStandIn& s, velm::Context<ServerStandIn>& cx) {
      s.current.web_origin = origin;
      // Changing the field alone would go unseen; the notification is what tells those observing
      // the server entity.
      cx.notify();
    });
    t.dispatcher->run_until_parked();
  }
};

// A different user from the one in kUser, so a test can tell whether the state came from a sign-in
// or from a saved-session check.
const ExchangeResponse kSession{"new-session", {"u2", "bo@example.com", "Bo"}};

// --- Saved-session checks -------------------------------------------------------------

TEST(AccountStoreCheckTest, LaunchWithoutSavedTokenSignsOut) {
  Rig rig;
  gm_log::Capture capture;
  // A new store already says "Checking" before start is called, so the label alone does not show
  // that a check is running.
  EXPECT_EQ(rig.label(), "Checking");
  rig.run([](AccountStore& s, auto& cx) { s.start(cx); });
  EXPECT_EQ(rig.label(), "Signed out");
  EXPECT_TRUE(
      capture.find("Started Glimmary saved-session validation",
                   {{"reason", "startup"}, {"check_id", "1"}, {"has_cached_session", "false"}}));
  EXPECT_TRUE(capture.find("Finished Glimmary saved-session validation",
                           {{"auth_state", "Signed out"},
                            {"has_cached_session", "false"},
                            {"user_event", "No saved Glimmary session."}}));
  EXPECT_FALSE(rig.read().has_session_task());
  // With no token saved there is nothing to validate, so the site is never asked.
  EXPECT_TRUE(rig.site.requests().empty());
}

TEST(AccountStoreCheckTest, ValidSavedTokenSignsInAndRetryLeavesIt) {
  Rig rig;
  rig.save("glimmary", "saved");
  rig.site.reply("/api/auth/get-session", 200, std::string(kUser));
  rig.run([](AccountStore& s, auto& cx) { s.start(cx); });
  ASSERT_EQ(rig.label(), "Signed in");
  EXPECT_EQ(rig.read().auth_state().user()->name, "Ada");
  EXPECT_EQ(rig.read().cached_session_token(), "saved");
  // A retry while signed in starts nothing. The first check took number 1 and left 2 as the next;
  // another check would have moved it to 3 and sent a second request.
  rig.run([](AccountStore& s, auto& cx) { s.retry_account_check(cx); });
  EXPECT_EQ(rig.read().next_check_id(), 2u);
  EXPECT_EQ(rig.site.requests().size(), 1u);
}

TEST(AccountStoreCheckTest, UnreachableSiteKeepsTheTokenForTheRetry) {
  Rig rig;
  rig.save("glimmary", "saved");
  // A server error counts as not reaching the service, not as a rejected session, which is why the
  // token survives.
  rig.site.reply("/api/auth/get-session", 503, "");
  gm_log::Capture capture;
  rig.run([](AccountStore& s, auto& cx) { s.start(cx); });
  ASSERT_EQ(rig.label(), "Unavailable");
  EXPECT_EQ(*rig.read().auth_state().message(), "Could not reach Glimmary account services");
  EXPECT_TRUE(capture.find(
      "Finished Glimmary saved-session validation",
      {{"user_event", "Glimmary session unavailable: Could not reach Glimmary account services"}}));
  // The retry checks the held token again, without reading the store.
  rig.save("glimmary", "other");
  rig.site.reply("/api/auth/get-session", 200, std::string(kUser));
  rig.run([](AccountStore& s, auto& cx) { s.retry_account_check(cx); });
  EXPECT_TRUE(capture.find("Started Glimmary saved-session validation",
                           {{"reason", "retry"}, {"has_cached_session", "true"}}));
  EXPECT_EQ(rig.label(), "Signed in");
  // The keyring holds "other" by now, so "saved" can only have come from the token kept in memory.
  EXPECT_EQ(rig.site.requests().back().authorization, "Bearer saved");
}

TEST(AccountStoreCheckTest, SecondCheckReplacesTheFirstAndStaleResultsChangeNothing) {
  Rig rig;
  rig.site.reply("/api/auth/get-session", 200, std::string(kUser));
  rig.save("glimmary", "saved");
  gm_log::Capture capture;
  // Both checks start within one update, so the dispatcher has no chance to finish the first
  // before the second replaces it.
  rig.t.app.update(rig.store, [](AccountStore& s, auto& cx) {
    s.start_session_validation(ValidationReason::Startup, cx);
    s.start_session_validation(ValidationReason::Retry, cx);
  });
  rig.t.dispatcher->run_until_parked();
  EXPECT_EQ(capture.count("Finished Glimmary saved-session validation"), 1u);
  EXPECT_TRUE(capture.find("Finished Glimmary saved-session validation", {{"check_id", "2"}}));
  // The replaced check never reports at all. The stale message is for a result that does arrive,
  // which the direct call below brings about.
  EXPECT_FALSE(capture.find("Ignoring stale saved-session validation result"));

  // A late result of check 1 is dropped with its event, without a notification.
  const int before = rig.notified;
  rig.run([](AccountStore& s, auto& cx) {
    // If this result were accepted, NoSession would sign the user out, so the unchanged label and
    // token prove that it was dropped.
    s.finish_session_validation(1, ValidationReason::Startup,
                                {auth_session::SessionValidationOutcome::NoSession{}}, cx);
  });
  EXPECT_EQ(rig.label(), "Signed in");
  EXPECT_EQ(rig.read().cached_session_token(), "saved");
  EXPECT_EQ(rig.notified, before);
  // Check 2 has finished and cleared the active number, hence "None" and not "2".
  EXPECT_TRUE(capture.find("Ignoring stale saved-session validation result",
                           {{"check_id", "1"}, {"active_check_id", "None"}}));
}

TEST(AccountStoreCheckTest, CheckCounterStaysAtItsLargestValue) {
  Rig rig;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  rig.t.app.update(rig.store, [&](AccountStore& s, auto& cx) {
    // The counter sticks at its maximum instead of wrapping to 0, so both checks started here
    // carry the same number.
    s.set_next_check_id(max);
    s.start_session_validation(ValidationReason::Retry, cx);
    EXPECT_EQ(s.active_check_id(), max);
    s.start_session_validation(ValidationReason::Retry, cx);
    EXPECT_EQ(s.active_check_id(), max);
    EXPECT_EQ(s.next_check_id(), max);
  });
  rig.t.dispatcher->run_until_parked();
  // The check still runs to its end with the number at its limit; the keyring is empty, so it ends
  // signed out.
  EXPECT_EQ(rig.label(), "Signed out");
}

TEST(AccountStoreCheckTest, EndpointChangeUsesTheLocalEntryAndNoHeldToken) {
  Rig rig;
  rig.save("glimmary", "product");
  rig.site.reply("/api/auth/get-session", 200, std::string(kUser));
  rig.run([](AccountStore& s, auto& cx) { s.start(cx); });
  ASSERT_EQ(rig.label(), "Signed in");
  // Saved only after the sign-in, under the name used for the local origin, so that both entries
  // exist when the endpoint changes.
  rig.save("glimmary-local", "local-token");
  gm_log::Capture capture;
  // The new origin selects the other keyring entry. The held token "product" belongs to the old
  // endpoint and must not go to the new one, so the check begins with no cached session.
  rig.change_origin(std::string(server::config::kLocalWebOrigin));
  EXPECT_TRUE(
      capture.find("Started Glimmary saved-session validation",
                   {{"reason", "server-endpoint-changed"}, {"has_cached_session", "false"}}));
  EXPECT_TRUE(capture.find("Keyring session token loaded", {{"service", "glimmary-local"}}));
  // Nothing answers at the local web origin here: the local token is held, not the product's.
  EXPECT_EQ(rig.label(), "Unavailable");
  EXPECT_EQ(rig.read().cached_session_token(), "local-token");
  // Changing the endpoint leaves the product's saved session in place.
  EXPECT_EQ(rig.saved("glimmary"), "product");
}

// --- Browser sign-in -------------------------------------------------------------------

TEST(AccountStoreSignInTest, SuccessfulAttemptOpensTheBrowserAndSavesTheSession) {
  Rig rig;
  gm_log::Capture capture;
  rig.run([](AccountStore& s, auto& cx) { s.start_sign_in(cx); });
  // The recorded worker has not said anything yet, so the attempt stays open after the dispatcher
  // has come to rest.
  EXPECT_EQ(rig.label(), "Signing in");
  ASSERT_EQ(rig.workers.size(), 1u);
  EXPECT_EQ(rig.workers[0].web_origin, rig.site.origin());
  EXPECT_EQ(rig.workers[0].flow_id, 1u);
  // The worker supplies the address and the store opens it; nothing is opened before this message.
  rig.send(0, {AuthHandoffMessage::SignInUrl{"https://glimmary.example/auth/sign-in?x"}});
  EXPECT_EQ(rig.t.platform->opened_urls,
            std::vector<std::string>{"https://glimmary.example/auth/sign-in?x"});
  rig.finish(0, kSession);
  ASSERT_EQ(rig.label(), "Signed in");
  EXPECT_EQ(rig.read().auth_state().user()->email, "bo@example.com");
  EXPECT_EQ(rig.read().cached_session_token(), "new-session");
  // The session is in the keyring as well as in memory, so the next launch can find it.
  EXPECT_EQ(rig.saved("glimmary"), "new-session");
  EXPECT_FALSE(rig.read().active_flow_id());
  EXPECT_TRUE(capture.find("Glimmary sign-in session stored",
                           {{"user_id", "u2"}, {"user_event", "Signed in to Glimmary."}}));
  // The session token must not reach the log. Every field of every captured event is searched; the
  // message only names the event in a failure.
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) {
      EXPECT_EQ(field.value.text().find("new-session"), std::string::npos) << event.message;
    }
  }
}

TEST(AccountStoreSignInTest, WithNoBrowserTheAttemptFailsAtOnceAndNothingSaysThePageOpened) {
  Rig rig;
  // The platform now refuses to open addresses, which the store learns only when the worker's
  // message arrives.
  rig.t.platform->can_open_urls = false;
  gm_log::Capture capture;
  rig.run([](AccountStore& s, auto& cx) { s.start_sign_in(cx); });
  rig.send(0, {AuthHandoffMessage::SignInUrl{"https://glimmary.example/auth/sign-in?x"}});
  EXPECT_EQ(rig.label(), "Sign-in failed");
  EXPECT_EQ(*rig.read().auth_state().message(), kSignInPageNotOpened);
  EXPECT_FALSE(rig.read().active_flow_id());
  // The worker stops listening at once rather than at its five-minute time-out.
  EXPECT_TRUE(*rig.workers[0].cancel);
  // The log must not claim an opened page, so success is recorded only after the platform has
  // accepted the address.
  EXPECT_FALSE(capture.find("Opened Glimmary sign-in URL"));
  EXPECT_TRUE(capture.find(
      "Glimmary sign-in failed",
      {{"error", std::string(kSignInPageNotOpened)},
       {"user_event", fmt::format("Glimmary sign-in failed: {}", kSignInPageNotOpened)}}));
  // The worker's own ending changes nothing.
  (void)rig.workers[0].tx.send(AuthHandoffMessage{AuthHandoffMessage::Finished{
      std::unexpected(AuthHandoffError::of(AuthHandoffError::Kind::Cancelled))}});
  // The result of the send is ignored because it does not matter here whether anyone still
  // listens: either way the label has to stay as it was, and "Cancelled" must not turn the failure
  // into a plain signed-out state.
  rig.t.dispatcher->run_until_parked();
  EXPECT_EQ(rig.label(), "Sign-in failed");
  // A new attempt with a browser goes through as usual.
  rig.t.platform->can_open_urls = true;
  rig.run([](AccountStore& s, auto& cx) { s.start_sign_in(cx); });
  // Index 1 is the second recorded worker. Its flow number is 2, as the failed attempt used up 1.
  rig.send(1, {AuthHandoffMessage::SignInUrl{"https://glimmary.example/auth/sign-in?y"}});
  EXPECT_EQ(rig.label(), "Signing in");
  EXPECT_TRUE(capture.find("Opened Glimmary sign-in URL", {{"flow_id", "2"}}));
}

TEST(AccountStoreSignInTest, SecondClickCancelsTheFirstAttempt) {
  Rig rig;
  // Two clicks in one update, with no worker message handled between them.
  rig.run([](AccountStore& s, auto& cx) {
    s.start_sign_in(cx);
    s.start_sign_in(cx);
  });
  ASSERT_EQ(rig.workers.size(), 2u);
  // Each attempt has a flag of its own, so cancelling the first must not touch the second.
  EXPECT_TRUE(*rig.workers[0].cancel);
  EXPECT_FALSE(*rig.workers[1].cancel);
  // The first relay is gone: the first worker's messages reach nobody.
  EXPECT_FALSE(rig.workers[0].tx.send({AuthHandoffMessage::SignInUrl{"https://first.example"}}));
  rig.send(1, {AuthHandoffMessage::SignInUrl{"https://second.example"}});
  EXPECT_EQ(rig.t.platform->opened_urls, std::vector<std::string>{"https://second.example"});
  // A time-out is a failure with a text, unlike a cancellation, which ends quietly signed out.
  rig.finish(1, std::unexpected(AuthHandoffError::of(AuthHandoffError::Kind::TimedOut)));
  EXPECT_EQ(rig.label(), "Sign-in failed");
  EXPECT_EQ(*rig.read().auth_state().message(), "Sign-in timed out");
}

TEST(AccountStoreSignInTest, RetryDuringSignInCancelsItAndItsLateMessagesAreIgnored) {
  Rig rig;
  rig.run([](AccountStore& s, auto& cx) { s.start_sign_in(cx); });
  gm_log::Capture capture;
  // The retry gives up the sign-in and checks the keyring, which is empty here, so the state ends
  // signed out.
  rig.run([](AccountStore& s, auto& cx) { s.retry_account_check(cx); });
  EXPECT_TRUE(*rig.workers[0].cancel);
  EXPECT_EQ(rig.label(), "Signed out");
  // Unlike after a second click, the relay still takes messages here: send would fail its
  // assertion otherwise. The address is delivered and then dropped, because flow 1 is no longer
  // the active one.
  rig.send(0, {AuthHandoffMessage::SignInUrl{"https://late.example"}});
  EXPECT_TRUE(rig.t.platform->opened_urls.empty());
  EXPECT_TRUE(capture.find("Ignoring stale auth handoff URL",
                           {{"flow_id", "1"}, {"active_flow_id", "None"}}));
  // The final result takes the same path: delivered, found stale and ignored.
  rig.finish(0, std::unexpected(AuthHandoffError::of(AuthHandoffError::Kind::Cancelled)));
  EXPECT_TRUE(capture.find("Ignoring stale auth handoff result"));
  EXPECT_EQ(rig.label(), "Signed out");
}

TEST(AccountStoreSignInTest, EndpointChangeDropsTheRelayAndCancelsTheWorker) {
  Rig rig;
  rig.run([](AccountStore& s, auto& cx) {
    s.start(cx);
    s.start_sign_in(cx);
  });
  // Starts after the first check, so the events found below belong to the endpoint change.
  gm_log::Capture capture;
  rig.change_origin("https://other.example.invalid");
  EXPECT_TRUE(*rig.workers[0].cancel);
  EXPECT_FALSE(rig.read().has_sign_in_task());
  // The relay is gone, so the worker's last word reaches nobody and changes nothing.
  EXPECT_FALSE(rig.workers[0].tx.send({AuthHandoffMessage::Finished{
      std::unexpected(AuthHandoffError::of(AuthHandoffError::Kind::Cancelled))}}));
  EXPECT_TRUE(capture.find("Started Glimmary saved-session validation",
                           {{"reason", "server-endpoint-changed"}}));
  // No session is saved, so the check for the new endpoint ends without asking any site.
  EXPECT_EQ(rig.label(), "Signed out");
  // Dropping the relay on purpose must not be reported as a worker that vanished.
  EXPECT_FALSE(capture.find("Auth handoff worker disconnected"));
}

TEST(AccountStoreSignInTest, FailuresOfTheAttempt) {
  struct Case {
    std::string name;
    std::optional<AuthHandoffError> error;  // none: the worker goes without a word
    std::string label;
    std::string message;
  };
  // Cancelling is the user's own choice and shows no error, so its message is left empty. The
  // exchange error carries its detail after the fixed prefix, and the silent worker gets a text
  // from the store.
  const std::vector<Case> cases = {
      {"cancelled", AuthHandoffError::of(AuthHandoffError::Kind::Cancelled), "Signed out", ""},
      {"exchange", AuthHandoffError::of(AuthHandoffError::Kind::AuthRequest, "http status: 401"),
       "Sign-in failed", "Auth request failed: http status: 401"},
      {"worker gone", std::nullopt, "Sign-in failed", "Auth handoff worker disconnected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.run([](AccountStore& s, auto& cx) { s.start_sign_in(cx); });
    if (c.error) {
      rig.finish(0, std::unexpected(*c.error));
    } else {
      // Destroys the only sender, which closes the channel without a Finished message. The store
      // notices when the dispatcher runs next.
      rig.workers.clear();
      rig.t.dispatcher->run_until_parked();
    }
    EXPECT_EQ(rig.label(), c.label);
    // "Signed out" has no message to compare, so the empty text skips the access.
    if (!c.message.empty()) {
      EXPECT_EQ(*rig.read().auth_state().message(), c.message);
    }
    // However the attempt ends, the flow number, the task and the cancel flag must all be let go,
    // or the next attempt would meet remains of this one.
    EXPECT_FALSE(rig.read().active_flow_id());
    EXPECT_FALSE(rig.read().has_sign_in_task());
    EXPECT_FALSE(rig.read().holds_sign_in_cancel());
  }
}

TEST(AccountStoreSignInTest, SessionThatCannotBeSavedIsLost) {
  Rig rig;
  auto refusing = std::make_shared<RefusingStore>();
  refusing->refuse_write = true;
  // Has to come after the Rig, whose keyring installs its own store on construction and would
  // replace this one. The Rig's destructor clears whichever store is installed.
  credential_store::install_process_store(refusing);
  gm_log::Capture capture;
  rig.run([](AccountStore& s, auto& cx) { s.start_sign_in(cx); });
  rig.finish(0, kSession);
  EXPECT_EQ(rig.label(), "Sign-in failed");
  EXPECT_EQ(*rig.read().auth_state().message(), "Keyring error: access denied");
  // A session that could not be written is not kept in memory either, so the user is not signed in
  // for this run only.
  EXPECT_FALSE(rig.read().cached_session_token());
  EXPECT_TRUE(
      capture.find("Glimmary sign-in session could not be stored",
                   {{"user_event", "Glimmary sign-in failed: Keyring error: access denied"}}));
}

TEST(AccountStoreSignInTest, RealWorkerThroughTheStore) {
  // The worker runs on a thread of its own here, so that the test can play the browser while
  // the dispatcher idles.
  std::vector<std::thread> threads;
  AccountOptions options;
  // The worker needs the clock of the app, but the app exists only once the Rig is built, and the
  // Rig needs the options first. The lambda therefore refers to this pointer, which is filled in
  // before the sign-in starts.
  velm::Clock* clock = nullptr;
  options.start_worker = [&](velm::App&, velm::Sender<AuthHandoffMessage> tx, std::string origin,
                             auth_handoff::CancelFlag cancel, std::uint64_t flow_id) {
    // The thread gets its own copies of the origin, the flag and the number, since the arguments
    // of start_worker are gone when it runs.
    threads.emplace_back([=, tx = std::move(tx)] {
      auth_handoff::run_worker(tx, origin, cancel, flow_id, {*clock, {}});
    });
  };
  Rig rig(std::move(options));
  velm::Clock app_clock = rig.t.app.clock();
  clock = &app_clock;
  // The exchange turns the one-time token from the browser into this session token, so "from-site"
  // in the keyring proves that the whole path was taken.
  rig.site.reply("/api/auth/desktop/exchange", 200,
                 R"({"token":"from-site","user":{"id":"u9","email":"e","name":"n"}})");
  rig.run([](AccountStore& s, auto& cx) { s.start_sign_in(cx); });
  const auto wait_for = [&](auto done) {
    // Waits in real time, at most 500 times 10 ms or about five seconds. Running the dispatcher
    // once is not enough, as it comes to rest while the worker's thread is still busy.
    for (int i = 0; i < 500 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      rig.t.dispatcher->run_until_parked();
    }
  };
  wait_for([&] { return !rig.t.platform->opened_urls.empty(); });
  ASSERT_EQ(rig.t.platform->opened_urls.size(), 1u);
  const std::string& url = rig.t.platform->opened_urls[0];
  // The callback address sits percent-encoded inside the sign-in address. The marker "%3Fport%3D"
  // is 10 characters long, so adding 10 lands on the first digit; from
  // "%3Fport%3D51234%26state%3Dabc" this takes 51234, up to the next "%26".
  const auto at = url.find("%3Fport%3D") + 10;
  const int port = std::stoi(url.substr(at, url.find("%26", at) - at));
  // The marker "%26state%3D" has 11 characters. The rest of the address is taken whole, so the
  // state has to be the last parameter.
  const std::string state = url.substr(url.find("%26state%3D") + 11);
  httplib::Client browser("127.0.0.1", port);
  // Plays the browser coming back from the site. The state is handed back as it was received.
  auto page = browser.Get("/callback?token=one-time&state=" + state);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  wait_for([&] { return rig.label() == "Signed in"; });
  EXPECT_EQ(rig.label(), "Signed in");
  EXPECT_EQ(rig.saved("glimmary"), "from-site");
  // A thread must be joined before its object is destroyed, or the program terminates.
  for (auto& thread : threads) thread.join();
}

// --- Sign-out --------------------------------------------------------------------------

TEST(AccountStoreSignOutTest, OutcomesOfTheRevocation) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string label;
    std::string event;
  };
  // A 401 counts as signed out, since the server does not accept that session any more. A 200 is
  // not enough by itself: the body has to say success, or the sign-out holds only on this device.
  const std::vector<Case> cases = {
      {"confirmed", 200, R"({"success":true})", "Signed out", "Signed out of Glimmary"},
      {"401", 401, "", "Signed out", "Signed out of Glimmary"},
      {"not revoked", 200, R"({"success":false})", "Signed out locally",
       "Local session cleared; server revocation unconfirmed"},
      {"500", 500, "", "Signed out locally",
       "Local session cleared; server revocation unconfirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.save("glimmary", "saved");
    rig.site.reply("/api/auth/get-session", 200, std::string(kUser));
    rig.site.reply("/api/auth/desktop/sign-out", c.status, c.body);
    rig.run([](AccountStore& s, auto& cx) { s.start(cx); });
    ASSERT_EQ(rig.label(), "Signed in");
    gm_log::Capture capture;
    // Looks at the store before the dispatcher runs: the token has already left memory while the
    // request is still to come.
    rig.t.app.update(rig.store, [](AccountStore& s, auto& cx) {
      s.start_sign_out(cx);
      EXPECT_EQ(s.auth_state().label(), "Checking");
      EXPECT_FALSE(s.cached_session_token());
    });
    rig.t.dispatcher->run_until_parked();
    EXPECT_EQ(rig.label(), c.label);
    // Sign-outs and checks draw on the same counter; the launch check took 1, so the sign-out is
    // 2.
    EXPECT_TRUE(capture.find(c.event, {{"check_id", "2"}}));
    // The saved entry goes in every case, whether or not the server confirmed the revocation.
    EXPECT_FALSE(rig.saved("glimmary"));
    // The request still carries the token, although the store forgot it at the start of the
    // sign-out.
    EXPECT_EQ(rig.site.requests().back().authorization, "Bearer saved");
  }
}

TEST(AccountStoreSignOutTest, EntryThatCannotBeDeletedAndACheckThatTakesOver) {
  {
    SCOPED_TRACE("delete refused, server confirmed");
    Rig rig;
    auto refusing = std::make_shared<RefusingStore>();
    refusing->refuse_delete = true;
    credential_store::install_process_store(refusing);
    rig.site.reply("/api/auth/desktop/sign-out", 200, R"({"success":true})");
    gm_log::Capture capture;
    rig.run([](AccountStore& s, auto& cx) { s.start_sign_out(cx); });
    // The server's confirmation does not outweigh the entry left in the keyring, so the state is
    // not "Signed out".
    EXPECT_EQ(rig.label(), "Unavailable");
    EXPECT_EQ(*rig.read().auth_state().message(), "Could not remove the saved Glimmary session");
    EXPECT_TRUE(
        capture.find("Glimmary sign-out failed", {{"error", "Keyring error: access denied"}}));
  }
  {
    SCOPED_TRACE("check right after sign-out");
    Rig rig;
    rig.save("glimmary", "saved");
    gm_log::Capture capture;
    // The check takes over within the same update, before the sign-out can deliver its result.
    rig.t.app.update(rig.store, [](AccountStore& s, auto& cx) {
      s.start_sign_out(cx);
      s.start_session_validation(ValidationReason::Retry, cx);
    });
    rig.t.dispatcher->run_until_parked();
    // Neither ending of the sign-out may be logged, because its task was replaced and never
    // finished.
    EXPECT_FALSE(capture.find("Signed out of Glimmary"));
    EXPECT_FALSE(capture.find("Local session cleared; server revocation unconfirmed"));
    EXPECT_TRUE(capture.find("Finished Glimmary saved-session validation", {{"check_id", "2"}}));
    // Hands in the late result of sign-out 1 directly. Check 2 has ended too, so no number is
    // active and the result is ignored.
    rig.run([](AccountStore& s, auto& cx) { s.finish_sign_out(1, {}, cx); });
    EXPECT_TRUE(capture.find("Ignoring stale auth session clear result",
                             {{"check_id", "1"}, {"active_check_id", "None"}}));
  }
}

TEST(AccountStoreTest, AccountPageIsTheProductsWhateverTheState) {
  Rig rig;
  gm_log::Capture capture;
  AccountStore::open_account_page(rig.t.app);
  // The Rig's server entity points at the loopback site, so this address shows that the configured
  // origin is not used for the account page.
  const std::string url = std::string(server::config::kProductWebOrigin) + "/account";
  EXPECT_EQ(rig.t.platform->opened_urls, std::vector<std::string>{url});
  EXPECT_TRUE(capture.find(
      "Opened Glimmary account page",
      {{"operation", "external_link_open"}, {"destination", "account"}, {"url", url}}));
  // Opening the page leaves the sign-in state alone and starts no check.
  EXPECT_EQ(rig.label(), "Checking");
}

TEST(AccountStoreTest, ServerErrorTexts) {
  using Kind = server::error::ServerClientErrorKind;
  using server::error::GrpcCode;
  // For errors that do not come from a gRPC status; the code and the text are fillers there.
  const auto of = [](Kind::Variant variant) { return Kind{variant, GrpcCode::Ok, {}}; };
  // Several kinds share a text. Of the two gRPC codes tried, Unauthenticated has its own wording,
  // while Unavailable reads the same as a contract error and not like a transport failure.
  const std::vector<std::pair<Kind, std::string>> cases = {
      {of(Kind::Variant::Runtime), "Could not reach Glimmary account services."},
      {of(Kind::Variant::Transport), "Could not reach Glimmary account services."},
      {of(Kind::Variant::Endpoint), "Glimmary server endpoint is not configured correctly."},
      {Kind::grpc(GrpcCode::Unauthenticated, "op"),
       "Glimmary account session is not accepted by the API."},
      {Kind::grpc(GrpcCode::Unavailable, "op"), "Could not load Glimmary account status."},
      {of(Kind::Variant::Contract), "Could not load Glimmary account status."},
      {of(Kind::Variant::Cancelled), "Glimmary account request was cancelled."},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(server_error_text(kind), text);
  }
}

}  // namespace
}  // namespace glimmary::account::store
