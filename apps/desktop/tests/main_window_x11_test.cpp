// The main window on a real X display with a window manager: it maps at its place with the
// start-up page, moves on to the shell at Ready, reacts to real clicks on its sidebar, and
// leaves screenshots of its stages in the build tree ("main-window-screens").

#include "main_window_fixture.hpp"

#include "support/private_x_server.hpp"
#include "support/qt_pump.hpp"
#include "support/run_on.hpp"

#include <velm-qt/qt_dispatcher.hpp>
#include <velm-qt/qt_platform.hpp>
#include <velm-qt/theme.hpp>

#include <QApplication>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace glimmary::ui::main_window {
namespace {

using namespace std::chrono_literals;
using main_window_test::Harness;
namespace fs = std::filesystem;

class MainWindowX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The display the test runner gives, or a private one.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      server_ = test_support::PrivateXServer::start(true).release();
      if (server_ == nullptr) return;
      setenv("DISPLAY", server_->display().c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "main_window_x11_test";
    static char* argv[] = {name, nullptr};
    qt_ = new QApplication(argc, argv);
    app_ = new velm::App(std::make_shared<velm_qt::QtDispatcher>(),
                         std::make_unique<velm_qt::QtPlatform>());
  }
  static void TearDownTestSuite() {
    delete app_;
    delete qt_;
    delete server_;
  }
  void SetUp() override { ASSERT_NE(app_, nullptr) << "no X display"; }

  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return test_support::pump_until(done, limit);
  }
  static void pump_for(std::chrono::milliseconds span) { test_support::pump_for(span); }

  static fs::path screens_dir() {
    const fs::path dir = fs::path(GLIMMARY_EXECUTABLE).parent_path().parent_path().parent_path() /
                         "main-window-screens";
    fs::create_directories(dir);
    return dir;
  }
  static void screenshot(Harness& h, const std::string& name) {
    pump_for(400ms);  // past the page fade
    const QPixmap shot = h.window().grab();
    const fs::path file = screens_dir() / (name + ".png");
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
    EXPECT_GT(fs::file_size(file), 2000u);
  }

  static test_support::PrivateXServer* server_;
  static QApplication* qt_;
  static velm::App* app_;
};

test_support::PrivateXServer* MainWindowX11Test::server_ = nullptr;
QApplication* MainWindowX11Test::qt_ = nullptr;
velm::App* MainWindowX11Test::app_ = nullptr;

TEST_F(MainWindowX11Test, OpensOnTheStartupPageThenShowsTheShellAndFollowsClicks) {
  Harness h(*app_, {.sample_history = true});
  ASSERT_TRUE(pump_until([&] { return h.window().isVisible() && h.window().windowHandle(); }));
  EXPECT_EQ(h.window().size(), QSize(1000, 700));
  ASSERT_NE(h.find("startup-preparing-assets"), nullptr);
  screenshot(h, "preparing");

  h.open_history();
  h.prepare_for_ready();
  ASSERT_TRUE(pump_until([&] { return h.ready() && h.find("main-tabs") != nullptr; }));
  ASSERT_TRUE(pump_until([&] { return !app_->read(h.stores.history).loading(); }));
  ASSERT_TRUE(pump_until([&] { return h.find("home-recent-words-see-all") != nullptr; }));
  screenshot(h, "home");

  // A real click on the History tab's button, through the X server.
  auto* tab = velm_qt::find_element<QPushButton>(h.window(), "tab-history");
  ASSERT_NE(tab, nullptr);
  const QPoint centre = tab->mapToGlobal(tab->rect().center());
  const char* display = std::getenv("DISPLAY");
  test_support::run_on(display, {"xdotool", "mousemove", std::to_string(centre.x()),
                                 std::to_string(centre.y()), "click", "1"});
  ASSERT_TRUE(pump_until([&] { return h.view().selected_tab() == MainTab::History; }));
  ASSERT_TRUE(pump_until([&] { return h.name_of("desktop-content-frame") == "History content"; }));
  screenshot(h, "history-tab");

  h.update([](MainWindow& w, auto& cx) { w.select_tab(MainTab::Settings, cx); });
  ASSERT_TRUE(pump_until([&] { return h.name_of("desktop-content-shell") == "Settings"; }));
  screenshot(h, "settings-tab");

  // Dark mode draws the same tree in the dark theme's colours.
  auto& theme = velm_qt::theme::GlobalTheme::global();
  theme.apply_config(velm_qt::theme::ThemeMode::Dark);
  h.update([](MainWindow& w, auto& cx) { w.select_tab(MainTab::Home, cx); });
  pump_for(100ms);
  screenshot(h, "home-dark");
  theme.apply_config(velm_qt::theme::ThemeMode::Light);
}

TEST_F(MainWindowX11Test, AStartupFailureShowsItsPage) {
  Harness h(*app_, {.settings_text = "{ not json"});
  ASSERT_TRUE(pump_until([&] { return h.window().isVisible(); }));
  ASSERT_NE(h.find("startup-init-failed"), nullptr);
  screenshot(h, "startup-failed");
}

}  // namespace
}  // namespace glimmary::ui::main_window
