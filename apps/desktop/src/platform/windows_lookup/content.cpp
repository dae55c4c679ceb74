/*
 * Turns a lookup presentation into a retained tree of elements and keeps that tree in step with
 * later presentations. build_article() compares the new presentation with applied_, then lets
 * set_action(), write_ai(), sync_skeleton() and update_sections() touch only what differs; the run
 * builders above the class are pure functions of the presentation. AI text that arrives while the
 * reader is engaged waits in pending_ai_ until settle_pending() writes it. Selection queries,
 * copying and the text dump read the same tree, so an element's name and its place among its
 * siblings matter beyond layout.
 */
#include "platform/windows_lookup/content.hpp"

#include "lookup/snapshot.hpp"

#include <gm-json/writer.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <variant>

namespace glimmary::platform::windows_lookup::content {

namespace {

using elements::Align;
using elements::Element;
using elements::Kind;
using elements::make;
using lookup::presentation::AiCard;
using lookup::presentation::AiMessage;
using lookup::presentation::AiNone;
using lookup::presentation::DictionarySectionView;
using lookup::presentation::LookupPresentation;
using lookup::presentation::PresentationAction;
using lookup::presentation::PrimaryAction;
using lookup::presentation::SectionExpansion;

// The leading space is part of the constant because the cursor is appended straight to the
// answer's text.
constexpr std::string_view kStreamingCursor = " \u258C";
constexpr std::string_view kDot = " \u00B7 ";

// The separator goes only between parts: "a" and "b" with kDot give "a · b", one part stays as it
// is, and no parts give an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

Handle stack(std::string name, double spacing) {
  Handle e = make(Kind::Stack, std::move(name));
  e->spacing = spacing;
  return e;
}

// Without a width the bar keeps the alignment make() gave it; only a bar of fixed width is pinned
// to the left.
Handle bar(std::string name, std::optional<double> width, double height) {
  Handle e = make(Kind::Bar, std::move(name));
  e->width = width;
  e->height = height;
  e->corner_radius = 3;
  if (width) e->align = Align::Left;
  return e;
}

// Reduces the primary action to the kind of button it needs. Old and new presentations are
// compared through this value, and an empty result means no button at all.
std::optional<PresentationAction> action_of(const LookupPresentation& p) {
  if (!p.primary_action) return std::nullopt;
  return lookup::presentation::presentation_action(*p.primary_action);
}

// The sign-in button while the sign-in it started waits (its cancel) or failed (a new attempt).
std::optional<ActionSpec> sign_in_spec(const LookupPresentation& p) {
  using A = LookupOverlayAction;
  // An empty result lets set_action() fall back to the action's own label. A filled one counts
  // only while the presentation also has a primary action, since set_action() drops it otherwise.
  if (!p.sign_in) return std::nullopt;
  if (p.sign_in->waiting) return ActionSpec{"Cancel", A{A::CancelSignIn{}}};
  return ActionSpec{"Try Again", A{A::SignIn{}}};
}

// These ids are what describe() prints for each run, so renaming one changes the dump's format.
// The return after the switch covers a value outside the enumerators.
std::string_view style_id(RunStyle style) {
  switch (style) {
    case RunStyle::Headword:
      return "native-lookup-headword";
    case RunStyle::Translation:
      return "native-lookup-translation";
    case RunStyle::Gloss:
      return "native-lookup-gloss";
    case RunStyle::Label:
      return "native-lookup-label";
    case RunStyle::Body:
      return "native-lookup-text";
    case RunStyle::Example:
      return "native-lookup-example";
    case RunStyle::Secondary:
      return "native-lookup-secondary";
    case RunStyle::Caption:
      return "native-lookup-caption";
  }
  return "native-lookup-text";
}

}  // namespace

// Cancel and Close send the same Close action and differ only in label. Cancelling a sign-in that
// is under way is a different action, which sign_in_spec() supplies.
ActionSpec action_spec(PresentationAction action) {
  using A = LookupOverlayAction;
  switch (action) {
    case PresentationAction::Cancel:
      return {"Cancel", A{A::Close{}}};
    case PresentationAction::Close:
      return {"Close", A{A::Close{}}};
    case PresentationAction::AskAi:
      return {"Ask AI about screen", A{A::RequestAi{}}};
    case PresentationAction::SignIn:
      return {"Sign in", A{A::SignIn{}}};
    case PresentationAction::Retry:
      return {"Retry", A{A::Retry{}}};
  }
  return {"Close", A{A::Close{}}};
}

// Handles a message, an answer card or no AI block, in that order. No block gives no runs, which
// write_ai() takes as the sign to hide the text element.
std::vector<TextRun> ai_runs(const LookupPresentation& presentation) {
  std::vector<TextRun> runs;
  if (const auto* message = std::get_if<AiMessage>(&presentation.ai)) {
    const bool sign_in = action_of(presentation) == PresentationAction::SignIn;
    // A sign-in attempt replaces the message entirely, whatever the primary action is; the failure
    // text is read only once the attempt no longer waits.
    if (const auto& attempt = presentation.sign_in) {
      runs.push_back({attempt->waiting ? "Opening sign-in..." : "Sign-in failed", RunStyle::Body});
      elements::append_line(
          runs, {attempt->waiting ? "Finish signing in from your browser." : attempt->failure,
                 RunStyle::Secondary});
      return runs;
    }
    // When the button offers sign-in, the fixed hint stands in for the message's own text. The
    // runs thus depend on the action too, which is why build_article() compares actions as well as
    // AI views.
    runs.push_back({sign_in ? std::string(kSignInHint) : message->text, RunStyle::Body});
    return runs;
  }
  const auto* answer = std::get_if<AiCard>(&presentation.ai);
  if (answer == nullptr) return runs;
  // Trimming serves only the test: a headword of nothing but white space adds no line, any other
  // is shown untrimmed.
  if (!lookup::snapshot::trim_unicode(answer->headword).empty()) {
    elements::append_line(runs, {answer->headword, RunStyle::Secondary});
  }
  // While streaming, the last present piece carries the cursor and alternatives wait.
  const bool cursor_on_translation = answer->streaming && !answer->explanation;
  // With translation "dog" and no explanation yet, a streaming answer reads "dog ▌"; once the
  // explanation arrives, the cursor moves to its end. With neither present no cursor is shown, and
  // the skeleton bars stand in.
  if (answer->translation) {
    elements::append_line(
        runs, {*answer->translation +
                   (cursor_on_translation ? std::string(kStreamingCursor) : std::string()),
               RunStyle::Translation});
  }
  if (!answer->streaming && answer->also) {
    elements::append_line(runs, {*answer->also, RunStyle::Secondary});
  }
  if (answer->explanation) {
    elements::append_line(
        runs,
        {*answer->explanation + (answer->streaming ? std::string(kStreamingCursor) : std::string()),
         RunStyle::Body});
  }
  return runs;
}

// Builds the text as one flat list of runs, with line breaks as runs of their own, so a whole
// article is a single selectable block. Expansion decides how many senses, meanings and examples
// go in.
std::vector<TextRun> section_runs(const DictionarySectionView& section, bool show_headword) {
  std::vector<TextRun> runs;
  // A section without an article still yields one run, so its body is never left without runs.
  if (!section.article) {
    runs.push_back({section.message ? *section.message : std::string(kNoEntry), RunStyle::Body});
    return runs;
  }
  const auto& article = *section.article;
  const bool expanded = section.expansion == SectionExpansion::Expanded;
  if (show_headword) runs.push_back({article.headword, RunStyle::Headword});
  if (!article.pronunciations.empty()) {
    // The pronunciations continue the headword's line.
    runs.push_back(
        {(show_headword ? "  " : "") + joined(article.pronunciations, kDot), RunStyle::Secondary});
  }
  // Collects pointers rather than copies; they point into `section`, which outlives this call.
  std::vector<const lookup::presentation::SenseView*> senses;
  for (const auto& sense : article.senses) senses.push_back(&sense);
  if (expanded) {
    for (const auto& sense : article.more_senses) senses.push_back(&sense);
  }
  // Counted after the extra senses are added: an article with one sense shows no number while
  // collapsed, but gets "1. " and "2. " if expanding reveals a second.
  const bool numbered = senses.size() > 1;
  int number = 0;
  for (const auto* sense : senses) {
    ++number;
    // Skipped for a sense that opens the text, which happens when there is neither headword nor
    // pronunciation; otherwise the block would begin with an empty line.
    if (!runs.empty()) runs.push_back({"\n", RunStyle::Body});
    if (numbered) runs.push_back({fmt::format("{}. ", number), RunStyle::Label});
    if (sense->part_of_speech) runs.push_back({*sense->part_of_speech + "  ", RunStyle::Label});
    if (sense->gloss) runs.push_back({*sense->gloss + "  ", RunStyle::Secondary});
    // A copy, because the extra meanings are appended to it and the presentation must stay
    // unchanged.
    std::vector<std::string> glosses = sense->meanings;
    if (expanded)
      glosses.insert(glosses.end(), sense->extra_meanings.begin(), sense->extra_meanings.end());
    runs.push_back({joined(glosses, kDot), RunStyle::Gloss});
    std::size_t shown = 0;
    for (const auto& [example, translation] : sense->examples) {
      // Collapsed, each sense shows at most its first example with its translation: of three
      // examples one appears, and all three once expanded.
      if (!expanded && shown == 1) break;
      ++shown;
      elements::append_line(runs, {example, RunStyle::Example});
      if (translation) elements::append_line(runs, {*translation, RunStyle::Secondary});
    }
  }
  return runs;
}

// Two passes keep the order within each group: A without an article, then B and C with one, come
// out as B, C, A. The pointers refer to the caller's vector and hold only while it lives
// unchanged.
std::vector<const DictionarySectionView*> display_order(
    const std::vector<DictionarySectionView>& sections) {
  std::vector<const DictionarySectionView*> out;
  for (const auto& s : sections) {
    if (s.article) out.push_back(&s);
  }
  for (const auto& s : sections) {
    if (!s.article) out.push_back(&s);
  }
  return out;
}

Handle text_block(std::string name) {
  Handle e = make(Kind::Text, std::move(name));
  e->selectable = true;
  return e;
}

// Only sets up the element; the caller inserts it into a panel. In the subtle form the first
// margin, -6, cancels the first padding, 6, so the label lines up with the text around it.
Handle action_button(std::string name, std::string label, LookupOverlayAction action, bool subtle) {
  Handle e = make(Kind::Button, std::move(name));
  e->runs = {{std::move(label), RunStyle::Body}};
  e->action = std::move(action);
  e->corner_radius = 4;
  if (subtle) {
    e->padding = {6, 4, 6, 4};
    e->margin = {-6, 0, 0, 0};
    e->min_height = 28;
  } else {
    e->padding = {11, 5, 11, 6};
    e->min_height = 32;
  }
  e->align = Align::Left;
  return e;
}

// Builds the fixed part of the tree once; later updates toggle visibility and replace runs, and
// only the action button and the sections come and go. Children are listed in display order, and
// the names are the keys element() looks up.
NativeLookupContent::NativeLookupContent() {
  inner_grid_ = make(Kind::Grid, "inner-grid");
  article_panel_ = stack("article-panel", 12);
  article_panel_->margin = {20, 16, 20, 16};
  ai_panel_ = stack("ai-panel", 8);
  ai_panel_->min_height = 120;
  ai_body_panel_ = stack("ai-body-panel", 8);
  // Together with the panel's spacing of 8 and the caption's height of 15 this makes 120, the
  // minimum height of the AI panel, so the two numbers must change together.
  ai_body_panel_->min_height = 97;
  ai_text_ = text_block("ai-text");
  skeleton_.root = stack("skeleton", 8);
  skeleton_.translation = bar("skeleton-translation", 180, 22);
  skeleton_.explanation = stack("skeleton-explanation", 5);
  skeleton_.explanation->children = {bar("skeleton-line", std::nullopt, 12),
                                     bar("skeleton-line-short", 240, 12)};
  skeleton_.root->children = {skeleton_.translation, skeleton_.explanation};
  // Hidden until sync_skeleton() finds a streaming answer with a part still missing.
  skeleton_.root->visible = false;
  ai_caption_ = make(Kind::Text, "ai-caption");
  ai_caption_->runs = {{std::string(kAiCaption), RunStyle::Caption}};
  ai_caption_->height = 15;
  ai_body_panel_->children = {ai_text_, skeleton_.root};
  ai_panel_->children = {ai_body_panel_, ai_caption_};
  sections_panel_ = stack("sections-panel", 12);
  article_panel_->children = {ai_panel_, sections_panel_};
  loading_panel_ = stack("loading-panel", 10);
  loading_panel_->margin = {20, 20, 20, 20};
  loading_panel_->centre_vertically = true;
  spinner_ = make(Kind::Spinner, "spinner");
  spinner_->width = 20;
  spinner_->height = 20;
  spinner_->align = Align::Center;
  status_text_ = text_block("status-text");
  status_text_->centred_text = true;
  loading_panel_->children = {spinner_, status_text_};
  inner_grid_->children = {article_panel_, loading_panel_};
}

// Finds only what is in the tree now, so "action" or a section's name throws while that element is
// absent. The const_cast gives back the mutable access the handle already has.
Element& NativeLookupContent::element(std::string_view name) const {
  Element* found = const_cast<Element*>(elements::find(*inner_grid_, name));
  if (found == nullptr) throw std::logic_error(fmt::format("no element {}", name));
  return *found;
}

Handle& NativeLookupContent::panel_of(Placement placement) {
  switch (placement) {
    case Placement::Loading:
      return loading_panel_;
    case Placement::AiBody:
      return ai_body_panel_;
    case Placement::Article:
      return article_panel_;
  }
  return article_panel_;
}

// Keeps the present button if nothing about it changed, so its handle stays valid across updates;
// otherwise takes it out of its old panel and makes a new one.
void NativeLookupContent::set_action(std::optional<PresentationAction> action, Placement placement,
                                     std::optional<ActionSpec> instead) {
  std::optional<std::string> label;
  // Copied before the spec is moved from below. Signing in keeps the same action while the label
  // goes from none to "Cancel" to "Try Again", and this comparison is what replaces the button at
  // each step.
  if (instead) label = instead->label;
  if (action_button_ && action && action == action_ && placement == action_placement_ &&
      label == action_label_) {
    return;
  }
  // No focus to move away first: the popup's buttons never hold the keyboard focus.
  if (action_button_) {
    // Must run before action_placement_ is overwritten: the old button sits in the panel of the
    // old placement.
    auto& children = panel_of(action_placement_)->children;
    std::erase(children, action_button_);
    action_button_.reset();
    action_.reset();
  }
  // The old label may stay behind here; it is compared only while a button exists.
  if (!action) return;
  ActionSpec spec = instead ? std::move(*instead) : action_spec(*action);
  action_button_ = action_button("action", std::move(spec.label), std::move(spec.action), false);
  action_button_->align = placement == Placement::Loading ? Align::Center : Align::Left;
  // Appended last, so the button comes below the status text, below the AI text and skeleton, or
  // below all sections.
  panel_of(placement)->children.push_back(action_button_);
  action_ = action;
  action_placement_ = placement;
  action_label_ = std::move(label);
}

// The notice is tested first: it hides the article panel, so a button placed there would not be
// seen even when an AI block exists.
Placement placement_of(const LookupPresentation& p) {
  if (p.notice) return Placement::Loading;
  return std::holds_alternative<AiNone>(p.ai) ? Placement::Article : Placement::AiBody;
}

// Works out every difference against applied_ before changing anything, then updates the parts
// concerned. An equal presentation returns at once and leaves elements, selections and held-back
// text alone.
void NativeLookupContent::build_article(const LookupPresentation& p) {
  if (applied_ && *applied_ == p) return;
  const bool first = !applied_;
  const bool has_ai = !std::holds_alternative<AiNone>(p.ai);
  // Testing `first` before the old presentation keeps the empty optional from being dereferenced;
  // the flags below rely on the same short circuit.
  const bool had_ai = !first && !std::holds_alternative<AiNone>(applied_->ai);
  const bool status_changed = first || applied_->notice != p.notice;
  // Kept apart from status_changed: going from one notice to another rewrites the text, but only a
  // notice appearing or going away swaps the two panels.
  const bool status_presence_changed =
      first || applied_->notice.has_value() != p.notice.has_value();
  const bool ai_presence_changed = first || had_ai != has_ai;
  const bool ai_or_action_changed = first || applied_->ai != p.ai ||
                                    action_of(*applied_) != action_of(p) ||
                                    applied_->sign_in != p.sign_in;
  const bool sections_changed = first || applied_->sections != p.sections;

  // A reader of an AI answer keeps the text where it is; the fit writes it once they stop.
  const bool engaged = !first && !applied_->notice && !p.notice && had_ai && has_ai && is_engaged();
  // Holding back needs an AI block both before and after and no notice on either side; in other
  // cases the text on screen is being replaced anyway. The action button waits too, until
  // settle_pending() makes it from applied_.
  if (engaged) {
    // Newer runs replace those already held, so only the latest text is ever written; an update
    // that leaves the AI part alone keeps the held runs.
    if (ai_or_action_changed) pending_ai_ = ai_runs(p);
  } else {
    set_action(action_of(p), placement_of(p), sign_in_spec(p));
    if (status_changed) {
      std::vector<TextRun> status;
      if (p.notice) {
        status.push_back({p.notice->message, RunStyle::Body});
        if (p.notice->detail) {
          elements::append_line(status, {*p.notice->detail, RunStyle::Secondary});
        }
      }
      elements::set_runs(*status_text_, std::move(status));
      spinner_->visible = p.notice && p.notice->loading;
    }
    if (status_presence_changed) {
      status_shown_ = p.notice.has_value();
      loading_panel_->visible = status_shown_;
      article_panel_->visible = !status_shown_;
    }
    if (ai_or_action_changed) {
      // Held runs are older than those written next; left in place, settle_pending() would later
      // put the old text back.
      pending_ai_.reset();
      write_ai(ai_runs(p));
      sync_skeleton(p.ai, is_engaged());
    }
  }
  ai_panel_->visible = has_ai;
  // The AI block's presence decides whether the first section has a divider, so its change calls
  // for a pass even when the sections are equal.
  if (sections_changed || ai_presence_changed) update_sections(p.sections, has_ai);
  // Comes last because the flags and is_engaged() above read the previous presentation. It is
  // stored even when its AI text is held back; pending_ai_ then records what is still to be
  // written.
  applied_ = p;
}

void NativeLookupContent::write_ai(std::vector<TextRun> runs) {
  // Must be read before the runs are moved away on the next line.
  ai_text_->visible = !runs.empty();
  elements::set_runs(*ai_text_, std::move(runs));
}

// Shows a bar for each part a streaming answer still lacks: with only the translation present, the
// explanation bars remain. A finished answer, a message or no AI block hides the whole skeleton.
void NativeLookupContent::sync_skeleton(const lookup::presentation::AiSectionView& ai,
                                        bool restart) {
  const auto* answer = std::get_if<AiCard>(&ai);
  const bool pending = answer != nullptr && answer->streaming;
  skeleton_.translation_missing = pending && !answer->translation;
  skeleton_.explanation_missing = pending && !answer->explanation;
  skeleton_.translation->visible = skeleton_.translation_missing;
  skeleton_.explanation->visible = skeleton_.explanation_missing;
  const bool missing = skeleton_.translation_missing || skeleton_.explanation_missing;
  skeleton_.root->visible = missing;
  // A running pulse keeps running while something is still missing; the fit starts it again.
  if (!restart && missing) return;
  // Reached when nothing is missing, or when the caller asks for a restart although something
  // still is.
  skeleton_.pulse_running = false;
}

bool NativeLookupContent::settle_pending() {
  if (!pending_ai_) return false;
  write_ai(std::move(*pending_ai_));
  // Moving the runs out leaves the optional filled, so has_pending_ai() would still say yes
  // without this reset.
  pending_ai_.reset();
  if (applied_) {
    // Skeleton and button follow the newest presentation, since both were left untouched while the
    // text was held. The `true` stops the pulse even if parts are still missing.
    sync_skeleton(applied_->ai, true);
    set_action(action_of(*applied_), placement_of(*applied_), sign_in_spec(*applied_));
  }
  return true;
}

bool NativeLookupContent::is_engaged() const {
  // Scrolling counts without any selection: an offset of 1 does not, 2 does.
  if (scroll_offset > 1) return true;
  if (!focused || !elements::has_selection(*focused)) return false;
  if (!applied_) return false;
  // While a status is shown only its text counts.
  if (applied_->notice) return focused == status_text_;
  if (focused == ai_text_) return !std::holds_alternative<AiNone>(applied_->ai);
  // Compares handles, not text, so a focused block whose section has since been removed matches
  // nothing and no longer counts.
  return std::any_of(sections_.begin(), sections_.end(), [&](const auto& entry) {
    return focused == entry.second.body || focused == entry.second.caption;
  });
}

// Reuses or creates one view per dictionary, refreshes it, then gives the panel its children in
// display order. Dictionary ids must be distinct: two sections with one id would share a single
// view.
void NativeLookupContent::update_sections(const std::vector<DictionarySectionView>& sections,
                                          bool has_ai) {
  const auto order = display_order(sections);
  std::vector<Handle> panels;
  const std::string* previous_headword = nullptr;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const DictionarySectionView& section = *order[i];
    const bool divider_visible = has_ai || i > 0;
    bool show_headword = false;
    if (section.article) {
      // A headword is shown only where it changes: "run", "run", "walk" gives shown, hidden,
      // shown. The pointer refers into `sections`, which stays put during the loop.
      show_headword =
          previous_headword == nullptr || *previous_headword != section.article->headword;
      previous_headword = &section.article->headword;
    }
    auto found = sections_.find(section.dictionary_id);
    if (found == sections_.end()) {
      SectionView view;
      const std::string prefix = "section-" + section.dictionary_id;
      view.panel = stack(prefix, 6);
      view.divider = make(Kind::Divider, prefix + "-divider");
      view.divider->height = 1;
      view.divider->margin = {0, 0, 0, 6};
      view.divider->visible = divider_visible;
      view.divider_visible = divider_visible;
      view.body = text_block(prefix + "-body");
      view.caption = text_block(prefix + "-caption");
      view.panel->children = {view.divider, view.body, view.caption};
      // The new view's `applied` is still empty, which makes build_entries() below fill in
      // everything.
      found = sections_.emplace(section.dictionary_id, std::move(view)).first;
    }
    build_entries(found->second, section, show_headword, divider_visible);
    panels.push_back(found->second.panel);
  }
  elements::sync_children(*sections_panel_, panels);
  // Drops the views of dictionaries no longer presented; one that returns later starts with new
  // elements.
  std::erase_if(sections_, [&](const auto& entry) {
    return std::none_of(sections.begin(), sections.end(),
                        [&](const auto& s) { return s.dictionary_id == entry.first; });
  });
}

