// The lookup window sessions of LookupFlow: the adapters' four reports in every surface state,
// and the windows' actions (close, copy with its clipboard read-back, retry, AI, sign-in, expand).

#include "lookup/flow.hpp"

#include <gtest/gtest.h>
#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <fmt/format.h>

#include <algorithm>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glimmary::lookup::flow {
namespace {

namespace gm = gm_dictionary;
using model::DictionaryApplied;
using model::DictionaryPackResult;
using snapshot::RecognitionOutcome;

// The desktop clipboard, with a read-back that can be made to lose or change the text.
class FakeClipboard final : public velm::Platform {
 public:
  // Same hands back the last text written, Nothing acts as an unreadable clipboard, and Other
  // returns text that was not written. The copy test uses the three to drive each copy result.
  enum class ReadBack { Same, Nothing, Other };
  bool open_url(std::string_view) override { return false; }
  void hide() override {}
  void activate(bool) override {}
  void write_clipboard(std::string_view text) override { writes.emplace_back(text); }
  std::optional<std::string> read_clipboard() override {
    switch (read_back) {
      case ReadBack::Same:
        // Calling back() on an empty vector is undefined, so a read before the first write reports
        // no text.
        return writes.empty() ? std::nullopt : std::optional(writes.back());
      case ReadBack::Nothing:
        return std::nullopt;
      case ReadBack::Other:
        return std::string("something else");
    }
    // Reached only if read_back holds a value outside the enumerators; it keeps a return on every
    // path of the function.
    return std::nullopt;
  }
  ReadBack read_back = ReadBack::Same;
  // Keeps each write in order, so a test can check how many copies reached the clipboard as well
  // as their text.
  std::vector<std::string> writes;
};

// A recognised word together with its frame. Tests that need dictionary content in the window
// assign this to Fixture::outcome before the first trigger.
RecognitionOutcome word_outcome() {
  auto outcome = RecognitionOutcome::make("cat", "Local CPU OCR (English)");
  outcome.set_word_frame({100, 200, 40, 20, false});
  return outcome;
}
// The Fixture's default outcome. A run built from it offers AskAi, and its detail message is the
// only thing there is to copy.
RecognitionOutcome no_word_outcome() {
  return RecognitionOutcome::make("No word under cursor", "Local OCR miss", "nothing readable");
}

// Takes the strings by value and moves each one into its own definition, so the caller's list is
// used up.
gm::DictionarySense sense(std::int64_t id, std::vector<std::string> meanings) {
  gm::DictionarySense s;
  s.id = id;
  for (auto& meaning : meanings) s.definitions.push_back({"en", std::move(meaning), {}});
  return s;
}

// "cat" with `count` senses of one meaning each, all ranked.
DictionaryPackResult found_cat(std::string id, int count) {
  gm::DictionaryEntry e;
  e.id = 1;
  e.headword = "cat";
  e.matched_form.variant_id = 1;
  gm::DictionaryVariant variant;
  variant.id = 1;
  variant.text = "cat";
  e.article.variants.push_back(variant);
  // Ids and texts count from 1: a count of 2 gives senses 1 and 2 with "meaning 1" and "meaning
  // 2". Those texts appear literally in the expected clipboard contents.
  for (int i = 1; i <= count; ++i) {
    e.article.senses.push_back(sense(i, {fmt::format("meaning {}", i)}));
  }
  gm::DictionaryLookup lookup;
  lookup.query = "cat";
  // Has to run before the entry is moved into lookup.entries below, because it reads the id and
  // the senses from e. Each ranked item points back to its sense by entry id and sense id.
  for (const auto& s : e.article.senses) lookup.ranked_senses.push_back({e.id, s.id, 0});
  lookup.entries.push_back(std::move(e));
  // The id is the key that ExpandDictionary and expanded_dictionary_ids use, so two packs in one
  // run need different ids, such as "long" and "short".
  return DictionaryPackResult::found(gm::DictionaryPackMeta{id, "Pack " + id, "en", "en", 1, 1, 1},
                                     std::move(lookup));
}

// Stands in for the account store's state. An empty attempt means that no sign-in is under way or
// has failed.
struct FakeAccount {
  std::optional<model::SignInAttempt> attempt;
};

// A real LookupFlow whose capture returns `outcome` at once; each trigger goes through the real
// admission, recognition wait and surface request, so the flow reaches Opening on its own.
struct Fixture {
  // Builds the app, the services and the flow. The service lambdas capture this, so the Fixture
  // must stay where it was built; its unique_ptr member and declared destructor already rule out
  // copying and moving. Passing false leaves the four account services unset, which is how a flow
  // without an account store is tested.
  explicit Fixture(bool account_store = true) {
    auto dispatcher = std::make_shared<velm::TestDispatcher>();
    // The app takes ownership on the next lines; this raw pointer stays only so that tests can
    // inspect the writes and choose the read-back. It dangles once app is reset.
    clipboard = new FakeClipboard;
    this->dispatcher = dispatcher;
    app = std::make_unique<velm::App>(dispatcher, std::unique_ptr<velm::Platform>(clipboard));
    FlowServices services;
    services.startup_ready = [](velm::App&) { return true; };
    // Reads the member when the flow asks, not when the Fixture is built. A test can therefore
    // change preferences after construction, as long as it does so before the trigger that should
    // see them.
    services.preferences = [this](velm::App&) { return preferences; };
    services.foreground = [](const auto&) {
      return std::optional<gm_source_context::SourceContext>();
    };
    // Copies the snapshot id from the request, so the result belongs to the lookup that asked for
    // it. The outcome is read at call time, which lets a test replace it after construction.
    services.run_lookup = [this](BackgroundLookup in) {
      LookupSnapshot snap;
      snap.snapshot_id = in.snapshot_id;
      snap.display = snapshot::CaptureDisplay(1, 1.0);
      snap.recognition = outcome;
      return snap;
    };
    services.record_history = [](velm::App&, LookupRun) {};
    if (account_store) {
      // The account store as the flow sees it: its attempt, its changes and the cancel.
      account = app->create(FakeAccount{});
      // Counts the call, then publishes a default attempt, which stands for a sign-in still
      // waiting. The flow hears of it through observe_account, the same route by which a later
      // failure arrives.
      services.start_sign_in = [this](velm::App& a) {
        ++sign_ins;
        set_attempt(a, model::SignInAttempt{});
      };
      services.cancel_sign_in = [this](velm::App& a) {
        ++cancels;
        set_attempt(a, std::nullopt);
      };
      services.sign_in_attempt = [this](velm::App& a) { return a.read(*account).attempt; };
      // Passes the subscription to the flow, which then owns the observation. Without it the run
      // would not learn of changes made through set_attempt.
      services.observe_account = [this](velm::App& a,
                                        std::move_only_function<void(velm::App&)> on_change) {
        return a.observe(*account, std::move(on_change));
      };
    }
    preferences.source_language = "en";
    preferences.target_language = "en";
    flow = app->create(LookupFlow(std::move(services)));
    // Shared with the subscriber, whose lambda holds its own copy of the pointer, so the vector
    // lives as long as either side needs it.
    events = std::make_shared<std::vector<LookupSurfaceEvent>>();
    subscription = app->subscribe<LookupSurfaceEvent>(
        *flow,
        [events = events](const LookupSurfaceEvent& e, velm::App&) { events->push_back(e); });
  }
  // Releases the subscription and the entity handles before the app they came from. Resetting app
  // here, and not in the implicit member destruction, also means that preferences and outcome are
  // still alive while the flow's service lambdas, which reach them through this, are torn down.
  ~Fixture() {
    subscription.reset();
    flow.reset();
    account.reset();
    app.reset();
  }
  // Replaces the attempt and notifies, since observers run on the notification and not on the
  // assignment. Both the fake services and the tests use it. It dereferences account, so it must
  // not be called on a Fixture built without an account store.
  void set_attempt(velm::App& a, std::optional<model::SignInAttempt> attempt) {
    a.update(*account, [&](FakeAccount& held, auto& cx) {
      held.attempt = std::move(attempt);
      cx.notify();
    });
  }

