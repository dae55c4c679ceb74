// The feedback store's phases over a gRPC server of the test's own on 127.0.0.1: the allowance
// check, the submission with its refusals and the rolling limit, and the results that arrive
// after a newer operation started.

#include "feedback/store.hpp"

#include "account_fixture.hpp"
#include "support/grpc_loopback.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <fmt/format.h>
#include <glimmary/v1/glimmary.grpc.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace glimmary::feedback::store {
namespace {

using namespace std::chrono_literals;
namespace fb = server::feedback;
namespace fs = std::filesystem;
namespace v1 = glimmary::v1;
using account::auth_session::SessionValidationOutcome;
using account::auth_session::ValidationReason;

// Runs the feedback store without any dialog against a service whose answers each test sets
// beforehand. The fixture joins a real server client, an account store and the feedback store, and
// ready() signs in and completes a first check. An accepted check or submission changes the phase
// at once, while its result lands only when the dispatcher runs, so a test can start something
// newer in between. Log events and the service's call records show what was skipped, refused or
// really sent.
class FeedbackService final : public v1::GlimmaryService::Service {
 public:
  grpc::Status GetFeedbackAvailability(grpc::ServerContext*,
                                       const v1::GetFeedbackAvailabilityRequest*,
                                       v1::GetFeedbackAvailabilityResponse* response) override {
    std::lock_guard lock(mutex);
    // Counted for failing answers too, so a test can see a check that the store started by itself.
    ++availability_calls;
    response->mutable_availability()->set_can_submit(can_submit);
    response->mutable_availability()->set_remaining_24h(remaining);
    if (retry_after) response->mutable_availability()->set_retry_after(*retry_after);
    // With a status other than OK the client gets only the status, so the fields filled in above
    // do not matter then.
    return availability_status;
  }
  grpc::Status SubmitFeedback(grpc::ServerContext*, const v1::SubmitFeedbackRequest* request,
                              v1::SubmitFeedbackResponse* response) override {
    std::lock_guard lock(mutex);
    // Copies the request, which is valid only during the call. It is recorded before the status is
    // looked at, so a submission refused by the service counts as received.
    submissions.push_back(*request);
    response->set_id("fb-7");
    response->mutable_availability()->set_can_submit(true);
    response->mutable_availability()->set_remaining_24h(1);
    grpc::Status status = submit_status;
    if (!status.ok()) {
      // After a refusal the allowance is used up.
      can_submit = false;
      remaining = 0;
      // Together with the two values above, this is what the next check reports. It happens for
      // any status that is not OK, so a test that wants to submit again must first set can_submit
      // back to true.
      retry_after = "2026-12-22T08:00:00Z";
    }
    return status;
  }

  std::mutex mutex;
  bool can_submit = true;
  std::uint32_t remaining = 3;
  std::optional<std::string> retry_after;
  grpc::Status availability_status = grpc::Status::OK;
  grpc::Status submit_status = grpc::Status::OK;
  int availability_calls = 0;
  std::vector<v1::SubmitFeedbackRequest> submissions;
};

using LoopbackServer = test_support::GrpcLoopbackServer<FeedbackService>;

class FeedbackStoreTest : public ::testing::Test {
 protected:
  // make_client() runs inside this initialiser list and reads the server's port. That works
  // because members are initialised in the order of their declaration, with the server ahead of
  // the stores; keep that order when adding members.
  FeedbackStoreTest()
      : server_store(t.app.create(server::store::ServerStore(make_client()))),
        account(t.app.create(account::store::AccountStore(
            {account::auth_session::CredentialStoreSettings::Kind::Mock, "glimmary-test", {}},
            account::store::server_link(server_store)))),
        store(t.app.create(FeedbackStore(server_store, account))) {}

