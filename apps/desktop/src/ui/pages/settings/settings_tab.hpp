#pragma once

// The Settings tab inside the main window: its model read from the window's stores, its account,
// reset and update actions wired to the stores and the window's dialogs, and the preferences the
// window keeps.

#include "ui/kit/elements.hpp"

#include <velm/app.hpp>

namespace glimmary::ui::main_window {
class MainWindow;
}

namespace glimmary::ui::settings_page {

Element render_tab(main_window::MainWindow& window, velm::Context<main_window::MainWindow>& cx);

}  // namespace glimmary::ui::settings_page
