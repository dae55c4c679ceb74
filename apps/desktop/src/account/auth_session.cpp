#include "account/auth_session.hpp"

#include <gm-json/record.hpp>
#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <chrono>

namespace glimmary::account::auth_session {

const gm_json::Record<SessionUser>& json_record(gm_json::Tag<SessionUser>) {
  static const gm_json::Record<SessionUser> record{
      "SessionUser",
      {gm_json::field("id", &SessionUser::id), gm_json::field("name", &SessionUser::name),
       gm_json::field("email", &SessionUser::email)}};
  return record;
}

namespace {

struct SessionResponse {
  std::optional<SessionUser> user;
};

struct SignOutResponse {
  bool success = false;
};

const gm_json::Record<SessionResponse>& json_record(gm_json::Tag<SessionResponse>) {
  static const gm_json::Record<SessionResponse> record{
      "SessionResponse", {gm_json::field("user", &SessionResponse::user).optional()}};
  return record;
}

const gm_json::Record<SignOutResponse>& json_record(gm_json::Tag<SignOutResponse>) {
  static const gm_json::Record<SignOutResponse> record{
      "SignOutResponse", {gm_json::field("success", &SignOutResponse::success)}};
  return record;
}

using Clock = std::chrono::steady_clock;
using credential_store::StoreError;

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// One step of a keyring operation: the entry it touches and the time since the operation began;
// a failure carries its error right after the operation.
void keyring_step(gm_log::Level level, std::string_view message, std::string_view op,
                  const std::string& service, Clock::time_point start,
                  std::optional<std::string_view> error = std::nullopt) {
  if (error) {
    gm_log::log(level, kTarget, message,
                {{"operation", op},
                 {"error", *error},
                 {"service", service},
                 {"account", kTokenAccount},
                 {"elapsed_ms", elapsed_ms(start)}});
  } else {
    gm_log::log(level, kTarget, message,
                {{"operation", op},
                 {"service", service},
                 {"account", kTokenAccount},
                 {"elapsed_ms", elapsed_ms(start)}});
  }
}

credential_store::Kind store_kind(const CredentialStoreSettings& settings) {
  return settings.kind == CredentialStoreSettings::Kind::Mock ? credential_store::Kind::Mock
                                                              : credential_store::Kind::System;
}

constexpr std::string_view kUnreachable = "Could not reach Glimmary account services";
constexpr std::string_view kUnverifiable = "Could not verify the saved Glimmary session";
constexpr std::string_view kNotRemoved = "Could not remove the saved Glimmary session";

}  // namespace

std::string_view label(ValidationReason reason) {
  switch (reason) {
    case ValidationReason::Startup:
      return "startup";
    case ValidationReason::Retry:
      return "retry";
    case ValidationReason::ServerEndpointChanged:
      return "server-endpoint-changed";
  }
  return "startup";
}

std::string_view SavedTokenState::label() const {
  switch (kind) {
    case Kind::Missing:
      return "missing";
    case Kind::Available:
      return "available";
    case Kind::Unavailable:
      return "unavailable";
  }
  return "missing";
}

std::string AuthSessionError::display() const {
  switch (kind) {
    case Kind::Keyring:
      return fmt::format("Keyring error: {}", store_text);
    case Kind::RevocationUnconfirmed:
      return "Signed out on this device, but server session revocation could not be confirmed. "
             "Revoke this device session from your Glimmary account.";
    case Kind::ClearFailedRevocationUnconfirmed:
      return "Could not remove the saved Glimmary session, and server session revocation could "
             "not be confirmed.";
  }
  return {};
}

std::expected<void, StoreError> TokenEntry::set_password(std::string_view password) const {
  return store_->set_password(service_, kTokenAccount, password);
}
std::expected<std::string, StoreError> TokenEntry::get_password() const {
  return store_->get_password(service_, kTokenAccount);
}
std::expected<void, StoreError> TokenEntry::delete_credential() const {
  return store_->delete_credential(service_, kTokenAccount);
}

std::expected<TokenEntry, AuthSessionError> token_entry(const CredentialStoreSettings& settings) {
  auto store = credential_store::process_store(store_kind(settings));
  if (auto opened = store->open(settings.service, kTokenAccount); !opened) {
    return std::unexpected(AuthSessionError::keyring(opened.error()));
  }
  return TokenEntry(std::move(store), settings.service);
}

std::expected<auth_handoff::ExchangeResponse, AuthSessionError> store_token(
    auth_handoff::ExchangeResponse session, const CredentialStoreSettings& settings) {
  constexpr std::string_view op = "auth_session_keyring_store";
  const auto start = Clock::now();
  const std::string& service = settings.service;
  gm_log::debug(kTarget, "Keyring session token store started",
                {{"operation", op}, {"service", service}, {"account", kTokenAccount}});
  auto entry = token_entry(settings);
  if (!entry) {
    keyring_step(gm_log::Level::Warn, "Failed to open token keyring entry for store", op, service,
                 start, entry.error().display());
    return std::unexpected(std::move(entry.error()));
  }
  for (std::string_view message :
       {"Keyring session token entry opened", "Keyring session token write password started"}) {
    keyring_step(gm_log::Level::Debug, message, op, service, start);
  }
  if (auto written = entry->set_password(session.token); !written) {
    keyring_step(gm_log::Level::Warn, "Keyring session token store failed", op, service, start,
                 written.error().text);
    return std::unexpected(AuthSessionError::keyring(written.error().text));
  }
  keyring_step(gm_log::Level::Debug, "Keyring session token stored", op, service, start);
  gm_log::info(kTarget, "Saved Glimmary session token",
               {{"operation", "auth_session_store"},
                {"user_id", session.user.id},
                {"elapsed_ms", elapsed_ms(start)}});
  return session;
}

std::expected<void, AuthSessionError> delete_saved_token(const CredentialStoreSettings& settings) {
  constexpr std::string_view op = "auth_session_keyring_delete";
  const auto start = Clock::now();
  const std::string& service = settings.service;
  gm_log::debug(kTarget, "Keyring session token delete started",
                {{"operation", op}, {"service", service}, {"account", kTokenAccount}});
  auto entry = token_entry(settings);
  if (!entry) {
    keyring_step(gm_log::Level::Warn, "Failed to open token keyring entry for delete", op, service,
                 start, entry.error().display());
    return std::unexpected(std::move(entry.error()));
  }
  for (std::string_view message :
       {"Keyring session token entry opened", "Keyring session token delete credential started"}) {
    keyring_step(gm_log::Level::Debug, message, op, service, start);
  }
  if (auto deleted = entry->delete_credential(); deleted) {
    keyring_step(gm_log::Level::Debug, "Keyring session token deleted", op, service, start);
  } else if (deleted.error().kind == StoreError::Kind::NoEntry) {
    keyring_step(gm_log::Level::Debug, "Keyring session token already missing during delete", op,
                 service, start);
  } else {
    keyring_step(gm_log::Level::Warn, "Failed to delete token from keyring", op, service, start,
                 deleted.error().text);
    return std::unexpected(AuthSessionError::keyring(deleted.error().text));
  }
  gm_log::info(kTarget, "Cleared saved Glimmary session",
               {{"operation", "auth_session_clear"}, {"elapsed_ms", elapsed_ms(start)}});
  return {};
}

SavedTokenState read_saved_token(const CredentialStoreSettings& settings) {
  constexpr std::string_view op = "auth_session_keyring_load";
  using Kind = SavedTokenState::Kind;
  if (settings.kind == CredentialStoreSettings::Kind::Mock && settings.preset_token) {
    gm_log::info(kTarget, "Session token taken from the harness environment",
                 {{"operation", op}, {"source", "environment"}});
    return {Kind::Available, *settings.preset_token};
  }
  const auto start = Clock::now();
  const std::string& service = settings.service;
  gm_log::debug(kTarget, "Keyring session token load started",
                {{"operation", op}, {"service", service}, {"account", kTokenAccount}});
  auto entry = token_entry(settings);
  if (!entry) {
    keyring_step(gm_log::Level::Warn, "Failed to open token keyring entry", op, service, start,
                 entry.error().display());
    return {Kind::Unavailable, "Could not access the system keyring"};
  }
  for (std::string_view message :
       {"Keyring session token entry opened", "Keyring session token read password started"}) {
    keyring_step(gm_log::Level::Debug, message, op, service, start);
  }
  auto password = entry->get_password();
  if (password) {
    keyring_step(gm_log::Level::Debug, "Keyring session token loaded", op, service, start);
    return {Kind::Available, std::move(*password)};
  }
  if (password.error().kind == StoreError::Kind::NoEntry) {
    keyring_step(gm_log::Level::Debug, "Keyring session token missing", op, service, start);
    return {Kind::Missing, {}};
  }
  keyring_step(gm_log::Level::Warn, "Failed to read token from keyring", op, service, start,
               password.error().text);
  return {Kind::Unavailable, "Could not read the saved Glimmary session"};
}

SessionValidationOutcome remove_invalid_session(const CredentialStoreSettings& settings) {
  if (auto deleted = delete_saved_token(settings); !deleted) {
    gm_log::warn(kTarget, "Invalid Glimmary session could not be removed",
                 {{"operation", "auth_session_clear"}, {"error", deleted.error().display()}});
    return {SessionValidationOutcome::Failed{std::string(kNotRemoved), std::nullopt}};
  }
  return {SessionValidationOutcome::NoSession{}};
}

SessionValidationOutcome validate_session(ValidationReason reason, const std::string& token,
                                          const CredentialStoreSettings& settings,
                                          const std::string& web_origin,
                                          const web_request::Options& options) {
  constexpr std::string_view op = "auth_session_validate";
  const auto start = Clock::now();
  const std::string_view why = label(reason);
  web_request::Request request{web_request::Request::Method::Get,
                               web_request::url_for(web_origin, "/api/auth/get-session"), token,
                               std::nullopt};
  auto reply = web_request::send(request, options);
  if (!reply) {
    gm_log::warn(kTarget, "Saved Glimmary session could not be validated",
                 {{"operation", op},
                  {"reason", why},
                  {"error", reply.error().text},
                  {"elapsed_ms", elapsed_ms(start)}});
    return {SessionValidationOutcome::Failed{std::string(kUnreachable), token}};
  }
  if (reply->status < 200 || reply->status > 299) {
    gm_log::warn(kTarget, "Saved Glimmary session is invalid",
                 {{"operation", op},
                  {"reason", why},
                  {"status", reply->status},
                  {"elapsed_ms", elapsed_ms(start)}});
    return remove_invalid_session(settings);
  }
  std::expected<std::optional<SessionResponse>, std::string> parsed =
      std::unexpected(reply->body_error.value_or(""));
  if (!reply->body_error) {
    auto read = gm_json::from_json<std::optional<SessionResponse>>(reply->body);
    if (read) {
      parsed = std::move(*read);
    } else {
      parsed = std::unexpected(read.error().display());
    }
  }
  if (!parsed) {
    gm_log::warn(kTarget, "Saved Glimmary session response was malformed",
                 {{"operation", op},
                  {"reason", why},
                  {"error", parsed.error()},
                  {"elapsed_ms", elapsed_ms(start)}});
    return {SessionValidationOutcome::Failed{std::string(kUnverifiable), token}};
  }
  if (!*parsed) {
    gm_log::warn(kTarget, "Saved Glimmary session is invalid",
                 {{"operation", op}, {"reason", why}, {"elapsed_ms", elapsed_ms(start)}});
    return remove_invalid_session(settings);
  }
  if (!(*parsed)->user) {
    gm_log::warn(kTarget, "Saved Glimmary session response did not include a user",
                 {{"operation", op}, {"reason", why}, {"elapsed_ms", elapsed_ms(start)}});
    return remove_invalid_session(settings);
  }
  SessionUser user = std::move(*(*parsed)->user);
  gm_log::info(kTarget, "Saved Glimmary session validated",
               {{"operation", op},
                {"reason", why},
                {"user_id", user.id},
                {"elapsed_ms", elapsed_ms(start)}});
  return {SessionValidationOutcome::Validated{token, std::move(user)}};
}

SessionValidationOutcome load_and_validate(std::string web_origin,
                                           std::optional<std::string> known_token,
                                           CredentialStoreSettings settings,
                                           ValidationReason reason,
                                           const web_request::Options& options) {
  if (known_token) return validate_session(reason, *known_token, settings, web_origin, options);
  SavedTokenState saved = read_saved_token(settings);
  gm_log::info(kTarget, "Loaded saved Glimmary session token state",
               {{"operation", "auth_session_load"},
                {"reason", label(reason)},
                {"session_token_state", saved.label()}});
  switch (saved.kind) {
    case SavedTokenState::Kind::Missing:
      return {SessionValidationOutcome::NoSession{}};
    case SavedTokenState::Kind::Available:
      return validate_session(reason, saved.value, settings, web_origin, options);
    case SavedTokenState::Kind::Unavailable:
      return {SessionValidationOutcome::Failed{std::move(saved.value), std::nullopt}};
  }
  return {SessionValidationOutcome::NoSession{}};
}

std::expected<void, AuthSessionError> sign_out(std::string web_origin,
                                               std::optional<std::string> token,
                                               CredentialStoreSettings settings,
                                               const web_request::Options& options) {
  bool confirmed = false;
  if (!token) {
    SavedTokenState saved = read_saved_token(settings);
    if (saved.kind == SavedTokenState::Kind::Available) {
      token = std::move(saved.value);
    } else {
      // Nothing saved needs revoking; an unreadable store leaves the server's side unknown.
      confirmed = saved.kind == SavedTokenState::Kind::Missing;
    }
  }
  if (token) {
    const auto start = Clock::now();
    web_request::Request request{web_request::Request::Method::Post,
                                 web_request::url_for(web_origin, "/api/auth/desktop/sign-out"),
                                 *token, std::string("{}")};
    auto reply = web_request::send(request, options);
    if (!reply) {
      confirmed = reply.error().status == 401;
    } else if (!reply->body_error) {
      auto read = gm_json::from_json<SignOutResponse>(reply->body);
      confirmed = read && read->success;
    }
    gm_log::info(kTarget, "Finished Glimmary server session revocation",
                 {{"operation", "auth_session_revoke"},
                  {"confirmed", confirmed},
                  {"elapsed_ms", elapsed_ms(start)}});
  }
  auto deleted = delete_saved_token(settings);
  if (deleted && confirmed) return {};
  if (deleted)
    return std::unexpected(AuthSessionError{AuthSessionError::Kind::RevocationUnconfirmed, {}});
  if (confirmed) return std::unexpected(std::move(deleted.error()));
  return std::unexpected(
      AuthSessionError{AuthSessionError::Kind::ClearFailedRevocationUnconfirmed, {}});
}

}  // namespace glimmary::account::auth_session
