/*
 * Drives the lookup flow from a trigger press to the closing of its window, with a fake background
 * lookup and a test clock in place of real capture and real waiting. A press goes through the
 * fixture into the flow, which starts a lookup that sends its early snapshot and then blocks until
 * the test releases it. Tests play the window's part themselves by reporting opened and closed to
 * the flow. They judge the outcome by the flow's phase, the surface events gathered by the fixture
 * and the captured log. Settings such as the packs or a failing capture have to be in place before
 * the press that should see them.
 */
#include "lookup/flow.hpp"

#include <gtest/gtest.h>
#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace glimmary::lookup::flow {
namespace {

using namespace std::chrono_literals;

// The background lookup task stand-in: each lookup records its inputs, sends the early snapshot
// (unless the capture is set to fail) and then waits until the test releases it.
struct FakeCapture {
  struct Lookup {
    std::uint64_t snapshot_id = 0;
    std::vector<std::filesystem::path> packs;
    bool missing_packs = false;
    // Used as a go signal rather than to stop work: cancelling the stored copy wakes the
    // `wait_blocking` in `run`, so both copies must share one state.
    velm::CancellationToken release;
    velm::CancellationToken cancel;  // the lookup's own token
  };
  // `run` blocks until the test acts, so it works off the test's thread, and both sides touch
  // `lookups`.
  std::mutex mutex;
  std::vector<Lookup> lookups;
  bool fail_capture = false;
  // Read once by each lookup as it starts, so set it before the press; a later change only affects
  // later lookups.
  snapshot::SnapshotCapture capture;

  // Registers the lookup first, so the test can find and release it by index, then sends the early
  // snapshot, and only then waits. The recognition wait can therefore be tested while the final
  // result is still held back.
  LookupSnapshot run(BackgroundLookup in) {
    velm::CancellationToken release;
    bool fail = false;
    {
      // The lock covers only this block. Holding it through the wait below would deadlock, because
      // `release` needs the same mutex to wake the lookup.
      std::lock_guard lock(mutex);
      lookups.push_back({in.snapshot_id, in.request.selected_packs, in.request.missing_packs,
                         release, in.cancel});
      fail = fail_capture;
    }
    LookupSnapshot snap;
    snap.snapshot_id = in.snapshot_id;
    {
      std::lock_guard lock(mutex);
      snap.capture = capture;
    }
    if (!fail) {
      (void)in.early.send(EarlySnapshot{snap, in.clock.now()});
    }
    // Drops the sending end, as a real capture does once its screenshot is sent or failed.
    in.early = velm::bounded<EarlySnapshot>(1).first;
    // A failed capture returns at once with no recognition outcome, so the test has nothing to
    // release.
    if (fail) return snap;
    release.wait_blocking();
    // Set only after the release, so the early snapshot sent above does not carry it. A miss is
    // enough to count as a finished recognition.
    snap.recognition = snapshot::RecognitionOutcome(snapshot::LookupMiss{"No word", "", ""});
    return snap;
  }
  // Indexes follow the order in which lookups started, from 0. An index that has not started yet
  // makes `at` throw.
  void release(std::size_t index) {
    std::lock_guard lock(mutex);
    lookups.at(index).release.cancel();
  }
  void release_all() {
    std::lock_guard lock(mutex);
    for (auto& l : lookups) l.release.cancel();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return lookups.size();
  }
  // Returns a copy, so the caller can read it without the lock even if another lookup grows the
  // vector meanwhile.
  Lookup at(std::size_t index) {
    std::lock_guard lock(mutex);
    return lookups.at(index);
  }
};

// Owns the test app, the flow and the fake services behind it. Member order matters: the values
// the service lambdas read through `this` are declared before `t`, so they are destroyed after it.
struct Fixture {
  Fixture() {
    FlowServices services;
    // This and the two services below read the fixture's fields at call time, so a test can change
    // them after construction and before the press.
    services.startup_ready = [this](velm::App&) { return ready; };
    services.preferences = [this](velm::App&) { return preferences; };
    services.installed_packs = [this](velm::App&) {
      InstalledPacks packs{"/packs", {}};
      for (const std::string& id : installed) {
        gm_dictionary::DictionaryPackMeta meta;
        meta.id = id;
        packs.packs.push_back(std::move(meta));
      }
      return packs;
    };
    services.foreground = [](const auto&) {
      return std::optional<gm_source_context::SourceContext>();
    };
    // Holds its own shared pointer rather than `this`, so the fake stays alive for as long as a
    // lookup can still call it.
    services.run_lookup = [capture = capture](BackgroundLookup in) {
      return capture->run(std::move(in));
    };
    flow = t.app.create(LookupFlow(std::move(services)));
    events = t.app.subscribe<LookupSurfaceEvent>(
        *flow, [this](const LookupSurfaceEvent& e, velm::App&) { surface_events.push_back(e); });
    preferences.source_language = "en";
  }
  // A lookup left waiting would block its thread for good, so all are released first and the
  // dispatcher then lets them wind down while the members still exist.
  ~Fixture() {
    capture->release_all();
    t.dispatcher->run_until_parked();
  }

