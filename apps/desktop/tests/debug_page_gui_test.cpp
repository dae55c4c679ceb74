// The Debug tab inside the real window over the real stores: its rows without and with a lookup
// run, the diagnostics report it copies and the copy status, the endpoint switch, and the
// development lookup refused before start-up is Ready.

#include "ui/pages/debug/debug_page_view.hpp"

#include "history_run_fixture.hpp"
#include "main_window_fixture.hpp"
#include "server/store.hpp"
#include "support/qt_pump.hpp"
#include "support/screenshots.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <QAbstractButton>
#include <QApplication>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

namespace glimmary::ui::debug_page {
namespace {

using main_window::MainWindow;
using main_window_test::Harness;

// Splits with getline, so a final newline adds no empty last line and an empty text gives no lines
// at all. A clipboard that was never written yields the one fallback line of copy_report, which
// fails the size and content checks visibly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Drives the page through real button clicks and reads the outcome from the widgets, the stores,
// the fake clipboard and the captured log. Work queued by a click or an update runs when the test
// dispatcher is run until parked, so each helper does that before it returns and the tests can
// check at once.
class DebugPageGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QApplication keeps references to argc and argv for its whole life, so they are static. A
    // process can have just one application object, hence the check for an existing instance.
    static int argc = 1;
    static char name[] = "debug_page_gui_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }

  // The window at Ready with the debug tools unlocked and the Debug tab shown.
  Harness& open_debug() {
    // A TestApp and an empty optional are all the fixture starts with; the window exists from here
    // on. Preparing for Ready comes after the first run of the dispatcher, so start-up has already
    // settled when it is told to go on.
    harness_.emplace(t_.app, Harness::Setup{});
    t_.dispatcher->run_until_parked();
    harness_->prepare_for_ready();
    t_.dispatcher->run_until_parked();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(harness_->ready());
    // Five registered version clicks unlock the debug tools, which the "Debug tools" row then
    // reports as "Unlocked". This has to happen before the panel is opened.
    for (int i = 0; i < 5; ++i) {
      harness_->update([](MainWindow& w, auto& cx) { w.register_version_click(cx); });
    }
    harness_->update([](MainWindow& w, auto& cx) { w.open_debug_panel(cx); });
    t_.dispatcher->run_until_parked();
    EXPECT_NE(harness_->find("debug-panel"), nullptr);
    return *harness_;
  }
  // The ASSERT leaves only this helper: a missing button marks the test as failed, but the calling
  // test goes on with its next statement.
  void click(std::string_view id) {
    auto* button = velm_qt::find_element<QAbstractButton>(harness_->window(), id);
    ASSERT_NE(button, nullptr) << id;
    button->click();
    t_.dispatcher->run_until_parked();
  }
  // A missing button also reads as unchecked, so an EXPECT_FALSE on this alone doesn't prove the
  // button is there.
  bool checked(std::string_view id) {
    auto* button = velm_qt::find_element<QAbstractButton>(harness_->window(), id);
    return button != nullptr && button->isChecked();
  }
  std::string copy_report() {
    // Emptied first, so that text from an earlier copy can't pass for the result of this click.
    t_.platform->clipboard.reset();
    click("debug-copy-diagnostics");
    return t_.platform->clipboard.value_or("<nothing copied>");
  }
  // A development lookup handed straight to the flow, as the trigger builds it.
  void add_development_run() {
    // The sample gets no snapshot id of its own; the 7 handed to Development below is the one that
    // shows up in "Snapshot #7" and in the trace id "desktop-7-0". The cursor has fractions on
    // purpose: 812.6 and 455.2 are shown rounded, as 813,455.
    lookup::snapshot::LookupSnapshot sample;
    sample.display = lookup::snapshot::CaptureDisplay(1, 1.0);
    sample.recognition =
        lookup::snapshot::RecognitionOutcome::make("account", "Mocked at snapshot boundary");
    sample.capture =
        lookup::snapshot::MockPreview{"OCR is mocked at the snapshot boundary.", 480, 270};
    sample.cursor = {812.6, 455.2};
    settings::LookupPreferences preferences;
    preferences.source_language = "en";
    preferences.target_language = "ja";
    lookup::flow::PendingLookup::Development development{
        7, sample, preferences, "Opened development lookup run from Snapshot #7 at 813,455."};
    // Calls the flow directly, past the window's button and its check for Ready, so the run
    // doesn't depend on a real pointer position.
    t_.app.update(harness_->stores.lookup_flow, [&](lookup::flow::LookupFlow& flow, auto& cx) {
      flow.begin_lookup(lookup::flow::PendingLookup{development}, cx);
    });
    t_.dispatcher->run_until_parked();
    // The page redraws on the window's next notification.
    harness_->update([](MainWindow&, auto& cx) { cx.notify(); });
    t_.dispatcher->run_until_parked();
  }

