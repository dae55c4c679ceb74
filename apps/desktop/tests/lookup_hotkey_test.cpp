// The lookup hotkey against a recording stand-in of the platform's hotkey service (the real grab
// is exercised under Xvfb in hotkey_x11_test): when it is registered, re-registered and given up,
// its failure texts, the press path into the flow, quitting, the tray's Look Up, and the Debug
// tab's development lookup at the pointer.

#include "lookup/flow.hpp"
#include "lookup/hotkey.hpp"
#include "platform/tray.hpp"

#include <gtest/gtest.h>
#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glimmary::lookup::hotkey {
namespace {

namespace hp = glimmary::lookup::hotkey_platform;
using flow::LookupFlow;
using settings::LookupHotkey;

// Shared by the service and the registration it hands out, so the test can still read what
// happened after the flow has destroyed the registration.
struct GrabRecord {
  hp::Modifiers modifiers;
  hp::KeyCode key;
  // Set by an explicit unregister() call, while `released` is set by the destructor. Keeping them
  // apart shows that the flow does both: it gives the key back and then drops the object.
  bool unregistered = false;
  bool released = false;
  std::optional<std::string> refuse_unregister;
};

class FakeRegistration final : public hp::Registration {
 public:
  explicit FakeRegistration(std::shared_ptr<GrabRecord> record) : record_(std::move(record)) {}
  ~FakeRegistration() override { record_->released = true; }
  hp::HotkeyId id() const override { return hp::hotkey_id(record_->modifiers, record_->key); }
  // The attempt is recorded before the refusal is returned, so a failed unregister still counts as
  // one that was made.
  std::expected<void, std::string> unregister() override {
    record_->unregistered = true;
    if (record_->refuse_unregister) return std::unexpected(*record_->refuse_unregister);
    return {};
  }

 private:
  std::shared_ptr<GrabRecord> record_;
};

// Stands in for the desktop: it grants or refuses grabs, and reports the pointer and the
// foreground process from fields a test can change at any time.
struct FakeDesktop final : hp::HotkeyService {
  // Granted grabs in order. A refused registration adds nothing, so the size counts successes, not
  // attempts.
  std::vector<std::shared_ptr<GrabRecord>> grabs;
  // Applies to each registration until it is reset, not just to the next one.
  std::optional<hp::RegisterError> refuse;
  std::expected<gm_capture::TriggerSnapshot, std::string> snapshot = gm_capture::TriggerSnapshot{};
  std::uint32_t pid = 4242;

  std::expected<std::unique_ptr<hp::Registration>, hp::RegisterError> register_hotkey(
      hp::Modifiers modifiers, hp::KeyCode key, velm::App&) override {
    if (refuse) return std::unexpected(*refuse);
    grabs.push_back(
        std::make_shared<GrabRecord>(GrabRecord{modifiers, key, false, false, std::nullopt}));
    // The registration shares the record just stored, which is how its later unregister and
    // destruction become visible in `grabs`.
    return std::make_unique<FakeRegistration>(grabs.back());
  }
  std::expected<gm_capture::TriggerSnapshot, std::string> trigger_snapshot() override {
    return snapshot;
  }
  std::uint32_t foreground_process_id() override { return pid; }
};

struct FakeStartup {
  bool ready = false;
};
struct FakeSettings {
  LookupHotkey hotkey;  // Shift+Alt+S
};

struct Fixture {
  Fixture() {
    // Fractions on purpose: the log lines show the position rounded, 812.4 to 812 and 454.6 to
    // 455.
    desktop->snapshot->logical_cursor = {812.4, 454.6};
    flow = make_flow();
    // Starts the flow while the startup store is not ready yet, so each test decides when the
    // first registration may happen.
    t.app.update(*flow, [](LookupFlow& f, velm::Context<LookupFlow>& cx) { f.start(cx); });
    t.dispatcher->run_until_parked();
  }
  // The flow goes first and its remaining work is drained while the app and both stores still
  // exist; the members are destroyed only after this body.
  ~Fixture() {
    flow.reset();
    t.dispatcher->run_until_parked();
  }

