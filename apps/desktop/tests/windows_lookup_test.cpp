// The native lookup popup without a display: the command inbox, the fit and pointer geometry,
// the dismissal table, the teardown recorder, and the native thread's command table and staged
// shutdown, driven through a small fake window system (the real X11 one is tested under Xvfb in
// windows_lookup_x11_test).

#include "platform/windows_lookup/dismissal.hpp"
#include "platform/windows_lookup/geometry.hpp"
#include "platform/windows_lookup/inbox.hpp"
#include "platform/windows_lookup/runtime.hpp"
#include "platform/windows_lookup/surface.hpp"

#include "native_window_system_fake.hpp"

#include <gm-log/log.hpp>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace glimmary::platform::windows_lookup {
namespace {

using namespace std::chrono_literals;
using geometry::PhysicalFrame;
using Reason = LookupOverlayDismissReason;
using Command = NativeLookupCommand;
using Event = NativeLookupEvent;

NativeLookupPresentation presentation(std::optional<LogicalRect> word = LogicalRect{400, 200, 60,
                                                                                    20}) {
  NativeLookupPresentation p;
  p.word_frame = word;
  p.frame = {200, 228, 460, 520};
  p.fit_to_content = true;
  p.animations = false;  // the animation tests switch them on
  return p;
}

Command update(std::uint64_t id, std::function<void()> on_release = {}) {
  return {Command::Update{id, box_presentation(presentation(), std::move(on_release))}};
}
Command relayout(std::uint64_t id) {
  return {Command::Relayout{id}};
}
Command open(std::uint64_t id) {
  return {Command::Open{id, box_presentation(presentation())}};
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// ---- inbox ----

TEST(NativeLookupInbox, CoalescesOnlyARepeatAtTheBack) {
  struct Case {
    const char* name;
    std::vector<std::function<Command()>> posts;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> queued;
  };
  const std::vector<Case> cases = {
      {"update twice", {[] { return update(7); }, [] { return update(7); }}, {{1, 7}}},
      {"update relayout update",
       {[] { return update(7); }, [] { return relayout(7); }, [] { return update(7); }},
       {{1, 7}, {4, 7}, {1, 7}}},
      {"update, replaced deeper",
       {[] { return update(7); }, [] { return update(8); }, [] { return update(7); }},
       {{1, 7}, {1, 8}, {1, 7}}},
      {"relayout twice", {[] { return relayout(7); }, [] { return relayout(7); }}, {{4, 7}}},
      {"relayout 7 then 8",
       {[] { return relayout(7); }, [] { return relayout(8); }},
       {{4, 7}, {4, 8}}},
      {"open then update", {[] { return open(7); }, [] { return update(7); }}, {{0, 7}, {1, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inbox = *NativeLookupInbox::create();
    for (const auto& make : c.posts) ASSERT_TRUE(inbox->post(make()).has_value());
    EXPECT_EQ(inbox->queued(), c.queued);
  }
}

TEST(NativeLookupInbox, AReplacedUpdateReleasesItsPresentation) {
  auto inbox = *NativeLookupInbox::create();
  int released = 0;
  ASSERT_TRUE(inbox->post(update(7, [&] { ++released; })).has_value());
  EXPECT_EQ(released, 0);
  ASSERT_TRUE(inbox->post(update(7)).has_value());
  EXPECT_EQ(released, 1);
}

TEST(NativeLookupInbox, WakesOnlyOnceTheThreadIsKnownAndRefusesAfterStop) {
  auto inbox = *NativeLookupInbox::create();
  int released = 0;
  // Before the thread announced itself: queued, no wake.
  ASSERT_TRUE(inbox->post(update(1, [&] { ++released; })).has_value());
  EXPECT_FALSE(readable(inbox->wake_fd()));
  inbox->set_thread_id(1234);
  ASSERT_TRUE(inbox->post(relayout(1)).has_value());
  EXPECT_TRUE(readable(inbox->wake_fd()));
  inbox->consume_wake();
  EXPECT_FALSE(readable(inbox->wake_fd()));

  // Stopping releases what was queued and forgets the thread.
  inbox->stop();
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(inbox->queued().empty());
  EXPECT_EQ(inbox->thread_id(), 0U);

  auto refused = inbox->post(update(1, [&] { ++released; }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "The native lookup thread has stopped. Restart Glimmary or use the Glimmary view.");
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(inbox->queued().empty());
  EXPECT_FALSE(readable(inbox->wake_fd()));
}

TEST(NativeLookupInbox, AnEventForAGoneReceiverIsDroppedWithOneDebugRecord) {
  gm_log::Capture log;
  auto [tx, rx] = velm::unbounded<NativeLookupEvent>();
  { auto gone = std::move(rx); }
  emit_event(tx, {Event::Dismissed{3, Reason::OutsidePress}});
  EXPECT_EQ(log.count("Native event receiver has shut down"), 1U);
}

// ---- geometry ----

TEST(NativeLookupFit, BodyHeightFollowsTheArticle) {
  const LogicalRect frame{10, 100, 460, 600};
  struct Case {
    double measured;
    FramePlacement placement;
    bool fit;
    LogicalRect expected;
  };
  const std::vector<Case> cases = {
      {100, FramePlacement::Below, true, {10, 100, 460, 320}},
      {450.2, FramePlacement::Below, true, {10, 100, 460, 453}},
      {900, FramePlacement::Below, true, {10, 100, 460, 600}},
      // Above keeps the bottom edge: 100 + 600 - 320.
      {100, FramePlacement::Above, true, {10, 380, 460, 320}},
      {100, FramePlacement::Below, false, frame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.measured);
    auto fitted = geometry::fitted_frame(frame, c.placement, c.fit, c.measured);
    ASSERT_TRUE(fitted.has_value());
    EXPECT_EQ(*fitted, c.expected);
  }
  EXPECT_EQ(geometry::fitted_frame(frame, FramePlacement::Below, true, -1).error(),
            "Invalid measured native article height");
  EXPECT_EQ(geometry::fitted_frame(frame, FramePlacement::Below, true, NAN).error(),
            "Invalid measured native article height");
}

TEST(NativeLookupFit, PhysicalFrameRoundsAndRejectsBadValues) {
  EXPECT_EQ(*geometry::physical_frame({10.5, -10.5, 100.4, 50.6}, 1),
            (PhysicalFrame{11, -11, 100, 51}));
  EXPECT_EQ(*geometry::physical_frame({10, 20, 100, 50}, 1.5), (PhysicalFrame{15, 30, 150, 75}));
  for (const double scale : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    SCOPED_TRACE(scale);
    EXPECT_EQ(geometry::physical_frame({0, 0, 10, 10}, scale).error(),
              "Invalid capture-time scale");
  }
  EXPECT_EQ(geometry::physical_frame({0, 0, 0.4, 10}, 1).error(), "Invalid native lookup frame");
  EXPECT_EQ(geometry::physical_frame({3e9, 0, 10, 10}, 1).error(), "Invalid native lookup frame");
}

TEST(NativeLookupFit, PointerAimsAtTheWordAndStaysOverIt) {
  using geometry::PointerSide;
  const LogicalRect body{100, 200, 300, 320};
  struct Case {
    const char* name;
    LogicalRect word;
    LogicalRect body;
    PointerSide side;
    double tip, left, right, height;
  };
  const std::vector<Case> cases = {
      {"centred below", {230, 150, 40, 20}, body, PointerSide::Top, 150, 142, 158, 8},
      {"gap of 3", {230, 177, 40, 20}, body, PointerSide::Top, 150, 142, 158, 3},
      {"above the word", {230, 530, 40, 20}, body, PointerSide::Bottom, 150, 142, 158, 8},
      // A word wider than the body aims at its centre, kept half a unit inside the body.
      {"wide word", {0, 150, 1000, 20}, body, PointerSide::Top, 299.5, 280, 296, 8},
      {"word at the left edge", {90, 150, 12, 20}, body, PointerSide::Top, 0.5, 4, 20, 8},
      {"narrow body", {100, 150, 12, 20}, {100, 200, 12, 320}, PointerSide::Top, 6, 4, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = geometry::pointer_geometry(c.word, c.body);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->side, c.side);
    EXPECT_DOUBLE_EQ(p->tip_x, c.tip);
    EXPECT_DOUBLE_EQ(p->base_left, c.left);
    EXPECT_DOUBLE_EQ(p->base_right, c.right);
    EXPECT_DOUBLE_EQ(p->height, c.height);
  }
  EXPECT_EQ(geometry::pointer_geometry(std::nullopt, body)->side, PointerSide::None);
  EXPECT_EQ(geometry::pointer_geometry(LogicalRect{230, 180, 40, 20}, body).error(),
            "Native lookup body overlaps its source word");
  EXPECT_EQ(geometry::pointer_geometry(LogicalRect{0, 150, 50, 20}, body).error(),
            "Native lookup has no horizontal source-word intersection");
  EXPECT_EQ(geometry::pointer_geometry(LogicalRect{230, 150, 0, 20}, body).error(),
            "Invalid native pointer geometry");
  EXPECT_EQ(geometry::pointer_geometry(LogicalRect{230, 150, 40, 20}, {100, 200, 8, 320}).error(),
            "Invalid native pointer geometry");
}

TEST(NativeLookupFit, TheWindowIsTheBodyPlusThePointerStrip) {
  NativeLookupPresentation p = presentation(LogicalRect{400, 200, 60, 20});
  p.scale = 2;
  auto below = geometry::layout_popup(p, {200, 228, 460, 320});
  ASSERT_TRUE(below.has_value()) << below.error();
  EXPECT_EQ(below->body, (PhysicalFrame{400, 456, 920, 640}));
  EXPECT_EQ(below->window, (PhysicalFrame{400, 440, 920, 656}));
  p.word_frame = LogicalRect{400, 700, 60, 20};
  auto above = geometry::layout_popup(p, {200, 228, 460, 320});
  ASSERT_TRUE(above.has_value()) << above.error();
  EXPECT_EQ(above->window, (PhysicalFrame{400, 456, 920, 656}));
  p.word_frame.reset();
  EXPECT_EQ(geometry::layout_popup(p, {200, 228, 460, 320})->window, below->body);
}

// ---- dismissal ----

TEST(NativeLookupDismissal, TheDecisionTable) {
  using namespace dismissal;
  const HookTarget target{9, 100, {10, 10, 800, 600}};
  struct Case {
    const char* name;
    DetectorInput input;
    Decision expected;
  };
  const std::vector<Case> cases = {
      {"escape in the source", EscapePressed{100, false}, {Reason::Escape, true, {}}},
      {"escape in the popup", EscapePressed{555, true}, {Reason::Escape, true, {}}},
      {"escape elsewhere", EscapePressed{200, false}, {}},
      {"escape without foreground", EscapePressed{0, false}, {}},
      {"press outside", PointerPressed{false, false}, {Reason::OutsidePress, false, {}}},
      {"wheel outside", PointerPressed{true, false}, {Reason::OutsideWheel, false, {}}},
      {"press on the popup", PointerPressed{false, true}, {}},
      {"wheel on the popup", PointerPressed{true, true}, {}},
      {"another window active",
       ActiveWindowChanged{200, false},
       {Reason::EnvironmentChanged, false, kForegroundNote}},
      {"nothing focused, no window manager", ActiveWindowChanged{0, false}, {}},
      {"the window manager names no window",
       ActiveWindowChanged{0, false, true},
       {Reason::EnvironmentChanged, false, kForegroundNote}},
      {"source active again", ActiveWindowChanged{100, false, true}, {}},
      {"popup active", ActiveWindowChanged{555, true, true}, {}},
      {"source moved one pixel",
       SourceConfigured{PhysicalFrame{11, 10, 800, 600}},
       {Reason::SourceChanged, false, {}}},
      {"source unreadable", SourceConfigured{std::nullopt}, {Reason::SourceChanged, false, {}}},
      {"source unchanged",
       SourceConfigured{PhysicalFrame{10, 10, 800, 600}},
       {std::nullopt, false, kUnchangedNote}},
      {"screen changed", DisplayChanged{}, {Reason::EnvironmentChanged, false, kDisplayNote}},
      {"window manager close", DeleteRequested{}, {Reason::WindowClosed, false, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide(target, c.input), c.expected);
    // After the teardown began nothing is reported and no key is kept.
    EXPECT_EQ(decide(std::nullopt, c.input), Decision{});
  }
  // A word read in a window without the focus: the focused one counts as the reader's too.
  const HookTarget beside{9, 100, {10, 10, 800, 600}, 300};
  const std::vector<Case> focused = {
      {"escape in the focused window", EscapePressed{300, false}, {Reason::Escape, true, {}}},
      {"escape in the window read", EscapePressed{100, false}, {Reason::Escape, true, {}}},
      {"the focused window still active", ActiveWindowChanged{300, false, true}, {}},
      {"the window read activated", ActiveWindowChanged{100, false, true}, {}},
      {"a third window active",
       ActiveWindowChanged{200, false, true},
       {Reason::EnvironmentChanged, false, kForegroundNote}},
  };
  for (const auto& c : focused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide(beside, c.input), c.expected);
  }
}

// ---- teardown recorder ----

TEST(NativeLookupTeardown, RecordsEachFailedStepByName) {
  surface::StepRecorder steps;
  steps.record("remove input hook", Result<>{});
  EXPECT_FALSE(steps.failed());
  steps.record("remove input hook", std::unexpected(std::string("X error 10")));
  steps.record("destroy parent", std::unexpected(std::string("X error 3")));
  EXPECT_EQ(steps.joined(), "remove input hook: X error 10; destroy parent: X error 3");
}

// ---- the thread ----

using fakes::FakeWindowSystem;
using fakes::FakeWorld;

std::string describe(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Event::Opened>) return fmt::format("Opened {}", v.id);
        if constexpr (std::is_same_v<T, Event::Closed>) return fmt::format("Closed {}", v.id);
        if constexpr (std::is_same_v<T, Event::Dismissed>) {
          return fmt::format("Dismissed {} {}", v.id, lookup::flow::dismiss_reason_text(v.reason));
        }
        if constexpr (std::is_same_v<T, Event::Action>) {
          return fmt::format("Action {} {}", v.id, v.action.debug());
        }
        if constexpr (std::is_same_v<T, Event::CopySelection>) {
          return fmt::format("CopySelection {} {}", v.id, v.text);
        }
        if constexpr (std::is_same_v<T, Event::Stopped>) {
          return fmt::format("Stopped {} {}", v.physically_closed, v.error.value_or("-"));
        }
        if constexpr (std::is_same_v<T, Event::OpenFailed>) {
          return fmt::format("OpenFailed {} {}", v.id, v.error);
        }
      },
      e.value);
}

class NativeLookupThread : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds bound = runtime::kJoinBound) {
    inbox_ = *NativeLookupInbox::create();
    auto [tx, rx] = velm::unbounded<NativeLookupEvent>();
    rx_.emplace(std::move(rx));
    auto started = runtime::NativeLookupRuntime::start(
        inbox_, std::move(tx), [w = world_] { return std::make_unique<FakeWindowSystem>(w); },
        bound);
    ASSERT_TRUE(started.has_value());
    runtime_.emplace(std::move(*started));
  }
  void post(Command command) { ASSERT_TRUE(inbox_->post(std::move(command)).has_value()); }
  std::string next() {
    auto e = rx_->recv_blocking();
    return e ? describe(*e) : "end";
  }
  // Every event up to Stopped (and the channel's end).
  std::vector<std::string> until_end() {
    std::vector<std::string> out;
    for (std::string e = next(); e != "end"; e = next()) out.push_back(e);
    return out;
  }

  gm_log::Capture log_;
  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  std::shared_ptr<NativeLookupInbox> inbox_;
  std::optional<EventReceiver> rx_;
  std::optional<runtime::NativeLookupRuntime> runtime_;
};

TEST_F(NativeLookupThread, OpensClosesAndEndsCleanlyOnQuit) {
  start();
  post(open(4));
  EXPECT_EQ(next(), "Opened 4");
  const auto calls = world_->recorded();
  const std::vector<std::string> opening = {"create",        "arm input", "arm observers 100",
                                            "place 460x328", "draw",      "show"};
  EXPECT_EQ(calls, opening);
  EXPECT_TRUE(log_.find("Native lookup opened", {{"id", "4"}, {"foreground_preserved", "true"}}));

  // Commands for another session do nothing.
  post({Command::Close{9}});
  post({Command::Copy{9}});
  post(relayout(9));
  post(update(9));
  // A relayout with nothing changed draws nothing.
  post(relayout(4));
  post({Command::Copy{4}});
  EXPECT_EQ(next(), "Action 4 CopyResult");
  EXPECT_EQ(world_->recorded().size(), opening.size());
  post({Command::Close{4}});
  EXPECT_EQ(next(), "Closed 4");
  EXPECT_TRUE(log_.find("Native window cleanup finished",
                        {{"id", "4"}, {"physically_closed", "true"}, {"cleanup_errors", "[]"}}));

  ASSERT_TRUE(runtime_->shutdown().has_value());
  EXPECT_EQ(until_end(), std::vector<std::string>{"Stopped true -"});
  std::vector<std::string> steps;
  for (const auto& e : log_.events()) {
    if (e.message == "Native shutdown progress") steps.push_back(*e.text("step"));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"begin", "surface_close_begin", "surface_close_done",
                                             "connection_close_begin", "connection_close_done"}));
  // A second shutdown has nothing to do.
  EXPECT_TRUE(runtime_->shutdown().has_value());
}

