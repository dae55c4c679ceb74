#include "platform/windows_lookup/runtime.hpp"

#include "platform/windows_lookup/surface.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace glimmary::platform::windows_lookup::runtime {

namespace {

using surface::NativeLookupSurface;
using surface::ThreadState;
using Clock = std::chrono::steady_clock;

// Everything the loop owns between commands.
struct Loop {
  std::shared_ptr<NativeLookupInbox> inbox;
  EventSender events;
  WindowSystem& windows;
  ThreadState state;
  std::unique_ptr<NativeLookupSurface> surface;

  bool matches(const std::optional<std::uint64_t>& id) const {
    return surface != nullptr && id && surface->id() == *id;
  }

  // Runs one command: nothing to say, the loop's end (Quit), or the error that ends the loop.
  std::optional<Result<>> run(NativeLookupCommand command) {
    const auto id = command.id();
    if (auto* open = std::get_if<NativeLookupCommand::Open>(&command.value)) {
      // The presentation is released with the command.
      if (surface) return std::unexpected(std::string("Native surface already open"));
      auto opened = NativeLookupSurface::open(open->id, std::move(open->presentation), events,
                                              state, windows);
      if (!opened) return std::unexpected(opened.error());
      if (opened->failed) {
        gm_log::warn(
            kTarget, "Native lookup popup could not be opened; the overlay shows it",
            {{"operation", "winui_open_fallback"}, {"id", open->id}, {"error", *opened->failed}});
        emit_event(events, {NativeLookupEvent::OpenFailed{open->id, std::move(*opened->failed)}});
        return std::nullopt;
      }
      if (opened->surface == nullptr) {
        emit_event(events, {NativeLookupEvent::Dismissed{
                               open->id, LookupOverlayDismissReason::EnvironmentChanged}});
        emit_event(events, {NativeLookupEvent::Closed{open->id}});
        return std::nullopt;
      }
      surface = std::move(opened->surface);
      emit_event(events, {NativeLookupEvent::Opened{open->id}});
      return std::nullopt;
    }
    if (std::holds_alternative<NativeLookupCommand::Quit>(command.value)) return Result<>{};
    if (!matches(id)) return std::nullopt;
    if (auto* update = std::get_if<NativeLookupCommand::Update>(&command.value)) {
      if (auto updated = surface->update_content(std::move(update->presentation)); !updated) {
        return updated;
      }
    } else if (std::holds_alternative<NativeLookupCommand::Close>(command.value)) {
      if (auto closed = surface->close(); !closed) return closed;
      surface.reset();
      emit_event(events, {NativeLookupEvent::Closed{*id}});
    } else if (std::holds_alternative<NativeLookupCommand::Copy>(command.value)) {
      if (auto copied = surface->copy_selection(); !copied) return copied;
    } else if (std::holds_alternative<NativeLookupCommand::Relayout>(command.value)) {
      if (auto fitted = surface->fit(); !fitted) return fitted;
    }
    return std::nullopt;
  }

  void handle(const WindowSystemEvent& event) {
    if (const auto* click = std::get_if<PopupClick>(&event)) {
      if (surface) surface->click(*click);
      return;
    }
    if (const auto* drag = std::get_if<PopupDrag>(&event)) {
      if (surface) surface->drag(*drag);
      return;
    }
    if (std::holds_alternative<PopupRelease>(event)) {
      if (surface) surface->release();
      return;
    }
    if (const auto* press = std::get_if<AccessiblePress>(&event)) {
      if (surface) surface->press(press->action);
      return;
    }
    if (std::holds_alternative<CopyKeyPressed>(event)) {
      // As the content's key handler does: the copy goes through the inbox like any command.
      if (surface) (void)inbox->post({NativeLookupCommand::Copy{surface->id()}});
      return;
    }
    const auto& input = std::get<dismissal::DetectorInput>(event);
    const auto target = state.target;
    const dismissal::Decision decision = dismissal::decide(target, input);
    if (std::holds_alternative<dismissal::EscapePressed>(input)) {
      windows.answer_key(decision.swallow_key);
    }
    if (decision.note == dismissal::kForegroundNote) {
      gm_log::debug(surface::kTarget, decision.note,
                    {{"operation", "winui_app_switch"},
                     {"origin", "foreground_event"},
                     {"event_window", std::get<dismissal::ActiveWindowChanged>(input).window},
                     {"source_window", target->source_window}});
    } else if (decision.note == dismissal::kDisplayNote) {
      gm_log::debug(surface::kTarget, decision.note,
                    {{"operation", "winui_app_switch"}, {"origin", "screen_change"}});
    } else if (decision.note == dismissal::kUnchangedNote) {
      gm_log::debug(surface::kTarget, decision.note,
                    {{"operation", "winui_source_event"}, {"reason", "unchanged_bounds"}});
    }
    if (decision.dismiss) {
      emit_event(events, {NativeLookupEvent::Dismissed{target->id, *decision.dismiss}});
    }
  }

  // Until Quit or an error.
  Result<> serve() {
    for (;;) {
      if (auto command = inbox->take()) {
        if (auto end = run(std::move(*command))) return *end;
        continue;
      }
      auto arrived = windows.read_events();
      if (!arrived) return std::unexpected(arrived.error());
      if (!arrived->empty()) {
        for (const auto& event : *arrived) handle(event);
        continue;
      }
      // An animation wakes the loop for its next frame; otherwise it sleeps until input.
      int timeout = -1;
      if (surface) {
        if (const auto next = surface->next_frame()) {
          const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
          timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        }
      }
      pollfd fds[2] = {{inbox->wake_fd(), POLLIN, 0}, {windows.event_fd(), POLLIN, 0}};
      const nfds_t count = windows.event_fd() >= 0 ? 2 : 1;
      if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
        return std::unexpected(fmt::format("Wait for native events: {}", std::strerror(errno)));
      }
      if ((fds[0].revents & POLLIN) != 0) inbox->consume_wake();
      if (surface) {
        const auto now = Clock::now();
        if (const auto next = surface->next_frame(); next && *next <= now) surface->tick(now);
      }
    }
  }
};

}  // namespace