  // Runs f on the flow inside an app update and returns its result. It does not settle, so the
  // caller sees the state directly after the call; trigger() and act() settle for themselves.
  template <class F>
  auto with(F&& f) {
    return app->update(*flow, std::forward<F>(f));
  }
  const LookupFlow& state() const { return app->read(*flow); }
  std::string phase() const { return std::string(phase_name(state().phase())); }
  // Needs a run to exist, so call it only after a trigger has produced one. The reference is into
  // app state: read it afresh after an action instead of keeping it.
  const LookupRun& run() const { return app->read(*state().run()); }
  void settle() { dispatcher->run_until_parked(); }

  // One hotkey press with an empty trigger snapshot. From idle, settling carries the flow through
  // the fake capture up to the surface request; with a window already open, the press asks that
  // window to close and queues the new lookup.
  void trigger() {
    with([](LookupFlow& f, auto& cx) { f.handle_trigger(gm_capture::TriggerSnapshot{}, 0, cx); });
    settle();
  }
  // Opening for session 1.
  void opening() {
    trigger();
    // A fatal assertion inside a helper returns from the helper only. The calling test goes on, so
    // a failed start state can be followed by further failures that merely result from it.
    ASSERT_EQ(phase(), "SurfaceRequested");
  }
  void visible() {
    opening();
    // Plays the window adapter's report that the window exists. The fixed session 1 is right only
    // for the first lookup of a fresh Fixture, so call this once per Fixture.
    ASSERT_TRUE(with([](LookupFlow& f, auto& cx) { return f.lookup_surface_opened(1, cx); }));
    settle();
    ASSERT_EQ(phase(), "SurfaceOpen");
  }
  // Reports a dismissal but not the closed window, which leaves the flow in Closing with no lookup
  // waiting.
  void closing() {
    visible();
    ASSERT_TRUE(with([](LookupFlow& f, auto& cx) {
      return f.lookup_surface_dismissed(1, LookupOverlayDismissReason::Escape, cx);
    }));
  }
  // Visible, then a second press: the window is asked to close and the new lookup waits.
  void closing_with_queued() {
    visible();
    trigger();
    ASSERT_EQ(phase(), "Closing");
  }
  bool queued() const {
    // Any phase other than Closing yields a null pointer and so false; a waiting lookup is held
    // only by PhaseClosing.
    const auto* closing = std::get_if<PhaseClosing>(&state().phase());
    return closing != nullptr && closing->pending.has_value();
  }
  // Sends a window action and returns whether the flow took it. Settling afterwards lets follow-up
  // work, such as account observers, finish before the test looks at the run.
  bool act(std::uint64_t session, LookupOverlayAction action) {
    const bool taken =
        with([&](LookupFlow& f, auto& cx) { return f.handle_overlay_action(session, action, cx); });
    settle();
    return taken;
  }
  // Writes dictionary or AI results straight into the current run, in place of the services that
  // would deliver them. The flow decides which actions to offer from the run, so this is how tests
  // make Retry, SignIn or ExpandDictionary available.
  void edit_run(const std::function<void(LookupRun&)>& edit) {
    app->update(*state().run(), [&](LookupRun& r, auto& cx) {
      edit(r);
      cx.notify();
    });
    settle();
  }

