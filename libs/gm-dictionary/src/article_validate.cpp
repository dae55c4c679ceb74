// The checks that a pack article must pass before the rest of the program may trust it.

#include "gm-dictionary/article.hpp"

#include "gm-dictionary/language.hpp"
#include "gm-dictionary/search_key.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace gm_dictionary {
namespace {

// These limits are inclusive. List limits are put into their messages by require_at_most, but the
// messages for prior and weight spell out their ranges, so changing kMaxPrior, kMinWeight or
// kMaxWeight means editing those texts as well.
constexpr std::size_t kMaxPronunciations = 2;
constexpr std::size_t kMaxEquivalents = 3;
constexpr std::size_t kMaxReadings = 2;
constexpr std::size_t kMaxExamples = 2;
constexpr std::size_t kMaxContextTerms = 8;
constexpr std::uint16_t kMaxPrior = 1000;
constexpr std::uint8_t kMinWeight = 1;
constexpr std::uint8_t kMaxWeight = 100;

// Returns the unexpected wrapper and not a finished result, so each check can return it directly
// as its own failure.
std::unexpected<DictionaryPackError> fail(std::int64_t entry_id, std::string reason) {
  return std::unexpected<DictionaryPackError>(
      DictionaryPackError::InvalidArticle{entry_id, std::move(reason)});
}

// Blank: nothing but Unicode White_Space, which includes U+00A0 and U+3000.
bool is_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  // Empty text never enters the loop and so counts as blank.
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence. That counts as content, so broken
    // UTF-8 is not reported as empty text.
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// Parsing trims white space first, so " ja " is supported here just as "ja" is. Where a language
// must equal that of the pack, the caller compares the strings itself.
bool is_supported(std::string_view code) {
  return SupportedLanguage::parse(code).has_value();
}

// Shared check for text that must be present. The limit counts UTF-8 bytes, not characters, so a
// kanji of three bytes uses up three.
ValidationResult require_text(std::string_view text, std::string_view label,
                              std::int64_t entry_id) {
  if (is_blank(text)) return fail(entry_id, fmt::format("{} must not be empty", label));
  if (text.size() > kMaxArticleTextBytes) {
    return fail(entry_id, fmt::format("{} must be at most {} bytes", label, kMaxArticleTextBytes));
  }
  return {};
}

ValidationResult require_language(std::string_view code, std::string_view label,
                                  std::int64_t entry_id) {
  if (!is_supported(code)) {
    return fail(entry_id, fmt::format("{} must be a supported language code", label));
  }
  return {};
}

// An empty list passes, since labels are optional; a label that is listed must have content.
ValidationResult require_labels(std::span<const std::string> labels, std::int64_t entry_id) {
  for (const std::string& label : labels) {
    if (auto ok = require_text(label, "label", entry_id); !ok) return ok;
  }
  return {};
}

// The message arrives as a runtime value, so fmt cannot check it at compile time. It needs a
// placeholder that fits one integer: a malformed template would throw, and only once a list is too
// long. With a limit of 2, a count of 2 passes and 3 fails.
ValidationResult require_at_most(std::size_t count, std::size_t limit, std::string_view template_,
                                 std::int64_t entry_id) {
  if (count > limit) return fail(entry_id, fmt::format(fmt::runtime(template_), limit));
  return {};
}

// Checks what a variant can show on its own. Identifiers and the headword match need the whole
// article and are left to DictionaryArticle::validate.
ValidationResult validate_variant(const DictionaryVariant& variant,
                                  std::string_view source_language, std::int64_t entry_id) {
  if (auto ok = require_text(variant.text, "variant text", entry_id); !ok) return ok;
  if (auto ok = require_language(variant.language, "variant language", entry_id); !ok) return ok;
  // Compared exactly with the code as stored in the metadata, without trimming.
  if (variant.language != source_language) {
    return fail(entry_id, "variant language must match the pack source language");
  }
  // A script may be absent, but one that is present must not be blank.
  if (variant.script) {
    if (auto ok = require_text(*variant.script, "variant script", entry_id); !ok) return ok;
  }
  if (auto ok = require_labels(variant.labels, entry_id); !ok) return ok;
  if (auto ok = require_at_most(variant.pronunciations.size(), kMaxPronunciations,
                                "variant pronunciations must contain at most {} items", entry_id);
      !ok) {
    return ok;
  }
  for (const DictionaryPronunciation& pronunciation : variant.pronunciations) {
    if (auto ok = pronunciation.validate(entry_id); !ok) return ok;
  }
  return {};
}

// Needs the identifiers of all variants of the article, so it can run only after the variant loop
// has filled the set.
ValidationResult validate_sense(const DictionarySense& sense,
                                const std::unordered_set<std::int64_t>& variant_ids,
                                std::string_view source_code, const DictionaryPackMeta& meta,
                                std::int64_t entry_id) {
  if (!sense.included_variant_ids.empty() && !sense.excluded_variant_ids.empty()) {
    return fail(entry_id, "sense variant scope must use either inclusions or exclusions, not both");
  }
  // One set serves both lists, since at most one of them has content by now. With variants 1 and
  // 2, a scope of [1, 1] fails on the second insert and [3] fails as unknown.
  std::unordered_set<std::int64_t> scope;
  for (const auto* ids : {&sense.included_variant_ids, &sense.excluded_variant_ids}) {
    for (std::int64_t id : *ids) {
      if (!variant_ids.contains(id)) return fail(entry_id, "sense references an unknown variant");
      if (!scope.insert(id).second) {
        return fail(entry_id, "sense variant scope must not contain duplicates");
      }
    }
  }
  if (sense.part_of_speech) {
    if (auto ok = require_text(*sense.part_of_speech, "part of speech", entry_id); !ok) return ok;
  }
  if (auto ok = require_labels(sense.labels, entry_id); !ok) return ok;
  // Examples alone do not make a sense: it needs at least one definition or equivalent to say what
  // the word means.
  if (sense.definitions.empty() && sense.equivalents.empty()) {
    return fail(entry_id, "sense must contain a definition or direct equivalent");
  }
  if (sense.prior > kMaxPrior) return fail(entry_id, "sense prior must be in 0..=1000");
  if (auto ok = DictionaryContextTerm::validate(sense.context_terms, source_code, entry_id); !ok) {
    return ok;
  }
  // Definitions may be in any supported language.
  for (const DictionaryLocalizedText& definition : sense.definitions) {
    if (auto ok = definition.validate(entry_id); !ok) return ok;
  }
  // The equivalents get the target language, whereas the context terms above are normalised under
  // the source language, in which they are matched.
  if (auto ok = DictionaryEquivalent::validate(sense.equivalents, meta.target_language, entry_id);
      !ok) {
    return ok;
  }
  return DictionaryExample::validate(sense.examples, meta.source_language, meta.target_language,
                                     entry_id);
}

}  // namespace

