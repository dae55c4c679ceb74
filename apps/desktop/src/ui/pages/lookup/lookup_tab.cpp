/*
 * Connects the Lookup page entity to the main window. Redraws travel in a chain: a change in the
 * account store notifies the page, and the page's notification then notifies the window. A browse
 * request takes a separate route and only switches the tab.
 */
#include "ui/pages/lookup/lookup_tab.hpp"

#include "ui/pages/lookup/lookup_page.hpp"
#include "ui/shell/main_window.hpp"

namespace glimmary::ui::lookup_page {

using main_window::MainWindow;

velm::Entity<LookupPage> make_page(MainWindow& window, velm::Context<MainWindow>& cx) {
  const auto& stores = window.stores();
  auto page = cx.app().create<LookupPage>([&](velm::Context<LookupPage>& pc) {
    LookupPage created(stores.settings, stores.dictionaries, stores.account);
    // The page keeps this subscription itself, while the window keeps the two made below.
    created.keep_subscription(
        pc.observe(stores.account, [](LookupPage&, velm::Context<LookupPage>& c) { c.notify(); }));
    return created;
  });
  window.keep_subscription(
      cx.observe(page, [](MainWindow&, velm::Context<MainWindow>& c) { c.notify(); }));
  window.keep_subscription(cx.subscribe<BrowseDictionariesRequested>(
      page, [](MainWindow& w, const BrowseDictionariesRequested&, velm::Context<MainWindow>& c) {
        w.select_tab(main_window::MainTab::Dictionary, c);
      }));
  return page;
}

Element render_tab(const velm::Entity<LookupPage>& page, velm::Context<MainWindow>& cx) {
  return cx.app().update(page,
                         [](LookupPage& p, velm::Context<LookupPage>& c) { return p.render(c); });
}

}  // namespace glimmary::ui::lookup_page
