/*
 * Turns a lookup run into what a window shows: notice, AI part, dictionary sections, main button
 * and the texts to copy. present_lookup collects these, while the status, detail and copy
 * functions can be called alone and work from the same run. Most texts are chosen by the first
 * rule that applies, in the order recognition, AI state, missing word, dictionary results, so the
 * same order has to hold in notice, status_line and detail_message or they would contradict each
 * other. Everything is computed afresh from the run on each call; only expand_dictionary changes
 * it, by adding to the expanded ids.
 */
#include "lookup/presentation.hpp"

#include "util/unicode_text.hpp"

#include <gm-dictionary/language.hpp>
#include <velm/invariant.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace glimmary::lookup::presentation {

namespace {

using model::AiDenial;
using model::AiFinished;
using model::AiNotRequested;
using model::AiStreaming;
using model::DictionaryPackResult;
using snapshot::trim_unicode;

constexpr std::string_view kLookingUp = "Looking up local dictionaries...";

// How many senses and meanings of one dictionary a window lists at most, with every text cut at
// util::unicode_text::kMaxShownTextBytes: far more than any real entry has (the longest article of
// the English starter pack has 75 senses of one meaning each), so nothing real is dropped, and a
// damaged pack or history cannot make a window lay out without end.
constexpr std::size_t kMaxShownSenses = 200;
// Counted per sense, not per dictionary: each sense collects its own list, so one article holds at
// most 200 * 20 = 4000 meanings.
constexpr std::size_t kMaxShownMeanings = 20;

using util::unicode_text::bounded;

// Refining does not count as pending, because it still carries the earlier results and those stay
// on show while the new pass runs.
bool dictionary_pending(const LookupRun& run) {
  return std::holds_alternative<model::DictionaryPending>(run.dictionary);
}

constexpr std::string_view kLookupFailed = "Could not read the selected dictionaries.";

// Results there are, and every one of them is a failure of its pack.
bool all_unavailable(const LookupRun& run) {
  const auto* results = model::dictionary_results(run.dictionary);
  // The empty check matters: all_of is true for an empty range, so a run with no dictionaries
  // would otherwise be reported as a read failure.
  return results != nullptr && !results->empty() &&
         std::all_of(results->begin(), results->end(), [](const auto& r) {
           return r.status == model::DictionaryPackResult::Status::Unavailable;
         });
}

// How the AI state steers the status texts: the rule that applies, or nothing to fall through.
enum class AiRule { None, Streaming, Answer, SignInPending, Denied };

// Sorts the AI state into the rule shared by notice, status_line and detail_message. None covers
// both an AI that was not requested and one that is switched off, so the word and dictionary
// checks decide the text instead.
AiRule ai_rule(const LookupRun& run) {
  if (std::holds_alternative<AiStreaming>(run.ai)) {
    return AiRule::Streaming;
  }
  if (const auto* finished = std::get_if<AiFinished>(&run.ai)) {
    if (finished->answer) {
      return AiRule::Answer;
    }
    switch (finished->denial.kind) {
      case AiDenial::Kind::Disabled:
        return AiRule::None;
      case AiDenial::Kind::SignInRequired:
        // The local lookup goes first: while it is pending the texts speak of the dictionaries,
        // and the need to sign in comes up only once results, even empty ones, have been applied.
        return dictionary_pending(run) ? AiRule::SignInPending : AiRule::Denied;
      case AiDenial::Kind::Message:
        return AiRule::Denied;
    }
  }
  return AiRule::None;
}

std::string looking_up(const LookupRun& run) {
  return fmt::format("Looking up '{}' in local dictionaries...", run.display_term());
}

// Points into run.ai, so the pointer is good only until that state is replaced. While streaming it
// is non-null even if no text has arrived; null means not requested or finished with a denial.
const model::AiAnswer* shown_answer(const LookupRun& run) {
  if (const auto* streaming = std::get_if<AiStreaming>(&run.ai)) {
    return &streaming->answer;
  }
  if (const auto* finished = std::get_if<AiFinished>(&run.ai); finished && finished->answer) {
    return &*finished->answer;
  }
  return nullptr;
}

// Trims before cutting, so leading white space does not use up the length limit, and text of white
// space alone counts as absent.
std::optional<std::string> non_empty_trimmed(std::string_view text) {
  const auto trimmed = trim_unicode(text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return bounded(trimmed);
}

// Presence is decided by the list, not by the texts in it: {"a", "b"} gives "Also: a, b".
// ai_copy_text uses the same test.
std::optional<std::string> also_line(const model::AiAnswer& answer) {
  if (answer.alternatives.empty()) {
    return std::nullopt;
  }
  return bounded(fmt::format("Also: {}", fmt::join(answer.alternatives, ", ")));
}

// Returns the first notice that applies, or nothing when the sections or the AI part speak for
// themselves. The last field of each Notice is true just for the states still in progress:
// recognition that is running or slow, and a pending dictionary lookup.
std::optional<Notice> notice(const LookupRun& run) {
  if (const auto* state = run.snapshot.recognition.pending_state()) {
    using Kind = snapshot::RecognitionState::Kind;
    switch (state->kind) {
      case Kind::Recognizing:
      case Kind::Slow: {
        // The run must already hold a supported language code; a bad one is treated as a broken
        // invariant and ends in fatal. The dereference of language further down depends on fatal
        // not returning.
        const auto language = gm_dictionary::SupportedLanguage::parse(run.source_language);
        if (!language) {
          const auto& error = language.error();
          velm::fatal(
              fmt::format("lookup source language is validated: {}",
                          error.kind() == gm_dictionary::LanguageCodeError::Kind::Empty
                              ? std::string("Empty")
                              : fmt::format("Unsupported {{ code: \"{}\" }}", error.code())));
        }
        std::optional<std::string> detail;
        // Slow keeps the title and the progress flag of Recognizing and only adds this second
        // line.
        if (state->kind == Kind::Slow) {
          detail = "Text recognition is taking longer than usual. Please wait.";
        }
        return Notice{fmt::format("Recognizing {} text…", (*language)->name), detail, true};
      }
      case Kind::TimedOut:
        return Notice{"Text recognition took too long. Please try again.", std::nullopt, false};
      case Kind::Failed:
        return Notice{"Could not finish text recognition. Please try again.", state->reason, false};
    }
  }
  switch (ai_rule(run)) {
    case AiRule::Streaming:
    case AiRule::SignInPending:
      // Once the results are in, the sections and the AI card carry the content, so a notice is
      // needed only before that.
      if (dictionary_pending(run)) {
        return Notice{std::string(kLookingUp), std::nullopt, true};
      }
      return std::nullopt;
    case AiRule::Answer:
    case AiRule::Denied:
      return std::nullopt;
    case AiRule::None:
      break;
  }
  if (!run.has_word()) {
    // Recognition is over and the AI rule is None here, so detail_message passes its own first
    // checks and reaches its text for a missing word. A change to the order of checks there would
    // change this notice too.
    return Notice{detail_message(run), std::nullopt, false};
  }
  if (dictionary_pending(run)) {
    return Notice{std::string(kLookingUp), std::nullopt, true};
  }
  if (model::any_found(run.dictionary)) {
    return std::nullopt;
  }
  // The pending case has returned above, so dictionary_results cannot be null here.
  const auto& results = *model::dictionary_results(run.dictionary);
  if (results.empty()) {
    // The selection may name packs that are not installed: say so rather than "none selected".
    if (run.missing_packs || !run.selected_dictionary_ids.empty()) {
      return Notice{"Selected offline dictionaries are not installed.", std::nullopt, false};
    }
    return Notice{"No offline dictionaries selected.", std::nullopt, false};
  }
  // Nothing was found at this point, so what is not a miss is a failed pack. One miss beside two
  // failures still reads "No match in ..." with the title of the pack that missed; failures are
  // named only when there is no miss at all.
  const auto misses = std::count_if(results.begin(), results.end(), [](const auto& r) {
    return r.status == DictionaryPackResult::Status::WordMiss;
  });
  if (misses == 1) {
    const auto miss = std::find_if(results.begin(), results.end(), [](const auto& r) {
      return r.status == DictionaryPackResult::Status::WordMiss;
    });
    return Notice{fmt::format("No match in {}", miss->pack.title), std::nullopt, false};
  }
  if (misses >= 2) {
    return Notice{fmt::format("No results in {} dictionaries", misses), std::nullopt, false};
  }
  // Every selected pack failed (a damaged file, a corrupt article): an error, not a miss.
  const auto& failed = results.front();
  // With no hit and no miss, the first result is bound to be a failure. Its pack and error stand
  // for all of them in the detail line.
  return Notice{std::string(kLookupFailed),
                bounded(fmt::format("{}: {}", failed.pack.title, failed.error)), false};
}

// Decides between no AI part, a plain message and a card. It does not look at the recognition
// state, so a run whose AI has been asked can show an answer or a denial whatever recognition is
// doing.
AiSectionView ai_section(const LookupRun& run) {
  const bool streaming = std::holds_alternative<AiStreaming>(run.ai);
  if (std::holds_alternative<AiNotRequested>(run.ai) || (streaming && dictionary_pending(run))) {
    return AiNone{};
  }
  const auto& finished = std::get_if<AiFinished>(&run.ai);
  if (finished != nullptr && !finished->answer) {
    const auto kind = finished->denial.kind;
    // Being switched off is not worth a message, and a needed sign-in is held back until the
    // dictionaries have answered, matching ai_rule.
    if (kind == AiDenial::Kind::Disabled ||
        (kind == AiDenial::Kind::SignInRequired && dictionary_pending(run))) {
      return AiNone{};
    }
    // The denial's own text: the detail message would name the recognition while it runs.
    return AiMessage{finished->denial.text()};
  }
  // Only streaming, or finished with an answer, gets this far, so shown_answer returns a non-null
  // pointer.
  const auto& answer = *shown_answer(run);
  AiCard card;
  card.translation = non_empty_trimmed(answer.translation);
  card.explanation = non_empty_trimmed(answer.explanation);
  card.also = also_line(answer);
  const auto entry = non_empty_trimmed(answer.entry);
  // A finished answer whose fields are all blank becomes a message, not an empty card. While
  // streaming the same blankness is normal, and the card gets a placeholder below.
  if (!streaming && !entry && !card.translation && !card.explanation && !card.also) {
    return AiMessage{"AI Context returned an empty answer."};
  }
  // The lookup's own term stands in until the AI has named an entry, so the card has a heading
  // from its first frame.
  card.headword = entry ? *entry : bounded(trim_unicode(run.display_term()));
  card.streaming = streaming;
  if (streaming && !entry && !card.translation && !card.explanation && !card.also) {
    // The dictionary is not pending here, so status_line gives "AI is writing...", or the
    // recognition text if recognition has not produced a result.
    card.placeholder = std::string(status_line(run));
  }
  return card;
}

// Tells whether a section has more to unfold. Hidden meanings outrank hidden examples, so a
// section with both is offered as MoreMeanings. It reads section.article, which must therefore be
// filled in first.
SectionExpansion expansion_of(const LookupRun& run, const DictionarySectionView& section) {
  if (!section.article) {
    return SectionExpansion::Nothing;
  }
  // Checked before the content, so an id that was expanded stays Expanded, also in a retried run
  // that has kept the set.
  if (run.expanded_dictionary_ids.contains(section.dictionary_id)) {
    return SectionExpansion::Expanded;
  }
  const auto& article = *section.article;
  if (!article.more_senses.empty()) {
    return SectionExpansion::MoreMeanings;
  }
  const auto& senses = article.senses;
  if (std::any_of(senses.begin(), senses.end(),
                  [](const auto& s) { return !s.extra_meanings.empty(); })) {
    return SectionExpansion::MoreMeanings;
  }
  if (std::any_of(senses.begin(), senses.end(),
                  [](const auto& s) { return s.examples.size() > 1; })) {
    return SectionExpansion::MoreExamples;
  }
  return SectionExpansion::Nothing;
}

// Folds only the first argument, so the second must already be lower case: "IPA" matches "ipa",
// but passing "IPA" as the second argument would match nothing. Bytes outside A to Z are compared
// as they are.
bool is_ascii_ci(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

void push_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) {
    list.push_back(std::move(text));
  }
}

// Builds at most two pronunciation texts, without repeats. Because the list is cut at the end, the
// order of the visit decides which ones survive.
std::vector<std::string> pronunciations_of(const gm_dictionary::DictionaryEntry& entry) {
  const auto& variants = entry.article.variants;
  std::vector<const gm_dictionary::DictionaryVariant*> visit;
  const auto matched = std::find_if(variants.begin(), variants.end(), [&](const auto& v) {
    return v.id == entry.matched_form.variant_id;
  });
  if (matched != variants.end()) {
    // The variant the user's word matched goes first, so its pronunciations win the two places.
    // The loop below visits it a second time, which adds nothing because push_unique drops equal
    // texts.
    visit.push_back(&*matched);
  }
  for (const auto& variant : variants) {
    visit.push_back(&variant);
  }
  std::vector<std::string> source;
  // Values with no notation, or with the notation "source", are kept apart and used only when no
  // other notation gave anything.
  std::vector<std::string> other;
  for (const auto* variant : visit) {
    for (const auto& pronunciation : variant->pronunciations) {
      auto value = trim_unicode(pronunciation.value);
      if (value.empty()) {
        continue;
      }
      const auto notation = trim_unicode(pronunciation.notation);
      std::string text;
      if (is_ascii_ci(notation, "ipa")) {
        // Brackets or slashes already in the data are removed before slashes are put on, so
        // "[kæt]" and "/kæt/" both become "/kæt/" and merge into one. "[]" leaves nothing and is
        // skipped.
        if (value.size() > 1 && ((value.front() == '[' && value.back() == ']') ||
                                 (value.front() == '/' && value.back() == '/'))) {
          value = trim_unicode(value.substr(1, value.size() - 2));
        }
        if (value.empty()) {
          continue;
        }
        text = fmt::format("/{}/", value);
      } else {
        text = std::string(value);
      }
      if (pronunciation.region) {
        if (const auto region = trim_unicode(*pronunciation.region); !region.empty()) {
          // The region becomes part of the compared text, so "UK /kæt/" and "US /kæt/" count as
          // two pronunciations.
          text = fmt::format("{} {}", region, text);
        }
      }
      push_unique(notation.empty() || is_ascii_ci(notation, "source") ? source : other,
                  bounded(text));
    }
  }
  auto& chosen = other.empty() ? source : other;
  if (chosen.size() > 2) {
    chosen.resize(2);
  }
  return chosen;
}

}  // namespace

