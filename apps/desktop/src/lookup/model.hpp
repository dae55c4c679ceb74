#pragma once

// One lookup from capture to closed window: its snapshot, languages and dictionaries, the
// dictionary and AI stages' states, the copy status, the expanded dictionaries, the retry count
// and the labelled timings. The stages change it on the main thread; the history keeps copies.

#include "lookup/snapshot.hpp"

#include <gm-dictionary/lookup_record.hpp>
#include <gm-dictionary/pack_meta.hpp>
#include <velm/dispatcher.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace glimmary::lookup::model {

using snapshot::LookupSnapshot;
using snapshot::RecognitionState;

enum class LookupTrigger : std::uint8_t { Hotkey = 0, ForceClick = 1, DebugPreview = 2 };

// "hotkey", "force_click" or "debug_preview".
std::string_view trigger_name(LookupTrigger trigger);

// One selected pack's outcome of a dictionary pass.
struct DictionaryPackResult {
  enum class Status { Found, WordMiss, Unavailable };
  Status status = Status::WordMiss;
  gm_dictionary::DictionaryPackMeta pack;
  std::string term;                                       // WordMiss, Unavailable
  std::optional<gm_dictionary::DictionaryLookup> lookup;  // Found
  std::string error;                                      // Unavailable

  static DictionaryPackResult found(gm_dictionary::DictionaryPackMeta pack,
                                    gm_dictionary::DictionaryLookup lookup);
  static DictionaryPackResult word_miss(gm_dictionary::DictionaryPackMeta pack, std::string term);
  static DictionaryPackResult unavailable(gm_dictionary::DictionaryPackMeta pack, std::string term,
                                          std::string error);

  bool is_found() const { return status == Status::Found; }
  friend bool operator==(const DictionaryPackResult&, const DictionaryPackResult&) = default;
};

// "Found", "WordMiss" or "Unavailable".
std::string_view status_name(DictionaryPackResult::Status status);

struct DictionaryPending {
  friend bool operator==(const DictionaryPending&, const DictionaryPending&) = default;
};
struct DictionaryApplied {
  std::optional<std::string> display_entry;  // the AI entry whose results these are
  std::optional<std::string> refined_entry;  // the AI entry a refined pass already ran for
  std::vector<DictionaryPackResult> results;
  friend bool operator==(const DictionaryApplied&, const DictionaryApplied&) = default;
};
struct DictionaryRefining {
  std::optional<std::string> display_entry;
  std::vector<DictionaryPackResult> results;  // shown while the pass runs
  std::string entry;
  friend bool operator==(const DictionaryRefining&, const DictionaryRefining&) = default;
};
using LookupDictionaryState =
    std::variant<DictionaryPending, DictionaryApplied, DictionaryRefining>;

// The results shown: those of Applied or Refining; null while Pending.
const std::vector<DictionaryPackResult>* dictionary_results(const LookupDictionaryState& state);
bool any_found(const LookupDictionaryState& state);

struct AiAnswer {
  std::string entry;
  std::string translation;
  std::vector<std::string> alternatives;
  std::string explanation;
  friend bool operator==(const AiAnswer&, const AiAnswer&) = default;
};

struct AiDenial {
  enum class Kind { Disabled, SignInRequired, Message };
  Kind kind = Kind::Disabled;
  std::string message;  // Message only

  static AiDenial disabled() { return {Kind::Disabled, {}}; }
  static AiDenial sign_in_required() { return {Kind::SignInRequired, {}}; }
  static AiDenial with_message(std::string text) { return {Kind::Message, std::move(text)}; }
  // "AI Context is turned off in Lookup.", "Sign in to use AI Context." or the message.
  std::string text() const;
  friend bool operator==(const AiDenial&, const AiDenial&) = default;
};

struct AiNotRequested {
  friend bool operator==(const AiNotRequested&, const AiNotRequested&) = default;
};
struct AiStreaming {
  AiAnswer answer;  // what has streamed in so far
  friend bool operator==(const AiStreaming&, const AiStreaming&) = default;
};
struct AiFinished {
  std::optional<AiAnswer> answer;
  AiDenial denial;  // meaningful only when there is no answer
  friend bool operator==(const AiFinished&, const AiFinished&) = default;
};
using LookupAiState = std::variant<AiNotRequested, AiStreaming, AiFinished>;

// A browser sign-in started from this lookup's own "Sign in": waiting for the browser, or failed
// with the account store's text.
struct SignInAttempt {
  bool waiting = true;
  std::string failure;  // failed only
  friend bool operator==(const SignInAttempt&, const SignInAttempt&) = default;
};

struct AiTransport {
  std::uint32_t attempt_count = 0;
  std::uint32_t retry_count = 0;
  friend bool operator==(const AiTransport&, const AiTransport&) = default;
};

