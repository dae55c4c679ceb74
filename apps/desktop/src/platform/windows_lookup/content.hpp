#pragma once

// What the popup draws of one presentation, as plain styled runs: the status (loading panel), or
// the AI Context block followed by one block per dictionary (title, headword, senses), and at
// most one action button. Pure; the window system lays the runs out and draws them.

#include "lookup/presentation.hpp"
#include "platform/windows_lookup/inbox.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::platform::windows_lookup::content {

enum class RunStyle : std::uint8_t { Body, Secondary, Translation, Headword, Title, Caption };

struct TextRun {
  std::string text;
  RunStyle style = RunStyle::Body;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

// One block of text; a gap of `space_before` logical units separates it from the previous one.
struct Paragraph {
  std::vector<TextRun> runs;
  double space_before = 0;
  friend bool operator==(const Paragraph&, const Paragraph&) = default;
};

struct ActionButton {
  std::string label;
  LookupOverlayAction action;
  bool centred = false;
};

struct PopupContent {
  bool status = false;  // the loading panel: paragraphs are centred
  bool spinner = false;
  std::vector<Paragraph> paragraphs;
  // Grey placeholder bars while a streamed answer lacks its translation or explanation.
  bool skeleton_translation = false;
  bool skeleton_explanation = false;
  std::optional<ActionButton> action;
};

inline constexpr std::string_view kAiCaption = "AI Context";
inline constexpr std::string_view kSignInHint = "Sign in to see the meaning in context.";
inline constexpr double kMarginX = 20;
inline constexpr double kMarginY = 16;

// The label and the sent action of a presentation action ("Cancel", "Close", "Ask AI about
// screen", "Sign in", "Retry").
ActionButton action_button(lookup::presentation::PresentationAction action);

// The runs of the AI Context text.
std::vector<TextRun> ai_runs(const lookup::presentation::LookupPresentation& presentation);

PopupContent build_content(const lookup::presentation::LookupPresentation& presentation);

// One line per run, `"native-lookup-<style>" "" "<text>"`, then the action button: what tests
// that drive the whole program read of the popup.
std::string describe(const PopupContent& content);
// Writes describe() to native-lookup.txt in $GLIMMARY_VELM_ELEMENT_DUMP when it is set.
void dump_if_requested(const PopupContent& content);

}  // namespace glimmary::platform::windows_lookup::content
