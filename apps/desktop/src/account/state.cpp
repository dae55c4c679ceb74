/*
 * Turns account state and server errors into the short texts shown to the user or written to the
 * log, and gives access to the data that some sign-in states carry.
 */
#include "account/state.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

namespace glimmary::account {

std::string server_error_text(const server::error::ServerClientErrorKind& kind) {
  using Variant = server::error::ServerClientErrorKind::Variant;
  switch (kind.variant) {
    case Variant::Runtime:
    case Variant::Transport:
      return "Could not reach Glimmary account services.";
    case Variant::Endpoint:
      return "Glimmary server endpoint is not configured correctly.";
    case Variant::Grpc:
      // Unauthenticated is the one gRPC code told apart, since it concerns the session itself;
      // other codes share the general text.
      return kind.code == server::error::GrpcCode::Unauthenticated
                 ? "Glimmary account session is not accepted by the API."
                 : "Could not load Glimmary account status.";
    case Variant::Contract:
      return "Could not load Glimmary account status.";
    case Variant::Cancelled:
      return "Glimmary account request was cancelled.";
  }
  // Reached when the variant matches none of the cases above.
  return "Could not load Glimmary account status.";
}

}  // namespace glimmary::account

namespace glimmary::account::state {

// The labels are picked by the variant's index, so they must keep the order of its alternatives:
// index 4 is SignInFailed and gives "Sign-in failed". A new alternative needs a label at the same
// place.
std::string_view AuthState::label() const {
  static constexpr std::string_view kLabels[] = {"Signed out", "Signed out locally", "Checking",
                                                 "Signing in", "Sign-in failed",     "Unavailable",
                                                 "Signed in"};
  return kLabels[value.index()];
}

// Points into the state itself, so the pointer must not be kept once the state is replaced; null
// for states without a message.
const std::string* AuthState::message() const {
  if (const auto* failed = std::get_if<SignInFailed>(&value)) return &failed->message;
  if (const auto* unavailable = std::get_if<Unavailable>(&value)) return &unavailable->message;
  return nullptr;
}

// Null unless signed in, and bound to the life of the state in the same way.
const auth_session::SessionUser* AuthState::user() const {
  if (const auto* signed_in = std::get_if<SignedIn>(&value)) return &signed_in->user;
  return nullptr;
}

std::string active_id_text(const std::optional<std::uint64_t>& id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

void log_stale(std::string_view message, std::string_view operation, std::string_view id_name,
               std::uint64_t id, const std::optional<std::uint64_t>& active) {
  // The attempt's id and the store's go side by side: "flow_id" is paired with "active_flow_id".
  const std::string active_name = fmt::format("active_{}", id_name);
  gm_log::debug(kTarget, message,
                {{"operation", operation},
                 {std::string(id_name), id},
                 {active_name, active_id_text(active)}});
}

}  // namespace glimmary::account::state
