/*
 * Drives a lookup from the hotkey to the request for its window. A trigger becomes a numbered
 * lookup that either starts at once or first closes the current window and waits for it; a
 * background job then captures and recognizes, and a coroutine brings its progress back to the
 * flow. Results and timers arrive late, so they carry a snapshot or session id that is compared
 * with the current phase, and a mismatch is ignored. The phase, the current run, the cancellation
 * token and the task handles are the shared state, and replacing a handle gives up the work it
 * stood for.
 */
#include "lookup/flow.hpp"

#include "dictionary/runtime/install.hpp"

#include <gm-log/log.hpp>
#include <velm/invariant.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace glimmary::lookup::flow {
namespace {

constexpr std::string_view kTarget = "glimmary_desktop::lookup::flow";

struct WaitingEntry {
  std::chrono::seconds deadline;
  RecognitionState::Kind state;
  std::string_view name;
};
// Deadlines are cumulative and must stay in ascending order, because the wait loop measures each
// from the same start: Slow comes 4 seconds after Recognizing, not 5. The last entry ends the
// wait.
constexpr std::array<WaitingEntry, 3> kWaitingSchedule{{
    {std::chrono::seconds(1), RecognitionState::Kind::Recognizing, "Recognizing"},
    {std::chrono::seconds(5), RecognitionState::Kind::Slow, "Slow"},
    {std::chrono::seconds(90), RecognitionState::Kind::TimedOut, "TimedOut"},
}};

std::uint64_t elapsed_ms(velm::Instant since, velm::Instant now) {
  // A negative difference cast to an unsigned type would be logged as a huge number, so it is
  // reported as zero.
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// Holds the flow weakly, so a pending timer does not keep it alive. Both ids go along because
// another lookup may have been queued by the time the timer fires.
velm::Future<void> await_surface_close(std::uint64_t session_id, std::uint64_t snapshot_id,
                                       velm::WeakEntity<LookupFlow> self, velm::App& app) {
  co_await app.timer(kCloseWait);
  auto strong = self.upgrade();
  if (!strong) co_return;
  app.update(*strong, [&](LookupFlow& flow, velm::Context<LookupFlow>& cx) {
    flow.cancel_stale_replacement(session_id, snapshot_id, cx);
  });
}

// A window that never reports closed would leave the flow in Closing and every later lookup
// queued behind it; after this second wait the flow gives the window up.
velm::Future<void> await_stuck_close(std::uint64_t session_id, velm::WeakEntity<LookupFlow> self,
                                     velm::App& app) {
  co_await app.timer(kClosingRecovery);
  auto strong = self.upgrade();
  if (!strong) co_return;
  app.update(*strong, [&](LookupFlow& flow, velm::Context<LookupFlow>& cx) {
    flow.recover_stuck_close(session_id, cx);
  });
}

// Hands a finished lookup's snapshot to the flow, if the flow is still there.
void deliver_snapshot(const velm::WeakEntity<LookupFlow>& self, velm::App& app,
                      LookupTrigger trigger, LookupSnapshot snapshot,
                      const settings::LookupPreferences& preferences) {
  auto strong = self.upgrade();
  if (!strong) return;
  app.update(*strong, [&](LookupFlow& flow, velm::Context<LookupFlow>& cx) {
    flow.apply_snapshot(trigger, std::move(snapshot), preferences, cx);
  });
}

// Follows one capture job to its end. It first waits for the early snapshot, then for the job
// against each deadline in turn, moving the window to the next waiting state whenever a deadline
// passes. A job that finishes within the first second never shows a waiting state: its window
// opens with the finished snapshot.
velm::Future<void> await_recognition(velm::Task<LookupSnapshot> job,
                                     velm::Receiver<EarlySnapshot> early_rx,
                                     velm::WeakEntity<LookupFlow> self, velm::App& app,
                                     std::uint64_t snapshot_id,
                                     settings::LookupPreferences preferences,
                                     LookupTrigger trigger) {
  auto early = co_await early_rx.recv();
  if (!early) {
    // The capture failed: its snapshot carries the failure and is applied like any other.
    auto final_snapshot = co_await job;
    deliver_snapshot(self, app, trigger, std::move(final_snapshot), preferences);
    co_return;
  }
  const velm::Instant started = early->sent_at;
  for (const WaitingEntry& entry : kWaitingSchedule) {
    // Deadlines count from the screenshot, so a busy UI thread does not push them back.
    velm::Duration left = entry.deadline - (app.now() - started);
    // If 2 seconds have already passed, the first wait is 0 and the second is 3 seconds, so the
    // schedule catches up instead of shifting.
    if (left < velm::Duration::zero()) left = velm::Duration::zero();
    const bool finished = co_await app.ready_within(job, left);
    if (finished) {
      gm_log::info(kTarget, "Lookup recognition finished",
                   {{"operation", "lookup_ocr_finished"},
                    {"snapshot_id", snapshot_id},
                    {"ocr_ms", elapsed_ms(started, app.now())}});
      auto final_snapshot = co_await job;
      deliver_snapshot(self, app, trigger, std::move(final_snapshot), preferences);
      co_return;
    }
    gm_log::info(kTarget, "Lookup recognition waiting state changed",
                 {{"operation", "lookup_ocr_wait"},
                  {"snapshot_id", snapshot_id},
                  {"state", entry.name},
                  {"ocr_ms", elapsed_ms(started, app.now())}});
    // Returning here also destroys the job, which this coroutine owns.
    auto strong = self.upgrade();
    if (!strong) co_return;
    // The first pass opens the window; later passes find the run already there and only change its
    // state.
    app.update(*strong, [&](LookupFlow& flow, velm::Context<LookupFlow>& cx) {
      flow.open_pending_surface(RecognitionState{entry.state, {}}, early->snapshot, preferences,
                                trigger, cx);
    });
  }
  // TimedOut: the recognition is abandoned and a late result is discarded. Cancelling its token
  // stops a recognition still running, so it does not hold the slot for the next lookup.
  job.reset();
  if (auto strong = self.upgrade()) {
    app.update(*strong, [&](LookupFlow& flow, velm::Context<LookupFlow>&) {
      // The check protects a newer lookup: the flow has one token, and cancelling it after another
      // trigger would stop that lookup instead. The reset also clears lookup_task_, which holds
      // this coroutine, so it is the last step.
      if (flow.last_snapshot_id() == snapshot_id) flow.reset_cancellation();
    });
  }
}

}  // namespace

// Tells whether a result for this snapshot is still wanted. Idle and Closing serve no snapshot, so
// a result that arrives after its window began to close is dropped and cannot reopen it.
bool LookupFlow::phase_serves(std::uint64_t snapshot_id) const {
  if (const auto* p = std::get_if<PhaseCapturing>(&phase_)) return p->snapshot_id == snapshot_id;
  if (const auto* p = std::get_if<PhaseSurfaceRequested>(&phase_)) {
    return p->snapshot_id == snapshot_id;
  }
  if (const auto* p = std::get_if<PhaseSurfaceOpen>(&phase_)) return p->snapshot_id == snapshot_id;
  return false;
}

std::uint64_t PendingLookup::snapshot_id() const {
  return std::visit([](const auto& v) { return v.snapshot_id; }, value);
}

// The name is picked by the variant's index, so this array must keep the order of the alternatives
// in LookupPhase.
std::string_view phase_name(const LookupPhase& phase) {
  constexpr std::array<std::string_view, 5> names{"Idle", "Capturing", "SurfaceRequested",
                                                  "SurfaceOpen", "Closing"};
  return names[phase.index()];
}

// Rounds to whole units for the log: 12.6 and 40.2 give "13,40".
std::string cursor_text(const TriggerSnapshot& trigger) {
  return fmt::format("{:.0f},{:.0f}", trigger.logical_cursor.x, trigger.logical_cursor.y);
}

// Collects everything the lookup needs at the moment of the trigger, so later settings changes do
// not affect it. The checks that can refuse the trigger come before a new id is taken and before
// the reset, which leaves a running lookup undisturbed when the trigger is refused.
void LookupFlow::handle_trigger(const TriggerSnapshot& trigger, std::uint32_t foreground_process_id,
                                velm::Context<LookupFlow>& cx) {
  if (shutting_down_) return;
  velm::App& app = cx.app();
  if (!services_.startup_ready(app)) {
    gm_log::info(kTarget, "Lookup trigger skipped",
                 {{"operation", "lookup_trigger"},
                  {"trigger", "hotkey"},
                  {"reason", "startup_not_ready"},
                  {"user_event", "Lookup input ignored until startup is Ready."}});
    cx.notify();
    return;
  }
  CaptureRequest request;
  request.trigger_snapshot = trigger;
  request.preferences = services_.preferences(app);
  // Without this hook the installed list is empty, so every selected dictionary counts as missing.
  const InstalledPacks installed =
      services_.installed_packs ? services_.installed_packs(app) : InstalledPacks{};
  // Walks the selection rather than the installed packs, so the pack paths keep the user's order.
  for (const std::string& id : request.preferences.selected_dictionary_ids) {
    if (std::any_of(installed.packs.begin(), installed.packs.end(),
                    [&](const auto& pack) { return pack.id == id; })) {
      request.selected_packs.push_back(dictionary::runtime::pack_path(installed.packs_folder, id));
    }
  }
  // Three selected and two installed gives 2 < 3, so packs are missing; an empty selection gives 0
  // < 0 and reports none.
  request.missing_packs =
      request.selected_packs.size() < request.preferences.selected_dictionary_ids.size();
  request.source_context = services_.foreground ? services_.foreground(trigger) : std::nullopt;
  request.foreground_process_id = foreground_process_id;
  auto language = gm_dictionary::SupportedLanguage::parse(request.preferences.source_language);
  if (!language) {
    gm_log::error(kTarget, "Lookup trigger skipped",
                  {{"operation", "lookup_trigger"},
                   {"trigger", "hotkey"},
                   {"source_language", request.preferences.source_language},
                   {"reason", "invalid_source_language"},
                   {"error", language.error().display()}});
    cx.notify();
    return;
  }
  request.source_language = *language;
  // Ids must not wrap round to a used value, because comparing them is how late results are told
  // from current ones.
  velm::invariant(last_snapshot_id_ < std::numeric_limits<std::uint64_t>::max(),
                  "lookup identity space is inexhaustible");
  const std::uint64_t snapshot_id = ++last_snapshot_id_;
  // Has to run before begin_lookup, which may store the new task and copy the current token into
  // its job; resetting afterwards would cancel the lookup just started.
  reset_cancellation();
  begin_lookup(
      PendingLookup{PendingLookup::Capture{std::move(request), snapshot_id, LookupTrigger::Hotkey}},
      cx);
  const std::string cursor = cursor_text(trigger);
  gm_log::info(
      kTarget, "Lookup trigger requested",
      {{"operation", "lookup_trigger"},
       {"trigger", "hotkey"},
       {"snapshot_id", snapshot_id},
       {"cursor", cursor},
       {"user_event", fmt::format("Preparing lookup snapshot #{} at {}.", snapshot_id, cursor)}});
  cx.notify();
}

// Ends the work of the current lookup and prepares the token for the next one. A cancelled token
// cannot serve again, so a fresh one takes its place, while jobs already running keep their copy
// of the old one. The close wait is left alone, since it belongs to a window and not to this work.
void LookupFlow::reset_cancellation() {
  cancellation_.cancel();
  cancellation_ = velm::CancellationToken();
  lookup_task_.reset();
  dictionary_task_.reset();
  ai_task_.reset();
}

void LookupFlow::shut_down(velm::Context<LookupFlow>& cx) {
  // Set first, because the steps that start a lookup or apply its result check this flag and
  // return early. The cancelled token is not replaced here, as no further lookup will start.
  shutting_down_ = true;
  hotkey_listener_.reset();
  hotkey::clear_hotkey_state(hotkey_);
  lookup_task_.reset();
  cancellation_.cancel();
  dictionary_task_.reset();
  ai_task_.reset();
  close_wait_task_.reset();
  cx.notify();
}

// Starts the lookup now or parks it until the current window has closed. From Idle or Capturing it
// starts at once, and an unfinished capture is superseded because the phase now names the new
// snapshot. With a window requested or open, that window is asked to close and the lookup is
// stored in the Closing phase.
void LookupFlow::begin_lookup(PendingLookup pending, velm::Context<LookupFlow>& cx) {
  if (shutting_down_) return;
  // Read before the branches below move the lookup away.
  const std::uint64_t snapshot_id = pending.snapshot_id();
  if (std::holds_alternative<PhaseIdle>(phase_) || std::holds_alternative<PhaseCapturing>(phase_)) {
    phase_ = PhaseCapturing{snapshot_id};
    start_lookup_task(std::move(pending), cx);
    return;
  }
  if (auto* closing = std::get_if<PhaseClosing>(&phase_)) {
    // The older queued lookup is replaced; only the newest one waits for the close.
    closing->pending = std::move(pending);
    // The wait starts again with the new id, so a lookup queued near the end of the previous wait
    // still gets the full time.
    queue_after_close(closing->session_id, snapshot_id, cx);
    return;
  }
  // Only SurfaceRequested and SurfaceOpen reach this point, and both carry a session id. The zero
  // branch exists so that the visitor compiles for the phases without one.
  const std::uint64_t session_id = std::visit(
      [](const auto& p) -> std::uint64_t {
        if constexpr (requires { p.session_id; }) {
          return p.session_id;
        } else {
          return 0;
        }
      },
      phase_);
  // The phase changes before the event goes out, so a handler that looks at the flow finds it
  // already closing.
  phase_ = PhaseClosing{session_id, std::move(pending)};
  cx.emit(LookupSurfaceEvent{LookupSurfaceEvent::Close{session_id}});
  queue_after_close(session_id, snapshot_id, cx);
}

// Storing the task replaces any earlier close wait, so one timer at most is pending.
void LookupFlow::queue_after_close(std::uint64_t session_id, std::uint64_t snapshot_id,
                                   velm::Context<LookupFlow>& cx) {
  close_wait_task_ =
      cx.spawn([session_id, snapshot_id](velm::WeakEntity<LookupFlow> self, velm::App& app) {
        return await_surface_close(session_id, snapshot_id, std::move(self), app);
      });
}

void LookupFlow::recover_stuck_close(std::uint64_t session_id, velm::Context<LookupFlow>& cx) {
  auto* closing = std::get_if<PhaseClosing>(&phase_);
  // A queued lookup has a close wait of its own, so the phase is reset only when nothing is
  // waiting behind the window.
  if (closing == nullptr || closing->session_id != session_id || closing->pending) return;
  phase_ = PhaseIdle{};
  gm_log::error(kTarget, "Lookup surface never reported closed; lookup flow reset",
                {{"operation", "lookup_capture"}, {"session_id", session_id}});
  cx.notify();
}

// Gives up a queued lookup whose predecessor did not close in time. The snapshot id is compared as
// well as the session, because a newer lookup may wait behind the same window and must not be
// dropped by an older timer.
void LookupFlow::cancel_stale_replacement(std::uint64_t session_id, std::uint64_t snapshot_id,
                                          velm::Context<LookupFlow>& cx) {
  auto* closing = std::get_if<PhaseClosing>(&phase_);
  if (closing == nullptr || closing->session_id != session_id || !closing->pending ||
      closing->pending->snapshot_id() != snapshot_id) {
    return;
  }
  // Only the queued lookup goes. The phase stays Closing, since the window has not reported
  // closed, and the longer recovery wait takes over.
  closing->pending.reset();
  gm_log::error(kTarget,
                "Previous lookup surface remained visible; replacement capture was cancelled",
                {{"operation", "lookup_capture"},
                 {"session_id", session_id},
                 {"close_wait_timeout_ms", std::uint64_t{480}}});
  close_wait_task_ = cx.spawn([session_id](velm::WeakEntity<LookupFlow> self, velm::App& app) {
    return await_stuck_close(session_id, std::move(self), app);
  });
}

// Starts the capture job and, separately, the coroutine that waits for it. The job sends one early
// snapshot over a channel and returns the finished one as its result. The development variant
// skips both and runs its own coroutine.
void LookupFlow::start_lookup_task(PendingLookup pending, velm::Context<LookupFlow>& cx) {
  auto* capture = std::get_if<PendingLookup::Capture>(&pending.value);
  if (capture == nullptr) {
    // The development lookup has no capture, no recognition and no recognition wait.
    auto& development = std::get<PendingLookup::Development>(pending.value);
    lookup_task_ = cx.spawn([development = std::move(development)](
                                velm::WeakEntity<LookupFlow> self, velm::App& app) mutable {
      return run_development_lookup(std::move(development), std::move(self), app);
    });
    return;
  }
  velm::App& app = cx.app();
  const velm::Instant started_at = app.now();
  const std::uint64_t snapshot_id = capture->snapshot_id;
  gm_log::info(kTarget, "Lookup task started",
               {{"operation", "lookup_capture"},
                {"snapshot_id", snapshot_id},
                {"cursor", cursor_text(capture->request.trigger_snapshot)},
                {"source_language", capture->request.source_language != nullptr
                                        ? capture->request.source_language->code
                                        : std::string_view{}}});
  // Room for one message is enough, because await_recognition receives from this channel once.
  auto [early_tx, early_rx] = velm::bounded<EarlySnapshot>(1);
  // Copied out now because the request is moved into the job's inputs next, and the waiting
  // coroutine needs the preferences too.
  settings::LookupPreferences preferences = capture->request.preferences;
  const LookupTrigger trigger = capture->trigger;
  BackgroundLookup inputs{.request = std::move(capture->request),
                          .snapshot_id = snapshot_id,
                          .started_at = started_at,
                          .clock = app.clock(),
                          .early = std::move(early_tx),
                          .cancel = cancellation_};
  velm::Task<LookupSnapshot> job;
  // The lookup_task service, when set, gets the app and runs through app.spawn; otherwise
  // run_lookup goes to the background and works from its inputs alone.
  if (services_.lookup_task) {
    job = app.spawn([run = services_.lookup_task, inputs = std::move(inputs), &app]() mutable {
      return run(std::move(inputs), app);
    });
  } else {
    job = app.background_spawn([run = services_.run_lookup, inputs = std::move(inputs)]() mutable {
      return run(std::move(inputs));
    });
  }
  // The waiting coroutine owns the job and lookup_task_ owns the coroutine, so clearing that one
  // handle lets go of both.
  lookup_task_ = cx.spawn([job = std::move(job), early_rx = std::move(early_rx), snapshot_id,
                           preferences = std::move(preferences),
                           trigger](velm::WeakEntity<LookupFlow> self, velm::App& app) mutable {
    // The arguments are passed by value into the coroutine, so apart from the app it does not
    // depend on the lambda's captures after this call.
    return await_recognition(std::move(job), std::move(early_rx), std::move(self), app, snapshot_id,
                             std::move(preferences), trigger);
  });
}

// Shows a waiting state for a snapshot that is not recognized yet. The first call for a snapshot
// creates its run and requests the window; later calls update that run. If the window is closing
// or gone, the phase check stops the call, so a passed deadline does not bring it back.
void LookupFlow::open_pending_surface(RecognitionState state, const LookupSnapshot& early,
                                      const settings::LookupPreferences& preferences,
                                      LookupTrigger trigger, velm::Context<LookupFlow>& cx) {
  if (shutting_down_ || !phase_serves(early.snapshot_id)) return;
  if (run_ && cx.app().read(*run_).snapshot.snapshot_id == early.snapshot_id) {
    cx.app().update(*run_, [&](LookupRun& run, velm::Context<LookupRun>& run_cx) {
      // The run may refuse the state, and observers are then not notified.
      if (run.apply_recognition_state(state)) run_cx.notify();
    });
    return;
  }
  // The caller passes the same early snapshot again at the next deadline, so this works on a copy
  // and leaves the original unchanged.
  LookupSnapshot copy = early;
  copy.recognition = snapshot::RecognitionOutcome::pending(state);
  LookupRun run(trigger, std::move(copy), cx.app().clock());
  (void)request_surface(std::move(run), preferences, "Waiting for text recognition.", cx);
}

// Takes the finished snapshot by one of two ways. If a waiting window already shows this snapshot,
// its run receives the result and the dictionary stage follows. Otherwise recognition ended before
// any window was requested, and a new run is created and its window requested; the dictionary
// stage is not started here in that case.
void LookupFlow::apply_snapshot(LookupTrigger trigger, LookupSnapshot snapshot,
                                const settings::LookupPreferences& preferences,
                                velm::Context<LookupFlow>& cx) {
  if (shutting_down_ || !phase_serves(snapshot.snapshot_id)) return;
  if (run_ && cx.app().read(*run_).snapshot.snapshot_id == snapshot.snapshot_id) {
    const bool finished =
        cx.app().update(*run_, [&](LookupRun& run, velm::Context<LookupRun>& run_cx) {
          // The snapshot is moved into the run here, so nothing after this may read it. A false
          // result means the run did not take it, and the dictionary stage is then skipped.
          const bool taken = run.mark_ocr_finished(std::move(snapshot));
          if (taken) run_cx.notify();
          return taken;
        });
    // A waiting window that now holds the finished snapshot goes on to the dictionary stage.
    if (finished) {
      const velm::Entity<LookupRun> handle = *run_;
      start_dictionary_lookup(handle, cx);
    }
    return;
  }
  const auto size = snapshot::capture_size(snapshot.capture);
  gm_log::info(kTarget, "Lookup trigger snapshot ready",
               {{"operation", "lookup_snapshot"},
                {"snapshot_id", snapshot.snapshot_id},
                {"source_language", preferences.source_language},
                {"capture_kind", snapshot::capture_kind(snapshot.capture)},
                {"capture_width", size.width},
                {"capture_height", size.height},
                {"permission_error", snapshot.permission_error.value_or("")}});
  // Built before the snapshot moves into the run, because the label is read from it.
  std::string user_event =
      fmt::format("Captured lookup from {}.", snapshot::snapshot_label(snapshot));
  LookupRun run(trigger, std::move(snapshot), cx.app().clock());
  (void)request_surface(std::move(run), preferences, std::move(user_event), cx);
}

// Turns a run into the flow's current one and asks for its window. This succeeds only from
// Capturing with the same snapshot id, so a snapshot gets one window at most; a stale run is
// logged and discarded with an empty result.
std::optional<velm::Entity<LookupRun>> LookupFlow::request_surface(
    LookupRun run, const settings::LookupPreferences& preferences, std::string user_event,
    velm::Context<LookupFlow>& cx) {
  // The run gets its own copy of the preferences taken at the trigger, so its languages and
  // dictionaries stay the same if the settings change while it is shown.
  run.ai_context_enabled = preferences.ai_context_enabled;
  run.source_language = preferences.source_language;
  run.target_language = preferences.target_language;
  run.selected_dictionary_ids = preferences.selected_dictionary_ids;
  if (shutting_down_) return std::nullopt;
  velm::invariant(last_session_id_ < std::numeric_limits<std::uint64_t>::max(),
                  "lookup session identity space is inexhaustible");
  // The number is taken before the stale check, so session ids can have gaps; they only need to be
  // unique.
  const std::uint64_t session_id = ++last_session_id_;
  const std::uint64_t snapshot_id = run.snapshot.snapshot_id;
  auto* capturing = std::get_if<PhaseCapturing>(&phase_);
  if (capturing == nullptr || capturing->snapshot_id != snapshot_id) {
    gm_log::info(kTarget, "Lookup snapshot ignored",
                 {{"operation", "lookup_snapshot"},
                  {"snapshot_id", snapshot_id},
                  {"reason", "stale_snapshot"}});
    return std::nullopt;
  }
  // From here on a second request for this snapshot fails the check above, while phase_serves
  // still accepts its results.
  phase_ = PhaseSurfaceRequested{snapshot_id, session_id};
  gm_log::info(kTarget, "Lookup surface requested",
               {{"operation", "overlay_open"},
                {"session_id", session_id},
                {"user_event", user_event},
                {"trigger", model::trigger_name(run.trigger)},
                {"snapshot_id", snapshot_id},
                {"source_language", run.source_language},
                {"state", model::run_state_label(run)},
                {"lookup_session_open_count", lookup_session_open_count_ + 1}});
  // The log entry above reads the run, so it has to come before this move.
  velm::Entity<LookupRun> handle = cx.app().create(std::move(run));
  // Stored before the Open event is emitted, so the flow already holds the run when a handler acts
  // on the event.
  run_ = handle;
  cx.emit(LookupSurfaceEvent{LookupSurfaceEvent::Open{session_id, handle}});
  cx.notify();
  return handle;
}

// The lookup window session callbacks and actions live in flow_session.cpp.

}  // namespace glimmary::lookup::flow
