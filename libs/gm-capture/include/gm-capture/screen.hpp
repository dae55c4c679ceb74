#pragma once

// The screen layer: the few reads the capture needs of the desktop, each succeeding or failing
// with a displayable text. The X11 layer (platform/x11.hpp) serves the program; FakeScreen
// (fake_screen.hpp) serves tests. An instance is used by one thread at a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace gm_capture {

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0.0;
  double height = 0.0;
  friend bool operator==(const Size&, const Size&) = default;
};

}  // namespace gm_capture

namespace gm_capture::screen {

// Opaque and stable for as long as the monitor exists.
using MonitorId = std::uint64_t;

// A monitor's picture as packed RGBA rows from the top, physical pixels.
struct ScreenImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class Screen {
 public:
  virtual ~Screen() = default;

  // The pointer in physical desktop pixels.
  virtual std::expected<Point, std::string> cursor_position() = 0;
  // The monitors in the desktop's own order.
  virtual std::expected<std::vector<MonitorId>, std::string> monitors() = 0;
  virtual std::expected<std::string, std::string> monitor_name(MonitorId monitor) = 0;
  // The monitor's current mode: origin in desktop pixels, size in physical pixels.
  virtual std::expected<std::int32_t, std::string> monitor_x(MonitorId monitor) = 0;
  virtual std::expected<std::int32_t, std::string> monitor_y(MonitorId monitor) = 0;
  virtual std::expected<std::uint32_t, std::string> monitor_width(MonitorId monitor) = 0;
  virtual std::expected<std::uint32_t, std::string> monitor_height(MonitorId monitor) = 0;
  // The first monitor whose rectangle holds the point, if any.
  virtual std::optional<MonitorId> monitor_at(std::int32_t x, std::int32_t y) = 0;
  // The monitor's effective DPI when the desktop states one.
  virtual std::optional<double> monitor_dpi(MonitorId monitor) = 0;
  virtual std::expected<ScreenImage, std::string> capture_monitor(MonitorId monitor) = 0;
};

}  // namespace gm_capture::screen
