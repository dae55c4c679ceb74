// The desktop's appearance: the XSETTINGS format, how the sources combine, and the watcher
// against a small settings portal of the test's own on a private session bus (no X display:
// the portal alone speaks).

#include "platform/desktop_settings.hpp"
#include "support/private_bus.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace glimmary::platform::desktop_settings {
namespace {

using namespace std::string_literals;

// ---- XSETTINGS bytes, written as a settings manager writes them ----

struct XWriter {
  bool msb = false;
  std::string bytes;
  void u(std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
      const int shift = msb ? 8 * (width - 1 - i) : 8 * i;
      bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
  }
  void pad() {
    while (bytes.size() % 4 != 0) bytes.push_back('\0');
  }
  void header(std::uint32_t count) {
    bytes.push_back(msb ? '\1' : '\0');  // MSBFirst, LSBFirst
    bytes.append(3, '\0');
    u(7, 4);  // serial
    u(count, 4);
  }
  void name(std::uint8_t type, const std::string& n) {
    u(type, 1);
    u(0, 1);
    u(static_cast<std::uint32_t>(n.size()), 2);
    bytes += n;
    pad();
    u(3, 4);  // last change serial
  }
  void integer(const std::string& n, std::int32_t v) {
    name(0, n);
    u(static_cast<std::uint32_t>(v), 4);
  }
  void text(const std::string& n, const std::string& v) {
    name(1, n);
    u(static_cast<std::uint32_t>(v.size()), 4);
    bytes += v;
    pad();
  }
  void colour(const std::string& n) {
    name(2, n);
    for (std::uint16_t c : {0x1111, 0x2222, 0x3333, 0xFFFF}) u(c, 2);
  }
};

TEST(XSettings, BothByteOrdersAndEveryType) {
  for (bool msb : {false, true}) {
    SCOPED_TRACE(msb ? "MSB first" : "LSB first");
    XWriter w{msb, {}};
    w.header(3);
    w.text("Net/ThemeName", "Adwaita-dark");
    w.integer("Gtk/EnableAnimations", 0);
    w.colour("Gtk/Color");
    auto parsed = parse_xsettings(w.bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(std::get<std::string>(parsed->at("Net/ThemeName")), "Adwaita-dark");
    EXPECT_EQ(std::get<std::int32_t>(parsed->at("Gtk/EnableAnimations")), 0);
    using Colour = std::array<std::uint16_t, 4>;
    EXPECT_EQ(std::get<Colour>(parsed->at("Gtk/Color"))[1], 0x2222);
  }
}

TEST(XSettings, DamagedPropertiesAreRefused) {
  XWriter whole;
  whole.header(2);
  whole.text("Net/ThemeName", "Adwaita");
  whole.integer("Gtk/EnableAnimations", 1);
  XWriter unknown;
  unknown.header(1);
  unknown.name(9, "X/Y");
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "empty settings"},
      {"unknown byte order", "\2\0\0\0"s, "unknown byte order"},
      // The X connection's own letters are not this format's byte order.
      {"connection letter l", "l\0\0\0"s + whole.bytes.substr(4), "unknown byte order"},
      {"connection letter B", "B\0\0\0"s + whole.bytes.substr(4), "unknown byte order"},
      {"header cut", whole.bytes.substr(0, 10), "truncated header"},
      {"value cut", whole.bytes.substr(0, whole.bytes.size() - 2), "setting 1 is truncated"},
      {"count larger than the settings", whole.bytes.substr(0, 12) + "", "setting 0 is truncated"},
      {"unknown type", unknown.bytes, "setting 0 has unknown type 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_xsettings(c.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(DesktopAppearanceResolve, ThePortalFirstThenXSettingsThenLight) {
  struct Case {
    std::string name;
    SourceReadings readings;
    DesktopAppearance expected;
  };
  const std::vector<Case> cases = {
      {"nothing said", {}, {false, true}},
      {"portal dark", {1u, std::nullopt, "Adwaita", std::nullopt}, {true, true}},
      {"portal light over a dark theme name",
       {2u, std::nullopt, "Adwaita-dark", false},
       {false, false}},
      {"portal without preference", {0u, true, "Arc-Dark", false}, {false, true}},
      {"XSETTINGS alone", {std::nullopt, std::nullopt, "Arc-Dark", false}, {true, false}},
      {"a light theme name", {std::nullopt, std::nullopt, "Adwaita", true}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.readings), c.expected);
  }
}

// ---- A settings portal of our own ----

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/><arg type="s" name="key"/><arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

class FakePortal {
 public:
  using Values = std::map<std::pair<std::string, std::string>, GVariant*>;

