#include "gm-dictionary/lookup_record.hpp"

#include "record_codecs.hpp"

namespace gm_dictionary {

using gm_json::field;

// Lookup records skip members they do not know (the default), so later additions to a stored
// history answer stay readable; every member they know is required.

const gm_json::Variants<SearchTier>& json_variants(gm_json::Tag<SearchTier>) {
  static const gm_json::Variants<SearchTier> variants{
      "SearchTier",
      {
          {"Exact", SearchTier::Exact},
          {"Typographic", SearchTier::Typographic},
          {"Case", SearchTier::Case},
          {"CaseTypographic", SearchTier::CaseTypographic},
      },
      gm_json::VariantForms::NameOrUnitObject};
  return variants;
}

const gm_json::Record<DictionaryFormMatch>& json_record(gm_json::Tag<DictionaryFormMatch>) {
  using R = DictionaryFormMatch;
  static const gm_json::Record<R> record{"DictionaryFormMatch",
                                         {
                                             field("search_key", &R::search_key),
                                             field("tier", &R::tier),
                                             field("variant_id", &R::variant_id),
                                             field("kind", &R::kind, detail::FormKindCodec{}),
                                             field("priority", &R::priority),
                                         }};
  return record;
}

const gm_json::Record<DictionaryEntry>& json_record(gm_json::Tag<DictionaryEntry>) {
  using R = DictionaryEntry;
  static const gm_json::Record<R> record{"DictionaryEntry",
                                         {
                                             field("id", &R::id),
                                             field("headword", &R::headword),
                                             field("matched_form", &R::matched_form),
                                             field("article", &R::article),
                                         }};
  return record;
}

const gm_json::Record<RankedDictionarySense>& json_record(gm_json::Tag<RankedDictionarySense>) {
  using R = RankedDictionarySense;
  static const gm_json::Record<R> record{"RankedDictionarySense",
                                         {
                                             field("entry_id", &R::entry_id),
                                             field("sense_id", &R::sense_id),
                                             field("score", &R::score),
                                         }};
  return record;
}

const gm_json::Record<DictionaryLookup>& json_record(gm_json::Tag<DictionaryLookup>) {
  using R = DictionaryLookup;
  // The four timings are not part of the stored form.
  static const gm_json::Record<R> record{"DictionaryLookup",
                                         {
                                             field("query", &R::query),
                                             field("normalized_query", &R::normalized_query),
                                             field("entries", &R::entries),
                                             field("ranked_senses", &R::ranked_senses),
                                         }};
  return record;
}

std::string DictionaryLookup::serialize(gm_json::Style style) const {
  return gm_json::to_json(*this, style);
}

std::expected<DictionaryLookup, std::string> DictionaryLookup::deserialize(std::string_view json) {
  auto lookup = gm_json::from_json<DictionaryLookup>(json);
  if (!lookup) return std::unexpected(lookup.error().display());
  return std::move(*lookup);
}

}  // namespace gm_dictionary