TEST_F(NativeLookupThread, DetectorsReportForTheOpenSessionOnly) {
  start();
  NativeLookupPresentation p = presentation();
  p.presentation.primary_action = lookup::presentation::PrimaryAction::CloseFailed;
  post({Command::Open{5, box_presentation(p)}});
  EXPECT_EQ(next(), "Opened 5");
  world_->inject(dismissal::DetectorInput{dismissal::EscapePressed{200, false}});
  world_->inject(dismissal::DetectorInput{dismissal::EscapePressed{100, false}});
  EXPECT_EQ(next(), "Dismissed 5 Escape key");
  world_->inject(dismissal::DetectorInput{dismissal::ActiveWindowChanged{200, false}});
  EXPECT_EQ(next(), "Dismissed 5 App switch");
  EXPECT_TRUE(log_.find("Native lookup dismissed by foreground notification",
                        {{"event_window", "200"}, {"source_window", "100"}}));
  world_->inject(PopupClick{30, 310});
  EXPECT_EQ(next(), "Action 5 Close");
  post({Command::Close{5}});
  EXPECT_EQ(next(), "Closed 5");
  // After the close an Escape is handed on and nothing is reported.
  world_->inject(dismissal::DetectorInput{dismissal::EscapePressed{100, false}});
  EXPECT_TRUE(world_->wait_for_call("replay key", 2));
  ASSERT_TRUE(runtime_->shutdown().has_value());
  EXPECT_EQ(until_end(), std::vector<std::string>{"Stopped true -"});
  const auto calls = world_->recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "swallow key"), 1);
}

