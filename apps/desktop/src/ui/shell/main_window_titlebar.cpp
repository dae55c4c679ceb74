// The main window's title bar: the brand, the account's sign-in state, the version text whose
// clicks unlock the Debug tab, and the window buttons; dragging the bar moves the window.

#include "ui/shell/main_window.hpp"

#include "process/program_version.hpp"
#include "ui/pages/settings/settings_page.hpp"
#include "ui/shell/actions.hpp"
#include "ui/shell/main_window_internal.hpp"

#include <velm-qt/theme.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QWindow>

#include <fmt/format.h>

#include <mutex>

namespace glimmary::ui::main_window {

namespace parts {

void zoom_window(QWidget& window) {
  if (window.isMaximized()) {
    window.showNormal();
  } else {
    window.showMaximized();
  }
}

}  // namespace parts

namespace {

using parts::zoom_window;

// The kit's title bar: its content, then the window buttons; dragging it moves the window and
// double-clicking zooms. A custom node: the widget keeps the window it moves.
class TitleBar final : public Box {
 public:
  explicit TitleBar(QWidget& window) : Box(Qt::Horizontal), window_(window) {
    setFixedHeight(len(34));
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && window_.windowHandle() != nullptr) {
      window_.windowHandle()->startSystemMove();
    }
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) zoom_window(window_);
  }

 private:
  QWidget& window_;
};

// The title bar's version text: a press on it is a click to count, never the start of a window
// move (under a window manager the move takes the pointer and the release never arrives).
class VersionText final : public ClickableBox {
 public:
  VersionText() : ClickableBox(Qt::Horizontal, {}, {}, nullptr) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      event->accept();
      return;
    }
    ClickableBox::mousePressEvent(event);
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    // A quick second click is a click like the first, not the title bar's zoom.
    if (event->button() == Qt::LeftButton) {
      event->accept();
      return;
    }
    ClickableBox::mouseDoubleClickEvent(event);
  }
};

// The version text as assistive technology sees it: a button whose press action is a click.
class VersionTextAccessible final : public QAccessibleWidget {
 public:
  explicit VersionTextAccessible(VersionText* text) : QAccessibleWidget(text, QAccessible::Button) {
    addControllingSignal(QStringLiteral("destroyed()"));
  }
  QStringList actionNames() const override { return {QAccessibleActionInterface::pressAction()}; }
  void doAction(const QString& name) override {
    if (name == QAccessibleActionInterface::pressAction()) {
      static_cast<const VersionText*>(widget())->click();
    }
  }
};

QAccessibleInterface* version_text_accessible(const QString&, QObject* object) {
  if (auto* text = dynamic_cast<VersionText*>(object)) return new VersionTextAccessible(text);
  return nullptr;
}

std::unique_ptr<BoxNode> version_text(std::string_view label, std::function<void()> on_click) {
  static std::once_flag factory;
  std::call_once(factory, [] { QAccessible::installFactory(version_text_accessible); });
  auto node = std::make_unique<BoxNode>("version-text", [] { return new VersionText(); });
  node->set_element("titlebar-version", label);
  node->on_click(std::move(on_click));
  node->setCursor(Qt::PointingHandCursor).setFocusPolicy(Qt::NoFocus);
  return node;
}

Element window_button(std::string_view id, std::string_view label, const QString& glyph,
                      std::function<void()> on_click) {
  auto made = button(id, "", label, {}, "ghost");
  made->setText(glyph);
  made->setToolTip(qstr(label));
  made->setFixedSize(len(40), len(34));
  made->setFocusPolicy(Qt::NoFocus);
  made->on_click(std::move(on_click));
  return made;
}

}  // namespace

