#pragma once

// The update dialog over the main window: the offered release, the install in progress and a
// failed install, all built from one UpdateStatusView. Live, it reads the update store at every
// render and follows each status change, and its buttons send the store's commands; fixed, it
// shows one given view and its buttons only close it (the Debug tab's previews).
//
//   update_dialog::open(*window, update_dialog::Live{stores.updates}, app);
//   update_dialog::open(*window, update_dialog::Fixed{{"Disk full.", {Failed}}}, app);

#include "ui/kit/elements.hpp"
#include "update/store.hpp"

#include <velm/app.hpp>

#include <functional>
#include <string_view>
#include <variant>

class QDialog;
class QWidget;

namespace glimmary::ui::update_dialog {

// The dialog's source.
struct Live {
  velm::Entity<update::UpdateStore> store;
};
struct Fixed {
  update::UpdateStatusView view;
};
using UpdateDialogState = std::variant<Live, Fixed>;

// "Glimmary update", "Update Glimmary", "Updating Glimmary" or "Couldn’t update Glimmary".
std::string_view title(update::UpdateActionKind kind);

// What the footer's buttons do besides closing. Unset: the button only closes (fixed mode).
struct FooterActions {
  std::function<void()> close;  // closes the dialog
  std::function<void()> install;
  std::function<void()> cancel;
  std::function<void()> check_again;
  std::function<void()> download_manually;
};

// A footer button that closes the dialog when clicked, after `effect` (when set).
Element footer_button(std::string_view id, std::string_view label, std::string_view tooltip,
                      std::string_view variant, std::function<void()> effect,
                      const FooterActions& actions);

// The title text "update-dialog-title".
Element render_title(const update::UpdateStatusView& view);
// The body "update-dialog-content".
Element render(const update::UpdateStatusView& view);
// The footer "update-dialog-footer"; a Busy view has none, and asking for it stops the program.
Element render_footer(const update::UpdateStatusView& view, const FooterActions& actions);
// Title, body and, unless Busy, the footer.
Element render_dialog(const update::UpdateStatusView& view, const FooterActions& actions);

// Opens the dialog over `parent` (no nested event loop); it deletes itself once closed.
QDialog* open(QWidget& parent, UpdateDialogState state, velm::App& app);

// Whether `window` shows a dialog of its own (the update, reset, feedback or dictionary picker
// dialog): the automatic prompt and the update row open nothing over one.
bool dialog_open(const QWidget& window);

}  // namespace glimmary::ui::update_dialog
