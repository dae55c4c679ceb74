#include "ui/pages/settings/settings_tab.hpp"

#include "ui/pages/settings/settings_page.hpp"
#include "ui/shell/main_window.hpp"

namespace glimmary::ui::settings_page {

using main_window::AccountRowAction;
using main_window::MainWindow;
using main_window::update_view;

Element render_tab(MainWindow& window, velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  const auto weak = cx.weak_entity();
  const auto& stores = window.stores();
  const auto update = update::status_text(app.read(stores.updates));
  const SettingsPageModel model = build_model({
      .auth = app.read(stores.account).auth_state(),
      .last_save_error = app.read(stores.settings).last_save_error(),
      .update = update,
      .reset_in_progress = window.reset_in_progress(),
      .reset_notice = window.reset_notice(),
  });
  const auto account = stores.account;
  SettingsPageActions actions{
      .account =
          [&app, account](AccountRowAction action) {
            app.update(account, [action](account::store::AccountStore& s,
                                         velm::Context<account::store::AccountStore>& c) {
              switch (action) {
                case AccountRowAction::SignIn:
                case AccountRowAction::SignInAgain:
                  s.start_sign_in(c);
                  break;
                case AccountRowAction::RetryAccountCheck:
                  s.retry_account_check(c);
                  break;
                case AccountRowAction::SignOut:
                  s.start_sign_out(c);
                  break;
                case AccountRowAction::Checking:
                case AccountRowAction::Opening:
                  break;
              }
            });
          },
      .cancel_sign_in =
          [&app, account] { app.update(account, [](auto& s, auto& c) { s.cancel_sign_in(c); }); },
      .reset =
          [&app, weak] {
            update_view(app, weak, [](MainWindow& w, velm::Context<MainWindow>& c) {
              w.open_reset_dialog(c);
            });
          },
      .update =
          [&app, weak] {
            update_view(app, weak, [](MainWindow& w, velm::Context<MainWindow>& c) {
              w.open_update_dialog(c);
            });
          },
  };
  const auto with_view = [&app,
                          weak](std::function<void(settings_preferences::SettingsPreferences&)> f) {
    update_view(app, weak, [&f](MainWindow& w, auto&) { f(w.settings_preferences()); });
  };
  const auto redraw = [&app, weak] {
    update_view(app, weak, [](MainWindow&, velm::Context<MainWindow>& c) { c.notify(); });
  };
  return render(model,
                window.settings_preferences().render(app, window.window(), with_view, redraw),
                actions);
}

}  // namespace glimmary::ui::settings_page
