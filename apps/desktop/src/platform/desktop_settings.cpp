#include "platform/desktop_settings.hpp"

#include "util/unicode_text.hpp"

#include <gm-log/log.hpp>
#include <velm/task.hpp>

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <xcb/xcb.h>
// After GIO, whose structures have fields that Qt's keyword macros would rewrite.
#include <velm-qt/theme.hpp>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace glimmary::platform::desktop_settings {

namespace {

constexpr std::string_view kTarget = "glimmary_desktop::platform::desktop_settings";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kInterfaceNamespace = "org.gnome.desktop.interface";
// A portal that is running answers at once; one that does not answer in time counts as absent.
constexpr int kPortalTimeoutMs = 250;
// The largest settings property read: far above what a desktop writes.
constexpr std::uint32_t kMaxPropertyWords = 64 * 1024;

// ---- XSETTINGS bytes ----

class Bytes {
 public:
  Bytes(std::string_view bytes, bool msb) : bytes_(bytes), msb_(msb) {}
  std::optional<std::uint32_t> u(std::size_t width) {
    if (bytes_.size() - pos_ < width) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<unsigned char>(bytes_[pos_ + (msb_ ? i : width - 1 - i)]);
      value = (value << 8) | byte;
    }
    pos_ += width;
    return value;
  }
  std::optional<std::string_view> text(std::size_t size) {
    if (bytes_.size() - pos_ < size) return std::nullopt;
    std::string_view out = bytes_.substr(pos_, size);
    pos_ += size;
    return out;
  }
  bool skip_to_four() {
    const std::size_t padded = (pos_ + 3) & ~std::size_t{3};
    if (padded > bytes_.size()) return false;
    pos_ = padded;
    return true;
  }

 private:
  std::string_view bytes_;
  bool msb_;
  std::size_t pos_ = 0;
};

// ---- The portal over D-Bus ----

std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return std::string(address);
  }
  // The per-user bus socket; never an autolaunch, which would start a bus of its own.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

GVariant* unwrap(GVariant* value) {
  // Older portals wrap the value in a second variant.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  return value;
}

void take_setting(SourceReadings& readings, std::string_view ns, std::string_view key,
                  GVariant* value) {
  if (ns == kAppearanceNamespace && key == "color-scheme") {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
      readings.portal_color_scheme = g_variant_get_uint32(value);
    }
  } else if (ns == kInterfaceNamespace && key == "enable-animations") {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      readings.portal_animations = g_variant_get_boolean(value) != FALSE;
    }
  }
}

void read_portal_setting(GDBusConnection* bus, SourceReadings& readings, const char* ns,
                         const char* key) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, kSettingsInterface, "Read", g_variant_new("(ss)", ns, key),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    if (error) g_error_free(error);
    return;
  }
  GVariant* value = unwrap(g_variant_get_child_value(reply, 0));
  g_variant_unref(reply);
  if (value == nullptr) return;
  take_setting(readings, ns, key, value);
  g_variant_unref(value);
}

void read_portal(GDBusConnection* bus, SourceReadings& readings) {
  readings.portal_color_scheme.reset();
  readings.portal_animations.reset();
  if (bus == nullptr) return;
  read_portal_setting(bus, readings, kAppearanceNamespace, "color-scheme");
  read_portal_setting(bus, readings, kInterfaceNamespace, "enable-animations");
}

// ---- XSETTINGS over X11 ----

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

struct Watcher::State {
  mutable std::mutex mutex;
  SourceReadings readings;
  DesktopAppearance sent;
  velm::Sender<DesktopAppearance> changes;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint setting_changed = 0;
  guint owner_changed = 0;
  GSource* x_source = nullptr;
  std::thread thread;

  xcb_connection_t* x = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_window_t owner = XCB_WINDOW_NONE;
  xcb_atom_t selection = XCB_ATOM_NONE;
  xcb_atom_t settings_atom = XCB_ATOM_NONE;
  xcb_atom_t manager = XCB_ATOM_NONE;

  explicit State(velm::Sender<DesktopAppearance> tx) : changes(std::move(tx)) {}