void NativeLookupContent::build_entries(SectionView& view, const DictionarySectionView& section,
                                        bool show_headword, bool divider_visible) {
  // Done before the early return below, because the divider depends on the section's position and
  // can change while its content does not.
  if (divider_visible != view.divider_visible) {
    view.divider->visible = divider_visible;
    view.divider_visible = divider_visible;
  }
  // An empty `applied` never equals a section, so a new view always gets written. The headword
  // flag is compared separately, as it depends on the neighbour above rather than on the section
  // itself.
  if (view.applied == section && view.show_headword == show_headword) return;
  elements::set_runs(*view.body, section_runs(section, show_headword));
  view.show_headword = show_headword;
  elements::set_runs(*view.caption, {{section.title, RunStyle::Caption}});
  // The button depends only on the expansion, so other changes leave it and its handle in place.
  // Expansion states other than the two below leave the section without one.
  if (!view.applied || view.applied->expansion != section.expansion) {
    if (view.more) {
      std::erase(view.panel->children, view.more);
      view.more.reset();
    }
    std::optional<std::string> label;
    if (section.expansion == SectionExpansion::MoreMeanings) label = "More meanings";
    if (section.expansion == SectionExpansion::MoreExamples) label = "More examples";
    if (label) {
      using A = LookupOverlayAction;
      view.more = action_button("section-" + section.dictionary_id + "-more", *label,
                                A{A::ExpandDictionary{section.dictionary_id}}, true);
      // The button always sits between the article text and the title.
      view.panel->children.insert(view.panel->children.begin() + 2, view.more);
    }
  }
  view.applied = section;
}

