#pragma once

// The session token between runs: its credential-store entry (open, write, delete, read), the
// check of a saved session against the web site, and sign-out with server revocation. Every
// routine here blocks and runs off the UI thread; none logs the token.

#include "account/auth_handoff.hpp"
#include "account/credential_store.hpp"
#include "account/web_request.hpp"
#include "process/launch_options.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace glimmary::account::auth_session {

inline constexpr std::string_view kTarget = "glimmary_desktop::account::auth_session";
// The user name of the one entry that holds the session token.
inline constexpr std::string_view kTokenAccount = "session-token";

// Which credential store holds the token, under which service name, and (Mock only) the
// harness token; built at start from the environment.
using CredentialStoreSettings = process::launch_options::CredentialStoreChoice;

enum class ValidationReason : std::uint8_t { Startup, Retry, ServerEndpointChanged };
// "startup", "retry" or "server-endpoint-changed".
std::string_view label(ValidationReason reason);

struct SessionUser {
  std::string id;
  std::string name;
  std::string email;
  friend bool operator==(const SessionUser&, const SessionUser&) = default;
};

struct SavedTokenState {
  enum class Kind : std::uint8_t { Missing, Available, Unavailable };
  Kind kind = Kind::Missing;
  std::string value;  // the token (Available) or the user's message (Unavailable)
  // "missing", "available" or "unavailable".
  std::string_view label() const;
};

struct SessionValidationOutcome {
  struct NoSession {
    friend bool operator==(const NoSession&, const NoSession&) = default;
  };
  struct Validated {
    std::string token;
    SessionUser user;
    friend bool operator==(const Validated&, const Validated&) = default;
  };
  struct Failed {
    std::string message;
    std::optional<std::string> token;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<NoSession, Validated, Failed> value;
  friend bool operator==(const SessionValidationOutcome&,
                         const SessionValidationOutcome&) = default;
};

struct AuthSessionError {
  enum class Kind : std::uint8_t {
    Keyring,
    RevocationUnconfirmed,
    ClearFailedRevocationUnconfirmed
  };
  Kind kind = Kind::Keyring;
  std::string store_text;  // Keyring only

  static AuthSessionError keyring(std::string text) { return {Kind::Keyring, std::move(text)}; }
  std::string display() const;
  friend bool operator==(const AuthSessionError&, const AuthSessionError&) = default;
};

// The entry (service, "session-token") in the process-wide store.
class TokenEntry {
 public:
  TokenEntry(std::shared_ptr<credential_store::Store> store, std::string service)
      : store_(std::move(store)), service_(std::move(service)) {}
  std::expected<void, credential_store::StoreError> set_password(std::string_view password) const;
  std::expected<std::string, credential_store::StoreError> get_password() const;
  std::expected<void, credential_store::StoreError> delete_credential() const;

 private:
  std::shared_ptr<credential_store::Store> store_;
  std::string service_;
};

std::expected<TokenEntry, AuthSessionError> token_entry(const CredentialStoreSettings& settings);

// Writes the session's token; answers the session unchanged.
std::expected<auth_handoff::ExchangeResponse, AuthSessionError> store_token(
    auth_handoff::ExchangeResponse session, const CredentialStoreSettings& settings);

// Removes the entry; a missing entry counts as removed.
std::expected<void, AuthSessionError> delete_saved_token(const CredentialStoreSettings& settings);

// The harness token (Mock), else the entry's password.
SavedTokenState read_saved_token(const CredentialStoreSettings& settings);

// Deletes a token the server rejected: NoSession, or Failed when the entry stays.
SessionValidationOutcome remove_invalid_session(const CredentialStoreSettings& settings);

// GET "/api/auth/get-session" with the token as bearer.
SessionValidationOutcome validate_session(ValidationReason reason, const std::string& token,
                                          const CredentialStoreSettings& settings,
                                          const std::string& web_origin,
                                          const web_request::Options& options = {});

// The job of a saved-session check: the known token, else the saved one, validated.
SessionValidationOutcome load_and_validate(std::string web_origin,
                                           std::optional<std::string> known_token,
                                           CredentialStoreSettings settings,
                                           ValidationReason reason,
                                           const web_request::Options& options = {});

// Asks the web site to revoke the token, then deletes the entry whatever it said.
std::expected<void, AuthSessionError> sign_out(std::string web_origin,
                                               std::optional<std::string> token,
                                               CredentialStoreSettings settings,
                                               const web_request::Options& options = {});

}  // namespace glimmary::account::auth_session