// Applies to pronunciations of variants and to readings of equivalents alike, so a rule changed
// here affects both. The caller limits how many there are.
ValidationResult DictionaryPronunciation::validate(std::int64_t entry_id) const {
  if (auto ok = require_text(value, "pronunciation value", entry_id); !ok) return ok;
  if (auto ok = require_text(notation, "pronunciation notation", entry_id); !ok) return ok;
  if (region) {
    if (auto ok = require_text(*region, "pronunciation region", entry_id); !ok) return ok;
  }
  return require_labels(labels, entry_id);
}

// Checks only that the language is supported. Definitions stop at that; examples add their own
// comparison with the pack languages.
ValidationResult DictionaryLocalizedText::validate(std::int64_t entry_id) const {
  if (auto ok = require_text(text, "localized text", entry_id); !ok) return ok;
  if (auto ok = require_language(language, "localized language", entry_id); !ok) return ok;
  return require_labels(labels, entry_id);
}

// Takes the whole list at once because the overlap rule concerns terms against each other, not a
// single term.
ValidationResult DictionaryContextTerm::validate(std::span<const DictionaryContextTerm> terms,
                                                 std::string_view source_language,
                                                 std::int64_t entry_id) {
  if (auto ok = require_at_most(terms.size(), kMaxContextTerms,
                                "sense context terms must contain at most {} items", entry_id);
      !ok) {
    return ok;
  }
  // Holds the key texts of all terms seen so far. If one term yields "Bank" and "bank" and a later
  // one yields "bank", the later insert fails, because a single context word would then match two
  // weighted terms.
  std::unordered_set<std::string> keys;
  for (const DictionaryContextTerm& term : terms) {
    if (auto ok = require_text(term.text, "context term", entry_id); !ok) return ok;
    if (term.weight < kMinWeight || term.weight > kMaxWeight) {
      return fail(entry_id, "context term weight must be in 1..=100");
    }
    std::vector<SearchKey> term_keys = SearchKey::from_term(source_language, term.text);
    // Text can pass the blank check and still normalise to nothing; such a term could never match
    // a context word.
    if (term_keys.empty()) return fail(entry_id, "context term must produce a search key");
    for (SearchKey& key : term_keys) {
      // The texts within one term are pairwise different, so a failed insert points to an earlier
      // term. Moving the text is fine because the key list is dropped after this loop.
      if (!keys.insert(std::move(key.text)).second) {
        return fail(entry_id, "context terms must not overlap after reviewed normalization");
      }
    }
  }
  return {};
}

