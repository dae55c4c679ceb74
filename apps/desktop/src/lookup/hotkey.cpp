#include "lookup/hotkey.hpp"

#include "lookup/flow.hpp"

#include <gm-log/log.hpp>
#include <velm/invariant.hpp>

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace glimmary::lookup::hotkey {
namespace {

constexpr std::string_view kFlowTarget = "glimmary_desktop::lookup::flow";

// The one route from the platform's events to the current listener's channel, shared by the
// main thread's sync and the event handler.
struct HotkeyRoute {
  hotkey_platform::HotkeyId id = 0;
  velm::Sender<HotkeyPress> presses;
  std::shared_ptr<hotkey_platform::HotkeyService> service;
};
std::mutex routing_lock;
std::optional<HotkeyRoute> route;

std::string failure_text(const hotkey_platform::RegisterError& error, std::string_view display) {
  using Kind = hotkey_platform::RegisterError::Kind;
  switch (error.kind) {
    case Kind::ListenerUnavailable:
      return listener_unavailable_text(error.system_error);
    case Kind::AlreadyInUse:
      return already_in_use_text(display);
    case Kind::Failed:
      break;
  }
  return register_failed_text(display, error.system_error);
}

// Registers `wanted`: the registration with its route, or the failure text.
std::expected<HotkeyRegistration, std::string> register_hotkey(
    const settings::LookupHotkey& wanted, const std::string& display,
    const std::shared_ptr<hotkey_platform::HotkeyService>& service,
    velm::Sender<HotkeyPress> presses, velm::App& app) {
  const auto key = hotkey_platform::parse_key_code(fmt::format("Key{}", wanted.key));
  velm::invariant(key.has_value(), "lookup hotkey keys are validated as ASCII letters");
  if (!service) return std::unexpected(listener_unavailable_text("no hotkey service is set up"));
  auto grab = service->register_hotkey(modifiers_of(wanted), *key, app);
  if (!grab) return std::unexpected(failure_text(grab.error(), display));
  HotkeyRegistration registration(std::move(*grab));
  if (auto taken = registration.take_route(std::move(presses), service)) {
    return std::unexpected(std::move(*taken));
  }
  install_event_handler();
  gm_log::info(hotkey_platform::kTarget, "Global hotkey registered",
               {{"operation", "global_hotkey_listener"}, {"hotkey", display}});
  return registration;
}

}  // namespace

// ---- Registration and state ----

HotkeyRegistration::HotkeyRegistration(std::unique_ptr<hotkey_platform::Registration> grab)
    : grab_(std::move(grab)), id_(grab_ ? grab_->id() : 0) {}

HotkeyRegistration::HotkeyRegistration(HotkeyRegistration&& other) noexcept
    : grab_(std::move(other.grab_)), id_(other.id_), routed_(std::exchange(other.routed_, false)) {}

HotkeyRegistration& HotkeyRegistration::operator=(HotkeyRegistration&& other) noexcept {
  if (this != &other) {
    if (grab_) unregister_lookup_hotkey(*this);
    grab_ = std::move(other.grab_);
    id_ = other.id_;
    routed_ = std::exchange(other.routed_, false);
  }
  return *this;
}

HotkeyRegistration::~HotkeyRegistration() {
  if (grab_) unregister_lookup_hotkey(*this);
}

std::optional<std::string> HotkeyRegistration::take_route(
    velm::Sender<HotkeyPress> presses, std::shared_ptr<hotkey_platform::HotkeyService> service) {
  std::lock_guard lock(routing_lock);
  if (route) return std::string(kRouteTaken);
  route = HotkeyRoute{id_, std::move(presses), std::move(service)};
  routed_ = true;
  return std::nullopt;
}

const std::string* HotkeyState::failure() const {
  const auto* failed = std::get_if<Failed>(&value);
  return failed ? &failed->error : nullptr;
}

std::string listener_unavailable_text(std::string_view system_error) {
  return fmt::format("X11 could not start the shortcut listener: {}", system_error);
}

std::string already_in_use_text(std::string_view display_text) {
  return fmt::format(
      "{} is already in use. Choose another shortcut or release it in the other app, then retry.",
      display_text);
}

std::string register_failed_text(std::string_view display_text, std::string_view system_error) {
  return fmt::format("X11 could not register {}: {}", display_text, system_error);
}

hotkey_platform::Modifiers modifiers_of(const settings::LookupHotkey& hotkey) {
  return {.command = hotkey.command,
          .control = hotkey.control,
          .shift = hotkey.shift,
          .option = hotkey.option};
}

void unregister_lookup_hotkey(HotkeyRegistration& registration) {
  if (registration.routed_) {
    std::optional<HotkeyRoute> taken;
    {
      std::lock_guard lock(routing_lock);
      taken = std::exchange(route, std::nullopt);
    }
    registration.routed_ = false;
    // The sender goes outside the lock; a press in flight holds its own until it is sent.
  }
  if (!registration.grab_) return;
  if (auto removed = registration.grab_->unregister(); !removed) {
    gm_log::warn(hotkey_platform::kTarget, "Failed to unregister global hotkey",
                 {{"operation", "global_hotkey_listener"},
                  {"error", removed.error()},
                  {"reason", "unregister_failed"}});
  }
  // Stops the listener and closes its connection: the hidden window's end.
  registration.grab_.reset();
}

void clear_hotkey_state(HotkeyState& state) {
  if (auto* registered = std::get_if<HotkeyState::Registered>(&state.value)) {
    unregister_lookup_hotkey(registered->registration);
  }
  state.value = HotkeyState::None{};
  state.hotkey.reset();
}

// ---- Synchronisation with the flow ----

void sync_lookup_hotkey(flow::LookupFlow& flow, velm::Context<flow::LookupFlow>& cx) {
  if (flow.shutting_down_) return;
  velm::App& app = cx.app();
  HotkeyState& state = flow.hotkey_;
  const bool ready = flow.services_.startup_ready && flow.services_.startup_ready(app);
  std::optional<settings::LookupHotkey> wanted;
  if (!ready) {
    if (std::holds_alternative<HotkeyState::None>(state.value)) return;
  } else {
    wanted = flow.services_.preferences(app).hotkey;
    if (!std::holds_alternative<HotkeyState::None>(state.value) && state.hotkey == wanted) return;
  }

  flow.hotkey_listener_.reset();
  clear_hotkey_state(state);
  if (!wanted) {
    cx.notify();
    return;
  }

  auto [presses, receiver] = velm::unbounded<HotkeyPress>();
  const std::string display = wanted->display_text();
  auto registered =
      register_hotkey(*wanted, display, flow.services_.hotkey_service, std::move(presses), app);
  if (registered) {
    state.value = HotkeyState::Registered{std::move(*registered)};
    flow.hotkey_listener_ =
        cx.spawn([receiver = std::move(receiver)](velm::WeakEntity<flow::LookupFlow> self,
                                                  velm::App& app) mutable {
          return flow::listen_for_hotkeys(std::move(self), std::move(receiver), app);
        });
  } else {
    gm_log::warn(
        kFlowTarget, "Global hotkey registration failed",
        {{"operation", "hotkey_start"}, {"hotkey", display}, {"error", registered.error()}});
    state.value = HotkeyState::Failed{std::move(registered.error())};
  }
  state.hotkey = wanted;
  cx.notify();
}

void retry_failed_lookup_hotkey(flow::LookupFlow& flow, velm::Context<flow::LookupFlow>& cx) {
  if (flow.hotkey_.failure() == nullptr) return;
  flow.hotkey_listener_.reset();
  clear_hotkey_state(flow.hotkey_);
  sync_lookup_hotkey(flow, cx);
}

// ---- Events ----

void on_hotkey_event(const hotkey_platform::HotkeyEvent& event) {
  std::optional<velm::Sender<HotkeyPress>> presses;
  std::shared_ptr<hotkey_platform::HotkeyService> service;
  {
    std::lock_guard lock(routing_lock);
    if (!route) return;
    if (event.state == hotkey_platform::KeyState::Released || event.id != route->id) return;
    presses = route->presses;
    service = route->service;
  }
  auto trigger = service->trigger_snapshot();
  if (!trigger) {
    gm_log::warn(hotkey_platform::kTarget, "Global hotkey ignored without a valid cursor position",
                 {{"operation", "global_hotkey_trigger"},
                  {"reason", "cursor_unavailable"},
                  {"error", trigger.error()}});
    return;
  }
  // Presses over the program's own windows count like any other.
  const std::uint32_t foreground = service->foreground_process_id();
  (void)presses->send(HotkeyPress{std::move(*trigger), foreground});
}

void install_event_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] { hotkey_platform::set_event_handler(&on_hotkey_event); });
}

}  // namespace glimmary::lookup::hotkey