  // Returns once the dispatcher has no more ready work, so an accepted press has already
  // registered its lookup with the fake. The clock is not advanced, which lets tests count their
  // waits from the press.
  void press(double x = 812.4, double y = 454.6) {
    TriggerSnapshot trigger;
    trigger.logical_cursor = {x, y};
    t.app.update(*flow, [&](LookupFlow& f, velm::Context<LookupFlow>& cx) {
      f.handle_trigger(trigger, 42, cx);
    });
    t.dispatcher->run_until_parked();
  }
  const LookupFlow& state() { return t.app.read(*flow); }
  // Runs `f` inside an update of the flow and then drains the dispatcher, so events and tasks
  // caused by the call are visible on return.
  template <class F>
  void with(F f) {
    t.app.update(*flow, [&](LookupFlow& fl, velm::Context<LookupFlow>& cx) { f(fl, cx); });
    t.dispatcher->run_until_parked();
  }
  // Session ids of the Open events in the order they arrived; a request that was turned down
  // leaves no entry here.
  std::vector<std::uint64_t> opened_sessions() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : surface_events) {
      if (auto* o = std::get_if<LookupSurfaceEvent::Open>(&e.value)) out.push_back(o->session_id);
    }
    return out;
  }
  std::vector<std::uint64_t> closed_sessions() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : surface_events) {
      if (auto* c = std::get_if<LookupSurfaceEvent::Close>(&e.value)) out.push_back(c->session_id);
    }
    return out;
  }
  // A lookup whose finished snapshot has been turned into an open window.
  std::uint64_t open_window() {
    press();
    // The newest lookup is the last in the list, so this also works when earlier ones exist.
    capture->release(capture->count() - 1);
    t.dispatcher->run_until_parked();
    const auto* requested = std::get_if<PhaseSurfaceRequested>(&state().phase());
    EXPECT_NE(requested, nullptr);
    // `EXPECT_NE` does not stop the function, so the null case falls back to 0 instead of being
    // dereferenced.
    const std::uint64_t session = requested ? requested->session_id : 0;
    with([&](LookupFlow& f, auto& cx) { f.lookup_surface_opened(session, cx); });
    return session;
  }

  gm_log::Capture log;
  bool ready = true;
  settings::LookupPreferences preferences;
  std::vector<std::string> installed;
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  velm::TestApp t;
  std::optional<velm::Entity<LookupFlow>> flow;
  std::vector<LookupSurfaceEvent> surface_events;
  // Declared after `surface_events` so that it is destroyed first, since its handler appends to
  // that vector.
  std::optional<velm::Subscription> events;
};

