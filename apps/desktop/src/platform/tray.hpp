#pragma once

// The tray icon and its menu. Each chosen menu item becomes a TrayCommand on the tray command
// channel; run_tray_commands carries the commands out on the main thread.

#include "lookup/flow.hpp"
#include "lookup/hotkey_platform.hpp"
#include "platform/top_level_window.hpp"

#include <velm/app.hpp>
#include <velm/channel.hpp>
#include <velm/task.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmary::platform::tray {

inline constexpr std::string_view kTarget = "glimmary_desktop::platform::tray";
inline constexpr std::string_view kTooltip = "Glimmary";

enum class TrayCommand { Show, LookUp, Preferences, Quit };

// The menu in order: text and item id; an empty id is a separator.
struct TrayMenuEntry {
  std::string_view text;
  std::string_view id;
};
inline constexpr TrayMenuEntry kTrayMenu[] = {{"Show Glimmary", "show"},
                                              {"Look Up", "lookup"},
                                              {"", ""},
                                              {"Preferences…", "preferences"},
                                              {"", ""},
                                              {"Quit Glimmary", "quit"}};

// The embedded tray image (PNG).
std::span<const std::uint8_t> embedded_tray_image();

// Pixels as 8-bit RGBA, 4 bytes a pixel, rows from top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};
// Recognises the format from the leading signature.
std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

// The body of the menu's event handler: sends the command of a known id (exact, case-sensitive)
// and ignores any other id. A command nobody receives any more is dropped.
void command_from_menu_id(const velm::Sender<TrayCommand>& commands, std::string_view id);

// The icon in the notification area with its menu; dropping it removes the icon.
class TrayIcon {
 public:
  struct State;
  explicit TrayIcon(std::unique_ptr<State> state);
  TrayIcon(TrayIcon&&) noexcept;
  TrayIcon& operator=(TrayIcon&&) noexcept;
  ~TrayIcon();

  bool has_image() const;
  // The menu's item texts in order ("" for a separator), as shown.
  std::vector<std::string> menu_texts() const;
  // Chooses the menu item with this id, as a click on it would.
  void choose(std::string_view id);

 private:
  std::unique_ptr<State> state_;
};

struct TraySetup {
  std::optional<TrayIcon> icon;  // none when the tray could not be created
  velm::Receiver<TrayCommand> commands;
};

// Creates the channel, the menu and the icon with `image` (PNG bytes), logging the outcome.
// Every failure is a warning: a bad image leaves the icon without one, a missing tray host leaves
// no icon at all. `menu_opening` runs on the main thread each time the menu is about to show,
// while the pointer is still where the user had it.
TraySetup create_tray(std::span<const std::uint8_t> image = embedded_tray_image(),
                      std::function<void()> menu_opening = {});

// What the tray command task does for each command besides showing the window.
struct TrayActions {
  std::function<void(velm::App&)> look_up;
  std::function<void(velm::App&)> preferences;  // after the window is shown
  std::function<void(velm::App&)> quit;
  std::function<void(velm::App&)> activate_main_window;
};

// The pointer as it was when the tray menu began to open: a lookup chosen from the menu looks
// there, not under the menu item that was clicked (the menu would hide the word).
class PointerBeforeMenu {
 public:
  void remember(lookup::hotkey_platform::HotkeyService& desktop);
  // The remembered snapshot, once; none when the menu has not opened since the last take.
  std::optional<gm_capture::TriggerSnapshot> take() { return std::exchange(snapshot_, {}); }

 private:
  std::optional<gm_capture::TriggerSnapshot> snapshot_;
};

// The Look Up command: the trigger snapshot (the pointer from before the menu opened when there
// is one, else the pointer now) and the foreground window's process, then the lookup flow's
// admission in one update, as a hotkey press. Without a cursor position (or without the flow) it
// logs an error and does not call the flow.
void look_up(const velm::WeakEntity<lookup::flow::LookupFlow>& flow,
             lookup::hotkey_platform::HotkeyService& desktop, PointerBeforeMenu& pointer,
             velm::App& app);

// The tray command task: one command at a time, each in one application update, until the
// channel closes.
velm::Future<void> run_tray_commands(velm::Receiver<TrayCommand> commands, TrayActions actions,
                                     velm::App& app);

}  // namespace glimmary::platform::tray
