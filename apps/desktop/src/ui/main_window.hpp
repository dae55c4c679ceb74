#pragma once

// The main window's root view. At this stage it carries what the window's pages will need (the
// start instant, the debug event feed and the stores) and draws its own title bar with the
// application menus; the pages arrive with the main window's own module.

#include "boot.hpp"
#include "debug/diagnostics.hpp"
#include "platform/main_window.hpp"

#include <velm/app.hpp>

#include <chrono>
#include <memory>

namespace glimmary::ui::main_window {

class MainWindow {
 public:
  struct Inputs {
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<debug::diagnostics::DebugEventFeed> feed;
    boot::BootStores stores;
  };

  // MainWindow::new: builds the view into `window`, which it keeps from here on.
  static MainWindow make(Inputs inputs, platform::main_window::OwnedWindow window,
                         velm::Context<MainWindow>& cx);

  const boot::BootStores& stores() const { return inputs_.stores; }
  std::chrono::steady_clock::time_point started() const { return inputs_.started; }

 private:
  MainWindow(Inputs inputs, platform::main_window::OwnedWindow window)
      : inputs_(std::move(inputs)), window_(std::move(window)) {}
  Inputs inputs_;
  platform::main_window::OwnedWindow window_;
};

// The App's hold on the main window's view, and through it on the window.
struct MainWindowGlobal {
  velm::Entity<MainWindow> view;
};

struct OpenedMainWindow {
  platform::main_window::WindowHandle window;
  velm::Entity<MainWindow> view;
};

// Opens the main window at its fixed place and size, with the title bar, the application menus
// and the key bindings, and shows it. The App keeps the view (and so the window) until it quits.
OpenedMainWindow open(MainWindow::Inputs inputs, velm::App& app);

}  // namespace glimmary::ui::main_window
