// The feedback calls against a gRPC server of the test's own on 127.0.0.1: the allowance check
// with its retries (on velm's fake clock) and the submission with its screenshot attachment.

#include "server/client.hpp"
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
#include <thread>

namespace glimmary::server::error {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the error type's own
// namespace. It prints the debug form because the display form of a grpc error leaves the message
// out, and two unequal errors could then look the same in a failure report.
void PrintTo(const ServerClientError& error, std::ostream* out) {
  *out << error.debug();
}
}  // namespace glimmary::server::error

namespace glimmary::server::client {
namespace {

using namespace std::chrono_literals;
using config::EndpointSource;
using config::ServerConfig;
using error::GrpcCode;
using error::ServerClientError;
namespace fb = feedback;
namespace v1 = glimmary::v1;

// Answers both feedback calls through handlers that a test assigns before it makes a call, and
// records what arrived. gRPC runs the methods on threads of its own, so they take the mutex to
// change the counter and the list.
class FeedbackService final : public v1::GlimmaryService::Service {
 public:
  grpc::Status GetFeedbackAvailability(grpc::ServerContext* context,
                                       const v1::GetFeedbackAvailabilityRequest*,
                                       v1::GetFeedbackAvailabilityResponse* response) override {
    // The number is copied out under the lock, so that each call hands its own number to the
    // handler. The handler then runs without the lock, and one that waits for a long time does not
    // block other calls.
    int call = 0;
    {
      std::lock_guard lock(mutex);
      call = ++availability_calls;
    }
    // Without a handler the call succeeds with an empty reply, which has no availability in it.
    return availability ? availability(*context, *response, call) : grpc::Status::OK;
  }
  grpc::Status SubmitFeedback(grpc::ServerContext*, const v1::SubmitFeedbackRequest* request,
                              v1::SubmitFeedbackResponse* response) override {
    {
      std::lock_guard lock(mutex);
      // The request is copied because it belongs to gRPC and ends with the call. It is recorded
      // before the handler runs, so a submission that is answered with an error still counts as
      // received.
      submissions.push_back(*request);
    }
    return submit ? submit(*response) : grpc::Status::OK;
  }