  // Sends the resolved appearance when it differs from the one last sent.
  void publish(SourceReadings next) {
    DesktopAppearance resolved;
    {
      std::lock_guard lock(mutex);
      readings = std::move(next);
      resolved = resolve(readings);
      if (resolved == sent) return;
      sent = resolved;
    }
    (void)changes.send(resolved);
  }
  SourceReadings copy() const {
    std::lock_guard lock(mutex);
    return readings;
  }

  // The current owner of the settings selection, watched for changes of its property.
  void read_x(SourceReadings& out) {
    out.x_theme_name.reset();
    out.x_animations.reset();
    if (x == nullptr) return;
    auto owner_cookie = xcb_get_selection_owner(x, selection);
    xcb_get_selection_owner_reply_t* owner_reply =
        xcb_get_selection_owner_reply(x, owner_cookie, nullptr);
    owner = owner_reply != nullptr ? owner_reply->owner : xcb_window_t{XCB_WINDOW_NONE};
    std::free(owner_reply);
    if (owner == XCB_WINDOW_NONE) return;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, owner, XCB_CW_EVENT_MASK, &mask);
    auto cookie = xcb_get_property(x, 0, owner, settings_atom, settings_atom, 0, kMaxPropertyWords);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(x, cookie, nullptr);
    if (reply == nullptr) return;
    const std::string_view bytes(static_cast<const char*>(xcb_get_property_value(reply)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    auto parsed = parse_xsettings(bytes);
    std::free(reply);
    if (!parsed) {
      gm_log::debug(kTarget, "Ignoring unreadable XSETTINGS",
                    {{"operation", "desktop_appearance"}, {"error", parsed.error()}});
      return;
    }
    if (auto it = parsed->find("Net/ThemeName"); it != parsed->end()) {
      if (const auto* name = std::get_if<std::string>(&it->second)) out.x_theme_name = *name;
    }
    if (auto it = parsed->find("Gtk/EnableAnimations"); it != parsed->end()) {
      if (const auto* flag = std::get_if<std::int32_t>(&it->second)) out.x_animations = *flag != 0;
    }
  }

  void open_x() {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c) != 0) {
      xcb_disconnect(c);
      return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      xcb_disconnect(c);
      return;
    }
    x = c;
    root = it.data->root;
    selection = intern(c, fmt::format("_XSETTINGS_S{}", screen_number));
    settings_atom = intern(c, "_XSETTINGS_SETTINGS");
    manager = intern(c, "MANAGER");
    // A new settings manager announces itself with a MANAGER message to the root window.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
  }

  // Handles what the X server sent; false once the connection has broken.
  bool drain_x() {
    bool reread = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
      switch (event->response_type & 0x7F) {
        case XCB_PROPERTY_NOTIFY: {
          const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
          reread |= e->window == owner && e->atom == settings_atom;
          break;
        }
        case XCB_CLIENT_MESSAGE: {
          const auto* e = reinterpret_cast<xcb_client_message_event_t*>(event);
          reread |= e->type == manager && e->data.data32[1] == selection;
          break;
        }
        case XCB_DESTROY_NOTIFY: {
          const auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
          reread |= e->window == owner;
          break;
        }
        default:
          break;
      }
      std::free(event);
    }
    if (xcb_connection_has_error(x) != 0) return false;
    if (reread) {
      SourceReadings next = copy();
      read_x(next);
      publish(std::move(next));
    }
    return true;
  }
};

namespace {

gboolean on_x_readable(gint, GIOCondition, gpointer data) {
  auto* state = static_cast<Watcher::State*>(data);
  if (state->drain_x()) return G_SOURCE_CONTINUE;
  state->x_source = nullptr;
  return G_SOURCE_REMOVE;
}

gboolean on_start_drain(gpointer data) {
  auto* state = static_cast<Watcher::State*>(data);
  if (state->x != nullptr) (void)state->drain_x();
  return G_SOURCE_REMOVE;
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  auto* state = static_cast<Watcher::State*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  value = unwrap(value);
  SourceReadings next = state->copy();
  if (value != nullptr) {
    take_setting(next, ns, key, value);
    g_variant_unref(value);
  }
  state->publish(std::move(next));
}

void on_portal_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer data) {
  auto* state = static_cast<Watcher::State*>(data);
  // A portal that starts (or restarts) is read anew; one that goes away says nothing more.
  SourceReadings next = state->copy();
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (new_owner != nullptr && *new_owner != '\0') {
    read_portal(state->bus, next);
  } else {
    next.portal_color_scheme.reset();
    next.portal_animations.reset();
  }
  state->publish(std::move(next));
}

}  // namespace

