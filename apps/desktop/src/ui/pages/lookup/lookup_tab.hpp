#pragma once

// The Lookup tab inside the main window: the Lookup page entity with the window's hold on it, and
// its drawing inside the window's frame.

#include "ui/kit/elements.hpp"

#include <velm/app.hpp>

namespace glimmary::ui::main_window {
class MainWindow;
}

namespace glimmary::ui::lookup_page {

class LookupPage;

// Creates the Lookup page over the window's stores; the window redraws when the page notifies and
// shows the Dictionary tab when the picker asks to browse dictionaries.
velm::Entity<LookupPage> make_page(main_window::MainWindow& window,
                                   velm::Context<main_window::MainWindow>& cx);
Element render_tab(const velm::Entity<LookupPage>& page,
                   velm::Context<main_window::MainWindow>& cx);

}  // namespace glimmary::ui::lookup_page