Element MainWindow::render_titlebar(bool ready, velm::Context<MainWindow>& cx) {
  QWidget* window = window_.get();
  auto bar = std::make_unique<BoxNode>("title-bar", [window] { return new TitleBar(*window); });
  if (ready) {
    bar->background(theme_color("sidebar.background"));
  } else {
    bar->background(theme_color("title_bar.background"));
    bar->border(theme_color("title_bar.border"), kBottom);
  }
  auto content = row("desktop-titlebar", "Glimmary titlebar");
  content->gap(len(12)).padding(len(12), 0, len(16), 0);
  auto brand = icon_at("brand/glimmary.svg");
  brand->set_size(len(14));
  content->add(std::move(brand), 0, Qt::AlignVCenter);
  content->add(text("Glimmary", {.weight = 600, .max_lines = 1}, "desktop-title", "Glimmary"), 0,
               Qt::AlignVCenter);
  content->add_stretch();
  if (ready) {
    velm::App& app = cx.app();
    const auto weak = cx.weak_entity();
    const auto& auth = app.read(inputs_.stores.account).auth_state();
    const auto account = account_presentation(auth);
    const auto store = inputs_.stores.account.downgrade();
    const auto start_sign_in = [&app, store] {
      if (auto strong = store.upgrade()) {
        app.update(*strong, [](auto& s, auto& c) { s.start_sign_in(c); });
      }
    };
    if (account.titlebar_sign_in()) {
      auto sign_in = button("titlebar-sign-in", "Sign in", "Sign in to Glimmary", {}, "ghost");
      sign_in->setToolTip(QStringLiteral("Sign in to use AI Context."));
      sign_in->on_click(start_sign_in);
      content->add(std::move(sign_in), 0, Qt::AlignVCenter);
    } else if (auth.is<account::state::AuthState::SigningIn>()) {
      // The attempt stays where it was started: waiting, and the way to give it up.
      auto opening = button("titlebar-sign-in-opening", "Opening", {}, {}, "ghost");
      opening->setEnabled(false);
      content->add(std::move(opening), 0, Qt::AlignVCenter);
      auto cancel = cancel_sign_in_button("titlebar-sign-in-cancel");
      cancel->on_click([&app, store] {
        if (auto strong = store.upgrade()) {
          app.update(*strong, [](auto& s, auto& c) { s.cancel_sign_in(c); });
        }
      });
      content->add(std::move(cancel), 0, Qt::AlignVCenter);
    } else if (auth.is<account::state::AuthState::SignInFailed>()) {
      const std::string& reason = *auth.message();
      content->add(text("Sign-in failed",
                        {.size_px = 12,
                         .weight = 500,
                         .color = theme_color("danger.background"),
                         .max_lines = 1},
                        "titlebar-sign-in-failed", fmt::format("Sign-in failed: {}", reason)),
                   0, Qt::AlignVCenter);
      auto again =
          button("titlebar-sign-in-retry", "Try Again", "Try signing in again", {}, "ghost");
      again->setToolTip(qstr(reason));
      again->on_click(start_sign_in);
      content->add(std::move(again), 0, Qt::AlignVCenter);
    } else {
      content->add(row("titlebar-account-empty"));
    }
    auto version = version_text(
        fmt::format("Glimmary version {}", process::program_version::kVersion), [&app, weak] {
          update_view(app, weak, [](MainWindow& w, auto& c) { w.register_version_click(c); });
        });
    version->add(
        text(process::program_version::kVersion,
             muted({.size_px = 11,
                    .font_family =
                        velm_qt::theme::GlobalTheme::global().mono_font_family().toStdString()})));
    content->add(std::move(version), 0, Qt::AlignVCenter);
  }
  bar->add(std::move(content), 1);
  bar->add(window_button("main-minimize", "Minimize", QStringLiteral("\u2013"),
                         [window] { window->showMinimized(); }));
  bar->add(window_button("main-zoom", "Zoom", QStringLiteral("\u25A1"),
                         [window] { zoom_window(*window); }));
  bar->add(window_button("main-close", "Close", QStringLiteral("\u00D7"),
                         [window] { window->close(); }));
  return bar;
}

}  // namespace glimmary::ui::main_window
