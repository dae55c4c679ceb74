#pragma once

// The Dictionary tab inside the main window: the Dictionary page built from the window's filter
// state and the stores, and the window's observer of the dictionary store.

#include "ui/kit/elements.hpp"

#include <velm/app.hpp>

namespace glimmary::ui::main_window {
class MainWindow;
}

namespace glimmary::ui::dictionary_page {

Element render_tab(main_window::MainWindow& window, velm::Context<main_window::MainWindow>& cx);
// The main window's observer of DictionaryStore: the language filter follows the library, then
// the window redraws.
void observe_library(main_window::MainWindow& window, velm::Context<main_window::MainWindow>& cx);

}  // namespace glimmary::ui::dictionary_page
