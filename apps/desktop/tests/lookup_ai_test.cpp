// The AI stage of a lookup against a gRPC server of the test's own on 127.0.0.1: the request job
// with its crop and its events, and the flow's stream task applying progress, the answer or the
// failure to the run, followed by the refined dictionary pass and the history hand-over.

#include "lookup/ai.hpp"

#include "lookup/flow.hpp"
#include "lookup/flow_dictionary.hpp"
#include "server/store.hpp"

#include "../../../libs/gm-dictionary/tests/pack_fixture.hpp"
#include "support/grpc_loopback.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <fmt/format.h>
#include <glimmary/v1/glimmary.grpc.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace glimmary::lookup::flow {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace v1 = glimmary::v1;
using server::client::ServerClient;
using server::config::EndpointSource;
using server::config::ServerConfig;

using Handler =
    std::function<grpc::Status(grpc::ServerContext&, grpc::ServerWriter<v1::DefineResponse>&)>;

class ScriptedService final : public v1::GlimmaryService::Service {
 public:
  grpc::Status DefineWord(grpc::ServerContext* context, const v1::DefineWordRequest* request,
                          grpc::ServerWriter<v1::DefineResponse>* writer) override {
    {
      std::lock_guard lock(mutex);
      requests.push_back(*request);
      auto auth = context->client_metadata().find("authorization");
      authorizations.emplace_back(auth == context->client_metadata().end()
                                      ? std::string()
                                      : std::string(auth->second.data(), auth->second.size()));
    }
    return handler ? handler(*context, *writer) : grpc::Status::OK;
  }
  std::vector<v1::DefineWordRequest> received() {
    std::lock_guard lock(mutex);
    return requests;
  }

  Handler handler;
  std::mutex mutex;
  std::vector<v1::DefineWordRequest> requests;
  std::vector<std::string> authorizations;
};

using LoopbackServer = test_support::GrpcLoopbackServer<ScriptedService>;

v1::DefineResponse entry_progress(std::string entry) {
  v1::DefineResponse response;
  response.mutable_progress()->set_entry(std::move(entry));
  return response;
}
v1::DefineResponse translation_progress(std::string translation) {
  v1::DefineResponse response;
  response.mutable_progress()->set_translation(std::move(translation));
  return response;
}
v1::DefineResponse final_result(std::string entry) {
  v1::DefineResponse response;
  response.mutable_result()->set_entry(std::move(entry));
  response.mutable_result()->set_translation("correr");
  response.mutable_result()->add_alternatives("huir");
  response.mutable_result()->set_explanation("to move fast");
  return response;
}

