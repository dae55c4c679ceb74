// The update dialog offscreen: every action's title, body and buttons; a fixed dialog only
// closes; a live one follows the store through an install, a cancel, a failure and "Check
// again" against loopback servers; and the main window's automatic prompt and the Settings
// update row's buttons.

#include "ui/dialogs/update_dialog.hpp"

#include "main_window_fixture.hpp"
#include "ui/kit/elements.hpp"
#include "update/handoff.hpp"
#include "update_contract_server.hpp"
#include "update_installer_server.hpp"
#include "update_registration.hpp"
#include "util/checksum.hpp"

#include <velm-qt/theme.hpp>
#include <velm/testing.hpp>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::ui::update_dialog {
namespace {

using update::UpdateActionKind;
using update::UpdateStatusView;
namespace fs = std::filesystem;
namespace status = update::status;

const fs::path kFixtures = GLIMMARY_IDENTITY_FIXTURES;

void ensure_application() {
  static int argc = 1;
  static char name[] = "update_dialog_gui_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
}

// The dialogs shown over `parent`, oldest first.
std::vector<QDialog*> shown_dialogs(QWidget& parent) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::vector<QDialog*> shown;
  for (auto* d : parent.findChildren<QDialog*>()) {
    if (d->isVisible()) shown.push_back(d);
  }
  return shown;
}

std::string label_text(QWidget& root, std::string_view id) {
  auto* label = velm_qt::find_element<QLabel>(root, id);
  return label ? label->text().toStdString() : "<missing>";
}