  std::shared_ptr<velm::TestDispatcher> dispatcher;
  FakeClipboard* clipboard = nullptr;  // owned by app
  std::unique_ptr<velm::App> app;
  std::optional<velm::Entity<LookupFlow>> flow;
  std::shared_ptr<std::vector<LookupSurfaceEvent>> events;
  velm::Subscription subscription;
  settings::LookupPreferences preferences;
  // Read when the capture runs, so assign it before trigger(), opening() or visible().
  RecognitionOutcome outcome = no_word_outcome();
  int sign_ins = 0;
  int cancels = 0;
  std::optional<velm::Entity<FakeAccount>> account;
  // Default member initialisation finishes before the constructor body, so the capture is in place
  // before the flow is created.
  gm_log::Capture log;
};

enum class Start { Opening, Visible, Closing, ClosingQueued };
enum class Callback { Opened, OpenFailed, Dismissed, Closed };

// One row: the start state, the report to make, and what is expected afterwards. phase and result
// are expectations, not inputs; session is the id the adapter reports, and the flow's own session
// is 1 in each start state.
struct CallbackCase {
  std::string name;
  Start start;
  Callback callback;
  std::uint64_t session;
  bool quitting;
  std::string phase;
  bool result;
  std::string log;  // the message logged, or empty for none
  // Compared only when the expected phase is Closing, since no other phase can hold a waiting
  // lookup.
  bool queued_after = false;
};

TEST(LookupSessionCallbacks, MoveTheSurfaceStateOnlyForTheAwaitedSession) {
  const std::vector<CallbackCase> cases{
      {"opened while opening", Start::Opening, Callback::Opened, 1, false, "SurfaceOpen", true, ""},
      {"opened for another session", Start::Opening, Callback::Opened, 7, false, "SurfaceRequested",
       false, ""},
      {"opened while quitting", Start::Opening, Callback::Opened, 1, true, "SurfaceRequested",
       false, ""},
      {"opened again once visible", Start::Visible, Callback::Opened, 1, false, "SurfaceOpen",
       false, ""},
      {"open failed while opening", Start::Opening, Callback::OpenFailed, 1, false, "Closing", true,
       "Lookup session failed to open"},
      {"open failed once visible is stale", Start::Visible, Callback::OpenFailed, 1, false,
       "SurfaceOpen", false, "Stale lookup session open failure ignored"},
      {"open failed while closing keeps the queued lookup", Start::ClosingQueued,
       Callback::OpenFailed, 1, false, "Closing", true, "Lookup session failed to open", true},
      {"dismissed while visible", Start::Visible, Callback::Dismissed, 1, false, "Closing", true,
       "Lookup session dismissed"},
      {"dismissed while opening", Start::Opening, Callback::Dismissed, 1, false, "Closing", true,
       "Lookup session dismissed"},
      {"dismissed for an old session", Start::Visible, Callback::Dismissed, 0, false, "SurfaceOpen",
       false, "Stale lookup session dismiss ignored"},
      {"dismissed again while closing", Start::Closing, Callback::Dismissed, 1, false, "Closing",
       false, "Stale lookup session dismiss ignored"},
      {"closed while closing", Start::Closing, Callback::Closed, 1, false, "Idle", true, ""},
      {"closed starts the queued lookup", Start::ClosingQueued, Callback::Closed, 1, false,
       "Capturing", true, ""},
      {"closed while quitting drops the queued lookup", Start::ClosingQueued, Callback::Closed, 1,
       true, "Idle", true, ""},
      {"closed while visible", Start::Visible, Callback::Closed, 1, false, "SurfaceOpen", false,
       ""},
      {"closed for another session", Start::Closing, Callback::Closed, 2, false, "Closing", false,
       ""},
  };
  const std::vector<std::string> session_messages{
      "Lookup session failed to open", "Stale lookup session open failure ignored",
      "Lookup session dismissed", "Stale lookup session dismiss ignored"};
  for (const CallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    switch (c.start) {
      case Start::Opening:
        fx.opening();
        break;
      case Start::Visible:
        fx.visible();
        break;
      case Start::Closing:
        fx.closing();
        break;
      case Start::ClosingQueued:
        fx.closing_with_queued();
        break;
    }
    // Quitting begins only after the start state is reached, so the row tests how the report is
    // handled during a quit and not whether a lookup can start then.
    if (c.quitting) fx.with([](LookupFlow& f, auto& cx) { f.begin_quit(cx); });
    // A Visible start has already counted one open, so the check below compares the difference.
    // Only an accepted Opened report may add one.
    const std::uint64_t opens_before = fx.state().lookup_session_open_count();
    // Reaching Closing already logs "Lookup session dismissed"; without the clear, that entry
    // would be counted against the report under test.
    fx.log.clear();
    // Deliberately not settled before the checks. When closed starts the queued lookup, the phase
    // is Capturing right after the call, and running the dispatcher would let the fake capture
    // move it on.
    const bool result = fx.with([&](LookupFlow& f, auto& cx) {
      switch (c.callback) {
        case Callback::Opened:
          return f.lookup_surface_opened(c.session, cx);
        case Callback::OpenFailed:
          return f.lookup_surface_open_failed(c.session, "window could not be created", cx);
        case Callback::Dismissed:
          return f.lookup_surface_dismissed(c.session, LookupOverlayDismissReason::OutsideWheel,
                                            cx);
        case Callback::Closed:
          return f.lookup_surface_closed(c.session, cx);
      }
      return false;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(fx.phase(), c.phase);
    if (c.phase == "Closing") {
      EXPECT_EQ(fx.queued(), c.queued_after);
    }
    // Counts all four messages and not just the expected one, so a report logged under the wrong
    // message fails too. A row with an empty log expects zero of each.
    for (const std::string& message : session_messages) {
      EXPECT_EQ(fx.log.count(message), message == c.log ? 1u : 0u) << message;
    }
    const bool opened = c.callback == Callback::Opened && c.result;
    EXPECT_EQ(fx.state().lookup_session_open_count(), opens_before + (opened ? 1 : 0));
  }
}

TEST(LookupSessionCallbacks, ReportsCarryTheirFields) {
  Fixture fx;
  fx.visible();
  fx.with([](LookupFlow& f, auto& cx) {
    return f.lookup_surface_dismissed(1, LookupOverlayDismissReason::OutsideWheel, cx);
  });
  EXPECT_TRUE(fx.log.find("Lookup session dismissed",
                          {{"operation", "lookup_session_dismiss"},
                           {"session_id", "1"},
                           {"snapshot_id", "1"},
                           {"reason", "Scroll outside"},
                           {"state", "No word"},
                           {"user_event", "Lookup dismissed by Scroll outside."}}));
  // The dismissal itself cancels the lookup's work; it does not wait for the adapter to report the
  // window closed.
  EXPECT_TRUE(fx.state().cancellation().is_cancelled());
  fx.with([](LookupFlow& f, auto& cx) {
    return f.lookup_surface_dismissed(9, LookupOverlayDismissReason::Escape, cx);
  });
  EXPECT_TRUE(fx.log.find("Stale lookup session dismiss ignored",
                          {{"session_id", "9"}, {"reason", "Escape key"}, {"ignored", "true"}}));

  // A second Fixture, because the first has already been visible and an open failure is accepted
  // from Visible only as stale.
  Fixture failed;
  failed.opening();
  failed.with([](LookupFlow& f, auto& cx) {
    return f.lookup_surface_open_failed(1, "display geometry is unavailable", cx);
  });
  const auto event = failed.log.find("Lookup session failed to open",
                                     {{"operation", "lookup_session_open"},
                                      {"session_id", "1"},
                                      {"error", "display geometry is unavailable"},
                                      {"user_event", "Lookup could not be opened."}});
  // The level check dereferences the event, so the test has to stop here if none was found.
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, gm_log::Level::Error);
  // An adapter that failed before any window existed reports closed at once: back to Idle.
  EXPECT_TRUE(failed.with([](LookupFlow& f, auto& cx) { return f.lookup_surface_closed(1, cx); }));
  EXPECT_EQ(failed.phase(), "Idle");
}

// The texts go into the log's reason field and do not always follow the enumerator: SourceChanged
// reads "Window deactivation" and EnvironmentChanged reads "App switch".
TEST(LookupSessionCallbacks, DismissReasonTexts) {
  const std::vector<std::pair<LookupOverlayDismissReason, std::string>> cases{
      {LookupOverlayDismissReason::Escape, "Escape key"},
      {LookupOverlayDismissReason::SourceChanged, "Window deactivation"},
      {LookupOverlayDismissReason::OutsidePress, "Outside click"},
      {LookupOverlayDismissReason::OutsideWheel, "Scroll outside"},
      {LookupOverlayDismissReason::EnvironmentChanged, "App switch"},
      {LookupOverlayDismissReason::WindowClosed, "Window close"},
  };
  for (const auto& [reason, text] : cases) {
    EXPECT_EQ(dismiss_reason_text(reason), text);
  }
  // Pins the numeric value as well, so inserting or reordering enumerators ahead of OutsidePress
  // fails here.
  EXPECT_EQ(static_cast<int>(LookupOverlayDismissReason::OutsidePress), 2);
}

// ---- Actions ----

TEST(LookupOverlayActions, StaleOrUnofferedActionsAreIgnored) {
  // Two separate gates: a wrong session is refused with stale_session even for Close, while the
  // right session is refused with unavailable when the run does not offer the action.
  Fixture fx;
  fx.visible();  // a run without a word offers AskAi
  fx.log.clear();
  EXPECT_FALSE(fx.act(5, {LookupOverlayAction::Close{}}));
  EXPECT_TRUE(fx.log.find("Lookup action ignored", {{"operation", "lookup_action"},
                                                    {"session_id", "5"},
                                                    {"action", "Close"},
                                                    {"reason", "stale_session"}}));
  EXPECT_EQ(fx.phase(), "SurfaceOpen");

  // The second part is the action's logged form. An action with an argument prints it, quotes
  // included, as ExpandDictionary does.
  const std::vector<std::pair<LookupOverlayAction, std::string>> unoffered{
      {{LookupOverlayAction::Retry{}}, "Retry"},
      {{LookupOverlayAction::SignIn{}}, "SignIn"},
      {{LookupOverlayAction::CancelSignIn{}}, "CancelSignIn"},
      {{LookupOverlayAction::ExpandDictionary{"en-en"}},
       "ExpandDictionary { dictionary_id: \"en-en\" }"},
  };
  for (const auto& [action, debug] : unoffered) {
    SCOPED_TRACE(debug);
    fx.log.clear();
    EXPECT_FALSE(fx.act(1, action));
    EXPECT_TRUE(
        fx.log.find("Lookup action ignored", {{"action", debug}, {"reason", "unavailable"}}));
  }
  EXPECT_EQ(fx.sign_ins, 0);

  // RequestAi while the run offers Retry (its AI failed with a message).
  fx.edit_run([](LookupRun& r) {
    r.ai = model::AiFinished{std::nullopt, model::AiDenial::with_message("Server busy.")};
  });
  // The search below matches on the reason alone, so an "unavailable" entry left by the loop above
  // would satisfy it without this clear.
  fx.log.clear();
  EXPECT_FALSE(fx.act(1, {LookupOverlayAction::RequestAi{}}));
  EXPECT_TRUE(fx.log.find("Lookup action ignored", {{"reason", "unavailable"}}));

  // Quitting drops every action without a word.
  fx.with([](LookupFlow& f, auto& cx) { f.begin_quit(cx); });
  fx.log.clear();
  EXPECT_FALSE(fx.act(1, {LookupOverlayAction::Close{}}));
  EXPECT_EQ(fx.log.count("Lookup action ignored"), 0u);
}

TEST(LookupOverlayActions, CloseDismissesAndAsksTheHostToClose) {
  Fixture fx;
  fx.visible();
  // Drops whatever was emitted while the window opened, so the size check counts only what Close
  // causes.
  fx.events->clear();
  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::Close{}}));
  EXPECT_EQ(fx.phase(), "Closing");
  ASSERT_EQ(fx.events->size(), 1u);
  const auto* close = std::get_if<LookupSurfaceEvent::Close>(&fx.events->front().value);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->session_id, 1u);
  EXPECT_TRUE(fx.log.find("Lookup session dismissed", {{"reason", "Window close"}}));
  // The second Close of the same session is stale.
  EXPECT_FALSE(fx.act(1, {LookupOverlayAction::Close{}}));
  EXPECT_EQ(fx.events->size(), 1u);
}