  // The order matters: members are destroyed in reverse, so the window goes before the TestApp it
  // was built on, and the log capture covers the life of both.
  gm_log::Capture capture_;
  velm::TestApp t_;
  std::optional<Harness> harness_;
};

TEST_F(DebugPageGuiTest, WithoutARunThePageShowsItsFallbacks) {
  auto& h = open_debug();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"info-row-lookup-sessions-value", "0"},
      {"info-row-debug-tools-value", "Unlocked"},
      {"info-row-diagnostics-copy-value", "Not copied yet."},
      {"info-row-last-event-value", "No events yet."},
      {"info-row-latest-lookup-run-value", "No lookup run yet"},
  };
  for (const auto& [id, value] : rows) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h.text_of(id), value);
  }
  EXPECT_EQ(h.name_of("debug-panel-header"), "Debug: Diagnostics for development and support.");
  // The fallback group and the run's own elements exclude each other: without a run the group is
  // there and the run and AI request blocks are not.
  EXPECT_NE(h.find("debug-latest-lookup-group"), nullptr);
  EXPECT_EQ(h.find("debug-latest-lookup-run"), nullptr);
  EXPECT_EQ(h.find("debug-ai-request-context"), nullptr);
  // The three sections, in order, below the header.
  auto* panel = h.find("debug-panel");
  std::vector<std::string> sections;
  // Only direct children count as sections; nested elements also have "debug-" names and would
  // otherwise join the list. The comparison covers the order as well as the names.
  for (auto* child : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->objectName().startsWith("debug-"))
      sections.push_back(child->objectName().toStdString());
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"debug-panel-header", "debug-diagnostics",
                                                "debug-actions", "debug-latest-lookup"}));
  EXPECT_TRUE(checked("debug-server-endpoint-production"));
  EXPECT_FALSE(checked("debug-server-endpoint-local"));
  EXPECT_EQ(h.name_of("debug-accessibility-probe"), "Accessibility probe");
}

TEST_F(DebugPageGuiTest, TheReportWithoutARunEndsWithNoLookup) {
  auto& h = open_debug();
  const auto lines = lines_of(copy_report());
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[0], "Glimmary VELM diagnostics");
  EXPECT_EQ(lines[1], "Version: 0.19.3.");
  EXPECT_EQ(lines[2], "Platform: linux-x86_64.");
  EXPECT_EQ(lines[3], "Lifecycle stage: Ready.");
  EXPECT_EQ(lines[6], fmt::format("Settings path: {}.", h.options.settings_path.string()));
  EXPECT_EQ(lines[8], "Log file prefix: glimmary-desktop.log.");
  EXPECT_EQ(lines[19], "Lookup sessions: 0.");
  EXPECT_EQ(lines[20], "Debug tools: unlocked.");
  EXPECT_TRUE(lines[22].starts_with("Server endpoint: Cloud API: ")) << lines[22];
  // The template adds its full stop to the fallback text, as the start-up diagnostics do.
  EXPECT_EQ(lines[29], "Recent event: No events yet..");
  EXPECT_EQ(lines[30], "Latest lookup: none.");

  // The copy shows on the page and in the log.
  EXPECT_EQ(h.text_of("info-row-diagnostics-copy-value"), "Copied diagnostics.");
  // The event is logged by the same click that copy_report made, so this must stay after it.
  EXPECT_TRUE(capture_
                  .find("Finished diagnostics copy", {{"operation", "diagnostics_copy"},
                                                      {"source", "debug_panel"},
                                                      {"result", "copied"},
                                                      {"user_event", "Copied diagnostics."}})
                  .has_value());
}

