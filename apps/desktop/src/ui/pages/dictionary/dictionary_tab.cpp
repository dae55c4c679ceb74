#include "ui/pages/dictionary/dictionary_tab.hpp"

#include "dictionary/store.hpp"
#include "ui/pages/dictionary/dictionary_page_view.hpp"
#include "ui/shell/main_window.hpp"

namespace glimmary::ui::dictionary_page {

using main_window::MainWindow;

namespace {

template <class F>
auto on_window(velm::App& app, velm::WeakEntity<MainWindow> weak, F f) {
  return [&app, weak = std::move(weak), f = std::move(f)](auto&&... args) {
    main_window::update_view(
        app, weak, [&](MainWindow& w, velm::Context<MainWindow>& cx) { f(w, cx, args...); });
  };
}

}  // namespace

Element render_tab(MainWindow& window, velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  const auto& stores = window.stores();
  const auto model = library_rows(app, stores.dictionaries, stores.settings);
  const auto weak = cx.weak_entity();
  DictionaryTabActions actions{
      .set_status_filter =
          on_window(app, weak,
                    [](MainWindow& w, velm::Context<MainWindow>& c, DictionaryStatusFilter filter) {
                      w.dictionary_tab().status_filter = filter;
                      c.notify();
                    }),
      .search_changed =
          on_window(app, weak,
                    [](MainWindow& w, velm::Context<MainWindow>& c, const std::string& text) {
                      w.dictionary_tab().search_text = text;
                      c.notify();
                    }),
      .language_changed = on_window(
          app, weak,
          [](MainWindow& w, velm::Context<MainWindow>& c, std::optional<std::size_t> option) {
            w.dictionary_tab().language_selected = option;
            c.notify();
          }),
      .run_row_action = on_window(
          app, weak,
          [](MainWindow& w, velm::Context<MainWindow>& c, const DictionaryLibraryRow& row) {
            // Update is an install of the catalog's version.
            c.app().update(w.stores().dictionaries,
                           [&](dictionary::store::DictionaryStore& s,
                               velm::Context<dictionary::store::DictionaryStore>& dc) {
                             if (row.action == DictionaryPackAction::Remove) {
                               s.remove(row.pack_id, dc);
                             } else {
                               s.install(row.pack_id, dc);
                             }
                           });
            c.notify();
          }),
  };
  return render_page(model, window.dictionary_tab(), actions);
}

void observe_library(MainWindow& window, velm::Context<MainWindow>& cx) {
  const auto& stores = window.stores();
  on_library_changed(window.dictionary_tab(),
                     library_rows(cx.app(), stores.dictionaries, stores.settings));
  cx.notify();
}

}  // namespace glimmary::ui::dictionary_page
