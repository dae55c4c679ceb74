#include "platform/hotkey.hpp"

#include "gm-capture/platform/x11.hpp"

#include <gm-log/log.hpp>
#include <velm/channel.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace glimmary::platform::hotkey {

using namespace lookup::hotkey_platform;

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The lock keys a grab must ignore: Caps Lock, Num Lock (Mod2) and Mod5 (Scroll Lock or
// ISO_Level3 on common layouts), in every combination.
constexpr std::array<std::uint16_t, 8> kLockVariants = [] {
  constexpr std::array<std::uint16_t, 3> locks{XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_5};
  std::array<std::uint16_t, 8> out{};
  for (std::size_t subset = 0; subset < out.size(); ++subset) {
    for (std::size_t bit = 0; bit < locks.size(); ++bit) {
      if ((subset & (std::size_t{1} << bit)) != 0) out[subset] |= locks[bit];
    }
  }
  return out;
}();

std::uint16_t modifier_mask(Modifiers modifiers) {
  std::uint16_t mask = 0;
  if (modifiers.command) mask |= XCB_MOD_MASK_4;
  if (modifiers.control) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers.shift) mask |= XCB_MOD_MASK_SHIFT;
  if (modifiers.option) mask |= XCB_MOD_MASK_1;
  return mask;
}

std::string x_error_text(const xcb_generic_error_t& error) {
  return fmt::format("X error {} (request {}.{})", error.error_code, error.major_code,
                     error.minor_code);
}

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == number) return it.data;
  }
  return nullptr;
}

// The first keycode whose keysyms include the letter (either case).
std::optional<xcb_keycode_t> keycode_of(xcb_connection_t* c, char letter) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr));
  if (!mapping || mapping->keysyms_per_keycode == 0) return std::nullopt;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
  const int per_key = mapping->keysyms_per_keycode;
  // Latin letters have keysyms equal to their ASCII codes.
  const auto upper = static_cast<xcb_keysym_t>(letter);
  const auto lower = static_cast<xcb_keysym_t>(letter - 'A' + 'a');
  for (int key = 0; key < count && (key + 1) * per_key <= length; ++key) {
    for (int column = 0; column < per_key && column < 2; ++column) {
      const xcb_keysym_t sym = syms[key * per_key + column];
      if (sym == lower || sym == upper) {
        return static_cast<xcb_keycode_t>(setup->min_keycode + key);
      }
    }
  }
  return std::nullopt;
}

// Detectable auto-repeat (the XKB per-client flag): a held key then repeats as presses alone,
// with no release in between, so the listener can tell the repeats from new presses.
xcb_extension_t xkb_extension = {"XKEYBOARD", 0};

Reply<void> xkb_request(xcb_connection_t* c, std::uint8_t minor, void* body, std::size_t size) {
  std::array<iovec, 4> parts{};
  parts[2].iov_base = body;
  parts[2].iov_len = size;
  parts[3].iov_base = nullptr;
  parts[3].iov_len = 0;
  xcb_protocol_request_t request{2, &xkb_extension, minor, 0};
  const unsigned int sequence = xcb_send_request(c, 0, parts.data() + 2, &request);
  if (sequence == 0) return nullptr;
  xcb_generic_error_t* error = nullptr;
  Reply<void> reply(xcb_wait_for_reply(c, sequence, &error));
  std::free(error);
  return reply;
}

bool set_detectable_auto_repeat(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xkb_extension);
  if (ext == nullptr || ext->present == 0) return false;
  struct UseExtension {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t length = 0;
    std::uint16_t wanted_major = 1;
    std::uint16_t wanted_minor = 0;
  } use;
  auto used = xkb_request(c, 0, &use, sizeof(use));
  if (!used || static_cast<const std::uint8_t*>(used.get())[1] == 0) return false;
  struct PerClientFlags {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t length = 0;
    std::uint16_t device_spec = 0x0100;  // the core keyboard
    std::uint16_t pad = 0;
    std::uint32_t change = 1;  // detectable auto-repeat
    std::uint32_t value = 1;
    std::uint32_t controls_to_change = 0;
    std::uint32_t auto_controls = 0;
    std::uint32_t auto_control_values = 0;
  } flags;
  static_assert(sizeof(PerClientFlags) == 28);
  auto set = xkb_request(c, 21, &flags, sizeof(flags));
  if (!set) return false;
  std::uint32_t value = 0;
  std::memcpy(&value, static_cast<const std::uint8_t*>(set.get()) + 12, sizeof(value));
  return (value & 1u) != 0;
}