TEST_F(NativeLookupThread, ARefusedGrabFailsThatPopupOnlyAndTheNextOneOpens) {
  start();
  world_->refuse_input = "Grab the Escape key: X error 10";
  post(open(7));
  EXPECT_EQ(next(), "OpenFailed 7 Grab the Escape key: X error 10");
  EXPECT_TRUE(log_.find("Native lookup popup could not be opened; the overlay shows it",
                        {{"id", "7"}, {"error", "Grab the Escape key: X error 10"}}));
  // Nothing of it is left, and the thread serves on.
  EXPECT_FALSE(world_->popup);
  world_->refuse_input.reset();
  post(open(8));
  EXPECT_EQ(next(), "Opened 8");
  post({Command::Close{8}});
  EXPECT_EQ(next(), "Closed 8");
  ASSERT_TRUE(runtime_->shutdown().has_value());
  EXPECT_EQ(until_end(), std::vector<std::string>{"Stopped true -"});
}

TEST_F(NativeLookupThread, TheWheelOverThePopupScrollsItAndDismissesNothing) {
  start();
  post(open(6));
  EXPECT_EQ(next(), "Opened 6");
  world_->inject(PopupClick{30, 100, 5});
  EXPECT_TRUE(world_->wait_for_call("scroll 48", 1));
  world_->inject(PopupClick{30, 100, 5});
  EXPECT_TRUE(world_->wait_for_call("scroll 96", 1));
  // Scrolling up stops at the top.
  for (int i = 0; i < 3; ++i) world_->inject(PopupClick{30, 100, 4});
  EXPECT_TRUE(world_->wait_for_call("scroll 48", 2));
  post({Command::Close{6}});
  EXPECT_EQ(next(), "Closed 6");
}

