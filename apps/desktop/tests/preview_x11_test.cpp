// The developer tools on a real X display with a window manager: five real clicks on the title
// bar's version unlock the Debug tab while a drag of the rest of the title bar still moves the
// window; the preview windows map with their own window class, reopening one brings a fresh
// window to the front, and the three preview windows and the three update-dialog previews leave
// screenshots under the temporary folder ("main-window-screens").

#include "ui/previews/preview.hpp"

#include "main_window_fixture.hpp"
#include "support/private_x_server.hpp"
#include "support/qt_pump.hpp"
#include "support/qt_x11_suite.hpp"
#include "support/run_on.hpp"
#include "support/screenshots.hpp"
#include "support/widget_x11.hpp"

#include <velm-qt/qt_dispatcher.hpp>
#include <velm-qt/qt_platform.hpp>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace glimmary::ui::preview {
namespace {

using namespace std::chrono_literals;
using main_window::MainTab;
using main_window::MainWindow;
using main_window_test::Harness;

class PreviewX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.start("preview_x11_test");
    server_ = suite_.server;
    qt_ = suite_.qt;
    app_ = suite_.app;
  }
  static void TearDownTestSuite() { suite_.stop(); }
  void SetUp() override { ASSERT_NE(app_, nullptr) << "no X display with a window manager"; }

  // The window manager answers slowly on a loaded machine: the budget of the other window tests.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return test_support::pump_until(done, limit);
  }
  static std::string xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return test_support::run_command(std::getenv("DISPLAY"), std::move(args)).out;
  }
  static QPoint centre_of(QWidget& w) { return w.mapToGlobal(w.rect().center()); }

  // The main window at Ready, mapped and placed by the window manager.
  static void open_ready(Harness& h) {
    ASSERT_TRUE(pump_until([&] { return h.window().isVisible() && h.window().windowHandle(); }));
    h.prepare_for_ready();
    ASSERT_TRUE(pump_until([&] { return h.ready() && h.find("titlebar-version") != nullptr; }));
    const auto id = std::to_string(h.window().winId());
    ASSERT_TRUE(pump_until([&] { return xdotool({"getactivewindow"}).starts_with(id); }));
    test_support::pump_for(300ms);
  }
  static void unlock_with_clicks(Harness& h) {
    QWidget* version = h.find("titlebar-version");
    ASSERT_NE(version, nullptr);
    const QPoint at = centre_of(*version);
    xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y())});
    for (int i = 0; i < 5; ++i) xdotool({"click", "1"});
    ASSERT_TRUE(pump_until([&] { return h.view().debug_unlocked(); }));
  }
  static void screenshot(QWidget& w, const std::string& name) {
    test_support::screenshot_widget(w, GLIMMARY_EXECUTABLE, name);
  }
  static std::string wm_class(QWidget& w) {
    return test_support::run_command(std::getenv("DISPLAY"),
                                     {"xprop", "-id", std::to_string(w.winId()), "WM_CLASS"})
        .out;
  }

  static inline test_support::QtX11Suite suite_;
  static test_support::PrivateXServer* server_;
  static QApplication* qt_;
  static velm::App* app_;
};

test_support::PrivateXServer* PreviewX11Test::server_ = nullptr;
QApplication* PreviewX11Test::qt_ = nullptr;
velm::App* PreviewX11Test::app_ = nullptr;

TEST_F(PreviewX11Test, FiveClicksOnTheVersionUnlockAndTheTitleBarStillDrags) {
  Harness h(*app_, {});
  open_ready(h);
  ASSERT_FALSE(h.view().debug_unlocked());
  EXPECT_EQ(h.find("open-debug-panel-sidebar"), nullptr);

  // A drag from the empty part of the title bar moves the window.
  const QPoint before = h.window().frameGeometry().topLeft();
  QWidget* title = h.find("desktop-title");
  ASSERT_NE(title, nullptr);
  const QPoint grab = title->mapToGlobal(QPoint(title->width() + 80, title->height() / 2));
  xdotool({"mousemove", std::to_string(grab.x()), std::to_string(grab.y())});
  xdotool({"mousedown", "1"});
  // The press reaches the window, which hands the move to the window manager; each step of the
  // drag then waits for the window to follow.
  bool followed = false;
  for (int step = 1; step <= 6; ++step) {
    xdotool(
        {"mousemove", std::to_string(grab.x() + step * 20), std::to_string(grab.y() + step * 10)});
    followed = pump_until([&] { return h.window().frameGeometry().topLeft() != before; }, 500ms);
  }
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(followed ||
              pump_until([&] { return h.window().frameGeometry().topLeft() != before; }))
      << "the title bar drag did not move the window";
  ASSERT_TRUE(
      pump_until([&] { return h.window().frameGeometry().topLeft().x() - before.x() > 60; }));
  const QPoint moved = h.window().frameGeometry().topLeft() - before;
  EXPECT_GT(moved.x(), 60);
  EXPECT_GT(moved.y(), 30);

  // Clicks on the version are counted, and leave the window where it is: where the window
  // manager has put it once the drag's last motions are handled (on a loaded machine it may still
  // be moving a moment after the button is up).
  QPoint placed = h.window().frameGeometry().topLeft();
  ASSERT_TRUE(pump_until([&] {
    test_support::pump_for(200ms);
    const QPoint now = h.window().frameGeometry().topLeft();
    const bool still = now == placed;
    placed = now;
    return still;
  }));
  unlock_with_clicks(h);
  ASSERT_TRUE(pump_until([&] { return h.find("open-debug-panel-sidebar") != nullptr; }));
  EXPECT_EQ(h.window().frameGeometry().topLeft(), placed);
  EXPECT_EQ(h.window().size(), QSize(1000, 700));  // a quick second click is no zoom either
  test_support::click_widget(*h.find("open-debug-panel-sidebar"));
  ASSERT_TRUE(pump_until([&] { return h.find("debug-panel") != nullptr; }));
  test_support::pump_for(300ms);
  screenshot(h.window(), "debug-unlocked");
}

