// The native adapter of the lookup host without a display: the presentation it builds of a run,
// a session's road through the native thread (a fake window system stands in for X11, which
// windows_lookup_x11_test covers), a stopped thread making native lookup unavailable, and quitting.

#include "ui/lookup_windows/windows_lookup_host.hpp"

#include "lookup_fake_flow.hpp"
#include "native_window_system_fake.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace glimmary::ui::windows_lookup_host {
namespace {

using namespace std::chrono_literals;
using lookup::model::LookupTrigger;
using lookup::snapshot::CaptureDisplay;
using lookup::snapshot::LookupSnapshot;
using lookup::snapshot::RecognitionOutcome;
using lookup::snapshot::RecognitionState;
using lookup::snapshot::WordFrame;
using platform::windows_lookup::fakes::FakeWindowSystem;
using platform::windows_lookup::fakes::FakeWorld;
using test_flow::FakeFlow;
namespace wl = platform::windows_lookup;

const std::vector<LookupDisplay> kDisplays = {{7, {0, 0, 1280, 800}, {0, 0, 1280, 770}}};

LookupRun run_of(const velm::Clock& clock, RecognitionOutcome outcome, bool display = true,
                 std::uint32_t pid = 42) {
  LookupSnapshot s;
  s.snapshot_id = 1;
  if (display) s.display = CaptureDisplay(7, 1.0);
  s.cursor = {430, 310};
  s.foreground_process_id = pid;
  s.recognition = std::move(outcome);
  s.recognition.set_word_frame(WordFrame{400, 300, 60, 20});
  return LookupRun(LookupTrigger::Hotkey, std::move(s), clock);
}

TEST(NativeSurfaceContent, CarriesTheFrameWordScaleAndFlags) {
  velm::TestApp t;
  const velm::Clock clock = t.app.clock();
  const auto word = RecognitionOutcome::make("bank", "Local CPU OCR (English)");
  auto found = native_surface_content(run_of(clock, word), true, kDisplays);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->frame, (wl::LogicalRect{200, 328, 460, 442}));
  EXPECT_EQ(found->word_frame, (wl::LogicalRect{400, 300, 60, 20}));
  EXPECT_EQ(found->source_process_id, 42U);
  EXPECT_TRUE(found->fit_to_content);
  EXPECT_TRUE(found->dark);

  // Pending recognition: the compact frame and no fitting; no word, no word frame.
  auto pending = native_surface_content(
      run_of(clock, RecognitionOutcome::pending(RecognitionState::slow()), true, 0), false,
      kDisplays);
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->fit_to_content);
  EXPECT_EQ(pending->frame.width, 320);
  EXPECT_EQ(pending->frame.height, 220);
  EXPECT_FALSE(pending->word_frame.has_value());
  EXPECT_FALSE(pending->source_process_id.has_value());

  EXPECT_EQ(native_surface_content(run_of(clock, word, false), false, kDisplays).error(),
            "Native lookup has no capture-time display mapping");
  EXPECT_EQ(native_surface_content(run_of(clock, word), false, {}).error(),
            "Lookup display geometry is unavailable");
}

// A highlight that exists only in memory.
class MemoryHighlight final : public platform::source_highlight::HighlightBackend {
 public:
  std::expected<void, std::string> create_window(
      const platform::source_highlight::PhysicalRect&) override {
    return {};
  }
  std::expected<void, std::string> place_window(
      const platform::source_highlight::PhysicalRect&) override {
    return {};
  }
  std::expected<void, std::string> destroy_window() override { return {}; }
};

class NativeHost : public ::testing::Test {
 protected:
  NativeHost() {
    HostServices s;
    s.reports = flow_.reports();
    s.shows_session = [this](std::uint64_t id, velm::App&) {
      return flow_.phase == FakeFlow::Phase::Visible && flow_.session == id;
    };
    s.displays = [] { return kDisplays; };
    s.dark = [] { return false; };
    s.window_system = [w = world_] { return std::make_unique<FakeWindowSystem>(w); };
    s.highlight = [] { return std::make_unique<MemoryHighlight>(); };
    s.fallback = [this](velm::Entity<LookupRun>, std::uint64_t id, velm::App& app) {
      // The overlay adapter stands in: it shows the session.
      fallbacks_.push_back(id);
      (void)flow_.reports().opened(id, app);
    };
    host_ = t_.app.create(WindowsLookupHost(std::move(s)));
  }
  ~NativeHost() override {
    t_.app.update(host_, [](WindowsLookupHost& h, auto& cx) { (void)h.begin_native_shutdown(cx); });
    t_.dispatcher->run_until_parked();
  }

  void open(std::uint64_t session) {
    flow_.request(session);
    auto run = t_.app.create(
        run_of(t_.app.clock(), RecognitionOutcome::make("bank", "Local CPU OCR (English)")));
    t_.app.update(host_, [&](WindowsLookupHost& h, auto& cx) { h.open_session(run, session, cx); });
  }
  // Runs the main queue until the flow has seen `call` (the native thread answers on its own).
  bool until(const std::string& call) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (flow_.count(call) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      t_.dispatcher->run_until_parked();
      std::this_thread::yield();
    }
    return true;
  }
  const WindowsLookupHost& host() { return t_.app.read(host_); }

  gm_log::Capture log_;
  velm::TestApp t_;
  FakeFlow flow_;
  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  std::vector<std::uint64_t> fallbacks_;
  velm::Entity<WindowsLookupHost> host_ = t_.app.create(WindowsLookupHost(HostServices{}));
};

