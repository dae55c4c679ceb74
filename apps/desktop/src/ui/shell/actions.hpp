#pragma once

// The program's named actions: the shell's key bindings and menus are built from them, and the
// main window carries them out. Header-only, so whatever binds or handles an action needs no
// more than velm.

#include <velm/actions.hpp>

namespace glimmary::ui::shell::actions {

// The program's own actions; they register when the program starts.
inline const velm::Action kAbout =
    velm::register_action("glimmary", "About", "Open the website's About page.");
inline const velm::Action kQuit =
    velm::register_action("glimmary", "Quit", "Quit the application.");
inline const velm::Action kOpenSettings = velm::register_action(
    "glimmary", "OpenSettings", "Switch the main window to the Settings tab.");
inline const velm::Action kMinimize =
    velm::register_action("glimmary", "Minimize", "Minimize the focused window.");
inline const velm::Action kZoom =
    velm::register_action("glimmary", "Zoom", "Zoom the focused window.");
inline const velm::Action kHide =
    velm::register_action("glimmary", "Hide", "Hide the application.");

// The text-input actions of the Edit menu; the focused text field carries them out.
inline const velm::Action kUndo =
    velm::register_action("text_input", "Undo", "Undo the last edit.");
inline const velm::Action kRedo =
    velm::register_action("text_input", "Redo", "Redo the last undone edit.");
inline const velm::Action kCut = velm::register_action("text_input", "Cut", "Cut the selection.");
inline const velm::Action kCopy =
    velm::register_action("text_input", "Copy", "Copy the selection.");
inline const velm::Action kPaste =
    velm::register_action("text_input", "Paste", "Paste the clipboard.");
inline const velm::Action kSelectAll =
    velm::register_action("text_input", "SelectAll", "Select all the text.");

}  // namespace glimmary::ui::shell::actions
