#include "lookup/hotkey_platform.hpp"

#include <mutex>

namespace glimmary::lookup::hotkey_platform {
namespace {

std::mutex handler_mutex;
EventHandler installed_handler = nullptr;

}  // namespace

std::optional<KeyCode> parse_key_code(std::string_view name) {
  constexpr std::string_view kPrefix = "Key";
  if (name.size() != kPrefix.size() + 1 || !name.starts_with(kPrefix)) return std::nullopt;
  const char letter = name.back();
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  return KeyCode{letter};
}

HotkeyId hotkey_id(Modifiers modifiers, KeyCode key) {
  HotkeyId bits = 0;
  if (modifiers.command) bits |= 1u;
  if (modifiers.control) bits |= 2u;
  if (modifiers.shift) bits |= 4u;
  if (modifiers.option) bits |= 8u;
  return (bits << 8) | static_cast<unsigned char>(key.letter);
}

void set_event_handler(EventHandler handler) {
  std::lock_guard lock(handler_mutex);
  installed_handler = handler;
}

void dispatch_event(const HotkeyEvent& event) {
  EventHandler handler = nullptr;
  {
    std::lock_guard lock(handler_mutex);
    handler = installed_handler;
  }
  if (handler != nullptr) handler(event);
}

}  // namespace glimmary::lookup::hotkey_platform
