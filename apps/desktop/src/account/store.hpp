#pragma once

// The store of the signed-in account: whether a user is signed in, which user, the session token
// held in memory, and which background attempt (saved-session check, browser sign-in, token save,
// sign-out) is current. Every slow step runs off the UI thread; a result is applied only while
// its attempt is still the current one.

#include "account/auth_handoff.hpp"
#include "account/auth_session.hpp"
#include "account/state.hpp"
#include "account/web_request.hpp"
#include "server/config.hpp"

#include <velm/app.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::account::store {

inline constexpr std::string_view kTarget = "glimmary_desktop::account::store";
// The failure of an attempt whose sign-in page no browser could be given.
inline constexpr std::string_view kSignInPageNotOpened =
    "Could not open the Glimmary sign-in page: no web browser is available.";

// What the store needs of the server store: the current web origin, and a call after each change
// of the endpoint.
struct ServerLink {
  std::function<std::string(velm::App&)> web_origin;
  std::function<velm::Subscription(velm::App&, std::move_only_function<void(velm::App&)>)> observe;
};

// The link to a server store entity whose value has config().web_origin.
template <class S>
ServerLink server_link(velm::Entity<S> server) {
  return ServerLink{
      .web_origin = [server](velm::App& app) { return app.read(server).config().web_origin; },
      .observe =
          [server](velm::App& app, std::move_only_function<void(velm::App&)> on_change) {
            return app.observe(server, std::move(on_change));
          },
  };
}

// Runs the hand-off worker of one attempt off the UI thread: its sending end, the web origin,
// the cancel flag and the flow id.
using WorkerLauncher =
    std::function<void(velm::App&, velm::Sender<auth_handoff::AuthHandoffMessage>, std::string,
                       auth_handoff::CancelFlag, std::uint64_t)>;

struct AccountOptions {
  web_request::Options http;
  // Unset: auth_handoff::run_worker on a thread of the blocking pool, on the App's clock.
  WorkerLauncher start_worker;
};

class AccountStore {
 public:
  AccountStore(auth_session::CredentialStoreSettings settings, ServerLink server,
               AccountOptions options = {});

  // Commands, on the UI thread inside an update of the store.
  void start(velm::Context<AccountStore>& cx);
  void start_session_validation(auth_session::ValidationReason reason,
                                velm::Context<AccountStore>& cx);
  void retry_account_check(velm::Context<AccountStore>& cx);
  void on_server_changed(velm::Context<AccountStore>& cx);
  void start_sign_in(velm::Context<AccountStore>& cx);
  // Ends the browser sign-in that is waiting (for a browser that may never come): the hand-off
  // stops listening and the account is signed out again. Nothing happens in any other state.
  void cancel_sign_in(velm::Context<AccountStore>& cx);
  void start_sign_out(velm::Context<AccountStore>& cx);
  // The product's account page in the browser; the store is not touched.
  static void open_account_page(velm::App& app);

  // Results of the attempts, applied unless stale.
  void finish_session_validation(std::uint64_t check_id, auth_session::ValidationReason reason,
                                 auth_session::SessionValidationOutcome outcome,
                                 velm::Context<AccountStore>& cx);
  void on_sign_in_url(std::uint64_t flow_id, const std::string& url,
                      velm::Context<AccountStore>& cx);
  void finish_sign_in(std::uint64_t flow_id, auth_handoff::AuthHandoffResult result,
                      velm::Context<AccountStore>& cx);
  void on_handoff_disconnected(std::uint64_t flow_id, velm::Context<AccountStore>& cx);
  void finish_session_store(
      std::uint64_t flow_id,
      std::expected<auth_handoff::ExchangeResponse, auth_session::AuthSessionError> result,
      velm::Context<AccountStore>& cx);
  void finish_sign_out(std::uint64_t check_id,
                       std::expected<void, auth_session::AuthSessionError> result,
                       velm::Context<AccountStore>& cx);

  // The settings of one credential-store job: "-local" after the service name while the web
  // origin is the local development one.
  auth_session::CredentialStoreSettings credential_settings(velm::App& app) const;

  // Readers.
  const state::AuthState& auth_state() const { return auth_state_; }
  const std::optional<std::string>& cached_session_token() const { return cached_session_token_; }
  std::optional<std::uint64_t> active_check_id() const { return active_check_id_; }
  std::optional<std::uint64_t> active_flow_id() const { return active_flow_id_; }
  std::uint64_t next_check_id() const { return next_check_id_; }
  std::uint64_t next_flow_id() const { return next_flow_id_; }
  bool has_session_task() const { return session_task_.has_value(); }
  bool has_sign_in_task() const { return sign_in_task_.has_value(); }
  bool holds_sign_in_cancel() const { return sign_in_cancel_ != nullptr; }

  // Tests: start the counters elsewhere.
  void set_next_check_id(std::uint64_t id) { next_check_id_ = id; }

 private:
  void cancel_running_sign_in();

  std::optional<std::uint64_t> active_flow_id_;
  std::uint64_t next_flow_id_ = 1;
  std::optional<std::uint64_t> active_check_id_;
  std::uint64_t next_check_id_ = 1;
  std::optional<std::string> cached_session_token_;
  state::AuthState auth_state_;
  auth_handoff::CancelFlag sign_in_cancel_;
  auth_session::CredentialStoreSettings credential_settings_;
  std::optional<velm::Task<void>> sign_in_task_;
  std::optional<velm::Task<void>> session_task_;
  ServerLink server_;
  AccountOptions options_;
};

}  // namespace glimmary::account::store