  // Can be called again for a second flow. Both then share the desktop, the stores and the list of
  // process ids, as two listeners in one process would.
  velm::Entity<LookupFlow> make_flow() {
    flow::FlowServices services;
    // The store handle is captured by value but read on each call, so the flow sees the current
    // state rather than the one at creation.
    services.startup_ready = [s = startup](velm::App& app) { return app.read(s).ready; };
    services.preferences = [s = settings](velm::App& app) {
      settings::LookupPreferences p;
      p.source_language = "en";
      p.hotkey = app.read(s).hotkey;
      return p;
    };
    // A capture that fails at once: the lookup ends without a screenshot.
    services.run_lookup = [pids = pids](flow::BackgroundLookup in) {
      // Records which process each background lookup was started for, in the order they ran.
      pids->push_back(in.request.foreground_process_id);
      snapshot::LookupSnapshot snap;
      snap.snapshot_id = in.snapshot_id;
      return snap;
    };
    services.hotkey_service = desktop;
    // Makes notifications from either store reach the flow. Without it the setters below would
    // change values that the flow has no cause to look at again.
    services.observe_stores = follow_stores(startup, settings);
    return t.app.create(LookupFlow(std::move(services)));
  }

  // Notifies even when the value stays the same. Tests use that to send a repeated notice and
  // check that the flow ignores it.
  void set_ready(bool ready) {
    t.app.update(startup, [&](FakeStartup& s, velm::Context<FakeStartup>& cx) {
      s.ready = ready;
      cx.notify();
    });
    t.dispatcher->run_until_parked();
  }
  void set_hotkey(LookupHotkey hotkey) {
    t.app.update(settings, [&](FakeSettings& s, velm::Context<FakeSettings>& cx) {
      s.hotkey = hotkey;
      cx.notify();
    });
    t.dispatcher->run_until_parked();
  }
  // Goes through the platform's process-wide dispatch and names no flow, so whichever listener
  // holds the route receives it, and an id that is not routed ends there.
  void event(hp::HotkeyId id, hp::KeyState state = hp::KeyState::Pressed) {
    hp::dispatch_event({id, state});
    t.dispatcher->run_until_parked();
  }
  const LookupFlow& state() { return t.app.read(*flow); }

