// The popup's detectors on X11: the Escape and copy grabs, XInput2 raw buttons, the active
// window, the source window's moves, RandR and DPI changes, and the events they give.

#include "platform/windows_lookup/x11_window_system_internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace glimmary::platform::windows_lookup::x11 {

Result<std::vector<WindowSystemEvent>> X11WindowSystem::read_events() {
  std::vector<WindowSystemEvent> out;
  while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
    translate(raw, out);
    std::free(raw);
  }
  if (const int error = xcb_connection_has_error(c_); error != 0) {
    return std::unexpected(fmt::format("The X connection broke: error {}", error));
  }
  return out;
}

void X11WindowSystem::refresh_keysyms() {
  // The keyboard's mapping as it is now: a layout switched since the last popup moves the keys
  // that give Escape or C, and a table read once would grab the old ones.
  if (keysyms_ != nullptr) xcb_key_symbols_free(keysyms_);
  keysyms_ = xcb_key_symbols_alloc(c_);
}

Result<> X11WindowSystem::arm_input() {
  if (!input_missing_.empty()) return std::unexpected(input_missing_);
  refresh_keysyms();
  escape_codes_.clear();
  if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(keysyms_, kEscapeKeysym)) {
    for (xcb_keycode_t* k = codes; *k != XCB_NO_SYMBOL; ++k) escape_codes_.push_back(*k);
    std::free(codes);
  }
  if (escape_codes_.empty()) return std::unexpected(std::string("No key produces Escape"));
  for (const xcb_keycode_t code : escape_codes_) {
    for (const std::uint16_t modifiers : lock_variants()) {
      auto cookie = xcb_grab_key_checked(c_, 1, screen_->root, modifiers, code, XCB_GRAB_MODE_ASYNC,
                                         XCB_GRAB_MODE_SYNC);
      auto grabbed = check(cookie, "Grab the Escape key");
      // Another client holding a lock-key variant is no reason to give up the popup.
      if (!grabbed && modifiers == 0) {
        // What the earlier keycodes took is given back with the refusal.
        grabbed_ = true;
        (void)release_input();
        return grabbed;
      }
    }
  }
  grabbed_ = true;
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } raw{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
  auto cookie = xcb_input_xi_select_events_checked(c_, screen_->root, 1, &raw.head);
  return check(cookie, "Select raw pointer events");
}

Result<> X11WindowSystem::arm_observers(std::uint32_t source) {
  source_ = source;
  source_frame_ = top_level(source);
  // Without a window manager nothing announces another window in front: the source window's
  // own focus changes do.
  focus_watched_ = !has_active_window_property();
  const std::uint32_t structure =
      focus_watched_ ? std::uint32_t{XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE}
                     : std::uint32_t{XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_change_window_attributes(c_, source_, XCB_CW_EVENT_MASK, &structure);
  if (source_frame_ != source_) {
    xcb_change_window_attributes(c_, source_frame_, XCB_CW_EVENT_MASK, &structure);
  }
  const std::uint32_t property = XCB_EVENT_MASK_PROPERTY_CHANGE;
  auto cookie =
      xcb_change_window_attributes_checked(c_, screen_->root, XCB_CW_EVENT_MASK, &property);
  if (auto watched = check(cookie, "Watch the active window"); !watched) return watched;
  if (randr_) {
    xcb_randr_select_input(c_, screen_->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
  }
  // The display's scale: Xft.dpi in the root's resources and in the XSETTINGS manager's.
  resource_dpi_ = resource_dpi();
  settings_owner_ = 0;
  Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
      c_, xcb_get_selection_owner(c_, intern(fmt::format("_XSETTINGS_S{}", screen_number_))),
      nullptr));
  if (owner && owner->owner != XCB_NONE) {
    settings_owner_ = owner->owner;
    xcb_change_window_attributes(c_, settings_owner_, XCB_CW_EVENT_MASK, &property);
    settings_dpi_ = settings_dpi();
  }
  xcb_flush(c_);
  return {};
}

Result<> X11WindowSystem::set_copy_grab(bool on) {
  if (!on) {
    ungrab_copy();
    return {};
  }
  if (copy_grabbed_) return {};
  refresh_keysyms();
  copy_codes_.clear();
  if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(keysyms_, kCKeysym)) {
    for (xcb_keycode_t* k = codes; *k != XCB_NO_SYMBOL; ++k) copy_codes_.push_back(*k);
    std::free(codes);
  }
  if (copy_codes_.empty()) return std::unexpected(std::string("No key produces C"));
  for (const xcb_keycode_t code : copy_codes_) {
    for (const std::uint16_t modifiers : lock_variants()) {
      // Asynchronous: every grabbed press is the popup's copy, nothing is handed on.
      auto cookie = xcb_grab_key_checked(c_, 1, screen_->root, modifiers | XCB_MOD_MASK_CONTROL,
                                         code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      auto grabbed = check(cookie, "Grab Ctrl+C");
      if (!grabbed && modifiers == 0) {
        copy_grabbed_ = true;
        ungrab_copy();
        return grabbed;
      }
    }
  }
  copy_grabbed_ = true;
  return {};
}