// One dictionary whose article text reads "bank\nshore edge": in the fake's layout the text
// starts at (20, 16), characters are 7 wide and lines 20 high.
NativeLookupPresentation article_presentation() {
  NativeLookupPresentation p = presentation();
  lookup::presentation::DictionarySectionView section;
  section.dictionary_id = "en";
  section.title = "English";
  lookup::presentation::ArticleView article;
  article.headword = "bank";
  lookup::presentation::SenseView sense;
  sense.meanings = {"shore edge"};
  article.senses = {sense};
  section.article = article;
  p.presentation.sections = {section};
  return p;
}

TEST_F(NativeLookupThread, ADragSelectsAndCtrlCCopiesTheNewestSelection) {
  start();
  post({Command::Open{8, box_presentation(article_presentation())}});
  EXPECT_EQ(next(), "Opened 8");
  // Nothing selected: the copy asks for the whole result.
  world_->inject(CopyKeyPressed{});
  EXPECT_EQ(next(), "Action 8 CopyResult");

  // Press on the second line's first character, drag five characters on, let go.
  world_->inject(PopupClick{20, 41, 1, 1000});
  world_->inject(PopupDrag{20 + 5 * 7, 41});
  world_->inject(PopupRelease{});
  EXPECT_TRUE(world_->wait_for_call("copy grab", 1));
  world_->inject(CopyKeyPressed{});
  EXPECT_EQ(next(), "CopySelection 8 shore");

  // A new press replaces the selection; a drag back past the anchor selects backwards.
  world_->inject(PopupClick{20 + 10 * 7, 41, 1, 3000});
  world_->inject(PopupDrag{20 + 6 * 7, 41});
  world_->inject(PopupRelease{});
  world_->inject(CopyKeyPressed{});
  EXPECT_EQ(next(), "CopySelection 8 edge");

  // A double-click selects the word under it; a plain click then clears and lets Ctrl+C go.
  world_->inject(PopupClick{20 + 2 * 7, 21, 1, 5000});
  world_->inject(PopupRelease{});
  world_->inject(PopupClick{20 + 2 * 7 + 2, 22, 1, 5200});
  world_->inject(PopupRelease{});
  world_->inject(CopyKeyPressed{});
  EXPECT_EQ(next(), "CopySelection 8 bank");
  world_->inject(PopupClick{20 + 2 * 7, 21, 1, 9000});
  // Each press that clears a selection lets the grab go; this is the third.
  EXPECT_TRUE(world_->wait_for_call("copy ungrab", 3));
  world_->inject(CopyKeyPressed{});
  EXPECT_EQ(next(), "Action 8 CopyResult");

  // An update that rewrites the selected text drops the selection and lets the grab go.
  world_->inject(PopupClick{20, 41, 1, 12000});
  world_->inject(PopupDrag{20 + 5 * 7, 41});
  world_->inject(PopupRelease{});
  EXPECT_TRUE(world_->wait_for_call("copy grab", 4));
  NativeLookupPresentation changed = article_presentation();
  changed.presentation.sections[0].article->senses[0].meanings = {"river side"};
  post({Command::Update{8, box_presentation(changed)}});
  EXPECT_TRUE(world_->wait_for_call("copy ungrab", 4));
  post({Command::Close{8}});
  EXPECT_EQ(next(), "Closed 8");
}

