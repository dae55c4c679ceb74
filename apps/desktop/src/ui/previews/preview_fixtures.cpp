/*
 * Builds the fixed values the preview canvases draw, from a single dictionary entry up to a whole
 * lookup run. mock_lookup_run is the top of the chain: it fills a snapshot, turns it into a run,
 * then adds a dictionary result and an AI state according to the requested stage. The texts know
 * one real example, "serendipity"; another word gets the same dictionary article under its own
 * headword and a generic AI explanation. Nothing is kept between calls, so a caller may change
 * what it receives.
 */
#include "ui/previews/preview_fixtures.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace glimmary::ui::preview {

namespace {

using glimmary::lookup::model::AiAnswer;
using glimmary::lookup::model::AiFinished;
using glimmary::lookup::model::AiStreaming;
using glimmary::lookup::model::DictionaryApplied;
using glimmary::lookup::model::DictionaryPackResult;
using glimmary::lookup::model::LookupRun;
using glimmary::lookup::model::LookupTrigger;

// Lowers A to Z only, whatever the locale, so "Serendipity" becomes "serendipity" while the bytes
// of a Cyrillic word pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::string_view kSerendipityExplanation =
    "Serendipity is a happy accident: finding something valuable while looking for something "
    "else. In Russian the idea is often rendered as \"удачная случайность\" or as a lucky "
    "discovery, depending on the context.";
// Used for every word other than "serendipity".
constexpr std::string_view kOtherExplanation =
    "This preview keeps AI mocked while preserving the lookup data flow. The live service "
    "boundary can replace this adapter without changing the overlay or Debug snapshot model.";

}  // namespace

// Found and missed results both carry this pack, so they appear to come from the same dictionary.
gm_dictionary::DictionaryPackMeta sample_pack() {
  gm_dictionary::DictionaryPackMeta pack;
  pack.id = "glimmary-en-ru";
  pack.title = "Glimmary English–Russian";
  pack.source_language = "en";
  pack.target_language = "ru";
  return pack;
}

// Only the headword, the query and the search key follow `word`; the equivalents and the
// definition stay those of "serendipity" whatever is asked.
DictionaryPackResult sample_dictionary_result(std::string_view word) {
  const std::string key = ascii_lower(word);
  gm_dictionary::DictionarySense sense;
  for (std::string_view equivalent : {"удачная случайность", "счастливая находка", "везение"}) {
    sense.equivalents.push_back({"ru", std::string(equivalent), {}, {}});
  }
  sense.definitions.push_back({"en", "A valuable discovery made by accident.", {}});
  sense.id = 0;
  sense.prior = 1000;  // the highest prior a sense may have

  gm_dictionary::DictionaryVariant variant;
  variant.id = 0;
  variant.text = std::string(word);
  variant.language = "en";

  gm_dictionary::DictionaryEntry entry;
  entry.id = 1;
  entry.headword = std::string(word);
  entry.matched_form.search_key = key;
  // Refers to the variant above by its id 0; change the two together.
  entry.matched_form.variant_id = 0;
  entry.article.variants.push_back(std::move(variant));
  entry.article.senses.push_back(std::move(sense));

  gm_dictionary::DictionaryLookup lookup;
  lookup.query = std::string(word);
  lookup.normalized_query = key;
  lookup.entries.push_back(std::move(entry));
  // The leading 1 and 0 repeat the entry's id and the sense's id set above, so the ranking points
  // at an existing sense.
  lookup.ranked_senses.push_back({1, 0, 100000});
  return DictionaryPackResult::found(sample_pack(), std::move(lookup));
}

account::auth_session::SessionUser reviewer_account() {
  return {"surface-user", "Robin Reviewer", "robin.reviewer@glimmary.corvane.dev"};
}

namespace lookup {

std::optional<gm_source_context::SourceContext> sample_source_context() {
  return gm_source_context::SourceContext::make("Reader", "org.example.Reader",
                                                "Glimmary research notes");
}

// "serendipity" yields three answers: translation, then alternatives, then explanation. Another
// word has no alternatives, so it yields two, with the word itself as its translation. The list is
// never empty, which lets mock_lookup_run take its last element.
std::vector<AiAnswer> mock_ai_results(std::string_view word) {
  const bool serendipity = ascii_lower(word) == "serendipity";
  const std::string entry(word);
  const std::string translation = serendipity ? "счастливая случайность" : entry;
  std::vector<std::string> alternatives;
  if (serendipity) alternatives = {"удачная находка", "везение"};
  const std::string_view explanation = serendipity ? kSerendipityExplanation : kOtherExplanation;

  std::vector<AiAnswer> answers;
  answers.push_back({entry, translation, {}, ""});
  if (!alternatives.empty()) answers.push_back({entry, translation, alternatives, ""});
  answers.push_back({entry, translation, alternatives, std::string(explanation)});
  return answers;
}

// The snapshot must be complete before the run is built, because it is moved into the run. Stages
// build on each other: both AI stages also carry the found dictionary result, and WordRecognised
// leaves the dictionary and the AI answer as the run's constructor set them.
LookupRun mock_lookup_run(std::uint64_t snapshot_id, std::string_view word, MockLookupStage stage,
                          velm::Clock clock) {
  glimmary::lookup::snapshot::LookupSnapshot snapshot;
  snapshot.recognition = glimmary::lookup::snapshot::RecognitionOutcome::make(
      std::string(word), std::string(kMockSourceLabel));
  snapshot.snapshot_id = snapshot_id;
  snapshot.cursor = {320, 240};
  snapshot.capture =
      glimmary::lookup::snapshot::MockPreview{std::string(kMockCaptureNote), 480, 270};
  snapshot.source_context = sample_source_context();
  LookupRun run(LookupTrigger::DebugPreview, std::move(snapshot), std::move(clock));
  // Later lookups use the term the run itself displays, not the `word` argument, so the results
  // match the run's heading.
  const std::string q = run.display_term();

  switch (stage) {
    case MockLookupStage::DictionaryFound:
    case MockLookupStage::AiStreaming:
    case MockLookupStage::AiReady:
      run.dictionary = DictionaryApplied{std::nullopt, std::nullopt, {sample_dictionary_result(q)}};
      break;
    case MockLookupStage::DictionaryMiss:
      run.dictionary = DictionaryApplied{
          std::nullopt, std::nullopt, {DictionaryPackResult::word_miss(sample_pack(), q)}};
      break;
    case MockLookupStage::WordRecognised:
      break;
  }
  if (stage == MockLookupStage::AiStreaming) {
    auto answers = mock_ai_results(q);
    // For "serendipity" the second answer has alternatives but no explanation yet, which gives a
    // half-streamed look.
    run.ai = AiStreaming{answers.size() >= 2 ? answers[1] : answers[0]};
  }
  if (stage == MockLookupStage::AiReady) {
    run.ai = AiFinished{mock_ai_results(q).back(), glimmary::lookup::model::AiDenial::disabled()};
    (void)run.record_timing_once("AI answer ready");
  }
  return run;
}

}  // namespace lookup

}  // namespace glimmary::ui::preview
