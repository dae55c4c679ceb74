#include "ui/dialogs/update_dialog.hpp"

#include "ui/lookup_windows/lookup_surface.hpp"
#include "ui/shell/main_window.hpp"

#include <velm-qt/velm_qt.hpp>
#include <velm/invariant.hpp>

#include <QDialog>
#include <QPointer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace glimmary::ui::update_dialog {

using update::UpdateActionKind;
using update::UpdateStatusView;

namespace {

// A kit button with its tooltip (none when empty) and click.
Element kit_button(std::string_view id, std::string_view label, std::string_view tooltip,
                   std::string_view variant, std::function<void()> on_click) {
  auto made = button(id, label, {}, {}, variant);
  if (!tooltip.empty()) made->setToolTip(qstr(tooltip));
  made->on_click(std::move(on_click));
  return made;
}

// A button that leaves the dialog open after its effect; with no effect (fixed mode) it closes.
Element stay_button(std::string_view id, std::string_view label, std::string_view tooltip,
                    std::string_view variant, std::function<void()> effect,
                    const FooterActions& actions) {
  return kit_button(id, label, tooltip, variant,
                    [effect = std::move(effect), close = actions.close] {
                      if (effect) {
                        effect();
                      } else if (close) {
                        close();
                      }
                    });
}

Element body_text(std::string_view shown, std::string_view id = {}) {
  auto label = text(shown, muted({.line_height = 1.4}), id);
  label->setWordWrap(true);
  return label;
}

Element spinner() {
  // Its colour is a property, read from the theme on every render.
  auto node = lookup_surface::describe_spinner(theme_color("muted.foreground"), len(16));
  node->set_element("update-dialog-busy-spinner");
  return node;
}

class UpdateDialog final : public QDialog {
 public:
  UpdateDialog(QWidget& parent, UpdateDialogState state, velm::App& app)
      : QDialog(&parent), state_(std::move(state)), app_(app) {
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    root_ = std::make_unique<view::ViewRoot>(*this);
    setModal(true);
    // A busy dialog has no button to hold the keyboard focus: the dialog takes it itself, so that
    // Escape reaches it and closes it.
    setFocusPolicy(Qt::StrongFocus);
    scheduler_ =
        std::make_unique<view::RenderScheduler>(app.dispatcher(), *this, [this] { draw(); });
    if (const auto* live = std::get_if<Live>(&state_)) {
      // Every status change draws the dialog again at the next turn of the loop.
      subscription_ = app.observe(live->store, [this](velm::App&) { scheduler_->request(); });
    }
    draw();
  }

 private:
  UpdateStatusView current() const {
    if (const auto* live = std::get_if<Live>(&state_)) {
      return update::status_text(app_.read(live->store).status);
    }
    return std::get<Fixed>(state_).view;
  }

  FooterActions actions() {
    FooterActions a;
    a.close = [self = QPointer<UpdateDialog>(this)] {
      if (self) self->close();
    };
    const auto* live = std::get_if<Live>(&state_);
    if (live == nullptr) return a;  // fixed: every button only closes
    velm::App& app = app_;
    const auto command = [&app, store = live->store](
                             void (update::UpdateStore::*f)(velm::Context<update::UpdateStore>&)) {
      return [&app, store, f] {
        app.update(store, [f](update::UpdateStore& s, velm::Context<update::UpdateStore>& cx) {
          (s.*f)(cx);
        });
      };
    };
    a.install = command(&update::UpdateStore::install_update);
    a.cancel = command(&update::UpdateStore::cancel_install);
    a.check_again = command(&update::UpdateStore::check_again);
    a.download_manually = command(&update::UpdateStore::open_manual_download);
    return a;
  }

  void draw() {
    const UpdateStatusView shown = current();
    const std::string_view heading = title(shown.action.kind);
    setWindowTitle(qstr(heading));
    velm_qt::set_element(*this, "update-dialog", heading);
    root_->render(render_dialog(shown, actions()));
  }

  UpdateDialogState state_;
  velm::App& app_;
  std::unique_ptr<view::ViewRoot> root_;
  std::unique_ptr<view::RenderScheduler> scheduler_;
  velm::Subscription subscription_;  // last: it goes first, before what its callback uses
};

}  // namespace

std::string_view title(UpdateActionKind kind) {
  switch (kind) {
    case UpdateActionKind::None:
      return "Glimmary update";
    case UpdateActionKind::Install:
      return "Update Glimmary";
    case UpdateActionKind::Busy:
    case UpdateActionKind::Cancellable:
      return "Updating Glimmary";
    case UpdateActionKind::Failed:
      return "Couldn\u2019t update Glimmary";
  }
  return "Glimmary update";
}

Element footer_button(std::string_view id, std::string_view label, std::string_view tooltip,
                      std::string_view variant, std::function<void()> effect,
                      const FooterActions& actions) {
  return kit_button(id, label, tooltip, variant,
                    [effect = std::move(effect), close = actions.close] {
                      if (effect) effect();
                      if (close) close();
                    });
}

Element render_title(const UpdateStatusView& view) {
  return text(title(view.action.kind), {.size_px = 16, .weight = 600}, "update-dialog-title");
}