// Retries without waiting: the back-off is the server client's, tested with it.
ServerClient make_client(const std::string& endpoint) {
  server::client::ClientOptions options;
  options.sleep = [](velm::Duration, const velm::CancellationToken& cancel) {
    return !cancel.is_cancelled();
  };
  auto client =
      ServerClient::make(ServerConfig::make(endpoint, EndpointSource::DebugLocal), options);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// A port nothing listens on: a server's, after it shut down.
std::string closed_endpoint() {
  LoopbackServer gone;
  return gone.endpoint();
}

constexpr std::string_view kToken = "token-that-must-not-be-logged";

bool any_event_mentions(const gm_log::Capture& log, std::string_view text) {
  for (const auto& event : log.events()) {
    if (event.message.find(text) != std::string::npos) return true;
    for (const auto& field : event.fields) {
      if (field.value.text().find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// A real pack folder holding "run", a word "ran" that no pack has, AI Context on and signed in:
// the flow streams from the loopback server through the server store's client.
struct Fixture {
  explicit Fixture(std::string endpoint) {
    std::string pattern = (fs::temp_directory_path() / "lookup-ai-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    gm_dictionary::testing::FixturePack pack;
    pack.set_meta("id", "a");
    pack.set_meta("title", "a title");
    pack.set_meta("entry_count", "1");
    pack.entries.push_back({1, "run", gm_dictionary::testing::simple_article("run")});
    pack.add_variant_forms(1, 1, "run");
    pack.write(folder / "a.glimmarydict");
    gm_dictionary::DictionaryPackMeta meta;
    meta.id = "a";
    meta.title = "a title";
    meta.source_language = "en";
    meta.target_language = "en";
    packs = InstalledPacks{folder, {meta}};

    preferences.source_language = "en";
    preferences.target_language = "es";
    preferences.ai_context_enabled = true;
    preferences.selected_dictionary_ids = {"a"};
    server_store = t.app.create(server::store::ServerStore(make_client(endpoint)));

    FlowServices services;
    services.startup_ready = [](velm::App&) { return true; };
    services.preferences = [this](velm::App&) { return preferences; };
    services.foreground = [](const auto&) {
      return std::optional<gm_source_context::SourceContext>();
    };
    services.run_lookup = [](BackgroundLookup in) {
      LookupSnapshot snap;
      snap.snapshot_id = in.snapshot_id;
      snap.recognition = snapshot::RecognitionOutcome::make("ran", "Screen OCR");
      return snap;
    };
    services.installed_packs = [this](velm::App&) { return packs; };
    services.session_token = [](velm::App&) { return std::optional<std::string>(kToken); };
    services.start_ai_stream = ai_stream_service(*server_store);
    services.record_history = [this](velm::App&, LookupRun run) {
      recorded.push_back(std::move(run));
    };
    flow = t.app.create(LookupFlow(std::move(services)));
  }
  ~Fixture() {
    t.dispatcher->run_until_parked();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  // Presses the hotkey and reports the window open; every AI state the run is redrawn with is
  // kept in `ai_states`. `on_redraw` runs on each redraw, on the main thread.
  void look_up() {
    t.app.update(*flow, [&](LookupFlow& f, velm::Context<LookupFlow>& cx) {
      f.handle_trigger(TriggerSnapshot{}, 7, cx);
    });
    t.dispatcher->run_until_parked();
    const auto* requested = std::get_if<PhaseSurfaceRequested>(&t.app.read(*flow).phase());
    ASSERT_NE(requested, nullptr);
    session = requested->session_id;
    observer = t.app.observe(run(), [this](velm::App& app) {
      ai_states.push_back(app.read(run()).ai);
      if (on_redraw) on_redraw();
    });
    t.app.update(*flow, [&](LookupFlow& f, velm::Context<LookupFlow>& cx) {
      f.lookup_surface_opened(session, cx);
    });
    t.dispatcher->run_until_parked();
  }
  velm::Entity<LookupRun> run() { return *t.app.read(*flow).run(); }
  const LookupRun& run_state() { return t.app.read(run()); }
  const model::AiFinished* finished() { return std::get_if<model::AiFinished>(&run_state().ai); }
  // The streamed answers the run was redrawn with, leaving out the empty one it starts with.
  std::vector<model::AiAnswer> streamed() {
    std::vector<model::AiAnswer> answers;
    for (const auto& state : ai_states) {
      const auto* s = std::get_if<model::AiStreaming>(&state);
      if (s && s->answer != model::AiAnswer{}) answers.push_back(s->answer);
    }
    return answers;
  }

  gm_log::Capture log;
  fs::path folder;
  InstalledPacks packs;
  settings::LookupPreferences preferences;
  std::vector<LookupRun> recorded;
  std::vector<model::LookupAiState> ai_states;
  std::function<void()> on_redraw;
  std::uint64_t session = 0;
  velm::TestApp t;
  std::optional<velm::Entity<server::store::ServerStore>> server_store;
  std::optional<velm::Entity<LookupFlow>> flow;
  velm::Subscription observer;
};

TEST(LookupAiStream, ProgressThenTheAnswerFinishesTheRunAndRefinesTheDictionary) {
  LoopbackServer server;
  server.service.handler = [](grpc::ServerContext&, grpc::ServerWriter<v1::DefineResponse>& w) {
    w.Write(entry_progress("ru"));
    w.Write(entry_progress("run"));
    w.Write(entry_progress("run"));  // the same value again: no redraw
    w.Write(translation_progress("corr"));
    w.Write(final_result("run"));
    return grpc::Status::OK;
  };
  Fixture fx(server.endpoint());
  fx.look_up();

  const auto requests = server.service.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].selected_text(), "ran");
  EXPECT_EQ(requests[0].subject(), v1::SELECTED_TEXT);
  EXPECT_EQ(requests[0].ocr_context(), "Screen OCR selected 'ran'.");
  EXPECT_EQ(requests[0].trace_id(), "desktop-1-0");
  EXPECT_EQ(requests[0].target_language(), "es");
  EXPECT_FALSE(requests[0].has_image_crop());
  EXPECT_EQ(server.service.authorizations[0], fmt::format("Bearer {}", kToken));

  // Replacement, not concatenation; the repeated value caused no redraw.
  EXPECT_EQ(fx.streamed(), (std::vector<model::AiAnswer>{
                               {"ru", "", {}, ""}, {"run", "", {}, ""}, {"run", "corr", {}, ""}}));
  ASSERT_NE(fx.finished(), nullptr);
  ASSERT_TRUE(fx.finished()->answer.has_value());
  EXPECT_EQ(*fx.finished()->answer, (model::AiAnswer{"run", "correr", {"huir"}, "to move fast"}));
  EXPECT_EQ(fx.run_state().ai_transport, (model::AiTransport{1, 0}));

  // The refined pass found the AI's entry and the settled run went to the history.
  const auto* applied = std::get_if<model::DictionaryApplied>(&fx.run_state().dictionary);
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(statuses_text(applied->results), "[Found]");
  EXPECT_EQ(applied->display_entry, "run");
  ASSERT_EQ(fx.recorded.size(), 1u);
  EXPECT_EQ(fx.recorded[0].ai, fx.run_state().ai);

  EXPECT_TRUE(fx.log.find("Lookup AI image crop attachment skipped",
                          {{"trace_id", "desktop-1-0"}, {"reason", "no_capture_image"}}));
  EXPECT_TRUE(fx.log.find("Requesting Glimmary AI lookup", {{"ai_subject", "selected_text"},
                                                            {"endpoint_source", "debug-local"},
                                                            {"has_ocr_context", "true"},
                                                            {"has_image_crop", "false"},
                                                            {"has_source_context", "false"}}));
  EXPECT_TRUE(fx.log.find("Glimmary AI lookup finished",
                          {{"entry_len", "3"}, {"alternatives_count", "1"}, {"retry_count", "0"}}));
  EXPECT_TRUE(fx.log.find("Lookup AI answer applied",
                          {{"entry_len", "3"}, {"explanation_len", "12"}, {"attempt_count", "1"}}));
  // Neither the token nor the word's context reaches the log.
  EXPECT_FALSE(any_event_mentions(fx.log, kToken));
  EXPECT_FALSE(any_event_mentions(fx.log, "selected 'ran'"));
}

TEST(LookupAiStream, FailuresSettleTheRunWithTheirDenial) {
  struct Case {
    std::string name;
    grpc::Status status;  // OK with no result: the stream ends without a final answer
    bool unreachable = false;
    std::string denial;
    std::optional<model::AiTransport> transport;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unauthenticated", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "session expired"), false,
       "Sign in to use AI Context.", model::AiTransport{1, 0}, "grpc define_word Unauthenticated"},
      {"unavailable after the retries", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), false,
       "Could not finish Glimmary AI lookup.", model::AiTransport{3, 2},
       "grpc define_word Unavailable"},
      {"no final result", grpc::Status::OK, false, "Could not finish Glimmary AI lookup.",
       model::AiTransport{1, 0}, "contract: AI lookup stream finished without a final result."},
      {"server not reachable", grpc::Status::OK, true, "Could not reach Glimmary AI services.",
       model::AiTransport{3, 2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.service.handler = [&c](grpc::ServerContext&, grpc::ServerWriter<v1::DefineResponse>&) {
      return c.status;
    };
    Fixture fx(c.unreachable ? closed_endpoint() : server.endpoint());
    fx.look_up();
    ASSERT_NE(fx.finished(), nullptr);
    EXPECT_FALSE(fx.finished()->answer.has_value());
    EXPECT_EQ(ai_denial_message(fx.finished()->denial), c.denial);
    EXPECT_EQ(fx.run_state().ai_transport, c.transport);
    const auto warned = fx.log.find("Lookup AI answer failed");
    ASSERT_TRUE(warned);
    if (!c.error.empty()) {
      EXPECT_EQ(warned->text("error"), c.error);
    }
    EXPECT_EQ(warned->text("attempt_count"), std::to_string(c.transport->attempt_count));
    EXPECT_TRUE(fx.log.find("Glimmary AI lookup failed"));
    // The settle step ran: nothing was found for "ran", and the run was recorded.
    ASSERT_EQ(fx.recorded.size(), 1u);
    EXPECT_EQ(fx.recorded[0].ai, fx.run_state().ai);
    EXPECT_FALSE(any_event_mentions(fx.log, kToken));
  }
}

TEST(LookupAiStream, ClosingTheWindowStopsTheStreamWithoutSettling) {
  LoopbackServer server;
  server.service.handler = [](grpc::ServerContext& context,
                              grpc::ServerWriter<v1::DefineResponse>& w) {
    w.Write(entry_progress("run"));
    // Keeps streaming until the client gives up on the call.
    while (!context.IsCancelled()) {
      std::this_thread::sleep_for(5ms);
      if (!w.Write(translation_progress("correr"))) break;
    }
    return grpc::Status::CANCELLED;
  };
  Fixture fx(server.endpoint());
  bool closed = false;
  fx.on_redraw = [&] {
    if (closed || fx.streamed().empty()) return;
    closed = true;
    fx.t.app.update(*fx.flow, [&](LookupFlow& f, velm::Context<LookupFlow>& cx) {
      f.lookup_surface_dismissed(fx.session, LookupOverlayDismissReason::WindowClosed, cx);
    });
  };
  fx.look_up();

  EXPECT_TRUE(closed);
  // Dismissing the window dropped the stream task and cancelled the lookup's token.
  EXPECT_TRUE(fx.t.app.read(*fx.flow).cancellation().is_cancelled());
  // The call ended as cancelled; nothing was applied after the close and nothing recorded.
  EXPECT_TRUE(fx.log.find("Glimmary AI lookup failed", {{"error", "AI lookup was cancelled."}}));
  EXPECT_FALSE(fx.log.find("Lookup AI answer failed"));
  EXPECT_TRUE(std::holds_alternative<model::AiStreaming>(fx.run_state().ai));
  EXPECT_TRUE(fx.recorded.empty());
  EXPECT_FALSE(fx.t.app.read(*fx.flow).has_ai_task());
}

TEST(LookupAiStream, DenialsOfErrorsTheServerCannotSend) {
  using server::error::ServerClientError;
  using Variant = server::error::ServerClientErrorKind::Variant;
  struct Case {
    Variant variant;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {Variant::Runtime, "Could not reach Glimmary AI services."},
           {Variant::Endpoint, "Glimmary server endpoint is not configured correctly."},
           {Variant::Cancelled, "AI lookup was cancelled."},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ai_denial_message(ai_failure_denial(ServerClientError::of(c.variant, "x", false))),
              c.text);
  }
}

// The request job on its own: the events it sends and what it attaches.
struct JobRun {
  explicit JobRun(const std::string& endpoint) : client(make_client(endpoint)) {
    auto channel = velm::unbounded<ai::AiStreamEvent>();
    sender.emplace(std::move(channel.first));
    receiver.emplace(std::move(channel.second));
  }
  void run(ai::AiLookupRequest request, std::shared_ptr<const gm_capture::LookupCrop> crop) {
    ai::AiRequestJob job{
        *sender, std::move(*sender), client, std::string(kToken), std::move(request), cancel,
        cancel,  std::move(crop)};
    sender.reset();
    auto task = t.app.blocking_spawn(
        [job = std::move(job)]() mutable { ai::request_ai_lookup(std::move(job)); });
    t.dispatcher->run_until_parked();
  }
  std::vector<ai::AiStreamEvent> events() {
    std::vector<ai::AiStreamEvent> all;
    for (;;) {
      auto event = receiver->try_recv();
      if (!event) break;
      all.push_back(std::move(*event));
    }
    return all;
  }

  gm_log::Capture log;
  velm::TestApp t;
  ServerClient client;
  velm::CancellationToken cancel;
  std::optional<velm::Sender<ai::AiStreamEvent>> sender;
  std::optional<velm::Receiver<ai::AiStreamEvent>> receiver;
};

ai::AiLookupRequest screen_request() {
  ai::AiLookupRequest request;
  request.trace_id = "desktop-5-1";
  request.source_language = "en";
  request.target_language = "en";
  request.ocr_context = "Screen OCR did not select a usable word near the cursor.";
  return request;
}

std::shared_ptr<const gm_capture::LookupCrop> crop(double width) {
  auto image =
      gm_capture::image::CapturedImage::from_rgba(std::vector<std::uint8_t>(4 * 4 * 4, 200), 4, 4);
  EXPECT_TRUE(image.has_value());
  return std::make_shared<const gm_capture::LookupCrop>(std::move(*image), 0, 0, width, 2);
}

TEST(LookupAiRequestJob, ForwardsEachChangedFieldThenOneAnswer) {
  LoopbackServer server;
  server.service.handler = [](grpc::ServerContext&, grpc::ServerWriter<v1::DefineResponse>& w) {
    w.Write(entry_progress("r"));
    v1::DefineResponse bare;
    bare.mutable_progress()->set_sequence(9);  // no changed field
    w.Write(bare);
    w.Write(translation_progress("c"));
    v1::DefineResponse alternatives;
    alternatives.mutable_progress()->mutable_alternatives()->add_items("x");
    w.Write(alternatives);
    w.Write(final_result("run"));
    return grpc::Status::OK;
  };
  JobRun job(server.endpoint());
  job.run(screen_request(), crop(2));

  const auto events = job.events();
  ASSERT_EQ(events.size(), 4u);
  using Field = ai::AiProgress::Field;
  const std::vector<ai::AiProgress> expected = {
      {Field::Entry, "r", {}}, {Field::Translation, "c", {}}, {Field::Alternatives, {}, {"x"}}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto* progress = std::get_if<ai::AiStreamEvent::Progress>(&events[i].value);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->change, expected[i]);
  }
  const auto* answer = std::get_if<ai::AiStreamEvent::Answer>(&events[3].value);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->answer.entry, "run");
  EXPECT_EQ(answer->attempt_count, 1u);

  // The crop went along as PNG bytes; a screen-context request has no selected text.
  const auto requests = server.service.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].subject(), v1::SCREEN_CONTEXT);
  EXPECT_EQ(requests[0].image_crop().substr(0, 4), "\x89PNG");
  EXPECT_TRUE(
      job.log.find("Attached lookup screenshot crop to AI request",
                   {{"image_crop_bytes", std::to_string(requests[0].image_crop().size())}}));
  EXPECT_TRUE(job.log.find("Requesting Glimmary AI lookup",
                           {{"ai_subject", "screen context"}, {"has_image_crop", "true"}}));
}