// A rejected press must leave the id counter at 0 and start no lookup, but it does log the reason.
// A language of three spaces is reported as empty, not as unsupported.
TEST(LookupFlowAdmission, RejectedPressesConsumeNoId) {
  struct Case {
    std::string name;
    bool ready;
    std::string language;
    std::string reason;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not ready", false, "en", "startup_not_ready", ""},
      {"blank language", true, "   ", "invalid_source_language", "language code must not be empty"},
      {"unknown language", true, "xx", "invalid_source_language", "unsupported language code: xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.ready = c.ready;
    fx.preferences.source_language = c.language;
    fx.press();
    EXPECT_EQ(fx.state().last_snapshot_id(), 0u);
    EXPECT_EQ(fx.capture->count(), 0u);
    auto event =
        fx.log.find("Lookup trigger skipped", {{"reason", c.reason}, {"trigger", "hotkey"}});
    ASSERT_TRUE(event);
    if (!c.error.empty()) {
      EXPECT_EQ(event->text("error"), c.error);
    }
    EXPECT_TRUE(std::holds_alternative<PhaseIdle>(fx.state().phase()));
  }
}

TEST(LookupFlowAdmission, ResolvesSelectedPacksInSelectionOrder) {
  struct Case {
    std::vector<std::string> selected;
    std::vector<std::string> installed;
    std::vector<std::filesystem::path> packs;
    bool missing;
  };
  // In the first row the selection a, b, c meets the installed c, a: the result is a then c, in
  // selection order, and the absent b sets `missing`. With nothing selected, the installed pack is
  // ignored and nothing counts as missing.
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, {"c", "a"}, {"/packs/a.glimmarydict", "/packs/c.glimmarydict"}, true},
      {{"a"}, {}, {}, true},
      {{}, {"a"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selected));
    Fixture fx;
    fx.preferences.selected_dictionary_ids = c.selected;
    fx.installed = c.installed;
    fx.press();
    ASSERT_EQ(fx.capture->count(), 1u);
    EXPECT_EQ(fx.capture->at(0).packs, c.packs);
    EXPECT_EQ(fx.capture->at(0).missing_packs, c.missing);
  }
}

// The logged cursor is rounded to the nearest whole number: 812.4 becomes 812 and 454.6 becomes
// 455.
TEST(LookupFlowAdmission, FirstPressGetsIdOneAndLogsCursor) {
  Fixture fx;
  fx.press(812.4, 454.6);
  EXPECT_EQ(fx.state().last_snapshot_id(), 1u);
  EXPECT_TRUE(fx.log.find("Lookup trigger requested",
                          {{"snapshot_id", "1"},
                           {"cursor", "812,455"},
                           {"trigger", "hotkey"},
                           {"user_event", "Preparing lookup snapshot #1 at 812,455."}}));
  EXPECT_TRUE(
      fx.log.find("Lookup task started", {{"snapshot_id", "1"}, {"source_language", "en"}}));
}

TEST(LookupFlowAdmission, SecondPressCancelsTheFirstLookup) {
  Fixture fx;
  fx.press();
  // Copied before the second press, because the flow then holds the new lookup's token.
  const velm::CancellationToken first = fx.state().cancellation();
  fx.press();
  EXPECT_EQ(fx.state().last_snapshot_id(), 2u);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(fx.state().cancellation().is_cancelled());
  // The first lookup's late result never reaches the flow.
  fx.capture->release(0);
  fx.t.dispatcher->run_until_parked();
  EXPECT_EQ(fx.log.count("Lookup trigger snapshot ready"), 0u);
  fx.capture->release(1);
  fx.t.dispatcher->run_until_parked();
  EXPECT_TRUE(fx.log.find("Lookup trigger snapshot ready", {{"snapshot_id", "2"}}));
  // The cancelled lookup had not asked for a window, so the second one still gets session id 1.
  EXPECT_EQ(fx.opened_sessions(), std::vector<std::uint64_t>{1});
}