// Maps the window's button to the action code the outside sees. The return after the switch only
// serves values outside the enum.
PresentationAction presentation_action(PrimaryAction action) {
  switch (action) {
    case PrimaryAction::CancelRecognition:
      return PresentationAction::Cancel;
    case PrimaryAction::CloseFailed:
      return PresentationAction::Close;
    case PrimaryAction::AskAiAboutScreen:
      return PresentationAction::AskAi;
    case PrimaryAction::TurnOnAiContext:
      return PresentationAction::SignIn;
    case PrimaryAction::RetryAi:
      return PresentationAction::Retry;
  }
  return PresentationAction::Close;
}

std::uint8_t action_code(std::optional<PresentationAction> action) {
  // The marker for "no action" has to differ from every PresentationAction value, or an absent
  // button would read as a real one.
  return action ? static_cast<std::uint8_t>(*action) : kNoPresentationAction;
}

std::optional<PresentationAction> offered_action(const LookupRun& run) {
  const auto action = primary_action(run);
  if (!action) {
    return std::nullopt;
  }
  return presentation_action(*action);
}

// Gives one entry for each section, in the order shown; a dictionary without an article keeps its
// title and has no article. Only the senses and meanings of the unexpanded view are copied:
// more_senses, extra_meanings and examples are left out even when the section is expanded.
std::vector<CopySection> copy_text(const LookupRun& run) {
  std::vector<CopySection> sections;
  for (auto& section : dictionary_sections(run)) {
    CopySection copy{std::move(section.dictionary_id), std::move(section.title), std::nullopt};
    if (section.article) {
      CopyArticle article{std::move(section.article->headword), {}};
      for (auto& sense : section.article->senses) {
        article.senses.push_back(CopySense{std::move(sense.part_of_speech), std::move(sense.gloss),
                                           std::move(sense.meanings)});
      }
      copy.article = std::move(article);
    }
    sections.push_back(std::move(copy));
  }
  return sections;
}