TEST_F(DebugPageGuiTest, ARunFillsTheLatestLookupSectionAndTheReport) {
  auto& h = open_debug();
  add_development_run();
  // If the flow had refused the lookup, every row below would fail; stopping here points at the
  // cause.
  ASSERT_TRUE(t_.app.read(h.stores.lookup_flow).run().has_value());

  // The fallback group must be gone, not just joined by the run's rows.
  EXPECT_EQ(h.find("debug-latest-lookup-group"), nullptr);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"info-row-trigger-value", "debug_preview"},
      {"info-row-snapshot-value", "Snapshot #7 at 813,455"},
      {"info-row-word-candidate-value", "account"},
      {"info-row-retry-count-value", "0"},
      {"debug-ai-request-context-ai-trace-id-value", "desktop-7-0"},
      {"debug-ai-request-context-ai-language-pair-value", "en -> ja"},
  };
  for (const auto& [id, value] : rows) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h.text_of(id), value);
  }
  EXPECT_EQ(h.name_of("info-row-retry-count"), "Retry count: 0");
  // The sample's capture is a MockPreview, so the preview draws the placeholder box and no image
  // element.
  EXPECT_NE(h.find("debug-snapshot-mock-preview"), nullptr);
  EXPECT_EQ(h.find("debug-snapshot-image"), nullptr);
  // The value itself depends on the clock, so just its unit is checked.
  const std::string timing = h.text_of("debug-lookup-timing-lookup-started-value");
  EXPECT_TRUE(timing.ends_with(" ms")) << timing;

  const auto lines = lines_of(copy_report());
  // Located by its text, not by an index, so lines added earlier in the report don't matter. The
  // neighbours then prove that the run's rows follow straight after the recent event, in row
  // order.
  auto at = std::find(lines.begin(), lines.end(), "Latest lookup Trigger: debug_preview.");
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*(at - 1), "Recent event: No events yet..");
  EXPECT_EQ(*(at + 1), "Latest lookup Snapshot: Snapshot #7 at 813,455.");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Latest lookup Retry count: 0."), lines.end());
  ASSERT_GE(lines.size(), 2u);
  // A report with a run closes with two summary lines: the AI request, then the timings.
  const std::string& ai = lines[lines.size() - 2];
  EXPECT_TRUE(ai.starts_with("Latest lookup AI request: AI trace id=desktop-7-0; AI transport="))
      << ai;
  EXPECT_NE(ai.find("; AI language pair=en -> ja; "), std::string::npos) << ai;
  EXPECT_TRUE(lines.back().starts_with("Latest lookup timings: Lookup started=")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" ms.")) << lines.back();
}