DesktopAppearance resolve(const SourceReadings& readings) {
  DesktopAppearance out;
  if (readings.portal_color_scheme) {
    out.dark = *readings.portal_color_scheme == 1;
  } else if (readings.x_theme_name) {
    out.dark = is_dark_theme_name(*readings.x_theme_name);
  }
  if (readings.portal_animations) {
    out.animations_enabled = *readings.portal_animations;
  } else if (readings.x_animations) {
    out.animations_enabled = *readings.x_animations;
  }
  return out;
}

bool is_dark_theme_name(std::string_view name) {
  return util::unicode_text::to_lower(name).find("dark") != std::string::npos;
}

std::expected<XSettings, std::string> parse_xsettings(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(std::string("empty settings"));
  // The format's own byte-order byte: LSBFirst 0, MSBFirst 1 (not the X connection's letters).
  const auto order = static_cast<unsigned char>(bytes[0]);
  if (order > 1) return std::unexpected(std::string("unknown byte order"));
  Bytes in(bytes, order == 1);
  if (!in.text(4) || !in.u(4)) return std::unexpected(std::string("truncated header"));
  const auto count = in.u(4);
  if (!count) return std::unexpected(std::string("truncated header"));
  XSettings out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto type = in.u(1);
    if (!type || !in.u(1)) return std::unexpected(fmt::format("setting {} is truncated", i));
    const auto name_size = in.u(2);
    if (!name_size) return std::unexpected(fmt::format("setting {} is truncated", i));
    const auto name = in.text(*name_size);
    if (!name || !in.skip_to_four() || !in.u(4)) {
      return std::unexpected(fmt::format("setting {} is truncated", i));
    }
    XSettingValue value;
    if (*type == 0) {
      const auto number = in.u(4);
      if (!number) return std::unexpected(fmt::format("setting {} is truncated", i));
      value = static_cast<std::int32_t>(*number);
    } else if (*type == 1) {
      const auto size = in.u(4);
      const auto text = size ? in.text(*size) : std::nullopt;
      if (!text || !in.skip_to_four()) {
        return std::unexpected(fmt::format("setting {} is truncated", i));
      }
      value = std::string(*text);
    } else if (*type == 2) {
      std::array<std::uint16_t, 4> colour{};
      for (auto& channel : colour) {
        const auto part = in.u(2);
        if (!part) return std::unexpected(fmt::format("setting {} is truncated", i));
        channel = static_cast<std::uint16_t>(*part);
      }
      value = colour;
    } else {
      return std::unexpected(fmt::format("setting {} has unknown type {}", i, *type));
    }
    out.insert_or_assign(std::string(*name), std::move(value));
  }
  return out;
}

