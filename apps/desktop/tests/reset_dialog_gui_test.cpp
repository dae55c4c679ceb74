// The reset confirmation inside the real window: opened from the start-up page's failure page,
// Cancel changes nothing, a confirm starts one reset however many dialogs confirm, and a failed
// reset shows its notice until the next confirm clears it.

#include "ui/dialogs/reset_dialog.hpp"

#include "account_fixture.hpp"
#include "main_window_fixture.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <QApplication>
#include <QDialog>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>

namespace glimmary::ui::main_window {
namespace {

using main_window_test::Harness;
namespace fs = std::filesystem;

class ResetDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "reset_dialog_gui_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }
  ResetDialogTest() {
    // The token deletion is refused, so no reset here succeeds and restarts the test.
    refusing->refuse_delete = true;
    account::credential_store::install_process_store(refusing);
    harness.emplace(t.app, Harness::Setup{.settings_text = "{ not json"});
    t.dispatcher->run_until_parked();
  }
  ~ResetDialogTest() override {
    harness.reset();
    account::credential_store::install_process_store(nullptr);
  }

  // The open dialogs of the window, newest last.
  std::vector<QDialog*> dialogs() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::vector<QDialog*> shown;
    for (auto* d : harness->window().findChildren<QDialog*>()) {
      if (d->isVisible()) shown.push_back(d);
    }
    return shown;
  }
  void click(QWidget& root, const char* id) {
    auto* b = velm_qt::find_element<QPushButton>(root, id);
    ASSERT_NE(b, nullptr) << id;
    b->click();
  }

  std::shared_ptr<account_test::RefusingStore> refusing =
      std::make_shared<account_test::RefusingStore>();
  velm::TestApp t;
  std::optional<Harness> harness;
  gm_log::Capture logs;
};

TEST_F(ResetDialogTest, TheDialogShowsItsTextAndCancelChangesNothing) {
  auto& h = *harness;
  ASSERT_TRUE(fs::exists(h.options.settings_path));
  click(h.window(), "startup-reset");
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  QDialog& dialog = *shown.front();
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Reset Glimmary?");
  auto* description = velm_qt::find_element(dialog, "reset-dialog-description");
  ASSERT_NE(description, nullptr);
  auto labels = description->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels.front()->text().toStdString(),
            "This removes your saved sign-in, settings, lookup history, screenshots, and "
            "downloaded dictionaries from this computer. Glimmary will restart.");
  auto* footer = velm_qt::find_element(dialog, "reset-dialog-footer");
  ASSERT_NE(footer, nullptr);
  const auto buttons = footer->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(buttons[0]->objectName().toStdString(), "reset-cancel");
  EXPECT_EQ(buttons[0]->text().toStdString(), "Cancel");
  EXPECT_EQ(buttons[1]->objectName().toStdString(), "reset-confirm");
  EXPECT_EQ(buttons[1]->text().toStdString(), "Reset and restart");

  click(dialog, "reset-cancel");
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(dialogs().empty());
  EXPECT_FALSE(h.view().reset_in_progress());
  EXPECT_FALSE(h.view().has_reset_task());
  EXPECT_TRUE(fs::exists(h.options.settings_path));
  EXPECT_EQ(logs.count("Launch-at-login preference updated"), 0u);
}

TEST_F(ResetDialogTest, TwoConfirmsStartOneResetAndAFailureShowsItsNotice) {
  auto& h = *harness;
  click(h.window(), "startup-reset");
  click(h.window(), "startup-reset");
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 2u);
  click(*shown[0], "reset-confirm");
  EXPECT_TRUE(h.view().reset_in_progress());
  EXPECT_TRUE(h.view().has_reset_task());
  click(*shown[1], "reset-confirm");
  EXPECT_EQ(logs.count("Launch-at-login preference updated"), 1u);
  EXPECT_TRUE(dialogs().empty());
  // The window draws at the next turn of the loop, which would also finish the reset: draw now.
  h.update([](main_window::MainWindow& w, auto& cx) { w.render(cx); });
  EXPECT_EQ(h.text_of("startup-reset"), "Resetting\u2026");

  t.dispatcher->run_until_parked();
  EXPECT_FALSE(h.view().reset_in_progress());
  ASSERT_TRUE(h.view().reset_notice().has_value());
  const std::string& notice = *h.view().reset_notice();
  EXPECT_EQ(notice.rfind("Glimmary could not be reset: ", 0), 0u) << notice;
  const auto failed = logs.find("Glimmary app data reset failed", {{"operation", "app_reset"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->target, reset_dialog::kTarget);
  EXPECT_EQ(failed->text("user_event"), notice);
  EXPECT_TRUE(fs::exists(h.options.settings_path));
  EXPECT_EQ(h.text_of("startup-reset"), "Reset Glimmary\u2026");

  // The next confirm clears the notice before it starts again.
  h.update([](MainWindow& w, auto& cx) { w.confirm_reset(cx); });
  EXPECT_FALSE(h.view().reset_notice().has_value());
  EXPECT_TRUE(h.view().reset_in_progress());
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(h.view().reset_notice().has_value());
}

TEST_F(ResetDialogTest, AHomeFolderAsTheDataFolderIsRefusedInTheDialog) {
  auto& h = *harness;
  const fs::path data_dir = h.options.data_dir;
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", data_dir.c_str(), 1);
  click(h.window(), "startup-reset");
  ::setenv("HOME", saved.c_str(), 1);
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  auto* refusal = velm_qt::find_element(*shown.front(), "reset-dialog-refusal");
  ASSERT_NE(refusal, nullptr);
  const auto labels = refusal->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels.front()->text().toStdString(),
            fmt::format("Glimmary cannot be reset: the data folder {} is your home folder.",
                        fs::canonical(data_dir).string()));
  auto* confirm = velm_qt::find_element<QPushButton>(*shown.front(), "reset-confirm");
  ASSERT_NE(confirm, nullptr);
  EXPECT_FALSE(confirm->isEnabled());
  EXPECT_TRUE(confirm->isHidden());
  confirm->click();  // a disabled button does nothing
  click(*shown.front(), "reset-cancel");
  t.dispatcher->run_until_parked();
  EXPECT_FALSE(h.view().has_reset_task());
  EXPECT_TRUE(fs::exists(h.options.settings_path));

  // Any other folder gets no refusal.
  click(h.window(), "startup-reset");
  shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(velm_qt::find_element(*shown.front(), "reset-dialog-refusal"), nullptr);
  EXPECT_TRUE(velm_qt::find_element<QPushButton>(*shown.front(), "reset-confirm")->isEnabled());
}

}  // namespace
}  // namespace glimmary::ui::main_window