Element render(const UpdateStatusView& view) {
  auto content = column("update-dialog-content", "Glimmary update");
  content->gap(len(8));
  switch (view.action.kind) {
    case UpdateActionKind::None:
      content->add(body_text(view.text));
      break;
    case UpdateActionKind::Install: {
      const std::string& offered = view.action.version;
      auto comparison = row("update-dialog-version-comparison",
                            fmt::format("Update Glimmary from version {} to version {}",
                                        update::kCurrentVersion, offered));
      comparison->gap(len(12));
      const TextStyle version_style{.size_px = 15, .weight = 600};
      comparison->add(text(update::kCurrentVersion, muted(version_style)));
      comparison->add(text("\u2192", muted(version_style)));
      comparison->add(text(offered, version_style));
      comparison->add_stretch();
      content->add(std::move(comparison));
      break;
    }
    case UpdateActionKind::Busy:
    case UpdateActionKind::Cancellable: {
      auto busy = row("update-dialog-busy-status", view.text);
      busy->gap(len(10));
      busy->add(spinner(), 0, Qt::AlignVCenter);
      busy->add(body_text(view.text, "update-dialog-busy-copy"), 1);
      content->add(std::move(busy));
      break;
    }
    case UpdateActionKind::Failed: {
      auto failed =
          column("update-dialog-failure", fmt::format("Glimmary update failed. {}", view.text));
      failed->gap(len(6));
      auto heading = text("Glimmary couldn\u2019t complete the automatic update.", {.weight = 500});
      heading->setWordWrap(true);
      failed->add(std::move(heading));
      failed->add(body_text(view.text));
      content->add(std::move(failed));
      break;
    }
  }
  return content;
}

Element render_footer(const UpdateStatusView& view, const FooterActions& actions) {
  velm::invariant(view.action.kind != UpdateActionKind::Busy,
                  "busy update dialogs do not render a footer");
  auto footer = row("update-dialog-footer");
  footer->gap(len(8));
  footer->add_stretch();
  const auto add = [&footer](Element b) { footer->add(std::move(b), 0, Qt::AlignVCenter); };
  switch (view.action.kind) {
    case UpdateActionKind::None:
      add(footer_button("update-close", "Close", {}, "outline", {}, actions));
      break;
    case UpdateActionKind::Install:
      add(footer_button("update-later", "Later", {}, "outline", {}, actions));
      add(stay_button("update-install-and-restart", "Install and restart",
                      fmt::format("Install Glimmary {} and restart", view.action.version),
                      "primary", actions.install, actions));
      break;
    case UpdateActionKind::Cancellable:
      add(stay_button("update-cancel", "Cancel update", {}, "outline", actions.cancel, actions));
      break;
    case UpdateActionKind::Failed:
      add(footer_button("update-failure-close", "Close", {}, "ghost", {}, actions));
      add(stay_button("update-check-again", "Check again", "Check for a Glimmary update again",
                      "outline", actions.check_again, actions));
      add(footer_button("update-download-manually", "Download manually",
                        "Download the Glimmary update manually", "primary",
                        actions.download_manually, actions));
      break;
    case UpdateActionKind::Busy:
      break;
  }
  return footer;
}

Element render_dialog(const UpdateStatusView& view, const FooterActions& actions) {
  auto dialog = column("update-dialog-layout");
  dialog->setFixedWidth(len(440));
  dialog->padding(len(24));
  dialog->gap(len(16));
  dialog->add(render_title(view));
  dialog->add(render(view));
  if (view.action.kind != UpdateActionKind::Busy) dialog->add(render_footer(view, actions));
  return dialog;
}

QDialog* open(QWidget& parent, UpdateDialogState state, velm::App& app) {
  auto* dialog = new UpdateDialog(parent, std::move(state), app);
  // open(), not exec(): no nested event loop, so velm's jobs keep their order.
  dialog->open();
  if (dialog->focusWidget() == nullptr) dialog->setFocus(Qt::ActiveWindowFocusReason);
  return dialog;
}

bool dialog_open(const QWidget& window) {
  for (const auto* d : window.findChildren<QDialog*>()) {
    // A closed dialog is hidden until it is deleted.
    if (!d->isHidden()) return true;
  }
  return false;
}

}  // namespace glimmary::ui::update_dialog

namespace glimmary::ui::main_window {

namespace {

// The offered version, when the update store offers one.
std::optional<std::string> offered_version(velm::App& app,
                                           const process::boot::BootStores& stores) {
  const auto shown = update::status_text(app.read(stores.updates).status);
  if (shown.action.kind != update::UpdateActionKind::Install) return std::nullopt;
  return shown.action.version;
}

}  // namespace

void MainWindow::prompt_update(velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  if (!app.read(inputs_.stores.startup).stage().is_ready()) return;
  auto offered = offered_version(app, inputs_.stores);
  if (!offered || prompted_update_version_ == offered) return;
  QWidget* parent = window();
  // Not remembered: a later notification tries again once the other dialog has closed.
  if (parent == nullptr || update_dialog::dialog_open(*parent)) return;
  prompted_update_version_ = std::move(offered);
  update_dialog::open(*parent, update_dialog::Live{inputs_.stores.updates}, app);
}

void MainWindow::open_update_dialog(velm::Context<MainWindow>& cx) {
  velm::App& app = cx.app();
  // The button marks the offered version as prompted, so the prompt does not open it again.
  if (auto offered = offered_version(app, inputs_.stores)) {
    prompted_update_version_ = std::move(offered);
  }
  QWidget* parent = window();
  if (parent == nullptr || update_dialog::dialog_open(*parent)) return;
  update_dialog::open(*parent, update_dialog::Live{inputs_.stores.updates}, app);
  cx.notify();
}

}  // namespace glimmary::ui::main_window
