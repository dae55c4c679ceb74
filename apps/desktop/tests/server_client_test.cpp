// The server client against a gRPC server of the test's own on 127.0.0.1: the DefineWord stream
// with its progress, retries, time-outs and cancellation, the shared channel and its warm-up.
// Back-off delays run on velm's fake clock; the per-attempt deadline is a real (short) gRPC one.

#include "server/client.hpp"

#include "support/grpc_loopback.hpp"
#include "test_pki.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <fmt/format.h>
#include <glimmary/v1/glimmary.grpc.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace glimmary::server::error {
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
using Variant = error::ServerClientErrorKind::Variant;
namespace v1 = glimmary::v1;

using Handler = std::function<grpc::Status(grpc::ServerContext&,
                                           grpc::ServerWriter<v1::DefineResponse>&, int attempt)>;

// The service as the test scripts it; records what each call brought.
class ScriptedService final : public v1::GlimmaryService::Service {
 public:
  grpc::Status DefineWord(grpc::ServerContext* context, const v1::DefineWordRequest* request,
                          grpc::ServerWriter<v1::DefineResponse>* writer) override {
    int attempt = 0;
    {
      std::lock_guard lock(mutex);
      requests.push_back(*request);
      auto auth = context->client_metadata().find("authorization");
      authorizations.emplace_back(auth == context->client_metadata().end()
                                      ? std::string()
                                      : std::string(auth->second.data(), auth->second.size()));
      peers.push_back(context->peer());
      attempt = static_cast<int>(requests.size());
    }
    return handler ? handler(*context, *writer, attempt) : grpc::Status::OK;
  }
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return requests.size();
  }

  Handler handler;
  std::mutex mutex;
  std::vector<v1::DefineWordRequest> requests;
  std::vector<std::string> authorizations;
  std::vector<std::string> peers;
};

using LoopbackServer = test_support::GrpcLoopbackServer<ScriptedService>;

// A port nothing listens on: a server's, after it shut down.
int closed_port() {
  LoopbackServer gone;
  return gone.port;
}

v1::DefineResponse progress(std::uint64_t sequence, std::string translation) {
  v1::DefineResponse response;
  response.mutable_progress()->set_sequence(sequence);
  response.mutable_progress()->set_translation(std::move(translation));
  return response;
}
v1::DefineResponse result(std::string entry) {
  v1::DefineResponse response;
  response.mutable_result()->set_entry(std::move(entry));
  response.mutable_result()->set_translation("t");
  response.mutable_result()->add_alternatives("a1");
  response.mutable_result()->add_alternatives("a2");
  response.mutable_result()->set_explanation("e");
  return response;
}
// Holds the call open until the client gives up on it.
grpc::Status wait_until_cancelled(grpc::ServerContext& context) {
  while (!context.IsCancelled()) std::this_thread::sleep_for(5ms);
  return grpc::Status::CANCELLED;
}

DefineWordInput word_input(std::string word = "run") {
  DefineWordInput input;
  input.trace_id = "desktop-1-0";
  input.source_language = "en";
  input.target_language = "en";
  input.selected_text = std::move(word);
  return input;
}

// Back-off on the fake clock: the job parks until the test advances the clock or cancels.
Sleep fake_clock_sleep(velm::TestDispatcher& dispatcher) {
  return [&dispatcher](velm::Duration delay, const velm::CancellationToken& cancel) {
    velm::CancellationToken woken;
    auto registration = cancel.on_cancel([woken] { woken.cancel(); });
    dispatcher.post([&dispatcher, delay, woken] {
      (void)dispatcher.post_after(delay, [woken] { woken.cancel(); });
    });
    woken.wait_blocking();
    return !cancel.is_cancelled();
  };
}
Sleep no_sleep() {
  return
      [](velm::Duration, const velm::CancellationToken& cancel) { return !cancel.is_cancelled(); };
}

