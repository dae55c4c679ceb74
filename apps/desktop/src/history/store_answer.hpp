#pragma once

// The answer record of a history entry (term, optional AI context, dictionary results), its
// normalised texts and its compact JSON form, the column answer_json.
//
//   auto answer = HistoryAnswer::make("  bank ", HistoryAiContext::make({}, "Ufer", {}, {}), {});
//   auto json = answer->to_json();         // {"term":"bank","ai_context":{"entry":null,...
//   auto back = HistoryAnswer::from_json(*json);   // read and checked again

#include "history/store_error.hpp"

#include <gm-dictionary/lookup_record.hpp>
#include <gm-json/record.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::history::store {

// Splits at Unicode White_Space, drops empty pieces and joins them with single spaces; nothing
// when nothing is left (or nothing was given).
std::optional<std::string> normalize_text(std::optional<std::string> text);
// Whether the code point at the start of `text` (UTF-8) is White_Space; `length` gets its size.
bool starts_with_white_space(std::string_view text, std::size_t& length);

// The entry's file name normalised and checked (validate_image_filename); empty: "filename".
std::expected<std::string, HistoryError> normalized_filename(std::string_view filename);

struct HistoryAiContext {
  std::optional<std::string> entry;
  std::optional<std::string> translation;
  std::vector<std::string> alternatives;
  std::optional<std::string> explanation;

  // Normalises every text, drops alternatives that come out empty; nothing when all is empty.
  static std::optional<HistoryAiContext> make(std::optional<std::string> entry,
                                              std::optional<std::string> translation,
                                              std::vector<std::string> alternatives,
                                              std::optional<std::string> explanation);

  friend bool operator==(const HistoryAiContext&, const HistoryAiContext&) = default;
};

struct HistoryDictionaryResult {
  std::string title;
  std::string source_language;
  std::string target_language;
  gm_dictionary::DictionaryLookup lookup;

  // The result with its three texts normalised, or the first failed check: "dictionary title",
  // "dictionary source language", "dictionary target language",
  // "dictionary lookup has no user-visible entries".
  static std::expected<HistoryDictionaryResult, HistoryError> make(
      std::string title, std::string source_language, std::string target_language,
      gm_dictionary::DictionaryLookup lookup);

  friend bool operator==(const HistoryDictionaryResult&, const HistoryDictionaryResult&) = default;
};

struct HistoryAnswer {
  std::string term;
  std::optional<HistoryAiContext> ai_context;
  std::vector<HistoryDictionaryResult> dictionaries;

  // The normalised term must not be empty ("lookup term"); then the answer needs an AI context
  // or a dictionary result ("history answer has no user-visible content").
  static std::expected<HistoryAnswer, HistoryError> make(
      std::string_view term, std::optional<HistoryAiContext> ai_context,
      std::vector<HistoryDictionaryResult> dictionaries);

  // Compact JSON; text that is not valid UTF-8 is the writer's error.
  std::expected<std::string, gm_json::Error> to_json() const;
  // Reads a stored answer_json and checks it again as it was checked when written: the JSON
  // reader's error as Json, a broken invariant as InvalidEntry. The texts come back normalised.
  static std::expected<HistoryAnswer, HistoryError> from_json(std::string_view json);

  friend bool operator==(const HistoryAnswer&, const HistoryAnswer&) = default;
};

const gm_json::Record<HistoryAiContext>& json_record(gm_json::Tag<HistoryAiContext>);
const gm_json::Record<HistoryDictionaryResult>& json_record(gm_json::Tag<HistoryDictionaryResult>);
const gm_json::Record<HistoryAnswer>& json_record(gm_json::Tag<HistoryAnswer>);

}  // namespace glimmary::history::store
