// The lookup host: routing of the flow's window requests to exactly one adapter, the quit path
// that waits for the native thread, and where a lookup window is placed next to the word.

#include "ui/lookup_windows/lookup_host.hpp"

#include <gtest/gtest.h>
#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glimmary::ui::lookup_host {
namespace {

using lookup::flow::FlowServices;
using lookup::flow::LookupFlow;
using lookup::flow::phase_name;
using lookup::snapshot::CaptureDisplay;
using lookup::snapshot::LookupSnapshot;
using lookup::snapshot::RecognitionOutcome;
using lookup::snapshot::RecognitionState;

// A lookup window adapter that only records: it owns a session from its open until the test
// says the window is gone.
struct FakeAdapter {
  // Holds one id at a time. An open fills it and a close request leaves it set, so the adapter
  // stays the owner until window_gone() resets it.
  std::optional<std::uint64_t> session;
  std::vector<std::uint64_t> opened;
  std::vector<std::uint64_t> closed;
  std::optional<std::string> unavailable;
  // What begin_native_shutdown() hands back. Left empty it stands for an adapter with no native
  // thread to wait for.
  std::optional<NativeShutdownWaiter> waiter;
  int shutdowns = 0;

  bool is_idle() const { return !session; }
  // Comparing an optional with a plain id is false while it is empty, so an idle adapter owns no
  // session, not even id 0.
  bool owns_session(std::uint64_t id) const { return session == id; }
  void open_session(velm::Entity<LookupRun>, std::uint64_t id, velm::Context<FakeAdapter>&) {
    session = id;
    opened.push_back(id);
  }
  // Records the request but keeps `session`: a real window outlives the request to close it, and
  // the tests need that gap to see the flow wait in Closing. A foreign id is neither recorded nor
  // accepted.
  bool close_matching_session(std::uint64_t id, velm::Context<FakeAdapter>&) {
    if (session != id) return false;
    closed.push_back(id);
    return true;
  }
  std::optional<std::string> unavailable_reason() const { return unavailable; }
  // Counts the call even when there is no waiter to return, so a test can tell a shutdown that had
  // nothing to wait for from one that was not asked for.
  std::optional<NativeShutdownWaiter> begin_native_shutdown(velm::Context<FakeAdapter>&) {
    ++shutdowns;
    return waiter;
  }
};

LookupSnapshot snapshot_with(RecognitionOutcome outcome, std::uint64_t id) {
  LookupSnapshot snap;
  snap.snapshot_id = id;
  snap.display = CaptureDisplay(1, 1.0);
  snap.recognition = std::move(outcome);
  return snap;
}

// A real LookupFlow whose capture finds no word at once, so each press reaches a window request.
struct HostFixture {
  // The callbacks are filled in first because the flow takes `services` by move; changing them
  // afterwards would not reach it.
  HostFixture() {
    FlowServices services;
    services.startup_ready = [](velm::App&) { return true; };
    services.preferences = [](velm::App&) {
      settings::LookupPreferences p;
      p.source_language = "en";
      p.target_language = "en";
      return p;
    };
    services.foreground = [](const auto&) {
      return std::optional<gm_source_context::SourceContext>();
    };
    // The result carries the id of the request it answers, so the flow can match the two.
    services.run_lookup = [](lookup::flow::BackgroundLookup in) {
      return snapshot_with(RecognitionOutcome::make("Nothing", "Local OCR miss", "no text"),
                           in.snapshot_id);
    };
    services.record_history = [](velm::App&, LookupRun) {};
    flow = t.app.create(LookupFlow(std::move(services)));
    overlay = t.app.create(FakeAdapter{});
    native = t.app.create(FakeAdapter{});
  }