namespace glimmary::lookup::flow {

velm::Future<void> listen_for_hotkeys(velm::WeakEntity<LookupFlow> flow,
                                      velm::Receiver<hotkey::HotkeyPress> presses, velm::App& app) {
  for (;;) {
    auto press = co_await presses.recv();
    if (!press) break;
    gm_log::info(hotkey::kFlowTarget, "Global hotkey consumed",
                 {{"operation", "hotkey_event"}, {"event", "lookup"}});
    auto strong = flow.upgrade();
    if (!strong) break;
    app.update(*strong, [&](LookupFlow& f, velm::Context<LookupFlow>& cx) {
      f.handle_trigger(press->trigger_snapshot, press->foreground_process_id, cx);
    });
  }
}

void LookupFlow::start(velm::Context<LookupFlow>& cx) {
  if (services_.warm_up_server) services_.warm_up_server(cx.app());
  if (services_.observe_stores) store_observers_ = services_.observe_stores(cx);
  cx.app().on_quit([self = cx.weak_entity()](velm::App& app) { on_app_quit(self, app); });
  hotkey::sync_lookup_hotkey(*this, cx);
}

void LookupFlow::on_app_quit(const velm::WeakEntity<LookupFlow>& flow, velm::App& app) {
  auto strong = flow.upgrade();
  if (!strong) return;
  app.update(*strong, [](LookupFlow& f, velm::Context<LookupFlow>& cx) { f.shut_down(cx); });
}

void LookupFlow::begin_quit(velm::Context<LookupFlow>& cx) {
  shut_down(cx);
}

}  // namespace glimmary::lookup::flow