TEST_F(NativeHost, ASessionOpensIsDismissedAndEndsInOneClosed) {
  open(1);
  EXPECT_EQ(host().session()->phase, NativeSessionPhase::OpenSent);
  ASSERT_TRUE(until("opened 1"));
  EXPECT_EQ(host().session()->phase, NativeSessionPhase::Opened);

  world_->inject(wl::dismissal::DetectorInput{wl::dismissal::PointerPressed{false, false}});
  ASSERT_TRUE(until("closed 1"));
  EXPECT_EQ(flow_.calls, (std::vector<std::string>{"opened 1", "dismissed 1 Outside click",
                                                   "dismissed 1 Window close", "closed 1"}));
  EXPECT_TRUE(host().is_idle());
  EXPECT_FALSE(world_->popup);
}

TEST_F(NativeHost, AnOpenedTheFlowNoLongerWaitsForClosesAtOnce) {
  open(2);
  flow_.phase = FakeFlow::Phase::Closing;  // the flow moved on
  ASSERT_TRUE(until("opened 2"));
  EXPECT_EQ(host().session()->phase, NativeSessionPhase::CloseRequested);
  ASSERT_TRUE(until("closed 2"));
  EXPECT_TRUE(host().is_idle());
}

TEST_F(NativeHost, AStoppedThreadMakesNativeLookupUnavailable) {
  t_.app.update(host_, [](WindowsLookupHost& h, auto& cx) {
    h.handle_native_event({NativeLookupEvent::Stopped{true, std::nullopt}}, cx);
  });
  EXPECT_EQ(host().unavailable(),
            "Native lookup stopped. Restart Glimmary or disable Native lookup.");
  EXPECT_TRUE(log_.find("Native lookup is unavailable for the remainder of this process"));
  open(3);
  EXPECT_EQ(flow_.calls,
            (std::vector<std::string>{
                "open_failed 3 Native lookup stopped. Restart Glimmary or disable Native lookup.",
                "closed 3"}));
  EXPECT_FALSE(host().started());
}

TEST_F(NativeHost, ARefusedPopupHandsItsSessionToTheFallbackAndTheNextTriesAgain) {
  world_->refuse_input = "Grab the Escape key: X error 10";
  open(5);
  ASSERT_TRUE(until("opened 5"));
  EXPECT_EQ(fallbacks_, std::vector<std::uint64_t>{5});
  EXPECT_TRUE(host().is_idle());
  EXPECT_FALSE(host().owns_session(5));
  EXPECT_FALSE(host().unavailable().has_value());
  EXPECT_TRUE(log_.find("Native lookup popup was refused; the overlay shows this lookup",
                        {{"id", "5"}, {"error", "Grab the Escape key: X error 10"}}));
  // The last word on where the session is shown is the overlay's.
  EXPECT_TRUE(log_.find("Lookup surface adapter selected",
                        {{"session_id", "5"}, {"selected", "glimmary"}}));
  {
    std::lock_guard lock(world_->mutex);
    world_->refuse_input.reset();
  }
  open(6);
  ASSERT_TRUE(until("opened 6"));
  EXPECT_EQ(fallbacks_, std::vector<std::uint64_t>{5});
  EXPECT_TRUE(host().owns_session(6));
  EXPECT_TRUE(world_->popup);
}

TEST_F(NativeHost, DroppingTheHostWithoutAQuitNeverWaitsForTheThread) {
  {
    std::lock_guard lock(world_->mutex);
    world_->block_connect = true;  // the thread hangs on its display
  }
  open(7);
  const auto started = std::chrono::steady_clock::now();
  host_ = t_.app.create(WindowsLookupHost(HostServices{}));
  t_.dispatcher->run_until_parked();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  {
    std::lock_guard lock(world_->mutex);
    world_->block_connect = false;
  }
  world_->changed.notify_all();
  // The join left behind still ends the thread once its display answers.
  EXPECT_TRUE(world_->wait_for_call("disconnect", 1));
}

TEST_F(NativeHost, QuittingClosesTheSessionUntoldAndDropsLaterEvents) {
  open(4);
  ASSERT_TRUE(until("opened 4"));
  auto waiter = t_.app.update(
      host_, [](WindowsLookupHost& h, auto& cx) { return h.begin_native_shutdown(cx); });
  ASSERT_TRUE(waiter.has_value());
  EXPECT_TRUE(host().is_idle());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!waiter->result() && std::chrono::steady_clock::now() < deadline) {
    t_.dispatcher->run_until_parked();
  }
  ASSERT_TRUE(waiter->result().has_value());
  EXPECT_TRUE(waiter->result()->has_value());
  // A second request returns the same shutdown.
  auto again = t_.app.update(
      host_, [](WindowsLookupHost& h, auto& cx) { return h.begin_native_shutdown(cx); });
  EXPECT_TRUE(again.has_value());
  t_.app.update(host_, [](WindowsLookupHost& h, auto& cx) {
    h.handle_native_event({NativeLookupEvent::Closed{4}}, cx);
  });
  EXPECT_EQ(flow_.count("closed 4"), 0);
  EXPECT_FALSE(world_->popup);
}

}  // namespace
}  // namespace glimmary::ui::windows_lookup_host