  // The order of the members matters: the stores are created from `t.app`, so it must come before
  // them, and `flow` is last because make_flow() uses the others.
  velm::TestApp t;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<std::vector<std::uint32_t>> pids = std::make_shared<std::vector<std::uint32_t>>();
  velm::Entity<FakeStartup> startup = t.app.create(FakeStartup{});
  velm::Entity<FakeSettings> settings = t.app.create(FakeSettings{});
  std::optional<velm::Entity<LookupFlow>> flow;
};

const LookupHotkey kShiftAltS{};
const LookupHotkey kCtrlK{'K', false, false, false, true};

// Builds the id from modifiers and key just as FakeRegistration::id() does, so an event can be
// sent for a hotkey that was never grabbed or has been given up.
hp::HotkeyId id_of(const LookupHotkey& hotkey) {
  return hp::hotkey_id(modifiers_of(hotkey), hp::KeyCode{hotkey.key});
}

TEST(LookupHotkey, RegisteredOnlyWhileReadyAndReRegisteredWhenTheHotkeyChanges) {
  // Created before the fixture so that it also catches what the flow logs while starting.
  gm_log::Capture logs;
  Fixture f;
  EXPECT_TRUE(f.desktop->grabs.empty());
  EXPECT_TRUE(std::holds_alternative<HotkeyState::None>(f.state().hotkey().value));
  f.set_hotkey(kShiftAltS);  // a settings notification before Ready registers nothing either
  EXPECT_TRUE(f.desktop->grabs.empty());

  f.set_ready(true);
  ASSERT_EQ(f.desktop->grabs.size(), 1u);
  EXPECT_EQ(f.desktop->grabs[0]->key, hp::KeyCode{'S'});
  // Alt in the hotkey text is `option` in the platform's modifiers.
  EXPECT_EQ(f.desktop->grabs[0]->modifiers, (hp::Modifiers{.shift = true, .option = true}));
  EXPECT_TRUE(f.state().hotkey().registered());
  EXPECT_EQ(f.state().hotkey().hotkey, kShiftAltS);
  EXPECT_TRUE(f.state().has_hotkey_listener());
  EXPECT_TRUE(logs.find("Global hotkey registered",
                        {{"operation", "global_hotkey_listener"}, {"hotkey", "Shift+Alt+S"}}));

  // The same hotkey again (any other settings change, a start-up progress note) does nothing.
  f.set_hotkey(kShiftAltS);
  f.set_ready(true);
  ASSERT_EQ(f.desktop->grabs.size(), 1u);
  EXPECT_FALSE(f.desktop->grabs[0]->unregistered);

  // The old grab refuses to go. The change must carry on regardless: the failure is logged, the
  // old registration is still destroyed and the new hotkey is registered.
  f.desktop->grabs[0]->refuse_unregister = "X error 8";
  f.set_hotkey(kCtrlK);
  ASSERT_EQ(f.desktop->grabs.size(), 2u);
  EXPECT_TRUE(f.desktop->grabs[0]->unregistered);
  EXPECT_TRUE(f.desktop->grabs[0]->released);
  EXPECT_TRUE(logs.find("Failed to unregister global hotkey",
                        {{"error", "X error 8"}, {"reason", "unregister_failed"}}));
  EXPECT_EQ(f.desktop->grabs[1]->modifiers, (hp::Modifiers{.control = true}));
  EXPECT_EQ(f.state().hotkey().hotkey, kCtrlK);

  // Leaving Ready takes the hotkey away.
  f.set_ready(false);
  EXPECT_TRUE(f.desktop->grabs[1]->released);
  EXPECT_TRUE(std::holds_alternative<HotkeyState::None>(f.state().hotkey().value));
  // The listener goes together with the registration, so nothing keeps listening for a hotkey that
  // is no longer held.
  EXPECT_FALSE(f.state().has_hotkey_listener());
}

// A failure is remembered for the hotkey it belongs to. Further notices about the same hotkey do
// not try again, while a different hotkey gets a fresh attempt.
TEST(LookupHotkey, AFailedRegistrationKeepsItsTextAndIsRetriedOnlyForAnotherHotkey) {
  using Kind = hp::RegisterError::Kind;
  struct Case {
    hp::RegisterError error;
    std::string text;
  };
  // The text depends on the kind: a hotkey in use is named with advice and the system's detail is
  // left out, a listener failure gives just the detail, and other failures give both.
  const std::vector<Case> cases{
      {{Kind::AlreadyInUse, "X error 10 (request 33.0)"},
       "Shift+Alt+S is already in use. Choose another shortcut or release it in the other app, "
       "then retry."},
      {{Kind::ListenerUnavailable, "cannot connect to the X display :9 (error 2)"},
       "X11 could not start the shortcut listener: cannot connect to the X display :9 (error 2)"},
      {{Kind::Failed, "no key of this keyboard produces S"},
       "X11 could not register Shift+Alt+S: no key of this keyboard produces S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gm_log::Capture logs;
    Fixture f;
    // Must be set before Ready, because the registration is attempted inside set_ready().
    f.desktop->refuse = c.error;
    f.set_ready(true);
    ASSERT_NE(f.state().hotkey().failure(), nullptr);
    EXPECT_EQ(*f.state().hotkey().failure(), c.text);
    EXPECT_FALSE(f.state().has_hotkey_listener());
    const auto warning = logs.find("Global hotkey registration failed",
                                   {{"operation", "hotkey_start"}, {"hotkey", "Shift+Alt+S"}});
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, gm_log::Level::Warn);
    EXPECT_EQ(warning->text("error"), c.text);

    // Not retried while the hotkey stays the same, even once the other program let it go.
    f.desktop->refuse.reset();
    f.set_hotkey(kShiftAltS);
    f.set_ready(true);
    // The refusal is lifted by now, so a retry would have succeeded and left a grab. An empty list
    // therefore proves that none was made, and the single warning agrees.
    EXPECT_TRUE(f.desktop->grabs.empty());
    EXPECT_EQ(logs.count("Global hotkey registration failed"), 1u);

    f.set_hotkey(kCtrlK);
    ASSERT_EQ(f.desktop->grabs.size(), 1u);
    EXPECT_TRUE(f.state().hotkey().registered());
  }
}

TEST(LookupHotkey, APressOfTheRoutedHotkeyBecomesALookupWithTheForegroundProcess) {
  gm_log::Capture logs;
  Fixture f;
  f.set_ready(true);
  f.event(id_of(kShiftAltS));
  EXPECT_EQ(f.state().last_snapshot_id(), 1u);
  EXPECT_TRUE(
      logs.find("Global hotkey consumed", {{"operation", "hotkey_event"}, {"event", "lookup"}}));
  EXPECT_TRUE(logs.find("Lookup trigger requested",
                        {{"trigger", "hotkey"}, {"snapshot_id", "1"}, {"cursor", "812,455"}}));
  // The process id is passed on to the background lookup, not just logged with the trigger.
  EXPECT_EQ(*f.pids, (std::vector<std::uint32_t>{4242}));

  // Releases and other hotkeys' ids end at the route.
  f.event(id_of(kShiftAltS), hp::KeyState::Released);
  f.event(id_of(kCtrlK));
  // Neither event used up an id: the release has the right id but the wrong state, and the other
  // combination is not routed at this point.
  EXPECT_EQ(f.state().last_snapshot_id(), 1u);

  // A press without a cursor position is dropped with its warning.
  f.desktop->snapshot = std::unexpected(std::string("the pointer is on no monitor"));
  f.event(id_of(kShiftAltS));
  // A dropped press takes no snapshot id either, so the next accepted one below gets 2, not 3.
  EXPECT_EQ(f.state().last_snapshot_id(), 1u);
  EXPECT_TRUE(logs.find("Global hotkey ignored without a valid cursor position",
                        {{"operation", "global_hotkey_trigger"},
                         {"reason", "cursor_unavailable"},
                         {"error", "the pointer is on no monitor"}}));
  f.desktop->snapshot = gm_capture::TriggerSnapshot{};

  // After a change only the new combination reaches the flow, through the new listener.
  f.set_hotkey(kCtrlK);
  f.event(id_of(kShiftAltS));
  EXPECT_EQ(f.state().last_snapshot_id(), 1u);
  f.event(id_of(kCtrlK));
  EXPECT_EQ(f.state().last_snapshot_id(), 2u);
  // Six events were sent and two became lookups. The press without a cursor position is not
  // counted as consumed.
  EXPECT_EQ(logs.count("Global hotkey consumed"), 2u);
}

TEST(LookupHotkey, QuittingUnregistersAndNothingRegistersAgain) {
  Fixture f;
  f.set_ready(true);
  ASSERT_EQ(f.desktop->grabs.size(), 1u);
  // The flow entity outlives the quit because the fixture still holds it, so its final state can
  // be read below.
  f.t.app.quit();
  f.t.dispatcher->run_until_parked();
  EXPECT_TRUE(f.t.dispatcher->stopped());
  EXPECT_TRUE(f.state().shutting_down());
  EXPECT_TRUE(f.desktop->grabs[0]->unregistered);
  EXPECT_TRUE(f.desktop->grabs[0]->released);
  EXPECT_TRUE(std::holds_alternative<HotkeyState::None>(f.state().hotkey().value));
  EXPECT_FALSE(f.state().has_hotkey_listener());

  // Both notices would register a hotkey in a running flow, one with a new combination and one
  // with Ready. After the quit neither may, and the number of grabs stays at one.
  f.set_hotkey(kCtrlK);
  f.set_ready(true);
  EXPECT_EQ(f.desktop->grabs.size(), 1u);
  f.event(id_of(kShiftAltS));
  EXPECT_EQ(f.state().last_snapshot_id(), 0u);
}

// The process has one route for hotkey events. A second listener must fail without disturbing the
// first, and must not sit on a grab whose presses it would not get.
TEST(LookupHotkey, ASecondListenerCannotTakeTheRouteAndReleasesItsGrab) {
  Fixture f;
  f.set_ready(true);
  ASSERT_TRUE(f.state().hotkey().registered());
  auto second = f.make_flow();
  // The startup store is ready already, so this flow tries to register as soon as it starts.
  f.t.app.update(second, [](LookupFlow& s, velm::Context<LookupFlow>& cx) { s.start(cx); });
  f.t.dispatcher->run_until_parked();
  ASSERT_NE(f.t.app.read(second).hotkey().failure(), nullptr);
  EXPECT_EQ(*f.t.app.read(second).hotkey().failure(), kRouteTaken);
  // The desktop granted the second grab, so the failure comes from the taken route and not from
  // the service. The grab then has to be handed back.
  ASSERT_EQ(f.desktop->grabs.size(), 2u);
  EXPECT_TRUE(f.desktop->grabs[1]->released);
  // The first flow keeps its presses.
  f.event(id_of(kShiftAltS));
  EXPECT_EQ(f.state().last_snapshot_id(), 1u);
  EXPECT_EQ(f.t.app.read(second).last_snapshot_id(), 0u);
}

TEST(LookupHotkey, TrayLookUpEntersTheSameAdmission) {
  gm_log::Capture logs;
  Fixture f;
  f.set_ready(true);
  // Nothing has been remembered in it, so look_up() reads the pointer from the desktop at the time
  // of the call.
  platform::tray::PointerBeforeMenu pointer;
  platform::tray::look_up(f.flow->downgrade(), *f.desktop, pointer, f.t.app);
  f.t.dispatcher->run_until_parked();
  EXPECT_EQ(f.state().last_snapshot_id(), 1u);
  EXPECT_TRUE(logs.find("Lookup trigger requested", {{"trigger", "hotkey"}, {"snapshot_id", "1"}}));
  EXPECT_EQ(*f.pids, (std::vector<std::uint32_t>{4242}));

  f.desktop->snapshot = std::unexpected(std::string("the pointer is on no monitor"));
  platform::tray::look_up(f.flow->downgrade(), *f.desktop, pointer, f.t.app);
  // The id is unchanged: without a position the tray request is turned away before it reaches the
  // flow's numbering.
  EXPECT_EQ(f.state().last_snapshot_id(), 1u);
  const auto skipped = logs.find(
      "Tray lookup skipped because the cursor position is unavailable",
      {{"operation", "lookup_trigger"}, {"trigger", "tray"}, {"reason", "cursor_unavailable"}});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->level, gm_log::Level::Error);
  // The tray's line gives a reason but no error text, unlike the hotkey's warning, which passes on
  // what the desktop said.
  EXPECT_FALSE(skipped->text("error"));

