#pragma once

// The Home tab inside the main window: its model read from the window's stores, and its links
// and account action wired to the window and the account store.

#include "ui/kit/elements.hpp"

#include <velm/app.hpp>

namespace glimmary::ui::main_window {
class MainWindow;
}

namespace glimmary::ui::home_page {

Element render_tab(main_window::MainWindow& window, velm::Context<main_window::MainWindow>& cx);

}  // namespace glimmary::ui::home_page
