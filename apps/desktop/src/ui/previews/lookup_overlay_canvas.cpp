// The Lookup preview's canvas: the lookup window's surface in twelve fixed states at the
// overlay's real size, each a real run drawn through the real presentation and surface, and a
// card that repeats the Lookup tab's controls.

#include "lookup/presentation.hpp"
#include "settings/record.hpp"
#include "ui/lookup_windows/lookup_surface.hpp"
#include "ui/pages/debug/debug_page_view.hpp"
#include "ui/previews/preview.hpp"
#include "ui/previews/preview_fixtures.hpp"

#include <velm/invariant.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace glimmary::ui::preview::lookup {

namespace {

using glimmary::lookup::model::AiAnswer;
using glimmary::lookup::model::CopyStatus;
using glimmary::lookup::model::LookupRun;
using glimmary::lookup::model::LookupTrigger;
using glimmary::lookup::presentation::PrimaryAction;
using glimmary::lookup::presentation::SectionExpansion;
namespace snapshot = glimmary::lookup::snapshot;

// The frame sits centred in a 544 by 384 stage, which leaves 32 on each side: (544 - 480) / 2 and
// (384 - 320) / 2. Of that, 16 is the stage's own padding, so the stage must stay at least 32
// larger than the surface both ways or the frame no longer fits inside the padding.
constexpr int kSurfaceWidth = 480;
constexpr int kSurfaceHeight = 320;
constexpr int kStageWidth = 544;
constexpr int kStageHeight = 384;

// Both views point at string literals in action_text, so a copy stays valid for the whole run. The
// suffix ends the button's id and is also the action name that record_action logs; the label is
// what the button shows.
struct ActionText {
  std::string_view suffix;
  std::string_view label;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new action. A value outside the enumerators falls through to the last return and gets the Close
// text.
ActionText action_text(PrimaryAction action) {
  switch (action) {
    case PrimaryAction::CancelRecognition:
      return {"cancel", "Cancel"};
    case PrimaryAction::CloseFailed:
      return {"close", "Close"};
    case PrimaryAction::AskAiAboutScreen:
      return {"direct-ai", "Ask AI about screen"};
    case PrimaryAction::TurnOnAiContext:
      return {"ai-sign-in", "Turn on AI Context"};
    case PrimaryAction::RetryAi:
      return {"retry", "Retry lookup"};
  }
  return {"close", "Close"};
}

// Builds the snapshot by hand, because the other states start from mock_lookup_run with a
// recognised word and this one has none. It takes its id (112) from row 1 of kOverlayStates, so
// that row and case 1 of overlay_state_run must stay together.
LookupRun no_word_run(velm::Clock clock) {
  snapshot::LookupSnapshot shot;
  shot.recognition = snapshot::RecognitionOutcome::make(
      "No word under cursor", "Screen OCR miss", "No readable word was found near the cursor.");
  shot.snapshot_id = kOverlayStates[1].snapshot_id;
  shot.cursor = {320, 240};
  shot.capture = snapshot::MockPreview{"No-word OCR mock fixture.", 480, 270};
  shot.source_context = sample_source_context();
  return LookupRun(LookupTrigger::DebugPreview, std::move(shot), std::move(clock));
}

// Replaces the run's dictionary result with an altered copy of the sample result: same term, but
// only the first sense of the first entry gets long equivalents and definitions. The run is
// changed in place through mark_dictionary_ready.
void apply_long_dictionary(LookupRun& run) {
  auto result = sample_dictionary_result(run.display_term());
  velm::invariant(result.is_found() && result.lookup.has_value(),
                  "the preview fixture always returns a found result");
  // The invariant above covers only a found result with a lookup in it. The at calls check the
  // rest: a fixture without an entry or a sense throws here instead of reading past the end.
  auto& sense = result.lookup->entries.at(0).article.senses.at(0);
  // Cleared first, so the loop leaves exactly three equivalents and none of the sample's own. The
  // definitions below are assigned whole, which drops the old ones in the same way.
  sense.equivalents.clear();
  for (std::string_view text :
       {"повсеместный", "вездесущий", "распространенный почти в каждом контексте"}) {
    sense.equivalents.push_back({"ru", std::string(text), {}, {}});
  }
  sense.definitions = {
      {"en",
       "Present, visible or met so often that it can appear in many interface contexts without "
       "the row changing size, in whichever context it is.",
       {}},
      {"en",
       "This long entry lets the overlay be reviewed for wrapping, for scrolling, and for "
       "controls that stay stable as content grows long.",
       {}},
  };
  (void)run.mark_dictionary_ready({std::move(result)});
}

// The answer is filled by position, so the order of the values must follow the fields of AiAnswer.
// The last text is deliberately longer than a 480 by 320 surface shows comfortably, which puts
// scrolling and the action row to the test.
AiAnswer long_ai_answer() {
  return {"contextualize",
          "поместить в контекст",
          {"контекстуализировать", "рассматривать в контексте"},
          "To contextualize is to place a word, an idea or an event in the setting that gives it "
          "its meaning. This long mocked answer asks that the lookup card scroll, that the action "
          "row stay reachable below it, and that long prose never push the compact surface "
          "outside its fixed preview frame, however much text arrives in a single stream."};
}

}  // namespace

// Row order is a contract: overlay_state_run picks the run by index, no_word_run reads row 1, and
// the view remembers expanded states by index. Moving or inserting a row means changing those too.
// The review ids end up in element ids, so they must differ from row to row; the snapshot ids need
// not rise, as row 1 with 112 shows.
const OverlayState kOverlayStates[12] = {
    {"Loading", "lookup-review-loading", "serendipity", 101},
    {"No word", "lookup-review-no-word", "", 112},
    {"Dictionary found", "lookup-review-dictionary-found", "serendipity", 102},
    {"Dictionary miss", "lookup-review-dictionary-miss", "ephemeral", 103},
    {"AI streaming", "lookup-review-ai-streaming", "serendipity", 104},
    {"AI ready", "lookup-review-ai-ready", "serendipity", 105},
    {"AI denied", "lookup-review-ai-denied", "ephemeral", 106},
    {"Copied", "lookup-review-copied", "serendipity", 107},
    {"Retry count", "lookup-review-retry-count", "serendipity", 108},
    {"Long word", "lookup-review-long-word", "pneumonoultramicroscopicsilicovolcanoconiosis", 109},
    {"Long dictionary content", "lookup-review-long-dictionary", "ubiquitous", 110},
    {"Long AI content", "lookup-review-long-ai", "contextualize", 111},
};

// Turns a table row into a finished run by starting from a mocked stage and, for some rows,
// pushing the run further by hand. The index is not checked, so it must be below 12; the loop in
// lookup_overlay_canvas takes its bound from the table itself.
LookupRun overlay_state_run(std::size_t index, velm::Clock clock) {
  const OverlayState& state = kOverlayStates[index];
  // Captures by reference, which is fine as long as the lambda is used only within this call. It
  // fixes the id and word of the row, so the cases differ only in stage and in what they do
  // afterwards.
  auto mocked = [&](MockLookupStage stage) {
    return mock_lookup_run(state.snapshot_id, state.word, stage, clock);
  };
  switch (index) {
    case 0:
      return mocked(MockLookupStage::WordRecognised);
    case 1:
      return no_word_run(clock);
    case 2:
      return mocked(MockLookupStage::DictionaryFound);
    case 3:
      return mocked(MockLookupStage::DictionaryMiss);
    case 4:
      return mocked(MockLookupStage::AiStreaming);
    case 6: {
      auto run = mocked(MockLookupStage::DictionaryMiss);
      // Switched off before the stream is begun, so that begin_ai_stream meets a run without AI
      // context. The other order would begin the stream with the setting the mocked run came with.
      run.ai_context_enabled = false;
      (void)run.begin_ai_stream();
      return run;
    }
    case 7: {
      auto run = mocked(MockLookupStage::AiReady);
      run.copy_status = CopyStatus{CopyStatus::Kind::Copied, {}};
      return run;
    }
    case 8: {
      auto run = mocked(MockLookupStage::AiReady);
      // Starts from a finished AI answer, because the state to show is what a retry leaves of a
      // completed run, not a fresh one.
      run.reset_for_retry();
      return run;
    }
    case 10: {
      // Starts one stage before the dictionary result, so the long result is the one that
      // completes the dictionary step, not a second one on top of the short sample.
      auto run = mocked(MockLookupStage::WordRecognised);
      apply_long_dictionary(run);
      return run;
    }
    case 11: {
      // Starts from a found dictionary entry with no AI answer yet. The stream is begun before the
      // long answer is marked ready, which follows the order of a live lookup.
      auto run = mocked(MockLookupStage::DictionaryFound);
      (void)run.begin_ai_stream();
      (void)run.mark_ai_answer_ready(long_ai_answer());
      return run;
    }
    default:  // 5 and 9
      return mocked(MockLookupStage::AiReady);
  }
}

// Builds the whole canvas afresh on each draw. The only input that changes between draws of one
// view is activated_items, the indices of the states whose dictionaries were expanded; an index
// listed there is expanded again before it is presented.
Element lookup_overlay_canvas(const std::vector<std::uint8_t>& activated_items, velm::Clock clock,
                              const PreviewHandle& handle) {
  namespace presentation = glimmary::lookup::presentation;
  // Read at each call, so a redraw after a theme change uses the new theme, and the twelve
  // surfaces of one draw share the same one.
  const lookup_surface::SurfaceContext surface_cx{lookup_surface::SurfaceTheme::current(), nullptr};
  auto states = preview::section("lookup-overlay-states", "Lookup overlay states");
  std::vector<Element> specimens;
  for (std::size_t index = 0; index < std::size(kOverlayStates); ++index) {
    const OverlayState& state = kOverlayStates[index];
    const LookupRun run = overlay_state_run(index, clock);
    const std::string overlay = fmt::format("overlay-{}", state.review_id);
    // The expansion below needs a run it may change, so it works on this snapshot while the run
    // itself stays const.
    LookupRun shown = run.to_snapshot();
    if (std::find(activated_items.begin(), activated_items.end(), index) != activated_items.end()) {
      // Presents once just to learn the dictionary ids, then expands them in the shown run. The
      // presentation used for drawing is made after this loop, since one made earlier would still
      // describe the collapsed sections.
      for (const auto& section : presentation::present_lookup(shown).sections) {
        (void)presentation::expand_dictionary(shown, section.dictionary_id);
      }
    }
    const auto presented = presentation::present_lookup(shown);

    // Holds one entry per section, in the order of presented.sections. A section with nothing to
    // expand gets an empty entry instead of being skipped, so that later buttons do not slide onto
    // the wrong section.
    std::vector<view::Desc> expand_buttons;
    for (const auto& section : presented.sections) {
      std::string_view label;
      if (section.expansion == SectionExpansion::MoreMeanings) label = "More meanings";
      if (section.expansion == SectionExpansion::MoreExamples) label = "More examples";
      if (label.empty()) {
        expand_buttons.emplace_back();
        continue;
      }
      auto expand = button(fmt::format("{}-expand-{}", overlay, section.dictionary_id), label, {},
                           "icons/chevron-down.svg", "ghost");
      // The index is captured by value because the loop variable is gone by the time of a click. A
      // click expands the whole state, not just this section. The cast loses nothing: the highest
      // index is 11.
      expand->on_click(handle.bind([index](PreviewWindow& v, auto& c) {
        v.expand_overlay_state(static_cast<std::uint8_t>(index), c);
      }));
      expand_buttons.push_back(std::move(expand));
    }

    view::Desc action;
    // Without a primary action the description stays empty and is passed on as such.
    if (presented.primary_action) {
      const ActionText offered = action_text(*presented.primary_action);
      auto pressed = button(fmt::format("{}-{}", overlay, offered.suffix), offered.label,
                            fmt::format("{} {} overlay preview", offered.label, state.title));
      // The closure outlives this loop pass, so it owns copies of both strings. A press is only
      // logged and followed by a redraw; no lookup is cancelled or retried.
      pressed->on_click(
          handle.bind([surface = std::string(state.title), suffix = std::string(offered.suffix)](
                          PreviewWindow& v, auto& c) { v.record_action(surface, suffix, c); }));
      action = std::move(pressed);
    }

    auto stage = column(fmt::format("{}-stage", overlay),
                        fmt::format("{} overlay preview stage", state.title));
    stage->setFixedSize(len(kStageWidth), len(kStageHeight));
    stage->padding(len(16)).radius(theme_radius()).border(theme_color("border"));
    stage->background(theme_color("muted.background"));
    stage->align(Qt::AlignCenter);
    auto frame = column(fmt::format("{}-surface-frame", overlay),
                        fmt::format("{} overlay preview surface {}x{}", state.title, kSurfaceWidth,
                                    kSurfaceHeight));
    frame->setFixedSize(len(kSurfaceWidth), len(kSurfaceHeight));
    frame->add(lookup_surface::describe_surface(overlay, presented, std::move(expand_buttons),
                                                std::move(action), surface_cx),
               1);
    stage->add(std::move(frame), 0, Qt::AlignCenter);
    auto shown_state =
        specimen(fmt::format("{}-specimen", state.review_id), state.title, std::move(stage));
    // 544 + 34 gives 578. The frame in specimen pads 16 on either side, which takes 32 of the 34
    // and leaves 2 over.
    shown_state->setFixedWidth(len(kStageWidth + 34));
    // Kept in table order; two to a line, the twelve states make six lines.
    specimens.push_back(std::move(shown_state));
  }
  // Two states side by side, in order.
  states->add(wrapping({}, {}, std::move(specimens), 2, rem(1.25), Qt::AlignTop));

  auto controls = preview::card("ui-surface-lookup-controls", "Lookup controls surface",
                                "Word candidate, global hotkey, and lookup-state controls from "
                                "the Lookup tab.");
  auto word = column("ui-surface-lookup-word-candidate", "Surface word candidate serendipity");
  word->setFixedSize(rem(15.714), rem(4));
  word->padding(rem(0.75), rem(0.5), rem(0.75), rem(0.5)).radius(rem(0.375));
  word->border(theme_color("border")).background(theme_color("muted.background"));
  word->align(Qt::AlignCenter);
  word->add(text("serendipity", {.size_px = 28, .alignment = Qt::AlignCenter}));
  controls->add(std::move(word));
  // Fixed, whatever hotkey the user has configured.
  const settings::LookupHotkey hotkey{'S', true, true, false, false};
  controls->add(
      debug_page::info_row_owned("ui-surface-lookup", "Global hotkey", hotkey.display_text()));
  // None of the three buttons gets a click handler, so pressing one neither logs nor redraws.
  // Loading and AI ready both start checked, as the row shows looks and not one exclusive choice.
  auto buttons = row("ui-surface-lookup-states", "Lookup controls states");
  buttons->gap(rem(0.5));
  // Selected is drawn in the primary style, as the kit's chips do: its theme has no checked look.
  auto loading = button("ui-surface-loading", "Loading", {}, {}, "primary");
  loading->setCheckable(true).setChecked(true);
  buttons->add(std::move(loading), 0, Qt::AlignVCenter);
  buttons->add(button("ui-surface-dictionary-found", "Dictionary found", {}, {}, "ghost"), 0,
               Qt::AlignVCenter);
  auto ready = button("ui-surface-ai-ready", "AI ready", {}, {}, "primary");
  ready->setCheckable(true).setChecked(true);
  buttons->add(std::move(ready), 0, Qt::AlignVCenter);
  // Takes up the spare width, so the buttons stay together at the left.
  buttons->add_stretch();
  controls->add(std::move(buttons));

  auto canvas = column("lookup-overlay-preview-canvas", "Lookup Overlay preview canvas");
  canvas->gap(rem(1.25));
  canvas->add(std::move(states));
  canvas->add(std::move(controls));
  return canvas;
}

}  // namespace glimmary::ui::preview::lookup
