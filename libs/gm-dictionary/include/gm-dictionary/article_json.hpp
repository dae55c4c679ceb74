#pragma once

// The JSON form of the article records, with their one-letter keys: the same in a pack's
// article_json, in the history's answers and in the exports. Unknown and repeated keys are
// refused; a record may also be given as the array of its field values.
//
//   auto article = gm_dictionary::read_record<gm_dictionary::DictionaryArticle>(text);
//   // !article: article.error() == "missing field `c` at line 1 column 40"
//   std::string compact = gm_dictionary::write_record(*article);
//
// Records that embed an article use these descriptions through gm_json's field codecs.

#include "gm-dictionary/article.hpp"

#include <gm-json/record.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace gm_dictionary {

const gm_json::Record<DictionaryPronunciation>& json_record(gm_json::Tag<DictionaryPronunciation>);
const gm_json::Record<DictionaryLocalizedText>& json_record(gm_json::Tag<DictionaryLocalizedText>);
const gm_json::Record<DictionaryEquivalent>& json_record(gm_json::Tag<DictionaryEquivalent>);
const gm_json::Record<DictionaryExample>& json_record(gm_json::Tag<DictionaryExample>);
const gm_json::Record<DictionaryContextTerm>& json_record(gm_json::Tag<DictionaryContextTerm>);
const gm_json::Record<DictionaryVariant>& json_record(gm_json::Tag<DictionaryVariant>);
const gm_json::Record<DictionarySense>& json_record(gm_json::Tag<DictionarySense>);
const gm_json::Record<DictionaryArticle>& json_record(gm_json::Tag<DictionaryArticle>);

template <class T>
concept JsonRecord = requires {
  json_record(gm_json::Tag<T>{});
};

// The whole text as one record; the error is the read error's message with its position.
template <JsonRecord T>
std::expected<T, std::string> read_record(std::string_view json) {
  auto record = gm_json::from_json<T>(json);
  if (!record) return std::unexpected(record.error().display());
  return std::move(*record);
}

// Keys in field order, empty optional members left out; invalid UTF-8 in a text is written as
// U+FFFD, so writing never fails.
template <JsonRecord T>
std::string write_record(const T& record, gm_json::Style style = gm_json::Style::compact()) {
  return gm_json::to_json(record, style);
}

}  // namespace gm_dictionary
