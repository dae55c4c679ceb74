/*
 * Checks how a lookup run becomes what the user sees: status and detail lines, notice, main
 * action, AI section, dictionary sections and copied text. Small builders make packs, senses,
 * entries and results, and the fixture wraps a recognition outcome in a run, whose dictionary and
 * AI states a test then overwrites before asking for the presentation. Presenting reads the run,
 * while expanding a dictionary changes it, so the expansion checks depend on the order of their
 * calls. The article tests need no run: they pass a hand-built lookup and a language pair straight
 * to the sense selection.
 */
#include "lookup/presentation.hpp"

#include "util/unicode_text.hpp"

#include <velm/testing.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace glimmary::lookup;
using model::AiAnswer;
using model::AiDenial;
using model::AiFinished;
using model::AiNotRequested;
using model::AiStreaming;
using model::DictionaryApplied;
using model::DictionaryPackResult;
using model::DictionaryPending;
using model::LookupRun;
using model::LookupTrigger;
using presentation::AiCard;
using presentation::AiMessage;
using presentation::AiNone;
using presentation::AiSectionView;
using presentation::Notice;
using presentation::PresentationAction;
using presentation::PrimaryAction;
using presentation::SectionExpansion;
using snapshot::LookupSnapshot;
using snapshot::RecognitionOutcome;
using snapshot::RecognitionState;

namespace gm = gm_dictionary;

// --- dictionary fixtures -------------------------------------------------------------------

gm::DictionaryPackMeta pack(std::string id, std::string title, std::string source = "en",
                            std::string target = "en") {
  // The default pair, English to English, makes a monolingual pack, for which the English
  // definitions are the meanings. A test that wants translations as meanings has to pass another
  // target language.
  return gm::DictionaryPackMeta{
      std::move(id), std::move(title), std::move(source), std::move(target), 1, 1, 1};
}

// A sense whose meanings are definitions in `language`.
gm::DictionarySense sense(std::int64_t id, std::vector<std::string> meanings,
                          std::string language = "en", std::uint8_t role = 0) {
  // The meanings become definitions, and the equivalents stay empty. Tests that care about the
  // order between the two add the equivalents themselves.
  gm::DictionarySense s;
  s.id = id;
  s.role = role;
  for (auto& meaning : meanings) {
    s.definitions.push_back({language, std::move(meaning), {}});
  }
  return s;
}

gm::DictionaryEntry entry(std::int64_t id, std::string headword,
                          std::vector<gm::DictionarySense> senses) {
  // The headword is copied into the entry first and moved into the variant last. The variant's id
  // equals the matched form's id, which makes it the matched variant. The tests for excluded
  // variants and for pronunciation order rely on that id being 1.
  gm::DictionaryEntry e;
  e.id = id;
  e.headword = headword;
  e.matched_form.variant_id = 1;
  gm::DictionaryVariant variant;
  variant.id = 1;
  variant.text = std::move(headword);
  e.article.variants.push_back(std::move(variant));
  e.article.senses = std::move(senses);
  return e;
}

// Ranks every sense of every entry in stored order.
gm::DictionaryLookup lookup_of(std::vector<gm::DictionaryEntry> entries) {
  // The ranking refers to senses by entry id and sense id, so it has to be filled before the
  // entries are moved away below. Sense ids may repeat between entries, but must differ within
  // one.
  gm::DictionaryLookup lookup;
  lookup.query = "cat";
  for (const auto& e : entries) {
    for (const auto& s : e.article.senses) {
      lookup.ranked_senses.push_back({e.id, s.id, 0});
    }
  }
  lookup.entries = std::move(entries);
  return lookup;
}

// The smallest lookup that yields an article in an English to English pack: one entry with one
// English definition.
gm::DictionaryLookup single_sense_lookup() {
  return lookup_of({entry(1, "cat", {sense(1, {"a feline"})})});
}

// The title is always "Pack " plus the id, which is where expected texts such as "No match in Pack
// a" come from.
DictionaryPackResult found(std::string id, gm::DictionaryLookup lookup) {
  return DictionaryPackResult::found(pack(id, "Pack " + id), std::move(lookup));
}
DictionaryPackResult word_miss(std::string id) {
  return DictionaryPackResult::word_miss(pack(id, "Pack " + id), "cat");
}
// The last argument is the error text. It comes back as the message of the pack's section, and
// after the pack's title in the notice when no pack could be read.
DictionaryPackResult unavailable(std::string id) {
  return DictionaryPackResult::unavailable(pack(id, "Pack " + id), "cat", "pack file is damaged");
}

DictionaryApplied applied(std::vector<DictionaryPackResult> results) {
  return DictionaryApplied{std::nullopt, std::nullopt, std::move(results)};
}

// An answer and a denial exclude each other in these fixtures: this helper leaves the denial
// empty, and the next one leaves the answer empty.
AiFinished answer(AiAnswer a) {
  return AiFinished{std::move(a), {}};
}
AiFinished denied(AiDenial denial) {
  return AiFinished{std::nullopt, std::move(denial)};
}

RecognitionOutcome word() {
  return RecognitionOutcome::make("cat", "Local CPU OCR (English)");
}
RecognitionOutcome no_word() {
  return RecognitionOutcome::make("No word under cursor", "Local OCR miss", "nothing readable");
}

class LookupPresentationTest : public ::testing::Test {
 protected:
  // The run takes its source language from its own default, which the expected "Recognizing
  // English text…" shows to be English. Tests for another language set it afterwards. The snapshot
  // id is an arbitrary value that the state table expects to find again in the presentation.
  LookupRun make_run(RecognitionOutcome outcome) {
    LookupSnapshot s;
    s.snapshot_id = 7;
    s.recognition = std::move(outcome);
    return LookupRun(LookupTrigger::Hotkey, std::move(s), dispatcher.clock());
  }

  // A member of the fixture, so it outlives the runs that are built with its clock inside a test
  // body.
  velm::TestDispatcher dispatcher;
};

// --- the texts and choices of a run's state ------------------------------------------------