std::optional<std::string> run_lookup_thread(std::shared_ptr<NativeLookupInbox> inbox,
                                             EventSender events, WindowSystem& windows) {
  // From now on posts wake this thread.
  inbox->set_thread_id(static_cast<std::uint32_t>(::gettid()));
  Loop loop{inbox, events, windows, {}, nullptr};
  Result<> ended;
  if (auto connected = windows.connect(); !connected) {
    ended = std::unexpected(connected.error());
  } else {
    gm_log::info(kTarget, "Native lookup thread is ready", {{"operation", "winui_startup"}});
    ended = loop.serve();
  }

  // The staged shutdown.
  const auto started = Clock::now();
  const auto progress = [&](std::string_view step) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    gm_log::info(kTarget, "Native shutdown progress",
                 {{"operation", "winui_shutdown_step"},
                  {"step", step},
                  {"elapsed_ms", static_cast<std::int64_t>(elapsed)}});
  };
  progress("begin");
  inbox->stop();
  std::vector<std::string> errors;
  if (!ended) errors.push_back(fmt::format("Native lookup: {}", ended.error()));
  progress("surface_close_begin");
  bool physically_closed = false;
  if (loop.surface) {
    if (auto closed = loop.surface->close(); !closed) {
      errors.push_back(fmt::format("Close surface: {}", closed.error()));
    }
    physically_closed = !loop.state.cleanup_failed && loop.surface->released();
    loop.surface.reset();
  } else {
    physically_closed = !loop.state.current_popup && !loop.state.cleanup_failed;
  }
  progress("surface_close_done");
  progress("connection_close_begin");
  windows.disconnect();
  progress("connection_close_done");
  std::optional<std::string> error;
  if (!errors.empty()) error = fmt::format("{}", fmt::join(errors, "; "));
  gm_log::info(kTarget, "Native lookup thread stopped",
               {{"operation", "winui_shutdown"},
                {"physically_closed", physically_closed},
                {"error", error ? gm_log::Value(*error) : gm_log::Value("none")}});
  emit_event(events, {NativeLookupEvent::Stopped{physically_closed, error}});
  return error;
}

std::expected<NativeLookupRuntime, std::string> NativeLookupRuntime::start(
    std::shared_ptr<NativeLookupInbox> inbox, EventSender events, WindowSystemFactory factory,
    std::chrono::milliseconds join_bound) {
  NativeLookupRuntime runtime;
  runtime.inbox_ = inbox;
  runtime.join_ = std::make_shared<Join>();
  runtime.join_bound_ = join_bound;
  try {
    runtime.thread_ = std::make_unique<std::thread>(
        [inbox = std::move(inbox), events = std::move(events), factory = std::move(factory),
         join = runtime.join_]() mutable {
          const std::string name(kThreadName);
          pthread_setname_np(pthread_self(), name.c_str());
          std::optional<std::string> report;
          bool panicked = false;
          try {
            std::unique_ptr<WindowSystem> windows = factory();
            report = run_lookup_thread(std::move(inbox), std::move(events), *windows);
          } catch (...) {
            panicked = true;
          }
          // A body that threw sent no Stopped: the UI side sees the channel end.
          events = EventSender(nullptr);
          std::lock_guard lock(join->mutex);
          join->finished = true;
          join->panicked = panicked;
          join->report = std::move(report);
          join->done.notify_all();
        });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Start native lookup thread: {}", e.what()));
  }
  return runtime;
}

NativeLookupRuntime::~NativeLookupRuntime() {
  if (!thread_) return;
  if (auto done = shutdown(); !done) {
    gm_log::error("glimmary_desktop::platform::windows_lookup", "Native lookup shutdown failed",
                  {{"operation", "winui_lookup_shutdown"}, {"error", done.error()}});
  }
}

std::expected<void, std::string> NativeLookupRuntime::shutdown() {
  if (!thread_) return {};
  std::unique_ptr<std::thread> thread = std::move(thread_);
  std::unique_lock lock(join_->mutex);
  if (!join_->finished) {
    lock.unlock();
    if (auto posted = inbox_->post({NativeLookupCommand::Quit{}}); !posted) {
      gm_log::warn("glimmary_desktop::platform::windows_lookup", "Native quit could not be queued",
                   {{"operation", "winui_shutdown"}, {"error", posted.error()}});
    }
    lock.lock();
  }
  // A stuck display connection must not hold the quit: the thread is left behind.
  if (!join_->done.wait_for(lock, join_bound_, [&] { return join_->finished; })) {
    lock.unlock();
    thread->detach();
    const std::string text =
        fmt::format("Native lookup thread did not end within {} ms", join_bound_.count());
    gm_log::error("glimmary_desktop::platform::windows_lookup",
                  "Native lookup thread was left running",
                  {{"operation", "winui_shutdown"}, {"error", text}});
    return std::unexpected(text);
  }
  const bool panicked = join_->panicked;
  std::optional<std::string> report = join_->report;
  lock.unlock();
  thread->join();
  if (panicked) return std::unexpected(std::string(kPanicked));
  if (report) return std::unexpected(*report);
  return {};
}

}  // namespace glimmary::platform::windows_lookup::runtime