ValidationResult DictionaryEquivalent::validate(std::span<const DictionaryEquivalent> equivalents,
                                                std::string_view target_language,
                                                std::int64_t entry_id) {
  if (auto ok = require_at_most(equivalents.size(), kMaxEquivalents,
                                "sense equivalents must contain at most {} items", entry_id);
      !ok) {
    return ok;
  }
  // Since the language must be supported and also equal the pack's target code, an unsupported
  // target code makes any equivalent fail.
  for (const DictionaryEquivalent& equivalent : equivalents) {
    if (auto ok = require_text(equivalent.text, "equivalent text", entry_id); !ok) return ok;
    if (auto ok = require_language(equivalent.language, "equivalent language", entry_id); !ok) {
      return ok;
    }
    if (equivalent.language != target_language) {
      return fail(entry_id, "equivalent language must match the pack target language");
    }
    if (auto ok = require_labels(equivalent.labels, entry_id); !ok) return ok;
    if (auto ok = require_at_most(equivalent.readings.size(), kMaxReadings,
                                  "equivalent readings must contain at most {} items", entry_id);
        !ok) {
      return ok;
    }
    // Readings follow the same rules as the pronunciations of a variant, except that their count
    // has its own limit.
    for (const DictionaryPronunciation& reading : equivalent.readings) {
      if (auto ok = reading.validate(entry_id); !ok) return ok;
    }
  }
  return {};
}

// Checks each side as a text first and then ties it to the pack: the source side to the source
// language, the translation to the target language.
ValidationResult DictionaryExample::validate(std::span<const DictionaryExample> examples,
                                             std::string_view source_language,
                                             std::string_view target_language,
                                             std::int64_t entry_id) {
  if (auto ok = require_at_most(examples.size(), kMaxExamples,
                                "sense examples must contain at most {} items", entry_id);
      !ok) {
    return ok;
  }
  for (const DictionaryExample& example : examples) {
    if (auto ok = example.source.validate(entry_id); !ok) return ok;
    if (example.source.language != source_language) {
      return fail(entry_id, "example source language must match the pack source language");
    }
    // A missing translation is accepted, but one that is given gets the full checks.
    if (example.target) {
      if (auto ok = example.target->validate(entry_id); !ok) return ok;
      if (example.target->language != target_language) {
        return fail(entry_id, "example target language must match the pack target language");
      }
    }
  }
  return {};
}

// An empty inclusion list means no restriction, so a sense with both lists empty applies to any
// variant. With variants 1, 2 and 3, including [2] leaves just 2, and excluding [2] leaves 1 and
// 3. Should an unvalidated sense fill both lists, the exclusion wins.
bool DictionarySense::applies_to_variant(std::int64_t variant_id) const noexcept {
  const auto holds = [variant_id](const std::vector<std::int64_t>& ids) {
    return std::find(ids.begin(), ids.end(), variant_id) != ids.end();
  };
  if (!included_variant_ids.empty() && !holds(included_variant_ids)) return false;
  return !holds(excluded_variant_ids);
}

// Works from the pack down to the senses and stops at the first failure, so an error names one
// problem even if the article has several.
ValidationResult DictionaryArticle::validate(std::int64_t entry_id, std::string_view headword,
                                             const DictionaryPackMeta& meta) const {
  // Reported as a metadata error because no article of the pack could pass with such a code.
  const auto source = SupportedLanguage::parse(meta.source_language);
  if (!source) {
    return std::unexpected(DictionaryPackError::InvalidMetadata{
        "meta.source_language", "must be a supported language code"});
  }
  // The code from the language table, without any white space that parsing trimmed. It is used to
  // build context term keys, while language comparisons use the code exactly as stored.
  const std::string_view source_code = (*source)->code;
  if (variants.empty()) return fail(entry_id, "must contain at least one variant");
  if (senses.empty()) return fail(entry_id, "must contain at least one sense");

  // Filled completely before any sense is checked, so a sense may refer to any variant, whatever
  // its position.
  std::unordered_set<std::int64_t> variant_ids;
  variant_ids.reserve(variants.size());
  bool has_headword_variant = false;
  for (const DictionaryVariant& variant : variants) {
    if (variant.id < 0) return fail(entry_id, "variant identifiers must not be negative");
    if (!variant_ids.insert(variant.id).second) {
      return fail(entry_id, "variant identifiers must be unique");
    }
    if (auto ok = validate_variant(variant, meta.source_language, entry_id); !ok) return ok;
    // Kind and text must match in the same variant, and the text byte for byte. A variant spelled
    // like the headword but of another kind does not count; several matches are accepted.
    if (variant.kind == kHeadwordFormKind && variant.text == headword) has_headword_variant = true;
  }
  if (!has_headword_variant)
    return fail(entry_id, "headword must have a matching headword variant");

  // Separate from the variant identifiers, so a sense and a variant may share a number.
  std::unordered_set<std::int64_t> sense_ids;
  sense_ids.reserve(senses.size());
  for (const DictionarySense& sense : senses) {
    if (sense.id < 0) return fail(entry_id, "sense identifiers must not be negative");
    if (!sense_ids.insert(sense.id).second)
      return fail(entry_id, "sense identifiers must be unique");
    if (auto ok = validate_sense(sense, variant_ids, source_code, meta, entry_id); !ok) return ok;
  }
  return {};
}

}  // namespace gm_dictionary
