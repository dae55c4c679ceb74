// The update dialog in the real window on an X display with a window manager: an offer after
// start-up opens it by itself, real clicks close it and open it again from the Settings update
// row, and a failed install is reviewed from the row. Screenshots of every state of the dialog
// are left under the temporary folder ("main-window-screens").

#include "ui/dialogs/update_dialog.hpp"

#include "main_window_fixture.hpp"

#include "support/private_x_server.hpp"
#include "support/qt_pump.hpp"
#include "support/run_on.hpp"
#include "support/widget_x11.hpp"

#include <velm-qt/qt_dispatcher.hpp>
#include <velm-qt/qt_platform.hpp>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace glimmary::ui::main_window {
namespace {

using namespace std::chrono_literals;
using main_window_test::Harness;
using update::UpdateActionKind;
namespace fs = std::filesystem;
namespace status = update::status;

using test_support::pump_for;
using test_support::pump_until;

void click(QWidget& widget) {
  test_support::click_widget(widget);
}

void screenshot(QWidget& widget, const std::string& name) {
  test_support::screenshot_widget(widget, GLIMMARY_EXECUTABLE, name);
}

QDialog* shown_dialog(QWidget& window) {
  return test_support::shown_dialog(window);
}

// Waits for the one dialog over the window to be on screen.
QDialog* exposed_dialog(QWidget& window) {
  QDialog* dialog = nullptr;
  const bool shown = pump_until([&] {
    dialog = shown_dialog(window);
    return dialog != nullptr && dialog->windowHandle() != nullptr &&
           dialog->windowHandle()->isExposed();
  });
  return shown ? dialog : nullptr;
}

bool no_dialog(QWidget& window) {
  return pump_until([&] { return shown_dialog(window) == nullptr; });
}

// Scrolls the element into view and clicks it with the pointer.
void click_element(QWidget& root, std::string_view id) {
  auto* b = velm_qt::find_element<QPushButton>(root, id);
  ASSERT_NE(b, nullptr) << id;
  for (QWidget* p = b->parentWidget(); p != nullptr; p = p->parentWidget()) {
    if (auto* scroll = qobject_cast<QScrollArea*>(p)) scroll->ensureWidgetVisible(b);
  }
  pump_for(100ms);
  // A render during the pause may have replaced the button: click the one on screen now.
  b = velm_qt::find_element<QPushButton>(root, id);
  ASSERT_NE(b, nullptr) << id;
  click(*b);
}

TEST(UpdateDialogX11, RealClicksOnThePromptAndTheUpdateRow) {
  std::unique_ptr<test_support::PrivateXServer> server;
  const char* given = std::getenv("DISPLAY");
  if (given == nullptr || *given == '\0') {
    server = test_support::PrivateXServer::start(true);
    ASSERT_TRUE(server) << "Xvfb with openbox did not start";
    ::setenv("DISPLAY", server->display().c_str(), 1);
  }
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  static int argc = 1;
  static char name[] = "update_dialog_x11_test";
  static char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  velm::App app(std::make_shared<velm_qt::QtDispatcher>(), std::make_unique<velm_qt::QtPlatform>());
  {
    Harness h(app, {});
    h.prepare_for_ready();
    ASSERT_TRUE(pump_until([&] { return h.ready() && h.window().isVisible(); }));
    h.update([](MainWindow& w, auto& cx) { w.select_tab(MainTab::Settings, cx); });
    const auto set = [&](update::UpdateStatus next) {
      app.update(h.stores.updates,
                 [&](update::UpdateStore& s, auto& cx) { s.set_status(std::move(next), cx); });
    };

    // An offer after Ready opens the dialog by itself; "Later" closes it.
    set(status::Available{{"0.20.0", std::string(update::kTargetTriple), {}}});
    QDialog* dialog = exposed_dialog(h.window());
    ASSERT_NE(dialog, nullptr) << "the prompt did not open the dialog";
    screenshot(*dialog, "update-dialog-offered");
    click_element(*dialog, "update-later");
    ASSERT_TRUE(no_dialog(h.window())) << "Later did not close the dialog";

    // The row's "Update" opens it again.
    ASSERT_TRUE(pump_until([&] { return h.find("settings-update") != nullptr; }));
    click_element(h.window(), "settings-update");
    dialog = exposed_dialog(h.window());
    ASSERT_NE(dialog, nullptr) << "Update did not open the dialog";
    EXPECT_EQ(dialog->objectName().toStdString(), "update-dialog");
    click_element(*dialog, "update-later");
    ASSERT_TRUE(no_dialog(h.window()));

    // A failed install: "Review" opens its failure, and its Close closes it.
    app.update(h.stores.updates, [](update::UpdateStore& s, auto& cx) {
      s.apply_install_failure(
          "The downloaded installer does not match the release: its SHA-256 digest differs.",
          "https://127.0.0.1:1/download", cx);
    });
    ASSERT_TRUE(pump_until([&] { return h.find("settings-update-review") != nullptr; }));
    screenshot(h.window(), "update-row-review");
    click_element(h.window(), "settings-update-review");
    dialog = exposed_dialog(h.window());
    ASSERT_NE(dialog, nullptr) << "Review did not open the dialog";
    screenshot(*dialog, "update-dialog-failed");
    click_element(*dialog, "update-failure-close");
    ASSERT_TRUE(no_dialog(h.window()));

    // The other states, as the Debug tab's previews show them.
    const std::vector<std::pair<const char*, update::UpdateStatusView>> fixed = {
        {"update-dialog-current", {"Glimmary is up to date.", {}}},
        {"update-dialog-downloading",
         {"Downloading Glimmary 0.20.0\u2026", {UpdateActionKind::Cancellable, {}}}},
        {"update-dialog-installing",
         {"Installing Glimmary 0.20.0\u2026", {UpdateActionKind::Busy, {}}}},
    };
    for (const auto& [shot, view] : fixed) {
      SCOPED_TRACE(shot);
      update_dialog::open(h.window(), update_dialog::Fixed{view}, app);
      dialog = exposed_dialog(h.window());
      ASSERT_NE(dialog, nullptr);
      screenshot(*dialog, shot);
      dialog->close();
      ASSERT_TRUE(no_dialog(h.window()));
    }

    // What a staging sweep freed is said in the row, not in the dialog.
    app.update(h.stores.updates, [](update::UpdateStore& s, auto& cx) {
      s.freed_bytes = 445'000'000;
      s.set_status(status::Current{}, cx);
    });
    const std::string freed = "Glimmary is up to date. Removed 445 MB of unfinished update files.";
    EXPECT_TRUE(pump_until([&] {
      for (auto* label : h.window().findChildren<QLabel*>()) {
        if (label->isVisible() && label->text().toStdString() == freed) return true;
      }
      return false;
    })) << "the row does not say what was freed";
    screenshot(h.window(), "update-row-freed");
  }
}

}  // namespace
}  // namespace glimmary::ui::main_window
