// The window a lookup reads on X11: the top-level client window under the trigger point, else
// _NET_ACTIVE_WINDOW as the window manager sets it (the input focus when none does); its title
// from _NET_WM_NAME or WM_NAME, its process from _NET_WM_PID, the process's executable from
// /proc/PID/exe, and WM_CLASS for a window that names no process.

#include "gm-source-context/source_context.hpp"
#include "gm-source-context/window_at.hpp"
#include "gm-source-context/windows.hpp"

#include "x11_window.hpp"

#include <limits.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace gm_source_context {
namespace x11 {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

}  // namespace

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

namespace {

Reply<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_window_t window,
                                         xcb_atom_t name) {
  if (name == XCB_ATOM_NONE) return nullptr;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 16), nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return nullptr;
  return reply;
}

std::optional<std::uint32_t> cardinal(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 32 || xcb_get_property_value_length(reply) < 4) {
    return std::nullopt;
  }
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
}

std::string_view bytes(const xcb_get_property_reply_t* reply) {
  return {static_cast<const char*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply))};
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xc0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
  }
  return out;
}

// The top-level window holding the input focus, when no window manager names the active one.
std::optional<xcb_window_t> focus_window(xcb_connection_t* c, xcb_window_t root) {
  Reply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
      focus->focus == root) {
    return std::nullopt;
  }
  xcb_window_t window = focus->focus;
  for (int depth = 0; depth < 64; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) return std::nullopt;
    if (tree->parent == root || tree->parent == XCB_NONE) return window;
    window = tree->parent;
  }
  return std::nullopt;
}

}  // namespace

std::optional<xcb_window_t> foreground_window(xcb_connection_t* c, xcb_window_t root) {
  const auto active = property(c, root, atom(c, "_NET_ACTIVE_WINDOW"));
  if (!active) return focus_window(c, root);
  const auto window = cardinal(active.get());
  if (!window || *window == XCB_NONE) return std::nullopt;
  return *window;
}

namespace {

std::optional<std::string> read_title(xcb_connection_t* c, xcb_window_t window) {
  const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  if (const auto net_name = property(c, window, atom(c, "_NET_WM_NAME"));
      net_name && net_name->format == 8) {
    if (auto title = windows::collapse_whitespace(bytes(net_name.get()))) return title;
  }
  const auto name = property(c, window, XCB_ATOM_WM_NAME);
  if (!name || name->format != 8) return std::nullopt;
  if (name->type == XCB_ATOM_STRING) return latin1_to_utf8(bytes(name.get()));
  if (name->type == utf8) return std::string(bytes(name.get()));
  return std::string(bytes(name.get()));  // other encodings: read as UTF-8, lossily
}

}  // namespace

std::optional<std::uint32_t> window_pid(xcb_connection_t* c, xcb_window_t window) {
  const auto pid = cardinal(property(c, window, atom(c, "_NET_WM_PID")).get());
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  // A pid from a client on another host names an unrelated local process.
  if (const auto machine = property(c, window, XCB_ATOM_WM_CLIENT_MACHINE);
      machine && machine->format == 8) {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return std::nullopt;
    std::string_view client = bytes(machine.get());
    while (!client.empty() && client.back() == '\0') client.remove_suffix(1);
    if (client != std::string_view(host)) return std::nullopt;
  }
  return pid;
}

namespace {

// The executable's path; nothing when it cannot be read or does not fit PATH_MAX.
std::optional<std::string> executable_path(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), buffer, sizeof(buffer));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(buffer)) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(length));
  // The kernel marks an executable replaced on disk (an upgrade); the program keeps its name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

}  // namespace

