#pragma once

// The store that runs lookups: admits trigger presses, issues lookup and window session ids,
// starts the recognition wait of the current lookup, queues a lookup behind the close of a
// visible window and turns snapshots into window requests for the lookup host.

#include "gm-capture/platform/windows.hpp"
#include "gm-dictionary/language.hpp"
#include "gm-source-context/source_context.hpp"
#include "lookup/flow_dictionary.hpp"
#include "lookup/hotkey.hpp"
#include "lookup/model.hpp"
#include "lookup/presentation.hpp"
#include "lookup/snapshot.hpp"
#include "settings/record.hpp"

#include <velm/velm.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace glimmary::lookup::flow {

using gm_capture::TriggerSnapshot;
using model::LookupRun;
using model::LookupTrigger;
using snapshot::LookupSnapshot;
using snapshot::RecognitionState;

inline constexpr std::chrono::milliseconds kCloseWait{480};
// After the close wait expired: how long a window may still take to report closed.
inline constexpr std::chrono::seconds kClosingRecovery{5};

struct CaptureRequest {
  TriggerSnapshot trigger_snapshot;
  settings::LookupPreferences preferences;
  std::vector<std::filesystem::path> selected_packs;
  bool missing_packs = false;
  std::optional<gm_source_context::SourceContext> source_context;
  const gm_dictionary::SupportedLanguage* source_language = nullptr;
  std::uint32_t foreground_process_id = 0;
};

struct PendingLookup {
  struct Capture {
    CaptureRequest request;
    std::uint64_t snapshot_id = 0;
    LookupTrigger trigger = LookupTrigger::Hotkey;
  };
  struct Development {
    std::uint64_t snapshot_id = 0;
    // Lookup task (flow_task.cpp): the debug page's complete snapshot, the preferences at the
    // trigger and the opening note of its window request.
    LookupSnapshot snapshot;
    settings::LookupPreferences preferences;
    std::string opening_note;
  };
  std::variant<Capture, Development> value;

  std::uint64_t snapshot_id() const;
};

struct PhaseIdle {};
struct PhaseCapturing {
  std::uint64_t snapshot_id = 0;
};
struct PhaseSurfaceRequested {
  std::uint64_t snapshot_id = 0;
  std::uint64_t session_id = 0;
};
struct PhaseSurfaceOpen {
  std::uint64_t snapshot_id = 0;
  std::uint64_t session_id = 0;
};
struct PhaseClosing {
  std::uint64_t session_id = 0;
  std::optional<PendingLookup> pending;
};
using LookupPhase =
    std::variant<PhaseIdle, PhaseCapturing, PhaseSurfaceRequested, PhaseSurfaceOpen, PhaseClosing>;

// "Idle", "Capturing", "SurfaceRequested", "SurfaceOpen" or "Closing".
std::string_view phase_name(const LookupPhase& phase);

// What the lookup host receives: open a window for a run, or close a session's window.
struct LookupSurfaceEvent {
  struct Open {
    std::uint64_t session_id = 0;
    velm::Entity<LookupRun> run;
  };
  struct Close {
    std::uint64_t session_id = 0;
  };
  std::variant<Open, Close> value;
};

// Lookup window sessions (flow_session.cpp).
// Why a lookup window was dismissed; the native popup sends the same numbering.
enum class LookupOverlayDismissReason : std::uint8_t {
  Escape = 0,
  SourceChanged = 1,
  OutsidePress = 2,
  OutsideWheel = 3,
  EnvironmentChanged = 4,
  WindowClosed = 5
};
// "Escape key", "Window deactivation", "Outside click", "Scroll outside", "App switch" or
// "Window close".
std::string_view dismiss_reason_text(LookupOverlayDismissReason reason);

// What a lookup window asks of the flow.
struct LookupOverlayAction {
  struct Close {};
  struct CopyResult {};
  struct Retry {};
  struct RequestAi {};
  struct SignIn {};
  struct ExpandDictionary {
    std::string dictionary_id;
  };
  // Gives up the browser sign-in this lookup started while it waits.
  struct CancelSignIn {};
  std::variant<Close, CopyResult, Retry, RequestAi, SignIn, ExpandDictionary, CancelSignIn> value;
  // "Close", …, or `ExpandDictionary { dictionary_id: "id" }`.
  std::string debug() const;
};

// One dictionary article as plain text: the headword, then per sense a line of its labels
// (joined by " · ", only when one is present) and a line of its glosses joined by " · ".
std::string article_copy_text(const presentation::CopyArticle& article);

// Sent by the background lookup task once the screenshot exists (recognition still pending).
struct EarlySnapshot {
  LookupSnapshot snapshot;
  velm::Instant sent_at;
};

// The inputs of the background lookup task; it sends at most one early snapshot and returns the
// final one.
struct BackgroundLookup {
  CaptureRequest request;
  std::uint64_t snapshot_id = 0;
  velm::Instant started_at;
  velm::Clock clock;
  velm::Sender<EarlySnapshot> early;
  // Lookup task (flow_task.cpp): the lookup generation's token; cancelled when the lookup is
  // dropped, it stops the recognition between lines and ends the inference in progress.
  velm::CancellationToken cancel;
};

