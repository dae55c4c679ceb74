/*
 * Keeps the user's account session: it checks a saved one, signs in through the browser and signs
 * out. Each start method takes a fresh id, makes it the active one, hands the slow work to a
 * background job and spawns a task that waits for it; the task then calls a finish method on the
 * store with the same id. A finish method drops a result whose id is no longer active, which is
 * how a newer action overrides an older one. Checks and sign-outs share one id, sign-in has
 * another, and starting either kind clears the other's. The cached token and the auth state are
 * changed together as results arrive.
 */
#include "account/store.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <utility>

namespace glimmary::account::store {
namespace {

using Cx = velm::Context<AccountStore>;
using auth_handoff::AuthHandoffMessage;
using auth_handoff::AuthHandoffResult;
using auth_handoff::ExchangeResponse;
using auth_session::AuthSessionError;
using auth_session::SessionValidationOutcome;
using auth_session::ValidationReason;
using state::AuthState;

// The tasks hold the store weakly, so waiting for a job does not keep it alive; a result that
// arrives after the store is gone is dropped here.
template <class F>
void update_store(const velm::WeakEntity<AccountStore>& self, velm::App& app, F&& f) {
  if (auto store = self.upgrade()) {
    app.update(*store, [&](AccountStore& account, Cx& cx) { f(account, cx); });
  }
}

// The values are taken by value so that they live in the coroutine's frame and outlast the lambda
// that starts it. `app` is a reference and has to outlive the task.
velm::Future<void> validation_task(velm::WeakEntity<AccountStore> self,
                                   velm::Task<SessionValidationOutcome> job, std::uint64_t check_id,
                                   ValidationReason reason, velm::App& app) {
  SessionValidationOutcome outcome = co_await job;
  update_store(self, app, [&](AccountStore& account, Cx& cx) {
    account.finish_session_validation(check_id, reason, std::move(outcome), cx);
  });
}

// Carries the worker's messages to the store for one attempt. A URL message keeps the loop
// waiting, since the result is still to come; a Finished message ends the task.
velm::Future<void> sign_in_task(velm::WeakEntity<AccountStore> self,
                                velm::Receiver<AuthHandoffMessage> rx, std::uint64_t flow_id,
                                velm::App& app) {
  for (;;) {
    auto message = co_await rx.recv();
    // The channel closed before a Finished message came, so the attempt is reported as
    // disconnected below.
    if (!message) break;
    if (auto* url = std::get_if<AuthHandoffMessage::SignInUrl>(&message->value)) {
      update_store(self, app, [&](AccountStore& account, Cx& cx) {
        account.on_sign_in_url(flow_id, url->url, cx);
      });
      continue;
    }
    auto& finished = std::get<AuthHandoffMessage::Finished>(message->value);
    update_store(self, app, [&](AccountStore& account, Cx& cx) {
      account.finish_sign_in(flow_id, std::move(finished.result), cx);
    });
    co_return;
  }
  update_store(self, app, [&](AccountStore& account, Cx& cx) {
    account.on_handoff_disconnected(flow_id, cx);
  });
}

// Second stage of a sign-in, after the hand-off has delivered a session. It carries the same flow
// id, so the attempt can still be overtaken while the token is being saved.
velm::Future<void> store_session_task(
    velm::WeakEntity<AccountStore> self,
    velm::Task<std::expected<ExchangeResponse, AuthSessionError>> job, std::uint64_t flow_id,
    velm::App& app) {
  auto result = co_await job;
  update_store(self, app, [&](AccountStore& account, Cx& cx) {
    account.finish_session_store(flow_id, std::move(result), cx);
  });
}

// Carries a check id and not a flow id: a sign-out and a saved-session check replace one another
// as the active operation.
velm::Future<void> sign_out_task(velm::WeakEntity<AccountStore> self,
                                 velm::Task<std::expected<void, AuthSessionError>> job,
                                 std::uint64_t check_id, velm::App& app) {
  auto result = co_await job;
  update_store(self, app, [&](AccountStore& account, Cx& cx) {
    account.finish_sign_out(check_id, std::move(result), cx);
  });
}

}  // namespace

AccountStore::AccountStore(auth_session::CredentialStoreSettings settings, ServerLink server,
                           AccountOptions options)
    : credential_settings_(std::move(settings)),
      server_(std::move(server)),
      options_(std::move(options)) {}

// Gives sessions of the local web origin an entry of their own: a service named "app" becomes
// "app-local", so the two do not overwrite each other. The origin is asked for on each call
// because the server can change, and the suffix goes on a copy, so it never piles up in the
// member.
auth_session::CredentialStoreSettings AccountStore::credential_settings(velm::App& app) const {
  auth_session::CredentialStoreSettings copy = credential_settings_;
  if (server_.web_origin(app) == server::config::kLocalWebOrigin) {
    copy.service = fmt::format("{}-local", copy.service);
  }
  return copy;
}

// Raises the flag shared with the worker and lets go of the store's reference; the worker has its
// own. Does nothing when no flag is held. The active flow id is left alone, so callers clear or
// replace it themselves.
void AccountStore::cancel_running_sign_in() {
  if (sign_in_cancel_) {
    sign_in_cancel_->store(true, std::memory_order_release);
    sign_in_cancel_.reset();
  }
}

// --- Saved-session check ------------------------------------------------------------------

void AccountStore::start(Cx& cx) {
  start_session_validation(ValidationReason::Startup, cx);
  // Watching for server changes is optional: without the callback only the startup check runs
  // here.
  if (server_.observe) {
    auto self = cx.weak_entity();
    server_
        .observe(cx.app(),
                 [self](velm::App& app) {
                   update_store(self, app, [](AccountStore& account, Cx& cx) {
                     account.on_server_changed(cx);
                   });
                 })
        .detach();
  }
}

// A sign-in under way belongs to the former server, so its task is dropped; the new check cancels
// the worker and clears the flow id.
void AccountStore::on_server_changed(Cx& cx) {
  sign_in_task_.reset();
  start_session_validation(ValidationReason::ServerEndpointChanged, cx);
}

void AccountStore::retry_account_check(Cx& cx) {
  // There is nothing to retry while signed in with a token. In the Unavailable state a cached
  // token does not stop the retry and is passed on to the new check.
  if (cached_session_token_ && auth_state_.is<AuthState::SignedIn>()) return;
  start_session_validation(ValidationReason::Retry, cx);
}

// Shared by startup, retry and server change. It takes over from whatever is running: a sign-in is
// cancelled, and an earlier check or sign-out loses its place as the active one.
void AccountStore::start_session_validation(ValidationReason reason, Cx& cx) {
  velm::App& app = cx.app();
  cancel_running_sign_in();
  // With no active flow, messages still on their way from the old hand-off count as stale.
  active_flow_id_.reset();
  // If check 3 is still running when check 4 starts, the result of 3 finds 4 active and is
  // ignored.
  const std::uint64_t check_id = state::take_id(next_check_id_);
  active_check_id_ = check_id;
  auth_state_ = AuthState{AuthState::Checking{}};
  std::optional<std::string> token;
  // A token cached for the former server must not go to the new one, so after an endpoint change
  // the job gets none and has to rely on the saved entry.
  if (reason != ValidationReason::ServerEndpointChanged) token = cached_session_token_;
  // Noted now because the token is moved into the job below, while the log event still needs to
  // know whether there was one.
  const bool has_cached_session = token.has_value();
  std::string web_origin = server_.web_origin(app);
  auto settings = credential_settings(app);
  // Whatever depends on `app` has been read by now; the job works on its own copies away from the
  // store.
  auto job = app.blocking_spawn(
      [web_origin, token = std::move(token), settings = std::move(settings), reason,
       http = options_.http] {
        return auth_session::load_and_validate(web_origin, token, settings, reason, http);
      },
      "saved session check");
  // Takes the place of the earlier session task, be it a check, a save or a sign-out.
  session_task_ = cx.spawn([job = std::move(job), check_id, reason](
                               velm::WeakEntity<AccountStore> self, velm::App& app) mutable {
    return validation_task(std::move(self), std::move(job), check_id, reason, app);
  });
  // The event says whether a token was cached but does not contain the token.
  gm_log::info(kTarget, "Started Glimmary saved-session validation",
               {{"operation", "auth_session_validate_start"},
                {"check_id", check_id},
                {"reason", auth_session::label(reason)},
                {"web_origin", web_origin},
                {"has_cached_session", has_cached_session},
                {"user_event", "Checking saved Glimmary session."}});
  cx.notify();
}

void AccountStore::finish_session_validation(std::uint64_t check_id, ValidationReason reason,
                                             SessionValidationOutcome outcome, Cx& cx) {
  // This test comes before any change, so a late result cannot overwrite the state of a newer
  // operation.
  if (!state::is_current(active_check_id_, check_id)) {
    state::log_stale("Ignoring stale saved-session validation result",
                     "auth_session_validate_finish", "check_id", check_id, active_check_id_);
    return;
  }
  // The check is over; a second result with this id would now be stale.
  active_check_id_.reset();
  std::string notice;
  if (std::holds_alternative<SessionValidationOutcome::NoSession>(outcome.value)) {
    cached_session_token_.reset();
    auth_state_ = AuthState{AuthState::SignedOut{}};
    notice = "No saved Glimmary session.";
  } else if (auto* validated = std::get_if<SessionValidationOutcome::Validated>(&outcome.value)) {
    cached_session_token_ = std::move(validated->token);
    auth_state_ = AuthState{AuthState::SignedIn{std::move(validated->user)}};
    notice = "Restored Glimmary session.";
  } else {
    auto& failed = std::get<SessionValidationOutcome::Failed>(outcome.value);
    // Whatever token comes with the failure is kept, so that a retry can use it without a new
    // sign-in.
    cached_session_token_ = std::move(failed.token);
    // The notice is built first because the next line moves the message away.
    notice = fmt::format("Glimmary session unavailable: {}", failed.message);
    auth_state_ = AuthState{AuthState::Unavailable{std::move(failed.message)}};
  }
  session_task_.reset();
  // Logged after the change, so the label and the token flag describe the new state.
  gm_log::info(kTarget, "Finished Glimmary saved-session validation",
               {{"operation", "auth_session_validate_finish"},
                {"check_id", check_id},
                {"reason", auth_session::label(reason)},
                {"auth_state", auth_state_.label()},
                {"has_cached_session", cached_session_token_.has_value()},
                {"user_event", notice}});
  cx.notify();
}

// --- Browser sign-in ----------------------------------------------------------------------

void AccountStore::start_sign_in(Cx& cx) {
  velm::App& app = cx.app();
  // A running check or sign-out is given up; clearing its id below makes a late result stale.
  session_task_.reset();
  // Has to happen before the new flag is stored, or the old worker's flag would be lost without
  // being raised.
  cancel_running_sign_in();
  active_check_id_.reset();
  const std::uint64_t flow_id = state::take_id(next_flow_id_);
  active_flow_id_ = flow_id;
  // Owned jointly by the store and the worker, so either may let go of it first.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  sign_in_cancel_ = cancel;
  auth_state_ = AuthState{AuthState::SigningIn{}};
  std::string web_origin = server_.web_origin(app);
  // The worker writes to one end and the sign-in task reads the other; the worker never touches
  // the store directly.
  auto [tx, rx] = velm::unbounded<AuthHandoffMessage>();
  // A caller can supply a worker of its own. It gets the same channel, origin, flag and flow id,
  // and must end by sending Finished, or the attempt is reported as disconnected when the channel
  // closes.
  if (options_.start_worker) {
    options_.start_worker(app, std::move(tx), web_origin, std::move(cancel), flow_id);
  } else {
    // The built-in worker blocks while it waits for the browser, so it runs as a blocking job. Its
    // result comes through the channel, which is why the job itself is detached.
    app.blocking_spawn(
           [tx = std::move(tx), web_origin, cancel = std::move(cancel), flow_id,
            env = auth_handoff::WorkerEnv{app.clock(), options_.http}]() mutable {
             auth_handoff::run_worker(std::move(tx), web_origin, std::move(cancel), flow_id, env);
           },
           "sign-in hand-off")
        .detach();
  }
  // Messages sent before this task first runs wait in the unbounded channel, so starting the
  // worker first loses nothing.
  sign_in_task_ = cx.spawn(
      [rx = std::move(rx), flow_id](velm::WeakEntity<AccountStore> self, velm::App& app) mutable {
        return sign_in_task(std::move(self), std::move(rx), flow_id, app);
      });
  gm_log::info(kTarget, "Started Glimmary sign-in handoff",
               {{"operation", "auth_sign_in_start"},
                {"flow_id", flow_id},
                {"web_origin", web_origin},
                {"auth_state", auth_state_.label()},
                {"user_event", "Opening Glimmary sign-in in browser."}});
  cx.notify();
}

// Acts only on an attempt in progress; in other states the call changes nothing and notifies
// nobody.
void AccountStore::cancel_sign_in(Cx& cx) {
  if (!auth_state_.is<AuthState::SigningIn>() || !active_flow_id_) return;
  // Copied out because the active id is cleared before the event is logged.
  const std::uint64_t flow_id = *active_flow_id_;
  cancel_running_sign_in();
  active_flow_id_.reset();
  sign_in_task_.reset();
  // The user's own cancellation leads to the plain signed-out state, not to a failure with a
  // message.
  auth_state_ = AuthState{AuthState::SignedOut{}};
  gm_log::info(kTarget, "Glimmary sign-in was cancelled",
               {{"operation", "auth_sign_in_cancel"},
                {"flow_id", flow_id},
                {"user_event", "Glimmary sign-in was cancelled."}});
  cx.notify();
}

void AccountStore::on_sign_in_url(std::uint64_t flow_id, const std::string& url, Cx& cx) {
  // Tested before the browser is opened, so a cancelled or replaced attempt does not bring up a
  // page.
  if (!state::is_current(active_flow_id_, flow_id)) {
    state::log_stale("Ignoring stale auth handoff URL", "auth_handoff_open_url", "flow_id", flow_id,
                     active_flow_id_);
    return;
  }
  if (!cx.app().platform().open_url(url)) {
    // Nobody can finish this attempt: end it now rather than wait for the worker's time-out, and
    // stop the worker listening.
    cancel_running_sign_in();
    active_flow_id_.reset();
    cached_session_token_.reset();
    auth_state_ = AuthState{AuthState::SignInFailed{std::string(kSignInPageNotOpened)}};
    sign_in_task_.reset();
    gm_log::warn(
        kTarget, "Glimmary sign-in failed",
        {{"operation", "auth_handoff_open_url"},
         {"flow_id", flow_id},
         {"error", std::string(kSignInPageNotOpened)},
         {"user_event", fmt::format("Glimmary sign-in failed: {}", kSignInPageNotOpened)}});
    cx.notify();
    return;
  }
  // The state stays SigningIn; the attempt goes on until the worker sends its result.
  gm_log::info(kTarget, "Opened Glimmary sign-in URL",
               {{"operation", "auth_handoff_open_url"},
                {"flow_id", flow_id},
                {"user_event", "Opened Glimmary sign-in page."}});
  cx.notify();
}

// Ends the hand-off stage. Success leads on to saving the session, cancellation to signed out, and
// other errors to a failure with their text.
void AccountStore::finish_sign_in(std::uint64_t flow_id, AuthHandoffResult result, Cx& cx) {
  if (!state::is_current(active_flow_id_, flow_id)) {
    state::log_stale("Ignoring stale auth handoff result", "auth_handoff_finish", "flow_id",
                     flow_id, active_flow_id_);
    return;
  }
  // The worker has delivered its result, so the flag is released without being raised.
  sign_in_cancel_.reset();
  if (result) {
    // The flow id stays active and the state stays SigningIn: the user counts as signed in only
    // once finish_session_store has a good result, and that method checks this same id.
    sign_in_task_.reset();
    velm::App& app = cx.app();
    auto settings = credential_settings(app);
    // Saving may wait on the credential store, so it runs as a blocking job with its own copies of
    // the session and settings.
    auto job = app.blocking_spawn([session = std::move(*result), settings = std::move(settings)] {
      return auth_session::store_token(session, settings);
    });
    session_task_ = cx.spawn([job = std::move(job), flow_id](velm::WeakEntity<AccountStore> self,
                                                             velm::App& app) mutable {
      return store_session_task(std::move(self), std::move(job), flow_id, app);
    });
    gm_log::info(kTarget, "Glimmary sign-in handoff finished; storing session",
                 {{"operation", "auth_handoff_finish"},
                  {"flow_id", flow_id},
                  {"auth_state", auth_state_.label()},
                  {"user_event", "Saving Glimmary session."}});
    cx.notify();
    return;
  }
  // From here on the attempt has failed, and no token is kept for it.
  active_flow_id_.reset();
  cached_session_token_.reset();
  // The worker reports a cancellation as an error, but the user sees no failure text for it.
  if (result.error().kind == auth_handoff::AuthHandoffError::Kind::Cancelled) {
    auth_state_ = AuthState{AuthState::SignedOut{}};
    sign_in_task_.reset();
    gm_log::info(kTarget, "Glimmary sign-in was cancelled",
                 {{"operation", "auth_handoff_finish"},
                  {"flow_id", flow_id},
                  {"user_event", "Glimmary sign-in was cancelled."}});
  } else {
    const std::string text = result.error().display();
    auth_state_ = AuthState{AuthState::SignInFailed{text}};
    sign_in_task_.reset();
    gm_log::warn(kTarget, "Glimmary sign-in failed",
                 {{"operation", "auth_handoff_finish"},
                  {"flow_id", flow_id},
                  {"error", text},
                  {"user_event", fmt::format("Glimmary sign-in failed: {}", text)}});
  }
  cx.notify();
}

// Reached when the channel closes without a result. For an attempt that was cancelled or replaced
// this is expected, so a stale id returns without a log event.
void AccountStore::on_handoff_disconnected(std::uint64_t flow_id, Cx& cx) {
  if (!state::is_current(active_flow_id_, flow_id)) return;
  active_flow_id_.reset();
  sign_in_cancel_.reset();
  cached_session_token_.reset();
  auth_state_ = AuthState{AuthState::SignInFailed{"Auth handoff worker disconnected."}};
  sign_in_task_.reset();
  gm_log::warn(kTarget, "Auth handoff worker disconnected",
               {{"operation", "auth_handoff_worker"},
                {"flow_id", flow_id},
                {"user_event", "Glimmary sign-in worker disconnected."}});
  cx.notify();
}

// Last step of a sign-in. The token is cached and the user shown as signed in only when the job
// that saves the session succeeded.
void AccountStore::finish_session_store(std::uint64_t flow_id,
                                        std::expected<ExchangeResponse, AuthSessionError> result,
                                        Cx& cx) {
  if (!state::is_current(active_flow_id_, flow_id)) {
    state::log_stale("Ignoring stale auth session store result", "auth_session_store_finish",
                     "flow_id", flow_id, active_flow_id_);
    return;
  }
  active_flow_id_.reset();
  if (result) {
    cached_session_token_ = std::move(result->token);
    // Copied for the log event, because the next statement moves the id into the state.
    const std::string user_id = result->user.id;
    auth_state_ = AuthState{AuthState::SignedIn{auth_session::SessionUser{
        std::move(result->user.id), std::move(result->user.name), std::move(result->user.email)}}};
    session_task_.reset();
    gm_log::info(kTarget, "Glimmary sign-in session stored",
                 {{"operation", "auth_session_store_finish"},
                  {"flow_id", flow_id},
                  {"user_id", user_id},
                  {"auth_state", auth_state_.label()},
                  {"user_event", "Signed in to Glimmary."}});
  } else {
    // A session that could not be stored counts as a failed sign-in, and no token stays cached, so
    // memory does not claim a session the user is told failed.
    const std::string text = result.error().display();
    cached_session_token_.reset();
    auth_state_ = AuthState{AuthState::SignInFailed{text}};
    session_task_.reset();
    gm_log::warn(kTarget, "Glimmary sign-in session could not be stored",
                 {{"operation", "auth_session_store_finish"},
                  {"flow_id", flow_id},
                  {"error", text},
                  {"user_event", fmt::format("Glimmary sign-in failed: {}", text)}});
  }
  cx.notify();
}

// Uses the fixed product origin and not the configured server's, so the page is the same whichever
// server the store talks to.
void AccountStore::open_account_page(velm::App& app) {
  const std::string url = web_request::url_for(server::config::kProductWebOrigin, "/account");
  app.platform().open_url(url);
  gm_log::info(kTarget, "Opened Glimmary account page",
               {{"operation", "external_link_open"},
                {"destination", "account"},
                {"url", url},
                {"user_event", "Opened Glimmary account page."}});
}

// --- Sign-out -----------------------------------------------------------------------------

void AccountStore::start_sign_out(Cx& cx) {
  // Like a check, a sign-out first ends any sign-in, so a late hand-off cannot sign the user in
  // again while the session is being removed.
  velm::App& app = cx.app();
  sign_in_task_.reset();
  cancel_running_sign_in();
  active_flow_id_.reset();
  // Drawn from the same counter as the checks, so an id never stands for both a running check and
  // a sign-out until the counter reaches its maximum.
  const std::uint64_t check_id = state::take_id(next_check_id_);
  active_check_id_ = check_id;
  // Takes the token out of the store at once: the job gets it for the sign-out call, and the store
  // holds none while the job runs.
  std::optional<std::string> token = std::exchange(cached_session_token_, std::nullopt);
  // There is no separate signing-out state; the user sees "Checking" until the result arrives.
  auth_state_ = AuthState{AuthState::Checking{}};
  // The captures that need `app` are evaluated here, before the job starts, so the job itself does
  // not use it.
  auto job = app.blocking_spawn(
      [settings = credential_settings(app), web_origin = server_.web_origin(app),
       token = std::move(token),
       http = options_.http] { return auth_session::sign_out(web_origin, token, settings, http); },
      "sign-out");
  session_task_ = cx.spawn([job = std::move(job), check_id](velm::WeakEntity<AccountStore> self,
                                                            velm::App& app) mutable {
    return sign_out_task(std::move(self), std::move(job), check_id, app);
  });
  gm_log::info(kTarget, "Started Glimmary sign-out",
               {{"operation", "auth_sign_out"},
                {"check_id", check_id},
                {"auth_state", auth_state_.label()},
                {"user_event", "Signing out of Glimmary."}});
  cx.notify();
}

// Maps the outcome to a state first and logs it afterwards, so the events carry the new label.
// Whatever the outcome, no token stays cached.
void AccountStore::finish_sign_out(std::uint64_t check_id,
                                   std::expected<void, AuthSessionError> result, Cx& cx) {
  if (!state::is_current(active_check_id_, check_id)) {
    state::log_stale("Ignoring stale auth session clear result", "auth_session_clear_finish",
                     "check_id", check_id, active_check_id_);
    return;
  }
  active_check_id_.reset();
  cached_session_token_.reset();
  using Kind = AuthSessionError::Kind;
  if (result) {
    auth_state_ = AuthState{AuthState::SignedOut{}};
  } else if (result.error().kind == Kind::RevocationUnconfirmed) {
    // The saved session is gone here, but the server has not confirmed the revocation, so this
    // gets its own state and is neither a failure nor a full sign-out.
    auth_state_ = AuthState{AuthState::SignedOutLocally{}};
  } else if (result.error().kind == Kind::ClearFailedRevocationUnconfirmed) {
    // Both halves failed, and the error's own text tells the user so.
    auth_state_ = AuthState{AuthState::Unavailable{result.error().display()}};
  } else {
    // The user gets a fixed sentence; the error's own text goes to the log below.
    auth_state_ = AuthState{AuthState::Unavailable{"Could not remove the saved Glimmary session"}};
  }
  session_task_.reset();
  if (result) {
    gm_log::info(kTarget, "Signed out of Glimmary",
                 {{"operation", "auth_session_clear_finish"},
                  {"check_id", check_id},
                  {"auth_state", auth_state_.label()},
                  {"user_event", "Signed out of Glimmary."}});
  } else if (result.error().kind == Kind::RevocationUnconfirmed) {
    gm_log::warn(kTarget, "Local session cleared; server revocation unconfirmed",
                 {{"operation", "auth_session_clear_finish"},
                  {"check_id", check_id},
                  {"auth_state", auth_state_.label()},
                  {"user_event", result.error().display()}});
  } else {
    // Covers both Unavailable outcomes above, each with the error's full text.
    const std::string text = result.error().display();
    gm_log::warn(kTarget, "Glimmary sign-out failed",
                 {{"operation", "auth_session_clear_finish"},
                  {"check_id", check_id},
                  {"error", text},
                  {"user_event", fmt::format("Glimmary sign-out failed: {}", text)}});
  }
  cx.notify();
}

}  // namespace glimmary::account::store
