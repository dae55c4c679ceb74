// The desktop's appearance from XSETTINGS on a real X server: a settings manager of the test's
// own owns _XSETTINGS_S0, announces itself, and rewrites its property; no session bus, so no
// portal speaks.

#include "platform/desktop_settings.hpp"
#include "support/private_x_server.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace glimmary::platform::desktop_settings {
namespace {

// The property as a manager writes it (LSB first): the theme name and the animation switch.
std::string settings_bytes(const std::string& theme, std::int32_t animations) {
  std::string b = "l";
  auto u = [&](std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto pad = [&] {
    while (b.size() % 4 != 0) b.push_back('\0');
  };
  b.append(3, '\0');
  u(1, 4);
  u(2, 4);
  const std::string name = "Net/ThemeName";
  u(1, 1), u(0, 1), u(static_cast<std::uint32_t>(name.size()), 2), b += name, pad(), u(0, 4);
  u(static_cast<std::uint32_t>(theme.size()), 4), b += theme, pad();
  const std::string flag = "Gtk/EnableAnimations";
  u(0, 1), u(0, 1), u(static_cast<std::uint32_t>(flag.size()), 2), b += flag, pad(), u(0, 4);
  u(static_cast<std::uint32_t>(animations), 4);
  return b;
}

class SettingsManager {
 public:
  explicit SettingsManager(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    selection_ = atom("_XSETTINGS_S0");
    settings_ = atom("_XSETTINGS_SETTINGS");
    manager_ = atom("MANAGER");
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  }
  ~SettingsManager() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  void write(const std::string& bytes) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, settings_, settings_, 8,
                        static_cast<std::uint32_t>(bytes.size()), bytes.data());
    xcb_aux_sync();
  }
  // Takes the selection and tells the clients, as the convention asks.
  void own() {
    xcb_set_selection_owner(c_, window_, selection_, XCB_CURRENT_TIME);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = root_;
    event.type = manager_;
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = selection_;
    event.data.data32[2] = window_;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_aux_sync();
  }

 private:
  void xcb_aux_sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_atom_t selection_ = 0, settings_ = 0, manager_ = 0;
};

TEST(XSettingsWatch, FollowsTheManagerAndItsProperty) {
  auto server = test_support::PrivateXServer::start(false);
  ASSERT_TRUE(server) << "Xvfb did not start";
  ::setenv("DISPLAY", server->display().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");

  auto [sender, receiver] = velm::unbounded<DesktopAppearance>();
  auto watcher = Watcher::start(sender);
  EXPECT_EQ(watcher->current(), DesktopAppearance{});  // no manager yet

  SettingsManager manager(server->display());
  ASSERT_TRUE(manager.ok());
  manager.write(settings_bytes("Arc-Dark", 0));
  manager.own();
  EXPECT_EQ(receiver.recv_blocking(),
            (DesktopAppearance{.dark = true, .animations_enabled = false}));
  EXPECT_EQ(watcher->readings().x_theme_name, "Arc-Dark");

  manager.write(settings_bytes("Adwaita", 1));
  EXPECT_EQ(receiver.recv_blocking(),
            (DesktopAppearance{.dark = false, .animations_enabled = true}));
  manager.write(settings_bytes("Adwaita", 0));
  EXPECT_EQ(receiver.recv_blocking(),
            (DesktopAppearance{.dark = false, .animations_enabled = false}));
  watcher.reset();
}

}  // namespace
}  // namespace glimmary::platform::desktop_settings