TEST_F(NativeLookupThread, ARefusedCopyGrabIsWarnedOncePerPopup) {
  start();
  world_->fail_copy_grab = true;
  post({Command::Open{9, box_presentation(article_presentation())}});
  EXPECT_EQ(next(), "Opened 9");
  // Two selections, each drawn several times.
  for (std::uint32_t time : {1000U, 3000U}) {
    world_->inject(PopupClick{20, 41, 1, time});
    world_->inject(PopupDrag{20 + 3 * 7, 41});
    world_->inject(PopupDrag{20 + 5 * 7, 41});
    world_->inject(PopupRelease{});
    world_->inject(PopupClick{20, 100, 1, time + 1000});
  }
  EXPECT_TRUE(world_->wait_for_call("copy grab", 2));
  post({Command::Close{9}});
  EXPECT_EQ(next(), "Closed 9");
  long warnings = 0;
  for (const auto& e : log_.events()) warnings += e.message == "Native lookup copy key grab failed";
  EXPECT_EQ(warnings, 1);
}

TEST_F(NativeLookupThread, AForegroundChangeDuringOpenShowsNothing) {
  world_->on_create = [](FakeWorld& w) { w.foreground = {300, 77}; };
  start();
  post(open(6));
  EXPECT_EQ(next(), "Dismissed 6 App switch");
  EXPECT_EQ(next(), "Closed 6");
  auto calls = world_->recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show"), 0);
  EXPECT_EQ(calls.back(), "destroy");

  // Another process in front from the start: nothing is made at all.
  NativeLookupPresentation p = presentation();
  p.source_process_id = 42;
  post({Command::Open{7, box_presentation(p)}});
  EXPECT_EQ(next(), "Dismissed 7 App switch");
  EXPECT_EQ(next(), "Closed 7");
  EXPECT_EQ(world_->recorded().size(), calls.size());
}

