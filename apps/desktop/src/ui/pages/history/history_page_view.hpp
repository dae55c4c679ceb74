#pragma once

// The History tab's drawing: the page from its entity's state and its model on every frame (a
// description the view reconciles), with the detail sheet beside it.
//
//   auto page = history_page::HistoryPage::create(history_service, window, app);
//   content->add(history_page::render_loading(page, app));   // a description

#include "ui/kit/elements.hpp"
#include "ui/pages/history/history_page.hpp"

#include <velm/app.hpp>

namespace glimmary::ui::history_page {

// The page's element for this frame: the loading element while the store opens, else the page.
Element render_loading(const velm::Entity<HistoryPage>& page, velm::App& app);

}  // namespace glimmary::ui::history_page
