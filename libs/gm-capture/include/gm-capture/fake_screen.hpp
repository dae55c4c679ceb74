#pragma once

// A scripted screen layer for tests: monitors with their reads (each may be set to fail), a
// pointer, a DPI, and a hook run while a monitor is grabbed so a test can change the desktop
// in the middle of a capture.

#include "gm-capture/screen.hpp"

#include <functional>

namespace gm_capture::screen {

struct FakeMonitor {
  MonitorId id = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // When set, that read fails with this text.
  std::optional<std::string> name_error;
  std::optional<std::string> x_error;
  std::optional<std::string> y_error;
  std::optional<std::string> width_error;
  std::optional<std::string> height_error;
};

class FakeScreen final : public Screen {
 public:
  std::vector<FakeMonitor> monitor_list;
  std::expected<Point, std::string> cursor = Point{};
  std::optional<std::string> list_error;
  std::optional<double> dpi = 96.0;
  std::optional<std::string> capture_error;
  // Overrides the grabbed picture's size (the pixels still follow pixel_at).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> captured_size;
  // Called inside capture_monitor, before the picture is made.
  std::function<void(FakeScreen&)> during_capture;
  int captures = 0;

  // The colour of a desktop pixel in the fake pictures: a pattern that differs between
  // neighbouring pixels, so a crop's position can be checked from its bytes.
  static std::uint32_t pixel_at(std::int64_t x, std::int64_t y);

  std::expected<Point, std::string> cursor_position() override { return cursor; }
  std::expected<std::vector<MonitorId>, std::string> monitors() override;
  std::expected<std::string, std::string> monitor_name(MonitorId monitor) override;
  std::expected<std::int32_t, std::string> monitor_x(MonitorId monitor) override;
  std::expected<std::int32_t, std::string> monitor_y(MonitorId monitor) override;
  std::expected<std::uint32_t, std::string> monitor_width(MonitorId monitor) override;
  std::expected<std::uint32_t, std::string> monitor_height(MonitorId monitor) override;
  std::optional<MonitorId> monitor_at(std::int32_t x, std::int32_t y) override;
  std::optional<double> monitor_dpi(MonitorId) override { return dpi; }
  std::expected<ScreenImage, std::string> capture_monitor(MonitorId monitor) override;

  FakeMonitor* find(MonitorId monitor);
};

}  // namespace gm_capture::screen