  // The setting is a callback that reads `use_native` through `this` on each call. A test can
  // therefore flip the field after the install and change where the next window opens.
  void install_with_native_available() {
    LookupHostGlobal::install(t.app, *flow, adapter_of(*overlay), adapter_of(*native),
                              [this](velm::App&) { return use_native; });
  }
  // The reason is set before the install, so the host has no moment in which the native adapter
  // looks available.
  void install_with_native_unavailable() {
    t.app.update(*native, [](FakeAdapter& a, auto&) {
      a.unavailable = "Native lookup is not available in this build.";
    });
    install_with_native_available();
  }
  // Runs the dispatcher until it has nothing left to do. When press() returns, the lookup has
  // finished and its window request has reached an adapter or been refused.
  void press() {
    t.app.update(*flow, [](LookupFlow& f, auto& cx) {
      f.handle_trigger(gm_capture::TriggerSnapshot{}, 0, cx);
    });
    t.dispatcher->run_until_parked();
  }
  // The window of `session` went away: the adapter forgets it and the flow hears closed.
  void window_gone(velm::Entity<FakeAdapter>& adapter, std::uint64_t session) {
    // The adapter must be idle before the flow hears of the close: the flow may open its queued
    // lookup in response, and an Open while an adapter still owns a session ends the process.
    t.app.update(adapter, [](FakeAdapter& a, auto&) { a.session.reset(); });
    t.app.update(*flow,
                 [&](LookupFlow& f, auto& cx) { return f.lookup_surface_closed(session, cx); });
    t.dispatcher->run_until_parked();
  }
  std::string phase() { return std::string(phase_name(t.app.read(*flow).phase())); }
  const FakeAdapter& read(const velm::Entity<FakeAdapter>& a) { return t.app.read(a); }