TEST(LookupAiRequestJob, ACropThatCannotBeEncodedOnlyCostsTheImage) {
  LoopbackServer server;
  server.service.handler = [](grpc::ServerContext&, grpc::ServerWriter<v1::DefineResponse>& w) {
    w.Write(final_result("run"));
    return grpc::Status::OK;
  };
  JobRun job(server.endpoint());
  job.run(screen_request(), crop(40));  // wider than the image: no pixels

  EXPECT_TRUE(job.log.find("Could not encode lookup screenshot crop for AI request",
                           {{"trace_id", "desktop-5-1"}}));
  EXPECT_TRUE(job.log.find("Requesting Glimmary AI lookup", {{"has_image_crop", "false"}}));
  ASSERT_EQ(server.service.received().size(), 1u);
  EXPECT_FALSE(server.service.received()[0].has_image_crop());
  ASSERT_EQ(job.events().size(), 1u);
}

TEST(LookupAiRequestJob, AGoneReceiverCancelsTheCallAtTheFirstProgress) {
  LoopbackServer server;
  server.service.handler = [](grpc::ServerContext& context,
                              grpc::ServerWriter<v1::DefineResponse>& w) {
    w.Write(entry_progress("r"));
    while (!context.IsCancelled()) std::this_thread::sleep_for(5ms);
    return grpc::Status::CANCELLED;
  };
  JobRun job(server.endpoint());
  job.receiver.reset();
  job.run(screen_request(), nullptr);

  EXPECT_TRUE(job.cancel.is_cancelled());
  EXPECT_TRUE(job.log.find("Glimmary AI lookup failed",
                           {{"error", "AI lookup was cancelled."}, {"retryable", "false"}}));
}

}  // namespace
}  // namespace glimmary::lookup::flow
