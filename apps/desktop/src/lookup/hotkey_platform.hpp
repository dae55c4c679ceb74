#pragma once

// What the lookup needs of the desktop's system-wide hotkey: a registration per combination, the
// process-wide handler its events are handed to on the main thread, and what a press needs to
// know (the pointer's trigger snapshot and the foreground window's process). The platform layer
// implements HotkeyService (platform/hotkey.hpp: a key grab on the X root window), so the lookup
// road never sees X11.

#include "gm-capture/platform/windows.hpp"

#include <velm/app.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::lookup::hotkey_platform {

inline constexpr std::string_view kTarget = "glimmary_desktop::platform::hotkey::platform";

// `command` is the platform modifier: Super (Mod4). `option` is Alt (Mod1).
struct Modifiers {
  bool command = false;
  bool control = false;
  bool shift = false;
  bool option = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// A letter key, named "KeyA" … "KeyZ".
struct KeyCode {
  char letter = 'A';  // upper-case ASCII
  friend bool operator==(const KeyCode&, const KeyCode&) = default;
};
std::optional<KeyCode> parse_key_code(std::string_view name);

// One id for each (modifiers, key) pair.
using HotkeyId = std::uint32_t;
HotkeyId hotkey_id(Modifiers modifiers, KeyCode key);

enum class KeyState { Pressed, Released };

struct HotkeyEvent {
  HotkeyId id = 0;
  KeyState state = KeyState::Pressed;
};

// The one handler of every registration's events, called on the main thread. Installing replaces
// the previous handler; events with no handler are dropped.
using EventHandler = void (*)(const HotkeyEvent&);
void set_event_handler(EventHandler handler);
// Hands one event to the installed handler (what a listener does for each event it reads).
void dispatch_event(const HotkeyEvent& event);

struct RegisterError {
  enum class Kind {
    ListenerUnavailable,  // the listener could not be set up (no X connection, say)
    AlreadyInUse,         // another client holds the combination
    Failed,               // any other refusal
  };
  Kind kind = Kind::Failed;
  std::string system_error;
};

// A registered hotkey and its listener. Dropping it removes the grab (if unregister has not) and
// stops the listener.
class Registration {
 public:
  virtual ~Registration() = default;
  virtual HotkeyId id() const = 0;
  // Removes the grab; the system's error text when it refused. Later calls do nothing.
  virtual std::expected<void, std::string> unregister() = 0;
};

class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  // Registers the combination system-wide, without key repeat: holding the keys gives one press.
  // Its events reach the process-wide handler on the main thread of `app`.
  virtual std::expected<std::unique_ptr<Registration>, RegisterError> register_hotkey(
      Modifiers modifiers, KeyCode key, velm::App& app) = 0;
  // The pointer and the monitor under it now, or the capture error's text.
  virtual std::expected<gm_capture::TriggerSnapshot, std::string> trigger_snapshot() = 0;
  // The process of the foreground window; 0 when there is none or it is unknown.
  virtual std::uint32_t foreground_process_id() = 0;
};

}  // namespace glimmary::lookup::hotkey_platform
