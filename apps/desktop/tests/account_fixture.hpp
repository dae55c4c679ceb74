/*
 * Runs an HTTP or HTTPS server on a thread inside the test process, answers by exact path and
 * keeps a copy of every GET and POST it dispatches. A test registers answers with on or reply,
 * gives origin to the code under test and afterwards looks at requests. One mutex guards both
 * answers and records, because the server's threads and the test's own thread use them.
 * FreshKeyring swaps the process-wide credential store for as long as it lives, while a
 * RefusingStore has to be installed by the test itself.
 */
#pragma once

// Shared pieces of the account tests: a web site of our own on loopback (plain HTTP, or HTTPS
// with a test CA) that records what it was sent, and credential stores put in place of the
// process-wide one.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "account/credential_store.hpp"
#include "test_pki.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace glimmary::account_test {

struct Recorded {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
};

class WebSite {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // A null pki selects plain HTTP. The constructor returns only once the server is running, so
  // origin() can be used straight away.
  explicit WebSite(const test_pki::TestPki* pki = nullptr) : tls_(pki != nullptr) {
    if (pki) {
      server_ = std::make_unique<httplib::SSLServer>(pki->cert_path.c_str(), pki->key_path.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        // The lock covers only the record and the lookup. The handler is copied out and run
        // unlocked, so it may call on() or requests() itself without deadlock.
        std::lock_guard lock(mutex_);
        requests_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.body});
        // The path carries no query string, so a request for /callback?x=1 finds the handler of
        // /callback.
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) handler = it->second;
      }
      if (handler) {
        handler(req, res);
      } else {
        // A path without a handler is still recorded before it gets its 404.
        res.status = 404;
      }
    };
    server_->Get(".*", dispatch);
    server_->Post(".*", dispatch);
    // The port is bound before the thread starts, so port_ is settled by the time anyone asks for
    // the origin.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~WebSite() {
    // listen_after_bind returns only after stop, so joining first would wait forever.
    server_->stop();
    thread_.join();
  }

  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  // A fixed reply.
  void reply(const std::string& path, int status, std::string body) {
    on(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::string origin() const {
    return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
  }
  // Returns a copy made under the lock, so the caller can walk it while further requests arrive.
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Recorded> requests_;
};

// A fresh in-memory store as the process-wide one while it lives.
struct FreshKeyring {
  std::shared_ptr<account::credential_store::Store> store =
      account::credential_store::make_memory_store();
  FreshKeyring() { account::credential_store::install_process_store(store); }
  ~FreshKeyring() { account::credential_store::install_process_store(nullptr); }
  // A copy would uninstall the store on its own destruction, while the first one still counts on
  // it.
  FreshKeyring(const FreshKeyring&) = delete;
  FreshKeyring& operator=(const FreshKeyring&) = delete;
};

// A store that refuses chosen operations (the Secret Service's failures cannot be produced on
// demand here); what it does not refuse it keeps in memory.
class RefusingStore final : public account::credential_store::Store {
 public:
  // The flags are read at each call, so a test may change them between operations.
  bool refuse_open = false;
  bool refuse_read = false;
  bool refuse_write = false;
  bool refuse_delete = false;

  std::expected<void, std::string> open(std::string_view s, std::string_view u) override {
    if (refuse_open) return std::unexpected(std::string("store locked"));
    return inner_->open(s, u);
  }
  std::expected<void, account::credential_store::StoreError> set_password(
      std::string_view s, std::string_view u, std::string_view p) override {
    if (refuse_write) return std::unexpected(refusal());
    return inner_->set_password(s, u, p);
  }
  std::expected<std::string, account::credential_store::StoreError> get_password(
      std::string_view s, std::string_view u) override {
    if (refuse_read) return std::unexpected(refusal());
    return inner_->get_password(s, u);
  }
  std::expected<void, account::credential_store::StoreError> delete_credential(
      std::string_view s, std::string_view u) override {
    if (refuse_delete) return std::unexpected(refusal());
    return inner_->delete_credential(s, u);
  }

 private:
  static account::credential_store::StoreError refusal() {
    // Other rather than NoEntry, so that a refusal cannot pass for an entry that is merely
    // missing.
    return {account::credential_store::StoreError::Kind::Other, "access denied"};
  }
  std::shared_ptr<account::credential_store::Store> inner_ =
      account::credential_store::make_memory_store();
};

}  // namespace glimmary::account_test
