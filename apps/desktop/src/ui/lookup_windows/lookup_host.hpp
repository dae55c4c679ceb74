#pragma once

// The lookup host: the one place that turns the lookup flow's window requests into calls on a
// lookup window adapter, keeping every open session owned by exactly one adapter.
//
// ADAPTER CONTRACT (kept stable: the overlay window host VelmLookupHost in ui/lookup_overlay and
// the native popup host implement it). An adapter is an entity type H with these members:
//
//   bool is_idle() const;                                  // no current session
//   bool owns_session(std::uint64_t session_id) const;     // its current session has this id
//   void open_session(velm::Entity<LookupRun> run, std::uint64_t session_id,
//                     velm::Context<H>& cx);               // reports through the flow callbacks
//   bool close_matching_session(std::uint64_t session_id,
//                               velm::Context<H>& cx);     // true when it owns the session
//
// and optionally:
//
//   std::optional<std::string> unavailable_reason() const; // set: this platform lacks it
//   std::optional<NativeShutdownWaiter> begin_native_shutdown(velm::Context<H>& cx);
//
// An adapter with an unavailable_reason is never selected. One that becomes unusable later in
// the process must not report it there: it keeps receiving its sessions and fails them itself.
//
// lookup_host::adapter_of(entity) wraps such an entity into a LookupAdapter for the router.
// open_session runs inside an update of the adapter entity; it must answer the flow with
// LookupFlow::lookup_surface_opened, or lookup_surface_open_failed followed by
// lookup_surface_closed, and every accepted session ends in exactly one lookup_surface_closed,
// sent once its window and source highlight are gone.

#include "gm-screen-text/screen_text.hpp"
#include "lookup/flow.hpp"
#include "lookup/model.hpp"
#include "lookup/presentation.hpp"

#include <velm/velm.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace glimmary::settings::store {
class SettingsStore;
}

namespace glimmary::ui::lookup_host {

using lookup::flow::LookupFlow;
using lookup::flow::LookupSurfaceEvent;
using lookup::model::LookupRun;

// ---- Native shutdown waiter ----

// The result of joining the native lookup thread, written once by the join job and read by any
// number of waiters on the main thread. Copies share the state.
class NativeShutdownWaiter {
 public:
  using Result = std::expected<void, std::string>;

  // The writing side: write() stores the result and wakes the waiters; dropping the writer
  // without a result closes the waiter, which then reports that no result came.
  class Writer {
   public:
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;
    ~Writer();
    void write(Result result);

   private:
    friend class NativeShutdownWaiter;
    struct State;
    explicit Writer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A waiter with no result and its one writer.
  static std::pair<NativeShutdownWaiter, Writer> create();

  // The result once written; nothing before it (also when closed without one).
  std::optional<Result> result() const;
  bool closed() const;
  // A main-thread future that resumes once the result is written or the writer is gone.
  velm::Future<Result> wait() const;