// The text is written first and then read back and compared. A failed read-back does not undo the
// write: all three cases expect one write, and only the recorded status and copy_result differ.
TEST(LookupOverlayActions, CopyRecordsTheClipboardReadBack) {
  struct Case {
    FakeClipboard::ReadBack read_back;
    std::string copy_result;
    model::CopyStatus status;
  };
  const std::vector<Case> cases{
      {FakeClipboard::ReadBack::Same, "copied", {model::CopyStatus::Kind::Copied, {}}},
      {FakeClipboard::ReadBack::Nothing,
       "read-back-unavailable",
       {model::CopyStatus::Kind::Failed, "clipboard text was unavailable"}},
      {FakeClipboard::ReadBack::Other,
       "read-back-mismatch",
       {model::CopyStatus::Kind::Failed, "clipboard read-back differed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy_result);
    Fixture fx;
    fx.outcome = word_outcome();
    // An AI answer would be copied in place of the dictionary text, so AI context is off. The
    // preference has to be set before visible() triggers the lookup.
    fx.preferences.ai_context_enabled = false;
    fx.visible();
    fx.edit_run([](LookupRun& r) {
      r.dictionary = DictionaryApplied{std::nullopt, std::nullopt, {found_cat("en-en", 2)}};
    });
    fx.clipboard->read_back = c.read_back;
    EXPECT_TRUE(fx.act(1, {LookupOverlayAction::CopyResult{}}));
    ASSERT_EQ(fx.clipboard->writes.size(), 1u);
    // The first article: headword, then each sense's gloss line.
    EXPECT_EQ(fx.clipboard->writes[0], "cat\nmeaning 1\nmeaning 2");
    EXPECT_EQ(fx.run().copy_status, c.status);
    // payload_bytes counts the text written, not the text read back, so it is the same in every
    // case: 3 for "cat", 9 for each meaning and 2 newlines make 23.
    EXPECT_TRUE(fx.log.find("Lookup overlay copy clicked", {{"operation", "overlay_copy"},
                                                            {"snapshot_id", "1"},
                                                            {"trigger", "hotkey"},
                                                            {"state", "Dictionary found"},
                                                            {"payload_bytes", "23"},
                                                            {"retry_count", "0"},
                                                            {"copy_result", c.copy_result}}));
  }
}

// Runs the order of preference from the bottom up on one run: first only the detail message
// exists, then an AI answer is added and the next copy takes it.
TEST(LookupOverlayActions, CopyPrefersTheAiAnswerAndFallsBackToTheDetail) {
  Fixture fx;
  fx.visible();  // no word: nothing but the detail message to copy
  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::CopyResult{}}));
  ASSERT_EQ(fx.clipboard->writes.size(), 1u);
  EXPECT_EQ(fx.clipboard->writes[0], presentation::detail_message(fx.run()));

  fx.edit_run([](LookupRun& r) {
    r.ai = model::AiFinished{model::AiAnswer{"cat", "gato", {}, ""}, {}};
  });
  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::CopyResult{}}));
  ASSERT_EQ(fx.clipboard->writes.size(), 2u);
  // Compares with the presentation function's own output, so a change of wording does not break
  // this test; value() throws, and so fails it, if there is no answer text.
  EXPECT_EQ(fx.clipboard->writes[1], presentation::ai_copy_text(fx.run()).value());
}