// Every label's text below `root`, in tree order.
std::vector<std::string> texts_below(QWidget& root) {
  std::vector<std::string> texts;
  for (auto* label : root.findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
  return texts;
}

struct Button {
  std::string id, label, tooltip;
  friend bool operator==(const Button&, const Button&) = default;
};
void PrintTo(const Button& b, std::ostream* os) {
  *os << "{" << b.id << ", " << b.label << ", " << b.tooltip << "}";
}

// The footer's buttons, left to right; none when the dialog has no footer.
std::optional<std::vector<Button>> footer_of(QWidget& dialog) {
  auto* footer = velm_qt::find_element(dialog, "update-dialog-footer");
  if (footer == nullptr) return std::nullopt;
  std::vector<QPushButton*> buttons;
  for (auto* b : footer->findChildren<QPushButton*>()) buttons.push_back(b);
  std::sort(buttons.begin(), buttons.end(),
            [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
  std::vector<Button> out;
  for (auto* b : buttons) {
    out.push_back(
        {b->objectName().toStdString(), b->text().toStdString(), b->toolTip().toStdString()});
  }
  return out;
}

void click(QWidget& root, std::string_view id) {
  auto* b = velm_qt::find_element<QPushButton>(root, id);
  ASSERT_NE(b, nullptr) << id;
  b->click();
}

class UpdateDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensure_application(); }
  UpdateDialogTest() {
    parent->resize(800, 600);
    parent->show();
  }
  ~UpdateDialogTest() override { parent.reset(); }

  QDialog& only_dialog() {
    auto shown = shown_dialogs(*parent);
    EXPECT_EQ(shown.size(), 1u);
    if (shown.empty()) throw std::runtime_error("no dialog");
    return *shown.front();
  }

  velm::TestApp t;
  std::unique_ptr<QWidget> parent = std::make_unique<QWidget>();
};

TEST_F(UpdateDialogTest, EachActionHasItsTitleBodyAndButtonsInOrder) {
  struct Case {
    const char* name;
    UpdateStatusView view;
    std::string title;
    std::string body_id;  // the element inside the content that carries the body
    std::string body_label;
    std::vector<std::string> body_texts;
    std::optional<std::vector<Button>> buttons;
  };
  const std::string from = std::string(update::kCurrentVersion);
  const std::vector<Case> cases = {
      {"up to date",
       {"Glimmary is up to date.", {}},
       "Glimmary update",
       "update-dialog-content",
       "Glimmary update",
       {"Glimmary is up to date."},
       std::vector<Button>{{"update-close", "Close", ""}}},
      {"checking",
       {"Checking for updates...", {}},
       "Glimmary update",
       "update-dialog-content",
       "Glimmary update",
       {"Checking for updates..."},
       std::vector<Button>{{"update-close", "Close", ""}}},
      {"offered",
       {"Version 0.20.0 is available.", {UpdateActionKind::Install, "0.20.0"}},
       "Update Glimmary",
       "update-dialog-version-comparison",
       "Update Glimmary from version " + from + " to version 0.20.0",
       {from, "\u2192", "0.20.0"},
       std::vector<Button>{{"update-later", "Later", ""},
                           {"update-install-and-restart", "Install and restart",
                            "Install Glimmary 0.20.0 and restart"}}},
      {"downloading",
       {"Downloading Glimmary 0.20.0\u2026", {UpdateActionKind::Cancellable, {}}},
       "Updating Glimmary",
       "update-dialog-busy-status",
       "Downloading Glimmary 0.20.0\u2026",
       {"Downloading Glimmary 0.20.0\u2026"},
       std::vector<Button>{{"update-cancel", "Cancel update", ""}}},
      {"installing",
       {"Installing Glimmary 0.20.0\u2026", {UpdateActionKind::Busy, {}}},
       "Updating Glimmary",
       "update-dialog-busy-status",
       "Installing Glimmary 0.20.0\u2026",
       {"Installing Glimmary 0.20.0\u2026"},
       std::nullopt},
      {"failed",
       {"The installer failed.", {UpdateActionKind::Failed, {}}},
       "Couldn\u2019t update Glimmary",
       "update-dialog-failure",
       "Glimmary update failed. The installer failed.",
       {"Glimmary couldn\u2019t complete the automatic update.", "The installer failed."},
       std::vector<Button>{
           {"update-failure-close", "Close", ""},
           {"update-check-again", "Check again", "Check for a Glimmary update again"},
           {"update-download-manually", "Download manually",
            "Download the Glimmary update manually"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDialog* dialog = open(*parent, Fixed{c.view}, t.app);
    t.dispatcher->run_until_parked();
    EXPECT_EQ(dialog->windowTitle().toStdString(), c.title);
    EXPECT_EQ(label_text(*dialog, "update-dialog-title"), c.title);
    auto* content = velm_qt::find_element(*dialog, "update-dialog-content");
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->accessibleName().toStdString(), "Glimmary update");
    auto* body = velm_qt::find_element(*dialog, c.body_id);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->accessibleName().toStdString(), c.body_label);
    EXPECT_EQ(texts_below(*body), c.body_texts);
    const bool busy = c.view.action.kind == UpdateActionKind::Busy ||
                      c.view.action.kind == UpdateActionKind::Cancellable;
    EXPECT_EQ(velm_qt::find_element(*dialog, "update-dialog-busy-spinner") != nullptr, busy);
    if (busy) {
      EXPECT_EQ(label_text(*dialog, "update-dialog-busy-copy"), c.view.text);
    }
    EXPECT_EQ(footer_of(*dialog), c.buttons);
    dialog->close();
  }
  EXPECT_TRUE(shown_dialogs(*parent).empty());
}

TEST_F(UpdateDialogTest, AFixedDialogsButtonsOnlyClose) {
  // A store that offers a release: a fixed dialog's buttons must not reach it.
  auto store = update::create_store(t.app, "https://127.0.0.1:1/latest", "/nonexistent");
  t.app.update(store, [](update::UpdateStore& s, auto& cx) {
    s.set_status(status::Available{{"0.20.0", std::string(update::kTargetTriple), {}}}, cx);
  });
  const std::vector<std::pair<UpdateStatusView, std::vector<std::string>>> cases = {
      {{"Version 0.20.0 is available.", {UpdateActionKind::Install, "0.20.0"}},
       {"update-later", "update-install-and-restart"}},
      {{"Downloading Glimmary 0.20.0\u2026", {UpdateActionKind::Cancellable, {}}},
       {"update-cancel"}},
      {{"Disk full.", {UpdateActionKind::Failed, {}}},
       {"update-failure-close", "update-check-again", "update-download-manually"}},
      {{"Glimmary is up to date.", {}}, {"update-close"}},
  };
  for (const auto& [view, ids] : cases) {
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      open(*parent, Fixed{view}, t.app);
      t.dispatcher->run_until_parked();
      click(only_dialog(), id);
      t.dispatcher->run_until_parked();
      EXPECT_TRUE(shown_dialogs(*parent).empty());
      EXPECT_TRUE(std::holds_alternative<status::Available>(t.app.read(store).status));
      EXPECT_FALSE(t.app.read(store).install_task.has_value());
      EXPECT_TRUE(t.platform->opened_urls.empty());
    }
  }
}

TEST(UpdateDialogFooter, ABusyViewHasNoFooter) {
  ensure_application();
  const UpdateStatusView busy{"Installing Glimmary 0.20.0\u2026", {UpdateActionKind::Busy, {}}};
  EXPECT_DEATH((void)render_footer(busy, {}), "busy update dialogs do not render a footer");
}

// A live dialog over a store whose release is served by a loopback HTTPS server, in a data
// folder of the test's own with a registered installation.
class LiveUpdateDialog : public UpdateDialogTest {
 protected:
  LiveUpdateDialog()
      : pki_(test_pki::TestPki::create(dir_.path)),
        installers_(pki_, kFixtures),
        contracts_(pki_),
        registration_(dir_.path / "config"),
        store_(update::create_store(t.app, contracts_.url("/api/desktop/releases/latest"),
                                    dir_.path / "data")) {
    data_ = dir_.path / "data";
    fs::create_directory(data_);
    fs::permissions(data_, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path install = dir_.path / "install";
    fs::create_directories(install);
    fs::create_symlink(fs::canonical("/proc/self/exe"), install / "glimmary");
    registration_.put_folder(install);
    t.app.update(store_, [this](update::UpdateStore& s, auto&) {
      s.ca_bundle = pki_.ca_path;
      s.install_settings.ca_bundle = pki_.ca_path;
      // The hand-off waits for a cancel, so the attempt stays cancellable.
      s.prepare_handoff =
          [](const update::handoff::InstallPlan&, update::handoff::PreparedHandoff&,
             const velm::CancellationToken& token) -> std::expected<void, std::string> {
        token.wait_blocking();
        return std::unexpected(std::string("Update cancelled."));
      };
    });
  }
  update::UpdateAvailable offer(const std::string& path) const {
    return {"0.20.0",
            std::string(update::kTargetTriple),
            {installers_.url(path), *util::checksum::sha256_file(kFixtures / "installer"),
             fs::file_size(kFixtures / "installer")}};
  }
  void offer_now(update::UpdateAvailable release) {
    t.app.update(store_, [&](update::UpdateStore& s, auto& cx) {
      s.set_status(status::Available{std::move(release)}, cx);
    });
  }

  update::testing::TestDir dir_;
  test_pki::TestPki pki_;
  update::testing::InstallerServer installers_;
  update::testing::ContractServer contracts_;
  update::testing::ScopedRegistration registration_;
  fs::path data_;
  velm::Entity<update::UpdateStore> store_;
};

TEST_F(LiveUpdateDialog, FollowsAnInstallAndItsCancel) {
  offer_now(offer("/installer"));
  open(*parent, Live{store_}, t.app);
  t.dispatcher->run_until_parked();
  QDialog& dialog = only_dialog();
  EXPECT_EQ(label_text(dialog, "update-dialog-title"), "Update Glimmary");

  click(dialog, "update-install-and-restart");
  // The download ends and the hand-off waits: still cancellable, and the dialog stays open.
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(std::holds_alternative<status::Verifying>(t.app.read(store_).status));
  EXPECT_EQ(&only_dialog(), &dialog);
  EXPECT_EQ(label_text(dialog, "update-dialog-title"), "Updating Glimmary");
  auto* spinner = velm_qt::find_element(dialog, "update-dialog-busy-spinner");
  ASSERT_NE(spinner, nullptr);
  // A theme switch recolours the spinner at the dialog's next render.
  auto& theme = velm_qt::theme::GlobalTheme::global();
  theme.apply_config(velm_qt::theme::ThemeMode::Dark);
  t.app.notify(store_);
  t.dispatcher->run_until_parked();
  EXPECT_EQ(velm_qt::find_element(dialog, "update-dialog-busy-spinner"), spinner);
  EXPECT_TRUE(main_window_test::opaque_colours(*spinner).contains(
      ui::theme_color("muted.foreground").rgb()));
  theme.apply_config(velm_qt::theme::ThemeMode::Light);
  EXPECT_EQ(label_text(dialog, "update-dialog-busy-copy"), "Preparing Glimmary 0.20.0\u2026");
  EXPECT_EQ(footer_of(dialog), (std::vector<Button>{{"update-cancel", "Cancel update", ""}}));

  click(dialog, "update-cancel");
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(std::holds_alternative<status::Available>(t.app.read(store_).status));
  EXPECT_EQ(&only_dialog(), &dialog);
  EXPECT_EQ(label_text(dialog, "update-dialog-title"), "Update Glimmary");
  EXPECT_NE(velm_qt::find_element(dialog, "update-dialog-version-comparison"), nullptr);
  EXPECT_EQ(velm_qt::find_element(dialog, "update-dialog-busy-status"), nullptr);
  const auto buttons = footer_of(dialog);
  ASSERT_TRUE(buttons);
  ASSERT_EQ(buttons->size(), 2u);
  EXPECT_EQ((*buttons)[0].id, "update-later");

  click(dialog, "update-later");
  EXPECT_TRUE(shown_dialogs(*parent).empty());
}

TEST_F(LiveUpdateDialog, AfterAFailureCheckAgainAcknowledgesItAndShowsTheResult) {
  offer_now(offer("/missing"));
  open(*parent, Live{store_}, t.app);
  t.dispatcher->run_until_parked();
  QDialog& dialog = only_dialog();
  click(dialog, "update-install-and-restart");
  t.dispatcher->run_until_parked();
  const auto* failed = std::get_if<status::InstallFailed>(&t.app.read(store_).status);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(label_text(dialog, "update-dialog-title"), "Couldn\u2019t update Glimmary");
  auto* failure = velm_qt::find_element(dialog, "update-dialog-failure");
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->accessibleName().toStdString(), "Glimmary update failed. " + failed->message);
  EXPECT_EQ(texts_below(*failure).back(), failed->message);

  // A failure recorded on disk, which only an acknowledging check settles; then a newer release.
  const update::handoff::InstallReceipt receipt{
      "0.20.0",
      std::string(update::kTargetTriple),
      fs::canonical("/proc/self/exe"),
      data_ / "updates" / "pending-x",
      std::nullopt,
      update::handoff::InstallStatus::failed("The installer failed.")};
  ASSERT_TRUE(update::handoff::write_receipt(data_ / update::handoff::kReceiptFileName, receipt));
  contracts_.set_body("/api/desktop/releases/latest", update::testing::contract("0.21.0"));
  std::vector<std::string> seen;
  auto watch = t.app.observe(
      store_, [&](velm::App& a) { seen.push_back(update::status_text(a.read(store_)).text); });
  click(dialog, "update-check-again");
  EXPECT_EQ(seen, std::vector<std::string>{"Checking for updates..."});
  t.dispatcher->run_until_parked();
  EXPECT_EQ(seen.back(), "Version 0.21.0 is available.");
  EXPECT_EQ(update::handoff::read_receipt(data_ / update::handoff::kReceiptFileName)->status,
            update::handoff::InstallStatus::acknowledged_failure("The installer failed."));
  EXPECT_EQ(&only_dialog(), &dialog);
  EXPECT_EQ(label_text(dialog, "update-dialog-title"), "Update Glimmary");
  EXPECT_EQ(velm_qt::find_element(dialog, "update-dialog-version-comparison")
                ->accessibleName()
                .toStdString(),
            "Update Glimmary from version " + std::string(update::kCurrentVersion) +
                " to version 0.21.0");
}

TEST_F(LiveUpdateDialog, DownloadManuallyOpensTheArtifactAndCloses) {
  offer_now(offer("/missing"));
  t.app.update(store_, [](update::UpdateStore& s, auto& cx) { s.install_update(cx); });
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(std::holds_alternative<status::InstallFailed>(t.app.read(store_).status));
  open(*parent, Live{store_}, t.app);
  t.dispatcher->run_until_parked();
  click(only_dialog(), "update-download-manually");
  EXPECT_EQ(t.platform->opened_urls, std::vector<std::string>{installers_.url("/missing")});
  EXPECT_TRUE(shown_dialogs(*parent).empty());
}

}  // namespace
}  // namespace glimmary::ui::update_dialog

