#include "platform/window_class.hpp"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <string>

namespace glimmary::platform::window_class {

void set_window_class(QWidget& window, std::string_view name) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  // Instance and class, each ended by a NUL.
  std::string value;
  value.append(name).push_back('\0');
  value.append(name).push_back('\0');
  xcb_change_property(x11->connection(), XCB_PROP_MODE_REPLACE,
                      static_cast<xcb_window_t>(window.winId()), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                      8, static_cast<std::uint32_t>(value.size()), value.data());
}

}  // namespace glimmary::platform::window_class
