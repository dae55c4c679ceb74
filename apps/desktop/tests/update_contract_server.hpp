#pragma once

// A loopback HTTPS server that serves release contracts by path, for the discovery and store
// tests. It records the headers of the last contract request.

#include "test_pki.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace glimmary::update::testing {

namespace fs = std::filesystem;

struct TestDir {
  fs::path path;
  TestDir() {
    std::string pattern = (fs::temp_directory_path() / "glimmary-update-XXXXXX").native();
    path = ::mkdtemp(pattern.data());
  }
  ~TestDir() { fs::remove_all(path); }
};

class ContractServer {
 public:
  explicit ContractServer(const test_pki::TestPki& pki)
      : server_(pki.cert_path.c_str(), pki.key_path.c_str()) {
    server_.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fmt::format("http://127.0.0.1:{}/valid", port_));
    });
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      last_version_header_ = req.get_header_value("X-Glimmary-Version");
      last_target_header_ = req.get_header_value("X-Glimmary-Target");
      ++requests_;
      auto found = bodies_.find(req.path);
      if (found == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ContractServer() {
    server_.stop();
    thread_.join();
  }
  void set_body(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
  }
  std::string url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::pair<std::string, std::string> last_headers() const {
    std::lock_guard lock(mutex_);
    return {last_version_header_, last_target_header_};
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::string last_version_header_;
  std::string last_target_header_;
  int requests_ = 0;
};

inline constexpr const char* kDigest =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A contract of schema 1 for `version` with one artifact for `triple`.
inline std::string contract(const std::string& version,
                            const std::string& triple = "x86_64-unknown-linux-gnu",
                            const std::string& artifact_url = "https://dl.example/glimmary.run",
                            const std::string& sha256 = kDigest,
                            const std::string& size = "1048576") {
  return fmt::format(
      R"({{"schema":1,"version":"{}","published_at":"2026-12-01T10:00:00Z","artifacts":{{"{}":{{"url":"{}","sha256":"{}","size_bytes":{}}}}}}})",
      version, triple, artifact_url, sha256, size);
}

}  // namespace glimmary::update::testing