// Also works on a half-streamed answer, giving what has arrived. Nothing is returned when all
// fields are blank, so a caller can tell "no text to copy" from an empty string.
std::optional<std::string> ai_copy_text(const LookupRun& run) {
  const auto* answer = shown_answer(run);
  if (answer == nullptr ||
      (trim_unicode(answer->entry).empty() && trim_unicode(answer->translation).empty() &&
       trim_unicode(answer->explanation).empty() && answer->alternatives.empty())) {
    return std::nullopt;
  }
  return ai_answer_text(run);
}

std::string_view element_id(PrimaryAction action) {
  switch (action) {
    case PrimaryAction::CancelRecognition:
    case PrimaryAction::CloseFailed:
      // Cancel and Close share one id, so the button keeps its identity when recognition goes from
      // waiting to failed.
      return "close-ocr";
    case PrimaryAction::AskAiAboutScreen:
      return "ask-ai-about-screen";
    case PrimaryAction::TurnOnAiContext:
      return "lookup-ai-sign-in";
    case PrimaryAction::RetryAi:
      return "retry-lookup";
  }
  return "close-ocr";
}

std::string_view label(PrimaryAction action) {
  switch (action) {
    case PrimaryAction::CancelRecognition:
      return "Cancel";
    case PrimaryAction::CloseFailed:
      return "Close";
    case PrimaryAction::AskAiAboutScreen:
      return "Ask AI about screen";
    case PrimaryAction::TurnOnAiContext:
      return "Turn on AI Context";
    case PrimaryAction::RetryAi:
      return "Retry";
  }
  return "Close";
}