// The action is taken, since the session is current, yet a pending recognition leaves nothing to
// copy. The refusal shows in the log, and the copy status stays at its default instead of becoming
// Failed.
TEST(LookupOverlayActions, CopyWhileRecognisingWritesNothing) {
  Fixture fx;
  fx.visible();
  fx.edit_run([](LookupRun& r) {
    r.snapshot.recognition = RecognitionOutcome::pending(snapshot::RecognitionState::slow());
  });
  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::CopyResult{}}));
  EXPECT_TRUE(fx.clipboard->writes.empty());
  EXPECT_TRUE(fx.log.find("Lookup copy ignored", {{"operation", "overlay_copy"},
                                                  {"reason", "stale_or_unregistered_session"}}));
  EXPECT_EQ(fx.run().copy_status, model::CopyStatus{});
}

TEST(LookupOverlayActions, RetryWithoutAWordGoesToDirectAi) {
  Fixture fx;
  fx.visible();
  // An AI failure that carries a message is what makes the run offer Retry; without it the action
  // would be refused as unavailable.
  fx.edit_run([](LookupRun& r) {
    r.ai = model::AiFinished{std::nullopt, model::AiDenial::with_message("Server busy.")};
  });
  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::Retry{}}));
  EXPECT_EQ(fx.run().retry_count, 1u);
  EXPECT_TRUE(
      fx.log.find("Lookup overlay retry clicked",
                  {{"operation", "overlay_retry"}, {"snapshot_id", "1"}, {"retry_count", "1"}}));
  // Retry logs its own click and then passes through the direct AI path, so both entries appear,
  // the second already with the raised count of 1.
  EXPECT_TRUE(fx.log.find("Lookup overlay direct AI clicked", {{"operation", "overlay_direct_ai"},
                                                               {"snapshot_id", "1"},
                                                               {"accepted", "true"},
                                                               {"retry_count", "1"}}));
  const auto& timings = fx.run().timings;
  EXPECT_TRUE(std::any_of(timings.begin(), timings.end(), [](const model::Timing& t) {
    return t.label == "Direct AI assistance requested";
  }));
  // Checks only that the request left the AI state, not how it ended, because the Fixture supplies
  // no AI service.
  EXPECT_FALSE(std::holds_alternative<model::AiNotRequested>(fx.run().ai));
}

