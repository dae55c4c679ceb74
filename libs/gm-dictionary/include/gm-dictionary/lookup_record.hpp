#pragma once

// The result of looking one term up in one pack, as the lookup window shows it and the history
// stores it. Fields are declared in their JSON order.

#include "gm-dictionary/article.hpp"
#include "gm-dictionary/article_json.hpp"
#include "gm-dictionary/search_key.hpp"

#include <gm-json/record.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace gm_dictionary {

struct DictionaryFormMatch {
  std::string search_key;
  SearchTier tier = SearchTier::Exact;
  std::int64_t variant_id = 0;
  DictionaryFormKind kind = kHeadwordFormKind;
  std::int64_t priority = 0;

  friend bool operator==(const DictionaryFormMatch&, const DictionaryFormMatch&) = default;
};

struct DictionaryEntry {
  std::int64_t id = 0;
  std::string headword;
  DictionaryFormMatch matched_form;
  DictionaryArticle article;

  friend bool operator==(const DictionaryEntry&, const DictionaryEntry&) = default;
};

struct RankedDictionarySense {
  std::int64_t entry_id = 0;
  std::int64_t sense_id = 0;
  std::int32_t score = 0;

  friend bool operator==(const RankedDictionarySense&, const RankedDictionarySense&) = default;
};

struct DictionaryLookup {
  std::string query;
  std::string normalized_query;
  std::vector<DictionaryEntry> entries;
  std::vector<RankedDictionarySense> ranked_senses;
  // Timings in milliseconds; never written to JSON, zero when read back.
  double key_ms = 0;
  double query_ms = 0;
  double fetch_ms = 0;
  double decode_ms = 0;

  // One JSON object, every key written, the articles in their record form.
  std::string serialize(gm_json::Style style = gm_json::Style::compact()) const;
  // Reads a stored lookup back; its articles are read by the article record rules but not
  // validated against any pack. The error is the read error's message with its position.
  static std::expected<DictionaryLookup, std::string> deserialize(std::string_view json);

  friend bool operator==(const DictionaryLookup&, const DictionaryLookup&) = default;
};

// A tier as its name: "Case", or {"Case": null} when read.
const gm_json::Variants<SearchTier>& json_variants(gm_json::Tag<SearchTier>);
const gm_json::Record<DictionaryFormMatch>& json_record(gm_json::Tag<DictionaryFormMatch>);
const gm_json::Record<DictionaryEntry>& json_record(gm_json::Tag<DictionaryEntry>);
const gm_json::Record<RankedDictionarySense>& json_record(gm_json::Tag<RankedDictionarySense>);
const gm_json::Record<DictionaryLookup>& json_record(gm_json::Tag<DictionaryLookup>);

}  // namespace gm_dictionary
