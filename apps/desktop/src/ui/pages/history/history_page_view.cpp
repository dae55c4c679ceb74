#include "ui/pages/history/history_page_view.hpp"

#include "ui/pages/history/history_page_view_internal.hpp"

namespace glimmary::ui::history_page {

using parts::render_detail;
using parts::render_page;

Element render_loading(const velm::Entity<HistoryPage>& page, velm::App& app) {
  const HistoryPage& state = app.read(page);
  const HistoryService& service = app.read(state.service());
  const HistoryFilter filter = state.current_filter();
  const FilteredHistory& shown = *state.history();
  const HistoryPageModel model = build_model({.loading = service.loading(),
                                              .busy = service.busy(),
                                              .read_only = service.read_only(),
                                              .shown = shown,
                                              .filter = filter});
  if (model.loading) {
    auto loading = column("history-loading", "Loading history");
    loading->add(text("Loading history\u2026"));
    return loading;
  }
  auto drawn = render_page(state, shown, model, app, page.downgrade());
  // The open detail sheet stands at the right of the page, over the rest of the tab. The row is
  // there with the sheet closed too, so that opening it keeps every widget of the page.
  auto with_sheet = row("history-page-with-detail");
  with_sheet->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  with_sheet->gap(len(16));
  with_sheet->add(std::move(drawn), 1);
  if (state.detail_entry()) {
    with_sheet->add(render_detail(service, *state.detail_entry(), state.dictionary_view(), app,
                                  page.downgrade()));
  }
  return with_sheet;
}

}  // namespace glimmary::ui::history_page