  FakePortal(const std::string& address, std::map<std::pair<std::string, std::string>, bool> b,
             std::optional<std::uint32_t> scheme) {
    if (scheme)
      values_[{"org.freedesktop.appearance", "color-scheme"}] = g_variant_new_uint32(*scheme);
    for (const auto& [key, flag] : b) values_[key] = g_variant_new_boolean(flag);
    for (auto& [key, value] : values_) g_variant_ref_sink(value);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) {
      g_error_free(error);
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    g_main_context_push_thread_default(context_);
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    owned_ = reply != nullptr;
    if (reply) g_variant_unref(reply);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakePortal() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_) g_dbus_node_info_unref(node_);
    for (auto& [key, value] : values_) g_variant_unref(value);
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
  }
  bool owned() const { return owned_; }

  void change(const std::string& ns, const std::string& key, GVariant* value) {
    g_variant_ref_sink(value);
    {
      std::lock_guard lock(mutex_);
      auto& slot = values_[{ns, key}];
      if (slot) g_variant_unref(slot);
      slot = g_variant_ref(value);
    }
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", ns.c_str(), key.c_str(), value), nullptr);
    g_variant_unref(value);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &ns, &key);
    std::lock_guard lock(self->mutex_);
    auto it = self->values_.find({ns, key});
    if (std::string(method) != "Read" || it == self->values_.end()) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      return;
    }
    // As older portals answer: the value inside a second variant.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(v)", g_variant_new_variant(it->second)));
  }

  std::mutex mutex_;
  Values values_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  bool owned_ = false;
  std::thread thread_;
};

class PortalWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    // The portal alone: no X display to read XSETTINGS from.
    if (const char* display = std::getenv("DISPLAY")) display_ = display;
    ::unsetenv("DISPLAY");
  }
  void TearDown() override {
    if (display_) ::setenv("DISPLAY", display_->c_str(), 1);
  }
  // The next appearance the watcher sends.
  std::optional<DesktopAppearance> next() { return changes_.second.recv_blocking(); }

  test_support::PrivateBus bus_;
  std::optional<std::string> display_;
  std::pair<velm::Sender<DesktopAppearance>, velm::Receiver<DesktopAppearance>> changes_ =
      velm::unbounded<DesktopAppearance>();
};

TEST_F(PortalWatch, ReadsThePortalAndFollowsItsChangesAndItsComings) {
  const std::pair<std::string, std::string> animations{"org.gnome.desktop.interface",
                                                       "enable-animations"};
  auto portal = std::make_unique<FakePortal>(
      bus_.address(), std::map<std::pair<std::string, std::string>, bool>{{animations, false}}, 1u);
  ASSERT_TRUE(portal->owned());
  auto watcher = Watcher::start(changes_.first);
  EXPECT_EQ(watcher->current(), (DesktopAppearance{.dark = true, .animations_enabled = false}));

  // The desktop switches to light, then turns animations back on.
  portal->change("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
  EXPECT_EQ(next(), (DesktopAppearance{.dark = false, .animations_enabled = false}));
  portal->change(animations.first, animations.second, g_variant_new_boolean(TRUE));
  EXPECT_EQ(next(), (DesktopAppearance{.dark = false, .animations_enabled = true}));
  // A change that does not alter the appearance sends nothing; the next one that does is sent.
  portal->change("org.freedesktop.appearance", "accent-color", g_variant_new_uint32(5));
  portal->change("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(1));
  EXPECT_EQ(next(), (DesktopAppearance{.dark = true, .animations_enabled = true}));

  // The portal goes away: nothing speaks for the desktop any more. A new one is read at once.
  portal.reset();
  EXPECT_EQ(next(), (DesktopAppearance{.dark = false, .animations_enabled = true}));
  portal = std::make_unique<FakePortal>(
      bus_.address(), std::map<std::pair<std::string, std::string>, bool>{{animations, false}}, 1u);
  ASSERT_TRUE(portal->owned());
  EXPECT_EQ(next(), (DesktopAppearance{.dark = true, .animations_enabled = false}));
  watcher.reset();
}

TEST_F(PortalWatch, WithoutAPortalTheDesktopIsLightWithAnimations) {
  auto watcher = Watcher::start(changes_.first);
  EXPECT_EQ(watcher->current(), DesktopAppearance{});
  EXPECT_EQ(watcher->readings(), SourceReadings{});
}

}  // namespace
}  // namespace glimmary::platform::desktop_settings
