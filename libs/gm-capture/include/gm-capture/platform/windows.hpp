#pragma once

// The capture routines over the screen layer: the trigger snapshot taken at the moment a lookup
// is triggered, the monitor geometry and scale readers the capture repeats, and the thread's
// capture DPI context. On X11 every coordinate is already in physical pixels, so entering and
// restoring the DPI context are no-ops that succeed; they stay so the capture keeps one shape.

#include "gm-capture/error.hpp"
#include "gm-capture/screen.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace gm_capture {

// The pointer and the monitor holding it, recorded at trigger time.
struct TriggerSnapshot {
  std::string monitor_name;
  Point physical_cursor;          // physical desktop pixels, whole numbers
  screen::MonitorId monitor = 0;  // the monitor at the pointer
  double monitor_x = 0.0;         // origin, physical desktop pixels
  double monitor_y = 0.0;
  double monitor_width = 0.0;  // size, physical pixels, > 0
  double monitor_height = 0.0;
  double scale = 1.0;    // effective DPI / 96, finite and > 0
  Point logical_cursor;  // physical_cursor / scale

  friend bool operator==(const TriggerSnapshot&, const TriggerSnapshot&) = default;
};

struct MonitorGeometry {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  friend bool operator==(const MonitorGeometry&, const MonitorGeometry&) = default;
};

// The thread's previous capture context, handed back to restore it.
struct SavedDpiContext {};

}  // namespace gm_capture

namespace gm_capture::platform::windows {

// The snapshot of the monitor under the pointer, or the CaptureError's display text.
std::expected<TriggerSnapshot, std::string> trigger_snapshot(screen::Screen& screen);
// The same on a connection of its own to the default X display ($DISPLAY).
std::expected<TriggerSnapshot, std::string> trigger_snapshot();

std::expected<SavedDpiContext, CaptureError> enter_capture_dpi_context();
void restore_capture_dpi_context(SavedDpiContext saved);

// Reads x, y, width and height in that order; the size must be non-zero.
std::expected<MonitorGeometry, CaptureError> monitor_geometry(screen::Screen& screen,
                                                              screen::MonitorId monitor);

// The monitor at a physical desktop point and its scale: the stated DPI / 96 when that is a
// finite positive value, else 1.0.
std::expected<std::pair<screen::MonitorId, double>, CaptureError> monitor_scale_at(
    screen::Screen& screen, double x, double y);

}  // namespace gm_capture::platform::windows