std::vector<Handle> NativeLookupContent::copy_candidates() const {
  if (status_shown_) return {status_text_};
  std::vector<Handle> out = {ai_text_};
  // The map has no useful order, so the panel's children give the order on screen and the map is
  // searched for the view of each.
  for (const Handle& panel : sections_panel_->children) {
    for (const auto& [id, view] : sections_) {
      if (view.panel != panel) continue;
      out.push_back(view.body);
      out.push_back(view.caption);
    }
  }
  return out;
}

std::optional<std::string> NativeLookupContent::latest_selection() const {
  const Element* winner = nullptr;
  for (const Handle& text : copy_candidates()) {
    if (!elements::has_selection(*text)) continue;
    // The strict comparison leaves a tie with the earlier candidate. With sequence 3 in the AI
    // text and 5 in a section body, the body wins.
    if (winner == nullptr || text->selection_seq > winner->selection_seq) winner = text.get();
  }
  if (winner == nullptr) return std::nullopt;
  return elements::selected_text(*winner);
}

bool NativeLookupContent::any_selection() const {
  bool any = false;
  elements::visit(*inner_grid_, [&](const Element& e) {
    if (e.kind == Kind::Text && elements::has_selection(e)) any = true;
  });
  return any;
}

// Walks the children directly without looking at visibility, so selections in a hidden panel are
// cleared too. With a null `keep` no block is spared.
bool NativeLookupContent::clear_selections(const Handle& keep) {
  bool changed = false;
  // The lambda receives itself as an argument because it has no name to call itself by.
  const auto walk = [&](auto&& self, const Handle& e) -> void {
    if (e->kind == Kind::Text && e != keep) {
      // An empty range, 0 to 0, clears the block. `|=` runs the call for each block, whereas `||`
      // would stop clearing after the first change.
      changed |= elements::track_selection(*e, 0, 0, selection_counter_);
    }
    for (const auto& child : e->children) self(self, child);
  };
  walk(walk, inner_grid_);
  return changed;
}

