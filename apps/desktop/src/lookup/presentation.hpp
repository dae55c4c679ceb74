#pragma once

// What both lookup windows, the copy action and the previews show of a run: a notice, the AI
// section, one section per selected dictionary and the primary action. Pure functions of the run.

#include "lookup/model.hpp"

#include <gm-dictionary/lookup_record.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace glimmary::lookup::presentation {

using model::LookupRun;

struct SenseView {
  std::vector<std::string> meanings;
  std::vector<std::string> extra_meanings;  // shown after "More meanings"
  std::vector<std::pair<std::string, std::optional<std::string>>> examples;
  std::optional<std::string> part_of_speech;
  std::optional<std::string> gloss;  // a source-language definition (bilingual packs)
  friend bool operator==(const SenseView&, const SenseView&) = default;
};

struct ArticleView {
  std::string headword;
  std::vector<std::string> pronunciations;  // at most 2
  std::vector<SenseView> senses;            // at most 3
  std::vector<SenseView> more_senses;
  friend bool operator==(const ArticleView&, const ArticleView&) = default;
};

enum class SectionExpansion { Nothing, MoreMeanings, MoreExamples, Expanded };

struct DictionarySectionView {
  std::string dictionary_id;
  std::string title;
  std::optional<ArticleView> article;
  std::optional<std::string> message;
  SectionExpansion expansion = SectionExpansion::Nothing;
  friend bool operator==(const DictionarySectionView&, const DictionarySectionView&) = default;
};

struct AiCard {
  std::string headword;
  std::optional<std::string> translation;
  std::optional<std::string> also;
  std::optional<std::string> explanation;
  bool streaming = false;
  std::optional<std::string> placeholder;
  friend bool operator==(const AiCard&, const AiCard&) = default;
};
struct AiNone {
  friend bool operator==(const AiNone&, const AiNone&) = default;
};
struct AiMessage {
  std::string text;
  friend bool operator==(const AiMessage&, const AiMessage&) = default;
};
using AiSectionView = std::variant<AiNone, AiMessage, AiCard>;

enum class PrimaryAction {
  CancelRecognition,
  CloseFailed,
  AskAiAboutScreen,
  TurnOnAiContext,
  RetryAi
};

// The action as the lookup windows' action row carries it; absent is stored as 255.
enum class PresentationAction : std::uint8_t {
  Cancel = 0,
  Close = 1,
  AskAi = 2,
  SignIn = 3,
  Retry = 4
};
inline constexpr std::uint8_t kNoPresentationAction = 255;
PresentationAction presentation_action(PrimaryAction action);
std::uint8_t action_code(std::optional<PresentationAction> action);

// The overlay's element id and label of an action.
std::string_view element_id(PrimaryAction action);
std::string_view label(PrimaryAction action);

struct Notice {
  std::string message;
  std::optional<std::string> detail;
  bool loading = false;
  friend bool operator==(const Notice&, const Notice&) = default;
};

struct LookupPresentation {
  std::uint64_t snapshot_id = 0;
  bool recognition_finished = false;
  std::optional<Notice> notice;
  AiSectionView ai;
  std::vector<DictionarySectionView> sections;
  std::optional<PrimaryAction> primary_action;
  // The sign-in started from this window, while its "Sign in" is offered.
  std::optional<model::SignInAttempt> sign_in;
  friend bool operator==(const LookupPresentation&, const LookupPresentation&) = default;
};

LookupPresentation present_lookup(const LookupRun& run);
std::string_view status_line(const LookupRun& run);
std::string detail_message(const LookupRun& run);
std::string ai_answer_text(const LookupRun& run);
std::vector<DictionarySectionView> dictionary_sections(const LookupRun& run);
std::optional<PrimaryAction> primary_action(const LookupRun& run);
// The action the run offers now (its primary action in the windows' terms).
std::optional<PresentationAction> offered_action(const LookupRun& run);

// One shown sense as the copy action writes it: its two optional labels (the part of speech and
// the source-language gloss) and its shown meanings.
struct CopySense {
  std::optional<std::string> label;
  std::optional<std::string> note;
  std::vector<std::string> glosses;
  friend bool operator==(const CopySense&, const CopySense&) = default;
};
struct CopyArticle {
  std::string headword;
  std::vector<CopySense> senses;
  friend bool operator==(const CopyArticle&, const CopyArticle&) = default;
};
struct CopySection {
  std::string dictionary_id;
  std::string title;
  std::optional<CopyArticle> article;
  friend bool operator==(const CopySection&, const CopySection&) = default;
};

// The dictionary sections prepared for copying, in section order.
std::vector<CopySection> copy_text(const LookupRun& run);
// The AI answer as plain text, only when the shown answer (streaming or finished) has a
// non-blank entry, translation or explanation, or an alternative.
std::optional<std::string> ai_copy_text(const LookupRun& run);

// Marks a dictionary with something held back as expanded; true when it was not before.
bool expand_dictionary(LookupRun& run, std::string_view dictionary_id);

// The short readable part of one found lookup; absent when no sense has anything to show.
std::optional<ArticleView> select_article_senses(const gm_dictionary::DictionaryLookup& lookup,
                                                 std::string_view source_language,
                                                 std::string_view target_language);

struct NextSense {
  SenseView view;
  const gm_dictionary::DictionaryEntry* entry = nullptr;
  const gm_dictionary::DictionarySense* sense = nullptr;
};

// Walks the ranked senses from `position` (advanced past the one returned).
std::optional<NextSense> next_sense_view(const gm_dictionary::DictionaryLookup& lookup,
                                         std::string_view source_language,
                                         std::string_view target_language, std::size_t& position);

// Appends the trimmed text unless it is empty or already in the list.
void push_unique_trimmed(std::vector<std::string>& list, std::string_view text);

// Which side of the word a lookup window goes: the Qt windows and the native popup place theirs
// alike.
enum class FramePlacement : std::uint8_t { Below = 0, Above = 1 };

}  // namespace glimmary::lookup::presentation