void X11WindowSystem::answer_key(bool swallow) {
  // A swallowed Escape keeps the keyboard synchronous: the next key pressed while Escape is
  // held is stopped for us and replayed to the application.
  xcb_allow_events(c_, swallow ? XCB_ALLOW_SYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD, key_time_);
  escape_held_ = swallow;
  xcb_flush(c_);
}

Result<> X11WindowSystem::release_input() {
  ungrab_copy();
  if (escape_held_) {
    // The grab of a held Escape ends with the popup, not at the key's release.
    xcb_allow_events(c_, XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
    escape_held_ = false;
  }
  if (grabbed_) {
    for (const xcb_keycode_t code : escape_codes_) {
      for (const std::uint16_t modifiers : lock_variants()) {
        xcb_ungrab_key(c_, code, screen_->root, modifiers);
      }
    }
    grabbed_ = false;
  }
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } none{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, 0};
  auto cookie = xcb_input_xi_select_events_checked(c_, screen_->root, 1, &none.head);
  return check(cookie, "Release raw pointer events");
}

Result<> X11WindowSystem::release_observers() {
  // A source window that is gone has nothing left to release: those requests are unchecked.
  const std::uint32_t none = 0;
  if (source_ != 0) xcb_change_window_attributes(c_, source_, XCB_CW_EVENT_MASK, &none);
  if (source_frame_ != 0 && source_frame_ != source_) {
    xcb_change_window_attributes(c_, source_frame_, XCB_CW_EVENT_MASK, &none);
  }
  source_ = source_frame_ = 0;
  if (settings_owner_ != 0) {
    xcb_change_window_attributes(c_, settings_owner_, XCB_CW_EVENT_MASK, &none);
    settings_owner_ = 0;
  }
  if (randr_) xcb_randr_select_input(c_, screen_->root, 0);
  auto cookie = xcb_change_window_attributes_checked(c_, screen_->root, XCB_CW_EVENT_MASK, &none);
  return check(cookie, "Stop watching the active window");
}

void X11WindowSystem::ungrab_copy() {
  if (!copy_grabbed_) return;
  for (const xcb_keycode_t code : copy_codes_) {
    for (const std::uint16_t modifiers : lock_variants()) {
      xcb_ungrab_key(c_, code, screen_->root, modifiers | XCB_MOD_MASK_CONTROL);
    }
  }
  copy_grabbed_ = false;
  xcb_flush(c_);
}

std::array<std::uint16_t, 4> X11WindowSystem::lock_variants() {
  return {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
}

bool X11WindowSystem::has_active_window_property() {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, screen_->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
      nullptr));
  return reply && reply->type != XCB_NONE;
}

bool X11WindowSystem::over_popup() {
  Reply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr));
  return pointer && popup_ != 0 && pointer->child == popup_;
}