namespace {

// The class name of WM_CLASS ("instance\0class\0"), else its instance name.
std::optional<std::string> class_name(xcb_connection_t* c, xcb_window_t window) {
  const auto reply = property(c, window, XCB_ATOM_WM_CLASS);
  if (!reply || reply->format != 8) return std::nullopt;
  const std::string_view all = bytes(reply.get());
  const auto end = all.find('\0');
  const std::string_view instance = all.substr(0, end);
  std::string_view name;
  if (end != std::string_view::npos) {
    name = all.substr(end + 1);
    name = name.substr(0, name.find('\0'));
  }
  if (name.empty()) name = instance;
  if (name.empty()) return std::nullopt;
  return latin1_to_utf8(name);
}

bool has_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
  if (name == XCB_ATOM_NONE) return false;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
  return reply && reply->type != XCB_ATOM_NONE;
}

// The client window (the one with WM_STATE) inside a top-level window: the window itself, or a
// descendant as a reparenting window manager puts it in its frame.
std::optional<xcb_window_t> client_in(xcb_connection_t* c, xcb_window_t window, xcb_atom_t state,
                                      int depth) {
  if (has_property(c, window, state)) return window;
  if (depth == 0) return std::nullopt;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
    if (auto client = client_in(c, children[i], state, depth - 1)) return client;
  }
  return std::nullopt;
}

}  // namespace

std::optional<xcb_window_t> client_window_at(xcb_connection_t* c, xcb_window_t root, std::int32_t x,
                                             std::int32_t y) {
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return std::nullopt;
  const xcb_atom_t state = atom(c, "WM_STATE");
  const bool managed = has_property(c, root, atom(c, "_NET_SUPPORTING_WM_CHECK"));
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  // Children come bottom first: the topmost window that holds the point is the one seen.
  for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
    const xcb_window_t window = children[i];
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
      continue;
    }
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geometry) continue;
    const std::int32_t extra = 2 * geometry->border_width;
    if (x < geometry->x || y < geometry->y || x >= geometry->x + geometry->width + extra ||
        y >= geometry->y + geometry->height + extra) {
      continue;
    }
    if (auto client = client_in(c, window, state, 3)) return client;
    // Without a window manager no window has WM_STATE: the top-level window is the client.
    // A window that bypasses the window manager (a menu, a highlight) is no application's.
    if (!attributes->override_redirect && !managed) return window;
  }
  return std::nullopt;
}

std::optional<SourceContext> context_of(xcb_connection_t* c, xcb_window_t window) {
  const auto title = read_title(c, window);
  const auto pid = window_pid(c, window);
  const auto path = pid ? executable_path(*pid) : std::nullopt;
  const auto read_title = title ? std::optional<std::string_view>(*title) : std::nullopt;
  if (!pid) {
    // A window that names no process of this machine keeps its title, under its class name.
    const auto name = class_name(c, window);
    if (name) return SourceContext::make(*name, std::nullopt, read_title);
    if (title) return SourceContext::make(*title, std::nullopt, read_title);
    return std::nullopt;
  }
  return windows::context_from_window(read_title,
                                      path ? std::optional<std::string_view>(*path) : std::nullopt);
}

bool Display::open() {
  int screen_number = 0;
  c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) return false;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return false;
  root = it.data->root;
  return true;
}

Display::~Display() {
  if (c != nullptr) xcb_disconnect(c);
}

}  // namespace x11

std::optional<std::uint32_t> client_window_at(xcb_connection_t* c, xcb_window_t root,
                                              std::int32_t x, std::int32_t y) {
  return x11::client_window_at(c, root, x, y);
}

std::optional<SourceContext> SourceContext::foreground() {
  x11::Display display;
  if (!display.open()) return std::nullopt;
  const auto window = x11::foreground_window(display.c, display.root);
  if (!window) return std::nullopt;
  return x11::context_of(display.c, *window);
}

std::optional<SourceContext> SourceContext::at_point(std::int32_t x, std::int32_t y) {
  x11::Display display;
  if (!display.open()) return std::nullopt;
  if (const auto window = x11::client_window_at(display.c, display.root, x, y)) {
    return x11::context_of(display.c, *window);
  }
  const auto window = x11::foreground_window(display.c, display.root);
  if (!window) return std::nullopt;
  return x11::context_of(display.c, *window);
}

}  // namespace gm_source_context