// The action is still offered and taken with AI context off. The refusal comes later: accepted is
// false and the run ends in a finished state with a Disabled denial, which gives the window
// something to show.
TEST(LookupOverlayActions, RequestAiIsRefusedWhenAiContextIsOff) {
  Fixture fx;
  fx.preferences.ai_context_enabled = false;
  fx.visible();
  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::RequestAi{}}));
  EXPECT_TRUE(fx.log.find("Lookup overlay direct AI clicked", {{"accepted", "false"}}));
  const auto* finished = std::get_if<model::AiFinished>(&fx.run().ai);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->denial.kind, model::AiDenial::Kind::Disabled);
}

TEST(LookupOverlayActions, SignInStartsTheAccountSignIn) {
  Fixture fx;
  fx.visible();
  fx.edit_run([](LookupRun& r) {
    r.ai = model::AiFinished{std::nullopt, model::AiDenial::sign_in_required()};
  });
  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::SignIn{}}));
  EXPECT_EQ(fx.sign_ins, 1);
}

// The run that started a sign-in follows it: waiting, cancelled from the window, failed.
TEST(LookupOverlayActions, TheRunFollowsTheSignInItStarted) {
  Fixture fx;
  fx.visible();
  // The sign-in denial is what makes SignIn available; CancelSignIn also needs a waiting attempt,
  // hence the refusal that follows.
  fx.edit_run([](LookupRun& r) {
    r.ai = model::AiFinished{std::nullopt, model::AiDenial::sign_in_required()};
  });
  // Nothing to cancel before a sign-in was started here.
  EXPECT_FALSE(fx.act(1, {LookupOverlayAction::CancelSignIn{}}));
  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::SignIn{}}));
  // The value comes back through the account observer, not directly from the action: the fake
  // store publishes a default attempt and the flow copies it into the run.
  EXPECT_EQ(fx.run().sign_in, model::SignInAttempt{});
  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::CancelSignIn{}}));
  EXPECT_EQ(fx.cancels, 1);
  EXPECT_EQ(fx.run().sign_in, std::nullopt);

  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::SignIn{}}));
  // Changes the store from outside, as a timeout would, without going through act(), so the test
  // has to settle by hand before the run shows it.
  fx.set_attempt(*fx.app, model::SignInAttempt{false, "Sign-in timed out"});
  fx.settle();
  EXPECT_EQ(fx.run().sign_in, (model::SignInAttempt{false, "Sign-in timed out"}));
  // A failed attempt is not waiting: there is nothing left to cancel.
  EXPECT_FALSE(fx.act(1, {LookupOverlayAction::CancelSignIn{}}));
  EXPECT_EQ(fx.cancels, 1);
}

