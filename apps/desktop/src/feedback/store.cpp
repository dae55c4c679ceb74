#include "feedback/store.hpp"

#include "account/state.hpp"
#include "process/program_version.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace glimmary::feedback::store {
namespace {

using Cx = velm::Context<FeedbackStore>;
using server::error::GrpcCode;
using server::error::ServerClientError;
using server::error::ServerClientErrorKind;
namespace fb = server::feedback;

template <class F>
void update_store(const velm::WeakEntity<FeedbackStore>& self, velm::App& app, F&& f) {
  if (auto store = self.upgrade()) {
    app.update(*store, [&](FeedbackStore& s, Cx& cx) { f(s, cx); });
  }
}

velm::Future<void> availability_task(
    velm::WeakEntity<FeedbackStore> self,
    velm::Task<std::expected<FeedbackAvailability, ServerClientError>> job, std::uint64_t check_id,
    velm::App& app) {
  auto result = co_await job;
  update_store(self, app, [&](FeedbackStore& s, Cx& cx) {
    s.finish_availability_check(check_id, std::move(result), cx);
  });
}

velm::Future<void> submit_task(velm::WeakEntity<FeedbackStore> self,
                               velm::Task<FeedbackSubmitOutcome> job, std::uint64_t check_id,
                               velm::App& app) {
  auto outcome = co_await job;
  update_store(self, app, [&](FeedbackStore& s, Cx& cx) {
    s.finish_submit(check_id, std::move(outcome), cx);
  });
}

void log_submit_failed(std::uint64_t check_id, const std::string& text) {
  gm_log::warn(kTarget, "Feedback submit failed",
               {{"operation", "feedback_submit"},
                {"check_id", check_id},
                {"error", text},
                {"user_event", fmt::format("Feedback failed: {}", text)}});
}

}  // namespace

std::string_view FeedbackPhase::name() const {
  static constexpr std::string_view kNames[] = {"idle",       "checking", "ready",
                                                "submitting", "sent",     "failed"};
  return kNames[value.index()];
}

FeedbackSystemInfo system_info() {
  return FeedbackSystemInfo{
      .app_version = std::string(process::program_version::kVersion),
      .platform = "linux",
      .architecture = "x86_64",
  };
}

std::optional<std::string> FeedbackStore::session_token(velm::App& app) const {
  return app.read(account_).cached_session_token();
}

void FeedbackStore::check_availability(Cx& cx) {
  velm::App& app = cx.app();
  auto token = session_token(app);
  if (!token) {
    // A result still on its way is now stale; the task slot is left as it is.
    ++check_id_;
    phase_ = FeedbackPhase{FeedbackPhase::Idle{}};
    cx.notify();
    return;
  }
  const std::uint64_t check_id = ++check_id_;
  phase_ = FeedbackPhase{FeedbackPhase::Checking{}};
  auto client = app.read(server_).client();
  auto job = app.background_spawn([client = std::move(client), token = std::move(*token)] {
    return client.get_feedback_availability(token);
  });
  task_ = cx.spawn([job = std::move(job), check_id](velm::WeakEntity<FeedbackStore> self,
                                                    velm::App& app) mutable {
    return availability_task(std::move(self), std::move(job), check_id, app);
  });
  gm_log::info(kTarget, "Started feedback availability check",
               {{"operation", "feedback_availability_check"},
                {"check_id", check_id},
                {"user_event", "Checking feedback availability."}});
  cx.notify();
}

void FeedbackStore::finish_availability_check(
    std::uint64_t check_id, std::expected<FeedbackAvailability, ServerClientError> result, Cx& cx) {
  if (check_id != check_id_ || !phase_.is<FeedbackPhase::Checking>()) return;
  task_.reset();
  if (result) {
    const bool can_submit = result->can_submit;
    phase_ = FeedbackPhase{FeedbackPhase::Ready{std::move(*result), std::nullopt}};
    gm_log::info(kTarget, "Feedback availability ready",
                 {{"operation", "feedback_availability_check"},
                  {"check_id", check_id},
                  {"can_submit", can_submit}});
  } else {
    std::string text = account::server_error_text(result.error());
    gm_log::warn(kTarget, "Feedback availability check failed",
                 {{"operation", "feedback_availability_check"},
                  {"check_id", check_id},
                  {"error", text},
                  {"user_event", fmt::format("Could not open feedback: {}", text)}});
    phase_ = FeedbackPhase{FeedbackPhase::Failed{std::move(text)}};
  }
  cx.notify();
}

