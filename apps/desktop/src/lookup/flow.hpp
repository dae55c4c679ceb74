#pragma once

// The store that runs lookups: admits trigger presses, issues lookup and window session ids,
// starts the recognition wait of the current lookup, queues a lookup behind the close of a
// visible window and turns snapshots into window requests for the lookup host.

#include "gm-capture/platform/windows.hpp"
#include "gm-dictionary/language.hpp"
#include "gm-source-context/source_context.hpp"
#include "lookup/model.hpp"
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
};

// What the flow reads of the other stores and the work it starts; boot fills these from the
// real stores and the capture/recognition task, tests from fixtures.
struct FlowServices {
  std::function<bool(velm::App&)> startup_ready;
  std::function<settings::LookupPreferences(velm::App&)> preferences;
  // Ids of the installed packs, in the dictionary store's order.
  std::function<std::vector<std::string>(velm::App&)> installed_pack_ids;
  std::filesystem::path packs_dir;
  std::function<std::optional<gm_source_context::SourceContext>()> foreground;
  // Runs on the background executor.
  std::function<LookupSnapshot(BackgroundLookup)> run_lookup;
};

class LookupFlow {
 public:
  explicit LookupFlow(FlowServices services) : services_(std::move(services)) {}

  void handle_trigger(const TriggerSnapshot& trigger, std::uint32_t foreground_process_id,
                      velm::Context<LookupFlow>& cx);
  void reset_cancellation();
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

  // The lookup host's reports.
  void lookup_surface_opened(std::uint64_t session_id, velm::Context<LookupFlow>& cx);
  void lookup_surface_closed(std::uint64_t session_id, velm::Context<LookupFlow>& cx);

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
  std::optional<velm::Entity<LookupRun>> run_;
  LookupPhase phase_ = PhaseIdle{};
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
};

// The cursor text of log events: "{:.0},{:.0}".
std::string cursor_text(const TriggerSnapshot& trigger);

}  // namespace glimmary::lookup::flow