TEST_F(NativeLookupThread, OpenWhileOpenEndsTheThreadAndClosesThePopup) {
  start();
  post(open(4));
  EXPECT_EQ(next(), "Opened 4");
  post(open(5));
  EXPECT_EQ(until_end(),
            std::vector<std::string>{"Stopped true Native lookup: Native surface already open"});
  auto shut = runtime_->shutdown();
  ASSERT_FALSE(shut.has_value());
  EXPECT_EQ(shut.error(), "Native lookup: Native surface already open");
  EXPECT_EQ(world_->recorded().back(), "disconnect");
  EXPECT_FALSE(world_->popup);
  // The stopped inbox refuses.
  EXPECT_FALSE(inbox_->post(update(4)).has_value());
}

TEST_F(NativeLookupThread, AFailedTeardownIsReportedStepByStepAndStaysUnproven) {
  world_->fail_destroy = true;
  start();
  post(open(4));
  EXPECT_EQ(next(), "Opened 4");
  post({Command::Close{4}});
  const std::string close_error =
      "destroy parent: X error 3; destroy popup: Native popup window survived source teardown";
  EXPECT_EQ(until_end(),
            std::vector<std::string>{fmt::format(
                "Stopped false Native lookup: {}; Close surface: {}", close_error, close_error)});
  EXPECT_TRUE(log_.find("Native window cleanup finished", {{"physically_closed", "false"}}));
}

