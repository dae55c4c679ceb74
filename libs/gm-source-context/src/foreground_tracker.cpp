#include "gm-source-context/foreground_tracker.hpp"

#include "x11_window.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>

namespace gm_source_context {
namespace {

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(getpid());
}

bool is_own(xcb_connection_t* c, xcb_window_t window) {
  const auto pid = x11::window_pid(c, window);
  return pid && *pid == own_pid();
}

bool exists(xcb_connection_t* c, xcb_window_t window) {
  std::unique_ptr<xcb_get_window_attributes_reply_t, x11::FreeDeleter> reply(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  return reply != nullptr;
}

}  // namespace

std::unique_ptr<ForegroundTracker> ForegroundTracker::start() {
  auto display = std::make_unique<x11::Display>();
  if (!display->open()) return nullptr;
  const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) return nullptr;
  return std::unique_ptr<ForegroundTracker>(new ForegroundTracker(stop, std::move(display)));
}

ForegroundTracker::ForegroundTracker(int stop_fd, std::unique_ptr<x11::Display> display)
    : stop_fd_(stop_fd), display_(std::move(display)) {
  // Watching and the first reading happen before start() returns, so a change that comes at
  // once is never missed, however late the thread is scheduled.
  xcb_connection_t* c = display_->c;
  active_ = x11::atom(c, "_NET_ACTIVE_WINDOW");
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, display_->root, XCB_CW_EVENT_MASK, &mask);
  note();
  thread_ = std::thread([this] { follow(); });
}

void ForegroundTracker::note() {
  xcb_connection_t* c = display_->c;
  const auto window = x11::foreground_window(c, display_->root);
  if (!window || *window == XCB_NONE || is_own(c, *window)) return;
  Other other{*window, x11::context_of(c, *window)};
  std::lock_guard lock(mutex_);
  other_ = std::move(other);
}

std::optional<SourceContext> ForegroundTracker::last_other() const {
  std::lock_guard lock(mutex_);
  if (!other_) return std::nullopt;
  return other_->context;
}

ForegroundTracker::~ForegroundTracker() {
  const std::uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(stop_fd_);
}

void ForegroundTracker::follow() {
  xcb_connection_t* c = display_->c;
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    bool changed = false;
    while (auto* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
          reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == active_) {
        changed = true;
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return;
    if (changed) note();
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

std::optional<SourceContext> ForegroundTracker::source_at(std::int32_t x, std::int32_t y) const {
  {
    x11::Display display;
    if (!display.open()) return std::nullopt;
    // This program's own window (a word read in its main window) is described too.
    if (const auto window = x11::client_window_at(display.c, display.root, x, y)) {
      if (auto context = x11::context_of(display.c, *window)) return context;
    }
  }
  return source();
}

std::optional<SourceContext> ForegroundTracker::source() const {
  x11::Display display;
  if (!display.open()) return std::nullopt;
  const auto window = x11::foreground_window(display.c, display.root);
  if (!window) return std::nullopt;
  if (!is_own(display.c, *window)) return x11::context_of(display.c, *window);
  std::optional<Other> other;
  {
    std::lock_guard lock(mutex_);
    other = other_;
  }
  if (!other) return x11::context_of(display.c, *window);
  if (exists(display.c, other->window)) return x11::context_of(display.c, other->window);
  return other->context;
}

}  // namespace gm_source_context
