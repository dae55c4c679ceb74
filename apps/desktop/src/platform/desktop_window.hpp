#pragma once

// What our own top-level windows need of the X11 desktop: their window class (WM_CLASS), so the
// desktop and tools can tell a lookup window or the source highlight from the main window, and
// whether a compositing manager blends translucent windows.

#include <QWidget>

#include <string_view>

namespace glimmary::platform::desktop_window {

// Names the window's instance and class `name`; call before the window is first mapped. Does
// nothing off X11.
void set_window_class(QWidget& window, std::string_view name);

// Whether a compositing manager runs on the default screen (it owns _NET_WM_CM_S0): only then does
// an ARGB window blend with what is below it.
bool compositor_running();

}  // namespace glimmary::platform::desktop_window