TEST_F(LookupPresentationTest, StateTable) {
  // The first three values after the name are the run's input, and the rest is expected output. An
  // empty notice or action means that none may be shown, not that it goes unchecked.
  struct Case {
    const char* name;
    RecognitionOutcome recognition;
    model::LookupDictionaryState dictionary;
    model::LookupAiState ai;
    std::string status;
    std::string detail;
    std::optional<Notice> notice;
    std::optional<PrimaryAction> action;
    std::string state_label;
  };
  const auto found_cat = applied({found("a", single_sense_lookup())});
  const auto missed = applied({word_miss("a")});
  // The last field is true in the rows where work is still going on and false where the outcome is
  // settled, as with a miss or a failure.
  const Notice looking{"Looking up local dictionaries...", std::nullopt, true};
  const std::string looking_cat = "Looking up 'cat' in local dictionaries...";
  const std::string no_word_text =
      "No readable word was found under the cursor. Try again over a word.";
  // The rows fix which state wins. Unfinished or failed recognition comes before everything else,
  // and a pending dictionary hides the AI, even one that is streaming or denied. Once the
  // dictionary is applied, AI output or a denial takes over the status and detail lines from the
  // dictionary result, except for the "disabled" denial, which reads as if AI had not been asked.
  // With no word found, a running AI stream still replaces the no-word notice.
  const std::vector<Case> cases{
      {"recognizing", RecognitionOutcome::pending(RecognitionState::recognizing()),
       DictionaryApplied{}, AiNotRequested{}, "Recognizing text…", "Recognizing text…",
       Notice{"Recognizing English text…", std::nullopt, true}, PrimaryAction::CancelRecognition,
       "Recognizing text"},
      {"slow", RecognitionOutcome::pending(RecognitionState::slow()), DictionaryApplied{},
       AiNotRequested{}, "Recognizing text…", "Recognizing text…",
       Notice{"Recognizing English text…",
              "Text recognition is taking longer than usual. Please wait.", true},
       PrimaryAction::CancelRecognition, "Recognizing text"},
      {"timed out", RecognitionOutcome::pending(RecognitionState::timed_out()), DictionaryApplied{},
       AiNotRequested{}, "Recognition failed.",
       "Could not finish text recognition. Please try again.",
       Notice{"Text recognition took too long. Please try again.", std::nullopt, false},
       PrimaryAction::CloseFailed, "Recognition failed"},
      {"failed", RecognitionOutcome::pending(RecognitionState::failed("model missing")),
       DictionaryApplied{}, AiNotRequested{}, "Recognition failed.",
       "Could not finish text recognition. Please try again.",
       Notice{"Could not finish text recognition. Please try again.", "model missing", false},
       PrimaryAction::CloseFailed, "Recognition failed"},
      {"ai streaming, dictionary pending", word(), DictionaryPending{}, AiStreaming{},
       "Looking up local dictionaries...", looking_cat, looking, std::nullopt, "Loading"},
      {"ai streaming, dictionary applied", word(), found_cat,
       AiStreaming{AiAnswer{"", " Katze ", {}, ""}}, "AI is writing...", "Katze", std::nullopt,
       std::nullopt, "AI streaming"},
      {"ai answer", word(), missed, answer(AiAnswer{"cat", "Katze", {}, ""}), "AI answer ready.",
       "Katze", std::nullopt, std::nullopt, "AI ready"},
      {"sign-in denial, dictionary pending", word(), DictionaryPending{},
       denied(AiDenial::sign_in_required()), "Looking up local dictionaries...", looking_cat,
       looking, std::nullopt, "Loading"},
      {"sign-in denial, dictionary applied", word(), missed, denied(AiDenial::sign_in_required()),
       "AI unavailable.", "Sign in to use AI Context.", std::nullopt,
       PrimaryAction::TurnOnAiContext, "AI denied"},
      {"message denial", word(), found_cat, denied(AiDenial::with_message("Server is busy.")),
       "AI unavailable.", "Server is busy.", std::nullopt, PrimaryAction::RetryAi, "AI denied"},
      {"ai disabled, dictionary pending", word(), DictionaryPending{}, denied(AiDenial::disabled()),
       "Looking up local dictionaries...", looking_cat, looking, std::nullopt, "Loading"},
      {"ai disabled, found", word(), found_cat, denied(AiDenial::disabled()),
       "Dictionary entry ready.", "Dictionary results are ready.", std::nullopt, std::nullopt,
       "Dictionary found"},
      {"no ai, dictionary pending", word(), DictionaryPending{}, AiNotRequested{},
       "Looking up local dictionaries...", looking_cat, looking, std::nullopt, "Loading"},
      {"no ai, miss", word(), missed, AiNotRequested{}, "No dictionary result.",
       "No dictionary entry found.", Notice{"No match in Pack a", std::nullopt, false},
       std::nullopt, "Dictionary miss"},
      {"no word", no_word(), DictionaryApplied{}, AiNotRequested{}, "No word under cursor.",
       no_word_text, Notice{no_word_text, std::nullopt, false}, PrimaryAction::AskAiAboutScreen,
       "No word"},
      {"no word, ai disabled", no_word(), DictionaryApplied{}, denied(AiDenial::disabled()),
       "No word under cursor.", no_word_text, Notice{no_word_text, std::nullopt, false},
       std::nullopt, "No word"},
      {"no word, ai streaming", no_word(), DictionaryApplied{},
       AiStreaming{AiAnswer{"", "", {"feline"}, ""}}, "AI is writing...", "Also: feline",
       std::nullopt, std::nullopt, "AI streaming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dictionary and AI states are assigned after construction, so whatever the constructor
    // chose for them has no influence on the row.
    auto run = make_run(c.recognition);
    run.dictionary = c.dictionary;
    run.ai = c.ai;
    EXPECT_EQ(presentation::status_line(run), c.status);
    EXPECT_EQ(presentation::detail_message(run), c.detail);
    EXPECT_EQ(model::run_state_label(run), c.state_label);
    const auto p = presentation::present_lookup(run);
    EXPECT_EQ(p.snapshot_id, 7u);
    // Worked out from the run rather than listed in the table: recognition counts as finished when
    // the outcome holds no pending state.
    EXPECT_EQ(p.recognition_finished, run.snapshot.recognition.pending_state() == nullptr);
    EXPECT_EQ(p.notice, c.notice);
    EXPECT_EQ(p.primary_action, c.action);
    // The action can be asked for directly or read from the whole presentation, and both ways have
    // to agree.
    EXPECT_EQ(presentation::primary_action(run), c.action);
  }
}

// The sign-in a lookup started goes with its "Sign in" and nowhere else.
TEST_F(LookupPresentationTest, TheSignInStartedFromTheLookupIsShownWhileItsSignInIsOffered) {
  // The run is set up so that its main action is the sign-in: a word was read, the dictionary is
  // applied and AI was denied for want of an account. With a pending dictionary the denial would
  // stay hidden.
  auto run = make_run(word());
  run.dictionary = applied({word_miss("a")});
  run.ai = denied(AiDenial::sign_in_required());
  // The denial alone offers the sign-in but shows no attempt, because none has been started from
  // this run yet.
  EXPECT_EQ(presentation::present_lookup(run).sign_in, std::nullopt);
  // One attempt is as default-constructed, the other has failed with a text. Both must be passed
  // on unchanged, so that a failure stays visible beside the button that can start again.
  for (const model::SignInAttempt& attempt :
       {model::SignInAttempt{}, model::SignInAttempt{false, "Sign-in timed out"}}) {
    SCOPED_TRACE(attempt.failure);
    // Needed on the second pass, because the first one ended by replacing the denial with an
    // answer.
    run.ai = denied(AiDenial::sign_in_required());
    run.sign_in = attempt;
    auto p = presentation::present_lookup(run);
    EXPECT_EQ(p.primary_action, PrimaryAction::TurnOnAiContext);
    EXPECT_EQ(p.sign_in, attempt);
    // Once an answer came (signed in and retried), nothing of the attempt is left.
    run.ai = answer(AiAnswer{"cat", "Katze", {}, ""});
    // The run still holds the attempt at this point. The presentation drops it because the sign-in
    // is no longer offered, so nobody has to clear the field when the answer arrives.
    EXPECT_EQ(presentation::present_lookup(run).sign_in, std::nullopt);
  }
}

TEST_F(LookupPresentationTest, ActionsCarryTheirElementIdsLabelsAndCodes) {
  struct Case {
    PrimaryAction action;
    const char* element_id;
    const char* label;
    PresentationAction offered;
    std::uint8_t code;
  };
  // Cancelling recognition and closing a failed one share the element id "close-ocr", so the id
  // alone does not tell them apart. Their labels, offered actions and codes do.
  for (const auto& c : std::vector<Case>{
           {PrimaryAction::CancelRecognition, "close-ocr", "Cancel", PresentationAction::Cancel, 0},
           {PrimaryAction::CloseFailed, "close-ocr", "Close", PresentationAction::Close, 1},
           {PrimaryAction::AskAiAboutScreen, "ask-ai-about-screen", "Ask AI about screen",
            PresentationAction::AskAi, 2},
           {PrimaryAction::TurnOnAiContext, "lookup-ai-sign-in", "Turn on AI Context",
            PresentationAction::SignIn, 3},
           {PrimaryAction::RetryAi, "retry-lookup", "Retry", PresentationAction::Retry, 4},
       }) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(presentation::element_id(c.action), c.element_id);
    EXPECT_EQ(presentation::label(c.action), c.label);
    EXPECT_EQ(presentation::presentation_action(c.action), c.offered);
    EXPECT_EQ(presentation::action_code(c.offered), c.code);
  }
  // No action has a code of its own, 255, which lies well outside the 0 to 4 used by the real
  // actions.
  EXPECT_EQ(presentation::action_code(std::nullopt), 255);

  // The offered action follows the run's current state: without a word it is to ask AI about the
  // screen, and once an answer is there nothing is offered any more.
  auto run = make_run(no_word());
  EXPECT_EQ(presentation::offered_action(run), PresentationAction::AskAi);
  run.ai = answer(AiAnswer{"cat", "Katze", {}, ""});
  EXPECT_EQ(presentation::offered_action(run), std::nullopt);
}

