#include "platform/windows_lookup/x11_window_system.hpp"

#include "platform/windows_lookup/x11_window_system_internal.hpp"

#include <gm-source-context/window_at.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace glimmary::platform::windows_lookup::x11 {

Result<> X11WindowSystem::connect() {
  int screen_number = 0;
  c_ = xcb_connect(nullptr, &screen_number);
  if (const int error = xcb_connection_has_error(c_); error != 0) {
    return std::unexpected(fmt::format("Open the X display: connection error {}", error));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  screen_ = it.data;
  screen_number_ = screen_number;
  for (auto& [name, atom] : atoms_) atom = intern(name);
  // Without XInput 2 no popup can watch the pointer: each open fails and the lookup is shown
  // elsewhere, but the connection itself is sound.
  const auto* xi = xcb_get_extension_data(c_, &xcb_input_id);
  if (xi == nullptr || !xi->present) {
    input_missing_ = "The X server lacks the XInput extension";
  } else {
    xi_opcode_ = xi->major_opcode;
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 0), nullptr));
    if (!version || version->major_version < 2) input_missing_ = "The X server lacks XInput 2";
  }
  if (const auto* randr = xcb_get_extension_data(c_, &xcb_randr_id); randr && randr->present) {
    randr_base_ = randr->first_event;
    randr_ = true;
  }
  if (const auto* shape = xcb_get_extension_data(c_, &xcb_shape_id); shape && shape->present) {
    shape_ = true;
  }
  keysyms_ = xcb_key_symbols_alloc(c_);
  accessible_press_ = intern(accessibility::kPressMessage);
  accessible_ = accessibility::Bridge::start();
  return {};
}

std::optional<ForegroundWindow> X11WindowSystem::foreground() {
  xcb_window_t window = active_window();
  if (window == 0) {
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (focus && focus->focus > kPointerRoot && focus->focus != screen_->root) {
      window = focus->focus;
    } else if (focus && focus->focus != XCB_NONE) {
      // PointerRoot (no window manager has set a focus): the keys go to the window under the
      // pointer, so that window is the one in front.
      Reply<xcb_query_pointer_reply_t> pointer(
          xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr));
      if (pointer) window = pointer->child;
    }
  }
  if (window == 0) return std::nullopt;
  ForegroundWindow out{window, std::nullopt};
  Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (pid && xcb_get_property_value_length(pid.value) == 4) {
    out.process_id = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.value));
  }
  return out;
}

std::optional<std::uint32_t> X11WindowSystem::window_at(const PhysicalPoint& point) {
  // The same rule as the lookup's source, so the popup follows the window the lookup names.
  return gm_source_context::client_window_at(c_, screen_->root, point.x, point.y);
}

std::optional<PhysicalFrame> X11WindowSystem::window_rect(std::uint32_t window) {
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
  if (!geometry) return std::nullopt;
  Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
      c_, xcb_translate_coordinates(c_, window, screen_->root, 0, 0), nullptr));
  if (!origin) return std::nullopt;
  return PhysicalFrame{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

void X11WindowSystem::disconnect() {
  accessible_.reset();
  if (c_ == nullptr) return;
  release_buffer();
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
  surface_ = nullptr;
  if (device_ != nullptr) {
    cairo_device_finish(device_);
    cairo_device_destroy(device_);
    device_ = nullptr;
  }
  if (keysyms_ != nullptr) xcb_key_symbols_free(keysyms_);
  keysyms_ = nullptr;
  xcb_disconnect(c_);
  c_ = nullptr;
}

xcb_atom_t X11WindowSystem::intern(std::string_view name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_atom_t X11WindowSystem::atom(std::string_view name) const {
  for (const auto& [n, a] : atoms_) {
    if (n == name) return a;
  }
  return XCB_ATOM_NONE;
}

Result<> X11WindowSystem::check(xcb_void_cookie_t cookie, std::string_view what) {
  if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
    const int code = error->error_code;
    std::free(error);
    return std::unexpected(fmt::format("{}: X error {}", what, code));
  }
  return {};
}

void X11WindowSystem::set_text(xcb_atom_t property, xcb_atom_t type, std::string_view text) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, popup_, property, type, 8,
                      static_cast<std::uint32_t>(text.size()), text.data());
}

std::string X11WindowSystem::resource_dpi() {
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c_,
                             xcb_get_property(c_, 0, screen_->root, XCB_ATOM_RESOURCE_MANAGER,
                                              XCB_ATOM_STRING, 0, 1 << 20),
                             nullptr));
  if (!reply) return {};
  const std::string_view text(static_cast<const char*>(xcb_get_property_value(reply.value)),
                              static_cast<std::size_t>(xcb_get_property_value_length(reply.value)));
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    constexpr std::string_view kKey = "Xft.dpi:";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    return std::string(value);
  }
  return {};
}

std::optional<std::int32_t> X11WindowSystem::settings_dpi() {
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c_,
                             xcb_get_property(c_, 0, settings_owner_, atom("_XSETTINGS_SETTINGS"),
                                              atom("_XSETTINGS_SETTINGS"), 0, 1 << 16),
                             nullptr));
  if (!reply || reply->format != 8) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.value));
  const auto size = static_cast<std::size_t>(xcb_get_property_value_length(reply.value));
  if (size < 12) return std::nullopt;
  const bool big = data[0] != 0;  // MSBFirst
  const auto card16 = [&](std::size_t at) -> std::uint32_t {
    return big ? (data[at] << 8) | data[at + 1] : data[at] | (data[at + 1] << 8);
  };
  const auto card32 = [&](std::size_t at) -> std::uint32_t {
    return big ? (std::uint32_t{data[at]} << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) |
                     data[at + 3]
               : data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) |
                     (std::uint32_t{data[at + 3]} << 24);
  };
  const auto pad = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  const std::uint32_t count = card32(8);
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count && at + 4 <= size; ++i) {
    const std::uint8_t kind = data[at];
    const std::size_t name_length = card16(at + 2);
    if (at + 4 + pad(name_length) + 4 > size) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(data + at + 4), name_length);
    at += 4 + pad(name_length) + 4;  // the name, then the last-change serial
    if (kind == 0) {                 // integer
      if (at + 4 > size) return std::nullopt;
      if (name == "Xft/DPI") return static_cast<std::int32_t>(card32(at));
      at += 4;
    } else if (kind == 1) {  // string
      if (at + 4 > size) return std::nullopt;
      at += 4 + pad(card32(at));
    } else if (kind == 2) {  // colour
      at += 8;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

xcb_window_t X11WindowSystem::active_window() {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, screen_->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
      nullptr));
  if (!reply || xcb_get_property_value_length(reply.value) != 4) return 0;
  return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.value));
}

xcb_window_t X11WindowSystem::top_level(xcb_window_t window) {
  for (int depth = 0; depth < 16; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr));
    if (!tree || tree->parent == screen_->root || tree->parent == 0) return window;
    window = tree->parent;
  }
  return window;
}

}  // namespace glimmary::platform::windows_lookup::x11

namespace glimmary::platform::windows_lookup {

std::unique_ptr<WindowSystem> x11_window_system() {
  return std::make_unique<x11::X11WindowSystem>();
}

}  // namespace glimmary::platform::windows_lookup
