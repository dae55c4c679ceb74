#pragma once

// The desktop's light or dark appearance and its animation preference, read from the desktop
// portal's settings (org.freedesktop.appearance color-scheme, org.gnome.desktop.interface
// enable-animations) when a portal is on the session bus, else from XSETTINGS (Net/ThemeName,
// Gtk/EnableAnimations), and watched for changes on a thread of their own.

#include <velm/app.hpp>
#include <velm/channel.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace glimmary::platform::desktop_settings {

struct DesktopAppearance {
  bool dark = false;
  bool animations_enabled = true;
  friend bool operator==(const DesktopAppearance&, const DesktopAppearance&) = default;
};

// What each source said; absent where it said nothing.
struct SourceReadings {
  std::optional<std::uint32_t> portal_color_scheme;  // 0 no preference, 1 dark, 2 light
  std::optional<bool> portal_animations;
  std::optional<std::string> x_theme_name;
  std::optional<bool> x_animations;
  friend bool operator==(const SourceReadings&, const SourceReadings&) = default;
};

// The portal's answer where it gave one, else XSETTINGS', else light with animations.
DesktopAppearance resolve(const SourceReadings& readings);

// A theme name that names a dark variant ("Adwaita-dark", "Arc-Dark"): it contains "dark" in any
// case.
bool is_dark_theme_name(std::string_view name);

// One XSETTINGS value: an integer, a string or a colour (red, green, blue, alpha).
using XSettingValue = std::variant<std::int32_t, std::string, std::array<std::uint16_t, 4>>;
using XSettings = std::map<std::string, XSettingValue, std::less<>>;

// The _XSETTINGS_SETTINGS property as its owner wrote it (either byte order); a text naming the
// fault for bytes that do not hold the format.
std::expected<XSettings, std::string> parse_xsettings(std::string_view bytes);

// The store the views observe: notifies when the appearance changes.
class DesktopAppearanceStore {
 public:
  explicit DesktopAppearanceStore(DesktopAppearance initial) : appearance_(initial) {}
  const DesktopAppearance& appearance() const { return appearance_; }
  void apply(DesktopAppearance next, velm::Context<DesktopAppearanceStore>& cx);

 private:
  DesktopAppearance appearance_;
};

// Reads both sources once on the calling thread (a portal that is not running is not started,
// and the call is bounded), then watches them on its own thread and sends each change of the
// resolved appearance. Dropping it stops the thread at once.
class Watcher {
 public:
  static std::unique_ptr<Watcher> start(velm::Sender<DesktopAppearance> changes);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  DesktopAppearance current() const;
  SourceReadings readings() const;

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the watcher and creates the store with the first reading. `before_notify` runs on the
// main thread with every reading, the first included, before the store notifies: the UI
// framework takes its values from it. The watcher ends with the application's quit.
velm::Entity<DesktopAppearanceStore> watch(
    velm::App& app, std::function<void(const DesktopAppearance&)> before_notify);

// watch() for the program: every reading becomes the UI framework's system appearance and
// animation preference before the store notifies its observers.
velm::Entity<DesktopAppearanceStore> watch_for_framework(velm::App& app);

}  // namespace glimmary::platform::desktop_settings