void FeedbackStore::submit(FeedbackSubmission submission, bool include_system_info, Cx& cx) {
  velm::App& app = cx.app();
  auto token = session_token(app);
  if (!token) {
    gm_log::warn(kTarget, "Feedback submit skipped without a session",
                 {{"operation", "feedback_submit"}, {"reason", "no_session"}});
    return;
  }
  const auto* ready = phase_.get<FeedbackPhase::Ready>();
  if (ready == nullptr || !ready->availability.can_submit) {
    gm_log::debug(kTarget, "Feedback submit skipped outside the ready phase",
                  {{"operation", "feedback_submit"}, {"phase", phase_.name()}});
    return;
  }
  const std::uint64_t check_id = ++check_id_;
  phase_ = FeedbackPhase{FeedbackPhase::Submitting{ready->availability}};
  auto client = app.read(server_).client();
  fb::FeedbackSubmission request{
      .message = std::move(submission.message),
      .system_info = include_system_info ? std::optional(system_info()) : std::nullopt,
      .attachment = std::move(submission.last_lookup),
  };
  // The client reads the screenshot (capped at the limit plus one byte) and refuses an
  // unavailable or unreadable attachment without calling the server.
  auto job = app.background_spawn([client = std::move(client), token = std::move(*token),
                                   request = std::move(request)]() mutable {
    return client.submit_feedback(std::move(token), std::move(request));
  });
  task_ = cx.spawn([job = std::move(job), check_id](velm::WeakEntity<FeedbackStore> self,
                                                    velm::App& app) mutable {
    return submit_task(std::move(self), std::move(job), check_id, app);
  });
  gm_log::info(kTarget, "Started feedback submit",
               {{"operation", "feedback_submit"},
                {"check_id", check_id},
                {"user_event", "Sending feedback."}});
  cx.notify();
}

void FeedbackStore::finish_submit(std::uint64_t check_id, FeedbackSubmitOutcome outcome, Cx& cx) {
  const auto* submitting = phase_.get<FeedbackPhase::Submitting>();
  if (check_id != check_id_ || submitting == nullptr) return;
  if (auto* sent = std::get_if<fb::Submitted>(&outcome)) {
    // The allowance in the answer is not shown: the dialog says the feedback was sent.
    task_.reset();
    phase_ = FeedbackPhase{FeedbackPhase::Sent{}};
    gm_log::info(kTarget, "Feedback sent",
                 {{"operation", "feedback_submit"},
                  {"check_id", check_id},
                  {"feedback_id", sent->id},
                  {"user_event", "Feedback sent."}});
    cx.notify();
    return;
  }
  if (auto* rejected = std::get_if<fb::AttachmentRejected>(&outcome)) {
    task_.reset();
    log_submit_failed(check_id, rejected->text);
    phase_ =
        FeedbackPhase{FeedbackPhase::Ready{submitting->availability, std::move(rejected->text)}};
    cx.notify();
    return;
  }
  const ServerClientError& error = std::get<fb::Failed>(outcome).error;
  if (error.kind.variant == ServerClientErrorKind::Variant::Grpc &&
      error.kind.code == GrpcCode::ResourceExhausted) {
    // The rolling limit: not a failure; a fresh check shows the server's allowance.
    gm_log::info(kTarget, "Feedback submit denied by the rolling limit",
                 {{"operation", "feedback_submit"},
                  {"check_id", check_id},
                  {"user_event", "Feedback limit reached."}});
    check_availability(cx);
    return;
  }
  task_.reset();
  std::string text = account::server_error_text(error);
  log_submit_failed(check_id, text);
  phase_ = FeedbackPhase{FeedbackPhase::Failed{std::move(text)}};
  cx.notify();
}

void FeedbackStore::reset(Cx& cx) {
  ++check_id_;
  phase_ = FeedbackPhase{FeedbackPhase::Idle{}};
  task_.reset();
  cx.notify();
}

}  // namespace glimmary::feedback::store
