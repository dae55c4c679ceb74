/*
 * Exercises the update store at three depths: the plain mapping from a status or error to its
 * wording, the log event and notification that come with a status change, and a whole discovery
 * check against a local contract server. The mapping tests are tables of hand-built values. The
 * check tests share a fixture that ties a store to the server; they start a check through the app
 * and then run the dispatcher until it parks, because the result reaches the store only through
 * that queued work. Log expectations rely on a capture created before the step whose events it
 * counts.
 */
#include "update/store.hpp"

#include "update_contract_server.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::update {
namespace {

using testing::contract;
using testing::ContractServer;
using testing::TestDir;

// The default triple is the build's own target, so a plain release() is one this build could
// install; a case passes another triple to vary just that. The size 42 comes back as the text "42"
// in the size_bytes log field.
UpdateAvailable release(std::string triple = std::string(kTargetTriple)) {
  return UpdateAvailable{
      "0.20.0", std::move(triple), {"https://dl.example/glimmary.run", testing::kDigest, 42}};
}

TEST(UpdateStatusText, EveryStatusHasItsLineAndAction) {
  using A = UpdateActionKind;
  struct Case {
    UpdateStatus status;
    std::string text;
    // The string beside the kind is filled for Install alone, with the version to install; the
    // other rows leave it empty.
    UpdateAction action;
    std::string outcome;
  };
  // The action depends on the release's triple as well as on the status. Downloading is
  // Cancellable for the build's own target and for aarch64, but Busy for riscv64. The Verifying
  // row ending in "gnux" shows that the triple must match whole: a prefix match would have made it
  // Cancellable.
  const std::vector<Case> cases = {
      {status::Idle{}, "Checking for updates...", {A::None, {}}, "idle"},
      {status::Checking{}, "Checking for updates...", {A::None, {}}, "checking"},
      {status::Current{}, "Glimmary is up to date.", {A::None, {}}, "current"},
      {status::Available{release()},
       "Version 0.20.0 is available.",
       {A::Install, "0.20.0"},
       "available"},
      {status::Downloading{release()},
       "Downloading Glimmary 0.20.0…",
       {A::Cancellable, {}},
       "downloading"},
      {status::Downloading{release("aarch64-unknown-linux-gnu")},
       "Downloading Glimmary 0.20.0…",
       {A::Cancellable, {}},
       "downloading"},
      {status::Downloading{release("riscv64-unknown-linux-gnu")},
       "Downloading Glimmary 0.20.0…",
       {A::Busy, {}},
       "downloading"},
      {status::Verifying{release()},
       "Preparing Glimmary 0.20.0…",
       {A::Cancellable, {}},
       "verifying"},
      {status::Verifying{release("x86_64-unknown-linux-gnux")},
       "Preparing Glimmary 0.20.0…",
       {A::Busy, {}},
       "verifying"},
      {status::Mounting{release()}, "Preparing Glimmary 0.20.0…", {A::Busy, {}}, "mounting"},
      {status::Installing{release()}, "Installing Glimmary 0.20.0…", {A::Busy, {}}, "installing"},
      {status::Restarting{"0.20.0", "/opt/glimmary/glimmary"},
       "Restarting Glimmary 0.20.0…",
       {A::Busy, {}},
       "restarting"},
      {status::InstallFailed{"Installer exited with code 2.", "https://x/download"},
       "Installer exited with code 2.",
       {A::Failed, {}},
       "failed"},
      {status::DiscoveryFailed{DiscoveryError::network("https://x", "refused")},
       "Update check unavailable.",
       {A::None, {}},
       "error"},
  };
  for (const auto& c : cases) {
    // Idle and Checking share one text, so the outcome is added to tell those two rows apart when
    // one fails.
    SCOPED_TRACE(c.text + " / " + c.outcome);
    // Text and action are compared as one view, so a right text with the wrong action still fails
    // the row.
    EXPECT_EQ(status_text(c.status), (UpdateStatusView{c.text, c.action}));
    EXPECT_EQ(outcome(c.status), c.outcome);
  }
}

// A network error takes an address and a reason and puts both into its message. The other kinds
// take a single detail, which their own sentence introduces. The kind code is the word that a
// failed discovery logs as error_kind.
TEST(DiscoveryErrorText, KindsAndMessages) {
  using K = DiscoveryError::Kind;
  const std::vector<std::tuple<DiscoveryError, std::string, std::string>> cases = {
      {DiscoveryError::network("https://h/p", "timed out"), "network",
       "network error while accessing https://h/p: timed out"},
      {DiscoveryError::of(K::InvalidJson, "d"), "invalid_json",
       "release contract JSON is invalid: d"},
      {DiscoveryError::of(K::InvalidContract, "d"), "invalid_contract",
       "release contract is invalid: d"},
      {DiscoveryError::of(K::InvalidVersion, "v1"), "invalid_version",
       "release version is invalid: v1"},
      {DiscoveryError::of(K::MissingTarget, "t"), "missing_target",
       "release contract has no artifact for target t"},
      {DiscoveryError::of(K::UnsupportedTarget, "t"), "unsupported_target",
       "update discovery does not support t"},
  };
  // The names bind in tuple order. Kind and message are both strings, so swapping them would
  // compile and fail only at run time.
  for (const auto& [error, kind, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(error.kind_code(), kind);
    EXPECT_EQ(error.display(), message);
  }
}

TEST(UpdateStoreStatus, EachChangeLogsOneEventAndNotifies) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    UpdateStatus status;
    gm_log::Level level;
    std::string message;
    // Fields are compared by position, so their order is part of what the table fixes, not just
    // their names and values.
    Fields fields;
  };
  const std::vector<Case> cases = {
      {status::Idle{},
       gm_log::Level::Info,
       "Desktop update discovery is idle",
       {{"operation", "update_discovery_check"}, {"outcome", "idle"}}},
      {status::Checking{},
       gm_log::Level::Info,
       "Update discovery check still running",
       {{"operation", "update_discovery_check"}, {"outcome", "checking"}}},
      {status::Current{},
       gm_log::Level::Info,
       "No desktop update available",
       {{"operation", "update_discovery_check"}, {"outcome", "current"}}},
      {status::Available{release()},
       gm_log::Level::Info,
       "Desktop update available",
       {{"operation", "update_discovery_check"},
        {"outcome", "available"},
        {"version", "0.20.0"},
        {"target_triple", std::string(kTargetTriple)},
        {"artifact_url", "https://dl.example/glimmary.run"},
        {"sha256", testing::kDigest},
        {"size_bytes", "42"}}},
      {status::Verifying{release()},
       gm_log::Level::Info,
       "Desktop update install state changed",
       {{"operation", "update_install"},
        {"outcome", "verifying"},
        {"version", "0.20.0"},
        {"target_triple", std::string(kTargetTriple)}}},
      {status::Restarting{"0.20.0", "/opt/g/glimmary"},
       gm_log::Level::Info,
       "Desktop update is restarting",
       {{"operation", "update_install"},
        {"outcome", "restarting"},
        {"version", "0.20.0"},
        {"app_path", "/opt/g/glimmary"}}},
      {status::InstallFailed{"It broke.", "https://x/download"},
       gm_log::Level::Warn,
       "Desktop update install failed",
       {{"operation", "update_install"}, {"outcome", "failed"}, {"error", "It broke."}}},
      {status::DiscoveryFailed{DiscoveryError::of(DiscoveryError::Kind::InvalidJson, "bad")},
       gm_log::Level::Warn,
       "Desktop update discovery failed",
       {{"operation", "update_discovery_check"},
        {"outcome", "error"},
        {"error_kind", "invalid_json"},
        {"error", "release contract JSON is invalid: bad"}}},
  };
  velm::TestApp t;
  auto store = create_store(t.app, "https://origin/api/desktop/releases/latest", "/data");
  int notified = 0;
  // The callback holds notified by reference, so the counter is declared before the subscription
  // and is destroyed after it.
  auto subscription = t.app.observe(store, [&](velm::App&) { ++notified; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    gm_log::Capture capture;
    // The counter goes back to zero, and the capture is new for each row, so the exact counts of
    // two below take in nothing from earlier rows.
    notified = 0;
    // The same status twice is two changes.
    for (int i = 0; i < 2; ++i) {
      t.app.update(store, [&](UpdateStore& s, auto& cx) { s.set_status(c.status, cx); });
    }
    EXPECT_EQ(notified, 2);
    const auto events = capture.events();
    // An exact count also rules out extra events. It is an ASSERT because events[0] is read next;
    // the second event is only counted, not inspected.
    ASSERT_EQ(events.size(), 2u);
    const auto& e = events[0];
    EXPECT_EQ(e.target, kLogTarget);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(e.message, c.message);
    // Stops the test on a size mismatch, since the loop below indexes both lists by the expected
    // length.
    ASSERT_EQ(e.fields.size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(e.fields[i].name, c.fields[i].first);
      EXPECT_EQ(e.fields[i].value.text(), c.fields[i].second);
    }
    // Only the variant's alternative is compared here, not the data inside it.
    EXPECT_EQ(t.app.read(store).status.index(), c.status.index());
  }
}

// Gives each check test its own directory, certificates and server, with helpers to make a store
// bound to them and to ask it for a check.
class UpdateStoreCheck : public ::testing::Test {
 protected:
  UpdateStoreCheck() : pki_(test_pki::TestPki::create(dir_.path)), server_(pki_) {}