TEST_F(PreviewX11Test, ThePreviewWindowsMapApartAndReopeningRaisesAFreshOne) {
  Harness h(*app_, {});
  open_ready(h);
  unlock_with_clicks(h);
  h.update([](MainWindow& w, auto& cx) { w.select_tab(MainTab::Debug, cx); });
  ASSERT_TRUE(pump_until([&] { return h.find("debug-open-preview-ui") != nullptr; }));

  const std::pair<PreviewKind, std::string_view> kinds[] = {
      {PreviewKind::Ui, "debug-open-preview-ui"},
      {PreviewKind::Pages, "debug-open-preview-pages"},
      {PreviewKind::Lookup, "debug-open-preview-lookup"}};
  for (const auto& [kind, button] : kinds) {
    SCOPED_TRACE(std::string(kind_name(kind)));
    const auto index = static_cast<std::uint8_t>(kind);
    // The Debug tab's button, clicked as a user would.
    // The last preview covers the button until the window manager has raised the main window.
    h.window().activateWindow();
    ASSERT_TRUE(pump_until([&] {
      return xdotool({"getactivewindow"}).starts_with(std::to_string(h.window().winId()));
    }));
    test_support::click_widget(*h.find(button));
    ASSERT_TRUE(pump_until([&] {
      const auto& slot = h.view().preview_window(index);
      return slot && slot->get() && slot->get()->isVisible();
    }));
    QWidget& w = *h.view().preview_window(index)->get();
    const auto id = std::to_string(w.winId());
    ASSERT_TRUE(pump_until([&] { return xdotool({"getactivewindow"}).starts_with(id); }))
        << "the new preview window was not activated";
    EXPECT_NE(wm_class(w).find(fmt::format("\"{}\"", application_id(kind))), std::string::npos)
        << wm_class(w);
    EXPECT_TRUE(pump_until([&] { return w.size() == QSize(1280, 780); })) << w.size().width();
    test_support::pump_for(500ms);
    const std::string name = fmt::format("preview-{}", id_slug(kind_name(kind)));
    screenshot(w, name);
    // Further down the canvas, a window's height at a time, for a look at every part.
    auto* scroll = velm_qt::find_element<QScrollArea>(w, "preview-canvas-frame");
    ASSERT_NE(scroll, nullptr);
    QScrollBar& bar = *scroll->verticalScrollBar();
    EXPECT_GT(bar.maximum(), 0);
    for (int page = 1; bar.value() < bar.maximum() && page < 12; ++page) {
      bar.setValue(bar.value() + bar.pageStep());
      screenshot(w, fmt::format("{}-{}", name, page));
    }
    bar.setValue(0);
  }

  // Reopening the UI preview while it is open replaces it with a fresh window in front.
  QPointer<QWidget> first = h.view().preview_window(0)->get();
  h.window().activateWindow();
  ASSERT_TRUE(pump_until([&] {
    return xdotool({"getactivewindow"}).starts_with(std::to_string(h.window().winId()));
  }));
  test_support::click_widget(*h.find("debug-open-preview-ui"));
  ASSERT_TRUE(pump_until([&] {
    QWidget* now = h.view().preview_window(0)->get();
    return first.isNull() && now != nullptr && now->isVisible();
  }));
  QWidget& again = *h.view().preview_window(0)->get();
  ASSERT_TRUE(pump_until(
      [&] { return xdotool({"getactivewindow"}).starts_with(std::to_string(again.winId())); }));

  // Its Close button removes it.
  test_support::click_widget(*velm_qt::find_element(again, "close-preview-window"));
  ASSERT_TRUE(pump_until([&] { return h.view().preview_window(0)->get() == nullptr; }));
}

TEST_F(PreviewX11Test, TheUpdatePreviewsShowEachLayout) {
  Harness h(*app_, {});
  open_ready(h);
  unlock_with_clicks(h);
  h.update([](MainWindow& w, auto& cx) { w.select_tab(MainTab::Debug, cx); });
  ASSERT_TRUE(pump_until([&] { return h.find("debug-open-update-available") != nullptr; }));
  for (std::string_view state : {"available", "updating", "failed"}) {
    SCOPED_TRACE(std::string(state));
    test_support::click_widget(*h.find(fmt::format("debug-open-update-{}", state)));
    QDialog* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = test_support::shown_dialog(h.window())); }));
    test_support::pump_for(400ms);
    // The whole screen: the dialog is a window of its own over the main window.
    const std::filesystem::path file = test_support::screenshot_folder("main-window-screens") /
                                       fmt::format("update-preview-{}.png", state);
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(
        QString::fromStdString(file.string()), "PNG"));
    // Escape closes each of them, the one without buttons too.
    ASSERT_TRUE(pump_until(
        [&] { return xdotool({"getactivewindow"}).starts_with(std::to_string(dialog->winId())); }));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pump_until([&] { return test_support::shown_dialog(h.window()) == nullptr; }));
  }
}

}  // namespace
}  // namespace glimmary::ui::preview
