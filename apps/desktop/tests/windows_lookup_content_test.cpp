// The native popup's element tree and article content, without a display: the run styles, the
// layout numbers of the panels, the AI runs, and the dictionary sections (order, headword
// de-duplication, the More button's place, panels moved rather than rebuilt).

#include "platform/windows_lookup/content.hpp"
#include "platform/windows_lookup/elements.hpp"

#include "native_window_system_fake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::platform::windows_lookup {
namespace {

using content::NativeLookupContent;
using elements::Element;
using elements::Handle;
using elements::RunStyle;
using elements::TextRun;
using lookup::presentation::AiCard;
using lookup::presentation::AiMessage;
using lookup::presentation::ArticleView;
using lookup::presentation::DictionarySectionView;
using lookup::presentation::LookupPresentation;
using lookup::presentation::Notice;
using lookup::presentation::PrimaryAction;
using lookup::presentation::SectionExpansion;
using lookup::presentation::SenseView;

// Every line is 20 high and every character 7 wide, so the numbers below are the panels' own.
constexpr auto fixed_measure = fakes::fixed_text_size;

// Builds a section whose article has one sense with the meanings "one" and "two", so its body
// reads as the headword, a line break and "one · two". Without a headword the article stays unset,
// which stands for a dictionary that found nothing.
DictionarySectionView section(std::string id, std::optional<std::string> headword,
                              SectionExpansion expansion = SectionExpansion::Nothing) {
  DictionarySectionView s;
  s.dictionary_id = id;
  s.title = "Title " + id;
  s.expansion = expansion;
  if (headword) {
    ArticleView a;
    a.headword = *headword;
    SenseView sense;
    sense.meanings = {"one", "two"};
    a.senses = {sense};
    s.article = a;
  }
  return s;
}

// Joins an element's runs into one string. The styles are lost on the way, so tests that care
// about styles compare the runs themselves.
std::string text_of(const NativeLookupContent& c, std::string_view name) {
  return elements::plain_text(c.element(name).runs);
}

// Lists the direct children in order, hidden ones included, without going deeper.
std::vector<std::string> child_names(const Element& panel) {
  std::vector<std::string> out;
  for (const auto& child : panel.children) out.push_back(child->name);
  return out;
}

TEST(NativeRunStyles, EachStyleHasItsSizeWeightAndColour) {
  struct Case {
    RunStyle style;
    elements::RunFont font;
  };
  const std::vector<Case> table = {
      {RunStyle::Headword, {20, 600, false, false}},
      {RunStyle::Translation, {22, 600, false, false}},
      {RunStyle::Gloss, {15, 400, false, false}},
      {RunStyle::Label, {12, 600, false, true}},
      {RunStyle::Body, {14, 400, false, false}},
      {RunStyle::Example, {13, 400, true, true}},
      {RunStyle::Secondary, {12, 400, false, true}},
      {RunStyle::Caption, {11, 400, false, true}},
  };
  for (const auto& c : table) {
    // The compared value is the font alone, so the style's number is printed to tell which row
    // failed.
    EXPECT_EQ(elements::run_font(c.style), c.font) << static_cast<int>(c.style);
  }
}

// Works through the vertical arithmetic of an article with an AI message and two sections, where
// only the second section has a More button. A change to one margin or minimum shifts the
// positions of what lies below it.
TEST(NativeElementLayout, PanelsKeepTheirSpacingMarginsAndMinimumHeights) {
  NativeLookupContent c;
  LookupPresentation p;
  p.ai = AiMessage{"AI is off"};
  p.sections = {section("a", "run"), section("b", "race", SectionExpansion::MoreMeanings)};
  c.build_article(p);
  // The arguments after the root are the available width and the viewport height, and the result
  // is the height the content wants.
  const double height = elements::layout(*c.root(), 460, 0, fixed_measure);

  const Element& ai_panel = c.element("ai-panel");
  // The width is 460 less a margin of 20 on each side, which gives 420.
  EXPECT_EQ(ai_panel.frame, (elements::Rect{20, 16, 420, 120}));  // the AI panel's minimum
  // That is 121. With the caption's 15 below it the panel ends at 136, which is its top of 16 plus
  // the minimum of 120.
  EXPECT_EQ(c.element("ai-caption").frame.y, 16 + 97 + 8);        // below the AI body's minimum
  EXPECT_EQ(c.element("ai-caption").frame.height, 15);
  const Element& first = c.element("section-a");
  // The section starts at 148: the AI panel ends at 136 and 12 separates the two.
  EXPECT_EQ(first.frame.y, 16 + 120 + 12);
  // Divider (1 and its 6 below), body text 40 (headword line and one sense), caption 20; a
  // stack spacing of 6 between each.
  EXPECT_EQ(c.element("section-a-divider").frame.height, 1);
  // With the section at 148 the body starts at 161. The divider takes part in the sum because the
  // AI panel above makes it visible even on the first section.
  EXPECT_EQ(c.element("section-a-body").frame.y, first.frame.y + 1 + 6 + 6);
  // The parts add up to 79: the divider with its space, the two body lines of 20, the caption of
  // 20 and the spacings between them.
  EXPECT_EQ(first.frame.height, 1 + 6 + 6 + 40 + 6 + 20);
  const Element& more = c.element("section-b-more");
  // The subtle button reaches 6 into the left margin and is at least 28 high.
  EXPECT_EQ(more.frame.x, 14);
  // The label's single line is only 20 high, so the minimum decides.
  EXPECT_EQ(more.frame.height, 28);
  // "More meanings" has 13 characters of 7 each, 91 in all, and 12 of padding makes 103.
  EXPECT_EQ(more.frame.width, 7 * 13 + 12);
  const Element& second = c.element("section-b");
  // The second section starts at 148 + 79 + 12 = 239.
  EXPECT_EQ(second.frame.y, first.frame.y + first.frame.height + 12);
  // The returned height reaches past the last section by 16, the same margin as at the top.
  EXPECT_EQ(height, second.frame.y + second.frame.height + 16);
}

TEST(NativeElementLayout, TheLoadingPanelCentresInTheViewport) {
  NativeLookupContent c;
  LookupPresentation p;
  p.notice = Notice{"Recognizing text", std::nullopt, true};
  p.primary_action = PrimaryAction::CancelRecognition;
  c.build_article(p);
  // The viewport is 218 high here, taller than the content, which leaves room to centre it.
  const double desired = elements::layout(*c.root(), 320, 218, fixed_measure);
  // Spinner 20, status 20, the button's minimum of 32, two spacings of 10, margins of 20.
  EXPECT_EQ(desired, 20 + 20 + 10 + 20 + 10 + 32 + 20);
  const Element& spinner = c.element("spinner");
  // The content wants 132, so 86 of the 218 is left over and half of it, 43, goes above. The
  // panel's margin of 20 then puts the spinner at 63. Across, (320 - 20) / 2 gives 150.
  EXPECT_EQ(spinner.frame, (elements::Rect{150, (218 - desired) / 2 + 20, 20, 20}));
  const Element& action = c.element("action");
  EXPECT_EQ(action.frame.height, 32);  // the plain button's minimum
  // The position is written in terms of the button's own width, so the check holds whatever the
  // label's length is.
  EXPECT_EQ(action.frame.x, (320 - action.frame.width) / 2);
  // The article panel is hidden rather than removed, so it can still be looked up by name.
  EXPECT_FALSE(c.element("article-panel").visible);
}

TEST(NativeArticleContent, AiRunsFollowTheAnswerAndTheStream) {
  LookupPresentation p;
  p.ai = AiMessage{"AI is unavailable"};
  EXPECT_EQ(content::ai_runs(p), (std::vector<TextRun>{{"AI is unavailable", RunStyle::Body}}));
  // With this action the sign-in prompt takes the place of the message, although p.ai has not
  // changed.
  p.primary_action = PrimaryAction::TurnOnAiContext;
  EXPECT_EQ(content::ai_runs(p),
            (std::vector<TextRun>{{"Sign in to see the meaning in context.", RunStyle::Body}}));

  AiCard card;
  // A headword of nothing but white space counts as absent, so neither a run nor a line break is
  // produced for it.
  card.headword = " \t";
  card.translation = "laufen";
  card.also = "rennen";
  card.streaming = true;
  p.ai = card;
  // While the answer streams, the block character goes at the end of the last text there is: the
  // translation here, the explanation once one has arrived. The "also" text is left out of both
  // streaming results.
  EXPECT_EQ(content::ai_runs(p), (std::vector<TextRun>{{"laufen \u258C", RunStyle::Translation}}));
  card.explanation = "To move fast";
  // p.ai holds a copy of the card, so each change to card has to be assigned again before the runs
  // are read.
  p.ai = card;
  EXPECT_EQ(content::ai_runs(p), (std::vector<TextRun>{{"laufen", RunStyle::Translation},
                                                       {"\n", RunStyle::Body},
                                                       {"To move fast \u258C", RunStyle::Body}}));
  card.streaming = false;
  card.headword = "run";
  p.ai = card;
  // Once streaming has ended the "also" text appears, the block character is gone, and Body runs
  // holding only a line break separate the parts.
  EXPECT_EQ(content::ai_runs(p), (std::vector<TextRun>{{"run", RunStyle::Secondary},
                                                       {"\n", RunStyle::Body},
                                                       {"laufen", RunStyle::Translation},
                                                       {"\n", RunStyle::Body},
                                                       {"rennen", RunStyle::Secondary},
                                                       {"\n", RunStyle::Body},
                                                       {"To move fast", RunStyle::Body}}));
}

// The popup's own "Sign in" says how the sign-in it started goes: opening (and its cancel), then
// failed.
TEST(NativeArticleContent, TheSignInButtonShowsItsAttempt) {
  using lookup::model::SignInAttempt;
  struct Case {
    // No value means that no sign-in was started. A default attempt is one being opened, and one
    // made from false and a message is a failed one whose message becomes the second line of the
    // text.
    std::optional<SignInAttempt> attempt;
    std::string ai_text;
    std::string label;
    std::size_t sends;  // the index of the action the button sends
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Sign in to see the meaning in context.", "Sign in", 4},
      {SignInAttempt{}, "Opening sign-in...\nFinish signing in from your browser.", "Cancel", 6},
      {SignInAttempt{false, "Sign-in timed out"}, "Sign-in failed\nSign-in timed out", "Try Again",
       4},
  };
  NativeLookupContent c;
  LookupPresentation p;
  p.ai = AiMessage{"Sign in to use AI Context."};
  p.primary_action = PrimaryAction::TurnOnAiContext;
  // The same content goes through the steps in order, so each build must replace the text, label
  // and action that the step before left behind.
  for (const Case& step : cases) {
    SCOPED_TRACE(step.label);
    p.sign_in = step.attempt;
    c.build_article(p);
    EXPECT_EQ(text_of(c, "ai-text"), step.ai_text);
    EXPECT_EQ(text_of(c, "action"), step.label);
    // The action is dereferenced on the next line, so a button without one must stop the test
    // here.
    ASSERT_TRUE(c.element("action").action);
    EXPECT_EQ(c.element("action").action->value.index(), step.sends);
  }
  // The table names the actions by index. These assertions tie 4 and 6 to their types, so
  // reordering the variant fails to compile instead of quietly changing what the table means.
  static_assert(std::is_same_v<std::variant_alternative_t<4, decltype(LookupOverlayAction::value)>,
                               LookupOverlayAction::SignIn>);
  static_assert(std::is_same_v<std::variant_alternative_t<6, decltype(LookupOverlayAction::value)>,
                               LookupOverlayAction::CancelSignIn>);
}

TEST(NativeDictionarySections, ArticleTextNumbersSensesAndCapsExamples) {
  DictionarySectionView s = section("a", "run");
  s.article->pronunciations = {"rʌn", "ran"};
  SenseView second;
  second.meanings = {"race"};
  second.part_of_speech = "verb";
  second.gloss = "move fast";
  // The second example has no translation, so it adds one line rather than two.
  second.examples = {{"She runs.", "Sie läuft."}, {"They ran.", std::nullopt}};
  s.article->senses.push_back(second);
  SenseView third;
  third.meanings = {"operate"};
  s.article->more_senses = {third};
  s.expansion = SectionExpansion::MoreMeanings;
  // The last argument says whether the headword is written. Unexpanded, the second sense shows one
  // of its two examples, and the further sense "operate" is left out altogether.
  EXPECT_EQ(elements::plain_text(content::section_runs(s, true)),
            "run  rʌn · ran\n1. one · two\n2. verb  move fast  race\nShe runs.\nSie läuft.");
  // Expanded: all examples, and the numbering continues into the further senses.
  s.expansion = SectionExpansion::Expanded;
  // Without the headword the first line still carries the pronunciations. The two ordinary senses
  // take 1 and 2, so the further one becomes 3.
  EXPECT_EQ(elements::plain_text(content::section_runs(s, false)),
            "rʌn · ran\n1. one · two\n2. verb  move fast  race\nShe runs.\nSie läuft.\nThey "
            "ran.\n3. operate");
  // A single sense is not numbered.
  EXPECT_EQ(elements::plain_text(content::section_runs(section("b", "walk"), true)),
            "walk\none · two");
  // A section without an article shows a fixed fallback text, which the section's own message
  // replaces when there is one.
  DictionarySectionView missing = section("c", std::nullopt);
  EXPECT_EQ(elements::plain_text(content::section_runs(missing, true)), "No entry found");
  missing.message = "Pack not installed";
  EXPECT_EQ(elements::plain_text(content::section_runs(missing, true)), "Pack not installed");
}

TEST(NativeDictionarySections, OrderHeadwordsAndDividers) {
  NativeLookupContent c;
  LookupPresentation p;
  // The dictionary without an entry is given first on purpose: the expected order puts it last,
  // while the others keep the order they came in.
  p.sections = {section("none", std::nullopt), section("a", "run"), section("b", "run"),
                section("c", "runner")};
  c.build_article(p);
  EXPECT_EQ(child_names(c.element("sections-panel")),
            (std::vector<std::string>{"section-a", "section-b", "section-c", "section-none"}));
  // The second dictionary with the same headword starts with its first sense.
  EXPECT_EQ(text_of(c, "section-b-body"), "one · two");
  // "runner" differs from the headword before it, so it is written out again.
  EXPECT_EQ(text_of(c, "section-c-body"), "runner\none · two");
  EXPECT_EQ(text_of(c, "section-none-body"), "No entry found");
  EXPECT_EQ(text_of(c, "section-a-caption"), "Title a");
  // The divider is hidden, not taken out of the tree, so its place among the section's children
  // stays the same.
  EXPECT_FALSE(c.element("section-a-divider").visible);
  EXPECT_TRUE(c.element("section-b-divider").visible);

  // An AI block gives the first section its divider; a section that becomes first loses it.
  p.ai = AiMessage{"AI is off"};
  c.build_article(p);
  EXPECT_TRUE(c.element("section-a-divider").visible);
  // Sets the AI part back to its default, in which no block stands above the sections.
  p.ai = {};
  p.sections = {section("b", "run"), section("c", "runner")};
  c.build_article(p);
  EXPECT_FALSE(c.element("section-b-divider").visible);
  // Section b left its headword out while a came first with the same one. With a gone it is the
  // first to say "run", so its body has to be rewritten even though its own data is unchanged.
  EXPECT_EQ(text_of(c, "section-b-body"), "run\none · two");
  // A dictionary that is no longer in the presentation leaves the section map as well.
  EXPECT_EQ(c.sections().count("a"), 0U);
}

TEST(NativeDictionarySections, MoreSitsAtIndexTwoAndPanelsMoveWithoutRebuilding) {
  NativeLookupContent c;
  LookupPresentation p;
  p.sections = {section("a", "run", SectionExpansion::MoreMeanings), section("b", "walk")};
  c.build_article(p);
  const Element& a = c.element("section-a");
  EXPECT_EQ(child_names(a), (std::vector<std::string>{"section-a-divider", "section-a-body",
                                                      "section-a-more", "section-a-caption"}));
  EXPECT_EQ(text_of(c, "section-a-more"), "More meanings");
  // Keeps the handle of this very button. The checks below compare handles, so a new button with
  // the same label would still count as a different one.
  const auto more = a.children[2];

  // The same expansion keeps the very button; another replaces it; Expanded removes it.
  c.build_article(p);
  // Index 2 is the place between the body and the caption, where the button stands while the
  // section can be expanded.
  EXPECT_EQ(c.element("section-a").children[2], more);
  p.sections[0].expansion = SectionExpansion::MoreExamples;
  c.build_article(p);
  EXPECT_NE(c.element("section-a").children[2], more);
  EXPECT_EQ(text_of(c, "section-a-more"), "More examples");
  p.sections[0].expansion = SectionExpansion::Expanded;
  c.build_article(p);
  EXPECT_EQ(child_names(c.element("section-a")),
            (std::vector<std::string>{"section-a-divider", "section-a-body", "section-a-caption"}));

  // Reordered: the same panels, moved.
  const auto panel_a = c.sections().at("a").panel;
  const auto panel_b = c.sections().at("b").panel;
  std::swap(p.sections[0], p.sections[1]);
  c.build_article(p);
  EXPECT_EQ(c.element("sections-panel").children,
            (std::vector<elements::Handle>{panel_b, panel_a}));
}

TEST(NativeElementTree, SyncChildrenMovesRemovesAndInserts) {
  Element panel;
  std::vector<elements::Handle> h;
  for (int i = 0; i < 4; ++i) h.push_back(elements::make(elements::Kind::Text, std::to_string(i)));
  panel.children = {h[0], h[1], h[2]};
  // One call covers the three cases: h[2] and h[0] change places, h[1] is not in the new list and
  // goes, and h[3] is new and comes in between them.
  elements::sync_children(panel, {h[2], h[3], h[0]});
  EXPECT_EQ(panel.children, (std::vector<elements::Handle>{h[2], h[3], h[0]}));
  elements::sync_children(panel, {});
  EXPECT_TRUE(panel.children.empty());
}

}  // namespace
}  // namespace glimmary::platform::windows_lookup

