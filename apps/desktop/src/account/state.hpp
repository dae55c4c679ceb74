#pragma once

// The account store's state, the id counters of its attempts and the stale-result guards, and
// the user texts for server-client errors of account requests.

#include "account/auth_session.hpp"
#include "server/error.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace glimmary::account {

// One short sentence for the user from the error of a server call made for the account.
std::string server_error_text(const server::error::ServerClientErrorKind& kind);
inline std::string server_error_text(const server::error::ServerClientError& error) {
  return server_error_text(error.kind);
}

}  // namespace glimmary::account

namespace glimmary::account::state {

inline constexpr std::string_view kTarget = "glimmary_desktop::account::state";

struct AuthState {
  struct SignedOut {};
  struct SignedOutLocally {};
  struct Checking {};
  struct SigningIn {};
  struct SignInFailed {
    std::string message;
  };
  struct Unavailable {
    std::string message;
  };
  struct SignedIn {
    auth_session::SessionUser user;
  };
  std::variant<SignedOut, SignedOutLocally, Checking, SigningIn, SignInFailed, Unavailable,
               SignedIn>
      value{Checking{}};

  // "Signed out", "Signed out locally", "Checking", "Signing in", "Sign-in failed",
  // "Unavailable" or "Signed in".
  std::string_view label() const;
  // The message of "Sign-in failed" and "Unavailable".
  const std::string* message() const;
  // The user of "Signed in".
  const auth_session::SessionUser* user() const;
  template <class S>
  bool is() const {
    return std::holds_alternative<S>(value);
  }
};

// Takes the counter's value and moves it on, staying at the largest value once there.
inline std::uint64_t take_id(std::uint64_t& counter) {
  const std::uint64_t id = counter;
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
  return id;
}

// "Some(7)" or "None", as the stale-result events write the store's id.
std::string active_id_text(const std::optional<std::uint64_t>& id);

// A result is current when the store's active id is present and equal to the attempt's.
inline bool is_current(const std::optional<std::uint64_t>& active, std::uint64_t id) {
  return active && *active == id;
}

// Logs the DEBUG event of a dropped result: `id_name` is "check_id" or "flow_id".
void log_stale(std::string_view message, std::string_view operation, std::string_view id_name,
               std::uint64_t id, const std::optional<std::uint64_t>& active);

}  // namespace glimmary::account::state