std::uint8_t event_type(const xcb_generic_event_t* event) {
  return event->response_type & 0x7f;
}

// The listener thread: reads the connection's key events until the stop descriptor fires or the
// connection breaks. Only the first press of a held key counts.
void listen(xcb_connection_t* c, int stop_fd, xcb_keycode_t keycode, HotkeyId id,
            velm::Sender<HotkeyEvent> events) {
  bool down = false;
  Reply<xcb_generic_event_t> held;
  for (;;) {
    for (;;) {
      Reply<xcb_generic_event_t> event(held ? held.release() : xcb_poll_for_event(c));
      if (!event) break;
      const std::uint8_t type = event_type(event.get());
      if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
      if (key->detail != keycode) continue;
      if (type == XCB_KEY_PRESS) {
        if (down) continue;
        down = true;
        (void)events.send(HotkeyEvent{id, KeyState::Pressed});
        continue;
      }
      // Without detectable auto-repeat a repeat is a release and a press with one time stamp.
      Reply<xcb_generic_event_t> next(xcb_poll_for_event(c));
      if (next && event_type(next.get()) == XCB_KEY_PRESS) {
        const auto* again = reinterpret_cast<const xcb_key_press_event_t*>(next.get());
        if (again->detail == keycode && again->time == key->time) continue;
      }
      held = std::move(next);
      down = false;
      (void)events.send(HotkeyEvent{id, KeyState::Released});
    }
    if (xcb_connection_has_error(c) != 0) return;
    std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c), POLLIN, 0},
                              pollfd{stop_fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
  }
}

velm::Future<void> pump_events(velm::Receiver<HotkeyEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    dispatch_event(*event);
  }
}

class X11Registration final : public Registration {
 public:
  X11Registration(xcb_connection_t* c, xcb_window_t root, xcb_keycode_t keycode,
                  std::uint16_t modifiers, HotkeyId id)
      : c_(c), root_(root), keycode_(keycode), modifiers_(modifiers), id_(id) {}

  // Starts the listener thread and the main-thread task that hands its events on.
  bool start(velm::App& app) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return false;
    auto [tx, rx] = velm::unbounded<HotkeyEvent>();
    pump_ = app.spawn([rx = std::move(rx)]() mutable -> velm::Future<void> {
      return pump_events(std::move(rx));
    });
    thread_ = std::thread([c = c_, stop = stop_fd_, keycode = keycode_, id = id_,
                           tx = std::move(tx)]() mutable { listen(c, stop, keycode, id, tx); });
    return true;
  }

  ~X11Registration() override {
    (void)unregister();
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof(one));
      thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    pump_.reset();
    xcb_disconnect(c_);
  }

  HotkeyId id() const override { return id_; }

  std::expected<void, std::string> unregister() override {
    if (!grabbed_) return {};
    grabbed_ = false;
    std::vector<xcb_void_cookie_t> cookies;
    for (const std::uint16_t locks : kLockVariants) {
      cookies.push_back(xcb_ungrab_key_checked(c_, keycode_, root_, modifiers_ | locks));
    }
    std::optional<std::string> failure;
    for (const auto cookie : cookies) {
      Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie));
      if (error && !failure) failure = x_error_text(*error);
    }
    if (!failure && xcb_connection_has_error(c_) != 0) {
      failure = std::string("the connection to the X server is broken");
    }
    if (failure) return std::unexpected(*failure);
    return {};
  }

  void mark_grabbed() { grabbed_ = true; }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_keycode_t keycode_;
  std::uint16_t modifiers_;
  HotkeyId id_;
  bool grabbed_ = false;
  int stop_fd_ = -1;
  std::thread thread_;
  velm::Task<void> pump_;
};

