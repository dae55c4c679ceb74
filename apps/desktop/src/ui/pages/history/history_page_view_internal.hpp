#pragma once

// The pieces of the History page's drawing and actions that its files share: the page body
// (header, filters, error card, entry list), the entry list, the detail sheet, and the update of
// the page while it exists.

#include "ui/pages/history/history_page_view.hpp"

#include <velm/app.hpp>

#include <cstdint>
#include <utility>

namespace glimmary::ui::history_page::parts {

template <class F>
void update_page(velm::App& app, const velm::WeakEntity<HistoryPage>& page, F&& f) {
  if (auto strong = page.upgrade()) app.update(*strong, std::forward<F>(f));
}

// The page without its detail sheet (history_page_view_body.cpp).
Element render_page(const HistoryPage& page, const FilteredHistory& shown,
                    const HistoryPageModel& model, velm::App& app,
                    const velm::WeakEntity<HistoryPage>& weak);

// The shown buckets as one virtual list (history_page_view_list.cpp).
Element entry_list(const HistoryPage& page, velm::App& app,
                   const velm::WeakEntity<HistoryPage>& weak);

// The side sheet of one entry, drawn afresh from the service on every frame
// (history_page_view_detail.cpp).
Element render_detail(const HistoryService& service, std::uint64_t entry_id,
                      const HistoryDictionaryDetailView& view, velm::App& app,
                      const velm::WeakEntity<HistoryPage>& weak);

}  // namespace glimmary::ui::history_page::parts