ServerClient make_client(const std::string& endpoint, ClientOptions options = {}) {
  auto client = ServerClient::make(ServerConfig::make(endpoint, EndpointSource::DebugLocal),
                                   std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// One DefineWord call on a blocking job of a test app, with a sink that collects progress.
struct Call {
  velm::TestApp t;
  velm::CancellationToken cancel;
  velm::CancellationToken sink_cancel;
  std::mutex mutex;
  std::vector<v1::DefineProgressUpdate> updates;
  std::function<bool(const v1::DefineProgressUpdate&)> on_update;  // answers "delivered"
  std::optional<std::expected<DefineWordAnswer, ServerClientError>> outcome;
  velm::Task<void> task;

  void start(const ServerClient& client, DefineWordInput input, std::string token = "tok") {
    task = t.app.blocking_spawn([this, client, input = std::move(input), token]() mutable {
      AiProgressSink sink{[this](const v1::DefineProgressUpdate& update) {
                            std::lock_guard lock(mutex);
                            updates.push_back(update);
                            return on_update ? on_update(update) : true;
                          },
                          sink_cancel};
      auto answer = client.define_word_stream(token, std::move(input), cancel, sink);
      std::lock_guard lock(mutex);
      outcome = std::move(answer);
    });
  }
  bool done() {
    std::lock_guard lock(mutex);
    return outcome.has_value();
  }
  std::expected<DefineWordAnswer, ServerClientError> run(const ServerClient& client,
                                                         DefineWordInput input,
                                                         std::string token = "tok") {
    start(client, std::move(input), std::move(token));
    t.dispatcher->run_until_parked();
    EXPECT_TRUE(done());
    return outcome.value_or(std::unexpected(ServerClientError::contract("call did not end")));
  }
};

TEST(DefineWordStream, ForwardsProgressAndReturnsTheLastResult) {
  LoopbackServer server;
  server.service.handler = [](grpc::ServerContext&, grpc::ServerWriter<v1::DefineResponse>& w,
                              int) {
    w.Write(progress(1, "first"));
    w.Write(v1::DefineResponse{});  // no payload: ignored
    v1::DefineResponse bare;
    bare.mutable_progress()->set_sequence(2);  // no changed field: not forwarded
    w.Write(bare);
    w.Write(result("early"));
    w.Write(progress(3, "second"));
    w.Write(result("settled"));
    return grpc::Status::OK;
  };
  gm_log::Capture logs;
  Call call;
  auto client = make_client(server.endpoint());
  auto answer = call.run(client, word_input("  run \n"), "secret-token");
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(answer->result, (DefineResult{"settled", "t", {"a1", "a2"}, "e"}));
  EXPECT_EQ(answer->attempt_count, 1u);
  EXPECT_EQ(answer->retry_count, 0u);
  ASSERT_EQ(call.updates.size(), 2u);
  EXPECT_EQ(call.updates[0].translation(), "first");
  EXPECT_EQ(call.updates[1].sequence(), 3u);

  ASSERT_EQ(server.service.requests.size(), 1u);
  const auto& request = server.service.requests[0];
  EXPECT_EQ(request.selected_text(), "run");  // trimmed
  EXPECT_EQ(request.subject(), v1::SELECTED_TEXT);
  EXPECT_EQ(request.trace_id(), "desktop-1-0");
  EXPECT_EQ(server.service.authorizations[0], "Bearer secret-token");
  EXPECT_EQ(logs.count("Opened Glimmary server channel"), 1u);
  for (const auto& event : logs.events()) {
    for (const auto& field : event.fields) {
      EXPECT_EQ(field.value.text().find("secret-token"), std::string::npos) << event.message;
    }
  }
}

TEST(DefineWordStream, ScreenContextRequestCarriesOnlyItsMaterial) {
  LoopbackServer server;
  server.service.handler = [](grpc::ServerContext&, grpc::ServerWriter<v1::DefineResponse>& w,
                              int) {
    w.Write(result("x"));
    return grpc::Status::OK;
  };
  Call call;
  auto input = word_input();
  input.selected_text.reset();
  input.source_context = gm_source_context::SourceContext{"Editor", std::nullopt, ""};
  input.ocr_context = "  ";  // blank, but sent as given
  input.source_language = " en ";
  ASSERT_TRUE(call.run(make_client(server.endpoint()), input).has_value());
  const auto& request = server.service.requests.at(0);
  EXPECT_EQ(request.subject(), v1::SCREEN_CONTEXT);
  EXPECT_TRUE(request.selected_text().empty());
  EXPECT_EQ(request.ocr_context(), "  ");
  EXPECT_FALSE(request.has_image_crop());
  EXPECT_EQ(request.source_language(), "en");
  EXPECT_EQ(request.source_context().app_name(), "Editor");
  EXPECT_FALSE(request.source_context().has_app_id());
  EXPECT_TRUE(request.source_context().has_window_title());
}

TEST(DefineWordStream, InputCheckFailsBeforeAnyTraffic) {
  struct Case {
    std::string name;
    std::function<void(DefineWordInput&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty source language", [](auto& i) { i.source_language = " "; },
       "language code must not be empty"},
      {"unsupported target language", [](auto& i) { i.target_language = " xx "; },
       "unsupported language code: xx"},
      {"blank selected text", [](auto& i) { i.selected_text = " \u3000\t"; },
       "selected_text is required for selected-text AI lookup"},
      {"screen context without material",
       [](auto& i) {
         i.selected_text.reset();
         i.ocr_context = " \n";
         i.image_crop = "";
       },
       "screen context AI lookup requires image_crop, ocr_context, or source_context"},
  };
  LoopbackServer server;
  auto client = make_client(server.endpoint());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    call.cancel.cancel();  // the check comes first, even for a cancelled lookup
    auto input = word_input();
    c.change(input);
    auto answer = call.run(client, input);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), ServerClientError::contract(c.message));
  }
  EXPECT_EQ(server.service.calls(), 0u);
  EXPECT_EQ(client.channel_cell()->get(), nullptr);
}

