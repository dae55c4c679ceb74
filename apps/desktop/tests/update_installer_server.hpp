#pragma once

// A loopback HTTPS server that serves installers for the install tests: whole, one byte short,
// one byte long, by fixture name, and two that stall (before the response head, and in the
// middle of the body) until the test releases them or the server ends.

#include "test_pki.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace glimmary::update::testing {

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class InstallerServer {
 public:
  InstallerServer(const test_pki::TestPki& pki, std::filesystem::path fixtures)
      : server_(pki.cert_path.c_str(), pki.key_path.c_str()), fixtures_(std::move(fixtures)) {
    body_ = file_bytes(fixtures_ / "installer");
    server_.Get("/installer", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    server_.Get("/short", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_.substr(0, body_.size() - 1), "application/octet-stream");
    });
    server_.Get("/long", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_ + "x", "application/octet-stream");
    });
    server_.Get(
        R"(/fixture/([a-z-]+))", [this](const httplib::Request& req, httplib::Response& res) {
          res.set_content(file_bytes(fixtures_ / req.matches[1].str()), "application/octet-stream");
        });
    server_.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      stall();
      res.set_content(body_, "application/octet-stream");
    });
    server_.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(body_.data(), 4096);
                                   return true;
                                 }
                                 stall();
                                 return false;
                               });
    });
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~InstallerServer() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }
  const std::string& body() const { return body_; }
  // How many requests have been answered.
  int requests() const { return requests_.load(); }

  // Waits until a stalling request has reached its stall (the client is then waiting on us).
  void wait_for_stall() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stalled_ > 0; }))
        << "no request stalled";
    --stalled_;
  }
  // Lets every request that stalls now go on; later ones stall again.
  void release() {
    std::lock_guard lock(mutex_);
    ++generation_;
    changed_.notify_all();
  }

 private:
  void stall() {
    std::unique_lock lock(mutex_);
    const int generation = generation_;
    ++stalled_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return generation_ != generation; });
  }

  httplib::SSLServer server_;
  std::filesystem::path fixtures_;
  std::string body_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int stalled_ = 0;
  int generation_ = 0;
  std::atomic<int> requests_{0};
};

}  // namespace glimmary::update::testing
