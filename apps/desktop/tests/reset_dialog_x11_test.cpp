// The reset in the real window on an X display with a window manager: the settings file lives
// in a folder of the user's own files and is damaged, so the start-up page offers the reset;
// real clicks open the dialog and confirm it, and afterwards only the program's files are gone.
// Screenshots of the dialog are left under the temporary folder ("main-window-screens").
//
// A successful reset asks the program to restart and quits the App, so this file has one test
// and a binary of its own.

#include "ui/dialogs/reset_dialog.hpp"

#include "account_fixture.hpp"
#include "main_window_fixture.hpp"

#include "support/private_x_server.hpp"
#include "support/qt_pump.hpp"
#include "support/run_on.hpp"
#include "support/widget_x11.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/qt_dispatcher.hpp>
#include <velm-qt/qt_platform.hpp>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace glimmary::ui::main_window {
namespace {

using namespace std::chrono_literals;
using main_window_test::Harness;
namespace fs = std::filesystem;

using test_support::pump_for;
using test_support::pump_until;

void click(QWidget& widget) {
  test_support::click_widget(widget);
}

void screenshot(QWidget& widget, const std::string& name) {
  test_support::screenshot_widget(widget, GLIMMARY_EXECUTABLE, name);
}

QDialog* open_dialog(QWidget& window) {
  return test_support::shown_dialog(window);
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ResetDialogX11, RealClicksResetOnlyTheProgramsFiles) {
  std::unique_ptr<test_support::PrivateXServer> server;
  const char* given = std::getenv("DISPLAY");
  if (given == nullptr || *given == '\0') {
    server = test_support::PrivateXServer::start(true);
    ASSERT_TRUE(server) << "Xvfb with openbox did not start";
    ::setenv("DISPLAY", server->display().c_str(), 1);
  }
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  static int argc = 1;
  static char name[] = "reset_dialog_x11_test";
  static char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  velm::App app(std::make_shared<velm_qt::QtDispatcher>(), std::make_unique<velm_qt::QtPlatform>());
  account_test::FreshKeyring keyring;
  ASSERT_TRUE(keyring.store->set_password("glimmary", "session-token", "tok-1").has_value());
  gm_log::Capture logs;
  {
    Harness h(app, {.settings_text = "{ not json"});
    // The settings file's folder holds the user's own files too.
    const fs::path folder = h.options.data_dir;
    const std::vector<std::string> user_files = {"notes.txt", "photos/a.jpg", "history/diary.txt",
                                                 "logs/server.log"};
    for (const auto& f : user_files) write(folder / f, f);
    write(folder / "history" / "store.db", "db");
    write(folder / "history" / "capture" / "lookup-1.webp", "png");
    write(folder / "logs" / "glimmary-desktop.log.2026-12-26", "log");

    ASSERT_TRUE(pump_until([&] { return h.window().isVisible() && h.find("startup-reset"); }));
    // The window manager places and activates the window after it is mapped, and the first
    // notifies of the stores redraw the start-up page; click once the window holds still.
    ASSERT_TRUE(pump_until([&] {
      return h.window().windowHandle() != nullptr && h.window().windowHandle()->isExposed() &&
             QApplication::activeWindow() == &h.window();
    })) << "the window was not activated";
    pump_for(500ms);
    auto* reset = velm_qt::find_element<QPushButton>(h.window(), "startup-reset");
    ASSERT_NE(reset, nullptr);
    click(*reset);
    QDialog* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] {
      dialog = open_dialog(h.window());
      return dialog != nullptr && dialog->windowHandle() != nullptr &&
             dialog->windowHandle()->isExposed();
    })) << (dialog ? "the dialog was not shown" : "no dialog opened");
    screenshot(*dialog, "reset-dialog");
    EXPECT_EQ(test_support::cut_labels(*dialog), std::vector<std::string>{});
    auto* confirm = velm_qt::find_element<QPushButton>(*dialog, "reset-confirm");
    ASSERT_NE(confirm, nullptr);
    click(*confirm);
    ASSERT_TRUE(pump_until([&] { return logs.count("Glimmary app data reset completed") == 1; }))
        << "the reset did not finish";

    for (const auto& f : user_files) {
      std::ifstream in(folder / f);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, f);
    }
    for (const char* gone : {"settings.json", "history/store.db", "history/capture",
                             "logs/glimmary-desktop.log.2026-12-26"}) {
      EXPECT_FALSE(fs::exists(folder / gone)) << gone;
    }
    EXPECT_FALSE(keyring.store->get_password("glimmary", "session-token").has_value());

    // With the home folder as the data folder the dialog refuses, and says so.
    const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", folder.c_str(), 1);
    h.update([](MainWindow& w, auto& cx) { w.open_reset_dialog(cx); });
    ::setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(pump_until([&] {
      dialog = open_dialog(h.window());
      return dialog != nullptr && dialog->windowHandle() != nullptr &&
             dialog->windowHandle()->isExposed();
    }));
    pump_for(300ms);
    screenshot(*dialog, "reset-dialog-refused");
    EXPECT_EQ(test_support::cut_labels(*dialog), std::vector<std::string>{});
    EXPECT_NE(velm_qt::find_element(*dialog, "reset-dialog-refusal"), nullptr);
    dialog->close();
  }
}

}  // namespace
}  // namespace glimmary::ui::main_window
