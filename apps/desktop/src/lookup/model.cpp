#include "lookup/model.hpp"

#include "gm-source-context/windows.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace glimmary::lookup::model {

std::string_view trigger_name(LookupTrigger trigger) {
  switch (trigger) {
    case LookupTrigger::Hotkey:
      return "hotkey";
    case LookupTrigger::ForceClick:
      return "force_click";
    case LookupTrigger::DebugPreview:
      return "debug_preview";
  }
  return "hotkey";
}

DictionaryPackResult DictionaryPackResult::found(gm_dictionary::DictionaryPackMeta pack,
                                                 gm_dictionary::DictionaryLookup lookup) {
  DictionaryPackResult result;
  result.status = Status::Found;
  result.term = lookup.query;
  result.pack = std::move(pack);
  result.lookup = std::move(lookup);
  return result;
}

DictionaryPackResult DictionaryPackResult::word_miss(gm_dictionary::DictionaryPackMeta pack,
                                                     std::string term) {
  DictionaryPackResult result;
  result.status = Status::WordMiss;
  result.pack = std::move(pack);
  result.term = std::move(term);
  return result;
}

DictionaryPackResult DictionaryPackResult::unavailable(gm_dictionary::DictionaryPackMeta pack,
                                                       std::string term, std::string error) {
  DictionaryPackResult result;
  result.status = Status::Unavailable;
  result.pack = std::move(pack);
  result.term = std::move(term);
  result.error = std::move(error);
  return result;
}

std::string_view status_name(DictionaryPackResult::Status status) {
  switch (status) {
    case DictionaryPackResult::Status::Found:
      return "Found";
    case DictionaryPackResult::Status::WordMiss:
      return "WordMiss";
    case DictionaryPackResult::Status::Unavailable:
      return "Unavailable";
  }
  return "Unavailable";
}

const std::vector<DictionaryPackResult>* dictionary_results(const LookupDictionaryState& state) {
  if (const auto* applied = std::get_if<DictionaryApplied>(&state)) {
    return &applied->results;
  }
  if (const auto* refining = std::get_if<DictionaryRefining>(&state)) {
    return &refining->results;
  }
  return nullptr;
}

bool any_found(const LookupDictionaryState& state) {
  const auto* results = dictionary_results(state);
  return results != nullptr &&
         std::any_of(results->begin(), results->end(), [](const auto& r) { return r.is_found(); });
}

std::string AiDenial::text() const {
  switch (kind) {
    case Kind::Disabled:
      return "AI Context is turned off in Lookup.";
    case Kind::SignInRequired:
      return "Sign in to use AI Context.";
    case Kind::Message:
      return message;
  }
  return message;
}

std::string CopyStatus::display() const {
  switch (kind) {
    case Kind::NotCopied:
      return "Not copied";
    case Kind::Copied:
      return "Copied";
    case Kind::Failed:
      return fmt::format("Copy failed: {}", message);
  }
  return {};
}

LookupRun::LookupRun(LookupTrigger trigger_kind, LookupSnapshot snap, velm::Clock clock)
    : snapshot(std::move(snap)),
      trigger(trigger_kind),
      dictionary(initial_dictionary(snapshot)),
      started_at(clock.now()),
      clock_(std::move(clock)) {
  record_timing("Lookup started");
}

LookupDictionaryState LookupRun::initial_dictionary(const LookupSnapshot& snapshot) {
  if (snapshot.recognition.word() != nullptr) {
    return DictionaryPending{};
  }
  return DictionaryApplied{};
}

std::string LookupRun::ai_trace_id() const {
  return fmt::format("desktop-{}-{}", snapshot.snapshot_id, retry_count);
}

std::string LookupRun::display_term() const {
  if (const auto* word = snapshot.recognition.word()) {
    return word->term;
  }
  if (const auto* miss = snapshot.recognition.no_word()) {
    return miss->title;
  }
  return snapshot.recognition.pending_state()->is_waiting() ? "Recognizing text"
                                                            : "Recognition failed";
}

bool LookupRun::mark_ocr_finished(LookupSnapshot finished) {
  const auto* state = snapshot.recognition.pending_state();
  if (finished.snapshot_id != snapshot.snapshot_id || state == nullptr || !state->is_waiting()) {
    return false;
  }
  dictionary = initial_dictionary(finished);
  snapshot = std::move(finished);
  record_timing("OCR finished");
  return true;
}

bool LookupRun::apply_recognition_state(RecognitionState state) {
  auto* current = snapshot.recognition.pending_state();
  if (current == nullptr || !current->is_waiting()) {
    return false;
  }
  *current = std::move(state);
  return true;
}

void LookupRun::reset_for_retry() {
  LookupRun fresh(trigger, snapshot, clock_);
  fresh.source_language = std::move(source_language);
  fresh.target_language = std::move(target_language);
  fresh.selected_dictionary_ids = std::move(selected_dictionary_ids);
  fresh.ai_context_enabled = ai_context_enabled;
  fresh.missing_packs = missing_packs;
  fresh.expanded_dictionary_ids = std::move(expanded_dictionary_ids);
  fresh.retry_count = retry_count + 1;
  *this = std::move(fresh);
  record_timing("Lookup retry started");
}

