#pragma once

// Actions, key bindings and application menus, as data.
//
// An action is a named value without fields ("glimmary::Quit"). Actions register themselves at
// process start, usually as inline constants in a header:
//
//   inline const velm::Action kQuit = velm::register_action("glimmary", "Quit", "Quit the
//   application.");
//
// App holds the application-level listeners (App::on_action), the key bindings (App::bind_keys)
// and the menus (App::set_menus); velm-qt turns them into shortcuts and menu bars.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

class Action;
// Registers "ns::name" once (a second registration of the same name stops the process) and
// returns the action.
Action register_action(std::string_view ns, std::string_view name, std::string_view documentation);

class Action {
 public:
  Action() = default;
  // "namespace::Name".
  const std::string& name() const { return name_; }
  friend bool operator==(const Action&, const Action&) = default;

 private:
  friend Action register_action(std::string_view, std::string_view, std::string_view);
  friend std::optional<Action> build_action(std::string_view, std::string_view);
  explicit Action(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

struct ActionInfo {
  std::string name;           // "glimmary::Quit"
  std::string documentation;  // "Quit the application."
};

// Every registered action, in registration order.
std::vector<ActionInfo> registered_actions();
// The action registered under the full name. Actions carry no data, so the JSON value that may
// accompany a name (in a keymap file, say) is ignored whatever it holds.
std::optional<Action> build_action(std::string_view full_name, std::string_view json = {});

// Modifier keys. `platform` is the platform modifier: "cmd" (also "win" or "super") in keystroke
// texts, the Super key on this platform.
struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool platform = false;
  bool function = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct KeystrokeError {
  std::string text;             // the keystroke that did not parse
  std::string display() const;  // "invalid keystroke: {}"
  friend bool operator==(const KeystrokeError&, const KeystrokeError&) = default;
};

// One key press in the keystroke syntax: modifiers joined to the key with "-", as "cmd-q",
// "cmd-,", "shift-alt-s" or "ctrl--". Modifier names: "ctrl"/"control", "alt"/"option", "shift",
// "cmd"/"win"/"super", "fn". Keys are lower case: a single character, or a named key ("escape",
// "enter", "tab", "space", "backspace", "delete", "up", "down", "left", "right", "home", "end",
// "pageup", "pagedown", "f1" … "f24").
struct Keystroke {
  Modifiers modifiers;
  std::string key;

  static std::expected<Keystroke, KeystrokeError> parse(std::string_view text);
  // The canonical text: modifiers in the order ctrl, alt, shift, cmd, fn ("cmd-q").
  std::string text() const;
  // For people, as this platform names the keys: "Super+Q", "Ctrl+Shift+Escape", "Super+,".
  std::string display() const;
  friend bool operator==(const Keystroke&, const Keystroke&) = default;
};

struct KeyBinding {
  Keystroke keystroke;
  Action action;
  std::string context;  // empty: applies in every window

  // Stops the process when the keystroke text is invalid: binding texts are fixed in the code.
  static KeyBinding make(std::string_view keystroke, Action action, std::string_view context = {});
};

// The standard editing role of an item; the platform may present such items in its own way.
enum class EditRole : std::uint8_t { None, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuItem {
  enum class Kind : std::uint8_t { Action, Separator };
  Kind kind = Kind::Separator;
  std::string label;
  Action action;
  EditRole role = EditRole::None;

  static MenuItem item(std::string label, Action action, EditRole role = EditRole::None) {
    return MenuItem{Kind::Action, std::move(label), std::move(action), role};
  }
  static MenuItem separator() { return MenuItem{}; }
};

struct Menu {
  std::string name;
  std::vector<MenuItem> items;
};

}  // namespace velm
