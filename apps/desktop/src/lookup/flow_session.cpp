// The lookup window sessions of LookupFlow: the four reports of the window adapters, which move
// the surface state, and the actions the windows send.

#include "lookup/flow.hpp"

#include "lookup/presentation.hpp"

#include <gm-log/log.hpp>
#include <velm/invariant.hpp>

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

namespace glimmary::lookup::flow {
namespace {

constexpr std::string_view kTarget = "glimmary_desktop::lookup::flow";
constexpr std::string_view kDirectAiLabel = "Direct AI assistance requested";

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void log_action_ignored(std::uint64_t session_id, const LookupOverlayAction& action,
                        std::string_view reason) {
  gm_log::debug(kTarget, "Lookup action ignored",
                {{"operation", "lookup_action"},
                 {"session_id", session_id},
                 {"action", action.debug()},
                 {"reason", reason}});
}

// Copy read-back codes: 0 copied, 1 nothing readable, 2 another text.
struct CopyOutcome {
  std::string_view result;
  model::CopyStatus status;
};
CopyOutcome copy_outcome(const std::optional<std::string>& read_back, const std::string& written) {
  if (!read_back) {
    return {"read-back-unavailable",
            {model::CopyStatus::Kind::Failed, "clipboard text was unavailable"}};
  }
  if (*read_back != written) {
    return {"read-back-mismatch",
            {model::CopyStatus::Kind::Failed, "clipboard read-back differed"}};
  }
  return {"copied", {model::CopyStatus::Kind::Copied, {}}};
}

std::string copy_payload(const LookupRun& run) {
  if (auto ai = presentation::ai_copy_text(run)) return std::move(*ai);
  for (const presentation::CopySection& section : presentation::copy_text(run)) {
    if (section.article) return article_copy_text(*section.article);
  }
  return presentation::detail_message(run);
}

}  // namespace

std::string_view dismiss_reason_text(LookupOverlayDismissReason reason) {
  switch (reason) {
    case LookupOverlayDismissReason::Escape:
      return "Escape key";
    case LookupOverlayDismissReason::SourceChanged:
      return "Window deactivation";
    case LookupOverlayDismissReason::OutsidePress:
      return "Outside click";
    case LookupOverlayDismissReason::OutsideWheel:
      return "Scroll outside";
    case LookupOverlayDismissReason::EnvironmentChanged:
      return "App switch";
    case LookupOverlayDismissReason::WindowClosed:
      return "Window close";
  }
  return "Window close";
}

std::string LookupOverlayAction::debug() const {
  constexpr std::array<std::string_view, 5> names{"Close", "CopyResult", "Retry", "RequestAi",
                                                  "SignIn"};
  if (std::holds_alternative<CancelSignIn>(value)) return "CancelSignIn";
  if (const auto* expand = std::get_if<ExpandDictionary>(&value)) {
    return fmt::format("ExpandDictionary {{ dictionary_id: {} }}",
                       debug_quoted(expand->dictionary_id));
  }
  return std::string(names[value.index()]);
}

std::string article_copy_text(const presentation::CopyArticle& article) {
  std::string text = article.headword;
  for (const presentation::CopySense& sense : article.senses) {
    if (sense.label || sense.note) {
      text += '\n';
      if (sense.label) text += *sense.label;
      if (sense.label && sense.note) text += " · ";
      if (sense.note) text += *sense.note;
    }
    text += '\n';
    text += fmt::format("{}", fmt::join(sense.glosses, " · "));
  }
  return text;
}

void LookupFlow::cancel_lookup_work() {
  lookup_task_.reset();
  dictionary_task_.reset();
  ai_task_.reset();
  cancellation_.cancel();
}

bool LookupFlow::lookup_surface_opened(std::uint64_t session_id, velm::Context<LookupFlow>& cx) {
  if (shutting_down_) return false;
  auto* opening = std::get_if<PhaseSurfaceRequested>(&phase_);
  if (opening == nullptr || opening->session_id != session_id) return false;
  phase_ = PhaseSurfaceOpen{opening->snapshot_id, session_id};
  velm::invariant(run_.has_value(), "an opening lookup surface always has a current run");
  ++lookup_session_open_count_;
  const velm::Entity<LookupRun> run = *run_;
  start_dictionary_lookup(run, cx);
  cx.notify();
  return true;
}

bool LookupFlow::lookup_surface_open_failed(std::uint64_t session_id, std::string_view error,
                                            velm::Context<LookupFlow>& cx) {
  auto* opening = std::get_if<PhaseSurfaceRequested>(&phase_);
  auto* closing = std::get_if<PhaseClosing>(&phase_);
  const bool accepted = (opening != nullptr && opening->session_id == session_id) ||
                        (closing != nullptr && closing->session_id == session_id);
  if (!accepted) {
    gm_log::info(
        kTarget, "Stale lookup session open failure ignored",
        {{"operation", "lookup_session_open"}, {"session_id", session_id}, {"ignored", true}});
    return false;
  }
  // A Closing state keeps its queued replacement.
  if (opening != nullptr) phase_ = PhaseClosing{session_id, std::nullopt};
  cancel_lookup_work();
  gm_log::error(kTarget, "Lookup session failed to open",
                {{"operation", "lookup_session_open"},
                 {"session_id", session_id},
                 {"error", error},
                 {"user_event", "Lookup could not be opened."}});
  cx.notify();
  return true;
}

bool LookupFlow::lookup_surface_dismissed(std::uint64_t session_id,
                                          LookupOverlayDismissReason reason,
                                          velm::Context<LookupFlow>& cx) {
  const std::string_view reason_text = dismiss_reason_text(reason);
  auto* opening = std::get_if<PhaseSurfaceRequested>(&phase_);
  auto* visible = std::get_if<PhaseSurfaceOpen>(&phase_);
  const bool accepted = (opening != nullptr && opening->session_id == session_id) ||
                        (visible != nullptr && visible->session_id == session_id);
  if (!accepted) {
    gm_log::info(kTarget, "Stale lookup session dismiss ignored",
                 {{"operation", "lookup_session_dismiss"},
                  {"session_id", session_id},
                  {"reason", reason_text},
                  {"ignored", true}});
    return false;
  }
  phase_ = PhaseClosing{session_id, std::nullopt};
  cancel_lookup_work();
  if (run_) {
    const LookupRun& run = cx.app().read(*run_);
    gm_log::info(kTarget, "Lookup session dismissed",
                 {{"operation", "lookup_session_dismiss"},
                  {"session_id", session_id},
                  {"snapshot_id", run.snapshot.snapshot_id},
                  {"reason", reason_text},
                  {"state", model::run_state_label(run)},
                  {"user_event", fmt::format("Lookup dismissed by {}.", reason_text)}});
  }
  cx.notify();
  return true;
}

bool LookupFlow::lookup_surface_closed(std::uint64_t session_id, velm::Context<LookupFlow>& cx) {
  auto* closing = std::get_if<PhaseClosing>(&phase_);
  if (closing == nullptr || closing->session_id != session_id) return false;
  std::optional<PendingLookup> pending = std::move(closing->pending);
  phase_ = PhaseIdle{};
  close_wait_task_.reset();
  if (pending) {
    phase_ = PhaseCapturing{pending->snapshot_id()};
    if (shutting_down_) {
      phase_ = PhaseIdle{};
    } else {
      start_lookup_task(std::move(*pending), cx);
    }
  }
  cx.notify();
  return true;
}

void LookupFlow::follow_sign_in(velm::Context<LookupFlow>& cx) {
  if (!run_ || !services_.sign_in_attempt) return;
  velm::App& app = cx.app();
  const velm::Entity<LookupRun> run = *run_;
  if (!app.read(run).sign_in) return;
  auto attempt = services_.sign_in_attempt(app);
  if (app.read(run).sign_in == attempt) return;
  app.update(run, [&](LookupRun& r, velm::Context<LookupRun>& run_cx) {
    r.sign_in = std::move(attempt);
    run_cx.notify();
  });
}

bool LookupFlow::handle_overlay_action(std::uint64_t session_id, const LookupOverlayAction& action,
                                       velm::Context<LookupFlow>& cx) {
  if (shutting_down_) return false;
  auto* visible = std::get_if<PhaseSurfaceOpen>(&phase_);
  if (visible == nullptr || visible->session_id != session_id) {
    log_action_ignored(session_id, action, "stale_session");
    return false;
  }
  velm::invariant(run_.has_value(), "a visible lookup has a current run");
  const velm::Entity<LookupRun> run_handle = *run_;
  velm::App& app = cx.app();
  const presentation::LookupPresentation shown = presentation::present_lookup(app.read(run_handle));
  velm::invariant(shown.snapshot_id == visible->snapshot_id,
                  "the visible surface must present the current logical lookup");
  const std::uint64_t visible_snapshot = visible->snapshot_id;
  const std::optional<presentation::PresentationAction> offered =
      shown.primary_action ? std::optional(presentation::presentation_action(*shown.primary_action))
                           : std::nullopt;
  // Still visible for this run's snapshot (an earlier step of the action may have moved on).
  const auto visible_for = [this](std::uint64_t snapshot_id) {
    const auto* open = std::get_if<PhaseSurfaceOpen>(&phase_);
    return !shutting_down_ && open != nullptr && open->snapshot_id == snapshot_id;
  };

  return std::visit(
      [&](const auto& variant) -> bool {
        using A = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<A, LookupOverlayAction::Close>) {
          velm::invariant(
              lookup_surface_dismissed(session_id, LookupOverlayDismissReason::WindowClosed, cx),
              "the visible lookup session must accept its own close");
          cx.emit(LookupSurfaceEvent{LookupSurfaceEvent::Close{session_id}});
          return true;
        } else if constexpr (std::is_same_v<A, LookupOverlayAction::CopyResult>) {
          const LookupRun& run = app.read(run_handle);
          if (run.is_recognising() || !visible_for(run.snapshot.snapshot_id)) {
            gm_log::debug(
                kTarget, "Lookup copy ignored",
                {{"operation", "overlay_copy"}, {"reason", "stale_or_unregistered_session"}});
            return true;
          }
          const std::string text = copy_payload(run);
          velm::Platform& platform = app.platform();
          platform.write_clipboard(text);
          const CopyOutcome outcome = copy_outcome(platform.read_clipboard(), text);
          app.update(run_handle, [&](LookupRun& r, velm::Context<LookupRun>& run_cx) {
            r.copy_status = outcome.status;
            run_cx.notify();
          });
          const LookupRun& copied = app.read(run_handle);
          gm_log::info(kTarget, "Lookup overlay copy clicked",
                       {{"operation", "overlay_copy"},
                        {"snapshot_id", copied.snapshot.snapshot_id},
                        {"trigger", model::trigger_name(copied.trigger)},
                        {"state", model::run_state_label(copied)},
                        {"payload_bytes", static_cast<std::uint64_t>(text.size())},
                        {"retry_count", copied.retry_count},
                        {"copy_result", outcome.result}});
          return true;
        } else if constexpr (std::is_same_v<A, LookupOverlayAction::Retry>) {
          if (offered != presentation::PresentationAction::Retry) {
            log_action_ignored(session_id, action, "unavailable");
            return false;
          }
          if (!visible_for(visible_snapshot) ||
              presentation::offered_action(app.read(run_handle)) !=
                  presentation::PresentationAction::Retry) {
            return true;
          }
          const bool had_word = app.read(run_handle).has_word();
          reset_cancellation();
          app.update(run_handle, [](LookupRun& r, velm::Context<LookupRun>& run_cx) {
            r.reset_for_retry();
            run_cx.notify();
          });
          const LookupRun& reset = app.read(run_handle);
          gm_log::info(kTarget, "Lookup overlay retry clicked",
                       {{"operation", "overlay_retry"},
                        {"snapshot_id", reset.snapshot.snapshot_id},
                        {"trigger", model::trigger_name(reset.trigger)},
                        {"state", model::run_state_label(reset)},
                        {"retry_count", reset.retry_count}});
          if (had_word) {
            start_dictionary_lookup(run_handle, cx);
          } else {
            request_direct_ai(run_handle, cx);
          }
          return true;
        } else if constexpr (std::is_same_v<A, LookupOverlayAction::RequestAi>) {
          if (offered != presentation::PresentationAction::AskAi) {
            log_action_ignored(session_id, action, "unavailable");
            return false;
          }
          request_direct_ai(run_handle, cx);
          return true;
        } else if constexpr (std::is_same_v<A, LookupOverlayAction::SignIn>) {
          if (offered != presentation::PresentationAction::SignIn) {
            log_action_ignored(session_id, action, "unavailable");
            return false;
          }
          if (services_.start_sign_in) {
            services_.start_sign_in(app);
            if (services_.sign_in_attempt) {
              auto attempt = services_.sign_in_attempt(app);
              app.update(run_handle, [&](LookupRun& r, velm::Context<LookupRun>& run_cx) {
                r.sign_in = std::move(attempt);
                run_cx.notify();
              });
            }
            if (!account_observer_ && services_.observe_account) {
              account_observer_ =
                  services_.observe_account(app, [weak = cx.weak_entity()](velm::App& a) {
                    if (auto flow = weak.upgrade()) {
                      a.update(*flow, [](LookupFlow& f, velm::Context<LookupFlow>& fcx) {
                        f.follow_sign_in(fcx);
                      });
                    }
                  });
            }
          } else {
            gm_log::warn(kTarget, "Lookup sign-in unavailable",
                         {{"operation", "lookup_action"},
                          {"session_id", session_id},
                          {"reason", "no_account_store"}});
          }
          return true;
        } else if constexpr (std::is_same_v<A, LookupOverlayAction::CancelSignIn>) {
          const auto& attempt = app.read(run_handle).sign_in;
          if (!attempt || !attempt->waiting || !services_.cancel_sign_in) {
            log_action_ignored(session_id, action, "unavailable");
            return false;
          }
          services_.cancel_sign_in(app);
          return true;
        } else {
          static_assert(std::is_same_v<A, LookupOverlayAction::ExpandDictionary>);
          bool expandable = false;
          for (const presentation::DictionarySectionView& section : shown.sections) {
            if (section.dictionary_id == variant.dictionary_id &&
                (section.expansion == presentation::SectionExpansion::MoreMeanings ||
                 section.expansion == presentation::SectionExpansion::MoreExamples)) {
              expandable = true;
              break;
            }
          }
          if (!expandable) {
            log_action_ignored(session_id, action, "unavailable");
            return false;
          }
          app.update(run_handle, [&](LookupRun& r, velm::Context<LookupRun>& run_cx) {
            velm::invariant(presentation::expand_dictionary(r, variant.dictionary_id),
                            "the admitted article must be expandable");
            run_cx.notify();
          });
          return true;
        }
      },
      action.value);
}