TEST(DefineWordStream, RetriesAfter100And200MillisecondsOnTheClock) {
  LoopbackServer server;
  server.service.handler = [](grpc::ServerContext&, grpc::ServerWriter<v1::DefineResponse>& w,
                              int attempt) {
    if (attempt < 3) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later");
    w.Write(result("third time"));
    return grpc::Status::OK;
  };
  gm_log::Capture logs;
  Call call;
  auto client = make_client(server.endpoint(), {.sleep = fake_clock_sleep(*call.t.dispatcher)});
  call.start(client, word_input());
  call.t.dispatcher->run_until_parked();
  EXPECT_EQ(server.service.calls(), 1u);
  call.t.dispatcher->advance_clock(99ms);
  EXPECT_EQ(server.service.calls(), 1u);
  call.t.dispatcher->advance_clock(1ms);
  EXPECT_EQ(server.service.calls(), 2u);
  call.t.dispatcher->advance_clock(199ms);
  EXPECT_EQ(server.service.calls(), 2u);
  call.t.dispatcher->advance_clock(1ms);
  ASSERT_TRUE(call.done());
  ASSERT_TRUE(call.outcome->has_value());
  EXPECT_EQ((*call.outcome)->attempt_count, 3u);
  EXPECT_EQ((*call.outcome)->retry_count, 2u);

  std::vector<std::pair<std::string, std::string>> retries;
  for (const auto& event : logs.events()) {
    if (event.message != "Retrying Glimmary AI lookup") continue;
    EXPECT_EQ(event.level, gm_log::Level::Warn);
    EXPECT_EQ(event.text("operation"), "server_ai_lookup");
    EXPECT_EQ(event.text("trace_id"), "desktop-1-0");
    EXPECT_EQ(event.text("endpoint"), server.endpoint());
    EXPECT_EQ(event.text("error"), "grpc define_word Unavailable");
    retries.emplace_back(*event.text("retry_count"), *event.text("delay_ms"));
  }
  EXPECT_EQ(retries,
            (std::vector<std::pair<std::string, std::string>>{{"1", "100"}, {"2", "200"}}));
  // Every attempt went over the one channel.
  EXPECT_EQ(logs.count("Opened Glimmary server channel"), 1u);
}

