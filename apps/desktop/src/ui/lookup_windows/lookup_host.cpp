#include "ui/lookup_windows/lookup_host.hpp"

#include "settings/store.hpp"

#include <gm-log/log.hpp>
#include <velm/invariant.hpp>

#include <QGuiApplication>
#include <QScreen>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

namespace glimmary::ui::lookup_host {
namespace {

constexpr std::string_view kTarget = "glimmary_desktop::ui::lookup_host";

}  // namespace

// ---- Native shutdown waiter ----

struct NativeShutdownWaiter::Writer::State {
  mutable std::mutex mutex;
  std::optional<Result> result;
  bool closed = false;
  // Cancelled once the result is written or the writer is gone: the waiters' wake-up.
  velm::CancellationToken done;
};

NativeShutdownWaiter::Writer::~Writer() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->done.cancel();
}

void NativeShutdownWaiter::Writer::write(Result result) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->result) return;
    state_->result = std::move(result);
  }
  state_->done.cancel();
}

std::pair<NativeShutdownWaiter, NativeShutdownWaiter::Writer> NativeShutdownWaiter::create() {
  auto state = std::make_shared<Writer::State>();
  return {NativeShutdownWaiter(state), Writer(state)};
}

std::optional<NativeShutdownWaiter::Result> NativeShutdownWaiter::result() const {
  std::lock_guard lock(state_->mutex);
  return state_->result;
}

bool NativeShutdownWaiter::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

velm::Future<NativeShutdownWaiter::Result> NativeShutdownWaiter::wait() const {
  auto state = state_;
  co_await state->done.cancelled();
  std::lock_guard lock(state->mutex);
  if (state->result) co_return *state->result;
  co_return std::unexpected(std::string("Native shutdown task ended without a join result"));
}

velm::Future<NativeShutdownWaiter::Result> wait_native_shutdown(NativeShutdownWaiter waiter) {
  co_return co_await waiter.wait();
}

// ---- The application global ----

NativeSetting native_setting_of(velm::Entity<settings::store::SettingsStore> settings) {
  return [settings = std::move(settings)](velm::App& app) {
    return app.read(settings).settings().use_native_lookup;
  };
}

void LookupHostGlobal::install(velm::App& app, velm::Entity<LookupFlow> flow, LookupAdapter overlay,
                               LookupAdapter native, NativeSetting use_native_lookup) {
  LookupHostGlobal global{
      .flow_subscription = {}, .overlay = overlay, .native = native, .flow = flow, .quit_task = {}};
  global.flow_subscription = app.subscribe<LookupSurfaceEvent>(
      flow,
      [overlay = std::move(overlay), native = std::move(native),
       setting = std::move(use_native_lookup)](const LookupSurfaceEvent& event, velm::App& app) {
        route_surface_request(event, overlay, native, setting, app);
      });
  app.set_global(std::move(global));
}

void log_adapter_selected(std::uint64_t session_id, bool requested_native, bool native_available,
                          bool selected_native) {
  gm_log::info(kTarget, "Lookup surface adapter selected",
               {{"operation", "lookup_surface_route"},
                {"session_id", session_id},
                {"requested_native", requested_native},
                {"native_available", native_available},
                {"selected", selected_native ? "native" : "glimmary"}});
}

void LookupHostGlobal::route_surface_request(const LookupSurfaceEvent& event,
                                             const LookupAdapter& overlay,
                                             const LookupAdapter& native,
                                             const NativeSetting& use_native_lookup,
                                             velm::App& app) {
  if (const auto* open = std::get_if<LookupSurfaceEvent::Open>(&event.value)) {
    velm::invariant(overlay.is_idle(app),
                    "the VELM lookup adapter must be idle before opening a surface");
    velm::invariant(native.is_idle(app),
                    "the native lookup adapter must be idle before opening a surface");
    const bool requested_native = use_native_lookup(app);
    // Whether this platform offers the native popup at all; a native adapter that became unusable
    // later in the process still receives its sessions and fails them itself.
    const bool native_available = !native.unavailable_reason(app).has_value();
    const bool selected_native = requested_native && native_available;
    log_adapter_selected(open->session_id, requested_native, native_available, selected_native);
    const LookupAdapter& selected = selected_native ? native : overlay;
    selected.open_session(open->run, open->session_id, app);
    return;
  }
  const auto& close = std::get<LookupSurfaceEvent::Close>(event.value);
  const bool overlay_owns = overlay.owns_session(close.session_id, app);
  const bool native_owns = native.owns_session(close.session_id, app);
  if (overlay_owns == native_owns) {
    velm::fatal(fmt::format("exactly one lookup adapter must own session {}", close.session_id));
  }
  const LookupAdapter& owner = overlay_owns ? overlay : native;
  if (!owner.close_matching_session(close.session_id, app)) {
    velm::fatal("assertion failed: host.close_matching_session(session_id, cx)");
  }
}

