// Quitting never waits: a process running the real Qt event loop quits while a sign-in waits for
// the browser, a download waits on a server that sends nothing and an AI stream waits on a gRPC
// server that never answers. Each job takes the quit as its cancellation, so the pools' bounded
// shutdown finds nothing left to leave behind and the process ends. The scene runs in a child
// process, so a hang is seen as a child that does not end (waited for with a generous guard),
// never as a timed assertion.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "account/auth_handoff.hpp"
#include "lookup/ai.hpp"
#include "net/https_download.hpp"
#include "server/client.hpp"

#include "support/grpc_loopback.hpp"
#include "support/temp_dir.hpp"
#include "test_pki.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>

#include <fmt/format.h>
#include <glimmary/v1/glimmary.grpc.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace glimmary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers nothing until the caller gives up.
class SilentService final : public v1::GlimmaryService::Service {
 public:
  grpc::Status DefineWord(grpc::ServerContext* context, const v1::DefineWordRequest*,
                          grpc::ServerWriter<v1::DefineResponse>*) override {
    called = true;
    while (!context->IsCancelled()) std::this_thread::sleep_for(5ms);
    return grpc::Status::CANCELLED;
  }
  std::atomic<bool> called = false;
};

// Exit codes of the scene.
constexpr int kClean = 0;
constexpr int kLeftBehind = 3;
constexpr int kNotStarted = 4;

int run_scene(const fs::path& dir, const fs::path& report) {
  gm_log::Capture log;
  const auto pki = test_pki::TestPki::create(dir);
  httplib::SSLServer site(pki.cert_path.c_str(), pki.key_path.c_str());
  std::atomic<bool> download_requested = false;
  std::atomic<bool> site_released = false;
  site.Get("/pack", [&](const httplib::Request&, httplib::Response& res) {
    download_requested = true;
    while (!site_released) std::this_thread::sleep_for(5ms);
    res.status = 500;
  });
  const int port = site.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { site.listen_after_bind(); });
  test_support::GrpcLoopbackServer<SilentService> grpc_server;

  int argc = 1;
  char name[] = "quit_gui_test";
  char* argv[] = {name, nullptr};
  std::atomic<bool> signing_in = false;
  bool all_started = false;
  velm_qt::run(argc, argv, {"dev.corvane.glimmary.test", "Quit test"}, [&](velm::App& app) {
    // The sign-in, as the account store starts it: nobody ever comes back to the listener.
    auto [tx, rx] = velm::unbounded<account::auth_handoff::AuthHandoffMessage>();
    app.blocking_spawn(
           [tx = std::move(tx), clock = app.clock()] {
             account::auth_handoff::run_worker(tx, "https://127.0.0.1:9",
                                               std::make_shared<std::atomic<bool>>(false), 1,
                                               {clock, {}});
           },
           "sign-in hand-off")
        .detach();
    // A download whose server sends nothing.
    app.blocking_spawn(
           [url = fmt::format("https://localhost:{}/pack", port), ca = pki.ca_path] {
             (void)net::https_download::get(url, {}, ca,
                                            [](std::span<const char>) { return true; });
           },
           "download")
        .detach();
    // An AI stream that never gets an answer.
    auto client = server::client::ServerClient::make(server::config::ServerConfig::make(
        grpc_server.endpoint(), server::config::EndpointSource::DebugLocal));
    auto [events_tx, events_rx] = velm::unbounded<lookup::ai::AiStreamEvent>();
    lookup::ai::AiLookupRequest request;
    request.trace_id = "desktop-1-1";
    request.source_language = "en";
    request.target_language = "en";
    request.ocr_context = "garden";
    velm::CancellationToken lookup_cancel;
    lookup::ai::AiRequestJob job{
        events_tx,          std::move(events_tx), std::move(*client), "token",
        std::move(request), lookup_cancel,        lookup_cancel,      nullptr};
    app.blocking_spawn(
           [job = std::move(job)]() mutable { lookup::ai::request_ai_lookup(std::move(job)); },
           "AI lookup stream")
        .detach();
    // Quit once all three wait on their outside.
    app.spawn([&app, &signing_in, &download_requested, &grpc_server, &all_started,
               rx = std::move(rx),
               events_rx = std::move(events_rx)]() mutable -> velm::Future<void> {
         auto url = co_await rx.recv();
         signing_in = url.has_value();
         for (int i = 0; i < 2000; ++i) {
           if (signing_in && download_requested && grpc_server.service.called) {
             all_started = true;
             break;
           }
           co_await app.timer(10ms);
         }
         app.quit();
       })
        .detach();
  });
  // The App and its pools are gone here.
  site_released = true;
  site.stop();
  serving.join();
  std::ofstream out(report);
  for (const auto& event : log.events()) {
    out << event.message;
    for (const auto& field : event.fields) out << ' ' << field.name << '=' << field.value.text();
    out << '\n';
  }
  if (!all_started) {
    out << "started: sign-in " << signing_in << ", download " << download_requested << ", AI "
        << grpc_server.service.called << '\n';
    return kNotStarted;
  }
  return log.count("Job still running at shutdown; left behind") == 0 ? kClean : kLeftBehind;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(QuitTest, QuittingDuringASignInADownloadAndAnAiStreamEndsTheProcess) {
  test_support::TempDir dir;
  const fs::path report = dir.path() / "report.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(run_scene(dir.path(), report));

  // Generous: the jobs end within milliseconds of the quit, the pools' shutdown within a second.
  int status = 0;
  bool ended = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline;) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  const std::string events = read_text(report);
  ASSERT_TRUE(ended) << "the process did not end after its quit";
  ASSERT_TRUE(WIFEXITED(status)) << events;
  EXPECT_NE(WEXITSTATUS(status), kNotStarted) << "the three jobs did not all start\n" << events;
  EXPECT_EQ(WEXITSTATUS(status), kClean) << events;
  // Each job saw the quit as its cancellation.
  EXPECT_NE(events.find("Auth handoff worker failed operation=auth_handoff flow_id=1 "
                        "error=Sign-in was cancelled"),
            std::string::npos)
      << events;
}

}  // namespace
}  // namespace glimmary
