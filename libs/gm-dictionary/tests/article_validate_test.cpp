/*
 * Exercises the article checks of the dictionary library by damaging a known good article and
 * comparing the exact error. Small builders make the valid parts, and each table row changes a
 * fresh article or pack metadata through a callback, then names the expected reason, or nullptr
 * when the article must still pass. Rows that break two rules at once pin the order in which the
 * checks run. A separate test covers the metadata error that comes before the article checks, and
 * the last one covers how a sense selects variants by its inclusion and exclusion lists.
 */
#include "gm-dictionary/article.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace gm_dictionary;

// The expected display text further down spells this number out as "entry 42", so the two must
// change together.
constexpr std::int64_t kEntry = 42;
// Lower case matters here: the rows with "Bank" and "bank " count on differing from this text by
// case or by one trailing space alone.
constexpr const char* kHeadword = "bank";

// Source language is en and target is fr. The language rows depend on this pair: variants and
// example sources must be en, equivalents and example targets fr.
DictionaryPackMeta bilingual_meta() {
  return DictionaryPackMeta{"en-fr", "English-French", "en", "fr", 4, 1, 1};
}

// Kind defaults to 0, the kind a variant needs to count as the headword variant. Rows that add a
// second form such as "banks" pass 1, so the first variant stays the headword match.
DictionaryVariant variant(std::int64_t id, std::string text, DictionaryFormKind kind = 0) {
  return DictionaryVariant{id, std::move(text), "en", kind, std::nullopt, {}, {}};
}

DictionaryLocalizedText text(std::string language, std::string value) {
  return DictionaryLocalizedText{std::move(language), std::move(value), {}};
}

DictionaryEquivalent equivalent(std::string language, std::string value) {
  return DictionaryEquivalent{std::move(language), std::move(value), {}, {}};
}

// Region and labels are left unset, which is valid. Rows can then spoil one member and know that
// the reason comes from it.
DictionaryPronunciation pronunciation() {
  return DictionaryPronunciation{"b\u00e6\u014bk", "IPA", {}, {}};
}

// Holds one definition and one context term so that rows can index definitions[0] and
// context_terms[0] directly. The prior of 500 and the weight of 10 sit well inside their ranges of
// 0 to 1000 and 1 to 100.
DictionarySense sense(std::int64_t id) {
  DictionarySense s;
  s.id = id;
  s.definitions = {text("en", "land beside a river")};
  s.prior = 500;
  s.context_terms = {{"river", 10}};
  return s;
}

// Baseline for the whole table. Its single variant has id 1, the headword text and kind 0, so 1 is
// the only variant id a sense may refer to until a row adds another. It has no pronunciations,
// equivalents or examples; rows that test those must add them first.
DictionaryArticle valid_article() {
  DictionaryArticle article;
  article.variants = {variant(1, kHeadword)};
  article.senses = {sense(1)};
  return article;
}

// One row of the table. The callback edits both objects in place, and the reason must equal the
// validator's text exactly, because the whole error is compared.
struct ValidationCase {
  const char* name;
  std::function<void(DictionaryArticle&, DictionaryPackMeta&)> change;
  const char* reason;  // nullptr: the article passes
};

using A = DictionaryArticle&;
using M = DictionaryPackMeta&;

