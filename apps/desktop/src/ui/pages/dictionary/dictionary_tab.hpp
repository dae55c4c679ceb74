#pragma once

// The Dictionary and Lookup tabs inside the main window: the Dictionary page built from the
// window's filter state and the stores, the window's observer of the dictionary store, and the
// Lookup page entity with the window's hold on it.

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

namespace glimmary::ui::lookup_page {

class LookupPage;

// Creates the Lookup page over the window's stores; the window redraws when the page notifies and
// shows the Dictionary tab when the picker asks to browse dictionaries.
velm::Entity<LookupPage> make_page(main_window::MainWindow& window,
                                   velm::Context<main_window::MainWindow>& cx);
Element render_tab(const velm::Entity<LookupPage>& page,
                   velm::Context<main_window::MainWindow>& cx);

}  // namespace glimmary::ui::lookup_page