// ---- The main window's prompt and the Settings update row ----

namespace glimmary::ui::main_window {
namespace {

using main_window_test::Harness;
namespace status = update::status;

class UpdatePrompt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { update_dialog::ensure_application(); }
  UpdatePrompt() {
    harness.emplace(t.app, Harness::Setup{});
    t.dispatcher->run_until_parked();
  }
  ~UpdatePrompt() override { harness.reset(); }

  void offer(const std::string& version) {
    t.app.update(harness->stores.updates, [&](update::UpdateStore& s, auto& cx) {
      s.set_status(status::Available{{version, std::string(update::kTargetTriple), {}}}, cx);
    });
    t.dispatcher->run_until_parked();
  }
  std::vector<QDialog*> dialogs() { return update_dialog::shown_dialogs(harness->window()); }
  std::vector<QDialog*> update_dialogs() {
    std::vector<QDialog*> found;
    for (auto* d : dialogs()) {
      if (d->objectName() == "update-dialog") found.push_back(d);
    }
    return found;
  }
  void close_all() {
    for (auto* d : dialogs()) d->close();
    t.dispatcher->run_until_parked();
  }
  void ready() {
    harness->prepare_for_ready();
    t.dispatcher->run_until_parked();
    ASSERT_TRUE(harness->ready());
  }