TEST(DefineWordStream, FailuresAndTheirRetries) {
  using Status = grpc::Status;
  struct Case {
    std::string name;
    Handler handler;
    ServerClientError expected;
    std::size_t calls;
  };
  auto grpc_error = [](GrpcCode code, std::string message, std::string operation,
                       std::uint32_t attempts, std::uint32_t retries) {
    auto e = ServerClientError::from_status(code, std::move(message), std::move(operation));
    e.attempt_count = attempts;
    e.retry_count = retries;
    return e;
  };
  auto counted = [](ServerClientError e, std::uint32_t attempts, std::uint32_t retries) {
    e.attempt_count = attempts;
    e.retry_count = retries;
    return e;
  };
  const std::vector<Case> cases = {
      {"unavailable three times",
       [](auto&, auto&, int) { return Status(grpc::StatusCode::UNAVAILABLE, "down"); },
       grpc_error(GrpcCode::Unavailable, "down", "define_word", 3, 2), 3},
      {"unauthenticated is not retried",
       [](auto&, auto&, int) { return Status(grpc::StatusCode::UNAUTHENTICATED, "who"); },
       grpc_error(GrpcCode::Unauthenticated, "who", "define_word", 1, 0), 1},
      {"a status sent by the server as Cancelled is a gRPC error",
       [](auto&, auto&, int) { return Status(grpc::StatusCode::CANCELLED, ""); },
       grpc_error(GrpcCode::Cancelled, "", "define_word", 1, 0), 1},
      {"an error while streaming",
       [](auto&, grpc::ServerWriter<v1::DefineResponse>& w, int) {
         w.Write(result("dropped"));
         return Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "quota");
       },
       grpc_error(GrpcCode::ResourceExhausted, "quota", "define_word_stream", 1, 0), 1},
      {"an undecodable message",
       [](auto&, grpc::ServerWriter<v1::DefineResponse>& w, int) {
         // Not UTF-8 in a string field: the client cannot decode it.
         w.Write(result("\xff\xfe"));
         return Status::OK;
       },
       grpc_error(GrpcCode::Internal,
                  "failed to decode DefineResponse: DefineResult.entry: text is not UTF-8",
                  "define_word_stream", 3, 2),
       3},
      {"the stream ends without a result",
       [](auto&, grpc::ServerWriter<v1::DefineResponse>& w, int) {
         w.Write(progress(1, "partial"));
         return Status::OK;
       },
       counted(ServerClientError::contract("AI lookup stream finished without a final result."), 1,
               0),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.service.handler = c.handler;
    Call call;
    auto answer = call.run(make_client(server.endpoint(), {.sleep = no_sleep()}), word_input());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.expected) << answer.error().debug();
    EXPECT_EQ(server.service.calls(), c.calls);
  }
}

TEST(DefineWordStream, UnsendableTokenAndUnreachableServer) {
  {
    SCOPED_TRACE("a token with a line break");
    LoopbackServer server;
    Call call;
    auto answer = call.run(make_client(server.endpoint()), word_input(), "tok\nen");
    ASSERT_FALSE(answer.has_value());
    auto expected = ServerClientError::contract("failed to parse metadata value");
    expected.attempt_count = 1;
    expected.retry_count = 0;
    EXPECT_EQ(answer.error(), expected);
    EXPECT_EQ(server.service.calls(), 0u);
  }
  {
    SCOPED_TRACE("nothing listens");
    gm_log::Capture logs;
    Call call;
    auto endpoint = fmt::format("http://127.0.0.1:{}", closed_port());
    auto answer = call.run(make_client(endpoint, {.sleep = no_sleep()}), word_input());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind.variant, Variant::Transport);
    EXPECT_TRUE(answer.error().retryable);
    EXPECT_EQ(answer.error().attempt_count, 3u);
    EXPECT_EQ(answer.error().retry_count, 2u);
    EXPECT_EQ(logs.count("Opened Glimmary server channel"), 0u);
  }
}

TEST(DefineWordStream, AnAttemptThatRunsTooLongIsCutOffAndTriedAgain) {
  LoopbackServer server;
  server.service.handler = [](grpc::ServerContext& context,
                              grpc::ServerWriter<v1::DefineResponse>& w, int attempt) {
    if (attempt == 1) {
      w.Write(progress(1, "from the first attempt"));
      return wait_until_cancelled(context);
    }
    w.Write(result("second"));
    return grpc::Status::OK;
  };
  gm_log::Capture logs;
  Call call;
  auto client = make_client(server.endpoint(), {.attempt_timeout = 300ms, .sleep = no_sleep()});
  auto answer = call.run(client, word_input());
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(answer->result.entry, "second");
  EXPECT_EQ(answer->attempt_count, 2u);
  ASSERT_EQ(call.updates.size(), 1u);
  EXPECT_EQ(call.updates[0].translation(), "from the first attempt");
  auto retry = logs.find("Retrying Glimmary AI lookup");
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->text("error"), "grpc define_word DeadlineExceeded");
}