  // The last argument is the number of the call, counted from 1, which lets a handler refuse the
  // first attempt and answer the second.
  std::function<grpc::Status(grpc::ServerContext&, v1::GetFeedbackAvailabilityResponse&, int)>
      availability;
  std::function<grpc::Status(v1::SubmitFeedbackResponse&)> submit;
  std::mutex mutex;
  int availability_calls = 0;
  std::vector<v1::SubmitFeedbackRequest> submissions;
};

using LoopbackServer = test_support::GrpcLoopbackServer<FeedbackService>;

// Makes a sleep that blocks its thread until the test has advanced the fake clock by the delay.
// The caller has to be on another thread than the one that drives the dispatcher, or the clock
// could not move while the sleep waits for it.
Sleep fake_clock_sleep(velm::TestDispatcher& dispatcher) {
  return [&dispatcher](velm::Duration delay, const velm::CancellationToken& cancel) {
    // One token serves as the wake-up signal for both ways out: the timer cancels it when the
    // delay is over, and the caller's cancellation cancels it early. The lambdas hold copies, so a
    // timer that fires after an early return still has a token to signal.
    velm::CancellationToken woken;
    auto registration = cancel.on_cancel([woken] { woken.cancel(); });
    // The timer is set up from a task on the dispatcher and not from the sleeping thread. The
    // delay therefore starts counting when the dispatcher runs that task, which is why the test
    // lets it park before it advances the clock.
    dispatcher.post([&dispatcher, delay, woken] {
      (void)dispatcher.post_after(delay, [woken] { woken.cancel(); });
    });
    woken.wait_blocking();
    // True means the delay ran out and false that the caller cancelled. If both happened, the
    // cancellation wins.
    return !cancel.is_cancelled();
  };
}

// The source is fixed to DebugLocal, which the log events report as "debug-local". Options that a
// test does not name keep their defaults. EXPECT is used because ASSERT cannot stand in a function
// that returns a value.
ServerClient make_client(const std::string& endpoint, ClientOptions options = {}) {
  auto client = ServerClient::make(ServerConfig::make(endpoint, EndpointSource::DebugLocal),
                                   std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

void set_availability(v1::FeedbackAvailability& a, bool can, std::uint32_t remaining) {
  a.set_can_submit(can);
  a.set_remaining_24h(remaining);
}

// Follows the attempts on the fake clock: the first at 0 ms, the second after 100 ms, and the
// third 200 ms later, at 300 ms. The third failure ends the call without another wait.
TEST(FeedbackAvailabilityCall, RetriesOnTheClockAndLogsTheOutcome) {
  LoopbackServer server;
  server.service.availability = [](auto&, v1::GetFeedbackAvailabilityResponse&, int) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
  };
  velm::TestApp t;
  // The sleep holds a reference to the dispatcher, so the app has to be declared before the client
  // and outlive it.
  auto client = make_client(server.endpoint(), {.sleep = fake_clock_sleep(*t.dispatcher)});
  gm_log::Capture logs;
  std::optional<std::expected<fb::FeedbackAvailability, ServerClientError>> outcome;
  // The call blocks until its last attempt, so it runs on a background thread while this thread
  // moves the clock. It writes to outcome by reference, and outcome is read only after the clock
  // has been advanced far enough for the call to end.
  auto task = t.app.blocking_spawn([&] { outcome = client.get_feedback_availability("tok"); });
  t.dispatcher->run_until_parked();
  EXPECT_EQ(server.service.availability_calls, 1);
  t.dispatcher->advance_clock(100ms);
  EXPECT_EQ(server.service.availability_calls, 2);
  // One millisecond short of the second delay there must be no new attempt. The next step of 1 ms
  // completes the 200 ms and brings the third call, which pins the delay exactly.
  t.dispatcher->advance_clock(199ms);
  EXPECT_EQ(server.service.availability_calls, 2);
  t.dispatcher->advance_clock(1ms);
  // The optional stays empty while the call is still waiting, so this tells a call that has not
  // returned from one that returned an error.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(server.service.availability_calls, 3);
  ASSERT_FALSE(outcome->has_value());
  // The last attempt's error, with no counts.
  EXPECT_EQ(outcome->error(), ServerClientError::from_status(GrpcCode::Unavailable, "down",
                                                             "get_feedback_availability"));
  // Gathers each retry as its number and delay, such as "1/100". Comparing the whole list also
  // catches a retry too many or one in the wrong order.
  std::vector<std::string> retries;
  for (const auto& e : logs.events()) {
    if (e.message == "Retrying feedback availability fetch") {
      EXPECT_EQ(e.text("error"), "grpc get_feedback_availability Unavailable");
      retries.push_back(*e.text("retry_count") + "/" + *e.text("delay_ms"));
    }
  }
  EXPECT_EQ(retries, (std::vector<std::string>{"1/100", "2/200"}));
  ASSERT_TRUE(logs.find(
      "Fetching feedback availability",
      {{"operation", "server_feedback_availability"}, {"endpoint_source", "debug-local"}}));
  auto failed = logs.find("Feedback availability fetch failed",
                          {{"error", "grpc get_feedback_availability Unavailable"}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, gm_log::Level::Warn);
  // Only the presence of the elapsed time is checked, since the test does not fix its value.
  EXPECT_TRUE(failed->field("elapsed_ms"));
}

// Each case gives the server's answer, the result the caller sees and the number of calls that
// reached the server. That number is what tells an error that is retried from one that is not.
TEST(FeedbackAvailabilityCall, AnswersAndFailures) {
  using Handler =
      std::function<grpc::Status(grpc::ServerContext&, v1::GetFeedbackAvailabilityResponse&, int)>;
  struct Case {
    std::string name;
    Handler handler;
    std::string token;
    std::expected<fb::FeedbackAvailability, ServerClientError> expected;
    // 0 means the client refused before sending. The token with a line feed cannot be a metadata
    // value, so its case needs no handler.
    int calls;
  };
  const std::vector<Case> cases = {
      {"unavailable once, then an answer",
       [](auto&, v1::GetFeedbackAvailabilityResponse& r, int call) {
         // Unavailable is retryable, so the second call gets the answer and the count is 2. The
         // answer sets retry_after to an empty text, which has to arrive as a present empty value
         // and not as an absent one.
         if (call == 1) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "");
         set_availability(*r.mutable_availability(), true, 4);
         r.mutable_availability()->set_retry_after("");
         return grpc::Status::OK;
       },
       "tok", fb::FeedbackAvailability{true, 4, ""}, 2},
      {"permission denied is asked once",
       [](auto&, auto&, int) { return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"); },
       "tok",
       std::unexpected(ServerClientError::from_status(GrpcCode::PermissionDenied, "no",
                                                      "get_feedback_availability")),
       1},
      {"unauthenticated is asked once",
       [](auto&, auto&, int) { return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, ""); }, "tok",
       std::unexpected(ServerClientError::from_status(GrpcCode::Unauthenticated, "",
                                                      "get_feedback_availability")),
       1},
      {"an answer without availability", [](auto&, auto&, int) { return grpc::Status::OK; }, "tok",
       std::unexpected(ServerClientError::contract("feedback response is missing availability")),
       1},
      {"a token with a line feed", nullptr, "a\nb",
       std::unexpected(ServerClientError::contract("failed to parse metadata value")), 0},
      {"no answer within the request time-out",
       [](grpc::ServerContext& context, auto&, int) {
         while (!context.IsCancelled()) std::this_thread::sleep_for(5ms);
         // The handler ends once the client has given up, and its status arrives too late to
         // matter. The caller sees the client's own time-out, reported as Cancelled with "Timeout
         // expired". That code is not retryable, so there is one call.
         return grpc::Status::CANCELLED;
       },
       "tok",
       std::unexpected(ServerClientError::from_status(GrpcCode::Cancelled, "Timeout expired",
                                                      "get_feedback_availability")),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case starts the call count at 0.
    LoopbackServer server;
    server.service.availability = c.handler;
    gm_log::Capture logs;
    // The 300 ms limit keeps the time-out case short. The sleep returns at once and reports a
    // completed delay, so the retry case needs no fake clock.
    auto client =
        make_client(server.endpoint(),
                    {.request_timeout = 300ms,
                     .sleep = [](velm::Duration, const velm::CancellationToken&) { return true; }});
    auto result = client.get_feedback_availability(c.token);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(server.service.availability_calls, c.calls);
    // Only the first case succeeds, and it answers with 4 left. Another successful case with other
    // numbers would need its own values here.
    if (result) {
      EXPECT_TRUE(logs.find("Fetched feedback availability",
                            {{"can_submit", "true"}, {"remaining_24h", "4"}}));
    }
  }
}

// ---- Submission ----

struct TempDir {
  // The process id keeps test programs that run side by side apart, and the counter does the same
  // for several folders within one process.
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           fmt::format("glimmary-feedback-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path file(const std::string& name, std::size_t size) const {
    auto p = path / name;
    // The stream is a temporary and closes at the end of the statement, so the file has its full
    // size before the path is returned. The bytes are not an image: the cases here depend on the
    // size alone.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  std::filesystem::path path;
  static inline int counter = 0;
};

// Builds a submission whose lookup and timings are always filled in, so that only the screenshot
// differs between cases. The empty result text and the empty second timing are deliberate: both
// have to survive the way to the server. No path stands for a lookup whose screenshot is missing.
fb::FeedbackSubmission with_screenshot(std::optional<std::filesystem::path> path) {
  fb::AttachmentIncluded included;
  included.last_lookup.term = "run";
  included.last_lookup.result_text = "";
  included.last_lookup.captured_at = "2026-12-21T19:00:00Z";
  included.timings = {{"OCR finished", 12}, {"", 0}};
  included.screenshot_path = std::move(path);
  return {"hi", std::nullopt, included};
}

// One server and client serve both blocks, so each block looks at the latest recorded submission.
TEST(SubmitFeedbackCall, SendsOnceAndReportsTheOutcome) {
  LoopbackServer server;
  server.service.submit = [](v1::SubmitFeedbackResponse& r) {
    r.set_id("fb-1");
    set_availability(*r.mutable_availability(), true, 2);
    return grpc::Status::OK;
  };
  auto client = make_client(server.endpoint());
  {
    SCOPED_TRACE("the message alone");
    gm_log::Capture logs;
    auto outcome = client.submit_feedback(
        "tok",
        {"h\u00e9\u00e9\u00e9", std::nullopt, fb::AttachmentNotRequested{}});  // 4 scalars, 7 bytes
    ASSERT_TRUE(std::holds_alternative<fb::Submitted>(outcome));
    EXPECT_EQ(std::get<fb::Submitted>(outcome).id, "fb-1");
    EXPECT_EQ(std::get<fb::Submitted>(outcome).availability,
              (fb::FeedbackAvailability{true, 2, {}}));
    const auto& sent = server.service.submissions.back();
    // Comparing the whole serialised request shows that nothing else was sent: the tag, the length
    // 7 and the text are all there is. The absent system info and the attachment that was not
    // asked for leave no bytes.
    EXPECT_EQ(sent.SerializeAsString(), std::string("\x0a\x07h\xc3\xa9\xc3\xa9\xc3\xa9"));
    EXPECT_TRUE(logs.find("Submitting feedback", {{"operation", "server_feedback_submit"},
                                                  {"message_chars", "4"},
                                                  {"has_system_info", "false"},
                                                  {"has_last_lookup", "false"},
                                                  {"screenshot_bytes", "0"},
                                                  {"timing_count", "0"}}));
    EXPECT_TRUE(logs.find("Feedback submitted", {{"feedback_id", "fb-1"}, {"remaining_24h", "2"}}));
  }
  {
    SCOPED_TRACE("a screenshot of exactly 3 MiB is sent with its lookup");
    TempDir dir;
    // The limit is inclusive. This file has exactly the permitted size, and one byte more is
    // refused in the next test.
    auto outcome =
        client.submit_feedback("tok", with_screenshot(dir.file("full.png", fb::kScreenshotLimit)));
    ASSERT_TRUE(std::holds_alternative<fb::Submitted>(outcome));
    const auto& sent = server.service.submissions.back();
    EXPECT_EQ(sent.screenshot().size(), fb::kScreenshotLimit);
    EXPECT_EQ(sent.last_lookup().term(), "run");
    EXPECT_TRUE(sent.last_lookup().has_result_text());  // present though empty
    EXPECT_FALSE(sent.last_lookup().has_ai_trace_id());
    ASSERT_EQ(sent.timings_size(), 2);
    // A timing with an empty label and 0 has no bytes of its own but still counts as an entry,
    // which is why the size above is 2.
    EXPECT_EQ(sent.timings(1).ByteSizeLong(), 0u);
  }
}

// An attachment that cannot be sent whole stops the submission on the client and gives the user a
// text, in place of sending the message without it.
TEST(SubmitFeedbackCall, AttachmentsThatAreRefusedSendNothing) {
  LoopbackServer server;
  auto client = make_client(server.endpoint());
  // The folder has to live until the loop is over, because the files are read when the submission
  // is made and not when the table is built.
  TempDir dir;
  struct Case {
    std::string name;
    fb::FeedbackSubmission submission;
    std::string text;
  };
  // The first text comes from whoever built the submission and is passed on unchanged. The others
  // are chosen from the state of the file: no path, too large, empty or unreadable.
  const std::vector<Case> cases = {
      {"the builder's text",
       {"hi", std::nullopt, fb::AttachmentUnavailable{"Last lookup is gone."}},
       "Last lookup is gone."},
      {"no screenshot path", with_screenshot(std::nullopt),
       "Full screenshot is unavailable. Uncheck the attachment to send."},
      {"one byte over 3 MiB", with_screenshot(dir.file("big.png", fb::kScreenshotLimit + 1)),
       "Full screenshot exceeds 3 MiB. Uncheck the attachment to send."},
      {"an empty file", with_screenshot(dir.file("empty.png", 0)),
       "Full screenshot is empty. Uncheck the attachment to send."},
      {"a missing file", with_screenshot(dir.path / "missing.png"),
       "Could not read the full screenshot. Uncheck the attachment to send."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gm_log::Capture logs;
    auto outcome = client.submit_feedback("tok", c.submission);
    ASSERT_TRUE(std::holds_alternative<fb::AttachmentRejected>(outcome));
    EXPECT_EQ(std::get<fb::AttachmentRejected>(outcome).text, c.text);
    // The refusal comes before the start of a submission is logged, so the log does not show a
    // submission that never began.
    EXPECT_EQ(logs.count("Submitting feedback"), 0u);
    // Only a file that cannot be read is logged as such; a wrong size is not a read failure. The
    // case is picked by its name, so renaming it means changing this line too.
    EXPECT_EQ(logs.count("Feedback screenshot could not be read"),
              c.name == "a missing file" ? 1u : 0u);
  }
  // Checked after the loop, so it covers all the cases at once.
  EXPECT_TRUE(server.service.submissions.empty());
}

// Unavailable leads to a retry for the availability call but not here. Sending again after the
// server had already taken the message would submit it a second time.
TEST(SubmitFeedbackCall, FailuresAreNotRetried) {
  LoopbackServer server;
  auto client = make_client(server.endpoint());
  struct Case {
    std::string name;
    std::function<grpc::Status(v1::SubmitFeedbackResponse&)> handler;
    ServerClientError expected;
  };
  const std::vector<Case> cases = {
      {"unavailable", [](auto&) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"); },
       ServerClientError::from_status(GrpcCode::Unavailable, "down", "submit_feedback")},
      {"no availability",
       [](v1::SubmitFeedbackResponse& r) {
         // The id does not save the reply: without availability the answer breaks the contract,
         // and the caller gets a failure without the id.
         r.set_id("ignored");
         return grpc::Status::OK;
       },
       ServerClientError::contract("feedback response is missing availability")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.service.submit = c.handler;
    // Cleared for each case, so that the count of 1 below means one request for this case alone.
    server.service.submissions.clear();
    gm_log::Capture logs;
    auto outcome =
        client.submit_feedback("tok", {"hi", std::nullopt, fb::AttachmentNotRequested{}});
    ASSERT_TRUE(std::holds_alternative<fb::Failed>(outcome));
    EXPECT_EQ(std::get<fb::Failed>(outcome).error, c.expected);
    // The request did reach the server once in both cases, so the failure comes from the answer
    // and not from a refusal beforehand.
    EXPECT_EQ(server.service.submissions.size(), 1u);
    EXPECT_TRUE(logs.find("Feedback submit failed", {{"error", c.expected.display()}}));
  }
}

}  // namespace
}  // namespace glimmary::server::client
