/*
 * Checks the path from a typed shortcut to its effect: text is parsed into a keystroke, a key
 * binding maps that to an action, and the application's handlers run for it. The same two
 * registered actions serve the lookup, binding and menu checks. The last test confirms that a
 * broken invariant ends the process with its message.
 */
#include "velm/actions.hpp"
#include "velm/app.hpp"
#include "velm/invariant.hpp"
#include "velm/testing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Registered during static initialisation, so both names can be looked up before any test body
// runs.
const velm::Action kTestQuit = velm::register_action("velmtest", "Quit", "Quit the test.");
const velm::Action kTestHide = velm::register_action("velmtest", "Hide", "Hide the test.");

TEST(Keystroke, ParsesTheKeystrokeSyntax) {
  struct Case {
    const char* text;
    velm::Modifiers modifiers;
    const char* key;
    const char* canonical;
    const char* display;
  };
  // Input spelling and canonical text differ where there are aliases or a free order: "win-h"
  // becomes "cmd-h", "option-escape" becomes "alt-escape" and "shift-alt-s" becomes "alt-shift-s".
  // In "ctrl--" the first dash separates and the second is the key.
  const std::vector<Case> cases = {
      {"cmd-q", {.platform = true}, "q", "cmd-q", "Super+Q"},
      {"cmd-,", {.platform = true}, ",", "cmd-,", "Super+,"},
      {"win-h", {.platform = true}, "h", "cmd-h", "Super+H"},
      {"shift-alt-s", {.alt = true, .shift = true}, "s", "alt-shift-s", "Alt+Shift+S"},
      {"ctrl--", {.control = true}, "-", "ctrl--", "Ctrl+-"},
      {"-", {}, "-", "-", "-"},
      {"option-escape", {.alt = true}, "escape", "alt-escape", "Alt+Escape"},
      {"ctrl-shift-f12",
       {.control = true, .shift = true},
       "f12",
       "ctrl-shift-f12",
       "Ctrl+Shift+F12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = velm::Keystroke::parse(c.text);
    // Has to be an ASSERT: the lines below dereference k, which holds an error when parsing
    // failed.
    ASSERT_TRUE(k) << k.error().display();
    EXPECT_EQ(k->modifiers, c.modifiers);
    EXPECT_EQ(k->key, c.key);
    EXPECT_EQ(k->text(), c.canonical);
    EXPECT_EQ(k->display(), c.display);
    // The canonical text must parse back to an equal keystroke, so it can stand in for the
    // original spelling.
    EXPECT_EQ(velm::Keystroke::parse(k->text()), k);
  }
}

TEST(Keystroke, RejectsWhatIsNotAKeystroke) {
  // Covers a missing key, an unknown modifier, an upper-case key, two keystrokes in one text,
  // function keys numbered 0 and 25, and a missing separator.
  for (const char* text :
       {"", "cmd-", "hyper-q", "cmd-Q", "cmd-q cmd-w", "cmd-f0", "f25", "cmdq"}) {
    SCOPED_TRACE(text);
    auto k = velm::Keystroke::parse(text);
    ASSERT_FALSE(k);
    // The error repeats the rejected text unchanged, so the empty input leaves just the prefix
    // with its trailing space.
    EXPECT_EQ(k.error().display(), std::string("invalid keystroke: ") + text);
  }
}

TEST(Actions, RegisteredActionsAreBuiltByNameWhateverTheJson) {
  for (const char* json : {"", "null", "{\"unknown\": 1}", "[1, 2]"}) {
    SCOPED_TRACE(json);
    // These actions carry no data, so empty, mismatched or non-object JSON still yields the same
    // action.
    EXPECT_EQ(velm::build_action("velmtest::Quit", json), kTestQuit);
  }
  EXPECT_FALSE(velm::build_action("velmtest::Missing"));
  EXPECT_EQ(kTestQuit.name(), "velmtest::Quit");
  EXPECT_NE(kTestQuit, kTestHide);
  auto all = velm::registered_actions();
  // Searched by name, because the registry may hold actions from elsewhere and its order is not
  // part of the check.
  auto it =
      std::find_if(all.begin(), all.end(), [](auto& a) { return a.name == "velmtest::Hide"; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->documentation, "Hide the test.");
}

TEST(Actions, KeyBindingsAndApplicationHandlersDispatch) {
  velm::TestApp t;
  std::vector<std::string> log;
  t.app.on_action(kTestQuit, [&](velm::App&) { log.push_back("quit 1"); });
  t.app.on_action(kTestQuit, [&](velm::App&) { log.push_back("quit 2"); });
  t.app.bind_keys({velm::KeyBinding::make("cmd-q", kTestQuit),
                   velm::KeyBinding::make("cmd-h", kTestHide),
                   velm::KeyBinding::make("escape", kTestHide, "Overlay")});
  auto cmd_q = *velm::Keystroke::parse("cmd-q");
  auto escape = *velm::Keystroke::parse("escape");
  auto action = t.app.action_for(cmd_q);
  ASSERT_TRUE(action);
  EXPECT_TRUE(t.app.dispatch_action(*action));
  // Both handlers ran, in the order they were added; the second does not replace the first.
  EXPECT_EQ(log, (std::vector<std::string>{"quit 1", "quit 2"}));
  EXPECT_FALSE(t.app.dispatch_action(kTestHide));  // no handler
  // The escape binding is tied to "Overlay", so it does not match when no context is given.
  EXPECT_FALSE(t.app.action_for(escape));
  EXPECT_EQ(t.app.action_for(escape, "Overlay"), kTestHide);
  EXPECT_EQ(t.app.action_for(cmd_q, "Overlay"), kTestQuit);  // no context: everywhere

  t.app.set_menus(
      {velm::Menu{"Glimmary",
                  {velm::MenuItem::item("Quit Glimmary", kTestQuit), velm::MenuItem::separator(),
                   velm::MenuItem::item("Copy", kTestHide, velm::EditRole::Copy)}}});
  ASSERT_EQ(t.app.menus().size(), 1u);
  EXPECT_EQ(t.app.menus()[0].items[1].kind, velm::MenuItem::Kind::Separator);
  EXPECT_EQ(t.app.menus()[0].items[2].role, velm::EditRole::Copy);
}

TEST(InvariantDeath, StopsTheProcessWithTheMessage) {
  // The threadsafe style starts the test binary afresh for the death check instead of just
  // forking, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A condition that holds must return normally; otherwise the test process itself would end here.
  velm::invariant(true, "never shown");
  EXPECT_DEATH(velm::invariant(false, "lookup identity space is inexhaustible"),
               "lookup identity space is inexhaustible");
}

}  // namespace
