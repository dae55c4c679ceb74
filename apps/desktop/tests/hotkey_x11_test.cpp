// The lookup hotkey on a real X server (a private Xvfb with openbox): key presses from xdotool
// reach the lookup flow once per physical press, whatever the lock keys, a combination another
// client holds gives the "already in use" failure, and changing the hotkey moves the grab.

#include "lookup/flow.hpp"
#include "lookup/hotkey.hpp"
#include "platform/hotkey.hpp"
#include "support/private_x_server.hpp"
#include "support/run_on.hpp"

#include <gtest/gtest.h>
#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace glimmary::lookup::hotkey {
namespace {

using namespace std::chrono_literals;
using flow::LookupFlow;
using settings::LookupHotkey;

// Runs a program on the display and waits for it.
void run_on(const std::string& display, std::vector<std::string> args) {
  const std::string what = args[0] + " " + args[1];
  ASSERT_TRUE(test_support::run_command(display, std::move(args)).ok) << what;
}

// Another client of the display, which can grab a combination on the root window.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(c_); }
  // True when the server granted the grab of the letter with these modifiers.
  bool grab(char lower_letter, std::uint16_t modifiers) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* mapping = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    xcb_keycode_t keycode = 0;
    for (int key = 0; key < count && keycode == 0; ++key) {
      if (syms[key * mapping->keysyms_per_keycode] == static_cast<xcb_keysym_t>(lower_letter)) {
        keycode = static_cast<xcb_keycode_t>(setup->min_keycode + key);
      }
    }
    std::free(mapping);
    xcb_generic_error_t* error =
        xcb_request_check(c_, xcb_grab_key_checked(c_, 1, root_, modifiers, keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    const bool granted = error == nullptr;
    std::free(error);
    return granted;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

struct FakeStartup {
  bool ready = true;
};
struct FakeSettings {
  LookupHotkey hotkey;  // Shift+Alt+S
};

class HotkeyX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test_support::PrivateXServer::start(true);
    ASSERT_TRUE(server_) << "Xvfb with openbox did not start";
    flow::FlowServices services;
    services.startup_ready = [s = startup_](velm::App& app) { return app.read(s).ready; };
    services.preferences = [s = settings_](velm::App& app) {
      settings::LookupPreferences p;
      p.source_language = "en";
      p.hotkey = app.read(s).hotkey;
      return p;
    };
    services.run_lookup = [](flow::BackgroundLookup in) {
      snapshot::LookupSnapshot snap;
      snap.snapshot_id = in.snapshot_id;
      return snap;
    };
    services.hotkey_service = platform::hotkey::x11_service(server_->display());
    services.observe_stores = follow_stores(startup_, settings_);
    flow_ = t_.app.create(LookupFlow(std::move(services)));
  }
  void TearDown() override {
    flow_.reset();
    t_.dispatcher->run_until_parked();
  }

  void start_flow() {
    t_.app.update(*flow_, [](LookupFlow& f, velm::Context<LookupFlow>& cx) { f.start(cx); });
    t_.dispatcher->run_until_parked();
  }
  const LookupFlow& state() { return t_.app.read(*flow_); }
  std::uint64_t presses() { return state().last_snapshot_id(); }

  // Runs the main queue until `done` holds or five seconds pass; then answers `done`.
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      t_.dispatcher->run_until_parked();
      if (done() || std::chrono::steady_clock::now() > deadline) return done();
      std::this_thread::sleep_for(10ms);
    }
  }
  // Gives late events (repeats, a second delivery) the time to arrive, then the count.
  std::uint64_t settled_presses() {
    const auto until = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < until) {
      t_.dispatcher->run_until_parked();
      std::this_thread::sleep_for(10ms);
    }
    return presses();
  }
  void key(const std::string& keys) { run_on(server_->display(), {"xdotool", "key", keys}); }

  std::unique_ptr<test_support::PrivateXServer> server_;
  velm::TestApp t_;
  velm::Entity<FakeStartup> startup_ = t_.app.create(FakeStartup{});
  velm::Entity<FakeSettings> settings_ = t_.app.create(FakeSettings{});
  std::optional<velm::Entity<LookupFlow>> flow_;
};

