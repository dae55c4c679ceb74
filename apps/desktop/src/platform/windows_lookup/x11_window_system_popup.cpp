// The popup's window on X11: its visual, its creation as an override-redirect window, its place
// and shape, showing it and destroying it.

#include "platform/windows_lookup/x11_window_system_internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace glimmary::platform::windows_lookup::x11 {

Result<> X11WindowSystem::create_popup(const PhysicalFrame& frame) {
  choose_visual();
  popup_ = xcb_generate_id(c_);
  std::uint32_t mask =
      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  std::vector<std::uint32_t> values = {0, 0, 1,
                                       XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                           XCB_EVENT_MASK_BUTTON_RELEASE |
                                           XCB_EVENT_MASK_BUTTON_1_MOTION};
  if (colormap_ != 0) {
    mask |= XCB_CW_COLORMAP;
    values.push_back(colormap_);
  }
  auto cookie = xcb_create_window_checked(
      c_, depth_, popup_, screen_->root, static_cast<std::int16_t>(frame.x),
      static_cast<std::int16_t>(frame.y), static_cast<std::uint16_t>(frame.width),
      static_cast<std::uint16_t>(frame.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_id_, mask,
      values.data());
  if (auto error = check(cookie, "Create the popup window"); !error) {
    popup_ = 0;
    return error;
  }
  set_text(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kPopupTitle);
  set_text(atom("_NET_WM_NAME"), atom("UTF8_STRING"), kPopupTitle);
  const std::string wm_class = fmt::format("glimmary{}{}{}", '\0', kPopupClass, '\0');
  set_text(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
  const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_POPUP_MENU");
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, popup_, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                      32, 1, &type);
  const xcb_atom_t protocols = atom("WM_DELETE_WINDOW");
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, popup_, atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1,
                      &protocols);
  // WM_HINTS: input false, so the popup is never given the focus.
  const std::array<std::uint32_t, 9> hints = {1U, 0U, 0U, 0U, 0U, 0U, 0U, 0U, 0U};
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, popup_, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                      static_cast<std::uint32_t>(hints.size()), hints.data());
  xcb_flush(c_);
  return {};
}

Result<> X11WindowSystem::place(const PopupLayout& layout) {
  margin_ = argb_ ? static_cast<int>(std::lround(kShadowMargin * layout.scale)) : 0;
  const std::array<std::uint32_t, 5> values = {
      static_cast<std::uint32_t>(layout.window.x - margin_),
      static_cast<std::uint32_t>(layout.window.y - margin_),
      static_cast<std::uint32_t>(layout.window.width + 2 * margin_),
      static_cast<std::uint32_t>(layout.window.height + 2 * margin_), XCB_STACK_MODE_ABOVE};
  auto cookie = xcb_configure_window_checked(
      c_, popup_,
      XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
          XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
      values.data());
  if (auto placed = check(cookie, "Place the popup window"); !placed) return placed;
  if (surface_ != nullptr) {
    cairo_xcb_surface_set_size(surface_, layout.window.width + 2 * margin_,
                               layout.window.height + 2 * margin_);
  }
  // Without a compositor the window is cut to the body and the pointer; with one only its input
  // is, so the shadow takes no clicks.
  if (shape_) shape_window(layout, argb_ ? XCB_SHAPE_SK_INPUT : XCB_SHAPE_SK_BOUNDING);
  return {};
}

Result<> X11WindowSystem::show() {
  auto cookie = xcb_map_window_checked(c_, popup_);
  auto shown = check(cookie, "Show the popup window");
  if (shown) (void)paint();
  return shown;
}

Result<> X11WindowSystem::destroy_popup() {
  if (accessible_) accessible_->hide();
  accessible_tree_ = {};
  accessible_actions_.clear();
  release_buffer();
  if (surface_ != nullptr) {
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
  }
  drawn_ = false;
  content_ = nullptr;
  auto cookie = xcb_destroy_window_checked(c_, popup_);
  auto destroyed = check(cookie, "Destroy the popup window");
  if (colormap_ != 0) {
    xcb_free_colormap(c_, colormap_);
    colormap_ = 0;
  }
  return destroyed;
}

bool X11WindowSystem::popup_exists() {
  if (popup_ == 0) return false;
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, popup_), nullptr));
  if (!attributes) popup_ = 0;
  return static_cast<bool>(attributes);
}

void X11WindowSystem::choose_visual() {
  argb_ = false;
  depth_ = screen_->root_depth;
  visual_id_ = screen_->root_visual;
  const std::string selection = fmt::format("_NET_WM_CM_S{}", screen_number_);
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, intern(selection)), nullptr));
  const bool compositor = owner && owner->owner != XCB_NONE;
  for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (compositor && d.data->depth == 32 && v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
        argb_ = true;
        depth_ = 32;
        visual_id_ = v.data->visual_id;
        visual_ = *v.data;
      } else if (!argb_ && v.data->visual_id == screen_->root_visual) {
        visual_ = *v.data;
      }
      if (argb_) break;
    }
    if (argb_) break;
  }
  colormap_ = xcb_generate_id(c_);
  xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, screen_->root, visual_id_);
}

void X11WindowSystem::shape_window(const PopupLayout& layout, xcb_shape_kind_t kind) {
  std::vector<xcb_rectangle_t> rects;
  const double s = layout.scale;
  const int strip = layout.window.height - layout.body.height;
  const int body_top = layout.pointer.side == PointerSide::Top ? strip : 0;
  rects.push_back({0, static_cast<std::int16_t>(body_top),
                   static_cast<std::uint16_t>(layout.body.width),
                   static_cast<std::uint16_t>(layout.body.height)});
  for (int row = 0; row < strip; ++row) {
    // Row 0 is the tip on top, the base at the bottom.
    const double from_tip =
        layout.pointer.side == PointerSide::Top ? row + 0.5 : (strip - row - 0.5);
    const double t = strip > 0 ? from_tip / strip : 1;
    const double left =
        (layout.pointer.tip_x + (layout.pointer.base_left - layout.pointer.tip_x) * t) * s;
    const double right =
        (layout.pointer.tip_x + (layout.pointer.base_right - layout.pointer.tip_x) * t) * s;
    const int y = layout.pointer.side == PointerSide::Top ? row : layout.body.height + row;
    const int x0 = static_cast<int>(std::floor(left));
    const int x1 = static_cast<int>(std::ceil(right));
    rects.push_back({static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y),
                     static_cast<std::uint16_t>(std::max(1, x1 - x0)), 1});
  }
  xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, popup_,
                       static_cast<std::int16_t>(margin_), static_cast<std::int16_t>(margin_),
                       static_cast<std::uint32_t>(rects.size()), rects.data());
}

}  // namespace glimmary::platform::windows_lookup::x11