TEST_F(LookupPresentationTest, NoResultNotices) {
  // The default for the detail lets the rows that expect none leave it out.
  struct Case {
    const char* name;
    std::vector<std::string> selected;
    std::vector<DictionaryPackResult> results;
    std::string message;
    std::optional<std::string> detail = std::nullopt;
  };
  // Only real misses count towards the message. Three of them give a number, while one miss beside
  // one unreadable pack names the pack that was searched, "Pack b". With no results at all, the
  // selected ids decide between "nothing selected" and "not installed".
  const std::vector<Case> cases{
      {"three misses",
       {"a", "b", "c"},
       {word_miss("a"), word_miss("b"), word_miss("c")},
       "No results in 3 dictionaries"},
      {"one miss, one unavailable",
       {"a", "b"},
       {unavailable("a"), word_miss("b")},
       "No match in Pack b"},
      // Every pack failed (a corrupt article, a damaged file): an error, never a miss.
      {"two unavailable",
       {"a", "b"},
       {unavailable("a"), unavailable("b")},
       "Could not read the selected dictionaries.",
       "Pack a: pack file is damaged"},
      {"nothing selected", {}, {}, "No offline dictionaries selected."},
      // The selection names packs that are not installed: no result exists for them.
      {"selected but not installed",
       {"gone"},
       {},
       "Selected offline dictionaries are not installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = make_run(word());
    // The selection is set apart from the results because the two can differ: an id whose pack is
    // not installed has no result to go with it.
    run.selected_dictionary_ids = c.selected;
    run.dictionary = applied(c.results);
    EXPECT_EQ(presentation::present_lookup(run).notice, (Notice{c.message, c.detail, false}));
    // The status line is the same for all rows, including the one where no pack could be read. The
    // difference shows in the notice and in the detail line.
    EXPECT_EQ(presentation::status_line(run), "No dictionary result.");
    // Only the row with two unreadable packs expects a notice detail, so its presence picks the
    // expected detail line here.
    EXPECT_EQ(presentation::detail_message(run), c.detail ? "Could not read the selected "
                                                            "dictionaries."
                                                          : "No dictionary entry found.");
  }
}

TEST_F(LookupPresentationTest, SlowRecognitionOfAnotherLanguageNamesIt) {
  auto run = make_run(RecognitionOutcome::pending(RecognitionState::slow()));
  // Set after construction, since the fixture builds runs for the default language. The code "ja"
  // has to appear as the language's name.
  run.source_language = "ja";
  const auto notice = presentation::present_lookup(run).notice;
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->message, "Recognizing Japanese text…");
}