TEST_F(HotkeyX11, EachKeyPressGivesOneLookupAtThePointer) {
  gm_log::Capture logs;
  start_flow();
  ASSERT_TRUE(state().hotkey().registered());
  run_on(server_->display(), {"xdotool", "mousemove", "300", "200"});
  key("shift+alt+s");
  ASSERT_TRUE(pump_until([&] { return presses() >= 1; }));
  EXPECT_TRUE(logs.find("Lookup trigger requested", {{"snapshot_id", "1"}, {"cursor", "300,200"}}));
  key("shift+alt+s");
  ASSERT_TRUE(pump_until([&] { return presses() >= 2; }));
  EXPECT_EQ(settled_presses(), 2u);
  EXPECT_EQ(logs.count("Global hotkey consumed"), 2u);
  // The bare letter and other combinations are not grabbed.
  key("s");
  key("alt+s");
  EXPECT_EQ(settled_presses(), 2u);
}

TEST_F(HotkeyX11, HoldingTheKeysGivesOnePress) {
  start_flow();
  ASSERT_TRUE(state().hotkey().registered());
  // Held well past the server's repeat delay, so the key repeats many times.
  run_on(server_->display(), {"xdotool", "keydown", "shift+alt+s"});
  std::this_thread::sleep_for(1500ms);
  run_on(server_->display(), {"xdotool", "keyup", "shift+alt+s"});
  ASSERT_TRUE(pump_until([&] { return presses() >= 1; }));
  EXPECT_EQ(settled_presses(), 1u);
  // The next physical press counts again.
  key("shift+alt+s");
  ASSERT_TRUE(pump_until([&] { return presses() >= 2; }));
  EXPECT_EQ(settled_presses(), 2u);
}

TEST_F(HotkeyX11, NumLockAndCapsLockDoNotStopTheHotkey) {
  start_flow();
  ASSERT_TRUE(state().hotkey().registered());
  key("Num_Lock");
  key("shift+alt+s");
  ASSERT_TRUE(pump_until([&] { return presses() >= 1; }));
  key("Caps_Lock");
  key("shift+alt+s");
  ASSERT_TRUE(pump_until([&] { return presses() >= 2; }));
  key("Num_Lock");
  key("shift+alt+s");
  ASSERT_TRUE(pump_until([&] { return presses() >= 3; }));
  key("Caps_Lock");
  EXPECT_EQ(settled_presses(), 3u);
}

TEST_F(HotkeyX11, ACombinationHeldByAnotherClientIsAlreadyInUse) {
  gm_log::Capture logs;
  OtherClient other(server_->display());
  ASSERT_TRUE(other.grab('s', XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1));
  start_flow();
  ASSERT_NE(state().hotkey().failure(), nullptr);
  EXPECT_EQ(*state().hotkey().failure(),
            "Shift+Alt+S is already in use. Choose another shortcut or release it in the other "
            "app, then retry.");
  EXPECT_TRUE(logs.find("Global hotkey registration failed", {{"hotkey", "Shift+Alt+S"}}));
  // The lock-key variants that were granted were given back with the failed attempt.
  EXPECT_TRUE(other.grab('s', XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | XCB_MOD_MASK_2));
}

TEST_F(HotkeyX11, ChangingTheHotkeyMovesTheGrab) {
  start_flow();
  ASSERT_TRUE(state().hotkey().registered());
  t_.app.update(settings_, [](FakeSettings& s, velm::Context<FakeSettings>& cx) {
    s.hotkey = LookupHotkey{'K', false, false, false, true};
    cx.notify();
  });
  t_.dispatcher->run_until_parked();
  ASSERT_TRUE(state().hotkey().registered());
  key("shift+alt+s");
  EXPECT_EQ(settled_presses(), 0u);
  key("ctrl+k");
  ASSERT_TRUE(pump_until([&] { return presses() >= 1; }));
  EXPECT_EQ(settled_presses(), 1u);
  // The old combination is free for other clients again.
  OtherClient other(server_->display());
  EXPECT_TRUE(other.grab('s', XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1));
  EXPECT_FALSE(other.grab('k', XCB_MOD_MASK_CONTROL));
}

}  // namespace
}  // namespace glimmary::lookup::hotkey
