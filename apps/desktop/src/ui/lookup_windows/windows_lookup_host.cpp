#include "ui/lookup_windows/windows_lookup_host.hpp"

#include "lookup/presentation.hpp"
#include "platform/windows_lookup/x11_window_system.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/theme.hpp>
#include <velm/invariant.hpp>

#include <fmt/format.h>

#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

namespace glimmary::ui::windows_lookup_host {

namespace {

namespace wl = platform::windows_lookup;
using lookup::flow::LookupOverlayDismissReason;
using wl::NativeLookupCommand;

}  // namespace

HostServices HostServices::of(velm::Entity<LookupFlow> flow) {
  HostServices services;
  services.reports = lookup_overlay::FlowReports::of(flow);
  services.shows_session = [flow](std::uint64_t session_id, velm::App& app) {
    const LookupFlow& f = app.read(flow);
    const auto* open = std::get_if<lookup::flow::PhaseSurfaceOpen>(&f.phase());
    return !f.shutting_down() && open != nullptr && open->session_id == session_id;
  };
  services.displays = lookup_overlay::current_displays;
  services.dark = [] {
    return velm_qt::theme::GlobalTheme::global().mode() == velm_qt::theme::ThemeMode::Dark;
  };
  services.animations = [] { return velm_qt::theme::animations_enabled(); };
  services.window_system = wl::x11_window_system;
  services.highlight = platform::source_highlight::x11_backend;
  return services;
}

std::expected<NativeLookupPresentation, std::string> native_surface_content(
    const LookupRun& run, bool dark, std::span<const LookupDisplay> displays) {
  const auto frame =
      lookup_host::place_lookup_frame(run, kPreferredWidth, kPreferredHeight, displays);
  if (!frame) return std::unexpected(std::string("Lookup display geometry is unavailable"));
  if (!run.snapshot.display) {
    return std::unexpected(std::string("Native lookup has no capture-time display mapping"));
  }
  const double scale = run.snapshot.display->scale();
  if (!std::isfinite(scale) || !(scale > 0)) {
    return std::unexpected(std::string("Invalid native lookup display scale"));
  }
  NativeLookupPresentation out;
  out.presentation = lookup::presentation::present_lookup(run);
  if (const auto* word = run.snapshot.recognition.word(); word && word->word_frame) {
    out.word_frame = wl::LogicalRect{word->word_frame->x, word->word_frame->y,
                                     word->word_frame->width, word->word_frame->height};
  }
  if (run.snapshot.foreground_process_id != 0) {
    out.source_process_id = run.snapshot.foreground_process_id;
  }
  // The trigger point in physical pixels, whole as the trigger took it.
  out.source_point =
      wl::PhysicalPoint{static_cast<std::int32_t>(std::lround(run.snapshot.cursor.x * scale)),
                        static_cast<std::int32_t>(std::lround(run.snapshot.cursor.y * scale))};
  out.frame = {frame->x, frame->y, frame->width, frame->height};
  out.placement = frame->placement;
  out.scale = scale;
  out.fit_to_content = run.snapshot.recognition.pending_state() == nullptr;
  out.dark = dark;
  return out;
}

WindowsLookupHost::WindowsLookupHost(HostServices services) : services_(std::move(services)) {}

WindowsLookupHost::~WindowsLookupHost() {
  quitting_ = true;
  pump_.reset();
  if (session_) (void)session_->highlight.destroy();
  // The end of the program without a quit: as at quit, the thread is shut down and joined (within
  // its bound) off the calling thread, which never waits for it.
  if (runtime_ && runtime_->running()) {
    try {
      std::thread([runtime = std::move(*runtime_)]() mutable {
        (void)runtime.shutdown();
      }).detach();
    } catch (const std::system_error& e) {
      gm_log::error(kTarget, "Native lookup thread is left to the process's end",
                    {{"operation", "winui_lookup_shutdown"}, {"error", e.what()}});
    }
  }
}

void WindowsLookupHost::report_open_failure(std::uint64_t session_id, std::string_view error,
                                            velm::App& app) {
  const bool failed = services_.reports.open_failed(session_id, error, app);
  const bool closed = services_.reports.closed(session_id, app);
  velm::invariant(failed && closed,
                  "LookupFlow must accept failure and teardown of a native session");
}

std::expected<void, std::string> WindowsLookupHost::post(NativeLookupCommand command) {
  velm::invariant(runtime_.has_value(), "owned native session");
  return runtime_->inbox()->post(std::move(command));
}

std::expected<void, std::string> WindowsLookupHost::start_native_thread(
    velm::Context<WindowsLookupHost>& cx) {
  auto inbox = wl::NativeLookupInbox::create();
  if (!inbox) {
    unavailable_reason_ = fmt::format("Start native lookup thread: {}", inbox.error());
    return std::unexpected(*unavailable_reason_);
  }
  auto [sender, receiver] = velm::unbounded<NativeLookupEvent>();
  auto started = wl::runtime::NativeLookupRuntime::start(
      *inbox, std::move(sender), services_.window_system, services_.join_bound);
  if (!started) {
    unavailable_reason_ = started.error();
    return std::unexpected(started.error());
  }
  runtime_.emplace(std::move(*started));
  pump_ = cx.spawn([receiver = std::move(receiver)](velm::WeakEntity<WindowsLookupHost> host,
                                                    velm::App& app) mutable {
    return pump_native_events(std::move(receiver), std::move(host), app);
  });
  return {};
}

void WindowsLookupHost::open_session(velm::Entity<LookupRun> run, std::uint64_t session_id,
                                     velm::Context<WindowsLookupHost>& cx) {
  velm::invariant(!session_.has_value(),
                  "LookupFlow must close the previous native session before opening another");
  velm::invariant(!quitting_, "native lookup must not open during application quit");
  velm::App& app = cx.app();
  const bool dark = services_.dark();
  const auto displays = services_.displays();
  auto presentation = native_surface_content(app.read(run), dark, displays);
  if (!presentation) {
    report_open_failure(session_id, presentation.error(), app);
    return;
  }
  presentation->animations = !services_.animations || services_.animations();
  if (unavailable_reason_) {
    const std::string reason = *unavailable_reason_;
    report_open_failure(session_id, reason, app);
    return;
  }
  if (!runtime_) {
    if (auto started = start_native_thread(cx); !started) {
      report_open_failure(session_id, started.error(), app);
      return;
    }
  }
  platform::source_highlight::SourceHighlight highlight(services_.highlight());
  if (auto shown = platform::source_highlight::show(highlight, app.read(run)); !shown) {
    velm::invariant(highlight.destroy().has_value(),
                    "failed native open must close its source highlight");
    report_open_failure(session_id, shown.error(), app);
    return;
  }
  auto observation = cx.observe(
      run, [run, session_id](WindowsLookupHost& host, velm::Context<WindowsLookupHost>& c) {
        host.update_session(session_id, run, c);
      });
  session_.emplace(NativeSession{std::move(highlight), std::move(observation), run, session_id,
                                 dark, NativeSessionPhase::OpenSent});
  auto posted =
      post({NativeLookupCommand::Open{session_id, wl::box_presentation(std::move(*presentation))}});
  if (!posted) fail_session(session_id, posted.error(), cx);
}

void WindowsLookupHost::update_session(std::uint64_t session_id, const velm::Entity<LookupRun>& run,
                                       velm::Context<WindowsLookupHost>& cx) {
  if (!session_ || session_->session_id != session_id || session_->run.id() != run.id() ||
      session_->phase == NativeSessionPhase::CloseRequested) {
    return;
  }
  velm::App& app = cx.app();
  const LookupRun& current = app.read(run);
  if (auto shown = platform::source_highlight::show(session_->highlight, current); !shown) {
    fail_session(session_id, shown.error(), cx);
    return;
  }
  const auto displays = services_.displays();
  auto presentation = native_surface_content(current, session_->dark, displays);
  if (!presentation) {
    fail_session(session_id, presentation.error(), cx);
    return;
  }
  auto posted = post(
      {NativeLookupCommand::Update{session_id, wl::box_presentation(std::move(*presentation))}});
  if (!posted) fail_session(session_id, posted.error(), cx);
}

void WindowsLookupHost::fail_session(std::uint64_t session_id, std::string_view error,
                                     velm::Context<WindowsLookupHost>& cx) {
  if (!owns_session(session_id)) return;
  gm_log::error(kTarget, "Native lookup session failed",
                {{"operation", "winui_lookup_session"}, {"id", session_id}, {"error", error}});
  if (session_->phase == NativeSessionPhase::Opened) {
    (void)services_.reports.dismissed(session_id, LookupOverlayDismissReason::WindowClosed,
                                      cx.app());
  } else {
    (void)services_.reports.open_failed(session_id, error, cx.app());
  }
  (void)close_matching_session(session_id, cx);
}

bool WindowsLookupHost::close_matching_session(std::uint64_t session_id,
                                               velm::Context<WindowsLookupHost>&) {
  if (!owns_session(session_id)) return false;
  if (session_->phase == NativeSessionPhase::CloseRequested) return true;
  session_->phase = NativeSessionPhase::CloseRequested;
  session_->run_observation.reset();
  velm::invariant(session_->highlight.destroy().has_value(),
                  "native close must destroy its source highlight");
  if (!unavailable_reason_) {
    if (auto posted = post({NativeLookupCommand::Close{session_id}}); !posted) {
      gm_log::error(
          kTarget, "Native close could not be sent; waiting for physical teardown",
          {{"operation", "winui_lookup_close"}, {"id", session_id}, {"error", posted.error()}});
    }
  }
  return true;
}

void WindowsLookupHost::take_session() {
  if (!session_) return;
  NativeSession taken = std::move(*session_);
  session_.reset();
  taken.run_observation.reset();
  velm::invariant(taken.highlight.destroy().has_value(),
                  "source highlight must be physically closed before acknowledging Closed");
}

void WindowsLookupHost::acknowledge_closed(std::uint64_t session_id,
                                           velm::Context<WindowsLookupHost>& cx) {
  if (!owns_session(session_id)) return;
  velm::App& app = cx.app();
  // A close the flow asked for makes this a stale dismissal, which the flow only logs.
  (void)services_.reports.dismissed(session_id, LookupOverlayDismissReason::WindowClosed, app);
  take_session();
  velm::invariant(services_.reports.closed(session_id, app),
                  "native Closed must match the active surface");
}

void WindowsLookupHost::handle_native_event(NativeLookupEvent event,
                                            velm::Context<WindowsLookupHost>& cx) {
  if (quitting_) return;
  velm::App& app = cx.app();
  using E = NativeLookupEvent;
  if (auto* opened = std::get_if<E::Opened>(&event.value)) {
    if (!owns_session(opened->id) || session_->phase != NativeSessionPhase::OpenSent) return;
    session_->phase = NativeSessionPhase::Opened;
    if (!services_.reports.opened(opened->id, app)) (void)close_matching_session(opened->id, cx);
  } else if (auto* closed = std::get_if<E::Closed>(&event.value)) {
    acknowledge_closed(closed->id, cx);
  } else if (auto* failed = std::get_if<E::OpenFailed>(&event.value)) {
    if (!owns_session(failed->id)) return;
    const std::uint64_t id = failed->id;
    if (session_->phase != NativeSessionPhase::OpenSent || !services_.fallback) {
      // Closed before the refusal came, or nowhere else to show it: the session ends here.
      if (session_->phase == NativeSessionPhase::OpenSent) {
        (void)services_.reports.open_failed(id, failed->error, app);
      }
      take_session();
      velm::invariant(services_.reports.closed(id, app),
                      "native OpenFailed must match the active surface");
      return;
    }
    gm_log::warn(kTarget, "Native lookup popup was refused; the overlay shows this lookup",
                 {{"operation", "winui_lookup_fallback"}, {"id", id}, {"error", failed->error}});
    ui::lookup_host::log_adapter_selected(id, true, true, false);
    velm::Entity<LookupRun> run = session_->run;
    take_session();
    services_.fallback(std::move(run), id, app);
  } else if (auto* dismissed = std::get_if<E::Dismissed>(&event.value)) {
    if (!owns_session(dismissed->id)) return;
    (void)services_.reports.dismissed(dismissed->id, dismissed->reason, app);
    (void)close_matching_session(dismissed->id, cx);
  } else if (auto* action = std::get_if<E::Action>(&event.value)) {
    if (!owns_session(action->id) || session_->phase != NativeSessionPhase::Opened ||
        !services_.shows_session(action->id, app)) {
      return;
    }
    (void)services_.reports.action(action->id, action->action, app);
  } else if (auto* copy = std::get_if<E::CopySelection>(&event.value)) {
    if (!owns_session(copy->id) || session_->phase != NativeSessionPhase::Opened ||
        !services_.shows_session(copy->id, app) || copy->text.empty()) {
      return;
    }
    // The main thread's clipboard; the native thread has none.
    app.platform().write_clipboard(copy->text);
  } else if (auto* stopped = std::get_if<E::Stopped>(&event.value)) {
    const std::string text = stopped->error.value_or(std::string(kStoppedText));
    gm_log::error(kTarget, "Native lookup is unavailable for the remainder of this process",
                  {{"operation", "winui_lookup_stopped"},
                   {"error", text},
                   {"physically_closed", stopped->physically_closed}});
    unavailable_reason_ = text;
    if (session_) {
      const std::uint64_t id = session_->session_id;
      fail_session(id, text, cx);
      if (!stopped->physically_closed) {
        velm::fatal(
            fmt::format("native lookup stopped without proving physical closure: {}", text));
      }
      acknowledge_closed(id, cx);
    } else if (!stopped->physically_closed) {
      velm::fatal(
          fmt::format("idle native host stopped without proving physical closure: {}", text));
    }
  }
}

std::optional<NativeShutdownWaiter> WindowsLookupHost::begin_native_shutdown(
    velm::Context<WindowsLookupHost>& cx) {
  quitting_ = true;
  pump_.reset();
  take_session();
  if (waiter_) return waiter_;
  if (!runtime_) return std::nullopt;
  auto [waiter, writer] = NativeShutdownWaiter::create();
  waiter_ = waiter;
  cx.app()
      .blocking_spawn([runtime = std::move(*runtime_), writer = std::move(writer)]() mutable {
        auto result = runtime.shutdown();
        if (!result) {
          gm_log::error(kTarget, "Native lookup thread joined with teardown errors",
                        {{"operation", "winui_lookup_shutdown"}, {"error", result.error()}});
        }
        writer.write(std::move(result));
      })
      .detach();
  runtime_.reset();
  return waiter;
}

velm::Future<void> WindowsLookupHost::release(velm::WeakEntity<WindowsLookupHost> host,
                                              velm::App& app) {
  std::optional<NativeShutdownWaiter> waiter;
  if (auto strong = host.upgrade()) {
    waiter = app.update(*strong, [](WindowsLookupHost& h, velm::Context<WindowsLookupHost>& cx) {
      return h.begin_native_shutdown(cx);
    });
  }
  if (!waiter) co_return;
  auto result = co_await lookup_host::wait_native_shutdown(*waiter);
  if (!result) {
    gm_log::error(kTarget, "Native lookup shutdown failed",
                  {{"operation", "winui_lookup_shutdown"}, {"error", result.error()}});
  }
}

velm::Future<void> pump_native_events(wl::EventReceiver events,
                                      velm::WeakEntity<WindowsLookupHost> host, velm::App& app) {
  for (;;) {
    std::optional<NativeLookupEvent> event = co_await events.recv();
    auto strong = host.upgrade();
    if (!strong) co_return;
    if (!event) {
      app.update(*strong, [](WindowsLookupHost& h, velm::Context<WindowsLookupHost>& cx) {
        h.handle_native_event({NativeLookupEvent::Stopped{false, std::string(kChannelEnded)}}, cx);
      });
      co_return;
    }
    const bool stopped = std::holds_alternative<NativeLookupEvent::Stopped>(event->value);
    app.update(*strong, [&](WindowsLookupHost& h, velm::Context<WindowsLookupHost>& cx) {
      h.handle_native_event(std::move(*event), cx);
    });
    if (stopped) co_return;
  }
}

}  // namespace glimmary::ui::windows_lookup_host
