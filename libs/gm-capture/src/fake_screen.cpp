/*
 * Simulates a set of monitors in memory and answers listing, geometry, name, hit-test and capture
 * calls from it. Answers are computed from monitor_list and the error fields at the time of the
 * call, so a change to them shows in the next one. Filling an optional error string makes the
 * matching call return that text instead of a value. Captured colours come from pixel_at, so the
 * expected value at a screen coordinate can be worked out without a capture.
 */
#include "gm-capture/fake_screen.hpp"

#include <fmt/format.h>

namespace gm_capture::screen {

std::uint32_t FakeScreen::pixel_at(std::int64_t x, std::int64_t y) {
  // Negative coordinates wrap modulo 2^64 here, which keeps the mixing below in well-defined
  // unsigned arithmetic.
  const auto ux = static_cast<std::uint64_t>(x);
  const auto uy = static_cast<std::uint64_t>(y);
  const std::uint64_t mixed = (ux * 2654435761u) ^ (uy * 40503u) ^ (ux << 8) ^ (uy << 16);
  // Keeps the low 32 bits and forces the top byte to opaque alpha. For (1, 0) the mix is
  // 0x9e3778b1, so the result is 0xff3778b1.
  return static_cast<std::uint32_t>(mixed) | 0xff000000u;
}

FakeMonitor* FakeScreen::find(MonitorId monitor) {
  for (auto& m : monitor_list) {
    // The pointer aims into monitor_list, so it is valid only until that vector is changed. With
    // duplicate ids the first entry wins.
    if (m.id == monitor) return &m;
  }
  return nullptr;
}

std::expected<std::vector<MonitorId>, std::string> FakeScreen::monitors() {
  if (list_error) return std::unexpected(*list_error);
  std::vector<MonitorId> ids;
  for (const auto& m : monitor_list) ids.push_back(m.id);
  return ids;
}

namespace {

template <typename T>
std::expected<T, std::string> read(FakeMonitor* m, MonitorId id,
                                   std::optional<std::string> FakeMonitor::*error,
                                   T FakeMonitor::*value) {
  // The null test must come first, as both member pointers are applied to m afterwards. An
  // injected error wins over the stored value.
  if (m == nullptr) return std::unexpected(fmt::format("monitor {} is not listed", id));
  if (m->*error) return std::unexpected(*(m->*error));
  return m->*value;
}

}  // namespace

std::expected<std::string, std::string> FakeScreen::monitor_name(MonitorId monitor) {
  return read(find(monitor), monitor, &FakeMonitor::name_error, &FakeMonitor::name);
}
std::expected<std::int32_t, std::string> FakeScreen::monitor_x(MonitorId monitor) {
  return read(find(monitor), monitor, &FakeMonitor::x_error, &FakeMonitor::x);
}
std::expected<std::int32_t, std::string> FakeScreen::monitor_y(MonitorId monitor) {
  return read(find(monitor), monitor, &FakeMonitor::y_error, &FakeMonitor::y);
}
std::expected<std::uint32_t, std::string> FakeScreen::monitor_width(MonitorId monitor) {
  return read(find(monitor), monitor, &FakeMonitor::width_error, &FakeMonitor::width);
}
std::expected<std::uint32_t, std::string> FakeScreen::monitor_height(MonitorId monitor) {
  return read(find(monitor), monitor, &FakeMonitor::height_error, &FakeMonitor::height);
}

std::optional<MonitorId> FakeScreen::monitor_at(std::int32_t x, std::int32_t y) {
  for (const auto& m : monitor_list) {
    const std::int64_t px = x;
    const std::int64_t py = y;
    // The right and bottom edges are exclusive: x = 0 with width 1920 covers 0 to 1919. The sums
    // are 64-bit so that origin plus size cannot overflow.
    if (px >= m.x && px < std::int64_t{m.x} + m.width && py >= m.y &&
        py < std::int64_t{m.y} + m.height) {
      return m.id;
    }
  }
  return std::nullopt;
}

std::expected<ScreenImage, std::string> FakeScreen::capture_monitor(MonitorId monitor) {
  ++captures;
  // The hook runs before the error check and before find, so whatever it changes in the monitors
  // or errors already affects this capture.
  if (during_capture) during_capture(*this);
  if (capture_error) return std::unexpected(*capture_error);
  const FakeMonitor* m = find(monitor);
  if (m == nullptr) return std::unexpected(fmt::format("monitor {} is not listed", monitor));
  ScreenImage image;
  // An override changes only the reported size and the buffer; colours are still taken from the
  // monitor's own origin onwards.
  image.width = captured_size ? captured_size->first : m->width;
  image.height = captured_size ? captured_size->second : m->height;
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  std::size_t i = 0;
  for (std::uint32_t row = 0; row < image.height; ++row) {
    for (std::uint32_t col = 0; col < image.width; ++col) {
      const std::uint32_t p = pixel_at(std::int64_t{m->x} + col, std::int64_t{m->y} + row);
      image.rgba[i++] = static_cast<std::uint8_t>(p >> 16);
      image.rgba[i++] = static_cast<std::uint8_t>(p >> 8);
      image.rgba[i++] = static_cast<std::uint8_t>(p);
      image.rgba[i++] = static_cast<std::uint8_t>(p >> 24);
    }
  }
  return image;
}

}  // namespace gm_capture::screen
