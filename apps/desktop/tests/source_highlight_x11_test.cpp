// The source highlight: the show and teardown rules over a recording backend, then the real
// window on a private X display: where it appears, that it takes no focus and that clicks on it
// reach the window below.

#include "platform/source_highlight.hpp"

#include "support/prerequisite.hpp"
#include "support/private_x_server.hpp"
#include "support/run_on.hpp"

#include <gtest/gtest.h>
#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Checks the highlight at two levels. The rules tests drive a SourceHighlight through a backend
// that writes each call into a shared log, so they compare exact sequences of create, place and
// destroy without any display. The X11 fixture then starts a private server and a QApplication,
// and its test watches the real window over a separate xcb connection, asking the server for
// names, geometry, stacking and the active window. Since window changes reach the server and Qt
// asynchronously, those checks poll through a helper that keeps Qt's event loop running between
// attempts.
extern char** environ;

namespace glimmary::platform::source_highlight {
namespace {

using namespace std::chrono_literals;

// ---- Rules, over a backend that records its calls ----

struct Calls {
  std::vector<std::string> log;
  bool fail_create = false;
  bool fail_place = false;
  bool fail_destroy = false;
};

// Logs a call before deciding whether it fails, so a refused attempt still shows up in the
// sequence a test compares. The state sits behind a shared pointer because the highlight takes
// over the backend, while the test still has to flip the failure flags and read the log.
class RecordingBackend final : public HighlightBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  std::expected<void, std::string> create_window(const PhysicalRect& r) override {
    calls_->log.push_back(fmt::format("create {} {} {} {}", r.left, r.top, r.width, r.height));
    if (calls_->fail_create) return std::unexpected(std::string("BadAlloc"));
    return {};
  }
  std::expected<void, std::string> place_window(const PhysicalRect& r) override {
    calls_->log.push_back(fmt::format("place {} {} {} {}", r.left, r.top, r.width, r.height));
    if (calls_->fail_place) return std::unexpected(std::string("BadMatch"));
    return {};
  }
  std::expected<void, std::string> destroy_window() override {
    calls_->log.push_back("destroy");
    if (calls_->fail_destroy) return std::unexpected(std::string("BadWindow"));
    return {};
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// The order of the fields matters: the highlight's initializer copies the pointer in calls, so
// calls has to be declared, and thus built, first.
struct Recorded {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  SourceHighlight highlight{std::make_unique<RecordingBackend>(calls)};
};

// Both edges are scaled first and then rounded apart: left is floor(10.2 * 1.5 = 15.3) = 15, right
// is ceil(40.2 * 1.5 = 60.3) = 61, which makes the width 46 and not the 45 of 30 * 1.5. Edges
// beyond the 32-bit range clamp to its maximum, so at 1e12 left and right meet and the width is 0.
// A NaN coordinate becomes 0 with an empty width, while the other axis keeps its values.
TEST(SourceHighlightRules, PhysicalRectangleRoundsOutwardAndSaturates) {
  struct Case {
    double x, y, w, h, scale;
    PhysicalRect expected;
  };
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  const std::vector<Case> cases{
      {10.2, 20.7, 30, 10, 1.5, {15, 31, 46, 16}},
      {0, 0, 40, 20, 1.0, {0, 0, 40, 20}},
      {1e12, 0, 10, 10, 1.0, {max, 0, 0, 10}},
      {nan, 5, 10, 10, 1.0, {0, 5, 0, 10}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(physical_rect(c.x, c.y, c.w, c.h, c.scale), c.expected) << c.x << "," << c.y;
  }
}

TEST(SourceHighlightRules, ShowCreatesOnceMovesOnChangeAndDoesNothingWhenUnchanged) {
  gm_log::Capture log;
  Recorded r;
  const WordRect word{10.2, 20.7, 30, 10};
  ASSERT_TRUE(show_word(r.highlight, word, 1.5, 7));
  EXPECT_EQ(r.calls->log, (std::vector<std::string>{"create 15 31 46 16", "place 15 31 46 16"}));
  EXPECT_TRUE(log.find("Updated physical source highlight", {{"operation", "source_highlight"},
                                                             {"snapshot_id", "7"},
                                                             {"left", "15"},
                                                             {"top", "31"},
                                                             {"width", "46"},
                                                             {"height", "16"}}));
  // Emptied so that the count of 0 below speaks for the repeated call alone.
  log.clear();
  ASSERT_TRUE(show_word(r.highlight, word, 1.5, 7));
  EXPECT_EQ(r.calls->log.size(), 2u);
  EXPECT_EQ(log.count("Updated physical source highlight"), 0u);

  // Left is 40 * 1.5 = 60 and right 70 * 1.5 = 105, so the width is 45 this time. The window
  // already exists, hence a single place call and no second create.
  ASSERT_TRUE(show_word(r.highlight, WordRect{40, 20.7, 30, 10}, 1.5, 7));
  EXPECT_EQ(r.calls->log.back(), "place 60 31 45 16");
  EXPECT_EQ(r.calls->log.size(), 3u);
  // The same rectangle at another scale is a change.
  ASSERT_TRUE(show_word(r.highlight, WordRect{40, 20.7, 30, 10}, 1.0, 7));
  EXPECT_EQ(r.calls->log.size(), 4u);
}

TEST(SourceHighlightRules, RefusesMissingOrInvalidScaleAndRemovesWithoutAWord) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // A fresh recorder per scale lets the empty log prove that the scale is refused before the
  // backend is touched.
  for (double scale : {0.0, -1.0, std::nan(""), inf}) {
    Recorded r;
    auto shown = show_word(r.highlight, WordRect{1, 1, 5, 5}, scale, 1);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "Invalid source highlight scale");
    EXPECT_TRUE(r.calls->log.empty());
  }
  Recorded r;
  // An absent scale is a different failure from an unusable one and carries its own message.
  auto unmapped = show_word(r.highlight, WordRect{1, 1, 5, 5}, std::nullopt, 1);
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error(), "Source highlight has no capture-time display mapping");