namespace glimmary::platform::windows_lookup {
namespace {

TEST(NativeSelectableText, SetRunsSkipsAnIdenticalListAndRebuildsOnAnyDifference) {
  // The element is copied out of its handle, so the test owns a separate text block that belongs
  // to no content tree.
  Element text = *content::text_block("t");
  const std::vector<TextRun> runs = {{"bank", RunStyle::Headword}, {"shore", RunStyle::Gloss}};
  // The result says whether the text was rebuilt, which is the case for the first list given to an
  // empty block.
  EXPECT_TRUE(elements::set_runs(text, runs));
  std::uint64_t counter = 0;
  // An ASSERT, because without a selection in place the later checks on keeping and losing it
  // would prove nothing.
  ASSERT_TRUE(elements::track_selection(text, 0, 4, counter));
  // The same runs again: nothing is touched, the selection stays.
  EXPECT_FALSE(elements::set_runs(text, runs));
  // Offsets 0 to 4 cover the whole first run, and the end offset itself is not included.
  EXPECT_EQ(elements::selected_text(text), "bank");
  // Same texts, one style changed: rebuilt, and the rebuilt text holds no selection.
  EXPECT_TRUE(elements::set_runs(text, {{"bank", RunStyle::Headword}, {"shore", RunStyle::Body}}));
  EXPECT_FALSE(elements::has_selection(text));
  // An empty list differs from the current one too, so it counts as a rebuild and leaves no runs.
  EXPECT_TRUE(elements::set_runs(text, {}));
  EXPECT_TRUE(text.runs.empty());
}

// The redraw result and the counter answer different questions: whether the highlight must be
// drawn again, and which selection is the newest. Clearing a selection needs the first but must
// not advance the second.
TEST(NativeSelectableText, TheSequenceAdvancesOnlyForANewNonEmptySelection) {
  Element a = *content::text_block("a");
  Element b = *content::text_block("b");
  elements::set_runs(a, {{"the land alongside", RunStyle::Gloss}});
  elements::set_runs(b, {{"a river or lake", RunStyle::Gloss}});
  // Both blocks take their numbers from this one counter, which is what makes their selections
  // comparable by age.
  std::uint64_t counter = 0;
  struct Step {
    Element* text;
    std::size_t start, end;
    bool redraw;
    std::uint64_t counter;
  };
  // The steps build on each other, so their order matters. Offsets 4 to 8 of the first text are
  // "land", and 2 to 7 of the second are "river".
  const std::vector<Step> steps = {
      {&a, 0, 3, true, 1},   // first selection
      {&a, 0, 3, false, 1},  // same offsets: nothing
      {&a, 3, 0, false, 1},  // the same range dragged the other way
      {&a, 4, 8, true, 2},   // moved
      {&b, 2, 7, true, 3},   // another block
      {&a, 0, 0, true, 3},   // cleared: drawn again, no number taken
      {&a, 0, 0, false, 3},  // cleared again: nothing
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    EXPECT_EQ(elements::track_selection(*s.text, s.start, s.end, counter), s.redraw);
    EXPECT_EQ(counter, s.counter);
  }
  // The block keeps the number of its last non-empty selection even though that selection has
  // since been cleared.
  EXPECT_EQ(a.selection_seq, 2u);
  EXPECT_EQ(b.selection_seq, 3u);
  EXPECT_EQ(elements::selected_text(b), "river");
}

TEST(NativeSelectableText, CopyTakesTheNewestSelectionAmongTheCandidates) {
  NativeLookupContent c;
  LookupPresentation p;
  p.ai = AiMessage{"An AI message"};
  p.sections = {section("en", "bank")};
  c.build_article(p);
  // This is the content's own counter, taken by reference, so the selections made here are
  // numbered just as the content expects when it looks for the newest.
  auto& counter = c.selection_counter();
  Element& body = c.element("section-en-body");
  Element& ai = c.element("ai-text");
  EXPECT_FALSE(c.latest_selection().has_value());
  elements::track_selection(body, 0, 4, counter);
  elements::track_selection(ai, 3, 5, counter);
  // The AI text was selected second and so holds the higher number; offsets 3 to 5 of "An AI
  // message" are "AI".
  EXPECT_EQ(c.latest_selection(), "AI");
  elements::track_selection(body, 0, 3, counter);
  // Selecting again in the body gives it the highest number, so it overtakes the AI text. Its
  // first line is the headword, hence "ban".
  EXPECT_EQ(c.latest_selection(), "ban");

  // While a status is shown only the status text counts, whatever else holds a selection.
  p.notice = Notice{"Looking up", std::nullopt, true};
  c.build_article(p);
  EXPECT_FALSE(c.latest_selection().has_value());
  elements::track_selection(c.element("status-text"), 0, 7, counter);
  EXPECT_EQ(c.latest_selection(), "Looking");
  // True reports that there was something to clear.
  EXPECT_TRUE(c.clear_selections());
  EXPECT_FALSE(c.any_selection());
}

// A found word with an AI answer streaming in, in two dictionaries.
LookupPresentation streaming_article() {
  LookupPresentation p;
  AiCard card;
  card.headword = "bank";
  card.translation = "Ufer";
  // The answer is still streaming and has no explanation yet, so a test can add one as the next
  // piece to arrive.
  card.streaming = true;
  p.ai = card;
  p.sections = {section("en", "bank"), section("de", "Bank")};
  p.primary_action = PrimaryAction::AskAiAboutScreen;
  return p;
}

// Selections serve as the probe: rewriting a text drops its selection, so a text that still has
// one was not touched by the build.
TEST(NativeArticleBuild, AnUnchangedUpdateChangesNothingAndEachChangeRewritesOnlyItsPart) {
  NativeLookupContent c;
  const LookupPresentation base = streaming_article();
  c.build_article(base);
  auto& counter = c.selection_counter();
  // A selection survives exactly as long as its text is not rewritten.
  const auto select_all = [&] {
    for (const char* name : {"ai-text", "section-en-body", "section-de-body"}) {
      Element& e = c.element(name);
      // Selecting up to the text's full length works for whatever the block holds at that moment.
      elements::track_selection(e, 0, elements::plain_text(e.runs).size(), counter);
    }
  };
  const auto kept = [&](const char* name) { return elements::has_selection(c.element(name)); };
  select_all();
  const Handle button = c.action();
  c.build_article(base);
  EXPECT_TRUE(kept("ai-text") && kept("section-en-body") && kept("section-de-body"));
  // Comparing handles shows that the button was kept, not replaced by an equal one.
  EXPECT_EQ(c.action(), button);

  struct Case {
    const char* name;
    std::function<void(LookupPresentation&)> change;
    // Whether the selection in the AI text and in each of the two bodies is expected to survive
    // the change.
    bool ai, en, de;
  };
  // A changed title reaches only the caption, so all three selections stay. A changed headword
  // rewrites that one body. The snapshot id is not part of any of the three texts.
  const std::vector<Case> cases = {
      {"the AI answer", [](auto& p) { std::get<AiCard>(p.ai).explanation = "Land by a river"; },
       false, true, true},
      {"one dictionary", [](auto& p) { p.sections[1].title = "Deutsch"; }, true, true, true},
      {"one article", [](auto& p) { p.sections[1].article->headword = "Ufer"; }, true, true, false},
      {"the run only", [](auto& p) { p.snapshot_id = 9; }, true, true, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    c.build_article(base);
    // The base is built first and the texts are selected again, because the case before may have
    // rewritten some of them and lost their selections.
    select_all();
    LookupPresentation next = base;
    test.change(next);
    c.build_article(next);
    EXPECT_EQ(kept("ai-text"), test.ai);
    EXPECT_EQ(kept("section-en-body"), test.en);
    EXPECT_EQ(kept("section-de-body"), test.de);
    // The content remembers the newest presentation even when the change rewrote none of the three
    // texts.
    EXPECT_EQ(*c.applied(), next);
  }

  // A status takes the place of the article and its action moves to the loading panel.
  LookupPresentation loading = base;
  loading.notice = Notice{"Looking up", std::nullopt, true};
  loading.primary_action = PrimaryAction::CancelRecognition;
  c.build_article(loading);
  EXPECT_TRUE(c.element("loading-panel").visible);
  EXPECT_FALSE(c.element("article-panel").visible);
  EXPECT_TRUE(c.element("spinner").visible);
  EXPECT_EQ(text_of(c, "status-text"), "Looking up");
  // The button is the panel's last child, so it comes below the spinner and the status text.
  EXPECT_EQ(child_names(c.element("loading-panel")).back(), "action");
}

TEST(NativeArticleBuild, AnAiUpdateWaitsWhileTheReaderIsEngaged) {
  NativeLookupContent c;
  const LookupPresentation base = streaming_article();
  c.build_article(base);
  LookupPresentation next = base;
  std::get<AiCard>(next.ai).explanation = "Land by a river";
  // The update changes a section as well as the AI answer, to show that only the AI part can be
  // held back.
  next.sections[0].title = "English";

  struct Case {
    const char* name;
    double scroll;
    bool select_ai;
    bool engaged;
  };
  // Scrolling counts only beyond 1, so exactly 1 is still not engaged while 1.5 is. A focused
  // selection counts even at the top.
  const std::vector<Case> cases = {
      {"at the top", 0, false, false},
      {"scrolled by exactly 1", 1, false, false},
      {"scrolled by 1.5", 1.5, false, true},
      {"a focused selection in the AI text", 0, true, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The round before left the scroll at 0 and the focus empty, so this build is applied at once
    // and every case starts from the same text.
    c.build_article(base);
    c.scroll_offset = test.scroll;
    Element& ai = c.element("ai-text");
    if (test.select_ai) {
      elements::track_selection(ai, 0, 4, c.selection_counter());
      // The selection alone is not enough to be engaged; its text block must have the focus as
      // well.
      c.focused = c.copy_candidates().front();  // the AI text
      ASSERT_EQ(c.focused.get(), &ai);
    }
    EXPECT_EQ(c.is_engaged(), test.engaged);
    c.build_article(next);
    // The sections follow at once; the AI text waits for the reader.
    EXPECT_EQ(text_of(c, "section-en-caption"), "English");
    EXPECT_EQ(c.has_pending_ai(), test.engaged);
    // The new explanation must be missing exactly when the reader is engaged, so one comparison
    // covers both outcomes.
    EXPECT_EQ(text_of(c, "ai-text").find("Land by a river") == std::string::npos, test.engaged);
    c.scroll_offset = 0;
    c.focused = nullptr;
    // The scroll and the focus were reset first, since the held update goes in once the reader is
    // no longer engaged. The result is true only if there was an update waiting.
    EXPECT_EQ(c.settle_pending(), test.engaged);
    // Whether it was applied at once or held back, the text ends up the same, with the block
    // character because the answer is still streaming.
    EXPECT_NE(text_of(c, "ai-text").find("Land by a river \u258C"), std::string::npos);
    EXPECT_FALSE(c.has_pending_ai());
  }

  // A status arriving is never held back, however far the reader has scrolled.
  c.build_article(base);
  // 40 is well past the limit of 1, so an AI update would have been held back here.
  c.scroll_offset = 40;
  LookupPresentation failed = base;
  failed.notice = Notice{"Lookup failed", std::nullopt, false};
  c.build_article(failed);
  EXPECT_TRUE(c.element("loading-panel").visible);
  EXPECT_FALSE(c.has_pending_ai());
}

TEST(NativeArticleBuild, WhileAStatusIsShownOnlyTheStatusTextCountsAsEngaged) {
  NativeLookupContent c;
  LookupPresentation p = streaming_article();
  c.build_article(p);
  Handle body = c.sections().at("en").body;
  elements::track_selection(*body, 0, 4, c.selection_counter());
  c.focused = body;
  EXPECT_TRUE(c.is_engaged());
  p.notice = Notice{"Looking up", std::nullopt, true};
  c.build_article(p);
  // The body was focused with a selection when the status took over. The article is no longer
  // shown, so it does not count.
  EXPECT_FALSE(c.is_engaged());
  // The first candidate is the status text now, whereas it is the AI text while an article is
  // shown.
  c.focused = c.copy_candidates().front();  // the status text, focused, nothing selected
  EXPECT_FALSE(c.is_engaged());
}

TEST(NativeArticleBuild, TheSkeletonStandsForWhatHasNotStreamedInYet) {
  NativeLookupContent c;
  LookupPresentation p = streaming_article();
  // A reference into p, so the edits in the loop reach the presentation without being assigned
  // back.
  auto& card = std::get<AiCard>(p.ai);
  struct Case {
    const char* name;
    std::optional<std::string> translation, explanation;
    bool streaming;
    bool translation_bar, explanation_bars;
  };
  // A placeholder needs both a missing text and a running stream. In the last row the explanation
  // is missing too, but the stream has ended and nothing more will come, so no bar is shown.
  const std::vector<Case> cases = {
      {"nothing yet", std::nullopt, std::nullopt, true, true, true},
      {"the translation", "Ufer", std::nullopt, true, false, true},
      {"both", "Ufer", "Land", true, false, false},
      {"ended without an explanation", "Ufer", std::nullopt, false, false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    card.translation = test.translation;
    card.explanation = test.explanation;
    card.streaming = test.streaming;
    // Set by hand before each build, so a false found afterwards can only come from the build
    // having stopped the pulse.
    c.skeleton().pulse_running = true;
    c.build_article(p);
    const auto& skeleton = c.skeleton();
    EXPECT_EQ(skeleton.translation_missing, test.translation_bar);
    EXPECT_EQ(skeleton.explanation_missing, test.explanation_bars);
    EXPECT_EQ(skeleton.translation->visible, test.translation_bar);
    EXPECT_EQ(skeleton.explanation->visible, test.explanation_bars);
    EXPECT_EQ(skeleton.root->visible, test.translation_bar || test.explanation_bars);
    // A running pulse keeps running while something is still missing, and stops after.
    EXPECT_EQ(skeleton.pulse_running, test.translation_bar || test.explanation_bars);
  }
}

TEST(NativeArticleBuild, TheActionButtonLivesInItsPlacementAndIsSwappedWhenItChanges) {
  using content::Placement;
  using lookup::presentation::PresentationAction;
  NativeLookupContent c;
  // An empty presentation builds the tree, and from there the button is driven through set_action
  // directly.
  c.build_article(LookupPresentation{});
  // Finds the panel that holds this very button by comparing handles. An empty handle matches no
  // child and gives "none".
  const auto parent_of = [&](const Handle& button) -> std::string {
    for (const char* panel : {"loading-panel", "ai-body-panel", "article-panel"}) {
      const auto& children = c.element(panel).children;
      if (std::find(children.begin(), children.end(), button) != children.end()) return panel;
    }
    return "none";
  };
  // Counts by name rather than by handle, so an old button left behind in another panel is noticed
  // even though c.action() no longer refers to it.
  const auto count = [&] {
    long n = 0;
    for (const char* panel : {"loading-panel", "ai-body-panel", "article-panel"}) {
      const auto& children = c.element(panel).children;
      n += std::count_if(children.begin(), children.end(),
                         [](const Handle& h) { return h->name == "action"; });
    }
    return n;
  };
  struct Step {
    const char* name;
    std::optional<PresentationAction> action;
    Placement placement;
    const char* parent;
    const char* label;
    bool same_button;
  };
  // Each step is judged against the one before it. A button survives only when action and
  // placement both stay the same: moving Retry to the AI body makes a new one. The last step
  // changes the placement but has no action, so nothing happens.
  const std::vector<Step> steps = {
      {"placement 0, centred", PresentationAction::Cancel, Placement::Loading, "loading-panel",
       "Cancel", false},
      {"the same again keeps the button", PresentationAction::Cancel, Placement::Loading,
       "loading-panel", "Cancel", true},
      {"another action in place", PresentationAction::Retry, Placement::Loading, "loading-panel",
       "Retry", false},
      {"the same action moved to placement 1", PresentationAction::Retry, Placement::AiBody,
       "ai-body-panel", "Retry", false},
      {"placement 2", PresentationAction::SignIn, Placement::Article, "article-panel", "Sign in",
       false},
      {"none removes it", std::nullopt, Placement::Article, "none", "", false},
      {"none again does nothing", std::nullopt, Placement::Loading, "none", "", true},
  };
  // Empty at the start, so the first button made already counts as a different one.
  Handle previous;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    c.set_action(step.action, step.placement);
    const Handle button = c.action();
    EXPECT_EQ(parent_of(button), step.parent);
    // After two steps in a row without an action both handles are empty, and that compares as the
    // same.
    EXPECT_EQ(button == previous, step.same_button);
    EXPECT_EQ(count(), button ? 1L : 0L);
    if (button) {
      EXPECT_EQ(elements::plain_text(button->runs), step.label);
      // Only the loading panel centres its button; the AI body and the article align it to the
      // left.
      EXPECT_EQ(button->align, step.placement == Placement::Loading ? elements::Align::Center
                                                                    : elements::Align::Left);
    }
    previous = button;
  }
}

}  // namespace
}  // namespace glimmary::platform::windows_lookup
