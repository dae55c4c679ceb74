#pragma once

// What the popup shows of one presentation, as a retained element tree: a loading panel
// (spinner and status text), or the article: the AI Context block followed by one section per
// dictionary (divider, article text, optional More button, title), plus at most one action
// button. Each dictionary keeps its elements between updates, keyed by its id, and its panel is
// moved, not rebuilt, when the order changes.

#include "lookup/presentation.hpp"
#include "platform/windows_lookup/elements.hpp"
#include "platform/windows_lookup/inbox.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace glimmary::platform::windows_lookup::content {

using elements::Handle;
using elements::RunStyle;
using elements::TextRun;

inline constexpr std::string_view kAiCaption = "AI Context";
inline constexpr std::string_view kSignInHint = "Sign in to see the meaning in context.";
inline constexpr std::string_view kNoEntry = "No entry found";

// The label and the sent action of a presentation action ("Cancel", "Close", "Ask AI about
// screen", "Sign in", "Retry").
struct ActionSpec {
  std::string label;
  LookupOverlayAction action;
};
ActionSpec action_spec(lookup::presentation::PresentationAction action);

// Where the action button lives: 0 the loading panel (centred), 1 the AI body panel, 2 the
// article panel.
enum class Placement : std::uint8_t { Loading = 0, AiBody = 1, Article = 2 };

// The runs of the AI Context text.
std::vector<TextRun> ai_runs(const lookup::presentation::LookupPresentation& presentation);
// The runs of one dictionary's article text.
std::vector<TextRun> section_runs(const lookup::presentation::DictionarySectionView& section,
                                  bool show_headword);
// Sections with an article first, then those without, each group in presentation order.
std::vector<const lookup::presentation::DictionarySectionView*> display_order(
    const std::vector<lookup::presentation::DictionarySectionView>& sections);

// The grey bars that stand for the parts of a streaming AI answer not yet arrived, and whether
// their pulse runs.
struct LoadingSkeleton {
  Handle root, translation, explanation;
  bool translation_missing = false;
  bool explanation_missing = false;
  bool pulse_running = false;
};

struct SectionView {
  Handle panel, divider, body, more, caption;
  std::optional<lookup::presentation::DictionarySectionView> applied;
  bool show_headword = false;
  bool divider_visible = false;
};

class NativeLookupContent {
 public:
  NativeLookupContent();

  // Shows `presentation`: the first call builds, later ones change only what differs from the
  // presentation applied last. While the reader is engaged with an AI answer on screen, a changed
  // AI text is held back (pending) instead of moving under the reader.
  void build_article(const lookup::presentation::LookupPresentation& presentation);
  // The reader is scrolled down (offset above 1) or holds a selection in the focused text block.
  bool is_engaged() const;
  // Writes held-back AI text, re-syncs the skeleton and re-applies the action; whether there was
  // any.
  bool settle_pending();
  bool has_pending_ai() const { return pending_ai_.has_value(); }
  const std::optional<lookup::presentation::LookupPresentation>& applied() const {
    return applied_;
  }
  LoadingSkeleton& skeleton() { return skeleton_; }
  // The scroll viewer's offset, in logical units.
  double scroll_offset = 0;

  // The scroll viewer's content.
  const Handle& root() const { return inner_grid_; }
  elements::Element& element(std::string_view name) const;
  const std::unordered_map<std::string, SectionView>& sections() const { return sections_; }
  // The one action button: removed when the action or its place changes, then made anew in the
  // placement's panel; none for no action.
  // `instead` is shown in place of the action's own button (the sign-in it started waits or
  // failed); its label tells it apart.
  void set_action(std::optional<lookup::presentation::PresentationAction> action,
                  Placement placement, std::optional<ActionSpec> instead = std::nullopt);
  const Handle& action() const { return action_button_; }
  bool status_shown() const { return status_shown_; }

  // The text blocks a copy takes a selection from, in the copy's order: only the status text
  // while a status is shown; else the AI text, then each section's body and caption.
  std::vector<Handle> copy_candidates() const;
  // The selected text with the highest sequence number (the earlier candidate on a tie).
  std::optional<std::string> latest_selection() const;
  bool any_selection() const;
  // Clears every selection but `keep`'s; whether anything changed.
  bool clear_selections(const Handle& keep = nullptr);
  std::uint64_t& selection_counter() { return selection_counter_; }
  // The text block pressed last: the popup's own focus (the window system's never comes here).
  Handle focused;

 private:
  void update_sections(const std::vector<lookup::presentation::DictionarySectionView>& sections,
                       bool has_ai);
  void build_entries(SectionView& view, const lookup::presentation::DictionarySectionView& section,
                     bool show_headword, bool divider_visible);
  Handle& panel_of(Placement placement);
  void write_ai(std::vector<TextRun> runs);
  void sync_skeleton(const lookup::presentation::AiSectionView& ai, bool restart);

  Handle inner_grid_, article_panel_, ai_panel_, ai_body_panel_, ai_text_, ai_caption_;
  LoadingSkeleton skeleton_;
  Handle sections_panel_, loading_panel_, spinner_, status_text_;
  Handle action_button_;
  std::optional<lookup::presentation::PresentationAction> action_;
  Placement action_placement_ = Placement::Loading;
  std::optional<std::string> action_label_;
  std::unordered_map<std::string, SectionView> sections_;
  bool status_shown_ = false;
  std::uint64_t selection_counter_ = 0;
  std::optional<std::vector<TextRun>> pending_ai_;
  std::optional<lookup::presentation::LookupPresentation> applied_;
};

// Where a presentation's action button goes: the loading panel while a status is shown, else the
// article panel when there is no AI block, else the AI body panel.
Placement placement_of(const lookup::presentation::LookupPresentation& presentation);

// A text block (wrapping, selectable) in the popup's primary colour.
Handle text_block(std::string name);
// A button whose label is the Body-styled `label`.
Handle action_button(std::string name, std::string label, LookupOverlayAction action, bool subtle);

// One line per shown run, `"native-lookup-<style>" "" "<text>"`, then the buttons: what tests
// that drive the whole program read of the popup.
std::string describe(const elements::Element& root);
// Writes describe() to native-lookup.txt in $GLIMMARY_VELM_ELEMENT_DUMP when it is set.
void dump_if_requested(const elements::Element& root);

}  // namespace glimmary::platform::windows_lookup::content
