// The Dictionary and Lookup tabs on a real X display with a window manager, driven as users do
// (xdotool's separate key presses and real clicks): the search keeps the keyboard focus and its
// text cursor while the list below it changes, an open language select stays open through an
// unrelated store notify, and a grip moved with the keyboard keeps its row's widgets and the
// focus. Screenshots go to the build tree ("dictionary-page-screens").

#include "dictionary_fixture.hpp"
#include "main_window_fixture.hpp"

#include "dictionary/runtime/scan.hpp"
#include "settings/state.hpp"

#include "support/private_x_server.hpp"
#include "support/qt_pump.hpp"
#include "support/run_on.hpp"

#include <velm-qt/qt_dispatcher.hpp>
#include <velm-qt/qt_platform.hpp>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace glimmary::ui::main_window {
namespace {

using namespace std::chrono_literals;
using main_window_test::Harness;
namespace fs = std::filesystem;

class DictionaryPageX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      server_ = test_support::PrivateXServer::start(true).release();
      if (server_ == nullptr) return;
      setenv("DISPLAY", server_->display().c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "dictionary_page_x11_test";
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
  // The real window over a library of four packs, two of them installed and selected.
  void SetUp() override {
    ASSERT_NE(app_, nullptr) << "no X display";
    const auto alpha = w_.publish("pack-a", "Alpha", "en", "en");
    const auto beta = w_.publish("pack-b", "Beta", "en", "ja");
    const auto gamma = w_.publish("pack-c", "Gamma", "ja", "en");
    const auto delta = w_.publish("pack-d", "Delta German", "de", "en");
    w_.write_catalog({alpha.entry, beta.entry, gamma.entry, delta.entry});
    w_.place(alpha);
    w_.place(gamma);
    h_.emplace(*app_, Harness::Setup{});
    ASSERT_TRUE(pump_until([&] { return h_->window().isVisible() && h_->window().windowHandle(); }));
    h_->prepare_for_ready();
    ASSERT_TRUE(pump_until([&] { return h_->ready() && h_->find("main-tabs") != nullptr; }));
    auto runtime = dictionary::runtime::DictionaryRuntime::rescan(w_.packs, w_.catalog_path);
    ASSERT_TRUE(runtime.has_value());
    app_->update(h_->stores.dictionaries, [&](dictionary::store::DictionaryStore& s, auto& cx) {
      s.apply_startup_runtime(std::move(*runtime), cx);
    });
    app_->update(h_->stores.settings, [&](settings::store::SettingsStore& s, auto& cx) {
      auto changed = s.settings();
      changed.selected_dictionary_ids = {"pack-a", "pack-c"};
      s.apply_command(cx, [&](settings::store::SettingsStore& st) {
        return settings::state::save_changed(st, changed, "Selected for the test.");
      });
    });
    show(MainTab::Dictionary);
    ASSERT_TRUE(pump_until([&] { return h_->find("dictionary-installed-pack-pack-d") != nullptr; }));
  }
  void TearDown() override { h_.reset(); }

  void show(MainTab tab) {
    h_->update([tab](MainWindow& w, auto& cx) { w.select_tab(tab, cx); });
  }
  const std::vector<std::string>& selected() const {
    return app_->read(h_->stores.settings).settings().selected_dictionary_ids;
  }

  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return test_support::pump_until(done, limit);
  }
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    test_support::run_on(std::getenv("DISPLAY"), args);
  }
  static void click(QWidget& w) {
    const QPoint centre = w.mapToGlobal(w.rect().center());
    xdotool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"});
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> ids;
    for (auto* w : h_->window().findChildren<QWidget*>()) {
      const auto id = w->objectName().toStdString();
      if (id.starts_with("dictionary-installed-pack-")) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  void screenshot(const std::string& name) {
    test_support::pump_for(300ms);
    const fs::path dir = fs::path(GLIMMARY_EXECUTABLE).parent_path().parent_path().parent_path() /
                         "dictionary-page-screens";
    fs::create_directories(dir);
    const fs::path file = dir / (name + ".png");
    ASSERT_TRUE(h_->window().grab().save(QString::fromStdString(file.string()), "PNG"));
  }

  static test_support::PrivateXServer* server_;
  static QApplication* qt_;
  static velm::App* app_;
  dictionary::testing::PackWorkshop w_;
  std::optional<Harness> h_;
};

test_support::PrivateXServer* DictionaryPageX11Test::server_ = nullptr;
QApplication* DictionaryPageX11Test::qt_ = nullptr;
velm::App* DictionaryPageX11Test::app_ = nullptr;

TEST_F(DictionaryPageX11Test, TypingInTheSearchKeepsTheFocusAndTheCursorWhileTheListChanges) {
  auto* edit = velm_qt::find_element<QLineEdit>(h_->window(), "dictionary-search-input");
  ASSERT_NE(edit, nullptr);
  const auto all = rows();
  ASSERT_EQ(all.size(), 4u);
  screenshot("dictionary-tab");

  click(*edit);
  ASSERT_TRUE(pump_until([&] { return edit->hasFocus(); }));
  xdotool({"type", "--delay", "40", "german"});
  ASSERT_TRUE(pump_until([&] { return edit->text() == "german"; }));
  ASSERT_TRUE(pump_until([&] {
    return rows() == std::vector<std::string>{"dictionary-installed-pack-pack-d"};
  })) << "the list narrowed";
  EXPECT_EQ(velm_qt::find_element<QLineEdit>(h_->window(), "dictionary-search-input"), edit);
  EXPECT_EQ(QApplication::focusWidget(), edit);
  EXPECT_EQ(edit->cursorPosition(), 6);
  screenshot("dictionary-search");

  // The cursor stays where the user put it, inside the text, while more keys change the list.
  xdotool({"key", "Left", "Left", "Left"});
  ASSERT_TRUE(pump_until([&] { return edit->cursorPosition() == 3; }));
  xdotool({"type", "--delay", "40", "xy"});
  ASSERT_TRUE(pump_until([&] { return edit->text() == "gerxyman"; }));
  ASSERT_TRUE(pump_until([&] { return h_->find("dictionary-filter-empty-row") != nullptr; }));
  EXPECT_EQ(QApplication::focusWidget(), edit);
  EXPECT_EQ(edit->cursorPosition(), 5);
  EXPECT_FALSE(edit->hasSelectedText());

  xdotool({"key", "ctrl+a", "BackSpace"});
  ASSERT_TRUE(pump_until([&] { return edit->text().isEmpty() && rows() == all; }));
  EXPECT_EQ(QApplication::focusWidget(), edit);
}

TEST_F(DictionaryPageX11Test, AnOpenLanguageSelectSurvivesAnUnrelatedStoreNotify) {
  auto* combo = velm_qt::find_element<QComboBox>(h_->window(), "dictionary-language-filter");
  ASSERT_NE(combo, nullptr);
  click(*combo);
  ASSERT_TRUE(pump_until([&] { return combo->view()->isVisible(); }));

  const std::size_t renders_before = h_->view().scheduler()->renders();
  app_->update(h_->stores.dictionaries,
               [](dictionary::store::DictionaryStore&,
                  velm::Context<dictionary::store::DictionaryStore>& cx) { cx.notify(); });
  ASSERT_TRUE(pump_until([&] { return h_->view().scheduler()->renders() > renders_before; }));
  test_support::pump_for(200ms);
  EXPECT_EQ(velm_qt::find_element<QComboBox>(h_->window(), "dictionary-language-filter"), combo);
  EXPECT_TRUE(combo->view()->isVisible()) << "the popup is still open";
  screenshot("dictionary-select-open");

  xdotool({"key", "Escape"});
  ASSERT_TRUE(pump_until([&] { return !combo->view()->isVisible(); }));
}

TEST_F(DictionaryPageX11Test, AGripMovedWithTheKeyboardKeepsTheRowsAndTheFocus) {
  show(MainTab::Lookup);
  ASSERT_TRUE(
      pump_until([&] { return h_->find("lookup-dictionary-reorder-handle-pack-c") != nullptr; }));
  QWidget* row_a = h_->find("lookup-selected-dictionary-pack-a");
  QWidget* row_c = h_->find("lookup-selected-dictionary-pack-c");
  QWidget* grip = h_->find("lookup-dictionary-reorder-handle-pack-c");
  ASSERT_NE(row_a, nullptr);
  ASSERT_NE(row_c, nullptr);
  EXPECT_LT(row_a->y(), row_c->y());
  screenshot("lookup-tab");

  click(*grip);
  ASSERT_TRUE(pump_until([&] { return grip->hasFocus(); }));
  xdotool({"key", "Up"});
  ASSERT_TRUE(pump_until([&] { return selected() == std::vector<std::string>{"pack-c", "pack-a"}; }));
  ASSERT_TRUE(pump_until([&] { return row_c->y() < row_a->y(); })) << "the rows swapped places";
  EXPECT_EQ(h_->find("lookup-selected-dictionary-pack-a"), row_a);
  EXPECT_EQ(h_->find("lookup-selected-dictionary-pack-c"), row_c);
  EXPECT_EQ(h_->find("lookup-dictionary-reorder-handle-pack-c"), grip);
  EXPECT_EQ(QApplication::focusWidget(), grip) << "the focus stays on the moved grip";
  EXPECT_EQ(h_->name_of("lookup-dictionary-reorder-handle-pack-c"),
            "Reorder dictionary Gamma, position 1 of 2");

  // Down moves it back; a second Down at the end does nothing.
  xdotool({"key", "Down", "Down"});
  ASSERT_TRUE(pump_until([&] { return selected() == std::vector<std::string>{"pack-a", "pack-c"}; }));
  ASSERT_TRUE(pump_until([&] { return row_a->y() < row_c->y(); }));
  EXPECT_EQ(QApplication::focusWidget(), grip);
}

}  // namespace
}  // namespace glimmary::ui::main_window