TEST(LookupFlowSnapshot, ReadyEventCarriesTheCaptureSize) {
  struct Case {
    snapshot::SnapshotCapture capture;
    std::string kind, width, height;
  };
  // Sizes are rounded and then held to the unsigned 32-bit range: 639.5 gives 640, -3 gives 0 and
  // 5e10 gives 4294967295.
  const std::vector<Case> cases = {
      {snapshot::ImageCapture{nullptr, 0, 0, 639.5, 240.4}, "image", "640", "240"},
      {snapshot::ImageCapture{nullptr, 0, 0, -3, 5e10}, "image", "0", "4294967295"},
      {snapshot::MockPreview{"Capture failed", 320, 96}, "mock_preview", "320", "96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.width);
    Fixture fx;
    fx.capture->capture = c.capture;
    fx.press();
    fx.capture->release(0);
    fx.t.dispatcher->run_until_parked();
    EXPECT_TRUE(fx.log.find(
        "Lookup trigger snapshot ready",
        {{"capture_kind", c.kind}, {"capture_width", c.width}, {"capture_height", c.height}}));
  }
}

TEST(LookupFlowAdmission, PressAfterQuitIsDroppedSilently) {
  Fixture fx;
  fx.with([](LookupFlow& f, auto& cx) { f.shut_down(cx); });
  // Clears what start and shutdown may have logged, so the empty log below speaks for the press
  // alone. Other refused presses log a skip reason; this one must not.
  fx.log.clear();
  fx.press();
  EXPECT_EQ(fx.state().last_snapshot_id(), 0u);
  EXPECT_TRUE(fx.log.events().empty());
}

// Finishing at 400 ms comes before the first waiting state, 7 s falls after Slow but before the
// time-out, and the unreleased lookup runs through all three states within 120 s.
TEST(LookupFlowRecognitionWait, WaitingStatesCountFromTheScreenshot) {
  struct Case {
    velm::Duration finish_after;  // zero: never finishes
    std::vector<std::string> states;
    bool finished;
    std::string ocr_ms;
  };
  const std::vector<Case> cases = {
      {400ms, {}, true, "400"},
      {7s, {"Recognizing", "Slow"}, true, "7000"},
      {velm::Duration::zero(), {"Recognizing", "Slow", "TimedOut"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.states.size());
    Fixture fx;
    fx.press();
    if (c.finish_after > velm::Duration::zero()) {
      fx.t.dispatcher->advance_clock(c.finish_after);
      fx.capture->release(0);
      fx.t.dispatcher->run_until_parked();
    } else {
      fx.t.dispatcher->advance_clock(120s);
    }
    std::vector<std::string> states;
    for (const auto& e : fx.log.events()) {
      if (e.message == "Lookup recognition waiting state changed")
        states.push_back(*e.text("state"));
    }
    EXPECT_EQ(states, c.states);
    auto finished = fx.log.find("Lookup recognition finished", {{"snapshot_id", "1"}});
    EXPECT_EQ(finished.has_value(), c.finished);
    if (finished) {
      EXPECT_EQ(finished->text("ocr_ms"), c.ocr_ms);
    }
    // One window whatever the waiting states: the first request wins, later ones update the run.
    EXPECT_EQ(fx.opened_sessions(), std::vector<std::uint64_t>{1});
    ASSERT_TRUE(fx.state().run());
    if (!c.states.empty()) {
      EXPECT_TRUE(fx.log.find(
          "Lookup surface requested",
          {{"user_event", "Waiting for text recognition."}, {"state", "Recognizing text"}}));
    }
    {
      // Reads the list directly because `count` would lock the same mutex again. The block ends
      // before `release` below for the same reason.
      std::lock_guard lock(fx.capture->mutex);
      ASSERT_EQ(fx.capture->lookups.size(), 1u);
      // An abandoned recognition is told to stop; a finished one is left alone.
      EXPECT_EQ(fx.capture->lookups[0].cancel.is_cancelled(), !c.finished);
    }
    if (!c.finished) {
      EXPECT_EQ(fx.t.app.read(*fx.state().run()).snapshot.recognition.pending_state()->kind,
                RecognitionState::Kind::TimedOut);
      // A result produced after TimedOut is discarded.
      fx.capture->release(0);
      fx.t.dispatcher->run_until_parked();
      EXPECT_EQ(fx.log.count("Lookup recognition finished"), 0u);
      EXPECT_EQ(fx.t.app.read(*fx.state().run()).snapshot.recognition.pending_state()->kind,
                RecognitionState::Kind::TimedOut);
    }
  }
}

// The early channel closes without a snapshot, so the final result is applied directly. Ten
// seconds is past the point where Recognizing and Slow would show up, which proves that no
// recognition wait was started.
TEST(LookupFlowRecognitionWait, CaptureFailureAppliesTheResultOnce) {
  Fixture fx;
  fx.capture->fail_capture = true;
  fx.press();
  fx.t.dispatcher->advance_clock(10s);
  EXPECT_EQ(fx.log.count("Lookup recognition waiting state changed"), 0u);
  EXPECT_EQ(fx.log.count("Lookup recognition finished"), 0u);
  EXPECT_EQ(fx.log.count("Lookup trigger snapshot ready"), 1u);
  EXPECT_EQ(fx.opened_sessions(), std::vector<std::uint64_t>{1});
}

// The second press takes snapshot id 2 at once but starts its lookup only when the window reports
// closed, so the capture count stays at 1 until then.
TEST(LookupFlowCloseWait, PressWhileWindowOpenClosesItThenStarts) {
  Fixture fx;
  const std::uint64_t session = fx.open_window();
  fx.press();
  EXPECT_EQ(fx.closed_sessions(), std::vector<std::uint64_t>{session});
  EXPECT_EQ(fx.capture->count(), 1u);  // queued, not started
  fx.with([&](LookupFlow& f, auto& cx) { f.lookup_surface_closed(session, cx); });
  const auto* capturing = std::get_if<PhaseCapturing>(&fx.state().phase());
  ASSERT_NE(capturing, nullptr);
  EXPECT_EQ(capturing->snapshot_id, 2u);
  ASSERT_EQ(fx.capture->count(), 2u);
  EXPECT_EQ(fx.capture->at(1).snapshot_id, 2u);
  EXPECT_FALSE(fx.state().has_close_wait());
}

// Each queued press restarts the 480 ms wait: at the check the first press is 500 ms old and the
// second only 300 ms. The replaced press had already used id 2, so the lookup that finally runs
// has id 3, and the window is asked to close only once.
TEST(LookupFlowCloseWait, SecondPressReplacesTheQueuedLookup) {
  Fixture fx;
  const std::uint64_t session = fx.open_window();
  fx.press();
  fx.t.dispatcher->advance_clock(200ms);
  fx.press();
  EXPECT_EQ(fx.closed_sessions().size(), 1u);
  // 480 ms after the first press, but not after the second: nothing expires.
  fx.t.dispatcher->advance_clock(300ms);
  EXPECT_EQ(
      fx.log.count("Previous lookup surface remained visible; replacement capture was cancelled"),
      0u);
  fx.with([&](LookupFlow& f, auto& cx) { f.lookup_surface_closed(session, cx); });
  ASSERT_EQ(fx.capture->count(), 2u);
  EXPECT_EQ(fx.capture->at(1).snapshot_id, 3u);
}

TEST(LookupFlowCloseWait, ExpiryDropsTheQueuedLookupAndCloseReturnsToIdle) {
  Fixture fx;
  const std::uint64_t session = fx.open_window();
  fx.press();
  // Reaching exactly 480 ms is enough to expire the wait. The flow stays in the closing phase, now
  // with nothing pending, until the window reports closed.
  fx.t.dispatcher->advance_clock(480ms);
  EXPECT_TRUE(
      fx.log.find("Previous lookup surface remained visible; replacement capture was cancelled",
                  {{"session_id", std::to_string(session)},
                   {"close_wait_timeout_ms", "480"},
                   {"operation", "lookup_capture"}}));
  const auto* closing = std::get_if<PhaseClosing>(&fx.state().phase());
  ASSERT_NE(closing, nullptr);
  EXPECT_FALSE(closing->pending);
  fx.with([&](LookupFlow& f, auto& cx) { f.lookup_surface_closed(session, cx); });
  EXPECT_TRUE(std::holds_alternative<PhaseIdle>(fx.state().phase()));
  EXPECT_EQ(fx.capture->count(), 1u);
}

// Covers both waits in turn: the first drops the queued lookup, the second gives up on the window
// itself. The next press then starts capturing directly, with no close wait.
TEST(LookupFlowCloseWait, WindowThatNeverClosesIsGivenUp) {
  Fixture fx;
  const std::uint64_t session = fx.open_window();
  fx.press();
  fx.t.dispatcher->advance_clock(kCloseWait);
  fx.t.dispatcher->advance_clock(kClosingRecovery);
  EXPECT_TRUE(fx.log.find("Lookup surface never reported closed; lookup flow reset",
                          {{"session_id", std::to_string(session)}}));
  EXPECT_TRUE(std::holds_alternative<PhaseIdle>(fx.state().phase()));
  // Lookups work again, and a late close report of the old window changes nothing.
  fx.press();
  EXPECT_EQ(fx.capture->count(), 2u);
  // The old session id no longer matches anything current, so the report must not disturb the
  // capture in progress.
  fx.with([&](LookupFlow& f, auto& cx) { f.lookup_surface_closed(session, cx); });
  EXPECT_TRUE(std::holds_alternative<PhaseCapturing>(fx.state().phase()));
}

// `request_surface` takes a session id before it finds the run stale, so the refused call uses up
// 1 and the real lookup opens as 2. `apply_snapshot` drops a foreign snapshot earlier and leaves
// the counter alone.
TEST(LookupFlowSurface, StaleRequestsConsumeSessionIds) {
  Fixture fx;
  fx.press();
  // A run of another snapshot is stale.
  LookupSnapshot other;
  other.snapshot_id = 99;
  fx.with([&](LookupFlow& f, auto& cx) {
    EXPECT_FALSE(f.request_surface(LookupRun(LookupTrigger::Hotkey, other, cx.app().clock()),
                                   fx.preferences, "x", cx));
  });
  EXPECT_TRUE(fx.log.find("Lookup snapshot ignored",
                          {{"snapshot_id", "99"}, {"reason", "stale_snapshot"}}));
  EXPECT_EQ(fx.state().last_session_id(), 1u);
  // A finished snapshot of another id is dropped without a log.
  fx.with([&](LookupFlow& f, auto& cx) {
    f.apply_snapshot(LookupTrigger::Hotkey, other, fx.preferences, cx);
  });
  EXPECT_EQ(fx.state().last_session_id(), 1u);
  fx.capture->release(0);
  fx.t.dispatcher->run_until_parked();
  EXPECT_EQ(fx.opened_sessions(), std::vector<std::uint64_t>{2});
  // The open count is 1 although the session id is 2, as refused requests are not counted. The
  // position reads 0,0 because the fake builds its snapshot without copying the pressed cursor.
  EXPECT_TRUE(fx.log.find("Lookup surface requested",
                          {{"session_id", "2"},
                           {"user_event", "Captured lookup from Snapshot #1 at 0,0."},
                           {"lookup_session_open_count", "1"}}));
}

}  // namespace
}  // namespace glimmary::lookup::flow