class LookupFlow;

// What the flow reads of the other stores and the work it starts; boot fills these from the
// real stores and the capture/recognition task, tests from fixtures.
struct FlowServices {
  std::function<bool(velm::App&)> startup_ready;
  std::function<settings::LookupPreferences(velm::App&)> preferences;
  // The installed packs and their folder (the dictionary store's), in the store's order; read
  // at each trigger and by the dictionary stage. Unset: none installed.
  std::function<InstalledPacks(velm::App&)> installed_packs;
  // The application a trigger reads: the window under its pointer (else the foreground one).
  std::function<std::optional<gm_source_context::SourceContext>(const TriggerSnapshot&)> foreground;
  // Runs on the background executor.
  std::function<LookupSnapshot(BackgroundLookup)> run_lookup;
  // Lookup task (flow_task.cpp): when set, runs each lookup in place of run_lookup, as a
  // main-thread future that waits in line for the recognition slot and then recognises on the
  // background executor (flow::lookup_task_service).
  std::function<velm::Future<LookupSnapshot>(BackgroundLookup, velm::App&)> lookup_task;
  // Starts the browser sign-in (the account store's); unset: the SignIn action is only logged.
  std::function<void(velm::App&)> start_sign_in;
  std::function<void(velm::App&)> cancel_sign_in;
  // The account store's sign-in attempt (absent unless waiting or failed), and a call after each
  // change of the store: a lookup that started a sign-in shows how it goes.
  std::function<std::optional<model::SignInAttempt>(velm::App&)> sign_in_attempt;
  std::function<velm::Subscription(velm::App&, std::move_only_function<void(velm::App&)>)>
      observe_account;
  // Dictionary stage, AI preflight and history hand-over (flow_dictionary.cpp).
  // The signed-in user's session token; unset or absent: signed out.
  std::function<std::optional<std::string>(velm::App&)> session_token;
  // Opens the server client's channel ahead of the first AI lookup; called once by start().
  std::function<void(velm::App&)> warm_up_server;
  // Starts the task that streams an AI answer into the run; unset while no server client exists.
  std::function<velm::Task<void>(velm::App&, AiStreamStart)> start_ai_stream;
  // Hands the copy of a settled run to the history (`HistoryService::record`).
  std::function<void(velm::App&, LookupRun)> record_history;
  // Global hotkey (lookup/hotkey.cpp): the platform's hotkey service (grabs, the pointer's
  // trigger snapshot, the foreground process); unset: the hotkey fails as unavailable.
  std::shared_ptr<lookup::hotkey_platform::HotkeyService> hotkey_service;
  // Subscribes the flow to the start-up and settings stores (hotkey::follow_stores).
  std::function<std::vector<velm::Subscription>(velm::Context<LookupFlow>&)> observe_stores;
};

class LookupFlow {
 public:
  explicit LookupFlow(FlowServices services) : services_(std::move(services)) {}

  void handle_trigger(const TriggerSnapshot& trigger, std::uint32_t foreground_process_id,
                      velm::Context<LookupFlow>& cx);
  void reset_cancellation();
  // The Debug tab's development lookup: a lookup at the pointer with a fixed sample word and a
  // mock capture in place of the screen capture and recognition (flow_development.cpp).
  void trigger_development_lookup(velm::Context<LookupFlow>& cx);
  void shut_down(velm::Context<LookupFlow>& cx);
  void begin_lookup(PendingLookup pending, velm::Context<LookupFlow>& cx);
  void queue_after_close(std::uint64_t session_id, std::uint64_t snapshot_id,
                         velm::Context<LookupFlow>& cx);
  void cancel_stale_replacement(std::uint64_t session_id, std::uint64_t snapshot_id,
                                velm::Context<LookupFlow>& cx);
  void recover_stuck_close(std::uint64_t session_id, velm::Context<LookupFlow>& cx);
  void start_lookup_task(PendingLookup pending, velm::Context<LookupFlow>& cx);

  void open_pending_surface(RecognitionState state, const LookupSnapshot& early,
                            const settings::LookupPreferences& preferences, LookupTrigger trigger,
                            velm::Context<LookupFlow>& cx);
  void apply_snapshot(LookupTrigger trigger, LookupSnapshot snapshot,
                      const settings::LookupPreferences& preferences,
                      velm::Context<LookupFlow>& cx);
  std::optional<velm::Entity<LookupRun>> request_surface(
      LookupRun run, const settings::LookupPreferences& preferences, std::string user_event,
      velm::Context<LookupFlow>& cx);