RefinementDecision LookupRun::begin_refinement() {
  using Kind = RefinementDecision::Kind;
  auto* applied = std::get_if<DictionaryApplied>(&dictionary);
  if (is_recognising() || applied == nullptr) {
    return {Kind::Wait, {}};
  }
  if (std::holds_alternative<AiNotRequested>(ai)) {
    return {Kind::Record, {}};
  }
  if (std::holds_alternative<AiStreaming>(ai)) {
    return {Kind::Wait, {}};
  }
  const auto& finished = std::get<AiFinished>(ai);
  if (!has_word() || !finished.answer || any_found(dictionary)) {
    return {Kind::Record, {}};
  }
  const std::string entry(snapshot::trim_unicode(finished.answer->entry));
  if (entry.empty() || lookup_term_key(display_term()) == lookup_term_key(entry)) {
    return {Kind::Record, {}};
  }
  if (applied->refined_entry == entry) {
    return {Kind::Record, {}};
  }
  if (!applied->refined_entry) {
    auto display_entry = applied->display_entry;
    auto results = applied->results;
    dictionary = DictionaryRefining{std::move(display_entry), std::move(results), entry};
    return {Kind::Refine, entry};
  }
  return {Kind::Wait, {}};
}

bool LookupRun::begin_ai_stream() {
  if (!std::holds_alternative<AiNotRequested>(ai)) {
    return false;
  }
  if (ai_context_enabled) {
    ai = AiStreaming{};
    ai_transport.reset();
    record_timing_once("AI stream started");
    return true;
  }
  ai = AiFinished{std::nullopt, AiDenial::disabled()};
  record_timing_once("AI Context disabled");
  return false;
}

bool LookupRun::replace_streaming_answer(AiAnswer answer) {
  auto* streaming = std::get_if<AiStreaming>(&ai);
  if (!streaming || streaming->answer == answer) return false;
  streaming->answer = std::move(answer);
  return true;
}

bool LookupRun::mark_ai_answer_ready(AiAnswer answer) {
  if (!std::holds_alternative<AiStreaming>(ai)) {
    return false;
  }
  ai = AiFinished{std::move(answer), {}};
  record_timing_once("AI answer ready");
  return true;
}

bool LookupRun::mark_dictionary_ready(std::vector<DictionaryPackResult> results) {
  if (!has_word() || !std::holds_alternative<DictionaryPending>(dictionary)) {
    return false;
  }
  dictionary = DictionaryApplied{std::nullopt, std::nullopt, std::move(results)};
  record_timing_once("Dictionary ready");
  return true;
}

Milliseconds LookupRun::elapsed_ms() const {
  const auto now = clock_.now();
  if (now < started_at) {
    return 0;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_at).count();
  return static_cast<Milliseconds>(ns) / 1'000'000;
}

void LookupRun::record_timing(std::string_view label) {
  timings.push_back(Timing{std::string(label), elapsed_ms()});
}

bool LookupRun::record_timing_once(std::string_view label) {
  if (std::any_of(timings.begin(), timings.end(),
                  [&](const auto& t) { return t.label == label; })) {
    return false;
  }
  record_timing(label);
  return true;
}

LookupRunState run_state(const LookupRun& run) {
  if (const auto* state = run.snapshot.recognition.pending_state()) {
    return state->is_waiting() ? LookupRunState::RecognizingText
                               : LookupRunState::RecognitionFailed;
  }
  const bool pending = std::holds_alternative<DictionaryPending>(run.dictionary);
  if (std::holds_alternative<AiStreaming>(run.ai)) {
    return pending ? LookupRunState::Loading : LookupRunState::AiStreaming;
  }
  if (const auto* finished = std::get_if<AiFinished>(&run.ai)) {
    if (finished->answer) {
      return LookupRunState::AiReady;
    }
    if (finished->denial.kind == AiDenial::Kind::SignInRequired && pending) {
      return LookupRunState::Loading;
    }
    if (finished->denial.kind != AiDenial::Kind::Disabled) {
      return LookupRunState::AiDenied;
    }
  }
  if (!run.has_word()) {
    return LookupRunState::NoWord;
  }
  if (pending) {
    return LookupRunState::Loading;
  }
  return any_found(run.dictionary) ? LookupRunState::DictionaryFound
                                   : LookupRunState::DictionaryMiss;
}

std::string_view run_state_label(LookupRunState state) {
  switch (state) {
    case LookupRunState::Loading:
      return "Loading";
    case LookupRunState::RecognizingText:
      return "Recognizing text";
    case LookupRunState::RecognitionFailed:
      return "Recognition failed";
    case LookupRunState::NoWord:
      return "No word";
    case LookupRunState::DictionaryFound:
      return "Dictionary found";
    case LookupRunState::DictionaryMiss:
      return "Dictionary miss";
    case LookupRunState::AiStreaming:
      return "AI streaming";
    case LookupRunState::AiReady:
      return "AI ready";
    case LookupRunState::AiDenied:
      return "AI denied";
  }
  return "Loading";
}

std::string lookup_term_key(std::string_view text) {
  const auto joined = gm_source_context::windows::clean_text(text).value_or(std::string());
  std::string key;
  icu::UnicodeString::fromUTF8(icu::StringPiece(joined.data(), static_cast<int32_t>(joined.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(key);
  return key;
}

}  // namespace glimmary::lookup::model