// Renders the page function into a bare widget, without the window or its stores, so each kind of
// capture can be given directly. The caption follows the crop's stated size even when there are no
// pixels: the second case still reads "24x12 px" while it falls back to the placeholder box.
TEST_F(DebugPageGuiTest, TheSnapshotPreviewShowsTheCropOnlyWhenItHasAPicture) {
  struct Case {
    std::string name;
    lookup::snapshot::SnapshotCapture capture;
    std::string box;
    std::string caption;
  };
  const std::vector<Case> cases = {
      {"a real crop", history::test::image_capture(24, 12), "debug-snapshot-image",
       "OCR/AI crop 24x12 px"},
      // The crop lies outside its picture, so there are no pixels to encode.
      {"a crop without pixels", history::test::image_capture(24, 12, 400, 400),
       "debug-snapshot-mock-preview", "OCR/AI crop 24x12 px"},
      {"a mock capture", lookup::snapshot::MockPreview{"Capture failed.", 320, 180},
       "debug-snapshot-mock-preview", "Mock screenshot preview 320x180: Capture failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lookup::snapshot::LookupSnapshot snapshot;
    snapshot.snapshot_id = 3;
    snapshot.recognition = lookup::snapshot::RecognitionOutcome::make("river", "Screen OCR");
    snapshot.capture = c.capture;
    DebugPageInput input;
    input.latest_run.emplace(lookup::model::LookupTrigger::Hotkey, snapshot, t_.app.clock());
    // A plain input has no endpoint choices of its own, so they are built from a production-like
    // address.
    input.endpoints =
        endpoint_choices(server::config::ServerConfig::make("https://api.example.test", {}));
    QWidget host;
    velm_qt::view::ViewRoot root(host);
    // No actions are passed, as nothing is clicked here.
    root.render(render(input, {}));
    QWidget* preview = velm_qt::find_element(host, "debug-snapshot-preview");
    ASSERT_NE(preview, nullptr);
    EXPECT_NE(velm_qt::find_element(*preview, c.box), nullptr);
    std::vector<std::string> texts;
    // Labels are gathered from the preview alone, so the same word elsewhere on the page can't
    // satisfy the check.
    for (auto* label : preview->findChildren<QLabel*>()) {
      texts.push_back(label->text().toStdString());
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.caption), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Word under cursor: river"), texts.end());
  }
}

TEST_F(DebugPageGuiTest, ARenderAfterAStoreChangeKeepsThePageWidgets) {
  auto& h = open_debug();
  // Collects widget addresses in a fixed order. Equal lists before and after a change mean the
  // render updated the existing widgets in place; rebuilt ones would lose state such as keyboard
  // focus.
  const auto widgets = [&] {
    std::vector<QWidget*> found;
    for (const char* id : {"debug-panel", "debug-copy-diagnostics", "debug-server-endpoint-local",
                           "debug-server-endpoint-production", "debug-diagnostics-group"}) {
      found.push_back(h.find(id));
    }
    return found;
  };
  const auto before = widgets();
  // Without this, two lists of null pointers would compare equal and the test would pass with no
  // page at all.
  for (QWidget* w : before) ASSERT_NE(w, nullptr);
  // A new run fills the latest lookup section; the endpoint switch changes two buttons.
  add_development_run();
  // Proves that the page did redraw with the run, so the equality below is not that of an
  // unchanged page.
  ASSERT_NE(h.find("debug-latest-lookup-run"), nullptr);
  EXPECT_EQ(widgets(), before);
  click("debug-server-endpoint-local");
  EXPECT_TRUE(checked("debug-server-endpoint-local"));
  EXPECT_EQ(widgets(), before);

  // The page as drawn (past its fade), for a look: under the temporary folder
  // ("debug-page-screens").
  test_support::pump_for(std::chrono::milliseconds(400));
  const auto dir = test_support::screenshot_folder("debug-page-screens");
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(
      h.window().grab().save(QString::fromStdString((dir / "debug-tab.png").string()), "PNG"));
}

TEST_F(DebugPageGuiTest, TheEndpointSwitchGoesThroughTheServerStore) {
  auto& h = open_debug();
  // One click is followed through every place that must agree: the store's configuration and its
  // source, the label, both buttons and the copied report.
  click("debug-server-endpoint-local");
  EXPECT_TRUE(t_.app.read(h.stores.server).config().is_local());
  EXPECT_EQ(t_.app.read(h.stores.server).config().endpoint_source,
            server::config::EndpointSource::DebugLocal);
  EXPECT_EQ(h.name_of("debug-server-endpoint-label"),
            "Server endpoint: Local API: 127.0.0.1:50051");
  EXPECT_TRUE(checked("debug-server-endpoint-local"));
  EXPECT_FALSE(checked("debug-server-endpoint-production"));
  const auto lines = lines_of(copy_report());
  EXPECT_EQ(lines.at(22), "Server endpoint: Local API: 127.0.0.1:50051.");

  // Pressing the selected choice again is passed on; the store keeps what it has.
  click("debug-server-endpoint-local");
  EXPECT_TRUE(t_.app.read(h.stores.server).config().is_local());

  // Going back proves that the switch works both ways, and that choosing local doesn't lock it.
  click("debug-server-endpoint-production");
  EXPECT_FALSE(t_.app.read(h.stores.server).config().is_local());
  EXPECT_TRUE(checked("debug-server-endpoint-production"));
}

TEST_F(DebugPageGuiTest, TheDevelopmentLookupWaitsForReady) {
  // Doesn't use open_debug, which would bring the window to Ready; the refusal can be seen only
  // before that.
  harness_.emplace(t_.app, Harness::Setup{});
  t_.dispatcher->run_until_parked();
  ASSERT_FALSE(harness_->ready());
  harness_->update([](MainWindow& w, auto& cx) { w.request_development_lookup(cx); });
  t_.dispatcher->run_until_parked();
  EXPECT_TRUE(capture_
                  .find("Development lookup ignored before startup is ready",
                        {{"operation", "lookup_trigger"},
                         {"reason", "startup_not_ready"},
                         {"user_event", "Lookup ignored until startup is Ready."}})
                  .has_value());
  // Still zero, so the refused request never reached the point of numbering a snapshot.
  EXPECT_EQ(t_.app.read(harness_->stores.lookup_flow).last_snapshot_id(), 0u);

  // At Ready the button reaches the flow, which asks the desktop for the pointer: with a display
  // it starts the lookup, without one it says so.
  harness_->prepare_for_ready();
  t_.dispatcher->run_until_parked();
  ASSERT_TRUE(harness_->ready());
  for (int i = 0; i < 5; ++i) {
    harness_->update([](MainWindow& w, auto& cx) { w.register_version_click(cx); });
  }
  harness_->update([](MainWindow& w, auto& cx) { w.open_debug_panel(cx); });
  t_.dispatcher->run_until_parked();
  // Drops the refusal logged above, so the counts below belong to this click alone.
  capture_.clear();
  click("debug-open-lookup-overlay");
  EXPECT_EQ(capture_.count("Development lookup ignored before startup is ready"), 0u);
  // The two messages are alternatives, so their sum must be exactly one whether or not the machine
  // has a display: one branch ran, and it ran once.
  EXPECT_EQ(
      capture_.count("Development lookup trigger requested") +
          capture_.count(
              "Development lookup trigger skipped because the cursor position is unavailable"),
      1u);
}

TEST_F(DebugPageGuiTest, TheAccessibilityProbeLogsAUserEvent) {
  open_debug();
  // The probe has no visible result, so the log entry is the one thing to check.
  click("debug-accessibility-probe");
  EXPECT_TRUE(capture_
                  .find("Accessibility diagnostics probe clicked",
                        {{"operation", "debug_accessibility_probe"},
                         {"source", "mouse_click"},
                         {"user_event", "Accessibility diagnostics probe clicked."}})
                  .has_value());
}

}  // namespace
}  // namespace glimmary::ui::debug_page
