#pragma once

// What the foreground reading and the foreground tracker share: a connection to the default
// X display and the reading of a top-level window's context.

#include "gm-source-context/source_context.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace gm_source_context::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The default display and its screen's root window, disconnected when dropped.
struct Display {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_NONE;
  bool open();
  Display() = default;
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  ~Display();
};

xcb_atom_t atom(xcb_connection_t* c, std::string_view name);

// _NET_ACTIVE_WINDOW as the window manager sets it, else the top-level window holding the
// input focus.
std::optional<xcb_window_t> foreground_window(xcb_connection_t* c, xcb_window_t root);

// The topmost client window (the window manager's WM_STATE window, or a top-level window when
// no window manager runs) that holds the root point; nothing over the bare root or over windows
// that bypass the window manager only.
std::optional<xcb_window_t> client_window_at(xcb_connection_t* c, xcb_window_t root, std::int32_t x,
                                             std::int32_t y);

// The window's process, when it runs on this machine.
std::optional<std::uint32_t> window_pid(xcb_connection_t* c, xcb_window_t window);

// The context the window describes: its title, its program's executable; a window without a
// process of this machine is named by its WM_CLASS (else its title) and keeps its title.
std::optional<SourceContext> context_of(xcb_connection_t* c, xcb_window_t window);

}  // namespace gm_source_context::x11