 private:
  explicit NativeShutdownWaiter(std::shared_ptr<Writer::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Writer::State> state_;
};

// Waits for the waiter's result; "Native shutdown task ended without a join result" when the
// writer went away without writing one.
velm::Future<NativeShutdownWaiter::Result> wait_native_shutdown(NativeShutdownWaiter waiter);

// ---- Adapters ----

// One lookup window adapter as the router sees it.
struct LookupAdapter {
  std::function<bool(velm::App&)> is_idle;
  std::function<bool(std::uint64_t, velm::App&)> owns_session;
  std::function<void(velm::Entity<LookupRun>, std::uint64_t, velm::App&)> open_session;
  std::function<bool(std::uint64_t, velm::App&)> close_matching_session;
  // Set: this platform does not offer the adapter, and the router never selects it.
  std::function<std::optional<std::string>(velm::App&)> unavailable_reason;
  // Starts the native thread's shutdown; nothing when there is no thread to wait for.
  std::function<std::optional<NativeShutdownWaiter>(velm::App&)> begin_native_shutdown;
};

template <class H>
concept LookupAdapterHost = requires(const H& host, H& mut, std::uint64_t id,
                                     velm::Entity<LookupRun> run, velm::Context<H>& cx) {
  { host.is_idle() } -> std::convertible_to<bool>;
  { host.owns_session(id) } -> std::convertible_to<bool>;
  mut.open_session(run, id, cx);
  { mut.close_matching_session(id, cx) } -> std::convertible_to<bool>;
};

template <LookupAdapterHost H>
LookupAdapter adapter_of(velm::Entity<H> host) {
  LookupAdapter adapter;
  adapter.is_idle = [host](velm::App& app) { return app.read(host).is_idle(); };
  adapter.owns_session = [host](std::uint64_t id, velm::App& app) {
    return app.read(host).owns_session(id);
  };
  adapter.open_session = [host](velm::Entity<LookupRun> run, std::uint64_t id, velm::App& app) {
    app.update(host, [&](H& h, velm::Context<H>& cx) { h.open_session(std::move(run), id, cx); });
  };
  adapter.close_matching_session = [host](std::uint64_t id, velm::App& app) -> bool {
    return app.update(host,
                      [&](H& h, velm::Context<H>& cx) { return h.close_matching_session(id, cx); });
  };
  adapter.unavailable_reason = [host](velm::App& app) -> std::optional<std::string> {
    if constexpr (requires(const H& h) { h.unavailable_reason(); }) {
      return app.read(host).unavailable_reason();
    } else {
      (void)app;
      return std::nullopt;
    }
  };
  adapter.begin_native_shutdown = [host](velm::App& app) -> std::optional<NativeShutdownWaiter> {
    if constexpr (requires(H & h, velm::Context<H> & cx) { h.begin_native_shutdown(cx); }) {
      return app.update(host,
                        [](H& h, velm::Context<H>& cx) { return h.begin_native_shutdown(cx); });
    } else {
      (void)app;
      return std::nullopt;
    }
  };
  return adapter;
}

// ---- The application global ----

// Reads `use_native_lookup` from the settings at the moment of each Open.
using NativeSetting = std::function<bool(velm::App&)>;
NativeSetting native_setting_of(velm::Entity<settings::store::SettingsStore> settings);

// INFO "Lookup surface adapter selected" for a session: at each Open, and again when a refused
// native popup hands its session to the overlay, so the last record names where it is shown.
void log_adapter_selected(std::uint64_t session_id, bool requested_native, bool native_available,
                          bool selected_native);

struct LookupHostGlobal {
  velm::Subscription flow_subscription;
  LookupAdapter overlay;
  LookupAdapter native;
  velm::Entity<LookupFlow> flow;
  // Empty until a quit starts; then in progress, with the task that waits for the native thread
  // when there is one.
  struct QuitTask {
    bool in_progress = false;
    std::optional<velm::Task<void>> finish;
  } quit_task;

  // Subscribes the router to the flow's window requests and stores the global. The launch code
  // calls it once, after the flow and both adapters exist.
  static void install(velm::App& app, velm::Entity<LookupFlow> flow, LookupAdapter overlay,
                      LookupAdapter native, NativeSetting use_native_lookup);

  // The subscription callback: an Open goes to the selected adapter, a Close to the adapter that
  // owns the session. Broken ownership rules stop the process.
  static void route_surface_request(const LookupSurfaceEvent& event, const LookupAdapter& overlay,
                                    const LookupAdapter& native,
                                    const NativeSetting& use_native_lookup, velm::App& app);

  // Every quit goes through here: lookups stop, the native session closes and its thread is
  // joined (without blocking), and only then does the application quit.
  static void quit_after_native_shutdown(velm::App& app);
};

// The application-quit hook that removes and drops the global.
void release_on_quit(velm::App& app);

// Waits for the native thread's join result, logs it and quits the application.
velm::Future<void> finish_quit(NativeShutdownWaiter waiter, velm::Instant started, velm::App& app);

// ---- Frame placement ----

// A rectangle in desktop logical pixels.
using Rect = gm_screen_text::CropRect;

// One display as the window system lists it, in logical pixels; `id` is the monitor id that the
// trigger snapshot records.
struct LookupDisplay {
  std::uint64_t id = 0;
  Rect bounds;
  Rect visible_bounds;  // the work area, without panels
};

using lookup::presentation::FramePlacement;

struct LookupFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  FramePlacement placement = FramePlacement::Below;
  friend bool operator==(const LookupFrame&, const LookupFrame&) = default;
};

inline constexpr double kFrameGap = 8;
inline constexpr double kCompactWidth = 320;
inline constexpr double kCompactHeight = 220;

// Where a lookup window goes next to the run's word (or its pointer), on the captured display:
// below when there is room, above otherwise, centred and kept inside the work area. Nothing when
// no display matches, a value is not finite or the chosen side has no room.
std::optional<LookupFrame> place_lookup_frame(const LookupRun& run, double preferred_width,
                                              double preferred_height,
                                              std::span<const LookupDisplay> displays);

}  // namespace glimmary::ui::lookup_host