// To add a rule, add a row that breaks just that rule, plus one at the nearest value that still
// passes. With more than one fault in a row, the expected reason depends on the order of the
// checks, so use that only to pin the order.
TEST(ArticleValidation, OneRowPerRule) {
  const std::vector<ValidationCase> cases = {
      {"valid article", [](A, M) {}, nullptr},
      // Article shape.
      {"no variants", [](A a, M) { a.variants.clear(); }, "must contain at least one variant"},
      {"no senses", [](A a, M) { a.senses.clear(); }, "must contain at least one sense"},
      {"neither: variants are checked first",
       [](A a, M) {
         a.variants.clear();
         a.senses.clear();
       },
       "must contain at least one variant"},
      // Variants.
      {"negative variant id", [](A a, M) { a.variants[0].id = -1; },
       "variant identifiers must not be negative"},
      {"variant id zero", [](A a, M) { a.variants[0].id = 0; }, nullptr},
      {"repeated variant id",
       [](A a, M) {
         // Both variants are sound on their own and the first matches the headword, which leaves
         // the shared id 3 as the only fault.
         a.variants = {variant(3, kHeadword), variant(3, "banks", 1)};
       },
       "variant identifiers must be unique"},
      {"variant and sense share an id",
       [](A a, M) {
         // Ids are unique within each list, not across them, so variant 3 and sense 3 can live in
         // one article.
         a.variants[0].id = 3;
         a.senses[0].id = 3;
       },
       nullptr},
      {"blank variant text", [](A a, M) { a.variants.push_back(variant(2, " \t")); },
       "variant text must not be empty"},
      {"unsupported variant language", [](A a, M) { a.variants[0].language = "xx"; },
       "variant language must be a supported language code"},
      {"variant language with a space", [](A a, M) { a.variants[0].language = " en"; },
       "variant language must match the pack source language"},
      {"variant in the target language", [](A a, M) { a.variants[0].language = "fr"; },
       "variant language must match the pack source language"},
      {"empty script", [](A a, M) { a.variants[0].script = ""; },
       "variant script must not be empty"},
      {"script", [](A a, M) { a.variants[0].script = "Latn"; }, nullptr},
      {"ideographic-space label", [](A a, M) { a.variants[0].labels = {"\u3000\u3000"}; },
       "label must not be empty"},
      {"no-break-space label",
       [](A a, M) {
         // The first label is good, so the failure shows that the check goes past the first
         // element. A no-break space counts as white space here, just like the ideographic space
         // in the row above.
         a.variants[0].labels = {"ok", "\u00a0"};
       },
       "label must not be empty"},
      {"label with spaces round one character", [](A a, M) { a.variants[0].labels = {" x "}; },
       nullptr},
      {"three pronunciations",
       [](A a, M) {
         a.variants[0].pronunciations = {pronunciation(), pronunciation(), pronunciation()};
       },
       "variant pronunciations must contain at most 2 items"},
      {"two pronunciations",
       [](A a, M) {
         a.variants[0].pronunciations = {pronunciation(), pronunciation()};
       },
       nullptr},
      {"blank pronunciation value",
       [](A a, M) {
         // A valid pronunciation is put in first, because the baseline variant has none to index.
         a.variants[0].pronunciations = {pronunciation()};
         a.variants[0].pronunciations[0].value = " ";
       },
       "pronunciation value must not be empty"},
      {"blank pronunciation notation",
       [](A a, M) {
         a.variants[0].pronunciations = {pronunciation()};
         a.variants[0].pronunciations[0].notation = "";
       },
       "pronunciation notation must not be empty"},
      {"empty pronunciation region",
       [](A a, M) {
         // An empty region is an error while an unset one is fine, as the row with two untouched
         // pronunciations shows. The script member of a variant follows the same rule.
         a.variants[0].pronunciations = {pronunciation()};
         a.variants[0].pronunciations[0].region = "";
       },
       "pronunciation region must not be empty"},
      {"blank pronunciation label",
       [](A a, M) {
         a.variants[0].pronunciations = {pronunciation()};
         a.variants[0].pronunciations[0].labels = {""};
       },
       "label must not be empty"},
      // Headword variant.
      {"headword differs in case", [](A a, M) { a.variants[0].text = "Bank"; },
       "headword must have a matching headword variant"},
      {"headword variant later in the list",
       [](A a, M) {
         // The headword match may sit anywhere in the list: variant 1 differs in case and is
         // passed over, variant 2 matches exactly.
         a.variants = {variant(1, "Bank"), variant(2, kHeadword)};
       },
       nullptr},
      {"matching text but not kind 0", [](A a, M) { a.variants[0].kind = 1; },
       "headword must have a matching headword variant"},
      {"headword with a trailing space", [](A a, M) { a.variants[0].text = "bank "; },
       "headword must have a matching headword variant"},
      // Senses.
      {"negative sense id", [](A a, M) { a.senses[0].id = -1; },
       "sense identifiers must not be negative"},
      {"repeated sense id", [](A a, M) { a.senses.push_back(sense(1)); },
       "sense identifiers must be unique"},
      {"inclusions and exclusions, unknown ids",
       [](A a, M) {
         // Id 2 does not exist in the baseline article, yet the expected reason is the mixed
         // scope. The check for using both lists therefore runs before the ids are looked up.
         a.senses[0].included_variant_ids = {1};
         a.senses[0].excluded_variant_ids = {2};
       },
       "sense variant scope must use either inclusions or exclusions, not both"},
      {"unknown variant, repeated",
       [](A a, M) {
         // Id 9 is both unknown and repeated; the unknown reference is reported first.
         a.senses[0].included_variant_ids = {9, 9};
       },
       "sense references an unknown variant"},
      {"repeated inclusion",
       [](A a, M) {
         // Id 1 is known, so the lookup succeeds and only the repetition is left to report.
         a.senses[0].included_variant_ids = {1, 1};
       },
       "sense variant scope must not contain duplicates"},
      {"unknown exclusion", [](A a, M) { a.senses[0].excluded_variant_ids = {7}; },
       "sense references an unknown variant"},
      {"exclusion of a known variant",
       [](A a, M) {
         // Variant 2 has to exist before the sense may exclude it; without this line the row would
         // fail as an unknown reference.
         a.variants.push_back(variant(2, "banks", 1));
         a.senses[0].excluded_variant_ids = {2};
       },
       nullptr},
      {"blank part of speech", [](A a, M) { a.senses[0].part_of_speech = "   "; },
       "part of speech must not be empty"},
      {"blank sense label", [](A a, M) { a.senses[0].labels = {"\t"}; }, "label must not be empty"},
      {"no definition or equivalent", [](A a, M) { a.senses[0].definitions.clear(); },
       "sense must contain a definition or direct equivalent"},
      {"only an equivalent",
       [](A a, M) {
         // A sense needs a definition or an equivalent, not both. The equivalent is in fr, so it
         // also meets the target language rule.
         a.senses[0].definitions.clear();
         a.senses[0].equivalents = {equivalent("fr", "banque")};
       },
       nullptr},
      {"prior 1001", [](A a, M) { a.senses[0].prior = 1001; }, "sense prior must be in 0..=1000"},
      {"prior 1000", [](A a, M) { a.senses[0].prior = 1000; }, nullptr},
      {"prior 0", [](A a, M) { a.senses[0].prior = 0; }, nullptr},
      // Context terms.
      {"nine context terms, the first blank",
       [](A a, M) {
         // One blank term here and eight from the loop make nine. The reason names the count, so
         // the limit is checked before the text of the terms.
         a.senses[0].context_terms = {{" ", 1}};
         for (int i = 0; i < 8; ++i)
           a.senses[0].context_terms.push_back({"t" + std::to_string(i), 1});
       },
       "sense context terms must contain at most 8 items"},
      {"eight context terms",
       [](A a, M) {
         // Drops the baseline term "river" first; otherwise the loop would end at nine terms
         // instead of the limit of eight. The texts t0 to t7 differ, so they do not overlap
         // either.
         a.senses[0].context_terms.clear();
         for (int i = 0; i < 8; ++i)
           a.senses[0].context_terms.push_back({"t" + std::to_string(i), 1});
       },
       nullptr},
      {"no context terms", [](A a, M) { a.senses[0].context_terms.clear(); }, nullptr},
      {"blank context term",
       [](A a, M) {
         a.senses[0].context_terms = {{"\u3000", 5}};
       },
       "context term must not be empty"},
      {"weight 0", [](A a, M) { a.senses[0].context_terms[0].weight = 0; },
       "context term weight must be in 1..=100"},
      {"weight 101", [](A a, M) { a.senses[0].context_terms[0].weight = 101; },
       "context term weight must be in 1..=100"},
      {"weight 1 and 100",
       [](A a, M) {
         // Both ends of the weight range are allowed, while the two rows above show 0 and 101
         // failing.
         a.senses[0].context_terms = {{"river", 1}, {"money", 100}};
       },
       nullptr},
      {"terms sharing a lower-case key",
       [](A a, M) {
         // Terms are compared by a normalized key rather than by their raw text, so "Bank" and
         // "bank" collide.
         a.senses[0].context_terms = {{"Bank", 5}, {"bank", 5}};
       },
       "context terms must not overlap after reviewed normalization"},
      {"terms sharing a typographic key",
       [](A a, M) {
         // The curly quotes do not make a different key: the quoted word collides with plain
         // "river".
         a.senses[0].context_terms = {{"river", 5}, {"\u201criver\u201d", 5}};
       },
       "context terms must not overlap after reviewed normalization"},
      {"the same terms in different senses",
       [](A a, M) {
         // The overlap rule applies within one sense. These two terms share a key, as in the
         // lower-case row, but pass because they belong to different senses.
         a.senses[0].context_terms = {{"Bank", 5}};
         a.senses.push_back(sense(2));
         a.senses[1].context_terms = {{"bank", 5}};
       },
       nullptr},
      // Definitions.
      {"blank definition", [](A a, M) { a.senses[0].definitions[0].text = "\u00a0"; },
       "localized text must not be empty"},
      {"unsupported definition language",
       [](A a, M) { a.senses[0].definitions[0].language = "en-US"; },
       "localized language must be a supported language code"},
      {"definition in another supported language",
       [](A a, M) { a.senses[0].definitions[0].language = "de"; }, nullptr},
      {"definition language with spaces is still supported",
       [](A a, M) { a.senses[0].definitions[0].language = " de "; }, nullptr},
      {"blank definition label", [](A a, M) { a.senses[0].definitions[0].labels = {""}; },
       "label must not be empty"},
      // Equivalents.
      {"four equivalents",
       [](A a, M) { a.senses[0].equivalents.assign(4, equivalent("fr", "banque")); },
       "sense equivalents must contain at most 3 items"},
      {"three equivalents",
       [](A a, M) { a.senses[0].equivalents.assign(3, equivalent("fr", "banque")); }, nullptr},
      {"blank equivalent", [](A a, M) { a.senses[0].equivalents = {equivalent("fr", "")}; },
       "equivalent text must not be empty"},
      {"unsupported equivalent language",
       [](A a, M) { a.senses[0].equivalents = {equivalent("xx", "banque")}; },
       "equivalent language must be a supported language code"},
      {"equivalent in another supported language",
       [](A a, M) { a.senses[0].equivalents = {equivalent("de", "Bank")}; },
       "equivalent language must match the pack target language"},
      {"blank equivalent label",
       [](A a, M) {
         a.senses[0].equivalents = {equivalent("fr", "banque")};
         a.senses[0].equivalents[0].labels = {" "};
       },
       "label must not be empty"},
      {"three readings",
       [](A a, M) {
         // Readings are built from the same pronunciation type as variant pronunciations and have
         // the same limit of two, but the error for too many names the equivalent.
         a.senses[0].equivalents = {equivalent("fr", "banque")};
         a.senses[0].equivalents[0].readings.assign(3, pronunciation());
       },
       "equivalent readings must contain at most 2 items"},
      {"blank reading",
       [](A a, M) {
         a.senses[0].equivalents = {equivalent("fr", "banque")};
         // The first reading stays valid and the second is blanked, so the row passes only if the
         // check reaches every reading and not just the first.
         a.senses[0].equivalents[0].readings = {pronunciation(), pronunciation()};
         a.senses[0].equivalents[0].readings[1].value = "";
       },
       "pronunciation value must not be empty"},
      // Examples.
      {"three examples",
       [](A a, M) {
         a.senses[0].examples.assign(3, DictionaryExample{text("en", "a bank"), {}});
       },
       "sense examples must contain at most 2 items"},
      {"two examples without targets",
       [](A a, M) {
         // Two is the limit, and an example may leave out its target text.
         a.senses[0].examples.assign(2, DictionaryExample{text("en", "a bank"), {}});
       },
       nullptr},
      {"blank example source",
       [](A a, M) {
         a.senses[0].examples = {DictionaryExample{text("en", " "), {}}};
       },
       "localized text must not be empty"},
      {"example source in the target language",
       [](A a, M) {
         // fr is a supported language, so the support check passes and the comparison with the
         // pack source language is what fails.
         a.senses[0].examples = {DictionaryExample{text("fr", "une banque"), {}}};
       },
       "example source language must match the pack source language"},
      {"example target in the source language",
       [](A a, M) {
         a.senses[0].examples = {DictionaryExample{text("en", "a bank"), text("en", "a bank")}};
       },
       "example target language must match the pack target language"},
      {"unsupported example target",
       [](A a, M) {
         // zz is neither supported nor the pack target. The reason shows that language support is
         // checked before the match with the pack.
         a.senses[0].examples = {DictionaryExample{text("en", "a bank"), text("zz", "x")}};
       },
       "localized language must be a supported language code"},
      {"example with its translation",
       [](A a, M) {
         a.senses[0].examples = {DictionaryExample{text("en", "a bank"), text("fr", "une banque")}};
       },
       nullptr},
      // Text lengths: the limit passes, one byte over fails like a blank text of that label.
      {"definition at the text limit",
       [](A a, M) { a.senses[0].definitions[0].text = std::string(kMaxArticleTextBytes, 'x'); },
       nullptr},
      {"definition over the text limit",
       [](A a, M) { a.senses[0].definitions[0].text = std::string(kMaxArticleTextBytes + 1, 'x'); },
       "localized text must be at most 65536 bytes"},
      {"variant text over the text limit",
       [](A a, M) {
         // Added as a second variant of kind 1, so the headword match stays intact and the length
         // is the only fault.
         a.variants.push_back(variant(2, std::string(kMaxArticleTextBytes + 1, 'b'), 1));
       },
       "variant text must be at most 65536 bytes"},
      {"label over the text limit",
       [](A a, M) { a.senses[0].labels = {std::string(kMaxArticleTextBytes + 1, 'l')}; },
       "label must be at most 65536 bytes"},
      {"example over the text limit",
       [](A a, M) {
         // The source of an example is held to the same byte limit as a definition and gives the
         // same message.
         a.senses[0].examples = {
             DictionaryExample{text("en", std::string(kMaxArticleTextBytes + 1, 'e')), {}}};
       },
       "localized text must be at most 65536 bytes"},
      // Pack languages.
      {"pack source language with a space: supported, but no variant matches it",
       [](A, M m) { m.source_language = " en"; },
       "variant language must match the pack source language"},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Article and metadata are rebuilt for each row, so a change made by one row can't leak into
    // the next.
    DictionaryArticle article = valid_article();
    DictionaryPackMeta meta = bilingual_meta();
    c.change(article, meta);
    const auto result = article.validate(kEntry, kHeadword, meta);
    if (c.reason == nullptr) {
      // The message is only evaluated when the check fails, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
      // Must be an ASSERT: the lines below read error(), which exists only on failure. It also
      // leaves the test at once, so later rows do not run after a row that passes by mistake.
      ASSERT_FALSE(result.has_value());
      // Compares the kind of error, the entry id and the reason together; the check after it
      // covers the wording shown to the user.
      EXPECT_EQ(result.error(),
                DictionaryPackError(DictionaryPackError::InvalidArticle{kEntry, c.reason}));
      EXPECT_EQ(result.error().display(),
                std::string("invalid dictionary article for entry 42: ") + c.reason);
    }
  }
}

