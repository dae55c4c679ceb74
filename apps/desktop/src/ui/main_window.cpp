/*
 * Builds the main window and routes its window and edit actions. open creates the frame, stacks
 * the title bar over an empty body, then moves the frame's ownership into a MainWindow view that
 * the App holds through MainWindowGlobal. One action handler serves both the menus and the key
 * bindings: minimize and zoom act on the frame, and the rest goes to edit_focused, which answers
 * false for an action it does not know. TitleBar and the lambdas hold the frame by reference, so
 * they depend on the view keeping it alive.
 */
#include "ui/main_window.hpp"

#include "lib.hpp"

#include <velm-qt/velm_qt.hpp>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMetaObject>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace glimmary::ui::main_window {

namespace {

void zoom_window(QWidget& window) {
  if (window.isMaximized()) {
    window.showNormal();
  } else {
    window.showMaximized();
  }
}

// The title bar the window draws itself: the menus, the title and the window buttons; dragging
// it moves the window, double-clicking zooms.
class TitleBar final : public QWidget {
 public:
  TitleBar(QWidget& window, velm::App& app, const velm_qt::WindowActionHandler& handler)
      : QWidget(&window), window_(window) {
    velm_qt::set_element(*this, "main-title-bar");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    auto* menus = new QMenuBar(this);
    velm_qt::set_element(*menus, "main-menu-bar");
    velm_qt::populate_menu_bar(*menus, app, handler);
    layout->addWidget(menus);
    // This stretch and the one after the title share the spare width, which keeps the title
    // between the menus and the buttons.
    layout->addStretch();
    auto* title = new QLabel(window.windowTitle(), this);
    title->setTextFormat(Qt::PlainText);
    velm_qt::set_element(*title, "main-title", "Glimmary");
    layout->addWidget(title);
    layout->addStretch();
    add_button(*layout, "main-minimize", "Minimize", QStringLiteral("–"),
               [&window] { window.showMinimized(); });
    add_button(*layout, "main-zoom", "Zoom", QStringLiteral("□"), [this] { zoom(); });
    add_button(*layout, "main-close", "Close", QStringLiteral("×"), [&window] { window.close(); });
  }

  void zoom() { zoom_window(window_); }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // windowHandle is null until the native window exists. The window system carries out the move
    // itself, so no mouse-move tracking is needed here.
    if (event->button() == Qt::LeftButton && window_.windowHandle() != nullptr) {
      window_.windowHandle()->startSystemMove();
    }
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) zoom();
  }

 private:
  template <class F>
  void add_button(QHBoxLayout& layout, std::string_view id, std::string_view label,
                  const QString& glyph, F&& on_click) {
    auto* button = new QToolButton(this);
    button->setText(glyph);
    velm_qt::set_element(*button, id, label);
    // A string_view need not end in a null character, so its length is passed along.
    button->setToolTip(QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())));
    QObject::connect(button, &QToolButton::clicked, this, std::forward<F>(on_click));
    layout.addWidget(button);
  }

  QWidget& window_;
};

// The Edit menu's actions go to the focused text field, whichever kind it is.
bool edit_focused(const velm::Action& action) {
  // invokeMethod looks these slots up by name at run time, so widgets without a common text-field
  // base class, such as QLineEdit and QTextEdit, can share this path.
  static const std::pair<const velm::Action*, const char*> kSlots[] = {
      {&lib::kUndo, "undo"}, {&lib::kRedo, "redo"},   {&lib::kCut, "cut"},
      {&lib::kCopy, "copy"}, {&lib::kPaste, "paste"}, {&lib::kSelectAll, "selectAll"}};
  for (const auto& [edit_action, slot] : kSlots) {
    if (action != *edit_action) continue;
    if (QWidget* focused = QApplication::focusWidget()) {
      QMetaObject::invokeMethod(focused, slot);
    }
    // A listed action counts as handled even when no widget has the focus.
    return true;
  }
  return false;
}

}  // namespace

MainWindow MainWindow::make(Inputs inputs, platform::main_window::OwnedWindow window,
                            velm::Context<MainWindow>&) {
  return MainWindow(std::move(inputs), std::move(window));
}

OpenedMainWindow open(MainWindow::Inputs inputs, velm::App& app) {
  auto [window, handle] = platform::main_window::create_window({});
  // Taken before the ownership moves into the view below; the handler and the title bar go on
  // using this reference.
  QWidget& frame = *window;
  velm_qt::set_element(frame, "main-window", "Glimmary");

  velm_qt::WindowActionHandler handler = [&frame](const velm::Action& action) {
    if (action == lib::kMinimize) {
      frame.showMinimized();
      return true;
    }
    if (action == lib::kZoom) {
      zoom_window(frame);
      return true;
    }
    return edit_focused(action);
  };
  auto* layout = new QVBoxLayout(&frame);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new TitleBar(frame, app, handler));
  auto* body = new QWidget(&frame);
  velm_qt::set_element(*body, "main-body");
  layout->addWidget(body, 1);
  velm_qt::install_key_bindings(frame, app, handler);

  auto view = app.create<MainWindow>([&](velm::Context<MainWindow>& cx) {
    return MainWindow::make(std::move(inputs), std::move(window), cx);
  });
  // The global gets a copy of the handle, so this has to come before view is moved into the
  // result.
  app.set_global(MainWindowGlobal{view});
  frame.show();
  return OpenedMainWindow{std::move(handle), std::move(view)};
}

}  // namespace glimmary::ui::main_window
