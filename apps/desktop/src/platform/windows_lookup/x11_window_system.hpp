#pragma once

// The X11 window system of the native popup: a connection of the native thread's own, an
// override-redirect popup that never takes the focus (ARGB with the body's shadow in a margin when
// a compositor runs, shaped and opaque otherwise) drawn with cairo and pango, and the detectors: a
// synchronous Escape grab on the root window that hands back every key that is not ours,
// XInput2 raw button events, _NET_ACTIVE_WINDOW changes (without a window manager, the source
// window's focus changes), the source window's configure notifications, RandR screen changes,
// Xft.dpi in the resources and the XSETTINGS manager, and WM_DELETE_WINDOW.

#include "platform/windows_lookup/window_system.hpp"

#include <memory>
#include <string_view>

namespace glimmary::platform::windows_lookup {

// The popup window's class (WM_CLASS) and title.
inline constexpr std::string_view kPopupClass = "Glimmary.WinUI.Lookup";
inline constexpr std::string_view kPopupTitle = "Glimmary Lookup";

// Connects to $DISPLAY when connect() runs.
std::unique_ptr<WindowSystem> x11_window_system();

}  // namespace glimmary::platform::windows_lookup
