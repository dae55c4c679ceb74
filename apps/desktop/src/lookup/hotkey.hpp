#pragma once

// The lookup hotkey of the lookup flow: keeps one system-wide hotkey registered while start-up is
// Ready, as the settings ask, routes its presses (with a trigger snapshot at the pointer) over a
// channel to the flow's listener, and remembers a failed registration so that it is not retried
// until the hotkey changes.

#include "lookup/hotkey_platform.hpp"
#include "settings/record.hpp"

#include <velm/app.hpp>
#include <velm/channel.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace glimmary::lookup::flow {
class LookupFlow;
}

namespace glimmary::lookup::hotkey {

// What the hotkey channel carries: the pointer at the press and the foreground window's process.
struct HotkeyPress {
  gm_capture::TriggerSnapshot trigger_snapshot;
  std::uint32_t foreground_process_id = 0;  // 0: none
};

// A registered hotkey: the platform's grab and its listener, and whether it owns the event route.
// Dropping it unregisters it when that has not been done.
class HotkeyRegistration {
 public:
  explicit HotkeyRegistration(std::unique_ptr<hotkey_platform::Registration> grab);
  HotkeyRegistration(HotkeyRegistration&& other) noexcept;
  HotkeyRegistration& operator=(HotkeyRegistration&&) noexcept;
  ~HotkeyRegistration();

  hotkey_platform::HotkeyId id() const { return id_; }

  // Makes this hotkey's presses go to `presses`, read through `service`; the route-taken text
  // when another registration owns the route.
  std::optional<std::string> take_route(velm::Sender<HotkeyPress> presses,
                                        std::shared_ptr<hotkey_platform::HotkeyService> service);

 private:
  friend void unregister_lookup_hotkey(HotkeyRegistration& registration);
  std::unique_ptr<hotkey_platform::Registration> grab_;
  hotkey_platform::HotkeyId id_ = 0;
  bool routed_ = false;
};

// The flow's hotkey: none, registered, or failed with the text of the last attempt; with the
// hotkey it was made for.
struct HotkeyState {
  struct None {};
  struct Registered {
    HotkeyRegistration registration;
  };
  struct Failed {
    std::string error;
  };
  std::variant<None, Registered, Failed> value;
  std::optional<settings::LookupHotkey> hotkey;

  bool registered() const { return std::holds_alternative<Registered>(value); }
  // The failure text, when failed.
  const std::string* failure() const;
};

// The failure texts of a registration.
std::string listener_unavailable_text(std::string_view system_error);
std::string already_in_use_text(std::string_view display_text);
std::string register_failed_text(std::string_view display_text, std::string_view system_error);
inline constexpr std::string_view kRouteTaken =
    "Another lookup shortcut listener still owns event routing.";

// The modifiers of a settings hotkey as the platform names them.
hotkey_platform::Modifiers modifiers_of(const settings::LookupHotkey& hotkey);

// Brings the flow's hotkey in line with the start-up stage and the settings; a method of the flow.
void sync_lookup_hotkey(flow::LookupFlow& flow, velm::Context<flow::LookupFlow>& cx);

// "Retry shortcut": a failed registration is dropped and the saved hotkey registered again;
// any other state is left alone.
void retry_failed_lookup_hotkey(flow::LookupFlow& flow, velm::Context<flow::LookupFlow>& cx);

// Takes the route's sender out (closing the listener's channel once no press is in flight) and
// removes the grab; a refusal is logged. The registration stays, without its grab.
void unregister_lookup_hotkey(HotkeyRegistration& registration);

// Tears the state down to none: a registration is unregistered and released, a failure forgotten.
void clear_hotkey_state(HotkeyState& state);

// The handler of every hotkey event: a press of the routed hotkey becomes a HotkeyPress on the
// route's channel; releases, other ids and presses without a cursor position are dropped.
void on_hotkey_event(const hotkey_platform::HotkeyEvent& event);

// Installs on_hotkey_event as the platform's event handler, once per process.
void install_event_handler();

// The observer hook of FlowServices: on every notification of the start-up store or the settings
// store, the flow runs sync_lookup_hotkey.
template <class StartupStore, class SettingsStore>
std::function<std::vector<velm::Subscription>(velm::Context<flow::LookupFlow>&)> follow_stores(
    velm::Entity<StartupStore> startup, velm::Entity<SettingsStore> settings) {
  return [startup = std::move(startup),
          settings = std::move(settings)](velm::Context<flow::LookupFlow>& cx) {
    const auto sync = [](flow::LookupFlow& f, velm::Context<flow::LookupFlow>& c) {
      sync_lookup_hotkey(f, c);
    };
    std::vector<velm::Subscription> subscriptions;
    subscriptions.push_back(cx.observe(startup, sync));
    subscriptions.push_back(cx.observe(settings, sync));
    return subscriptions;
  };
}

}  // namespace glimmary::lookup::hotkey