  // Taken before the reset, since a weak handle can only be made from a living entity. Dropping
  // the fixture's strong handle then leaves the tray with an owner that is gone, which it must log
  // instead of using.
  const auto gone = f.flow->downgrade();
  f.flow.reset();
  f.t.dispatcher->run_until_parked();
  platform::tray::look_up(gone, *f.desktop, pointer, f.t.app);
  EXPECT_TRUE(
      logs.find("The lookup owner was unexpectedly released", {{"operation", "tray_lookup"}}));
}

TEST(LookupHotkey, TrayLookUpLooksWhereThePointerWasBeforeTheMenuOpened) {
  gm_log::Capture logs;
  Fixture f;
  f.set_ready(true);
  gm_capture::TriggerSnapshot at_word;
  at_word.logical_cursor = {320, 240};
  gm_capture::TriggerSnapshot on_menu;
  on_menu.logical_cursor = {900, 40};
  platform::tray::PointerBeforeMenu pointer;
  // The menu opens with the pointer at the word; the click on "Look Up" is over the menu.
  f.desktop->snapshot = at_word;
  // Reads the desktop now, while it still reports 320,240. Remembering after the next line would
  // store the position over the menu.
  pointer.remember(*f.desktop);
  f.desktop->snapshot = on_menu;
  platform::tray::look_up(f.flow->downgrade(), *f.desktop, pointer, f.t.app);
  f.t.dispatcher->run_until_parked();
  EXPECT_TRUE(logs.find("Lookup trigger requested", {{"snapshot_id", "1"}, {"cursor", "320,240"}}));
  // The remembered position serves one lookup: without the menu the pointer is read afresh.
  platform::tray::look_up(f.flow->downgrade(), *f.desktop, pointer, f.t.app);
  f.t.dispatcher->run_until_parked();
  EXPECT_TRUE(logs.find("Lookup trigger requested", {{"snapshot_id", "2"}, {"cursor", "900,40"}}));
}

}  // namespace
}  // namespace glimmary::lookup::hotkey