  // Lookup window sessions (flow_session.cpp): the adapters' four reports, each true when it
  // concerns the session the flow waits for (false for a stale one), and the windows' actions.
  bool lookup_surface_opened(std::uint64_t session_id, velm::Context<LookupFlow>& cx);
  bool lookup_surface_open_failed(std::uint64_t session_id, std::string_view error,
                                  velm::Context<LookupFlow>& cx);
  bool lookup_surface_dismissed(std::uint64_t session_id, LookupOverlayDismissReason reason,
                                velm::Context<LookupFlow>& cx);
  bool lookup_surface_closed(std::uint64_t session_id, velm::Context<LookupFlow>& cx);
  bool handle_overlay_action(std::uint64_t session_id, const LookupOverlayAction& action,
                             velm::Context<LookupFlow>& cx);
  void request_direct_ai(const velm::Entity<LookupRun>& run, velm::Context<LookupFlow>& cx);
  // Drops the current lookup's capture, dictionary and AI tasks and cancels its token.
  void cancel_lookup_work();

  // Dictionary stage, settle step and AI preflight (flow_dictionary.cpp).
  void start_dictionary_lookup(const velm::Entity<LookupRun>& run, velm::Context<LookupFlow>& cx);
  void accept_dictionary_result(std::vector<model::DictionaryPackResult> results,
                                const velm::Entity<LookupRun>& run, velm::Context<LookupFlow>& cx);
  void start_refined_dictionary_lookup(const velm::Entity<LookupRun>& run,
                                       velm::Context<LookupFlow>& cx);
  void apply_refined_dictionary_result(std::vector<model::DictionaryPackResult> results,
                                       const velm::Entity<LookupRun>& run,
                                       velm::Context<LookupFlow>& cx);
  void start_ai_lookup(const velm::Entity<LookupRun>& run, velm::Context<LookupFlow>& cx);
  // Not shutting down, the phase SurfaceOpen, and the phase's snapshot id is the run's.
  bool is_current_run(const LookupRun& run) const;
  bool has_dictionary_task() const { return static_cast<bool>(dictionary_task_); }
  bool has_ai_task() const { return static_cast<bool>(ai_task_); }

  // Global hotkey and quit (lookup/hotkey.cpp): the start hook, the quit callback it registers,
  // and the lookup host's quit path.
  void start(velm::Context<LookupFlow>& cx);
  static void on_app_quit(const velm::WeakEntity<LookupFlow>& flow, velm::App& app);
  void begin_quit(velm::Context<LookupFlow>& cx);
  const hotkey::HotkeyState& hotkey() const { return hotkey_; }
  bool has_hotkey_listener() const { return static_cast<bool>(hotkey_listener_); }

  const LookupPhase& phase() const { return phase_; }
  const std::optional<velm::Entity<LookupRun>>& run() const { return run_; }
  std::uint64_t last_snapshot_id() const { return last_snapshot_id_; }
  std::uint64_t last_session_id() const { return last_session_id_; }
  std::uint64_t lookup_session_open_count() const { return lookup_session_open_count_; }
  bool shutting_down() const { return shutting_down_; }
  const velm::CancellationToken& cancellation() const { return cancellation_; }
  bool has_lookup_task() const { return static_cast<bool>(lookup_task_); }
  bool has_close_wait() const { return static_cast<bool>(close_wait_task_); }

 private:
  friend void hotkey::sync_lookup_hotkey(LookupFlow& flow, velm::Context<LookupFlow>& cx);
  friend void hotkey::retry_failed_lookup_hotkey(LookupFlow& flow, velm::Context<LookupFlow>& cx);

  // Capturing, SurfaceRequested or SurfaceOpen for this snapshot: its results still belong here.
  bool phase_serves(std::uint64_t snapshot_id) const;

  std::optional<velm::Entity<LookupRun>> run_;
  LookupPhase phase_ = PhaseIdle{};
  hotkey::HotkeyState hotkey_;  // global hotkey
  velm::CancellationToken cancellation_;
  FlowServices services_;
  velm::Task<void> hotkey_listener_;
  velm::Task<void> lookup_task_;
  velm::Task<void> close_wait_task_;
  velm::Task<void> dictionary_task_;
  velm::Task<void> ai_task_;
  std::uint64_t last_snapshot_id_ = 0;
  std::uint64_t last_session_id_ = 0;
  std::uint64_t lookup_session_open_count_ = 0;
  bool shutting_down_ = false;
  std::vector<velm::Subscription> store_observers_;     // global hotkey
  std::optional<velm::Subscription> account_observer_;  // from the first lookup "Sign in"
  // Copies the account store's attempt into the current run once that run started one.
  void follow_sign_in(velm::Context<LookupFlow>& cx);
};

// The cursor text of log events: "{:.0},{:.0}".
std::string cursor_text(const TriggerSnapshot& trigger);

// Global hotkey (lookup/hotkey.cpp): admits each press of the hotkey channel until it closes.
velm::Future<void> listen_for_hotkeys(velm::WeakEntity<LookupFlow> flow,
                                      velm::Receiver<hotkey::HotkeyPress> presses, velm::App& app);

// Lookup task (flow_task.cpp): the debug page's development lookup, run on the main thread in
// place of the capture task: it opens a lookup window for the request's own snapshot.
velm::Future<void> run_development_lookup(PendingLookup::Development development,
                                          velm::WeakEntity<LookupFlow> flow, velm::App& app);

}  // namespace glimmary::lookup::flow