  velm::Entity<UpdateStore> make_store(velm::App& app) {
    auto store = create_store(app, server_.url("/api/desktop/releases/latest"), dir_.path);
    // The server is built from the same pki_, so the store is given that CA before a first check
    // can be started.
    app.update(store, [&](UpdateStore& s, auto&) { s.ca_bundle = pki_.ca_path; });
    return store;
  }
  // Asks for a check from inside an app update, which supplies the context the store needs. It
  // only starts the work; a caller that wants the result must run the dispatcher afterwards.
  static void check(velm::App& app, const velm::Entity<UpdateStore>& store, bool acknowledge) {
    app.update(store, [&](UpdateStore& s, auto& cx) { s.check_for_update(acknowledge, cx); });
  }

  // Declaration order matters: members are constructed from top to bottom, the certificates are
  // created in dir_.path and the server takes pki_. Destruction runs the other way, so the server
  // goes first and the directory last.
  TestDir dir_;
  test_pki::TestPki pki_;
  ContractServer server_;
};

TEST_F(UpdateStoreCheck, OneCheckRunsAndItsResultBecomesTheStatus) {
  server_.set_body("/api/desktop/releases/latest", contract("0.20.0"));
  velm::TestApp t;
  gm_log::Capture capture;
  auto store = make_store(t.app);
  int notified = 0;
  auto subscription = t.app.observe(store, [&](velm::App&) { ++notified; });

  check(t.app, store, false);
  // The dispatcher has not run yet, so Checking, the held task and the first notification all come
  // from the call itself.
  EXPECT_TRUE(std::holds_alternative<status::Checking>(t.app.read(store).status));
  EXPECT_TRUE(t.app.read(store).check_task.has_value());
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(capture.find("Started update discovery check",
                           {{"operation", "update_discovery_check"},
                            {"target_triple", kTargetTriple},
                            {"contract_url", server_.url("/api/desktop/releases/latest")}}));
  // Checking is set directly: no status event.
  EXPECT_EQ(capture.count("Update discovery check still running"), 0u);

  // A second request while one runs changes nothing and logs nothing.
  capture.clear();
  check(t.app, store, false);
  // The capture was emptied just before the second request, so the first check's start event
  // cannot hide or cause a failure here.
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(notified, 1);

  t.dispatcher->run_until_parked();
  const auto& s = t.app.read(store);
  // An ASSERT, because std::get on the next line throws if the status holds another alternative.
  ASSERT_TRUE(std::holds_alternative<status::Available>(s.status));
  EXPECT_EQ(std::get<status::Available>(s.status).update.version, "0.20.0");
  EXPECT_FALSE(s.check_task.has_value());
  // One notification for Checking and one for the result; the ignored request added none.
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_EQ(capture.count("Desktop update available"), 1u);

  // Available is not final for a check, but a result is only ever replaced by a new check.
  check(t.app, store, false);
  t.dispatcher->run_until_parked();
  EXPECT_EQ(server_.requests(), 2);
}

TEST_F(UpdateStoreCheck, NoCheckStartsWhileAnInstallIsHeld) {
  velm::TestApp t;
  gm_log::Capture capture;
  auto store = make_store(t.app);
  // The fields are written directly rather than through set_status, so no status event is logged
  // and the capture can be expected to stay empty. The task's body ends at once; what matters is
  // that the store holds the task when the check is asked for.
  t.app.update(store, [](UpdateStore& s, velm::Context<UpdateStore>& cx) {
    s.status = status::Downloading{release()};
    s.install_task = cx.app().spawn([]() -> velm::Future<void> { co_return; });
  });
  check(t.app, store, false);
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(std::holds_alternative<status::Downloading>(t.app.read(store).status));
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(UpdateStoreCheck, AResultForAReleasedStoreIsDroppedSilently) {
  server_.set_body("/api/desktop/releases/latest", contract("0.20.0"));
  velm::TestApp t;
  gm_log::Capture capture;
  {
    // The block drops the test's only handle while the check is started but not yet run, so its
    // result arrives after the store was released. A valid contract is being served, so a result
    // that was not dropped would show up as an event.
    auto store = make_store(t.app);
    check(t.app, store, false);
  }
  t.dispatcher->run_until_parked();
  EXPECT_EQ(capture.count("Desktop update available"), 0u);
  EXPECT_EQ(capture.count("Desktop update discovery failed"), 0u);
}

TEST_F(UpdateStoreCheck, AFailedCheckIsDiscoveryFailedWithItsKind) {
  // No contract at that path: the server answers 404.
  velm::TestApp t;
  gm_log::Capture capture;
  auto store = make_store(t.app);
  check(t.app, store, false);
  t.dispatcher->run_until_parked();
  const auto& s = t.app.read(store);
  ASSERT_TRUE(std::holds_alternative<status::DiscoveryFailed>(s.status));
  // status_text is given the store here, while the table test above gives it a bare status.
  EXPECT_EQ(status_text(s).text, "Update check unavailable.");
  auto event = capture.find("Desktop update discovery failed", {{"error_kind", "network"}});
  // The event is dereferenced next, so a missing one has to end the test here.
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, gm_log::Level::Warn);
}

}  // namespace
}  // namespace glimmary::update