// The returned views point at string literals or constants, so they stay valid after the run is
// gone.
std::string_view status_line(const LookupRun& run) {
  if (const auto* state = run.snapshot.recognition.pending_state()) {
    return state->is_waiting() ? "Recognizing text…" : "Recognition failed.";
  }
  switch (ai_rule(run)) {
    case AiRule::Streaming:
      return dictionary_pending(run) ? kLookingUp : "AI is writing...";
    case AiRule::Answer:
      return "AI answer ready.";
    case AiRule::SignInPending:
      return kLookingUp;
    case AiRule::Denied:
      return "AI unavailable.";
    case AiRule::None:
      break;
  }
  if (!run.has_word()) {
    return "No word under cursor.";
  }
  if (dictionary_pending(run)) {
    return kLookingUp;
  }
  return model::any_found(run.dictionary) ? "Dictionary entry ready." : "No dictionary result.";
}

std::string detail_message(const LookupRun& run) {
  if (const auto* state = run.snapshot.recognition.pending_state()) {
    return state->is_waiting() ? "Recognizing text…"
                               : "Could not finish text recognition. Please try again.";
  }
  switch (ai_rule(run)) {
    case AiRule::Streaming:
      // After the results arrive this is the answer so far, which is an empty string until the
      // first text has streamed in.
      return dictionary_pending(run) ? looking_up(run) : ai_answer_text(run);
    case AiRule::Answer:
      return ai_answer_text(run);
    case AiRule::SignInPending:
      return looking_up(run);
    case AiRule::Denied:
      // Denied is only produced from a finished state without an answer, so this get cannot throw.
      return std::get<AiFinished>(run.ai).denial.text();
    case AiRule::None:
      break;
  }
  if (!run.has_word()) {
    return "No readable word was found under the cursor. Try again over a word.";
  }
  if (dictionary_pending(run)) {
    return looking_up(run);
  }
  if (model::any_found(run.dictionary)) {
    return "Dictionary results are ready.";
  }
  // One miss among the failures is enough for the plain "not found" text; the read error needs
  // every pack to have failed.
  return all_unavailable(run) ? std::string(kLookupFailed) : "No dictionary entry found.";
}

