#pragma once

// The store behind in-app feedback: asks the server whether the signed-in user may send feedback
// now, sends a message with its optional details and last-lookup attachment, and keeps the phase
// of that work for the feedback dialog. Every server call runs off the UI thread and its result
// comes back with the id of the operation that started it; results of older operations are
// dropped.

#include "account/store.hpp"
#include "server/feedback.hpp"
#include "server/store.hpp"

#include <velm/app.hpp>
#include <velm/task.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace glimmary::feedback::store {

using server::feedback::FeedbackAvailability;
using server::feedback::FeedbackSubmitOutcome;
using server::feedback::FeedbackSystemInfo;

inline constexpr std::string_view kTarget = server::feedback::kStoreTarget;

struct FeedbackPhase {
  struct Idle {};
  struct Checking {};
  struct Ready {
    FeedbackAvailability availability;
    std::optional<std::string> attachment_error;
  };
  struct Submitting {
    FeedbackAvailability availability;
  };
  struct Sent {};
  struct Failed {
    std::string text;
  };
  std::variant<Idle, Checking, Ready, Submitting, Sent, Failed> value{Idle{}};

  // "idle", "checking", "ready", "submitting", "sent" or "failed".
  std::string_view name() const;
  template <class S>
  bool is() const {
    return std::holds_alternative<S>(value);
  }
  template <class S>
  const S* get() const {
    return std::get_if<S>(&value);
  }
};

// What the dialog hands over: the user's text and the last-lookup attachment (left off,
// unavailable with its reason, or included).
struct FeedbackSubmission {
  std::string message;
  server::feedback::FeedbackAttachment last_lookup = server::feedback::AttachmentNotRequested{};
};

// The app and device details sent when the user allows them.
FeedbackSystemInfo system_info();

class FeedbackStore {
 public:
  FeedbackStore(velm::Entity<server::store::ServerStore> server,
                velm::Entity<account::store::AccountStore> account)
      : server_(std::move(server)), account_(std::move(account)) {}

  // Commands, on the UI thread inside an update of the store.
  void check_availability(velm::Context<FeedbackStore>& cx);
  void submit(FeedbackSubmission submission, bool include_system_info,
              velm::Context<FeedbackStore>& cx);
  void reset(velm::Context<FeedbackStore>& cx);

  // Results of the background work, applied only while current.
  void finish_availability_check(
      std::uint64_t check_id,
      std::expected<FeedbackAvailability, server::error::ServerClientError> result,
      velm::Context<FeedbackStore>& cx);
  void finish_submit(std::uint64_t check_id, FeedbackSubmitOutcome outcome,
                     velm::Context<FeedbackStore>& cx);

  const FeedbackPhase& phase() const { return phase_; }
  std::uint64_t check_id() const { return check_id_; }
  bool has_task() const { return static_cast<bool>(task_); }

 private:
  std::optional<std::string> session_token(velm::App& app) const;

  FeedbackPhase phase_;
  std::uint64_t check_id_ = 0;
  velm::Task<void> task_;
  velm::Entity<server::store::ServerStore> server_;
  velm::Entity<account::store::AccountStore> account_;
};

}  // namespace glimmary::feedback::store