TEST_F(NativeLookupThread, AThrowingBodyIsReportedAsAPanic) {
  world_->throw_on_connect = true;
  start();
  // No Stopped: the UI side only sees the channel end.
  EXPECT_EQ(next(), "end");
  auto shut = runtime_->shutdown();
  ASSERT_FALSE(shut.has_value());
  EXPECT_EQ(shut.error(), "Native lookup thread panicked");
}

TEST_F(NativeLookupThread, AStuckThreadDoesNotHoldTheQuit) {
  world_->block_connect = true;
  start(100ms);
  auto shut = runtime_->shutdown();
  ASSERT_FALSE(shut.has_value());
  EXPECT_EQ(shut.error(), "Native lookup thread did not end within 100 ms");
  EXPECT_TRUE(log_.find("Native lookup thread was left running"));
  // Once unstuck, the thread still sees its Quit and ends on its own.
  {
    std::lock_guard lock(world_->mutex);
    world_->block_connect = false;
  }
  world_->changed.notify_all();
  EXPECT_EQ(until_end(), std::vector<std::string>{"Stopped true -"});
}

// ---- animations ----

// One popup on the fake window system, driven on the test's own thread.
struct AnimatedPopup {
  explicit AnimatedPopup(NativeLookupPresentation p) {
    auto [tx, rx] = velm::unbounded<NativeLookupEvent>();
    rx_.emplace(std::move(rx));
    auto opened =
        surface::NativeLookupSurface::open(1, box_presentation(std::move(p)), tx, state, windows);
    EXPECT_TRUE(opened.has_value() && opened->surface != nullptr);
    if (opened && opened->surface) popup = std::move(opened->surface);
  }
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  FakeWindowSystem windows{world};
  surface::ThreadState state;
  std::optional<EventReceiver> rx_;
  std::unique_ptr<surface::NativeLookupSurface> popup;
};

NativeLookupPresentation animated(bool animations) {
  NativeLookupPresentation p = presentation();
  p.animations = animations;
  return p;
}

