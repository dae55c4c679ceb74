/*
 * Builds a TriggerSnapshot from a screen: where the pointer is, which monitor is under it, and
 * that monitor's name, geometry and scale. snapshot_inner reads these in order and stops at the
 * first failure; trigger_snapshot turns its CaptureError into plain text. monitor_geometry and
 * monitor_scale_at are also used by the lookup capture to read the monitor again and compare it
 * with the snapshot, so a change in how they compute values affects both sides.
 */
#include "gm-capture/platform/windows.hpp"

#include "gm-capture/platform/x11.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace gm_capture::platform::windows {
namespace {

std::int32_t saturate_to_i32(double value) {
  // NaN must be handled first, because it fails both range comparisons and its conversion to an
  // integer is undefined.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);  // truncates toward zero
}

bool holds(const MonitorGeometry& g, Point p) {
  // Left and top edges belong to the monitor, right and bottom do not. Of two monitors side by
  // side at 0 and 1920, a pointer at x = 1920 is on the second only.
  return g.x <= p.x && p.x < g.x + g.width && g.y <= p.y && p.y < g.y + g.height;
}

std::expected<TriggerSnapshot, CaptureError> snapshot_inner(screen::Screen& screen) {
  // The pointer is read once, and every later step uses this position even if the pointer moves
  // meanwhile.
  auto cursor = screen.cursor_position();
  if (!cursor) {
    return std::unexpected(
        CaptureError::cursor_position(fmt::format("QueryPointer failed: {}", cursor.error())));
  }
  auto monitors = screen.monitors();
  if (!monitors) {
    return std::unexpected(
        CaptureError::monitor_lookup(fmt::format("Failed to list monitors: {}", monitors.error())));
  }
  // Every monitor up to the one holding the pointer must read cleanly; the rest are not read.
  std::optional<std::pair<screen::MonitorId, MonitorGeometry>> found;
  for (const screen::MonitorId id : *monitors) {
    auto geometry = monitor_geometry(screen, id);
    if (!geometry) return std::unexpected(geometry.error());
    // Where monitors overlap, for instance when mirrored, the first one listed is chosen.
    if (holds(*geometry, *cursor)) {
      found.emplace(id, *geometry);
      break;
    }
  }
  if (!found) {
    return std::unexpected(CaptureError::monitor_lookup("No monitor found at cursor position"));
  }
  auto name = screen.monitor_name(found->first);
  if (!name) {
    return std::unexpected(
        CaptureError::monitor_lookup(fmt::format("Failed to read monitor name: {}", name.error())));
  }
  // The id stored in the snapshot comes from this hit test, while the name and rectangle come from
  // the loop above. The lookup capture repeats both ways of finding the monitor when it compares.
  auto at = monitor_scale_at(screen, cursor->x, cursor->y);
  if (!at) return std::unexpected(at.error());
  const auto [monitor, scale] = *at;
  const MonitorGeometry& g = found->second;
  return TriggerSnapshot{
      .monitor_name = std::move(*name),
      .physical_cursor = *cursor,
      .monitor = monitor,
      .monitor_x = g.x,
      .monitor_y = g.y,
      .monitor_width = g.width,
      .monitor_height = g.height,
      .scale = scale,
      .logical_cursor = {cursor->x / scale, cursor->y / scale},
  };
}

}  // namespace

std::expected<SavedDpiContext, CaptureError> enter_capture_dpi_context() {
  // Always succeeds and carries no state here. Callers still pair it with
  // restore_capture_dpi_context and handle an error result.
  return SavedDpiContext{};
}

void restore_capture_dpi_context(SavedDpiContext) {}

std::expected<TriggerSnapshot, std::string> trigger_snapshot(screen::Screen& screen) {
  auto saved = enter_capture_dpi_context();
  if (!saved) return std::unexpected(saved.error().display());
  auto snapshot = snapshot_inner(screen);
  // Must run before the early return below, so that enter and restore stay paired on failure.
  restore_capture_dpi_context(*saved);
  if (!snapshot) return std::unexpected(snapshot.error().display());
  return std::move(*snapshot);
}

std::expected<TriggerSnapshot, std::string> trigger_snapshot() {
  // Opens a connection for this one snapshot; it is closed when the function returns.
  auto screen = x11::X11Screen::open();
  if (!screen) {
    // Without the display there is no pointer to read.
    return std::unexpected(CaptureError::cursor_position(screen.error()).display());
  }
  return trigger_snapshot(**screen);
}

std::expected<MonitorGeometry, CaptureError> monitor_geometry(screen::Screen& screen,
                                                              screen::MonitorId monitor) {
  // The four values are read by separate calls, so they are not guaranteed to describe the same
  // moment.
  auto x = screen.monitor_x(monitor);
  if (!x) {
    return std::unexpected(
        CaptureError::monitor_lookup(fmt::format("Failed to read monitor x: {}", x.error())));
  }
  auto y = screen.monitor_y(monitor);
  if (!y) {
    return std::unexpected(
        CaptureError::monitor_lookup(fmt::format("Failed to read monitor y: {}", y.error())));
  }
  auto width = screen.monitor_width(monitor);
  if (!width) {
    return std::unexpected(CaptureError::monitor_lookup(
        fmt::format("Failed to read monitor width: {}", width.error())));
  }
  auto height = screen.monitor_height(monitor);
  if (!height) {
    return std::unexpected(CaptureError::monitor_lookup(
        fmt::format("Failed to read monitor height: {}", height.error())));
  }
  const MonitorGeometry g{static_cast<double>(*x), static_cast<double>(*y),
                          static_cast<double>(*width), static_cast<double>(*height)};
  // isnormal is false for zero, NaN, infinity and subnormal values, so an empty monitor is refused
  // as well. The origin may be negative, as for a monitor left of the primary one.
  if (!std::isnormal(g.width) || !std::isnormal(g.height) || g.width < 0 || g.height < 0) {
    // Shortest form: a whole number prints without a decimal point.
    return std::unexpected(CaptureError::monitor_lookup(fmt::format(
        "Invalid monitor geometry: origin=({}, {}), size=({}x{})", g.x, g.y, g.width, g.height)));
  }
  return g;
}

std::expected<std::pair<screen::MonitorId, double>, CaptureError> monitor_scale_at(
    screen::Screen& screen, double x, double y) {
  // The cursor is converted to whole pixels first; values outside the 32-bit range are clamped to
  // its ends.
  const auto monitor = screen.monitor_at(saturate_to_i32(x), saturate_to_i32(y));
  if (!monitor) {
    return std::unexpected(CaptureError::monitor_lookup("no display at the trigger point"));
  }
  // Stays 1.0 when no DPI is known or the value is not usable.
  double scale = 1.0;
  if (const auto dpi = screen.monitor_dpi(*monitor);
      dpi && std::isfinite(*dpi / 96.0) && *dpi / 96.0 > 0.0) {
    // 96 DPI counts as scale 1, so 144 gives 1.5. The quotient is what was tested, so a tiny DPI
    // that divides down to zero is not used.
    scale = *dpi / 96.0;
  }
  return std::pair{*monitor, scale};
}

}  // namespace gm_capture::platform::windows