  velm::TestApp t;
  std::optional<Harness> harness;
};

TEST_F(UpdatePrompt, OpensOncePerOfferedVersionAndOnlyAfterReady) {
  offer("0.20.0");
  EXPECT_TRUE(dialogs().empty());  // start-up is still preparing
  ready();
  ASSERT_EQ(update_dialogs().size(), 1u);
  EXPECT_EQ(harness->view().prompted_update_version(), "0.20.0");
  EXPECT_EQ(update_dialog::label_text(*update_dialogs()[0], "update-dialog-title"),
            "Update Glimmary");

  close_all();
  offer("0.20.0");  // the same version, offered again
  EXPECT_TRUE(dialogs().empty());
  offer("0.21.0");
  EXPECT_EQ(update_dialogs().size(), 1u);
  EXPECT_EQ(harness->view().prompted_update_version(), "0.21.0");
}

TEST_F(UpdatePrompt, NothingOpensOverAnotherDialogAndTheNextNotificationTriesAgain) {
  ready();
  harness->update([](MainWindow& w, auto& cx) { w.open_reset_dialog(cx); });
  ASSERT_EQ(dialogs().size(), 1u);
  offer("0.20.0");
  EXPECT_EQ(dialogs().size(), 1u);
  EXPECT_TRUE(update_dialogs().empty());
  EXPECT_EQ(harness->view().prompted_update_version(), std::nullopt);

  close_all();
  offer("0.20.0");
  EXPECT_EQ(update_dialogs().size(), 1u);
}

TEST_F(UpdatePrompt, TheUpdateRowsButtonsOpenTheDialog) {
  ready();
  harness->update([](MainWindow& w, auto& cx) { w.select_tab(MainTab::Settings, cx); });
  // While the prompt is held back by an open dialog, the offer reaches only the row.
  harness->update([](MainWindow& w, auto& cx) { w.open_reset_dialog(cx); });
  offer("0.20.0");
  close_all();
  ASSERT_NE(harness->find("settings-update"), nullptr);
  EXPECT_EQ(harness->name_of("settings-update"), "Update Glimmary to 0.20.0");
  update_dialog::click(harness->window(), "settings-update");
  t.dispatcher->run_until_parked();
  ASSERT_EQ(update_dialogs().size(), 1u);
  // The click marked the version as prompted: the next notification opens nothing more.
  EXPECT_EQ(harness->view().prompted_update_version(), "0.20.0");
  close_all();
  offer("0.20.0");
  EXPECT_TRUE(dialogs().empty());

  // Over an open dialog the button opens nothing; a click opens it as often as it is pressed.
  update_dialog::click(harness->window(), "settings-update");
  update_dialog::click(harness->window(), "settings-update");
  t.dispatcher->run_until_parked();
  EXPECT_EQ(update_dialogs().size(), 1u);
  close_all();

  t.app.update(harness->stores.updates, [](update::UpdateStore& s, auto& cx) {
    s.apply_install_failure("The installer failed.", "https://127.0.0.1:1/x", cx);
  });
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(dialogs().empty());  // a failure is no offer: no prompt
  ASSERT_NE(harness->find("settings-update-review"), nullptr);
  update_dialog::click(harness->window(), "settings-update-review");
  t.dispatcher->run_until_parked();
  ASSERT_EQ(update_dialogs().size(), 1u);
  EXPECT_EQ(update_dialog::label_text(*update_dialogs()[0], "update-dialog-title"),
            "Couldn\u2019t update Glimmary");
}

}  // namespace
}  // namespace glimmary::ui::main_window