std::string describe(const Element& root) {
  std::string out;
  const auto line = [&](std::string_view element, std::string_view text) {
    out += fmt::format("{} \"\" {}\n", gm_json::quote(element), gm_json::quote(text));
  };
  elements::visit(root, [&](const Element& e) {
    if (e.kind == Kind::Text) {
      for (const auto& run : e.runs) {
        // Only a run that is exactly a line break is left out.
        if (run.text != "\n") line(style_id(run.style), run.text);
      }
    } else if (e.kind == Kind::Button) {
      // set_action() names its button "action"; every other button is reported as a More button.
      line(e.name == "action" ? "native-lookup-action" : "native-lookup-more",
           elements::plain_text(e.runs));
    }
  });
  return out;
}

// Writes beside the target and renames over it, so a program polling the file does not read a
// half-written dump. Failures are silent: a missing folder simply leaves no file.
void dump_if_requested(const Element& root) {
  const char* folder = std::getenv("GLIMMARY_VELM_ELEMENT_DUMP");
  if (folder == nullptr || *folder == '\0') return;
  const std::filesystem::path target = std::filesystem::path(folder) / "native-lookup.txt";
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return;
    file << describe(root);
    if (!file) return;
  }
  // Taking an error code keeps the rename from throwing into the caller.
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
}

}  // namespace glimmary::platform::windows_lookup::content