void LookupHostGlobal::quit_after_native_shutdown(velm::App& app) {
  // Leased for the call, so the adapters' and the flow's updates below cannot reach it.
  std::optional<LookupHostGlobal> leased = app.remove_global<LookupHostGlobal>();
  // No lookup host (never installed, or released by the quit hooks): nothing to shut down first,
  // and quitting again is harmless.
  if (!leased) {
    app.quit();
    return;
  }
  LookupHostGlobal& global = *leased;
  if (global.quit_task.in_progress) {
    app.set_global(std::move(global));
    return;
  }
  global.quit_task.in_progress = true;
  global.flow_subscription.reset();
  app.update(global.flow,
             [](LookupFlow& flow, velm::Context<LookupFlow>& cx) { flow.begin_quit(cx); });
  std::optional<NativeShutdownWaiter> waiter = global.native.begin_native_shutdown(app);
  if (waiter) {
    gm_log::info(kTarget, "Waiting for native thread before VELM quit",
                 {{"operation", "winui_prequit"}});
    const velm::Instant started = app.now();
    global.quit_task.finish = app.spawn([waiter = std::move(*waiter), started, &app]() mutable {
      return finish_quit(std::move(waiter), started, app);
    });
  }
  app.set_global(std::move(global));
  // Without a native thread there is nothing to wait for.
  if (!waiter) app.quit();
}

void release_on_quit(velm::App& app) {
  std::optional<LookupHostGlobal> global = app.remove_global<LookupHostGlobal>();
  // The finishing task may be the one that asked for the quit; it ends on its own.
  if (global && global->quit_task.finish) global->quit_task.finish->detach();
}

velm::Future<void> finish_quit(NativeShutdownWaiter waiter, velm::Instant started, velm::App& app) {
  const NativeShutdownWaiter::Result result = co_await wait_native_shutdown(std::move(waiter));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(app.now() - started);
  const auto elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  if (result) {
    gm_log::info(kTarget, "Native thread joined; proceeding to VELM quit",
                 {{"operation", "winui_prequit"}, {"elapsed_ms", elapsed_ms}});
  } else {
    gm_log::error(
        kTarget,
        "Native shutdown failed; exiting with teardown errors, not a clean-close "
        "acknowledgement",
        {{"operation", "winui_prequit"}, {"elapsed_ms", elapsed_ms}, {"error", result.error()}});
  }
  app.quit();
}

// ---- Frame placement ----

std::optional<LookupFrame> place_lookup_frame(const LookupRun& run, double preferred_width,
                                              double preferred_height,
                                              std::span<const LookupDisplay> displays) {
  if (run.is_recognising()) {
    preferred_width = kCompactWidth;
    preferred_height = kCompactHeight;
  }
  const lookup::snapshot::RecognizedTerm* word = run.snapshot.recognition.word();
  Rect anchor{run.snapshot.cursor.x, run.snapshot.cursor.y, 0, 0};
  if (word != nullptr && word->word_frame) {
    anchor = {word->word_frame->x, word->word_frame->y, word->word_frame->width,
              word->word_frame->height};
  }

  const LookupDisplay* display = nullptr;
  if (run.snapshot.display) {
    const std::uint64_t id = run.snapshot.display->monitor_id();
    for (const LookupDisplay& candidate : displays) {
      if (candidate.id == id) {
        display = &candidate;
        break;
      }
    }
  } else {
    for (const LookupDisplay& candidate : displays) {
      const Rect& b = candidate.bounds;
      if (anchor.x >= b.x && anchor.x < b.x + b.width && anchor.y >= b.y &&
          anchor.y < b.y + b.height) {
        display = &candidate;
        break;
      }
    }
  }
  if (display == nullptr) return std::nullopt;

  const Rect& area = display->visible_bounds;
  const bool finite = std::isfinite(anchor.x) && std::isfinite(anchor.y) &&
                      std::isfinite(anchor.width) && std::isfinite(anchor.height) &&
                      std::isfinite(area.x) && std::isfinite(area.y) && std::isfinite(area.width) &&
                      std::isfinite(area.height) && std::isfinite(preferred_width) &&
                      std::isfinite(preferred_height);
  if (!finite || anchor.width < 0 || anchor.height < 0 || area.width <= 0 || area.height <= 0) {
    return std::nullopt;
  }

  const double room_below = std::min(
      area.height, std::max(0.0, area.y + area.height - (anchor.y + anchor.height) - kFrameGap));
  const double room_above = std::min(area.height, std::max(0.0, (anchor.y - kFrameGap) - area.y));
  FramePlacement placement;
  if (preferred_height <= room_below) {
    placement = FramePlacement::Below;
  } else if (preferred_height <= room_above) {
    placement = FramePlacement::Above;
  } else {
    placement = room_below >= room_above ? FramePlacement::Below : FramePlacement::Above;
  }
  const double room = placement == FramePlacement::Below ? room_below : room_above;
  const double height = std::min(preferred_height, room);
  if (!(height > 0)) return std::nullopt;
  const double width = std::min(preferred_width, area.width);

  double y = placement == FramePlacement::Below ? anchor.y + anchor.height + kFrameGap
                                                : (anchor.y - kFrameGap) - height;
  double x = anchor.x + anchor.width / 2 - width / 2;
  x = std::clamp(x, area.x, area.x + std::max(area.width - width, 0.0));
  y = std::clamp(y, area.y, area.y + std::max(area.height - height, 0.0));
  return LookupFrame{x, y, width, height, placement};
}

}  // namespace glimmary::ui::lookup_host