void X11WindowSystem::translate(xcb_generic_event_t* raw, std::vector<WindowSystemEvent>& out) {
  const std::uint8_t type = raw->response_type & 0x7f;
  if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(raw);
    const bool press = type == XCB_KEY_PRESS;
    const bool escape =
        std::find(escape_codes_.begin(), escape_codes_.end(), key->detail) != escape_codes_.end();
    if (press && escape) {
      key_time_ = key->time;
      const auto fg = foreground();
      const std::uint32_t window = fg ? fg->window : 0;
      out.emplace_back(dismissal::DetectorInput{
          dismissal::EscapePressed{window, window != 0 && window == popup_}});
      return;
    }
    if (escape_held_) {
      // Held by the Escape grab, any other key is the application's: handed back as if it had
      // never been grabbed, which ends the grab.
      escape_held_ = false;
      xcb_allow_events(c_, escape ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD,
                       key->time);
      xcb_flush(c_);
      return;
    }
    if (press && copy_grabbed_ && (key->state & XCB_MOD_MASK_CONTROL) != 0 &&
        std::find(copy_codes_.begin(), copy_codes_.end(), key->detail) != copy_codes_.end()) {
      out.emplace_back(CopyKeyPressed{});
    }
    return;
  }
  if (type == XCB_GE_GENERIC) {
    auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(raw);
    if (ge->extension != xi_opcode_ || ge->event_type != XCB_INPUT_RAW_BUTTON_PRESS) return;
    auto* press = reinterpret_cast<xcb_input_raw_button_press_event_t*>(raw);
    const bool wheel = press->detail >= 4 && press->detail <= 7;
    out.emplace_back(dismissal::DetectorInput{dismissal::PointerPressed{wheel, over_popup()}});
    return;
  }
  if (type == XCB_BUTTON_PRESS) {
    auto* press = reinterpret_cast<xcb_button_press_event_t*>(raw);
    if (press->event == popup_ &&
        (press->detail == 1 || press->detail == 4 || press->detail == 5)) {
      out.emplace_back(PopupClick{static_cast<double>(press->event_x - margin_),
                                  static_cast<double>(press->event_y - margin_), press->detail,
                                  press->time});
    }
    return;
  }
  if (type == XCB_MOTION_NOTIFY) {
    auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(raw);
    if (motion->event != popup_) return;
    const PopupDrag drag{static_cast<double>(motion->event_x - margin_),
                         static_cast<double>(motion->event_y - margin_)};
    // Only the newest place of a run of motions matters.
    if (!out.empty() && std::holds_alternative<PopupDrag>(out.back())) {
      out.back() = drag;
    } else {
      out.emplace_back(drag);
    }
    return;
  }
  if (type == XCB_BUTTON_RELEASE) {
    auto* release = reinterpret_cast<xcb_button_release_event_t*>(raw);
    if (release->event == popup_ && release->detail == 1) out.emplace_back(PopupRelease{});
    return;
  }
  if (type == XCB_PROPERTY_NOTIFY) {
    auto* property = reinterpret_cast<xcb_property_notify_event_t*>(raw);
    if (property->window == screen_->root && property->atom == XCB_ATOM_RESOURCE_MANAGER) {
      const auto dpi = resource_dpi();
      if (dpi != resource_dpi_) {
        resource_dpi_ = dpi;
        out.emplace_back(dismissal::DetectorInput{dismissal::DisplayChanged{}});
      }
      return;
    }
    if (settings_owner_ != 0 && property->window == settings_owner_ &&
        property->atom == atom("_XSETTINGS_SETTINGS")) {
      const auto dpi = settings_dpi();
      if (dpi != settings_dpi_) {
        settings_dpi_ = dpi;
        out.emplace_back(dismissal::DetectorInput{dismissal::DisplayChanged{}});
      }
      return;
    }
    if (property->window != screen_->root || property->atom != atom("_NET_ACTIVE_WINDOW")) return;
    const xcb_window_t active = active_window();
    out.emplace_back(dismissal::DetectorInput{
        dismissal::ActiveWindowChanged{active, active != 0 && active == popup_, true}});
    return;
  }
  if (type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
    auto* focus = reinterpret_cast<xcb_focus_in_event_t*>(raw);
    // The grabs' own focus events (the Escape grab among them) are no change of window.
    if (!focus_watched_ || focus->event != source_ || focus->mode != XCB_NOTIFY_MODE_NORMAL) {
      return;
    }
    const auto fg = foreground();
    const std::uint32_t window = fg ? fg->window : 0;
    out.emplace_back(dismissal::DetectorInput{
        dismissal::ActiveWindowChanged{window, window != 0 && window == popup_}});
    return;
  }
  if (type == XCB_CONFIGURE_NOTIFY || type == XCB_DESTROY_NOTIFY) {
    // Both events carry the window the notification is about at the same offset.
    auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(raw);
    if (source_ == 0 || (configure->window != source_ && configure->window != source_frame_)) {
      return;
    }
    out.emplace_back(dismissal::DetectorInput{dismissal::SourceConfigured{window_rect(source_)}});
    return;
  }
  if (randr_ && type == randr_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
    out.emplace_back(dismissal::DetectorInput{dismissal::DisplayChanged{}});
    return;
  }
  if (type == XCB_CLIENT_MESSAGE) {
    auto* message = reinterpret_cast<xcb_client_message_event_t*>(raw);
    if (message->window == popup_ && message->type == accessible_press_ &&
        accessible_press_ != XCB_ATOM_NONE && message->format == 32) {
      const std::uint32_t index = message->data.data32[0];
      if (index < accessible_actions_.size()) {
        out.emplace_back(AccessiblePress{accessible_actions_[index]});
      }
      return;
    }
    if (message->window == popup_ && message->type == atom("WM_PROTOCOLS") &&
        message->data.data32[0] == atom("WM_DELETE_WINDOW")) {
      out.emplace_back(dismissal::DetectorInput{dismissal::DeleteRequested{}});
    }
    return;
  }
  if (type == XCB_EXPOSE) {
    auto* expose = reinterpret_cast<xcb_expose_event_t*>(raw);
    if (expose->window == popup_ && expose->count == 0) (void)paint();
  }
}

}  // namespace glimmary::platform::windows_lookup::x11
