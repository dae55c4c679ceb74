/*
 * Connects a velm::App to Qt Widgets: it runs the event loop around the app, turns the app's key
 * bindings and menus into shortcuts and menu entries, lists named widgets as text, and opens file
 * dialogs without blocking. Shortcuts and menu entries end in the same dispatch step, where the
 * window's handler is asked before the app. The callbacks hold the app by reference, so it must be
 * alive whenever one of them fires.
 */
#include "velm-qt/velm_qt.hpp"

#include <gm-json/writer.hpp>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTextEdit>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace velm_qt {

namespace {

QString qstr(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Named keys go through the table, "f5" becomes "F5", and any other key is upper-cased, so "a"
// becomes "A". The size test keeps the letter "f" itself out of the function-key branch.
QString key_name(const std::string& key) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"escape", "Esc"},          {"enter", "Return"},   {"tab", "Tab"},   {"space", "Space"},
      {"backspace", "Backspace"}, {"delete", "Del"},     {"up", "Up"},     {"down", "Down"},
      {"left", "Left"},           {"right", "Right"},    {"home", "Home"}, {"end", "End"},
      {"pageup", "PgUp"},         {"pagedown", "PgDown"}};
  for (const auto& [velm_name, qt_name] : kNames) {
    if (key == velm_name) return QString::fromLatin1(qt_name);
  }
  if (key.size() > 1 && key[0] == 'f') return QStringLiteral("F") + qstr(key).mid(1);
  return qstr(key).toUpper();
}

// A handler that returns true consumes the action; without a handler, or when it returns false,
// the app gets it.
void dispatch(velm::App& app, const WindowActionHandler& handler, const velm::Action& action) {
  if (handler && handler(action)) return;
  app.dispatch_action(action);
}

}  // namespace

// Blocks until the event loop ends. QApplication keeps referring to argc and argv, so both must
// stay valid for the whole call. on_start runs once, before the loop, and must not be empty.
int run(int& argc, char** argv, const Identity& identity,
        std::move_only_function<void(velm::App&)> on_start) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(qstr(identity.name));
  QApplication::setApplicationDisplayName(qstr(identity.name));
  QApplication::setOrganizationDomain(qstr(identity.id));
  QGuiApplication::setDesktopFileName(qstr(identity.id));
  // Closing the last window does not end the loop; something has to quit the application
  // explicitly.
  QApplication::setQuitOnLastWindowClosed(false);
  int code = 0;
  {
    auto dispatcher = std::make_shared<QtDispatcher>();
    velm::App app(dispatcher, std::make_unique<QtPlatform>());
    on_start(app);
    code = QApplication::exec();
  }  // the App and its workers end before the QApplication
  return code;
}

// The object name is what puts a widget into the listing of describe_elements. An empty label
// leaves the present accessible name alone.
void set_element(QWidget& widget, std::string_view id, std::string_view label) {
  widget.setObjectName(qstr(id));
  if (!label.empty()) widget.setAccessibleName(qstr(label));
}

namespace {

QString shown_text(const QWidget& widget) {
  if (auto* label = qobject_cast<const QLabel*>(&widget)) return label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(&widget)) return button->text();
  if (auto* line = qobject_cast<const QLineEdit*>(&widget)) return line->text();
  if (auto* edit = qobject_cast<const QTextEdit*>(&widget)) return edit->toPlainText();
  if (auto* plain = qobject_cast<const QPlainTextEdit*>(&widget)) return plain->toPlainText();
  return {};
}

// Writes a line of name, accessible name and text for each named widget, parent before children.
// An unnamed widget gets no line but its children are still visited; a hidden one is skipped with
// everything below it.
void describe_into(const QWidget& root, const QWidget& widget, std::string& out) {
  // Measured against the root, so a window described before it is first shown lists what it
  // will show.
  if (&widget != &root && !widget.isVisibleTo(&root)) return;
  if (!widget.objectName().isEmpty()) {
    out += gm_json::quote(widget.objectName().toStdString());
    out += ' ';
    out += gm_json::quote(widget.accessibleName().toStdString());
    out += ' ';
    out += gm_json::quote(shown_text(widget).toStdString());
    out += '\n';
  }
  for (QObject* child : widget.children()) {
    // Dialogs and popups can be children of a widget too; being windows of their own, they are
    // left out.
    if (auto* child_widget = qobject_cast<QWidget*>(child);
        child_widget && !child_widget->isWindow()) {
      describe_into(root, *child_widget, out);
    }
  }
}

}  // namespace

