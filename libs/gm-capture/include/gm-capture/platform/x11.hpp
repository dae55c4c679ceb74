#pragma once

// The screen layer on X11: the pointer from QueryPointer, RandR 1.5 monitors (an id from the
// monitor's name atom), the DPI from the Xft.dpi resource, and pictures of the root window
// through MIT-SHM when the server offers it (plain GetImage otherwise). Each instance owns its
// connection: open one per thread that captures.

#include "gm-capture/screen.hpp"

#include <memory>
#include <string>

struct xcb_connection_t;

namespace gm_capture::platform::x11 {

struct Options {
  bool use_shm = true;
};

class X11Screen final : public screen::Screen {
 public:
  // display: an X display name, or nothing for $DISPLAY.
  static std::expected<std::unique_ptr<X11Screen>, std::string> open(const char* display = nullptr,
                                                                     Options options = {});
  ~X11Screen() override;
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  // True while pictures come through shared memory.
  bool uses_shm() const;
  // False once the connection to the server is broken.
  bool connected() const;

  std::expected<Point, std::string> cursor_position() override;
  std::expected<std::vector<screen::MonitorId>, std::string> monitors() override;
  std::expected<std::string, std::string> monitor_name(screen::MonitorId monitor) override;
  std::expected<std::int32_t, std::string> monitor_x(screen::MonitorId monitor) override;
  std::expected<std::int32_t, std::string> monitor_y(screen::MonitorId monitor) override;
  std::expected<std::uint32_t, std::string> monitor_width(screen::MonitorId monitor) override;
  std::expected<std::uint32_t, std::string> monitor_height(screen::MonitorId monitor) override;
  std::optional<screen::MonitorId> monitor_at(std::int32_t x, std::int32_t y) override;
  std::optional<double> monitor_dpi(screen::MonitorId monitor) override;
  std::expected<screen::ScreenImage, std::string> capture_monitor(
      screen::MonitorId monitor) override;

  struct State;

 private:
  explicit X11Screen(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The Xft.dpi value of an X resource text ("Xft.dpi:\t120"), if it holds one.
std::optional<double> xft_dpi(std::string_view resources);

}  // namespace gm_capture::platform::x11
