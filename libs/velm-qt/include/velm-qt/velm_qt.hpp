#pragma once

// The Qt backend of velm: the application run, element identifiers, key bindings, menus and file
// dialogs. Only this library and the app's ui/ and platform/ modules see Qt.
//
//   int main(int argc, char** argv) {
//     return velm_qt::run(argc, argv, {"dev.corvane.glimmary", "Glimmary"},
//                         [](velm::App& app) { launch(app); });
//   }

#include "velm-qt/qt_dispatcher.hpp"
#include "velm-qt/qt_platform.hpp"
#include "velm/actions.hpp"
#include "velm/app.hpp"

#include <QKeySequence>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QMenuBar;

namespace velm_qt {

struct Identity {
  std::string id;    // "dev.corvane.glimmary": the desktop file name and organisation domain
  std::string name;  // "Glimmary"
};

// Creates the QApplication, the Qt dispatcher and platform and the App, calls `on_start(app)`
// before the event loop starts, runs the loop until App::quit, and answers the loop's exit code.
// Closing the last window does not end the loop by itself: the application decides (App::quit).
int run(int& argc, char** argv, const Identity& identity,
        std::move_only_function<void(velm::App&)> on_start);

// Element identifiers: the id is the widget's objectName, the label its accessible name.
void set_element(QWidget& widget, std::string_view id, std::string_view label = {});
// The widget with that id: `root` itself or a descendant; null when there is none.
template <class W = QWidget>
W* find_element(QWidget& root, std::string_view id) {
  const QString name = QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
  if (root.objectName() == name) {
    if (auto* self = qobject_cast<W*>(&root)) return self;
  }
  return root.findChild<W*>(name);
}

// Every element (a widget with an id) under `root` that shows with it, `root` included, in tree
// order: one line each, with the id, the accessible name and the shown text quoted as JSON strings.
std::string describe_elements(QWidget& root);

// For tests that drive the whole program from outside: when the environment variable
// GLIMMARY_VELM_ELEMENT_DUMP names a folder, writes describe_elements(root) to
// "<folder>/<name>.txt" (replaced whole, by rename); does nothing otherwise.
void dump_elements_if_requested(QWidget& root, std::string_view name);

// The Qt form of a keystroke; the platform modifier is Meta (the Super key).
QKeySequence key_sequence(const velm::Keystroke& keystroke);

// Handles an action dispatched in one window before the application-level handlers; true when
// it was handled there.
using WindowActionHandler = std::function<bool(const velm::Action&)>;

// Makes the App's key bindings (those without a context, or with `context`) work in `window`:
// each dispatches its action to `handler`, then to App::dispatch_action.
void install_key_bindings(QWidget& window, velm::App& app, WindowActionHandler handler = {},
                          std::string_view context = {});

// Fills `bar` from App::menus(); items dispatch like key bindings.
void populate_menu_bar(QMenuBar& bar, velm::App& app, WindowActionHandler handler = {});

// File dialogs. They open window-modal without a nested event loop (so no velm job runs inside an
// update) and report the chosen path, or nothing when cancelled, through `done` on the main thread.
struct FileDialog {
  enum class Mode { OpenFile, SaveFile, OpenFolder };
  Mode mode = Mode::OpenFile;
  std::string title;
  std::string name_filter;  // "Decks (*.apkg)"; empty: all files
  std::string directory;
  std::string default_suffix;  // "apkg", for SaveFile
};
void show_file_dialog(QWidget* parent, const FileDialog& dialog,
                      std::move_only_function<void(std::optional<std::string>)> done);

}  // namespace velm_qt
