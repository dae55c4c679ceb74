#pragma once

// The window a lookup reads, found on a connection the caller already holds (the popup's own
// thread follows that window with it).

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

namespace gm_source_context {

// The topmost client window that holds the root point (physical pixels): the window manager's
// WM_STATE window, or a top-level window when no window manager runs. Windows that bypass the
// window manager (menus, highlights, the popup) are looked through; nothing over the bare root.
std::optional<std::uint32_t> client_window_at(xcb_connection_t* c, xcb_window_t root,
                                              std::int32_t x, std::int32_t y);

}  // namespace gm_source_context