TEST(DefineWordStream, CancellationAtEachStage) {
  {
    SCOPED_TRACE("while the server streams: counts filled in");
    LoopbackServer server;
    server.service.handler = [](grpc::ServerContext& context,
                                grpc::ServerWriter<v1::DefineResponse>& w, int) {
      w.Write(progress(1, "p"));
      return wait_until_cancelled(context);
    };
    Call call;
    call.on_update = [&call](const v1::DefineProgressUpdate&) {
      call.cancel.cancel();
      return true;
    };
    auto answer = call.run(make_client(server.endpoint()), word_input());
    ASSERT_FALSE(answer.has_value());
    auto expected = ServerClientError::of(Variant::Cancelled, "AI lookup was cancelled.", false);
    expected.attempt_count = 1;
    expected.retry_count = 0;
    EXPECT_EQ(answer.error(), expected);
  }
  {
    SCOPED_TRACE("during the back-off delay: no counts");
    LoopbackServer server;
    server.service.handler = [](auto&, auto&, int) {
      return grpc::Status(grpc::StatusCode::ABORTED, "again");
    };
    Call call;
    call.start(make_client(server.endpoint(), {.sleep = fake_clock_sleep(*call.t.dispatcher)}),
               word_input());
    call.t.dispatcher->run_until_parked();
    EXPECT_FALSE(call.done());
    call.cancel.cancel();
    call.t.dispatcher->run_until_parked();
    ASSERT_TRUE(call.done());
    EXPECT_EQ(call.outcome->error(),
              ServerClientError::of(Variant::Cancelled, "AI lookup was cancelled.", false));
    EXPECT_EQ(server.service.calls(), 1u);
  }
}

TEST(DefineWordStream, AGoneReceiverCancelsTheSinkTokenButTheStreamIsStillRead) {
  LoopbackServer server;
  server.service.handler = [](grpc::ServerContext&, grpc::ServerWriter<v1::DefineResponse>& w,
                              int) {
    w.Write(progress(1, "lost"));
    w.Write(result("kept"));
    return grpc::Status::OK;
  };
  Call call;
  call.on_update = [](const v1::DefineProgressUpdate&) { return false; };
  auto answer = call.run(make_client(server.endpoint()), word_input());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result.entry, "kept");
  EXPECT_TRUE(call.sink_cancel.is_cancelled());
  EXPECT_FALSE(call.cancel.is_cancelled());
}

// ---- Runtime ----

