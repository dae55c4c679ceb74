#pragma once

// The X11 window class (WM_CLASS) of our own top-level windows, so the desktop and tools can tell
// a lookup window or the source highlight from the main window.

#include <QWidget>

#include <string_view>

namespace glimmary::platform::window_class {

// Names the window's instance and class `name`; call before the window is first mapped. Does
// nothing off X11.
void set_window_class(QWidget& window, std::string_view name);

}  // namespace glimmary::platform::window_class
