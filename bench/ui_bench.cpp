// The main window's drawing cost on the UI thread, offscreen, over the real stores: the History
// tab with 10, 100, 500 and 5000 stored entries (the sample lookups repeated, with real WebP
// captures and thumbnails), then 20 lookups' worth of lookup-flow notifications while the window
// is hidden; and the Settings tab's renders. Each figure is the median of its rounds, in ms, and
// includes the Qt work the step leaves for the loop (layout, deferred deletes).
//
//   QT_QPA_PLATFORM=offscreen ui_bench [counts...]

#include "history_seed.hpp"
#include "main_window_fixture.hpp"

#include <velm/testing.hpp>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace glimmary;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Bench {
  velm::TestApp t;
  std::optional<main_window_test::Harness> h;

  void settle() {
    t.dispatcher->run_until_parked();
    QApplication::processEvents();
    t.dispatcher->run_until_parked();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  double time(const std::function<void()>& step) {
    const auto start = Clock::now();
    step();
    settle();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  void open(std::size_t count) {
    h.emplace(t.app, main_window_test::Harness::Setup{});
    h->window().resize(1280, 800);
    history_seed::seed(h->options.settings_path, count);
    h->open_history();
    h->prepare_for_ready();
    settle();
    while (t.app.read(h->stores.history).loading()) settle();
  }
  void select(ui::main_window::MainTab tab) {
    h->update([tab](ui::main_window::MainWindow& w, auto& cx) { w.select_tab(tab, cx); });
  }
};

void history_figures(std::size_t count) {
  Bench b;
  b.open(count);
  std::vector<double> first, unrelated, keystroke, scroll, detail;
  // Fewer rounds where one render takes seconds.
  const int few = count >= 500 ? 3 : 5;
  const int many = count >= 500 ? 5 : 20;
  for (int round = 0; round < few; ++round) {
    b.select(ui::main_window::MainTab::Settings);
    b.settle();
    first.push_back(b.time([&] { b.select(ui::main_window::MainTab::History); }));
  }
  for (int round = 0; round < many; ++round) {
    // The update store tells the window of a change no History element shows.
    unrelated.push_back(b.time([&] { b.t.app.notify(b.h->stores.updates); }));
  }
  for (int round = 0; round < many; ++round) {
    auto* input = velm_qt::find_element<QLineEdit>(b.h->window(), "history-search-input");
    if (input == nullptr) std::abort();
    input->setFocus();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_E, Qt::NoModifier, QStringLiteral("e"));
    keystroke.push_back(b.time([&] { QApplication::sendEvent(input, &press); }));
    input = velm_qt::find_element<QLineEdit>(b.h->window(), "history-search-input");
    QKeyEvent back(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(input, &back);
    b.settle();
  }
  for (int round = 0; round < many; ++round) {
    auto* list = velm_qt::find_element<QAbstractScrollArea>(b.h->window(), "history-list");
    if (list == nullptr) std::abort();
    QScrollBar* bar = list->verticalScrollBar();
    scroll.push_back(b.time([&] { bar->setValue(bar->value() + bar->pageStep()); }));
  }
  const auto& page = b.h->view().history_page();
  for (int round = 0; round < few; ++round) {
    detail.push_back(b.time([&] {
      b.t.app.update(page, [](ui::history_page::HistoryPage& p, auto& cx) {
        p.open_detail({0, static_cast<std::size_t>(0)}, cx);
      });
    }));
    b.t.app.update(page, [](ui::history_page::HistoryPage& p, auto& cx) { p.close_detail(cx); });
    b.settle();
  }
  fmt::print(
      "History, {:>5} entries: first render {:8.2f}  unrelated store change {:8.2f}  search "
      "keystroke {:8.2f}  scroll one page {:8.2f}  open detail {:8.2f}\n",
      count, median(first), median(unrelated), median(keystroke), median(scroll), median(detail));
}

// The Settings tab: its first render, a render after a change it does not show, a switch
// toggled (the store saves and notifies) and the recorder started.
void settings_figures() {
  Bench b;
  b.open(10);
  std::vector<double> first, unrelated, toggle, record;
  for (int round = 0; round < 5; ++round) {
    b.select(ui::main_window::MainTab::Home);
    b.settle();
    first.push_back(b.time([&] { b.select(ui::main_window::MainTab::Settings); }));
  }
  for (int round = 0; round < 20; ++round) {
    unrelated.push_back(b.time([&] { b.t.app.notify(b.h->stores.updates); }));
  }
  for (int round = 0; round < 20; ++round) {
    auto* native =
        velm_qt::find_element<QAbstractButton>(b.h->window(), "settings-native-lookup-switch");
    if (native == nullptr) std::abort();
    toggle.push_back(b.time([&] { native->click(); }));
  }
  for (int round = 0; round < 20; ++round) {
    record.push_back(b.time([&] {
      b.h->update([](ui::main_window::MainWindow& w, auto& cx) {
        w.settings_preferences().start_hotkey_recording();
        cx.notify();
      });
    }));
    b.h->update([](ui::main_window::MainWindow& w, auto& cx) {
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      (void)w.settings_preferences().handle_recorded_key(
          ui::settings_preferences::key_press_of(escape), cx.app());
      cx.notify();
    });
    b.settle();
  }
  fmt::print(
      "Settings: first render {:8.2f}  unrelated store change {:8.2f}  switch toggled {:8.2f}  "
      "recording started {:8.2f}\n",
      median(first), median(unrelated), median(toggle), median(record));
}

void hidden_lookups() {
  Bench b;
  b.open(100);
  b.select(ui::main_window::MainTab::History);
  b.settle();
  b.h->window().hide();
  b.settle();
  // A lookup notifies the flow once per step (hotkey, capture, recognition, term, dictionary,
  // answer, shown, recorded): eight notifications each.
  const double ms = b.time([&] {
    for (int lookup = 0; lookup < 20; ++lookup) {
      for (int step = 0; step < 8; ++step) {
        b.t.app.notify(b.h->stores.lookup_flow);
        b.settle();
      }
    }
  });
  fmt::print(
      "20 lookups with the main window hidden (History tab, 100 entries): {:.2f} ms on "
      "the UI thread for 160 flow notifications\n",
      ms);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (counts.empty()) counts = {10, 100, 500, 5000};
  for (std::size_t count : counts) history_figures(count);
  settings_figures();
  hidden_lookups();
  return 0;
}
