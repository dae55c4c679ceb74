#pragma once

// The system-wide hotkey on X11: a passive key grab on the root window (one per registration, on
// an X connection of its own, for every combination of the lock keys), and the listener thread
// that reads its key events and hands them to the process-wide handler on the main thread.

#include "lookup/hotkey_platform.hpp"

#include <memory>
#include <optional>
#include <string>

namespace glimmary::platform::hotkey {

// The service on an X display: `display`, or $DISPLAY when none is given.
std::shared_ptr<lookup::hotkey_platform::HotkeyService> x11_service(
    std::optional<std::string> display = std::nullopt);

}  // namespace glimmary::platform::hotkey