namespace glimmary::lookup::hotkey {
namespace {

// Drains the dispatcher as the fixture's own helpers do, so the phase and the run can be read
// straight afterwards.
void trigger_development(Fixture& f) {
  f.t.app.update(*f.flow, [](LookupFlow& flow, velm::Context<LookupFlow>& cx) {
    flow.trigger_development_lookup(cx);
  });
  f.t.dispatcher->run_until_parked();
}

TEST(DevelopmentLookup, EachPressTakesTheNextIdAndCancelsTheLookupBefore) {
  gm_log::Capture log;
  Fixture f;
  trigger_development(f);
  ASSERT_EQ(f.state().last_snapshot_id(), 1u);
  // A copy of the token, because the flow has a new one after the second press. It lets the test
  // see that the first lookup was cancelled while the current one was not.
  const velm::CancellationToken first = f.state().cancellation();
  trigger_development(f);
  EXPECT_EQ(f.state().last_snapshot_id(), 2u);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(f.state().cancellation().is_cancelled());
  for (const std::string id : {"1", "2"}) {
    EXPECT_TRUE(log.find("Development lookup trigger requested", {{"operation", "lookup_trigger"},
                                                                  {"trigger", "debug_preview"},
                                                                  {"snapshot_id", id},
                                                                  {"cursor", "812,455"},
                                                                  {"source_language", "en"}}))
        << id;
  }
  // The first window is still up: the second lookup waits for its close, then opens.
  const auto* closing = std::get_if<flow::PhaseClosing>(&f.state().phase());
  // No window host is installed here, so nothing answers the close request and the flow stays in
  // this phase until the test reports the close.
  ASSERT_NE(closing, nullptr);
  ASSERT_TRUE(closing->pending.has_value());
  EXPECT_EQ(closing->pending->snapshot_id(), 2u);
  // Copied out because `closing` points into the flow's own phase, which the update below
  // replaces.
  const std::uint64_t session = closing->session_id;
  f.t.app.update(*f.flow, [&](LookupFlow& flow, velm::Context<LookupFlow>& cx) {
    // Returns true because the session matches the one being closed; this is what lets the pending
    // lookup open.
    EXPECT_TRUE(flow.lookup_surface_closed(session, cx));
  });
  f.t.dispatcher->run_until_parked();

  // The run carries the sample word, the mock capture and the foreground process.
  ASSERT_TRUE(f.state().run().has_value());
  const model::LookupRun& run = f.t.app.read(*f.state().run());
  EXPECT_EQ(run.trigger, model::LookupTrigger::DebugPreview);
  EXPECT_EQ(run.snapshot.snapshot_id, 2u);
  ASSERT_NE(run.snapshot.recognition.word(), nullptr);
  EXPECT_EQ(run.snapshot.recognition.word()->term, "account");
  EXPECT_EQ(run.snapshot.recognition.word()->source_label, "Mocked at snapshot boundary");
  // The capture is a described placeholder with a size, not an image, so this path works without a
  // screenshot.
  EXPECT_EQ(run.snapshot.capture, snapshot::SnapshotCapture(snapshot::MockPreview{
                                      "OCR is mocked at the snapshot boundary.", 480, 270}));
  EXPECT_EQ(run.snapshot.foreground_process_id, 4242u);
  EXPECT_TRUE(
      log.find("Lookup surface requested",
               {{"user_event", "Opened development lookup run from Snapshot #2 at 812,455."}}));
}

TEST(DevelopmentLookup, WithoutAPointerNothingChanges) {
  gm_log::Capture log;
  Fixture f;
  f.desktop->snapshot = std::unexpected(std::string("no pointer"));
  // The token is taken before the press to show that a press without a position leaves the current
  // lookup alone: it neither cancels it nor takes an id.
  const velm::CancellationToken before = f.state().cancellation();
  trigger_development(f);
  EXPECT_EQ(f.state().last_snapshot_id(), 0u);
  EXPECT_FALSE(before.is_cancelled());
  EXPECT_FALSE(f.state().run().has_value());
  auto event =
      log.find("Development lookup trigger skipped because the cursor position is unavailable",
               {{"operation", "lookup_trigger"},
                {"trigger", "debug_preview"},
                {"reason", "cursor_unavailable"}});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, gm_log::Level::Error);
}

TEST(DevelopmentLookup, AForegroundWindowOfNoProcessGivesZero) {
  Fixture f;
  // Zero is passed through as an ordinary value: the lookup still runs and its snapshot says that
  // no process was found.
  f.desktop->pid = 0;
  trigger_development(f);
  ASSERT_TRUE(f.state().run().has_value());
  EXPECT_EQ(f.t.app.read(*f.state().run()).snapshot.foreground_process_id, 0u);
}

}  // namespace
}  // namespace glimmary::lookup::hotkey
