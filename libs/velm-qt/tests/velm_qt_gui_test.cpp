/*
 * Runs the velm application core on a real Qt event loop and checks the helpers that tie it to
 * widgets: timers, element ids, the element dump, key sequences, the clipboard and the opening of
 * addresses. In the asynchronous tests, work is posted first, QApplication::exec() then runs it,
 * and the results are read after a posted callback or task has ended the loop. All tests share one
 * QApplication, made before the first of them runs.
 */
#include "velm-qt/velm_qt.hpp"
#include "velm/velm.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What the task writes, step by step, through app.update; the test reads it only after the loop
// has ended.
struct Results {
  int value = 0;
  std::thread::id applied_on;
  bool timer_fired = false;
};

class VelmQt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // These are static because QApplication refers to argc and argv for its whole life, and
    // because the one application must outlast every test of the suite.
    static int argc = 1;
    static char name[] = "velm_qt_gui_test";
    static char* argv[] = {name, nullptr};
    static QApplication application(argc, argv);
  }
};

TEST_F(VelmQt, BackgroundResultIsAppliedOnTheMainThreadThroughTheQtLoopAndATimerFires) {
  auto dispatcher = std::make_shared<velm_qt::QtDispatcher>();
  velm::App app(dispatcher, std::make_unique<velm_qt::QtPlatform>());
  const auto main_id = std::this_thread::get_id();
  auto results = app.create<Results>(Results{});
  std::thread::id job_thread;
  auto task = app.spawn([&]() -> velm::Future<void> {
    // The job runs on another thread while the task is suspended; the task goes on with 42 once
    // the job is done, so job_thread is already set when the test compares it.
    int value = co_await app.background_spawn([&] {
      job_thread = std::this_thread::get_id();
      return 42;
    });
    app.update(results, [&](Results& r, velm::Context<Results>& cx) {
      r.value = value;
      r.applied_on = std::this_thread::get_id();
      cx.notify();
    });
    // This second wait comes after the first update, so timer_fired shows that the task was
    // resumed twice: once by the job and once by the timer.
    co_await app.timer(20ms);
    app.update(results, [](Results& r, velm::Context<Results>&) { r.timer_fired = true; });
    app.quit();
  });
  // A watchdog, so that a broken loop fails the test instead of hanging it.
  bool watchdog = false;
  QTimer::singleShot(30000, [&] {
    watchdog = true;
    QCoreApplication::quit();
  });
  QApplication::exec();
  EXPECT_FALSE(watchdog);
  const auto& r = app.read(results);
  EXPECT_EQ(r.value, 42);
  EXPECT_NE(job_thread, main_id);
  EXPECT_EQ(r.applied_on, main_id);
  EXPECT_TRUE(r.timer_fired);
}

TEST_F(VelmQt, CancelledTimerNeverFires) {
  auto dispatcher = std::make_shared<velm_qt::QtDispatcher>();
  bool fired = false;
  auto id = dispatcher->post_after(1ms, [&] { fired = true; });
  dispatcher->cancel_timer(id);
  // The loop runs until 5 ms, well past the 1 ms of the cancelled timer, so a timer that was still
  // alive would have set the flag before the quit.
  dispatcher->post_after(5ms, [] { QCoreApplication::quit(); });
  QApplication::exec();
  EXPECT_FALSE(fired);
}

TEST_F(VelmQt, FiredTimersAreFreedWithTheDispatcherWhenTheLoopHasEnded) {
  constexpr int kTimers = 2000;
  // Every timer fires in one turn of the loop, and the dispatcher goes before another turn
  // could clean up after them (as at the end of the program).
  auto fire_all_then_drop = [] {
    auto dispatcher = std::make_unique<velm_qt::QtDispatcher>();
    int fired = 0;
    for (int i = 0; i < kTimers; ++i) dispatcher->post_after(0ms, [&fired] { ++fired; });
    // After this pause all the 0 ms timers are due, so a single turn of the loop can fire them
    // together.
    std::this_thread::sleep_for(10ms);
    while (fired < kTimers) QCoreApplication::processEvents();
    dispatcher.reset();
    return fired;
  };
  EXPECT_EQ(fire_all_then_drop(), kTimers);  // the first round grows Qt's own lists
  // Counts the bytes that malloc has handed out and not got back. It is taken after the first
  // round, so that only what the second round leaves behind is measured.
  const std::size_t before = ::mallinfo2().uordblks;
  EXPECT_EQ(fire_all_then_drop(), kTimers);
  const std::size_t after = ::mallinfo2().uordblks;
  // A QTimer with its private part and connection is well over 100 bytes; what stays must be
  // far less than one of them per timer.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{kTimers} * 32) << after - before;
}

