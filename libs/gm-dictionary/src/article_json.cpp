/*
 * Turns the stored JSON text of an article into a DictionaryArticle that has passed validation.
 * Each record table binds short JSON keys to struct members, and the tables nest through the
 * member types, from the article down through variants and senses to single texts and
 * pronunciations. Decoding bounds the size, reads the text through these tables and then validates
 * the result, so a caller gets a whole checked article or an error. A key letter has meaning only
 * inside its own record: v is a value in a pronunciation but the variant list in an article.
 */
#include "gm-dictionary/article_json.hpp"

#include "record_codecs.hpp"

#include <fmt/format.h>

namespace gm_dictionary {
namespace {

using gm_json::field;

// Article records never skip a key they do not know: a pack built for a newer layout must not
// be read as if the extra members were not there.
constexpr gm_json::RecordOptions kStrict{.unknown = gm_json::UnknownFields::Refuse};

}  // namespace

// The table is a function-local static, built once on the first call, which the language makes
// thread-safe; the unnamed tag only selects the overload. Value and notation must be present,
// while region and labels may be missing and are left out again on writing when empty.
const gm_json::Record<DictionaryPronunciation>& json_record(gm_json::Tag<DictionaryPronunciation>) {
  using R = DictionaryPronunciation;
  static const gm_json::Record<R> record{"DictionaryPronunciation",
                                         {
                                             field("v", &R::value),
                                             field("n", &R::notation),
                                             field("r", &R::region).optional().skip_if_empty(),
                                             field("g", &R::labels).optional().skip_if_empty(),
                                         },
                                         kStrict};
  return record;
}

// Used for sense definitions and for both sides of an example, so a key added or made required
// here changes the accepted layout in all those places.
const gm_json::Record<DictionaryLocalizedText>& json_record(gm_json::Tag<DictionaryLocalizedText>) {
  using R = DictionaryLocalizedText;
  static const gm_json::Record<R> record{"DictionaryLocalizedText",
                                         {
                                             field("l", &R::language),
                                             field("t", &R::text),
                                             field("g", &R::labels).optional().skip_if_empty(),
                                         },
                                         kStrict};
  return record;
}

// Readings are full pronunciation records, not plain strings, so a reading without its notation
// makes the whole article unreadable.
const gm_json::Record<DictionaryEquivalent>& json_record(gm_json::Tag<DictionaryEquivalent>) {
  using R = DictionaryEquivalent;
  static const gm_json::Record<R> record{"DictionaryEquivalent",
                                         {
                                             field("l", &R::language),
                                             field("t", &R::text),
                                             field("r", &R::readings).optional().skip_if_empty(),
                                             field("g", &R::labels).optional().skip_if_empty(),
                                         },
                                         kStrict};
  return record;
}

// Source and target are nested text objects with their own language. An example without a
// translation is legal and is written without the t key.
const gm_json::Record<DictionaryExample>& json_record(gm_json::Tag<DictionaryExample>) {
  using R = DictionaryExample;
  static const gm_json::Record<R> record{"DictionaryExample",
                                         {
                                             field("s", &R::source),
                                             field("t", &R::target).optional().skip_if_empty(),
                                         },
                                         kStrict};
  return record;
}

// Both keys are required. The range of the weight is left to validation, so a weight of 0 is
// refused there and not by this table.
const gm_json::Record<DictionaryContextTerm>& json_record(gm_json::Tag<DictionaryContextTerm>) {
  using R = DictionaryContextTerm;
  static const gm_json::Record<R> record{"DictionaryContextTerm",
                                         {
                                             field("t", &R::text),
                                             field("w", &R::weight),
                                         },
                                         kStrict};
  return record;
}

// The kind goes through its own codec instead of the default mapping of the member type.
// Identifiers are merely read here; that they are unique and not negative is checked later, when
// all variants are known.
const gm_json::Record<DictionaryVariant>& json_record(gm_json::Tag<DictionaryVariant>) {
  using R = DictionaryVariant;
  static const gm_json::Record<R> record{
      "DictionaryVariant",
      {
          field("i", &R::id),
          field("t", &R::text),
          field("l", &R::language),
          field("k", &R::kind, detail::FormKindCodec{}),
          field("s", &R::script).optional().skip_if_empty(),
          field("g", &R::labels).optional().skip_if_empty(),
          field("p", &R::pronunciations).optional().skip_if_empty(),
      },
      kStrict};
  return record;
}

// The keys v and n are two ways to narrow a sense to some variants: {"v":[2]} limits it to variant
// 2, {"n":[2]} takes variant 2 out, and leaving both out applies it to all. The table accepts both
// at once; validation is what refuses that.
const gm_json::Record<DictionarySense>& json_record(gm_json::Tag<DictionarySense>) {
  using R = DictionarySense;
  static const gm_json::Record<R> record{
      "DictionarySense",
      {
          field("i", &R::id),
          field("o", &R::role, detail::SenseRoleCodec{}),
          field("v", &R::included_variant_ids).optional().skip_if_empty(),
          field("n", &R::excluded_variant_ids).optional().skip_if_empty(),
          field("p", &R::part_of_speech).optional().skip_if_empty(),
          field("d", &R::definitions).optional().skip_if_empty(),
          field("e", &R::equivalents).optional().skip_if_empty(),
          field("x", &R::examples).optional().skip_if_empty(),
          field("g", &R::labels).optional().skip_if_empty(),
          field("r", &R::prior),
          // Required, and written even when empty.
          field("c", &R::context_terms),
      },
      kStrict};
  return record;
}

// Both lists must be present, yet an empty list still reads without error here and is refused by
// validate.
const gm_json::Record<DictionaryArticle>& json_record(gm_json::Tag<DictionaryArticle>) {
  using R = DictionaryArticle;
  static const gm_json::Record<R> record{"DictionaryArticle",
                                         {
                                             field("v", &R::variants),
                                             field("s", &R::senses),
                                         },
                                         kStrict};
  return record;
}

// The headword and metadata come from outside the JSON and serve to cross-check it. The entry id
// takes no part in the checks and only labels errors.
std::expected<DictionaryArticle, DictionaryPackError> DictionaryArticle::decode(
    std::int64_t entry_id, std::string_view headword, std::string_view article_json,
    const DictionaryPackMeta& meta) {
  // Tested before parsing, so an oversized text costs no parsing work. The limit is inclusive: a
  // text of exactly that many bytes goes on.
  if (article_json.size() > kMaxArticleJsonBytes) {
    return std::unexpected(DictionaryPackError::InvalidArticle{
        entry_id, fmt::format("article must be at most {} bytes", kMaxArticleJsonBytes)});
  }
  // A reading failure, including one caused by an unknown key, becomes the reason of an
  // InvalidArticle for this entry.
  auto article = read_record<DictionaryArticle>(article_json);
  if (!article) {
    return std::unexpected(
        DictionaryPackError::InvalidArticle{entry_id, std::move(article.error())});
  }
  // Passed on unchanged and not wrapped again, because it may be an InvalidMetadata about the
  // pack.
  if (auto valid = article->validate(entry_id, headword, meta); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The local result has a different error type from the return type, so the article must be moved
  // out explicitly to avoid copying all its lists.
  return std::move(*article);
}

}  // namespace gm_dictionary