  ASSERT_TRUE(show_word(r.highlight, WordRect{1, 1, 5, 5}, 1.0, 1));
  ASSERT_TRUE(show_word(r.highlight, std::nullopt, 1.0, 1));
  EXPECT_EQ(r.calls->log.back(), "destroy");
  EXPECT_FALSE(r.highlight.has_window());
  EXPECT_FALSE(r.highlight.shown());
  // Nothing left to remove: no call.
  ASSERT_TRUE(show_word(r.highlight, std::nullopt, 1.0, 1));
  // The three entries are the create, place and destroy from above; the second removal added none.
  EXPECT_EQ(r.calls->log.size(), 3u);
}

TEST(SourceHighlightRules, FailuresLeaveWhatExistsForTheNextAttempt) {
  gm_log::Capture log;
  Recorded r;
  r.calls->fail_create = true;
  auto failed = show_word(r.highlight, WordRect{1, 1, 5, 5}, 1.0, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "BadAlloc");
  EXPECT_FALSE(r.highlight.has_window());
  // The next show runs the whole creation again.
  r.calls->fail_create = false;
  ASSERT_TRUE(show_word(r.highlight, WordRect{1, 1, 5, 5}, 1.0, 1));
  EXPECT_EQ(r.calls->log,
            (std::vector<std::string>{"create 1 1 5 5", "create 1 1 5 5", "place 1 1 5 5"}));

  // A failed destroy keeps the window recorded; the next destroy tries it again.
  r.calls->fail_destroy = true;
  // Destroy runs three times against the backend: here, in the teardown below, and once more after
  // the failure is switched off. teardown reports its failure through the log, which is why the
  // test looks there for the error.
  auto destroyed = r.highlight.destroy();
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error(), "BadWindow");
  EXPECT_TRUE(r.highlight.has_window());
  teardown(r.highlight);
  EXPECT_TRUE(log.find("Source highlight teardown failed",
                       {{"operation", "source_highlight_close"}, {"error", "BadWindow"}}));
  r.calls->fail_destroy = false;
  ASSERT_TRUE(r.highlight.destroy());
  EXPECT_FALSE(r.highlight.has_window());
  EXPECT_EQ(std::count(r.calls->log.begin(), r.calls->log.end(), "destroy"), 3);
}