struct CopyStatus {
  enum class Kind { NotCopied, Copied, Failed };
  Kind kind = Kind::NotCopied;
  std::string message;  // Failed only
  // "Not copied", "Copied" or "Copy failed: {}".
  std::string display() const;
  friend bool operator==(const CopyStatus&, const CopyStatus&) = default;
};

struct RefinementDecision {
  enum class Kind { Wait, Record, Refine };
  Kind kind = Kind::Wait;
  std::string entry;  // Refine only
  friend bool operator==(const RefinementDecision&, const RefinementDecision&) = default;
};

// Whole milliseconds since the run started; 128 bits so no clock reading can overflow it.
__extension__ typedef unsigned __int128 Milliseconds;

struct Timing {
  std::string label;
  Milliseconds ms = 0;
  friend bool operator==(const Timing&, const Timing&) = default;
};

class LookupRun {
 public:
  // The defaults: languages "en", no dictionaries, AI context on, dictionary Pending when the
  // snapshot has a chosen word (else Applied with nothing), AI not requested, the timing
  // "Lookup started".
  LookupRun(LookupTrigger trigger, LookupSnapshot snapshot, velm::Clock clock);

  LookupSnapshot snapshot;
  LookupTrigger trigger;
  std::string source_language = "en";
  std::string target_language = "en";
  std::vector<std::string> selected_dictionary_ids;
  bool ai_context_enabled = true;
  // Some selected id had no installed pack (set with the selection by the flow).
  bool missing_packs = false;
  LookupDictionaryState dictionary;
  LookupAiState ai = AiNotRequested{};
  std::optional<AiTransport> ai_transport;
  // Set by the flow from the account store once the run's "Sign in" was clicked.
  std::optional<SignInAttempt> sign_in;
  CopyStatus copy_status;
  std::set<std::string> expanded_dictionary_ids;
  std::uint64_t retry_count = 0;
  velm::Instant started_at;
  std::vector<Timing> timings;

  std::string snapshot_label() const { return snapshot::snapshot_label(snapshot); }
  // "desktop-{snapshot id}-{retry count}": the identifier the run's AI request carries.
  std::string ai_trace_id() const;
  // An independent copy (the crop shared).
  LookupRun to_snapshot() const { return *this; }

  bool is_recognising() const { return snapshot.recognition.pending_state() != nullptr; }
  bool has_word() const { return snapshot.recognition.word() != nullptr; }
  // The term of a Word, the title of a NoWord, else "Recognizing text" or "Recognition failed".
  std::string display_term() const;

  // Hands a finished snapshot to a run made while recognition was still waiting; false (and
  // nothing changed) for another snapshot id or a run that is not waiting any more.
  bool mark_ocr_finished(LookupSnapshot finished);
  // Records a new state on a run that is still waiting; false when discarded.
  bool apply_recognition_state(RecognitionState state);
  // A fresh run for the same snapshot keeping languages, dictionaries, AI switch and expanded
  // dictionaries, with the retry count raised by one.
  void reset_for_retry();
  RefinementDecision begin_refinement();
  // Starts the AI state of a run that has not requested it: Streaming with an empty answer when
  // the AI context switch is on (true), Finished with the denial Disabled when it is off
  // (false). Any other state is left alone (false).
  bool begin_ai_stream();
  // While Streaming, takes the answer streamed so far when any field differs (true: redraw);
  // any other state, or an unchanged answer, drops it (false).
  bool replace_streaming_answer(AiAnswer answer);
  // Streaming becomes Finished with the answer (true); any other state drops it (false).
  bool mark_ai_answer_ready(AiAnswer answer);
  // Applies the first results of a run with a chosen word whose dictionary is still Pending
  // (true); anything else drops them (false).
  bool mark_dictionary_ready(std::vector<DictionaryPackResult> results);
  // Appends (label, elapsed) unless the label is already there; false when it was.
  bool record_timing_once(std::string_view label);
  void record_timing(std::string_view label);
  Milliseconds elapsed_ms() const;

 private:
  static LookupDictionaryState initial_dictionary(const LookupSnapshot& snapshot);
  velm::Clock clock_;
};

// What a run is doing, as logged in `state` and shown on the debug page.
enum class LookupRunState {
  Loading,
  RecognizingText,
  RecognitionFailed,
  NoWord,
  DictionaryFound,
  DictionaryMiss,
  AiStreaming,
  AiReady,
  AiDenied
};

LookupRunState run_state(const LookupRun& run);
// "Loading", "Recognizing text", "Recognition failed", "No word", "Dictionary found",
// "Dictionary miss", "AI streaming", "AI ready" or "AI denied".
std::string_view run_state_label(LookupRunState state);
inline std::string_view run_state_label(const LookupRun& run) {
  return run_state_label(run_state(run));
}

// The text split at Unicode white space, joined with one space and lower-cased (full mapping).
std::string lookup_term_key(std::string_view text);

}  // namespace glimmary::lookup::model