TEST(NativeLookupAnimation, TheOpenAnimationRunsOnceToItsEndAndNotAtAllWithReducedMotion) {
  using Clock = std::chrono::steady_clock;
  gm_log::Capture log;
  AnimatedPopup on(animated(true));
  ASSERT_TRUE(on.popup);
  // The first drawing is already the animation's first frame: nothing shows its end state early.
  auto calls = on.world->recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "effects 0.980 0.000 1.000"), 1)
      << fmt::format("{}", fmt::join(calls, " | "));
  EXPECT_TRUE(on.popup->open_animation_running());
  ASSERT_TRUE(on.popup->next_frame().has_value());
  // Frames in between only put the drawn bubble on the window again, growing and fading in.
  const auto now = Clock::now();
  on.popup->tick(now + 80ms);
  EXPECT_EQ(on.world->recorded().back().substr(0, 8), "present ");
  const DrawEffects middle = on.popup->effects_at(now + 80ms);
  EXPECT_GT(middle.scale, 0.98);
  EXPECT_LT(middle.scale, 1.0);
  EXPECT_GT(middle.opacity, 0.5);  // eased out: more than half way at half the time
  on.popup->tick(now + surface::kOpenAnimation + 1ms);
  EXPECT_EQ(on.world->recorded().back(), "present 1.000 1.000");
  EXPECT_FALSE(on.popup->open_animation_running());
  EXPECT_FALSE(on.popup->next_frame().has_value());
  EXPECT_TRUE(log.find("Native lookup open animation ended", {{"frames", "2"}}));
  // Later updates never start it again.
  ASSERT_TRUE(on.popup->update_content(box_presentation(animated(true))).has_value());
  EXPECT_FALSE(on.popup->open_animation_running());

  AnimatedPopup off(animated(false));
  ASSERT_TRUE(off.popup);
  calls = off.world->recorded();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("effects"); }),
            0);
  EXPECT_FALSE(off.popup->open_animation_running());
  EXPECT_FALSE(off.popup->next_frame().has_value());
  EXPECT_TRUE(log.find("Native lookup opened", {{"animations", "false"}}));
}

TEST(NativeLookupAnimation, TheFirstUpdateBesideTheWordStartsTheOpenAnimation) {
  NativeLookupPresentation unfitted = animated(true);
  unfitted.fit_to_content = false;
  AnimatedPopup popup(unfitted);
  ASSERT_TRUE(popup.popup);
  EXPECT_FALSE(popup.popup->open_animation_running());
  ASSERT_TRUE(popup.popup->update_content(box_presentation(unfitted)).has_value());
  EXPECT_FALSE(popup.popup->open_animation_running());
  ASSERT_TRUE(popup.popup->update_content(box_presentation(animated(true))).has_value());
  EXPECT_TRUE(popup.popup->open_animation_running());
}

TEST(NativeLookupAnimation, TheSkeletonPulsesWhileTheAnswerIsMissingUnlessMotionIsReduced) {
  using Clock = std::chrono::steady_clock;
  const auto streaming = [](bool animations, bool translated) {
    NativeLookupPresentation p = animated(animations);
    lookup::presentation::AiCard card;
    card.headword = "bank";
    card.streaming = true;
    if (translated) card.translation = "Ufer";
    p.presentation.ai = card;
    return p;
  };
  AnimatedPopup on(streaming(true, false));
  ASSERT_TRUE(on.popup);
  EXPECT_TRUE(on.popup->pulse_running());
  // 0.55 to 1 and back, 0.85 s each way, for as long as it runs.
  double low = 1, high = 0;
  const auto now = Clock::now();
  for (int i = 0; i <= 40; ++i) {
    const double o = on.popup->effects_at(now + i * 50ms).skeleton_opacity;
    EXPECT_GE(o, 0.55);
    EXPECT_LE(o, 1.0);
    low = std::min(low, o);
    high = std::max(high, o);
  }
  EXPECT_LT(low, 0.58);
  EXPECT_GT(high, 0.97);
  // A pulse frame draws the content again, the bars at their new opacity.
  on.popup->tick(now + surface::kOpenAnimation + 1ms);
  EXPECT_EQ(on.world->recorded().back().substr(0, 15), "effects 1.000 1");
  // The translation streamed in, the explanation still missing: still pulsing.
  ASSERT_TRUE(on.popup->update_content(box_presentation(streaming(true, true))).has_value());
  EXPECT_TRUE(on.popup->pulse_running());
  // The answer complete: the bars go and the pulse stops.
  NativeLookupPresentation done = streaming(true, true);
  std::get<lookup::presentation::AiCard>(done.presentation.ai).streaming = false;
  ASSERT_TRUE(on.popup->update_content(box_presentation(done)).has_value());
  EXPECT_FALSE(on.popup->pulse_running());
  EXPECT_FALSE(on.popup->next_frame().has_value());

  AnimatedPopup off(streaming(false, false));
  ASSERT_TRUE(off.popup);
  EXPECT_FALSE(off.popup->pulse_running());
  EXPECT_FALSE(off.popup->next_frame().has_value());
}

}  // namespace
}  // namespace glimmary::platform::windows_lookup