  // Declared before the app, so it is constructed first and destroyed last and is still there for
  // lines logged while the app is torn down.
  gm_log::Capture log;
  velm::TestApp t;
  // The handles are optional because they are created in the constructor body, once the services
  // are ready. Declared after `t`, they are released before the app goes.
  std::optional<velm::Entity<LookupFlow>> flow;
  std::optional<velm::Entity<FakeAdapter>> overlay;
  std::optional<velm::Entity<FakeAdapter>> native;
  bool use_native = true;
};

// An unavailable native adapter overrides the setting. Both values of the setting must lead to the
// overlay, and the log must still show which one was asked for.
TEST(LookupHostRouting, NativeRequestedButUnavailableGoesToTheOverlay) {
  struct Case {
    bool use_native;
    std::string requested;
  };
  for (const Case& c : {Case{true, "true"}, Case{false, "false"}}) {
    SCOPED_TRACE(c.requested);
    // A new fixture for each case starts the session ids at 1 again and leaves no window open from
    // the case before.
    HostFixture fx;
    fx.use_native = c.use_native;
    fx.install_with_native_unavailable();
    fx.press();
    EXPECT_EQ(fx.read(*fx.overlay).opened, std::vector<std::uint64_t>{1});
    EXPECT_TRUE(fx.read(*fx.native).opened.empty());
    // The request and the availability are logged as separate fields, so a fallback (true, false)
    // can be told from a plain choice of the overlay (false, false).
    EXPECT_TRUE(
        fx.log.find("Lookup surface adapter selected", {{"operation", "lookup_surface_route"},
                                                        {"session_id", "1"},
                                                        {"requested_native", c.requested},
                                                        {"native_available", "false"},
                                                        {"selected", "glimmary"}}));
  }
}

// An Open is routed by the setting, a Close by ownership. If a Close followed the setting too,
// switching it while a window is up would send the request to an adapter that does not have that
// session.
TEST(LookupHostRouting, CloseGoesToTheOwnerWhateverTheSettingSaysNow) {
  HostFixture fx;
  fx.install_with_native_available();
  fx.press();
  ASSERT_EQ(fx.read(*fx.native).opened, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(fx.log.find("Lookup surface adapter selected",
                          {{"native_available", "true"}, {"selected", "native"}}));
  // The fake does not report that its window came up, so the test tells the flow. The next press
  // then meets an open window.
  fx.t.app.update(*fx.flow, [](LookupFlow& f, auto& cx) { return f.lookup_surface_opened(1, cx); });
  fx.t.dispatcher->run_until_parked();

  // The setting goes off while the native window is open; the next press closes it there.
  fx.use_native = false;
  fx.press();
  // The native adapter still owns session 1, so it gets the request although the setting now names
  // the overlay. The fake keeps the session, which holds the flow in Closing with the second
  // lookup queued.
  EXPECT_EQ(fx.read(*fx.native).closed, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(fx.read(*fx.overlay).closed.empty());
  EXPECT_EQ(fx.phase(), "Closing");

  // Once it is gone the queued lookup opens in the overlay: the setting counts at each Open.
  fx.window_gone(*fx.native, 1);
  EXPECT_EQ(fx.read(*fx.overlay).opened, std::vector<std::uint64_t>{2});
}

using LookupHostRoutingDeathTest = ::testing::Test;

// A Close needs exactly one owner and an Open needs idle adapters. The cases break each rule and
// expect the process to end with a message that names it.
TEST_F(LookupHostRoutingDeathTest, BrokenOwnershipStopsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The app is built inside the lambda, so it exists just in the child process that runs the death
  // statement. The flags give session 3 to one adapter, both or neither.
  const auto route = [](const LookupSurfaceEvent& event, bool overlay_busy, bool native_busy) {
    velm::TestApp t;
    auto overlay = t.app.create(FakeAdapter{});
    auto native = t.app.create(FakeAdapter{});
    if (overlay_busy) t.app.update(overlay, [](FakeAdapter& a, auto&) { a.session = 3; });
    if (native_busy) t.app.update(native, [](FakeAdapter& a, auto&) { a.session = 3; });
    LookupHostGlobal::route_surface_request(
        event, adapter_of(overlay), adapter_of(native), [](velm::App&) { return true; }, t.app);
  };
  const LookupSurfaceEvent close7{LookupSurfaceEvent::Close{7}};
  const LookupSurfaceEvent close3{LookupSurfaceEvent::Close{3}};
  // Zero owners: both adapters are idle, so nobody can close session 7.
  EXPECT_DEATH(route(close7, false, false), "exactly one lookup adapter must own session 7");
  // Two owners: both adapters hold session 3, and choosing either one would leave the other window
  // up.
  EXPECT_DEATH(route(close3, true, true), "exactly one lookup adapter must own session 3");
  // The setting asks for the native window, yet a busy overlay is enough to stop the Open: the
  // adapter that was not chosen must be idle too. The body is spelled out because the run has to
  // be created in the same app that routes it.
  EXPECT_DEATH(
      {
        velm::TestApp t;
        auto overlay = t.app.create(FakeAdapter{});
        auto native = t.app.create(FakeAdapter{});
        t.app.update(overlay, [](FakeAdapter& a, auto&) { a.session = 3; });
        auto run = t.app.create(
            LookupRun(lookup::model::LookupTrigger::Hotkey, LookupSnapshot{}, t.app.clock()));
        LookupHostGlobal::route_surface_request(
            LookupSurfaceEvent{LookupSurfaceEvent::Open{4, run}}, adapter_of(overlay),
            adapter_of(native), [](velm::App&) { return true; }, t.app);
      },
      "the VELM lookup adapter must be idle before opening a surface");
  // The mirror case: here the chosen native adapter itself still holds session 3 when session 4 is
  // to open.
  EXPECT_DEATH(
      {
        velm::TestApp t;
        auto overlay = t.app.create(FakeAdapter{});
        auto native = t.app.create(FakeAdapter{});
        t.app.update(native, [](FakeAdapter& a, auto&) { a.session = 3; });
        auto run = t.app.create(
            LookupRun(lookup::model::LookupTrigger::Hotkey, LookupSnapshot{}, t.app.clock()));
        LookupHostGlobal::route_surface_request(
            LookupSurfaceEvent{LookupSurfaceEvent::Open{4, run}}, adapter_of(overlay),
            adapter_of(native), [](velm::App&) { return true; }, t.app);
      },
      "the native lookup adapter must be idle before opening a surface");
}

// ---- Quit ----

TEST(LookupHostQuit, WithoutANativeThreadTheApplicationQuitsAtOnce) {
  HostFixture fx;
  fx.install_with_native_unavailable();
  // Registered as a quit hook, as the expectation on the global below relies on it having run by
  // the time the dispatcher stops.
  fx.t.app.on_quit([](velm::App& app) { release_on_quit(app); });
  LookupHostGlobal::quit_after_native_shutdown(fx.t.app);
  LookupHostGlobal::quit_after_native_shutdown(fx.t.app);  // the tray's Quit right after
  fx.t.dispatcher->run_until_parked();
  EXPECT_TRUE(fx.t.dispatcher->stopped());
  EXPECT_TRUE(fx.t.app.read(*fx.flow).shutting_down());
  // Two quit requests lead to one shutdown of the native adapter; the second finds the quit
  // already under way.
  EXPECT_EQ(fx.read(*fx.native).shutdowns, 1);
  EXPECT_EQ(fx.log.count("Waiting for native thread before VELM quit"), 0u);
  EXPECT_EQ(fx.t.app.try_global<LookupHostGlobal>(), nullptr);
  // The global has been removed by now, so this call has to cope with its absence. The check is
  // that it returns normally.
  LookupHostGlobal::quit_after_native_shutdown(fx.t.app);  // after the hooks: still nothing
}

// Once a quit has begun, no press may open a window while the native thread is being joined. The
// application then quits after a failed join as well as after a clean one, and the outcome shows
// in the log.
TEST(LookupHostQuit, StopsRoutingBeforeWaitingForTheNativeThread) {
  struct Case {
    std::string name;
    // Two levels: the outer optional says whether a result is written at all, the inner value
    // whether the join went well or carries an error text.
    std::optional<NativeShutdownWaiter::Result> result;  // none: the join job ends without one
    std::string message;
    std::string error;
  };
  const std::vector<Case> cases{
      {"clean join", NativeShutdownWaiter::Result{},
       "Native thread joined; proceeding to VELM quit", ""},
      {"teardown errors", std::unexpected(std::string("Close popup: window vanished")),
       "Native shutdown failed; exiting with teardown errors, not a clean-close acknowledgement",
       "Close popup: window vanished"},
      {"no result", std::nullopt,
       "Native shutdown failed; exiting with teardown errors, not a clean-close acknowledgement",
       "Native shutdown task ended without a join result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture fx;
    auto [waiter, writer] = NativeShutdownWaiter::create();
    // Boxed so that the test can destroy the writer at a chosen moment. Dropping it unwritten is
    // how the "no result" case ends the wait.
    auto writer_box = std::make_optional(std::move(writer));
    fx.t.app.update(*fx.native, [&](FakeAdapter& a, auto&) { a.waiter = waiter; });
    fx.install_with_native_available();
    LookupHostGlobal::quit_after_native_shutdown(fx.t.app);
    fx.t.dispatcher->run_until_parked();
    EXPECT_TRUE(fx.log.find("Waiting for native thread before VELM quit",
                            {{"operation", "winui_prequit"}}));
    // The writer is alive and has written nothing, so the quit must still be pending although the
    // dispatcher has run out of work.
    EXPECT_FALSE(fx.t.dispatcher->stopped());
    // A press now reaches no adapter: the flow refuses it and nothing is routed.
    fx.press();
    EXPECT_TRUE(fx.read(*fx.native).opened.empty());
    EXPECT_TRUE(fx.read(*fx.overlay).opened.empty());

    // Moves the test clock before the result arrives, which makes the logged wait exactly 40 ms
    // rather than a measured time.
    fx.t.dispatcher->advance_clock(std::chrono::milliseconds(40));
    if (c.result) writer_box->write(*c.result);
    writer_box.reset();
    fx.t.dispatcher->run_until_parked();
    // Holds for the failing cases too: a teardown error is reported but does not keep the
    // application running.
    EXPECT_TRUE(fx.t.dispatcher->stopped());
    const auto event =
        fx.log.find(c.message, {{"operation", "winui_prequit"}, {"elapsed_ms", "40"}});
    ASSERT_TRUE(event);
    if (!c.error.empty()) {
      EXPECT_EQ(event->text("error"), c.error);
    }
  }
}

// ---- Placement ----

struct PlacementCase {
  std::string name;
  RecognitionOutcome recognition;
  // Without a value the snapshot gets no display, and placement has to find the one under the
  // word.
  std::optional<std::uint64_t> display_id;
  // The anchor when no word was recognised. Cases with a word leave it at 0,0, which also shows
  // that the word wins over the pointer.
  double cursor_x = 0, cursor_y = 0;
  // The wanted size, not a promise: the frame shrinks to the work area or to the room on the
  // chosen side, and a pending or failed recognition gets 320 by 220.
  double width = 480, height = 320;
  std::vector<LookupDisplay> displays;
  std::optional<LookupFrame> expected;
};

RecognitionOutcome word_at(double x, double y, double w, double h) {
  auto outcome = RecognitionOutcome::make("cat", "Local CPU OCR (English)");
  outcome.set_word_frame({x, y, w, h, false});
  return outcome;
}
// Without `visible` the work area equals the whole display, as on a screen with no panels.
LookupDisplay display(std::uint64_t id, Rect bounds, std::optional<Rect> visible = std::nullopt) {
  return {id, bounds, visible.value_or(bounds)};
}

TEST(LookupFramePlacement, BelowWhenItFitsAboveOtherwiseInsideTheWorkArea) {
  const std::vector<LookupDisplay> one{display(1, {0, 0, 900, 700})};
  using enum FramePlacement;
  // The frame is centred on the anchor, kept inside the work area and set 8 pixels off. For "room
  // below" the word's centre is 420, so x = 420 - 240 = 180 and y = 200 + 20 + 8 = 228. At y = 600
  // below would end at 948, past 700, so the frame goes above: 600 - 8 - 320 = 272. If neither
  // side fits, the larger one wins and the height shrinks: 250 - 8 = 242 above against 400 - 278 =
  // 122 below. In the tie both are 150.
  const std::vector<PlacementCase> cases{
      {"room below", word_at(400, 200, 40, 20), 1, 0, 0, 480, 320, one,
       LookupFrame{180, 228, 480, 320, Below}},
      {"near the bottom goes above", word_at(400, 600, 40, 20), 1, 0, 0, 480, 320, one,
       LookupFrame{180, 272, 480, 320, Above}},
      {"neither side fits: a tie goes below",
       word_at(400, 158, 40, 84),
       1,
       0,
       0,
       480,
       320,
       {display(1, {0, 0, 900, 400})},
       LookupFrame{180, 250, 480, 150, Below}},
      {"more room above",
       word_at(400, 250, 40, 20),
       1,
       0,
       0,
       480,
       320,
       {display(1, {0, 0, 900, 400})},
       LookupFrame{180, 0, 480, 242, Above}},
      {"left edge is clamped", word_at(0, 200, 40, 20), 1, 0, 0, 480, 320, one,
       LookupFrame{0, 228, 480, 320, Below}},
      {"right edge is clamped", word_at(880, 200, 20, 20), 1, 0, 0, 480, 320, one,
       LookupFrame{420, 228, 480, 320, Below}},
      {"pending recognition is compact", RecognitionOutcome::pending(RecognitionState::slow()), 1,
       300, 300, 460, 520, one, LookupFrame{140, 308, 320, 220, Below}},
      {"failed recognition is compact", RecognitionOutcome::pending(RecognitionState::timed_out()),
       1, 300, 300, 460, 520, one, LookupFrame{140, 308, 320, 220, Below}},
      {"no word: anchored at the pointer",
       RecognitionOutcome::make("Nothing", "Local OCR miss", "no text"), 1, 300, 300, 480, 320, one,
       LookupFrame{60, 308, 480, 320, Below}},
      {"recorded display missing from the list", word_at(400, 200, 40, 20), 9, 0, 0, 480, 320, one,
       std::nullopt},
      {"wider than the work area", word_at(400, 200, 40, 20), 1, 0, 0, 1200, 320, one,
       LookupFrame{0, 228, 900, 320, Below}},
      {"work area without panels",
       word_at(400, 600, 40, 20),
       1,
       0,
       0,
       480,
       320,
       {display(1, {0, 0, 900, 700}, Rect{0, 30, 900, 640})},
       LookupFrame{180, 272, 480, 320, Above}},
      {"secondary display with an offset origin",
       word_at(2500, 650, 60, 20),
       2,
       0,
       0,
       480,
       320,
       {display(1, {0, 0, 1920, 1080}), display(2, {1920, 0, 1280, 720}, Rect{1920, 0, 1280, 690})},
       LookupFrame{2290, 322, 480, 320, Above}},
      {"no recorded display: the one under the word",
       word_at(2000, 100, 40, 20),
       std::nullopt,
       0,
       0,
       480,
       320,
       {display(1, {0, 0, 1920, 1080}), display(2, {1920, -200, 1280, 720})},
       LookupFrame{1920, 128, 480, 320, Below}},
      {"no recorded display and none under the word", word_at(5000, 100, 40, 20), std::nullopt, 0,
       0, 480, 320, one, std::nullopt},
      {"empty work area",
       word_at(400, 200, 40, 20),
       1,
       0,
       0,
       480,
       320,
       {display(1, {0, 0, 900, 700}, Rect{0, 0, 0, 700})},
       std::nullopt},
      {"no room on either side",
       word_at(10, 0, 40, 20),
       1,
       0,
       0,
       480,
       320,
       {display(1, {0, 0, 900, 20})},
       std::nullopt},
  };
  velm::TestApp t;
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    LookupSnapshot snap;
    snap.snapshot_id = 1;
    // The capture-time scale does not enter placement, which is in logical pixels throughout.
    if (c.display_id) snap.display = CaptureDisplay(*c.display_id, 1.5);
    snap.cursor = {c.cursor_x, c.cursor_y};
    snap.recognition = c.recognition;
    const LookupRun run(lookup::model::LookupTrigger::Hotkey, snap, t.app.clock());
    // Compares the whole optional, so a case that expects no frame fails if any frame comes back,
    // and the chosen side counts as well as the rectangle.
    EXPECT_EQ(place_lookup_frame(run, c.width, c.height, c.displays), c.expected);
  }
}

}  // namespace
}  // namespace glimmary::ui::lookup_host