// An unknown source code ends the process here, whereas the Lookup tab shows an unknown target
// code as it is. Code that builds a run must therefore settle the language before presenting it.
// The death test runs the call in a child process and matches the text against its error output.
TEST_F(LookupPresentationTest, UnsupportedSourceLanguageIsABrokenInvariant) {
  auto run = make_run(RecognitionOutcome::pending(RecognitionState::recognizing()));
  run.source_language = "xx";
  EXPECT_DEATH(presentation::present_lookup(run), "lookup source language is validated");
}

// --- the AI section ----------------------------------------------------------------------

TEST_F(LookupPresentationTest, AiSection) {
  struct Case {
    const char* name;
    model::LookupDictionaryState dictionary;
    model::LookupAiState ai;
    AiSectionView view;
  };
  const auto missed = applied({word_miss("a")});
  // The card's title is the answer's entry, trimmed, or the recognized word "cat" when the entry
  // is blank. The waiting text is there only until something arrives: the entry " Cat " on its own
  // already removes it. A finished answer in which all fields are blank becomes a message instead
  // of an empty card, and while the dictionary is pending neither a stream nor a sign-in denial is
  // shown.
  const std::vector<Case> cases{
      {"not requested", missed, AiNotRequested{}, AiNone{}},
      {"streaming, dictionary pending", DictionaryPending{}, AiStreaming{}, AiNone{}},
      {"streaming, nothing yet", missed, AiStreaming{},
       AiCard{"cat", std::nullopt, std::nullopt, std::nullopt, true, "AI is writing..."}},
      {"streaming, translation", missed, AiStreaming{AiAnswer{"", "  Katze\n", {}, ""}},
       AiCard{"cat", "Katze", std::nullopt, std::nullopt, true, std::nullopt}},
      {"streaming, entry only", missed, AiStreaming{AiAnswer{" Cat ", "", {}, ""}},
       AiCard{"Cat", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt}},
      {"finished, two alternatives", missed, answer(AiAnswer{"", "", {"feline", "kitty"}, ""}),
       AiCard{"cat", std::nullopt, "Also: feline, kitty", std::nullopt, false, std::nullopt}},
      {"finished, full", missed, answer(AiAnswer{" Kater ", "Katze", {"Mieze"}, " a pet \n"}),
       AiCard{"Kater", "Katze", "Also: Mieze", "a pet", false, std::nullopt}},
      {"finished, empty", missed, answer(AiAnswer{"  ", " ", {}, "\n"}),
       AiMessage{"AI Context returned an empty answer."}},
      {"disabled", missed, denied(AiDenial::disabled()), AiNone{}},
      {"sign-in, dictionary pending", DictionaryPending{}, denied(AiDenial::sign_in_required()),
       AiNone{}},
      {"sign-in", missed, denied(AiDenial::sign_in_required()),
       AiMessage{"Sign in to use AI Context."}},
      {"message", missed, denied(AiDenial::with_message("Quota reached.")),
       AiMessage{"Quota reached."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = make_run(word());
    run.dictionary = c.dictionary;
    run.ai = c.ai;
    EXPECT_EQ(presentation::present_lookup(run).ai, c.view);
  }

  // AI asked about the screen while recognition still runs: the card and a denial show as such.
  auto run = make_run(RecognitionOutcome::pending(RecognitionState::recognizing()));
  // With no word read yet, the title and the waiting text speak of the recognition instead of the
  // AI, although it is the AI section that is shown.
  run.ai = AiStreaming{};
  EXPECT_EQ(presentation::present_lookup(run).ai,
            AiSectionView(AiCard{"Recognizing text", std::nullopt, std::nullopt, std::nullopt, true,
                                 "Recognizing text…"}));
  run.ai = denied(AiDenial::with_message("Quota reached."));
  EXPECT_EQ(presentation::present_lookup(run).ai, AiSectionView(AiMessage{"Quota reached."}));
}

TEST_F(LookupPresentationTest, AiAnswerAndCopyText) {
  struct Case {
    const char* name;
    model::LookupAiState ai;
    std::string text;
    std::optional<std::string> copy;
  };
  // Lines are trimmed and blank ones left out. The entry is used only when the answer has nothing
  // else: the first row has the entry "cat" and its text starts with "Katze", while the third has
  // only the entry and yields "cat". Where the text is empty, the copy text is absent rather than
  // an empty string, so a caller can tell that there is nothing to copy.
  const std::vector<Case> cases{
      {"every line", answer(AiAnswer{"cat", " Katze ", {"Kater", "Mieze"}, " a pet\n"}),
       "Katze\nAlso: Kater, Mieze\na pet", "Katze\nAlso: Kater, Mieze\na pet"},
      {"two alternatives only", answer(AiAnswer{"", "", {"feline", "kitty"}, ""}),
       "Also: feline, kitty", "Also: feline, kitty"},
      {"entry only", AiStreaming{AiAnswer{"  cat ", "", {}, " "}}, "cat", "cat"},
      {"empty stream", AiStreaming{}, "", std::nullopt},
      {"blank answer", answer(AiAnswer{" ", "\t", {}, ""}), "", std::nullopt},
      {"denied", denied(AiDenial::with_message("Quota reached.")), "", std::nullopt},
      {"not requested", AiNotRequested{}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = make_run(word());
    // Applied without results, so that no row is influenced by a dictionary that is still pending.
    run.dictionary = applied({});
    run.ai = c.ai;
    EXPECT_EQ(presentation::ai_answer_text(run), c.text);
    EXPECT_EQ(presentation::ai_copy_text(run), c.copy);
  }
}

// --- dictionary sections -------------------------------------------------------------------

TEST_F(LookupPresentationTest, FoundSectionsComeFirstAndEveryOtherHasAMessage) {
  // Nothing is assigned before the first check, which therefore sees the dictionary state that a
  // run with a word starts with.
  auto run = make_run(word());
  EXPECT_TRUE(presentation::present_lookup(run).sections.empty());  // dictionary pending

  // Pack d has the word, but nothing in its target language.
  auto untranslated = lookup_of({entry(1, "cat", {sense(1, {"Katze"}, "de")})});
  // Kept as a variable so that a part of speech can be added. It must reach the copied text
  // further down.
  auto noun = single_sense_lookup();
  noun.entries[0].article.senses[0].part_of_speech = "noun";
  // The packs go in as a, b, c, d and come out as b, d, a, c. Those that have the word move to the
  // front, the others follow, and the order within each group is kept. Pack d stays in the first
  // group although it has nothing to display.
  run.dictionary =
      applied({word_miss("a"), found("b", noun), unavailable("c"), found("d", untranslated)});
  const auto sections = presentation::present_lookup(run).sections;
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].dictionary_id, "b");
  EXPECT_EQ(sections[0].title, "Pack b");
  ASSERT_TRUE(sections[0].article);
  // A section has either an article or a message, and the checks below see the same split in the
  // others.
  EXPECT_FALSE(sections[0].message);
  EXPECT_EQ(sections[1].dictionary_id, "d");
  EXPECT_FALSE(sections[1].article);
  EXPECT_EQ(sections[1].message, "No displayable meaning in this dictionary.");
  // Having the word is not enough to offer more: without an article there is nothing to expand.
  EXPECT_EQ(sections[1].expansion, SectionExpansion::Nothing);
  EXPECT_EQ(sections[2].dictionary_id, "a");
  EXPECT_EQ(sections[2].message, "No match for \u201ccat\u201d.");
  EXPECT_EQ(sections[3].dictionary_id, "c");
  EXPECT_EQ(sections[3].title, "Pack c");
  EXPECT_EQ(sections[3].message, "pack file is damaged");

  // The copied texts run parallel to the sections, so the entry at index 2 belongs to pack a here
  // too. A section without an article still takes its place, with the article left empty.
  const auto copies = presentation::copy_text(run);
  ASSERT_EQ(copies.size(), 4u);
  ASSERT_TRUE(copies[0].article);
  EXPECT_EQ(copies[0].article->headword, "cat");
  ASSERT_EQ(copies[0].article->senses.size(), 1u);
  EXPECT_EQ(copies[0].article->senses[0],
            (presentation::CopySense{"noun", std::nullopt, {"a feline"}}));
  EXPECT_FALSE(copies[1].article);
  EXPECT_EQ(copies[2].dictionary_id, "a");
}

// An entry found for part of a compound whose prefix negates it says whose part it is, in every
// section both windows draw; a whole word's entry does not.
TEST_F(LookupPresentationTest, AnEntryForPartOfANegatedCompoundNamesTheCompound) {
  auto part = RecognitionOutcome::make("exclusive", "Local CPU OCR (English)");
  // The word inside the outcome is changed in place, before the outcome is moved into the run.
  part.word()->part_of = "non-exclusive";
  auto run = make_run(std::move(part));
  // Two packs with different entries show that the compound is named in each section, not just in
  // the first.
  run.dictionary = applied({found("a", lookup_of({entry(1, "exclusive", {sense(1, {"sole"})})})),
                            found("b", lookup_of({entry(2, "exclusive", {sense(2, {"only"})})}))});
  for (const auto& section : presentation::present_lookup(run).sections) {
    ASSERT_TRUE(section.article);
    EXPECT_EQ(section.article->headword, "exclusive, from non-exclusive");
  }
  auto whole = make_run(RecognitionOutcome::make("exclusive", "Local CPU OCR (English)"));
  // The same dictionary state is used again, so the missing compound is the one difference between
  // the two runs.
  whole.dictionary = run.dictionary;
  EXPECT_EQ(presentation::present_lookup(whole).sections[0].article->headword, "exclusive");
}

TEST_F(LookupPresentationTest, ExpansionAndExpandingOnce) {
  gm::DictionaryExample example{{"en", "a cat sat", {}}, std::nullopt};
  auto one_example = sense(1, {"a feline"});
  one_example.examples = {example};
  // Copied before the second example is added, so the first sense keeps its single example.
  auto two_examples = one_example;
  two_examples.examples.push_back(
      {{"en", "the cat ran", {}}, gm::DictionaryLocalizedText{"de", "die Katze lief", {}}});
  // German meanings count as translations only for a pack whose target is German, which is why the
  // case that uses this sense builds its own pack.
  auto five_equivalents = sense(1, {"Katze", "Kater", "Mieze", "Samtpfote", "Stubentiger"}, "de");

  struct Case {
    const char* name;
    DictionaryPackResult result;
    SectionExpansion expansion;
  };
  // Each row goes just past a limit, or stays within it. One example is shown and a second one is
  // held back. Of four monolingual senses three are shown and the fourth is held back. Of five
  // translations three are shown, which leaves two for the expansion.
  const std::vector<Case> cases{
      {"everything shown", found("a", lookup_of({entry(1, "cat", {one_example})})),
       SectionExpansion::Nothing},
      {"two examples", found("a", lookup_of({entry(1, "cat", {two_examples})})),
       SectionExpansion::MoreExamples},
      {"held-back senses",
       found("a",
             lookup_of({entry(
                 1, "cat", {sense(1, {"a"}), sense(2, {"b"}), sense(3, {"c"}), sense(4, {"d"})})})),
       SectionExpansion::MoreMeanings},
      {"held-back meanings",
       DictionaryPackResult::found(pack("a", "Pack a", "en", "de"),
                                   lookup_of({entry(1, "cat", {five_equivalents})})),
       SectionExpansion::MoreMeanings},
      {"miss", word_miss("a"), SectionExpansion::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = make_run(word());
    run.dictionary = applied({c.result});
    // Has to be read before the calls below, which change the run.
    EXPECT_EQ(presentation::present_lookup(run).sections.at(0).expansion, c.expansion);
    // An id that no section has is refused, and it leaves pack a as it was, since the next call
    // can still expand it.
    EXPECT_FALSE(presentation::expand_dictionary(run, "other"));
    const bool expandable = c.expansion == SectionExpansion::MoreMeanings ||
                            c.expansion == SectionExpansion::MoreExamples;
    // The result tells whether something changed. It is true once for a section that holds
    // something back. The second call returns false, as does the first for a section with nothing
    // more to show.
    EXPECT_EQ(presentation::expand_dictionary(run, "a"), expandable);
    EXPECT_FALSE(presentation::expand_dictionary(run, "a"));
    EXPECT_EQ(presentation::present_lookup(run).sections.at(0).expansion,
              expandable ? SectionExpansion::Expanded : c.expansion);
    // A refused request leaves no trace in the set, so a pack with nothing to expand is not
    // remembered as expanded.
    EXPECT_EQ(run.expanded_dictionary_ids.contains("a"), expandable);
  }
}

// --- article sense selection ------------------------------------------------------------------

TEST_F(LookupPresentationTest, APacksErrorTextIsBounded) {
  auto run = make_run(word());
  // The pack is both selected and unreadable, so its error text appears twice: as the section's
  // message and in the notice.
  run.selected_dictionary_ids = {"a"};
  run.dictionary = applied(
      {DictionaryPackResult::unavailable(pack("a", "Pack a"), "cat", std::string(100'000, 'e'))});
  const auto shown = presentation::present_lookup(run);
  ASSERT_EQ(shown.sections.size(), 1u);
  // The three extra bytes are the ellipsis, which takes three bytes in UTF-8 and is added after
  // the cut.
  EXPECT_EQ(shown.sections[0].message->size(),
            glimmary::util::unicode_text::kMaxShownTextBytes + 3);
  ASSERT_TRUE(shown.notice && shown.notice->detail);
  // The detail begins with "Pack a: " but is no longer than the section's message. The limit thus
  // covers the title as well, and a cut made only before joining them would give a longer text.
  EXPECT_EQ(shown.notice->detail->size(), glimmary::util::unicode_text::kMaxShownTextBytes + 3);
}

TEST(ArticleSenseSelection, MeaningBudgets) {
  // The counts for shown and held-back meanings have one element per shown sense, so both lists
  // have the same length in a row. Senses that are not shown at all are counted in the last field.
  struct Case {
    const char* name;
    bool bilingual;
    std::vector<std::size_t> meanings;  // per ranked sense
    std::vector<std::size_t> shown;     // meanings kept per shown sense
    std::vector<std::size_t> extra;     // meanings held back per shown sense
    std::size_t more_senses;
  };
  // With two languages, three meanings are shared out over the senses in rank order. For {2, 2, 1}
  // the first sense takes two, the second takes one and holds one back, and the third gets no
  // place. With one language the limit is three senses with one meaning each, so {3, 2} shows one
  // and one and holds back two and one.
  const std::vector<Case> cases{
      {"bilingual, five meanings first", true, {5, 1, 1}, {3}, {2}, 2},
      {"bilingual, two then two", true, {2, 2, 1}, {2, 1}, {0, 1}, 1},
      {"bilingual, one each", true, {1, 1, 1, 1}, {1, 1, 1}, {0, 0, 0}, 1},
      {"monolingual, five senses", false, {1, 1, 1, 1, 1}, {1, 1, 1}, {0, 0, 0}, 2},
      {"monolingual, one meaning per sense", false, {3, 2}, {1, 1}, {2, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source is English throughout, so the target alone decides whether the article is
    // bilingual.
    const std::string language = c.bilingual ? "de" : "en";
    std::vector<gm::DictionarySense> senses;
    for (std::size_t i = 0; i < c.meanings.size(); ++i) {
      std::vector<std::string> meanings;
      for (std::size_t m = 0; m < c.meanings[i]; ++m) {
        // The text carries the sense and meaning index, such as "meaning 1.0", so the check below
        // can tell that the first meaning of the right sense was kept.
        meanings.push_back(fmt::format("meaning {}.{}", i, m));
      }
      senses.push_back(sense(static_cast<std::int64_t>(i + 1), meanings, language));
    }
    const auto article =
        presentation::select_article_senses(lookup_of({entry(1, "cat", senses)}), "en", language);
    ASSERT_TRUE(article);
    // An assertion that stops the test, because the loop below uses the expected count to index
    // the article's senses.
    ASSERT_EQ(article->senses.size(), c.shown.size());
    for (std::size_t i = 0; i < c.shown.size(); ++i) {
      EXPECT_EQ(article->senses[i].meanings.size(), c.shown[i]);
      EXPECT_EQ(article->senses[i].extra_meanings.size(), c.extra[i]);
      EXPECT_EQ(article->senses[i].meanings.at(0), fmt::format("meaning {}.0", i));
    }
    EXPECT_EQ(article->more_senses.size(), c.more_senses);
  }
}

// However long a stored or packed text is, a window gets at most kMaxShownTextBytes of it (cut
// between scalars, with an ellipsis), and at most 200 senses of one dictionary.
TEST(ArticleSenseSelection, ShownTextsAndSenseCountsAreBounded) {
  constexpr std::size_t limit = glimmary::util::unicode_text::kMaxShownTextBytes;
  struct Case {
    const char* name;
    std::string definition;
    std::string shown;
  };
  const std::string a_limit(limit, 'a');
  // In the last row the first "é" would begin at the final byte within the limit and end one past
  // it. It is left out, so the text before the ellipsis is one byte shorter than the limit.
  const std::vector<Case> cases{
      {"at the limit: whole", a_limit, a_limit},
      {"4 MB: cut", std::string(4 * 1024 * 1024, 'a'), a_limit + "\u2026"},
      // "é" is two bytes: the one that would straddle the limit is dropped whole.
      {"cut between scalars", std::string(limit - 1, 'a') + "\u00e9\u00e9",
       std::string(limit - 1, 'a') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto article = presentation::select_article_senses(
        lookup_of({entry(1, "cat", {sense(1, {c.definition}, "en")})}), "en", "en");
    ASSERT_TRUE(article);
    EXPECT_EQ(article->senses.at(0).meanings.at(0), c.shown);
  }

  // A thousand senses with one meaning each are far more than the 200 that are kept. The cap
  // applies to shown and held-back senses together: with three shown in a monolingual article, 197
  // remain for the expansion.
  std::vector<gm::DictionarySense> senses;
  for (std::int64_t id = 1; id <= 1000; ++id)
    senses.push_back(sense(id, {fmt::format("meaning {}", id)}, "en"));
  const auto many =
      presentation::select_article_senses(lookup_of({entry(1, "cat", senses)}), "en", "en");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->senses.size() + many->more_senses.size(), 200u);
}

TEST(ArticleSenseSelection, FiveEquivalentsKeepTheirOrderAcrossShownAndExtra) {
  // No definitions here, so the meanings can come only from the equivalents, and their stored
  // order is the one to be kept.
  gm::DictionarySense s = sense(1, {}, "de");
  for (const char* text : {"Katze", "Kater", "Mieze", "Samtpfote", "Stubentiger"}) {
    s.equivalents.push_back({"de", text, {}, {}});
  }
  // The first sense already uses up the three meanings of a bilingual article. The second is
  // therefore not shown with a shortened list but moves as a whole to the further senses.
  const auto article = presentation::select_article_senses(
      lookup_of({entry(1, "cat", {s, sense(2, {"Hauskatze"}, "de")})}), "en", "de");
  ASSERT_TRUE(article);
  ASSERT_EQ(article->senses.size(), 1u);
  EXPECT_EQ(article->senses[0].meanings, (std::vector<std::string>{"Katze", "Kater", "Mieze"}));
  EXPECT_EQ(article->senses[0].extra_meanings,
            (std::vector<std::string>{"Samtpfote", "Stubentiger"}));
  ASSERT_EQ(article->more_senses.size(), 1u);
  EXPECT_EQ(article->more_senses[0].meanings, std::vector<std::string>{"Hauskatze"});
}

TEST(ArticleSenseSelection, RoleTwoSensesAreDemotedOnlyBesideOtherRoles) {
  // The role 2 senses are ranked first and third, and there would be room for all three. Even so
  // only "common" is shown, and the other two move behind it in their ranked order.
  const auto mixed = presentation::select_article_senses(
      lookup_of({entry(1, "cat",
                       {sense(1, {"rare"}, "en", 2), sense(2, {"common"}, "en", 0),
                        sense(3, {"obscure"}, "en", 2)})}),
      "en", "en");
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->senses.size(), 1u);
  EXPECT_EQ(mixed->senses[0].meanings, std::vector<std::string>{"common"});
  ASSERT_EQ(mixed->more_senses.size(), 2u);
  EXPECT_EQ(mixed->more_senses[0].meanings, std::vector<std::string>{"rare"});
  EXPECT_EQ(mixed->more_senses[1].meanings, std::vector<std::string>{"obscure"});

  // With no other role present there is nothing to put ahead of them, so both are shown. Demoting
  // them regardless would leave an article without a visible sense.
  const auto all_two = presentation::select_article_senses(
      lookup_of({entry(1, "cat", {sense(1, {"rare"}, "en", 2), sense(2, {"obscure"}, "en", 2)})}),
      "en", "en");
  ASSERT_TRUE(all_two);
  EXPECT_EQ(all_two->senses.size(), 2u);
  EXPECT_TRUE(all_two->more_senses.empty());
}

TEST(ArticleSenseSelection, SenseViewContent) {
  // Bilingual: equivalents before definitions, duplicates after trimming once, a source gloss.
  gm::DictionarySense bilingual = sense(1, {"Hauskatze", " Katze"}, "de");
  // Inserted in front of the German definitions, so it is the first English text. It becomes the
  // gloss, and the second English definition added next is not used.
  bilingual.definitions.insert(bilingual.definitions.begin(), {"en", "a small feline", {}});
  bilingual.definitions.push_back({"en", "a second gloss", {}});
  // The equivalents come first and give "Katze" after trimming. The blank one and the French one
  // are dropped, the latter because its language is not the target. The definition " Katze" then
  // repeats a meaning already taken, which leaves "Hauskatze" as the second.
  bilingual.equivalents = {{"de", "Katze ", {}, {}}, {"de", "  ", {}, {}}, {"fr", "chat", {}, {}}};
  bilingual.part_of_speech = "noun";
  bilingual.examples = {{{"en", "the cat", {}}, gm::DictionaryLocalizedText{"de", "die Katze", {}}},
                        {{"en", "cats", {}}, std::nullopt}};
  // The place in the ranking from which the search goes on. The call takes it by reference and
  // moves it past the sense it returns, which lets a caller walk through the senses one by one.
  std::size_t position = 0;
  const auto lookup = lookup_of({entry(1, "cat", {bilingual})});
  const auto next = presentation::next_sense_view(lookup, "en", "de", position);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->view.meanings, (std::vector<std::string>{"Katze", "Hauskatze"}));
  EXPECT_EQ(next->view.gloss, "a small feline");
  EXPECT_EQ(next->view.part_of_speech, "noun");
  // Both examples are returned. This view does not apply the limit that holds back a second
  // example in a section.
  ASSERT_EQ(next->view.examples.size(), 2u);
  EXPECT_EQ(next->view.examples[0].second, "die Katze");
  EXPECT_FALSE(next->view.examples[1].second);
  EXPECT_EQ(next->sense->id, 1);
  // The position now lies behind the only ranked sense, so the same call finds nothing more.
  EXPECT_FALSE(presentation::next_sense_view(lookup, "en", "de", position));

  // Monolingual: definitions before equivalents, no gloss, an empty part of speech is absent.
  gm::DictionarySense monolingual = sense(1, {"a feline"});
  monolingual.equivalents = {{"en", "kitty", {}, {}}};
  monolingual.part_of_speech = "";
  // Has to go back to the start, because the calls above moved it past the end of the other
  // lookup's ranking.
  position = 0;
  const auto mono = presentation::next_sense_view(lookup_of({entry(1, "cat", {monolingual})}), "en",
                                                  "en", position);
  ASSERT_TRUE(mono);
  // The order is the reverse of the bilingual case: the definition leads, and the equivalent
  // follows as a further meaning.
  EXPECT_EQ(mono->view.meanings, (std::vector<std::string>{"a feline", "kitty"}));
  EXPECT_FALSE(mono->view.gloss);
  EXPECT_FALSE(mono->view.part_of_speech);
}

TEST(ArticleSenseSelection, RankedSensesThatFindNothingAreSkipped) {
  // Variant 1 is the one the entry was matched by, so excluding it rules this sense out. The next
  // sense is ruled out the other way round, by a list of included variants that does not contain
  // 1.
  auto excluded = sense(1, {"excluded here"});
  excluded.excluded_variant_ids = {1};
  auto elsewhere = sense(2, {"for another variant"});
  elsewhere.included_variant_ids = {9};
  auto lookup =
      lookup_of({entry(1, "cat", {excluded, elsewhere, sense(3, {"kept"})}), entry(2, "cats", {})});
  // These go in front of the valid ranks, so the search has to step over them to reach a usable
  // sense. Stopping at the first one would find no article at all.
  lookup.ranked_senses.insert(lookup.ranked_senses.begin(),
                              {{99, 1, 0}, {2, 1, 0}, {1, 42, 0}});  // no entry, no senses, no id
  const auto article = presentation::select_article_senses(lookup, "en", "en");
  ASSERT_TRUE(article);
  ASSERT_EQ(article->senses.size(), 1u);
  EXPECT_EQ(article->senses[0].meanings, std::vector<std::string>{"kept"});
  EXPECT_TRUE(article->more_senses.empty());

  // All ranks now point to an entry that is not in the lookup. With nothing left to show, the
  // result is absent rather than an article without senses.
  auto nowhere = single_sense_lookup();
  for (auto& ranked : nowhere.ranked_senses) {
    ranked.entry_id = 5;
  }
  EXPECT_FALSE(presentation::select_article_senses(nowhere, "en", "en"));
}

TEST(ArticleSenseSelection, HeadwordIsTheFirstShownSensesEntry) {
  // "Cat" is ranked first, but its only meaning is French and cannot be shown for English to
  // English. Taking the headword from the first entry would put "Cat" above a sense that belongs
  // to "cat". Both senses have id 1, which works because ranks also name the entry.
  auto lookup = lookup_of(
      {entry(1, "Cat", {sense(1, {"Katze"}, "fr")}), entry(2, "cat", {sense(1, {"a feline"})})});
  const auto article = presentation::select_article_senses(lookup, "en", "en");
  ASSERT_TRUE(article);
  EXPECT_EQ(article->headword, "cat");
}

TEST(ArticleSenseSelection, Pronunciations) {
  using P = gm::DictionaryPronunciation;
  struct Case {
    const char* name;
    std::vector<P> matched;  // on the entry's matched variant
    std::vector<P> other;    // on a second variant listed before it
    std::vector<std::string> expected;
  };
  // The notation is compared without regard to case or surrounding blanks, and IPA is put between
  // slashes whether it came bare, in brackets or already in slashes. Repeats are found after that
  // step: "[kɑt]" equals the "/kɑt/" already taken, "/kæt/" fills the second place and "kɛt" no
  // longer fits. Texts marked "source" or with a blank notation are used only when no other
  // pronunciation exists.
  const std::vector<Case> cases{
      {"ipa in brackets with a region", {P{"[kæt]", "IPA", " US ", {}}}, {}, {"US /kæt/"}},
      {"bare ipa", {P{" kæt ", " ipa ", std::nullopt, {}}}, {}, {"/kæt/"}},
      {"ipa in slashes", {P{"/kæt/", "ipa", "", {}}}, {}, {"/kæt/"}},
      {"empty inside brackets", {P{"[ ]", "ipa", std::nullopt, {}}, P{"  ", "x", {}, {}}}, {}, {}},
      {"source only as fallback",
       {P{"cat", "source", std::nullopt, {}}, P{"kat", "respelling", std::nullopt, {}}},
       {},
       {"kat"}},
      {"source and blank notation when nothing else",
       {P{"cat", "Source", std::nullopt, {}}, P{"kat", "", std::nullopt, {}}},
       {},
       {"cat", "kat"}},
      {"matched variant first",
       {P{"kɑt", "ipa", std::nullopt, {}}},
       {P{"kæt", "ipa", std::nullopt, {}}},
       {"/kɑt/", "/kæt/"}},
      {"repeats dropped, at most two",
       {P{"kɑt", "ipa", std::nullopt, {}}},
       {P{"[kɑt]", "ipa", std::nullopt, {}}, P{"/kæt/", "ipa", std::nullopt, {}},
        P{"kɛt", "ipa", std::nullopt, {}}},
       {"/kɑt/", "/kæt/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = entry(1, "cat", {sense(1, {"a feline"})});
    // Index 0 is still the matched variant here. The insertion below moves it to index 1, so its
    // pronunciations have to be set first.
    e.article.variants[0].pronunciations = c.matched;
    gm::DictionaryVariant second;
    second.id = 2;
    second.text = "kat";
    second.pronunciations = c.other;
    // Placed in front on purpose: the matched variant's pronunciations must come first because it
    // was matched, not because it is stored first.
    e.article.variants.insert(e.article.variants.begin(), second);
    const auto article = presentation::select_article_senses(lookup_of({e}), "en", "en");
    ASSERT_TRUE(article);
    EXPECT_EQ(article->pronunciations, c.expected);
  }
}

TEST(ArticleSenseSelection, PushUniqueTrimmed) {
  std::vector<std::string> list;
  // The no-break space is trimmed like an ordinary one, so "cat" comes up three times and is kept
  // once. Blank texts add nothing. Case counts, so "Cat" is a separate item.
  for (const char* text : {" cat ", "cat", "\u00a0cat", "", "  ", "Cat"}) {
    presentation::push_unique_trimmed(list, text);
  }
  EXPECT_EQ(list, (std::vector<std::string>{"cat", "Cat"}));
}

}  // namespace