std::string describe_elements(QWidget& root) {
  std::string out;
  describe_into(root, root, out);
  return out;
}

// Does nothing unless the environment variable names a folder. The name "main" is written as
// main.txt.tmp and then renamed to main.txt, so a reader waiting for main.txt does not meet a
// half-written file.
void dump_elements_if_requested(QWidget& root, std::string_view name) {
  const char* folder = std::getenv("GLIMMARY_VELM_ELEMENT_DUMP");
  if (folder == nullptr || *folder == '\0') return;
  const std::filesystem::path target = std::filesystem::path(folder) / (std::string(name) + ".txt");
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return;
    file << describe_elements(root);
    if (!file) return;
  }
  // The scope above has closed the stream, so the text is written out before the rename. The
  // error_code overload keeps a failed rename from throwing.
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
}

// Builds Qt's portable text form, which does not depend on the user's language: control, shift and
// "f5" give "Ctrl+Shift+F5".
QKeySequence key_sequence(const velm::Keystroke& keystroke) {
  QString text;
  if (keystroke.modifiers.control) text += QStringLiteral("Ctrl+");
  if (keystroke.modifiers.alt) text += QStringLiteral("Alt+");
  if (keystroke.modifiers.shift) text += QStringLiteral("Shift+");
  if (keystroke.modifiers.platform) text += QStringLiteral("Meta+");
  text += key_name(keystroke.key);
  return QKeySequence::fromString(text, QKeySequence::PortableText);
}

// Installs the bindings without a context and those of the given context. They are read once, so
// bindings added to the app later need another call.
void install_key_bindings(QWidget& window, velm::App& app, WindowActionHandler handler,
                          std::string_view context) {
  for (const auto& binding : app.key_bindings()) {
    if (!binding.context.empty() && binding.context != context) continue;
    auto* shortcut = new QShortcut(key_sequence(binding.keystroke), &window);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, &window,
                     [&app, handler, action = binding.action] { dispatch(app, handler, action); });
  }
}

void populate_menu_bar(QMenuBar& bar, velm::App& app, WindowActionHandler handler) {
  for (const auto& menu : app.menus()) {
    QMenu* qmenu = bar.addMenu(qstr(menu.name));
    for (const auto& item : menu.items) {
      if (item.kind == velm::MenuItem::Kind::Separator) {
        qmenu->addSeparator();
        continue;
      }
      QAction* action = qmenu->addAction(qstr(item.label));
      QObject::connect(action, &QAction::triggered, &bar,
                       [&app, handler, a = item.action] { dispatch(app, handler, a); });
    }
  }
}

// Returns before the user has chosen. The result reaches `done` later: the path, or nullopt when
// the dialog is rejected.
void show_file_dialog(QWidget* parent, const FileDialog& options,
                      std::move_only_function<void(std::optional<std::string>)> done) {
  auto* dialog = new QFileDialog(parent, qstr(options.title), qstr(options.directory),
                                 qstr(options.name_filter));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Window modality blocks the parent's window; without a parent there is none to block, so the
  // dialog blocks the whole application.
  dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  switch (options.mode) {
    case FileDialog::Mode::OpenFile:
      dialog->setAcceptMode(QFileDialog::AcceptOpen);
      dialog->setFileMode(QFileDialog::ExistingFile);
      break;
    case FileDialog::Mode::SaveFile:
      dialog->setAcceptMode(QFileDialog::AcceptSave);
      dialog->setFileMode(QFileDialog::AnyFile);
      dialog->setDefaultSuffix(qstr(options.default_suffix));
      break;
    case FileDialog::Mode::OpenFolder:
      dialog->setAcceptMode(QFileDialog::AcceptOpen);
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly);
      break;
  }
  // Qt's connections copy their functors; share the one-shot callback.
  auto callback =
      std::make_shared<std::move_only_function<void(std::optional<std::string>)>>(std::move(done));
  auto finish = [callback](std::optional<std::string> path) {
    // The shared callback is emptied before it runs, so `done` is called at most once, even if a
    // further signal arrives during the call.
    if (*callback) std::exchange(*callback, nullptr)(std::move(path));
  };
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                   [finish](const QString& path) { finish(path.toStdString()); });
  QObject::connect(dialog, &QDialog::rejected, dialog, [finish] { finish(std::nullopt); });
  dialog->open();
}

}  // namespace velm_qt