// Here the word and the scale come from a lookup run instead of being passed in. The frame 10, 10,
// 20, 5 at capture scale 2.0 gives the placed rectangle 20, 20, 40, 10.
TEST(SourceHighlightRules, ShowReadsTheRunsWordAndCaptureScale) {
  velm::TestApp t;
  Recorded r;
  lookup::snapshot::LookupSnapshot snap;
  snap.snapshot_id = 3;
  snap.display = lookup::snapshot::CaptureDisplay(1, 2.0);
  snap.recognition = lookup::snapshot::RecognitionOutcome::make("cat", "Local CPU OCR (English)");
  snap.recognition.set_word_frame({10, 10, 20, 5, false});
  lookup::model::LookupRun run(lookup::model::LookupTrigger::Hotkey, snap, t.app.clock());
  ASSERT_TRUE(show(r.highlight, run));
  EXPECT_EQ(r.calls->log.back(), "place 20 20 40 10");

  run.snapshot.display.reset();
  EXPECT_EQ(show(r.highlight, run).error(), "Source highlight has no capture-time display mapping");
  // A new recognition without a word removes it.
  run.snapshot.recognition =
      lookup::snapshot::RecognitionOutcome::make("Nothing", "Local OCR miss", "no text");
  // The display mapping is still reset at this point, yet the call succeeds: removing the
  // highlight needs no scale, so a missing word must be handled before a missing mapping is
  // refused.
  ASSERT_TRUE(show(r.highlight, run));
  EXPECT_EQ(r.calls->log.back(), "destroy");
}

// ---- The real window on a private display ----

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

// The property value is not null-terminated, so the string is built from the reported length. The
// limit of 256 counts 4-byte units, which allows names up to 1024 bytes. A failed request or a
// missing property both give an empty name.
std::string window_name(xcb_connection_t* c, xcb_window_t w) {
  auto* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
  std::string name;
  if (reply != nullptr) {
    name.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                xcb_get_property_value_length(reply));
  }
  std::free(reply);
  return name;
}

struct Found {
  xcb_window_t window = XCB_WINDOW_NONE;
  std::size_t stacking = 0;  // index among the root's children, bottom first
};

// Looks at direct children of the root and goes no deeper. That suits the highlight, which
// bypasses the window manager and is therefore not wrapped in a frame. If several children share
// the name, the last match wins, which is the topmost one.
std::optional<Found> root_child_named(xcb_connection_t* c, const std::string& name) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (tree == nullptr) return std::nullopt;
  std::optional<Found> found;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    if (window_name(c, children[i]) == name) found = Found{children[i], std::size_t(i)};
  }
  std::free(tree);
  return found;
}

// The index among the root's children of the top-level that holds `window` (its frame).
std::size_t stacking_of(xcb_connection_t* c, xcb_window_t window) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_window_t top = window;
  for (;;) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr);
    if (tree == nullptr) break;
    const xcb_window_t parent = tree->parent;
    std::free(tree);
    if (parent == root || parent == XCB_WINDOW_NONE) break;
    top = parent;
  }
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  std::size_t index = 0;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    if (children[i] == top) index = std::size_t(i);
  }
  std::free(tree);
  return index;
}

// Reads the property in which the window manager publishes the active window on the root. The
// length check accepts exactly one 32-bit id, so an unset property, whose length is 0, yields
// XCB_WINDOW_NONE.
xcb_window_t active_window(xcb_connection_t* c) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
      nullptr);
  xcb_window_t w = XCB_WINDOW_NONE;
  if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
    w = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  return w;
}

bool run_xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return test_support::run_command(display, std::move(args)).ok;
}

// Pumps Qt's events until `done` or the deadline.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that became true during the final sleep.
  return done();
}

class ClickTarget final : public QWidget {
 public:
  ClickTarget() { setWindowTitle("Highlight Click Target"); }
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    event->accept();
  }
};