TEST_F(VelmQt, ElementsCarryTheirIdAndLabel) {
  QWidget window;
  auto* label = new QLabel(&window);
  velm_qt::set_element(window, "main-window");
  velm_qt::set_element(*label, "startup-status", "Startup status");
  // The search includes the widget it starts from, so a window can be found by its own id.
  EXPECT_EQ(velm_qt::find_element(window, "main-window"), &window);
  EXPECT_EQ(velm_qt::find_element<QLabel>(window, "startup-status"), label);
  EXPECT_EQ(label->accessibleName(), QStringLiteral("Startup status"));
  EXPECT_EQ(velm_qt::find_element(window, "missing"), nullptr);
}

TEST_F(VelmQt, ElementDescriptionListsVisibleElementsAndTheDumpIsWrittenOnlyWhenAsked) {
  QWidget root;
  velm_qt::set_element(root, "popup-root", "Lookup");
  auto* title = new QLabel(QString::fromUtf8("caf\u00e9 \"x\""), &root);
  velm_qt::set_element(*title, "popup-title");
  auto* hidden = new QLabel("hidden", &root);
  velm_qt::set_element(*hidden, "popup-hidden");
  new QLabel("no id", &root);
  hidden->hide();
  // Each line holds the id, the label and the shown text, in quotes; a missing value is written as
  // "". Quotes inside a text get a backslash, and the é stays as it is. The hidden label and the
  // one without an id give no line.
  EXPECT_EQ(velm_qt::describe_elements(root),
            "\"popup-root\" \"Lookup\" \"\"\n\"popup-title\" \"\" \"caf\u00e9 \\\"x\\\"\"\n");

  // The process id in the name keeps test runs that go on at the same time out of each other's
  // folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("velm-qt-dump-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ::unsetenv("GLIMMARY_VELM_ELEMENT_DUMP");
  velm_qt::dump_elements_if_requested(root, "overlay");
  EXPECT_FALSE(std::filesystem::exists(folder / "overlay.txt"));
  ::setenv("GLIMMARY_VELM_ELEMENT_DUMP", folder.c_str(), 1);
  velm_qt::dump_elements_if_requested(root, "overlay");
  ::unsetenv("GLIMMARY_VELM_ELEMENT_DUMP");
  std::ifstream in(folder / "overlay.txt");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "\"popup-root\" \"Lookup\" \"\"");
  // Once the dump is complete, no temporary file may remain next to it.
  EXPECT_FALSE(std::filesystem::exists(folder / "overlay.txt.tmp"));
  std::filesystem::remove_all(folder);
}

TEST_F(VelmQt, KeystrokesMapToQtSequencesWithSuperAsMeta) {
  struct Case {
    const char* keystroke;
    QKeySequence expected;
  };
  const std::vector<Case> cases = {
      {"cmd-q", QKeySequence(Qt::META | Qt::Key_Q)},
      {"cmd-,", QKeySequence(Qt::META | Qt::Key_Comma)},
      {"shift-alt-s", QKeySequence(Qt::SHIFT | Qt::ALT | Qt::Key_S)},
      {"ctrl-escape", QKeySequence(Qt::CTRL | Qt::Key_Escape)},
      {"f5", QKeySequence(Qt::Key_F5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keystroke);
    // The parse result is dereferenced unchecked, so each keystroke in the table has to be one
    // that parses.
    EXPECT_EQ(velm_qt::key_sequence(*velm::Keystroke::parse(c.keystroke)), c.expected);
  }
}

TEST_F(VelmQt, PlatformRefusesAddressesThatAreNotHttpsAndKeepsTheClipboard) {
  velm_qt::QtPlatform platform;
  for (const char* url : {"http://example.org/", "file:///etc/passwd", "javascript:alert(1)",
                          "https://", "not a url", ""}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(platform.open_url(url));
  }
  // The first letter takes two bytes in UTF-8, so the round trip also checks the conversion to
  // Qt's strings and back.
  platform.write_clipboard("überschrift");
  EXPECT_EQ(platform.read_clipboard(), std::optional<std::string>("überschrift"));
}

}  // namespace