class X11HotkeyService final : public HotkeyService {
 public:
  explicit X11HotkeyService(std::optional<std::string> display) : display_(std::move(display)) {}

  std::expected<std::unique_ptr<Registration>, RegisterError> register_hotkey(
      Modifiers modifiers, KeyCode key, velm::App& app) override {
    const auto unavailable = [](std::string text) {
      return std::unexpected(
          RegisterError{RegisterError::Kind::ListenerUnavailable, std::move(text)});
    };
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display_ ? display_->c_str() : nullptr, &screen_number);
    if (const int error = xcb_connection_has_error(c); error != 0) {
      xcb_disconnect(c);
      return unavailable(fmt::format("cannot connect to the X display {} (error {})",
                                     display_.value_or("$DISPLAY"), error));
    }
    xcb_screen_t* screen = screen_of(c, screen_number);
    if (screen == nullptr) {
      xcb_disconnect(c);
      return unavailable(fmt::format("the X display has no screen {}", screen_number));
    }
    const std::optional<xcb_keycode_t> keycode = keycode_of(c, key.letter);
    if (!keycode) {
      xcb_disconnect(c);
      return std::unexpected(
          RegisterError{RegisterError::Kind::Failed,
                        fmt::format("no key of this keyboard produces {}", key.letter)});
    }
    if (!set_detectable_auto_repeat(c)) {
      gm_log::debug(kTarget, "Detectable key repeat is not available; repeats are filtered",
                    {{"operation", "global_hotkey_listener"}});
    }
    const std::uint16_t mask = modifier_mask(modifiers);
    auto registration = std::make_unique<X11Registration>(c, screen->root, *keycode, mask,
                                                          hotkey_id(modifiers, key));
    std::vector<xcb_void_cookie_t> cookies;
    for (const std::uint16_t locks : kLockVariants) {
      cookies.push_back(xcb_grab_key_checked(c, 1, screen->root, mask | locks, *keycode,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    std::optional<RegisterError> failure;
    for (const auto cookie : cookies) {
      Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
      if (!error || failure) continue;
      failure = RegisterError{error->error_code == XCB_ACCESS ? RegisterError::Kind::AlreadyInUse
                                                              : RegisterError::Kind::Failed,
                              x_error_text(*error)};
    }
    // The variants that were granted are released with the registration.
    registration->mark_grabbed();
    if (failure) return std::unexpected(std::move(*failure));
    if (!registration->start(app)) {
      return unavailable(
          fmt::format("cannot create the listener's stop signal: {}", std::strerror(errno)));
    }
    return registration;
  }

  std::expected<gm_capture::TriggerSnapshot, std::string> trigger_snapshot() override {
    if (!display_) return gm_capture::platform::windows::trigger_snapshot();
    auto screen = gm_capture::platform::x11::X11Screen::open(display_->c_str());
    if (!screen) return std::unexpected(screen.error());
    return gm_capture::platform::windows::trigger_snapshot(**screen);
  }

  std::uint32_t foreground_process_id() override {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display_ ? display_->c_str() : nullptr, &screen_number);
    std::uint32_t pid = 0;
    if (xcb_connection_has_error(c) == 0) {
      if (xcb_screen_t* screen = screen_of(c, screen_number)) {
        if (auto window = window_property(c, screen->root, "_NET_ACTIVE_WINDOW");
            window && *window != XCB_NONE) {
          pid = window_property(c, *window, "_NET_WM_PID").value_or(0);
        }
      }
    }
    xcb_disconnect(c);
    // A value that is not a positive process id counts as none.
    return pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ? 0 : pid;
  }

 private:
  // A 32-bit property's first value.
  static std::optional<std::uint32_t> window_property(xcb_connection_t* c, xcb_window_t window,
                                                      std::string_view name) {
    Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
      return std::nullopt;
    }
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  }

  std::optional<std::string> display_;
};

}  // namespace

std::shared_ptr<HotkeyService> x11_service(std::optional<std::string> display) {
  return std::make_shared<X11HotkeyService>(std::move(display));
}

}  // namespace glimmary::platform::hotkey