  server::client::ServerClient make_client() {
    auto client = server::client::ServerClient::make(
        server::config::ServerConfig::make(fmt::format("http://127.0.0.1:{}", server.port),
                                           server::config::EndpointSource::DebugLocal),
        {});
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  // The account holds a validated session, as after the saved-session check.
  void sign_in() {
    t.app.update(account, [](account::store::AccountStore& s, auto& cx) {
      // Starting creates the id that the finish below has to name, so the order matters.
      s.start_session_validation(ValidationReason::Startup, cx);
      s.finish_session_validation(
          *s.active_check_id(), ValidationReason::Startup,
          {SessionValidationOutcome::Validated{"tok-1", {"u1", "Ada", "ada@example.com"}}}, cx);
    });
    t.dispatcher->run_until_parked();
  }
  // Leaves the dispatcher alone, so the caller can look at the Checking phase or start another
  // operation before the answer lands.
  void check() {
    t.app.update(store, [](FeedbackStore& s, auto& cx) { s.check_availability(cx); });
  }
  // The submission is moved into the store, which works through a reference capture because
  // update() runs the lambda before it returns. System information is left out unless asked for.
  void submit(FeedbackSubmission submission, bool system_info = false) {
    t.app.update(store, [&](FeedbackStore& s, auto& cx) {
      s.submit(std::move(submission), system_info, cx);
    });
  }
  // Sets up an open Ready phase with the allowance the service holds at this moment, so a test
  // changes the service's fields before calling it. The assertion ends only this helper when it
  // fails.
  void ready() {
    sign_in();
    check();
    t.dispatcher->run_until_parked();
    ASSERT_TRUE(phase().is<FeedbackPhase::Ready>()) << phase().name();
  }
  const FeedbackPhase& phase() { return t.app.read(store).phase(); }
  // The store's own events (the server client logs some of the same messages).
  std::size_t store_events(std::string_view message) {
    std::size_t n = 0;
    // Adds 1 for each event that matches both the store's log target and the message.
    for (const auto& e : logs.events()) n += e.target == kTarget && e.message == message;
    return n;
  }
  std::size_t submissions() {
    std::lock_guard lock(server.service.mutex);
    return server.service.submissions.size();
  }

  // Declared first, so it is in place before the account store is created and is destroyed after
  // it.
  account_test::FreshKeyring keyring;
  LoopbackServer server;
  velm::TestApp t;
  velm::Entity<server::store::ServerStore> server_store;
  velm::Entity<account::store::AccountStore> account;
  velm::Entity<FeedbackStore> store;
  gm_log::Capture logs;
};

// Only the size matters to the tests: the content is a run of the letter x, not an image. A size
// of 0 gives an empty file.
fs::path write_file(const fs::path& dir, const char* name, std::size_t size) {
  fs::create_directories(dir);
  const fs::path path = dir / name;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // when its path is returned.
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  return path;
}

fb::AttachmentIncluded attachment(std::optional<fs::path> screenshot) {
  fb::AttachmentIncluded included;
  included.last_lookup.term = "run";
  included.last_lookup.source_language = "en";
  included.last_lookup.target_language = "ja";
  included.timings = {{"OCR finished", 12}};
  included.screenshot_path = std::move(screenshot);
  return included;
}

TEST_F(FeedbackStoreTest, CheckingWithoutASessionGoesIdleSilently) {
  check();
  EXPECT_TRUE(phase().is<FeedbackPhase::Idle>());
  // The id goes up even though no request is made, so an answer to an earlier check would no
  // longer match.
  EXPECT_EQ(t.app.read(store).check_id(), 1u);
  t.dispatcher->run_until_parked();
  // Going idle must leave no event under the store's own target; events of other parts are
  // allowed.
  for (const auto& e : logs.events()) EXPECT_NE(e.target, kTarget) << e.message;
  EXPECT_EQ(server.service.availability_calls, 0);
}

TEST_F(FeedbackStoreTest, TheCheckEndsReadyWithTheAllowanceOrFailedWithTheUserText) {
  server.service.retry_after = "2026-12-22T08:00:00Z";
  ready();
  const auto* r = phase().get<FeedbackPhase::Ready>();
  EXPECT_EQ(r->availability, (FeedbackAvailability{true, 3, "2026-12-22T08:00:00Z"}));
  EXPECT_FALSE(r->attachment_error);
  EXPECT_FALSE(t.app.read(store).has_task());
  EXPECT_TRUE(logs.find("Started feedback availability check",
                        {{"operation", "feedback_availability_check"},
                         {"user_event", "Checking feedback availability."}}));
  EXPECT_TRUE(logs.find("Feedback availability ready", {{"can_submit", "true"}}));

  // The text "no" from the server must not reach the user: the store reports its own wording for a
  // rejected session.
  server.service.availability_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no");
  check();
  // A new check leaves the Ready phase at once, so the old allowance is not on offer while the
  // answer is awaited.
  EXPECT_TRUE(phase().is<FeedbackPhase::Checking>());
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(phase().is<FeedbackPhase::Failed>()) << phase().name();
  EXPECT_EQ(phase().get<FeedbackPhase::Failed>()->text,
            "Glimmary account session is not accepted by the API.");
  EXPECT_TRUE(logs.find(
      "Feedback availability check failed",
      {{"error", "Glimmary account session is not accepted by the API."},
       {"user_event",
        "Could not open feedback: Glimmary account session is not accepted by the API."}}));
}

TEST_F(FeedbackStoreTest, SubmitsAreSkippedWithoutASessionOrOutsideAnOpenReadyPhase) {
  submit({"hello"});
  EXPECT_TRUE(logs.find("Feedback submit skipped without a session",
                        {{"operation", "feedback_submit"}, {"reason", "no_session"}}));
  // Here the phase is Ready but the allowance is closed. The submission is skipped as it would be
  // in another phase, and the log therefore names the phase "ready".
  server.service.can_submit = false;
  server.service.remaining = 0;
  ready();
  const std::uint64_t id = t.app.read(store).check_id();
  submit({"hello"});
  EXPECT_TRUE(logs.find("Feedback submit skipped outside the ready phase", {{"phase", "ready"}}));
  EXPECT_TRUE(phase().is<FeedbackPhase::Ready>());
  // An unchanged id shows that a skipped submission does not count as an operation and would not
  // invalidate a running one.
  EXPECT_EQ(t.app.read(store).check_id(), id);
  t.dispatcher->run_until_parked();
  EXPECT_EQ(submissions(), 0u);
}

TEST_F(FeedbackStoreTest, ASentSubmissionCarriesTheDetailsAndStaysSent) {
  ready();
  // The process id in the name keeps test runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / fmt::format("gm-feedback-{}", ::getpid());
  fb::AttachmentIncluded included = attachment(write_file(dir, "shot.png", 64));
  submit({"It works", included}, true);
  EXPECT_TRUE(phase().is<FeedbackPhase::Submitting>());
  EXPECT_TRUE(logs.find("Started feedback submit", {{"user_event", "Sending feedback."}}));
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(phase().is<FeedbackPhase::Sent>()) << phase().name();
  EXPECT_TRUE(
      logs.find("Feedback sent", {{"feedback_id", "fb-7"}, {"user_event", "Feedback sent."}}));
  ASSERT_EQ(submissions(), 1u);
  const auto& sent = server.service.submissions.front();
  EXPECT_EQ(sent.message(), "It works");
  EXPECT_EQ(sent.system_info().app_version(), "0.19.3");
  // These expected values hold for a Linux build on x86_64 only, and the version above has to be
  // changed along with the app's.
  EXPECT_EQ(sent.system_info().platform(), "linux");
  EXPECT_EQ(sent.system_info().architecture(), "x86_64");
  // An unknown system version is left unset, not sent as an empty text.
  EXPECT_FALSE(sent.system_info().has_os_version());
  EXPECT_EQ(sent.last_lookup().term(), "run");
  // The 64 bytes of the file itself are sent, not its path.
  EXPECT_EQ(sent.screenshot().size(), 64u);
  ASSERT_EQ(sent.timings_size(), 1);

  // Sent accepts no further submission; a new check has to lead back to Ready first.
  submit({"again"});
  EXPECT_TRUE(logs.find("Feedback submit skipped outside the ready phase", {{"phase", "sent"}}));
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(phase().is<FeedbackPhase::Sent>());
  EXPECT_EQ(submissions(), 1u);
  fs::remove_all(dir);
}

TEST_F(FeedbackStoreTest, ARefusedAttachmentReturnsToReadyWithTheSameAllowance) {
  // Set so that the comparison below covers every field of the allowance that has to survive the
  // refusal.
  server.service.retry_after = "2026-12-22T08:00:00Z";
  ready();
  const fs::path dir = fs::temp_directory_path() / fmt::format("gm-feedback-e-{}", ::getpid());
  // One attachment fails when its file turns out to be empty, the other already carries its
  // reason. Both must end with the text shown to the user.
  const std::vector<std::pair<fb::FeedbackAttachment, std::string>> refusals = {
      {attachment(write_file(dir, "empty.png", 0)),
       "Full screenshot is empty. Uncheck the attachment to send."},
      {fb::AttachmentUnavailable{"Last lookup is unavailable. Uncheck the attachment to send."},
       "Last lookup is unavailable. Uncheck the attachment to send."},
  };
  for (const auto& [attached, text] : refusals) {
    SCOPED_TRACE(text);
    // The second round needs no new check, because the first refusal has led back to Ready.
    submit({"hi", attached});
    t.dispatcher->run_until_parked();
    const auto* r = phase().get<FeedbackPhase::Ready>();
    ASSERT_NE(r, nullptr) << phase().name();
    EXPECT_EQ(r->availability, (FeedbackAvailability{true, 3, "2026-12-22T08:00:00Z"}));
    EXPECT_EQ(r->attachment_error, text);
    EXPECT_TRUE(logs.find("Feedback submit failed",
                          {{"error", text}, {"user_event", "Feedback failed: " + text}}));
  }
  // Both refusals happened before anything was sent, so they used up none of the allowance.
  EXPECT_EQ(submissions(), 0u);
  submit({"without it"});
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(phase().is<FeedbackPhase::Sent>()) << phase().name();
  EXPECT_EQ(submissions(), 1u);
  fs::remove_all(dir);
}

TEST_F(FeedbackStoreTest, TheRollingLimitChecksAgainAndOtherErrorsFail) {
  ready();
  // This status alone is taken as the rolling limit. The service closes its allowance when it
  // returns it, so the check that follows reports 0 remaining and a retry time.
  server.service.submit_status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "limit");
  submit({"one too many"});
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(logs.find("Feedback submit denied by the rolling limit",
                        {{"user_event", "Feedback limit reached."}}));
  EXPECT_EQ(store_events("Feedback submit failed"), 0u);
  const auto* r = phase().get<FeedbackPhase::Ready>();
  ASSERT_NE(r, nullptr) << phase().name();
  EXPECT_EQ(r->availability, (FeedbackAvailability{false, 0, "2026-12-22T08:00:00Z"}));
  // One call came from ready() and the second from the store itself after the denial.
  EXPECT_EQ(server.service.availability_calls, 2);