TEST(ServerRuntime, NamedWorkersAndAnEndInsideItsOwnJob) {
  auto client = make_client("http://127.0.0.1:1");
  std::string name(16, '\0');
  client.runtime()
      ->spawn([&name] { pthread_getname_np(pthread_self(), name.data(), name.size()); })
      .wait();
  EXPECT_EQ(name.c_str(), std::string("glimmary-velm-s"));

  // The job holds the last copy of the client: the runtime ends on its own worker.
  auto* runtime = client.runtime().get();
  auto holder = std::make_shared<std::optional<ServerClient>>(std::move(client));
  std::promise<void> released;
  auto done = released.get_future();
  runtime->spawn([holder, &released]() mutable {
    holder->reset();
    released.set_value();
  });
  holder.reset();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// ---- Channel ----

TEST(SharedChannel, CallsStartedTogetherOpenOneConnection) {
  LoopbackServer server;
  server.service.handler = [](grpc::ServerContext&, grpc::ServerWriter<v1::DefineResponse>& w,
                              int) {
    w.Write(result("x"));
    return grpc::Status::OK;
  };
  gm_log::Capture logs;
  auto client = make_client(server.endpoint());
  std::vector<Channel> channels(4);
  std::vector<std::thread> threads;
  for (auto& slot : channels) {
    threads.emplace_back([&client, &slot] {
      auto channel =
          open_channel(client.config(), *client.channel_cell(), client.options(), nullptr);
      if (channel) slot = *channel;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& channel : channels) EXPECT_EQ(channel, channels[0]);
  ASSERT_NE(channels[0], nullptr);
  auto opened = logs.find("Opened Glimmary server channel", {{"operation", "server_channel_open"},
                                                             {"endpoint", server.endpoint()},
                                                             {"endpoint_source", "debug-local"}});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->level, gm_log::Level::Info);
  EXPECT_EQ(logs.count("Opened Glimmary server channel"), 1u);

  // Two calls of two copies of the client arrive from one connection.
  Call first;
  Call second;
  auto copy = client;
  ASSERT_TRUE(first.run(client, word_input()).has_value());
  ASSERT_TRUE(second.run(copy, word_input()).has_value());
  EXPECT_EQ(server.service.peers.at(0), server.service.peers.at(1));
}

TEST(SharedChannel, WarmUp) {
  {
    SCOPED_TRACE("a failed warm-up is logged at INFO and leaves the cell empty");
    gm_log::Capture logs;
    auto endpoint = fmt::format("http://127.0.0.1:{}", closed_port());
    auto client = make_client(endpoint);
    client.spawn_warm_up().wait();
    auto failed =
        logs.find("Glimmary server channel warm-up failed", {{"operation", "server_channel_warm"},
                                                             {"endpoint", endpoint},
                                                             {"endpoint_source", "debug-local"}});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->level, gm_log::Level::Info);
    EXPECT_EQ(failed->text("error")->rfind("transport: ", 0), 0u);
    EXPECT_EQ(client.channel_cell()->get(), nullptr);
  }
  {
    SCOPED_TRACE("a warm channel serves the first call");
    LoopbackServer server;
    server.service.handler = [](auto&, grpc::ServerWriter<v1::DefineResponse>& w, int) {
      w.Write(result("x"));
      return grpc::Status::OK;
    };
    gm_log::Capture logs;
    auto client = make_client(server.endpoint());
    client.spawn_warm_up().wait();
    ASSERT_NE(client.channel_cell()->get(), nullptr);
    Call call;
    ASSERT_TRUE(call.run(client, word_input()).has_value());
    EXPECT_EQ(logs.count("Opened Glimmary server channel"), 1u);
  }
}

TEST(SharedChannel, EndpointsThatCannotBeUsed) {
  struct Case {
    std::string endpoint;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a uri", "invalid URI: no scheme"},
      {"", "invalid URI: no scheme"},
      {"http://127.0.0.1:50051 ", "invalid URI: invalid port"},
      {"http://127.0.0.1:50051/a b", "invalid URI: invalid character"},
      {"http://127.0.0.1:99999", "invalid URI: invalid port"},
      {"ftp://127.0.0.1:50051", "invalid URI: unsupported scheme ftp"},
      // The session token would cross the network in clear.
      {"http://192.0.2.1:50051", "plain-text endpoint must be a loopback address: 192.0.2.1:50051"},
      {"HTTPS://example.com", "plain-text endpoint must be a loopback address: example.com:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto client = make_client(c.endpoint);
    auto channel = open_channel(client.config(), *client.channel_cell(), client.options(), nullptr);
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error(), ServerClientError::of(Variant::Endpoint, c.message, false));
    EXPECT_EQ(client.channel_cell()->get(), nullptr);
  }
}

TEST(SharedChannel, SchemeDecidesTls) {
  {
    SCOPED_TRACE("HTTPS in capitals gets no TLS: it reaches a plain-text server");
    LoopbackServer server;
    auto client = make_client(server.endpoint("HTTPS"));
    EXPECT_TRUE(open_channel(client.config(), *client.channel_cell(), client.options(), nullptr)
                    .has_value());
  }
  {
    SCOPED_TRACE("https:// gets TLS, verified against trusted roots");
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("glimmary-server-tls-{}", ::getpid());
    auto read = [](const std::filesystem::path& path) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    // Made once per process: gRPC reads its roots once.
    static const auto pem = [&] {
      std::filesystem::create_directories(dir);
      auto pki = test_pki::TestPki::create(dir);
      ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", pki.ca_path.c_str(), 1);
      return grpc::SslServerCredentialsOptions::PemKeyCertPair{read(pki.key_path),
                                                               read(pki.cert_path)};
    }();
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back(pem);
    LoopbackServer server(grpc::SslServerCredentials(tls));
    server.service.handler = [](auto&, grpc::ServerWriter<v1::DefineResponse>& w, int) {
      w.Write(result("secure"));
      return grpc::Status::OK;
    };
    Call call;
    auto answer =
        call.run(make_client(fmt::format("https://localhost:{}", server.port)), word_input());
    ASSERT_TRUE(answer.has_value()) << answer.error().debug();
    EXPECT_EQ(answer->result.entry, "secure");

    // The same server is not reachable in plain text.
    auto plain = make_client(fmt::format("http://localhost:{}", server.port));
    EXPECT_FALSE(
        open_channel(plain.config(), *plain.channel_cell(), plain.options(), nullptr).has_value());

    // A certificate from an authority outside the trusted roots is refused.
    const auto other_dir = dir.string() + "-untrusted";
    std::filesystem::create_directories(other_dir);
    auto untrusted = test_pki::TestPki::create(other_dir);
    grpc::SslServerCredentialsOptions other_tls;
    other_tls.pem_key_cert_pairs.push_back({read(untrusted.key_path), read(untrusted.cert_path)});
    LoopbackServer impostor(grpc::SslServerCredentials(other_tls));
    auto refused = make_client(fmt::format("https://localhost:{}", impostor.port));
    auto channel =
        open_channel(refused.config(), *refused.channel_cell(), refused.options(), nullptr);
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().kind.variant, Variant::Transport);
    // The test CA stood in for the system's store of trusted roots; gRPC has read it by now.
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(other_dir);
  }
}

}  // namespace
}  // namespace glimmary::server::client
