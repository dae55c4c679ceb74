#pragma once

// The popup as assistive technologies read it, over AT-SPI through ATK and its bridge (no
// toolkit). A thread of its own runs the bridge's main loop and owns the accessible objects,
// rebuilt from a plain description of the popup whenever what it shows changes. Pressing a
// button there sends a client message to the popup window, which the native thread turns into
// the button's action, as a click would be.

#include "platform/windows_lookup/elements.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::platform::windows_lookup::accessibility {

// The client message type of a press; data32[0] is the button's index in the description.
inline constexpr std::string_view kPressMessage = "_GLIMMARY_ACCESSIBLE_PRESS";

struct Node {
  enum class Role : std::uint8_t { Panel, Text, Button };
  Role role = Role::Panel;
  std::string name;
  std::string text;         // Text: its characters
  std::uint32_t index = 0;  // Button: its place among the description's buttons
  std::vector<Node> children;
  friend bool operator==(const Node&, const Node&) = default;
};

// The body "Glimmary lookup" holding "Lookup results": the status or the article, each line of
// text its own text (the headword, each sense, each example), the AI block "AI Context" and each
// dictionary's section (named by its title) as panels, the buttons by their labels. `actions`
// receives the buttons' actions in their index order.
Node describe(const elements::Element& root, std::vector<LookupOverlayAction>& actions);

class Bridge {
 public:
  // Joins the accessibility bus when one is announced on the display (or in the environment);
  // nothing otherwise, or when the bridge cannot start.
  static std::unique_ptr<Bridge> start();
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // What the popup `window` shows now, in place of what was shown.
  void show(std::uint32_t window, Node tree);
  void hide();

  struct State;

 private:
  explicit Bridge(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace glimmary::platform::windows_lookup::accessibility