void LookupFlow::request_direct_ai(const velm::Entity<LookupRun>& run_handle,
                                   velm::Context<LookupFlow>& cx) {
  velm::App& app = cx.app();
  const auto* visible = std::get_if<PhaseSurfaceOpen>(&phase_);
  if (shutting_down_ || visible == nullptr ||
      app.read(run_handle).snapshot.snapshot_id != visible->snapshot_id) {
    return;
  }
  const bool accepted =
      app.update(run_handle, [](LookupRun& run, velm::Context<LookupRun>& run_cx) {
        if (run.has_word() || !std::holds_alternative<model::AiNotRequested>(run.ai)) return false;
        (void)run.record_timing_once(kDirectAiLabel);
        const bool begun = run.begin_ai_stream();
        run_cx.notify();
        return begun;
      });
  const LookupRun& run = app.read(run_handle);
  gm_log::info(kTarget, "Lookup overlay direct AI clicked",
               {{"operation", "overlay_direct_ai"},
                {"snapshot_id", run.snapshot.snapshot_id},
                {"trigger", model::trigger_name(run.trigger)},
                {"state", model::run_state_label(run)},
                {"accepted", accepted},
                {"retry_count", run.retry_count}});
  if (accepted) {
    reset_cancellation();
    start_ai_lookup(run_handle, cx);
  } else {
    start_refined_dictionary_lookup(run_handle, cx);
  }
}

}  // namespace glimmary::lookup::flow