// Joins translation, alternatives and explanation, one to a line, leaving out blank ones. Without
// an answer the result is an empty string.
std::string ai_answer_text(const LookupRun& run) {
  const auto* answer = shown_answer(run);
  if (answer == nullptr) {
    return {};
  }
  std::vector<std::string> lines;
  if (auto translation = non_empty_trimmed(answer->translation)) {
    lines.push_back(std::move(*translation));
  }
  if (auto also = also_line(*answer)) {
    lines.push_back(std::move(*also));
  }
  if (auto explanation = non_empty_trimmed(answer->explanation)) {
    lines.push_back(std::move(*explanation));
  }
  // The entry is a last resort: an answer with entry "bank" and translation "Ufer" gives "Ufer"
  // alone, while one with only the entry gives "bank".
  if (lines.empty()) {
    if (auto entry = non_empty_trimmed(answer->entry)) {
      lines.push_back(std::move(*entry));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Lists hits first and everything else after them, each group in the order of the results: a miss
// in A, a hit in B and a failure in C come out as B, A, C. The expansion is left at Nothing for
// present_lookup to fill in.
std::vector<DictionarySectionView> dictionary_sections(const LookupRun& run) {
  std::vector<DictionarySectionView> sections;
  const auto* results = model::dictionary_results(run.dictionary);
  if (results == nullptr) {
    return sections;
  }
  // An entry for part of a compound says so, so the part's meaning is not read as the word's.
  const auto* word = run.snapshot.recognition.word();
  const std::optional<std::string> part_of = word != nullptr ? word->part_of : std::nullopt;
  for (const auto& result : *results) {
    // The second loop tests the exact opposite, so each result ends up in one section and none is
    // lost or doubled.
    if (!result.is_found() || !result.lookup) {
      continue;
    }
    DictionarySectionView section{result.pack.id, result.pack.title, std::nullopt, std::nullopt,
                                  SectionExpansion::Nothing};
    section.article = select_article_senses(*result.lookup, result.pack.source_language,
                                            result.pack.target_language);
    if (section.article && part_of) {
      // For example, headword "Haus" with part_of "Hausboot" becomes "Haus, from Hausboot".
      section.article->headword = fmt::format("{}, from {}", section.article->headword, *part_of);
    }
    // A hit can still have nothing to show, when none of its ranked senses has a meaning in the
    // pack's target language.
    if (!section.article) {
      section.message = "No displayable meaning in this dictionary.";
    }
    sections.push_back(std::move(section));
  }
  for (const auto& result : *results) {
    if (result.is_found() && result.lookup) {
      continue;
    }
    std::string message = bounded(result.status == DictionaryPackResult::Status::Unavailable
                                      ? result.error
                                      : fmt::format("No match for \u201c{}\u201d.", result.term));
    sections.push_back(DictionarySectionView{result.pack.id, result.pack.title, std::nullopt,
                                             std::move(message), SectionExpansion::Nothing});
  }
  return sections;
}

// Offers at most one button. A run with a word and no AI request gets none, and so does one whose
// AI is switched off; without a word, the AI can be asked about the screen instead.
std::optional<PrimaryAction> primary_action(const LookupRun& run) {
  if (const auto* state = run.snapshot.recognition.pending_state()) {
    return state->is_waiting() ? PrimaryAction::CancelRecognition : PrimaryAction::CloseFailed;
  }
  if (std::holds_alternative<AiNotRequested>(run.ai)) {
    if (!run.has_word()) {
      return PrimaryAction::AskAiAboutScreen;
    }
    return std::nullopt;
  }
  if (const auto* finished = std::get_if<AiFinished>(&run.ai); finished && !finished->answer) {
    // Waits for the dictionaries like the texts do, so the sign-in button does not appear while
    // the window still says it is looking up.
    if (finished->denial.kind == AiDenial::Kind::SignInRequired && !dictionary_pending(run)) {
      return PrimaryAction::TurnOnAiContext;
    }
    if (finished->denial.kind == AiDenial::Kind::Message) {
      return PrimaryAction::RetryAi;
    }
  }
  return std::nullopt;
}

LookupPresentation present_lookup(const LookupRun& run) {
  LookupPresentation presentation;
  presentation.snapshot_id = run.snapshot.snapshot_id;
  presentation.recognition_finished = !run.is_recognising();
  presentation.notice = notice(run);
  presentation.ai = ai_section(run);
  presentation.sections = dictionary_sections(run);
  // Done after the sections exist, because the expansion is derived from what each article hides.
  for (auto& section : presentation.sections) {
    section.expansion = expansion_of(run, section);
  }
  presentation.primary_action = primary_action(run);
  // A sign-in attempt is passed on only together with the button that started it; in other states
  // it would have nothing to attach to.
  if (presentation.primary_action == PrimaryAction::TurnOnAiContext) {
    presentation.sign_in = run.sign_in;
  }
  return presentation;
}

// Accepts an id only if its section currently offers more, so an unknown id, a section with
// nothing hidden and one already expanded all return false and leave the run unchanged. True means
// the view has changed.
bool expand_dictionary(LookupRun& run, std::string_view dictionary_id) {
  const auto presentation = present_lookup(run);
  for (const auto& section : presentation.sections) {
    if (section.dictionary_id == dictionary_id &&
        (section.expansion == SectionExpansion::MoreMeanings ||
         section.expansion == SectionExpansion::MoreExamples)) {
      return run.expanded_dictionary_ids.insert(std::string(dictionary_id)).second;
    }
  }
  return false;
}

void push_unique_trimmed(std::vector<std::string>& list, std::string_view text) {
  const auto trimmed = trim_unicode(text);
  // Texts are compared after trimming and cutting, so two long ones that differ only beyond the
  // cut count as the same. Once the list is full, further texts are dropped silently.
  if (!trimmed.empty() && list.size() < kMaxShownMeanings) {
    push_unique(list, bounded(trimmed));
  }
}

// Returns the next ranked sense that has something to show, skipping the rest. The caller starts
// position at 0 and hands it back unchanged with the same lookup. The result holds pointers into
// lookup, which must outlive it.
std::optional<NextSense> next_sense_view(const gm_dictionary::DictionaryLookup& lookup,
                                         std::string_view source_language,
                                         std::string_view target_language, std::size_t& position) {
  const bool bilingual = source_language != target_language;
  while (position < lookup.ranked_senses.size()) {
    // Moves on before any of the checks below, since a skipped sense would otherwise be read again
    // forever.
    const auto& ranked = lookup.ranked_senses[position++];
    const auto entry = std::find_if(lookup.entries.begin(), lookup.entries.end(),
                                    [&](const auto& e) { return e.id == ranked.entry_id; });
    if (entry == lookup.entries.end() || entry->article.senses.empty()) {
      continue;
    }
    const auto variant = entry->matched_form.variant_id;
    const auto& senses = entry->article.senses;
    const auto sense = std::find_if(senses.begin(), senses.end(), [&](const auto& s) {
      // The id alone is not enough: a sense that does not apply to the matched variant is passed
      // over even though it was ranked.
      return s.id == ranked.sense_id && s.applies_to_variant(variant);
    });
    if (sense == senses.end()) {
      continue;
    }
    SenseView view;
    const auto add_equivalents = [&] {
      for (const auto& equivalent : sense->equivalents) {
        if (equivalent.language == target_language) {
          push_unique_trimmed(view.meanings, equivalent.text);
        }
      }
    };
    const auto add_definitions = [&] {
      for (const auto& definition : sense->definitions) {
        if (definition.language == target_language) {
          push_unique_trimmed(view.meanings, definition.text);
        }
      }
    };
    // The order decides what stays visible, because later meanings are the first to be cut. Across
    // two languages a short equivalent leads; within one language the definition does.
    if (bilingual) {
      add_equivalents();
      add_definitions();
    } else {
      add_definitions();
      add_equivalents();
    }
    // Skipped before it is returned, so senses without a target-language meaning use up none of
    // the places in the article.
    if (view.meanings.empty()) {
      continue;
    }
    if (sense->part_of_speech && !sense->part_of_speech->empty()) {
      view.part_of_speech = bounded(*sense->part_of_speech);
    }
    // Within one language the definitions are already among the meanings, so a gloss would only
    // repeat them.
    if (bilingual) {
      const auto gloss = std::find_if(sense->definitions.begin(), sense->definitions.end(),
                                      [&](const auto& d) { return d.language == source_language; });
      if (gloss != sense->definitions.end()) {
        view.gloss = bounded(gloss->text);
      }
    }
    for (const auto& example : sense->examples) {
      view.examples.emplace_back(
          bounded(example.source.text),
          example.target ? std::optional(bounded(example.target->text)) : std::nullopt);
    }
    return NextSense{std::move(view), &*entry, &*sense};
  }
  return std::nullopt;
}

// Chooses what an article shows at once and what it keeps for expansion. Across two languages up
// to three meanings are shown in total; within one language up to three senses show one meaning
// each.
std::optional<ArticleView> select_article_senses(const gm_dictionary::DictionaryLookup& lookup,
                                                 std::string_view source_language,
                                                 std::string_view target_language) {
  const bool bilingual = source_language != target_language;
  std::vector<NextSense> views;
  std::size_t position = 0;
  while (views.size() < kMaxShownSenses) {
    auto next = next_sense_view(lookup, source_language, target_language, position);
    if (!next) break;
    views.push_back(std::move(*next));
  }
  // Senses of role 2 are held back only if there is a sense of another role. When all have role 2
  // they are shown like any others, so the article is not left empty.
  const bool other_roles =
      std::any_of(views.begin(), views.end(), [](const auto& v) { return v.sense->role != 2; });
  ArticleView article;
  const gm_dictionary::DictionaryEntry* first_entry = nullptr;
  std::size_t shown = 0;
  std::size_t used = 0;
  for (auto& next : views) {
    // Three senses with 2, 4 and 1 meanings: across two languages the first shows 2, the second
    // has a budget of 1 and hides 3, and the third goes to more_senses. Within one language each
    // shows 1, hiding 1, 3 and 0. The comparison with 3 keeps the unsigned subtraction from
    // wrapping.
    const std::size_t budget =
        bilingual ? (used <= 3 ? 3 - used : 0) : (shown < 3 ? std::size_t{1} : 0);
    if ((other_roles && next.sense->role == 2) || shown >= 3 || budget == 0) {
      article.more_senses.push_back(std::move(next.view));
      continue;
    }
    auto& meanings = next.view.meanings;
    if (meanings.size() > budget) {
      // The surplus is moved out before resize, which would otherwise destroy it.
      next.view.extra_meanings.assign(std::make_move_iterator(meanings.begin() + budget),
                                      std::make_move_iterator(meanings.end()));
      meanings.resize(budget);
    }
    // Headword and pronunciations come from the first sense actually shown, which need not be the
    // top-ranked one if that was held back for its role.
    if (first_entry == nullptr) {
      first_entry = next.entry;
    }
    used += meanings.size();
    ++shown;
    article.senses.push_back(std::move(next.view));
  }
  // Happens only when no sense had a meaning to show; with at least one, the first not held back
  // always gets a budget.
  if (first_entry == nullptr) {
    return std::nullopt;
  }
  article.headword = bounded(first_entry->headword);
  article.pronunciations = pronunciations_of(*first_entry);
  return article;
}

}  // namespace glimmary::lookup::presentation