TEST(ArticleValidation, UnsupportedPackSourceLanguage) {
  DictionaryPackMeta meta = bilingual_meta();
  // Unlike " en" in the last table row, which still counts as supported and fails later at the
  // variant, "xx" is rejected as a metadata error.
  meta.source_language = "xx";
  DictionaryArticle empty;  // checked before the article's own shape
  const auto result = empty.validate(kEntry, kHeadword, meta);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "invalid dictionary pack metadata field meta.source_language: must be a supported "
            "language code");
}

// Calls applies_to_variant directly, without validate, so it can use scopes that validation
// rejects, such as both lists filled or a repeated id.
TEST(DictionarySense, AppliesToVariant) {
  struct ScopeCase {
    std::vector<std::int64_t> included;
    std::vector<std::int64_t> excluded;
    std::vector<std::int64_t> applying;  // of the variants 1..4
  };
  // Empty lists let all four variants through. With 3 both included and excluded nothing applies,
  // so the exclusion wins. The repeated 4 in {4, 4, 1} changes nothing.
  const std::vector<ScopeCase> cases = {
      {{}, {}, {1, 2, 3, 4}}, {{2, 3}, {}, {2, 3}},    {{}, {3}, {1, 2, 4}},
      {{3}, {3}, {}},         {{4, 4, 1}, {}, {1, 4}},
  };
  for (const ScopeCase& c : cases) {
    DictionarySense s;
    s.included_variant_ids = c.included;
    s.excluded_variant_ids = c.excluded;
    std::vector<std::int64_t> applying;
    // Ids are tried in ascending order and the vectors are compared in order, so the expected
    // lists must be sorted: {4, 4, 1} gives {1, 4}.
    for (std::int64_t id = 1; id <= 4; ++id) {
      if (s.applies_to_variant(id)) applying.push_back(id);
    }
    EXPECT_EQ(applying, c.applying);
  }
}

}  // namespace
