/*
 * Captures the monitor that a trigger snapshot describes and selects a rectangle around the
 * cursor. grab finds the monitor by name, compares its current state with the snapshot, takes the
 * picture and compares again, so a picture is returned only when the readings agree. crop_rect
 * then places the rectangle in picture pixels, and capture_trigger_display converts it to logical
 * units and moves the whole picture into a LookupCrop. The overload without a screen argument
 * borrows an X11 connection from a process-wide slot.
 */
#include "gm-capture/lookup_capture.hpp"

#include "gm-capture/platform/x11.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

namespace gm_capture::lookup_capture {
namespace {

namespace windows = platform::windows;

std::uint32_t to_u32_saturating(double value) {
  // Written as a negated comparison so that NaN also gives 0; converting NaN or an out-of-range
  // double to an integer is undefined.
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// One observation of the monitor, compared as a whole. The default equality compares the doubles
// exactly, so the smallest change in geometry or scale counts as a difference.
struct Reading {
  MonitorGeometry geometry;
  screen::MonitorId monitor;
  double scale;
  friend bool operator==(const Reading&, const Reading&) = default;
};

std::expected<Reading, CaptureError> read_monitor(screen::Screen& screen, screen::MonitorId id,
                                                  const TriggerSnapshot& trigger) {
  auto geometry = windows::monitor_geometry(screen, id);
  if (!geometry) return std::unexpected(geometry.error());
  // The id and scale come from the point where the cursor was at the trigger, not from the id
  // passed in. This notices when another monitor now covers that point.
  auto at = windows::monitor_scale_at(screen, trigger.physical_cursor.x, trigger.physical_cursor.y);
  if (!at) return std::unexpected(at.error());
  return Reading{*geometry, at->first, at->second};
}

std::expected<image::CapturedImage, CaptureError> grab(screen::Screen& screen,
                                                       const TriggerSnapshot& trigger) {
  auto monitors = screen.monitors();
  if (!monitors) return std::unexpected(CaptureError::monitor_lookup(monitors.error()));
  std::optional<screen::MonitorId> found;
  for (const screen::MonitorId id : *monitors) {
    auto name = screen.monitor_name(id);
    if (!name) return std::unexpected(CaptureError::monitor_lookup(name.error()));
    // The match is by name, and the id found here is used for the calls below. A name that cannot
    // be read before the match ends the search with an error.
    if (*name == trigger.monitor_name) {
      found = id;
      break;
    }
  }
  if (!found) return std::unexpected(CaptureError::monitor_lookup("trigger display was removed"));

  auto before = read_monitor(screen, *found, trigger);
  if (!before) return std::unexpected(before.error());
  // Uses the snapshot's own values in the same layout as read_monitor, so one comparison covers
  // position, size, id and scale.
  const Reading expected{
      {trigger.monitor_x, trigger.monitor_y, trigger.monitor_width, trigger.monitor_height},
      trigger.monitor,
      trigger.scale};
  if (!(*before == expected)) {
    return std::unexpected(
        CaptureError::monitor_lookup("trigger display geometry changed; retry lookup"));
  }

  auto picture = screen.capture_monitor(*found);
  if (!picture) return std::unexpected(CaptureError::capture_failed(picture.error()));
  // The crop offsets are computed for the monitor's size, so a picture of any other size would put
  // the rectangle in the wrong place.
  if (picture->width != to_u32_saturating(before->geometry.width) ||
      picture->height != to_u32_saturating(before->geometry.height)) {
    return std::unexpected(
        CaptureError::capture_failed("captured dimensions do not match trigger monitor"));
  }

  // The layout may change while the picture is being taken. Reading it again afterwards catches a
  // change that the first check could not see.
  auto after = read_monitor(screen, *found, trigger);
  if (!after) return std::unexpected(after.error());
  if (!(*after == *before)) {
    return std::unexpected(
        CaptureError::monitor_lookup("display changed during capture; retry lookup"));
  }
  return image::CapturedImage::from_rgba(std::move(picture->rgba), picture->width, picture->height);
}

// round(cursor − origin − extent / 2), then slid to stay inside the picture.
std::uint32_t place(double cursor, double origin, std::uint32_t extent, std::uint32_t limit) {
  double start = std::round(cursor - origin - static_cast<double>(extent) / 2.0);
  // Catches a rectangle that would begin left of or above the picture, and NaN. Cursor 100 with
  // extent 480 gives -140, which becomes 0.
  if (!(start > 0.0)) start = 0.0;
  // Needs extent <= limit, which crop_rect ensures by taking the minimum first. Cursor 1900,
  // origin 0, extent 480 and limit 1920 give 1660, pulled back to 1440.
  start = std::min(start, static_cast<double>(limit) - static_cast<double>(extent));
  return static_cast<std::uint32_t>(start);
}

std::uint32_t requested(double logical, double scale) {
  // Converts a logical length to pixels with a ceiling of 960. At scale 1.5, 480 becomes 720; at
  // scale 3 it would be 1440 and is cut to 960.
  return static_cast<std::uint32_t>(std::clamp(std::round(logical * scale), 0.0, 960.0));
}

// One idle capture connection, kept between lookups: a fresh connection needs a fresh
// shared-memory segment, and the server's first write into it costs more than the grab itself.
// A capturing thread takes the connection for itself and gives it back afterwards, so no two
// threads ever use it at once; a second concurrent capture opens its own.
class IdleScreen {
 public:
  std::expected<std::unique_ptr<platform::x11::X11Screen>, std::string> take() {
    const std::string display = current_display();
    {
      std::lock_guard lock(mutex_);
      // Moving out leaves screen_ null, which is what marks the connection as taken for other
      // threads.
      if (screen_ && display_ == display) return std::move(screen_);
      // A connection to a different display is of no use to this caller, so it is closed here.
      screen_.reset();
    }
    // Opening happens after the lock is released, so a slow connect does not hold up other
    // threads.
    return platform::x11::X11Screen::open(display.empty() ? nullptr : display.c_str());
  }

  void give_back(std::unique_ptr<platform::x11::X11Screen> screen) {
    // A broken connection is dropped here instead of being handed to the next lookup.
    if (!screen->connected()) return;
    std::lock_guard lock(mutex_);
    // If another thread has already filled the slot, this connection is closed when the parameter
    // goes out of scope.
    if (!screen_) {
      screen_ = std::move(screen);
      display_ = current_display();
    }
  }

 private:
  static std::string current_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr ? display : "";
  }

  std::mutex mutex_;
  std::unique_ptr<platform::x11::X11Screen> screen_;
  std::string display_;
};

IdleScreen& idle_screen() {
  static IdleScreen* idle = new IdleScreen();  // lives until exit, like the display
  return *idle;
}

}  // namespace

CropRect crop_rect(const TriggerSnapshot& trigger, std::uint32_t image_width,
                   std::uint32_t image_height) {
  CropRect rect;
  rect.width = std::min(requested(480.0, trigger.scale), image_width);
  rect.height = std::min(requested(270.0, trigger.scale), image_height);
  rect.x = place(trigger.physical_cursor.x, trigger.monitor_x, rect.width, image_width);
  rect.y = place(trigger.physical_cursor.y, trigger.monitor_y, rect.height, image_height);
  return rect;
}

std::expected<TriggerDisplayCapture, CaptureError> capture_trigger_display(
    screen::Screen& screen, const TriggerSnapshot& trigger) {
  auto saved = windows::enter_capture_dpi_context();
  if (!saved) return std::unexpected(saved.error());
  auto image = grab(screen, trigger);
  // Restored before the result is examined, so the failure path leaves the context as well.
  windows::restore_capture_dpi_context(*saved);
  if (!image) return std::unexpected(image.error());

  const CropRect rect = crop_rect(trigger, image->width(), image->height());
  const double s = trigger.scale;
  TriggerDisplayCapture result;
  // The rectangle is relative to the picture, so the monitor's origin is added before dividing.
  // Monitor x 1920, offset 720 and scale 2 give a logical x of 1320.
  result.origin = {(trigger.monitor_x + rect.x) / s, (trigger.monitor_y + rect.y) / s};
  result.size = {rect.width / s, rect.height / s};
  result.crop =
      std::make_shared<LookupCrop>(std::move(*image), rect.x, rect.y, rect.width, rect.height);
  return result;
}

std::expected<TriggerDisplayCapture, CaptureError> capture_trigger_display(
    const TriggerSnapshot& trigger) {
  auto screen = idle_screen().take();
  if (!screen) return std::unexpected(CaptureError::monitor_lookup(screen.error()));
  auto result = capture_trigger_display(**screen, trigger);
  // The connection goes back after a failed capture too; give_back itself decides whether it can
  // be used again.
  idle_screen().give_back(std::move(*screen));
  return result;
}

}  // namespace gm_capture::lookup_capture
