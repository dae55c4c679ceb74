/*
 * Keeps a process-wide list of action names and converts keystrokes between text and their parsed
 * form. Registration adds a checked, unique name under a mutex, and build_action later finds an
 * action by that exact name. Keystroke::parse peels modifiers off the key, text writes them back
 * in one fixed order that parse accepts again, and display formats the same parts for people.
 * KeyBinding::make joins a parsed keystroke to an action and a context.
 */
#include "velm/actions.hpp"

#include "velm/invariant.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace velm {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<ActionInfo> actions;
};

Registry& registry() {
  static Registry r;  // built on first use, so static initializers may register in any order
  return r;
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

constexpr std::array<std::string_view, 12> kNamedKeys = {"escape",    "enter",  "tab",  "space",
                                                         "backspace", "delete", "up",   "down",
                                                         "left",      "right",  "home", "end"};

// Accepts one printable character, a named key or f1 to f24. Uppercase letters are refused, so a
// capital is written "shift-a", not "A". The check on key[1] rejects leading zeros: "f5" passes,
// "f05" does not. A lone "f" is the letter, handled by the one-character case.
bool valid_key(std::string_view key) {
  if (key.size() == 1) {
    // The character functions are undefined for negative char values, hence the cast.
    unsigned char c = static_cast<unsigned char>(key[0]);
    return std::isprint(c) && c != ' ' && !std::isupper(c);
  }
  if (key == "pageup" || key == "pagedown") return true;
  if (std::find(kNamedKeys.begin(), kNamedKeys.end(), key) != kNamedKeys.end()) return true;
  if (key.size() >= 2 && key[0] == 'f' &&
      std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = std::stoi(std::string(key.substr(1)));
    return n >= 1 && n <= 24 && key[1] != '0';
  }
  return false;
}

// Each assignment doubles as the return value, so true means the name was known. Aliases set the
// same flag, and repeating a modifier has no further effect.
bool set_modifier(Modifiers& m, std::string_view name) {
  if (name == "ctrl" || name == "control") return m.control = true;
  if (name == "alt" || name == "option") return m.alt = true;
  if (name == "shift") return m.shift = true;
  if (name == "cmd" || name == "win" || name == "super") return m.platform = true;
  if (name == "fn") return m.function = true;
  return false;
}

std::string display_key(const std::string& key) {
  if (key.size() == 1) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
  }
  if (key == "pageup") return "PageUp";
  if (key == "pagedown") return "PageDown";
  if (key[0] == 'f' && key.size() > 1 && std::isdigit(static_cast<unsigned char>(key[1]))) {
    return "F" + key.substr(1);
  }
  std::string s = key;
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Action register_action(std::string_view ns, std::string_view name, std::string_view documentation) {
  invariant(valid_identifier(ns) && valid_identifier(name), "an action name must be ns::Name");
  std::string full = fmt::format("{}::{}", ns, name);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  bool taken = std::any_of(r.actions.begin(), r.actions.end(),
                           [&](const ActionInfo& a) { return a.name == full; });
  // Checked under the same lock as the insertion, so two threads cannot both register one name.
  invariant(!taken, "an action was registered twice");
  r.actions.push_back(ActionInfo{full, std::string(documentation)});
  return Action(std::move(full));
}

std::vector<ActionInfo> registered_actions() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Copied while the lock is held, so the caller can walk the list while others register.
  return r.actions;
}

std::optional<Action> build_action(std::string_view full_name, std::string_view json) {
  (void)json;  // actions carry no data
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& a : r.actions) {
    if (a.name == full_name) return Action(a.name);
  }
  return std::nullopt;
}

std::string KeystrokeError::display() const {
  return fmt::format("invalid keystroke: {}", text);
}

std::expected<Keystroke, KeystrokeError> Keystroke::parse(std::string_view text) {
  Keystroke k;
  std::string_view rest = text;
  // A '-' joins a modifier to what follows, unless it is the last character (the key "-").
  for (;;) {
    auto dash = rest.find('-');
    // "ctrl--" first yields ctrl and leaves "-", where the dash at index 0 ends the loop and
    // becomes the key. "a-" also stops here, then fails valid_key.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) break;
    if (!set_modifier(k.modifiers, rest.substr(0, dash))) {
      return std::unexpected(KeystrokeError{std::string(text)});
    }
    rest = rest.substr(dash + 1);
  }
  if (!valid_key(rest)) return std::unexpected(KeystrokeError{std::string(text)});
  k.key = std::string(rest);
  return k;
}

// The order is fixed whatever was parsed: "shift-control-a" comes back as "ctrl-shift-a".
std::string Keystroke::text() const {
  std::string s;
  if (modifiers.control) s += "ctrl-";
  if (modifiers.alt) s += "alt-";
  if (modifiers.shift) s += "shift-";
  if (modifiers.platform) s += "cmd-";
  if (modifiers.function) s += "fn-";
  return s + key;
}

std::string Keystroke::display() const {
  std::string s;
  if (modifiers.control) s += "Ctrl+";
  if (modifiers.alt) s += "Alt+";
  if (modifiers.shift) s += "Shift+";
  if (modifiers.platform) s += "Super+";
  if (modifiers.function) s += "Fn+";
  return s + display_key(key);
}

// For bindings written in code: text that does not parse stops the process instead of returning an
// error.
KeyBinding KeyBinding::make(std::string_view keystroke, Action action, std::string_view context) {
  auto parsed = Keystroke::parse(keystroke);
  invariant(parsed.has_value(), "a built-in key binding does not parse");
  return KeyBinding{std::move(*parsed), std::move(action), std::string(context)};
}

}  // namespace velm