// SignIn is still offered and taken without a store, so the log entry is the only trace that
// nothing was started.
TEST(LookupOverlayActions, SignInWithoutAnAccountStoreIsOnlyLogged) {
  Fixture fx(/*account_store=*/false);
  fx.visible();
  fx.edit_run([](LookupRun& r) {
    r.ai = model::AiFinished{std::nullopt, model::AiDenial::sign_in_required()};
  });
  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::SignIn{}}));
  EXPECT_EQ(fx.sign_ins, 0);
  EXPECT_TRUE(fx.log.find("Lookup sign-in unavailable", {{"reason", "no_account_store"}}));
}

TEST(LookupOverlayActions, ExpandOnlyWhatHasMoreToShow) {
  Fixture fx;
  fx.outcome = word_outcome();
  fx.preferences.ai_context_enabled = false;
  fx.visible();
  fx.edit_run([](LookupRun& r) {
    // Six senses are more than the collapsed view shows and one is not, so only "long" can be
    // expanded. Expansion is tracked per dictionary id, not for the run as a whole.
    r.dictionary = DictionaryApplied{
        std::nullopt, std::nullopt, {found_cat("long", 6), found_cat("short", 1)}};
  });
  EXPECT_FALSE(fx.act(1, {LookupOverlayAction::ExpandDictionary{"short"}}));
  EXPECT_TRUE(fx.act(1, {LookupOverlayAction::ExpandDictionary{"long"}}));
  EXPECT_TRUE(fx.run().expanded_dictionary_ids.contains("long"));
  // Fully shown now.
  EXPECT_FALSE(fx.act(1, {LookupOverlayAction::ExpandDictionary{"long"}}));
}

// Within a sense, the labels share one line and the glosses the next, each joined by " · "; a
// missing first label leaves no separator behind, as "a note" shows.
TEST(ArticleCopyText, JoinsLabelsAndGlosses) {
  presentation::CopyArticle article{
      "run",
      {presentation::CopySense{"verb", "to move fast", {"go quickly", "hurry"}},
       presentation::CopySense{std::nullopt, std::nullopt, {}},
       presentation::CopySense{std::nullopt, "a note", {"a race"}}}};
  // The blank line in the expected text falls where the sense without labels or glosses stands.
  EXPECT_EQ(article_copy_text(article),
            "run\nverb · to move fast\ngo quickly · hurry\n\na note\na race");
}

}  // namespace
}  // namespace glimmary::lookup::flow