  // The denial closed the allowance, and a submission would be skipped unless it is opened again.
  // The remaining count stays at 0, which shows that can_submit alone decides.
  server.service.can_submit = true;
  server.service.submit_status = grpc::Status(grpc::StatusCode::INTERNAL, "boom");
  check();
  t.dispatcher->run_until_parked();
  submit({"broken"});
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(phase().is<FeedbackPhase::Failed>()) << phase().name();
  EXPECT_EQ(phase().get<FeedbackPhase::Failed>()->text, "Could not load Glimmary account status.");
  EXPECT_TRUE(
      logs.find("Feedback submit failed", {{"error", "Could not load Glimmary account status."}}));
}

TEST_F(FeedbackStoreTest, ResultsOfSupersededOperationsAreDropped) {
  ready();
  {
    SCOPED_TRACE("a reset during the submission");
    submit({"closing"});
    // The reset comes before the dispatcher has delivered the result, as when a dialog is closed
    // while sending. The store drops its task and stays idle, and success is not logged.
    t.app.update(store, [](FeedbackStore& s, auto& cx) { s.reset(cx); });
    EXPECT_TRUE(phase().is<FeedbackPhase::Idle>());
    EXPECT_FALSE(t.app.read(store).has_task());
    t.dispatcher->run_until_parked();
    EXPECT_TRUE(phase().is<FeedbackPhase::Idle>());
    EXPECT_EQ(logs.count("Feedback sent"), 0u);
  }
  {
    SCOPED_TRACE("a check started during the submission");
    // The reset left the store idle, so a check is needed before it accepts a submission again.
    check();
    t.dispatcher->run_until_parked();
    submit({"superseded"});
    // A check is accepted even while a submission is under way and replaces it: the phase ends
    // with the check's answer, not with Sent.
    check();
    t.dispatcher->run_until_parked();
    EXPECT_TRUE(phase().is<FeedbackPhase::Ready>()) << phase().name();
    EXPECT_EQ(logs.count("Feedback sent"), 0u);
  }
  {
    SCOPED_TRACE("an availability answer after a newer check");
    // Kept from before the new check, which moves the id on. Handing in a result under this id
    // imitates an answer that arrives late.
    const std::uint64_t old_id = t.app.read(store).check_id();
    check();
    t.app.update(store, [&](FeedbackStore& s, auto& cx) {
      // The late answer denies sending while the service still allows it, so the final check can
      // tell which of the two was taken.
      s.finish_availability_check(old_id, FeedbackAvailability{false, 0, {}}, cx);
    });
    EXPECT_TRUE(phase().is<FeedbackPhase::Checking>());
    t.dispatcher->run_until_parked();
    EXPECT_TRUE(phase().get<FeedbackPhase::Ready>()->availability.can_submit);
  }
}

}  // namespace
}  // namespace glimmary::feedback::store