void DesktopAppearanceStore::apply(DesktopAppearance next,
                                   velm::Context<DesktopAppearanceStore>& cx) {
  if (next == appearance_) return;
  appearance_ = next;
  gm_log::info(kTarget, "Desktop appearance changed",
               {{"operation", "desktop_appearance"},
                {"dark", next.dark},
                {"animations_enabled", next.animations_enabled}});
  cx.notify();
}

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Watcher> Watcher::start(velm::Sender<DesktopAppearance> changes) {
  auto state = std::make_unique<State>(std::move(changes));
  State& s = *state;
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);

  SourceReadings first;
  if (auto address = session_bus_address()) {
    GError* error = nullptr;
    s.bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (s.bus == nullptr && error) g_error_free(error);
  }
  if (s.bus != nullptr) {
    g_dbus_connection_set_exit_on_close(s.bus, FALSE);
    // The callbacks run on the watcher's own context.
    g_main_context_push_thread_default(s.context);
    s.setting_changed = g_dbus_connection_signal_subscribe(
        s.bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, &s, nullptr);
    s.owner_changed = g_dbus_connection_signal_subscribe(
        s.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_owner_changed, &s,
        nullptr);
    g_main_context_pop_thread_default(s.context);
    read_portal(s.bus, first);
  }
  s.open_x();
  s.read_x(first);
  {
    std::lock_guard lock(s.mutex);
    s.readings = first;
    s.sent = resolve(first);
  }
  if (s.x != nullptr) {
    s.x_source = g_unix_fd_source_new(xcb_get_file_descriptor(s.x), G_IO_IN);
    g_source_set_callback(s.x_source, G_SOURCE_FUNC(on_x_readable), &s, nullptr);
    g_source_attach(s.x_source, s.context);
    g_source_unref(s.x_source);
    // Events that arrived with the first replies are already queued.
    GSource* drain = g_idle_source_new();
    g_source_set_callback(drain, on_start_drain, &s, nullptr);
    g_source_attach(drain, s.context);
    g_source_unref(drain);
  }
  s.thread = std::thread([&s] {
    g_main_context_push_thread_default(s.context);
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });
  // Named from here, so it carries the name from the start; Linux keeps 15 characters.
  pthread_setname_np(s.thread.native_handle(), "desk-settings");
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::~Watcher() {
  State& s = *state_;
  // Quit from inside the loop: a quit before the thread has entered it would be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      s.loop, nullptr);
  g_source_attach(quit, s.context);
  g_source_unref(quit);
  if (s.thread.joinable()) s.thread.join();
  if (s.bus != nullptr) {
    if (s.setting_changed != 0) g_dbus_connection_signal_unsubscribe(s.bus, s.setting_changed);
    if (s.owner_changed != 0) g_dbus_connection_signal_unsubscribe(s.bus, s.owner_changed);
    g_dbus_connection_close_sync(s.bus, nullptr, nullptr);
    g_object_unref(s.bus);
  }
  if (s.x_source != nullptr) g_source_destroy(s.x_source);
  // Callbacks still queued for the unsubscribed signals are dropped with the context.
  while (g_main_context_iteration(s.context, FALSE)) {
  }
  if (s.x != nullptr) xcb_disconnect(s.x);
  g_main_loop_unref(s.loop);
  g_main_context_unref(s.context);
}

DesktopAppearance Watcher::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->sent;
}

SourceReadings Watcher::readings() const {
  return state_->copy();
}

namespace {

velm::Future<void> apply_changes(velm::Receiver<DesktopAppearance> changes,
                                 velm::Entity<DesktopAppearanceStore> store,
                                 std::function<void(const DesktopAppearance&)> before_notify,
                                 velm::App& app) {
  for (;;) {
    auto next = co_await changes.recv();
    if (!next) break;
    before_notify(*next);
    app.update(store, [&](DesktopAppearanceStore& s, velm::Context<DesktopAppearanceStore>& cx) {
      s.apply(*next, cx);
    });
  }
}

}  // namespace

velm::Entity<DesktopAppearanceStore> watch(
    velm::App& app, std::function<void(const DesktopAppearance&)> before_notify) {
  auto [sender, receiver] = velm::unbounded<DesktopAppearance>();
  std::shared_ptr<Watcher> watcher = Watcher::start(std::move(sender));
  const DesktopAppearance first = watcher->current();
  const SourceReadings readings = watcher->readings();
  gm_log::info(kTarget, "Desktop appearance read",
               {{"operation", "desktop_appearance"},
                {"dark", first.dark},
                {"animations_enabled", first.animations_enabled},
                {"portal", readings.portal_color_scheme.has_value()},
                {"xsettings", readings.x_theme_name.has_value()}});
  before_notify(first);
  auto store = app.create(DesktopAppearanceStore(first));
  auto task = std::make_shared<velm::Task<void>>(
      app.spawn([receiver = std::move(receiver), store, before_notify, &app]() mutable {
        return apply_changes(std::move(receiver), store, std::move(before_notify), app);
      }));
  app.on_quit([task, watcher](velm::App&) mutable {
    task->reset();
    watcher.reset();
  });
  return store;
}

velm::Entity<DesktopAppearanceStore> watch_for_framework(velm::App& app) {
  return watch(app, [](const DesktopAppearance& appearance) {
    velm_qt::theme::set_system_appearance(appearance.dark ? velm_qt::theme::ThemeMode::Dark
                                                          : velm_qt::theme::ThemeMode::Light);
    velm_qt::theme::set_animations_enabled(appearance.animations_enabled);
  });
}

}  // namespace glimmary::platform::desktop_settings