class SourceHighlightX11 : public ::testing::Test {
 protected:
  // The server and the application are shared by the whole suite. Both environment variables must
  // be set before the QApplication is built, because Qt picks its platform plugin and display in
  // that constructor. When the server does not start, app_ stays null and SetUp reports the
  // missing prerequisite.
  static void SetUpTestSuite() {
    server_ = test_support::PrivateXServer::start(true).release();
    if (server_ == nullptr) return;
    setenv("DISPLAY", server_->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // outlive this function.
    static int argc = 1;
    static char name[] = "source_highlight_x11_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    // The application goes first, while the server it is connected to is still running.
    delete app_;
    delete server_;
  }
  void SetUp() override {
    GLIMMARY_REQUIRE(server_ != nullptr) << "Xvfb or openbox did not start";
    connection_ = xcb_connect(server_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection_));
  }
  void TearDown() override {
    // Runs even when SetUp stopped early, so the connection can still be null. A connection that
    // xcb_connect returned in an error state is not null and has to be released here too.
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  static inline test_support::PrivateXServer* server_ = nullptr;
  static inline QApplication* app_ = nullptr;
  xcb_connection_t* connection_ = nullptr;
};

TEST_F(SourceHighlightX11, AppearsOverTheWordTakesNoFocusAndLetsClicksThrough) {
  // A focused window under the word: what the user was reading.
  ClickTarget target;
  target.setGeometry(100, 100, 400, 300);
  target.show();
  target.activateWindow();
  const auto target_id = static_cast<xcb_window_t>(target.winId());
  // Openbox may map a new window without focusing it: ask again until it is active.
  ASSERT_TRUE(wait_for([&] {
    if (active_window(connection_) == target_id) return true;
    run_xdotool(server_->display(), {"windowactivate", std::to_string(target_id)});
    return false;
  }));

  SourceHighlight highlight;
  ASSERT_TRUE(show_word(highlight, WordRect{200.2, 200.7, 60, 20}, 1.0, 1));
  std::optional<Found> found;
  ASSERT_TRUE(wait_for([&] {
    found = root_child_named(connection_, std::string(kWindowTitle));
    if (!found) return false;
    auto* attrs = xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, found->window), nullptr);
    // The window may vanish between the tree query and this one, so a null reply counts as not yet
    // visible and the poll goes on.
    const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attrs);
    return viewable;
  }));
  auto* attrs = xcb_get_window_attributes_reply(
      connection_, xcb_get_window_attributes(connection_, found->window), nullptr);
  ASSERT_NE(attrs, nullptr);
  EXPECT_TRUE(attrs->override_redirect);  // the window manager never gives it focus
  std::free(attrs);
  auto* geometry =
      xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, found->window), nullptr);
  ASSERT_NE(geometry, nullptr);
  // Without a compositor (as here) the outline is drawn just outside the word's 61x21 pixels.
  EXPECT_EQ(geometry->x, 198);
  EXPECT_EQ(geometry->y, 198);
  EXPECT_EQ(geometry->width, 65);
  EXPECT_EQ(geometry->height, 25);
  std::free(geometry);
  // Children are listed bottom first, so the greater index is the window nearer the top.
  EXPECT_GT(found->stacking, stacking_of(connection_, target_id));

  // Showing it changed nothing about which window is active.
  wait_for([] { return false; }, 300ms);
  EXPECT_EQ(active_window(connection_), target_id);
  auto* focus = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
  ASSERT_NE(focus, nullptr);
  EXPECT_NE(focus->focus, found->window);
  std::free(focus);

  // A click on the highlight's edge (drawn even without a compositor) reaches the window below.
  ASSERT_TRUE(run_xdotool(server_->display(), {"mousemove", "199", "199", "click", "1"}));
  ASSERT_TRUE(wait_for([&] { return target.presses == 1; }));
  EXPECT_EQ(active_window(connection_), target_id);

  // Moving it keeps the one window; destroying it removes it from the screen.
  ASSERT_TRUE(show_word(highlight, WordRect{300, 250, 40, 20}, 1.0, 1));
  // Asks for the geometry of the window id found earlier, so a highlight that had been destroyed
  // and recreated under a new id would not pass. The expected corner is 300 - 2 = 298 and 250 - 2
  // = 248.
  ASSERT_TRUE(wait_for([&] {
    auto* g =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, found->window), nullptr);
    const bool moved = g != nullptr && g->x == 298 && g->y == 248;
    std::free(g);
    return moved;
  }));
  ASSERT_TRUE(highlight.destroy());
  EXPECT_TRUE(wait_for([&] { return !root_child_named(connection_, std::string(kWindowTitle)); }));
}

}  // namespace
}  // namespace glimmary::platform::source_highlight
