/*
 * Pins down which lookup keys a term yields in a given language, and how keys collected from
 * several context tokens behave as a set. The central test runs a table of terms through
 * `SearchKey::from_term` and compares complete key lists, so both a missing and a surplus key
 * fail. The remaining tests cover the helpers around it: the punctuation predicate, the tier name
 * and number conversions, and `ContextTokenSet`, whose expected contents follow from the same key
 * rules.
 */
#include "gm-dictionary/search_key.hpp"

#include "gm-dictionary/language.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gm_dictionary::ContextTokenSet;
using gm_dictionary::SearchKey;
using gm_dictionary::SearchTier;

// Exact does not mean the raw bytes. White space is already folded at this tier, "e" plus U+0301
// is composed to U+00E9, and an invalid byte reads as U+FFFD.
constexpr SearchTier E = SearchTier::Exact;
constexpr SearchTier T = SearchTier::Typographic;
constexpr SearchTier C = SearchTier::Case;
// Both foldings together. For “Hello,” in curly quotes, Typographic gives Hello, Case gives
// “hello,” and this tier gives hello.
constexpr SearchTier CT = SearchTier::CaseTypographic;

// One table row. `keys` is the complete expected result in order, and an empty list means the term
// can't be searched for at all.
struct KeyCase {
  const char* name;
  const char* language;
  std::string term;
  std::vector<SearchKey> keys;
};

TEST(SearchKey, FromTerm) {
  // A key is listed only if its text differs from those before it, in the order E, T, C, CT. For
  // don’t in en, lower-casing changes nothing, so C would repeat E and CT would repeat T, leaving
  // two keys. A key that would become empty is dropped too, which is why "?!" has only its Exact
  // key. Edge trimming does not restart after a space: "Hello . !" loses "!" and then the space,
  // but keeps the full stop.
  const std::vector<KeyCase> cases = {
      {"empty", "en", "", {}},
      {"only whitespace", "en", " \t\n\r\v\f ", {}},
      {"whitespace folded", "en", "  New\t\nYork  ", {{E, "New York"}, {C, "new york"}}},
      {"no case keys in ja", "ja", "  New\t\nYork  ", {{E, "New York"}}},
      {"capital", "en", "Hello", {{E, "Hello"}, {C, "hello"}}},
      {"already lower", "en", "hello", {{E, "hello"}}},
      {"curly double quotes",
       "en",
       "\u201cHello,\u201d",
       {{E, "\u201cHello,\u201d"}, {T, "Hello"}, {C, "\u201chello,\u201d"}, {CT, "hello"}}},
      {"right single quote", "en", "don\u2019t", {{E, "don\u2019t"}, {T, "don't"}}},
      {"full-width apostrophe", "en", "don\uff07t", {{E, "don\uff07t"}, {T, "don't"}}},
      {"apostrophe is not edge punctuation", "en", "\u2018tis", {{E, "\u2018tis"}, {T, "'tis"}}},
      {"only punctuation", "en", "?!", {{E, "?!"}}},
      {"trim stops at a space",
       "en",
       "Hello . !",
       {{E, "Hello . !"}, {T, "Hello ."}, {C, "hello . !"}, {CT, "hello ."}}},
      {"half-width kana with voiced mark in ja",
       "ja",
       "\uff76\uff9e",
       {{E, "\uff76\uff9e"}, {T, "\u30ac"}}},
      {"half-width kana stays in en", "en", "\uff76\uff9e", {{E, "\uff76\uff9e"}}},
      {"full-width letters keep their case",
       "zh-Hans",
       "\uff21\uff22\uff23",
       {{E, "\uff21\uff22\uff23"}, {T, "ABC"}}},
      {"full-width letters in ja", "ja", "\uff21\uff42", {{E, "\uff21\uff42"}, {T, "Ab"}}},
      {"Russian stress mark dropped",
       "ru",
       "\u0417\u0430\u043c\u043e\u0301\u043a",
       {{E, "\u0417\u0430\u043c\u043e\u0301\u043a"},
        {T, "\u0417\u0430\u043c\u043e\u043a"},
        {C, "\u0437\u0430\u043c\u043e\u0301\u043a"},
        {CT, "\u0437\u0430\u043c\u043e\u043a"}}},
      {"Russian stress removal keeps the short i composed",
       "ru",
       "\u043c\u043e\u0301\u0439",
       {{E, "\u043c\u043e\u0301\u0439"}, {T, "\u043c\u043e\u0439"}}},
      {"stress mark kept outside ru",
       "en",
       "\u0417\u0430\u043c\u043e\u0301\u043a",
       {{E, "\u0417\u0430\u043c\u043e\u0301\u043a"}, {C, "\u0437\u0430\u043c\u043e\u0301\u043a"}}},
      {"sharp s is not folded", "de", "Stra\u00dfe", {{E, "Stra\u00dfe"}, {C, "stra\u00dfe"}}},
      {"double s is not folded", "de", "STRASSE", {{E, "STRASSE"}, {C, "strasse"}}},
      {"capital sharp s", "de", "GRO\u1e9e", {{E, "GRO\u1e9e"}, {C, "gro\u00df"}}},
      {"dotted capital I maps in full", "en", "\u0130", {{E, "\u0130"}, {C, "i\u0307"}}},
      {"no final sigma rule",
       "en",
       "\u03a3\u0391\u03a3",
       {{E, "\u03a3\u0391\u03a3"}, {C, "\u03c3\u03b1\u03c3"}}},
      {"canonical composition", "fr", "cafe\u0301", {{E, "caf\u00e9"}}},
      {"no-break spaces stay",
       "en",
       "\u00a0New\u00a0\u00a0York",
       {{E, "\u00a0New\u00a0\u00a0York"}, {C, "\u00a0new\u00a0\u00a0york"}}},
      {"ideographic space becomes a space in ja",
       "ja",
       "\u6771\u4eac\u3000\u3000\u30bf\u30ef\u30fc",
       {{E, "\u6771\u4eac\u3000\u3000\u30bf\u30ef\u30fc"}, {T, "\u6771\u4eac \u30bf\u30ef\u30fc"}}},
      {"trailing ideographic space trimmed in ko",
       "ko",
       "\ud55c\u3000",
       {{E, "\ud55c\u3000"}, {T, "\ud55c"}}},
      {"ideographic space stays in en",
       "en",
       "New\u3000York",
       {{E, "New\u3000York"}, {C, "new\u3000york"}}},
      {"compatibility ideograph stays", "zh-Hant", "\uf900", {{E, "\uf900"}}},
      {"compatibility ideograph stays through lower-casing",
       "en",
       "A\uf900\U0002f800",
       {{E, "A\uf900\U0002f800"}, {C, "a\uf900\U0002f800"}}},
      // The stress-mark step uses plain NFD and NFC, which do replace compatibility ideographs.
      {"compatibility ideograph in ru's typographic key",
       "ru",
       "\uf900\u0301",
       {{E, "\uf900\u0301"}, {T, "\u8c48"}}},
      {"conjoining jamo are not composed", "ko", "\u1100\u1161", {{E, "\u1100\u1161"}}},
      {"other codes get the common rules only",
       "xx",
       "\u201cHi\u201d",
       {{E, "\u201cHi\u201d"}, {T, "Hi"}}},
      {"language codes compare exactly", "EN", "Hello", {{E, "Hello"}}},
      {"invalid UTF-8 reads as replacement", "en", "A\xff", {{E, "A\ufffd"}, {C, "a\ufffd"}}},
  };
  for (const KeyCase& c : cases) {
    // Names the row in a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    // Vector equality also checks order and length, so reordering the tiers breaks rows even when
    // the texts are right.
    EXPECT_EQ(SearchKey::from_term(c.language, c.term), c.keys);
  }
}

TEST(SearchKey, FromSupportedLanguage) {
  const auto* english = gm_dictionary::SupportedLanguage::from_code("en");
  // Must be ASSERT, because the pointer is dereferenced on the next line.
  ASSERT_NE(english, nullptr);
  // Checks only that the two overloads agree; the "capital" row in the table above fixes the
  // actual keys.
  EXPECT_EQ(SearchKey::from_term(*english, "Hello"), SearchKey::from_term("en", "Hello"));
}

TEST(SearchKey, EdgePunctuation) {
  // A UTF-32 literal makes each element one code point, so a mark such as U+201C is tested whole
  // and not as separate bytes.
  for (char32_t c : std::u32string(U"!\"(),.:;?[]{}\u00ab\u00bb\u201c\u201d\u201e\u2026\u2039\u203a"
                                   U"\u3001\u3002\uff01\uff0c\uff1a\uff1b\uff1f")) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_TRUE(SearchKey::is_edge_punctuation(c));
  }
  // Apostrophes and single quotes belong to words, so ‘tis keeps its mark as 'tis. Spaces are not
  // edge punctuation either, although a key still loses a space left at its end.
  for (char32_t c : std::u32string(U"'-\u2018\u2019 a\u00a0\u3000#/")) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_FALSE(SearchKey::is_edge_punctuation(c));
  }
}

TEST(SearchTierNames, RoundTrip) {
  const std::vector<std::pair<SearchTier, const char*>> names = {
      {E, "Exact"}, {T, "Typographic"}, {C, "Case"}, {CT, "CaseTypographic"}};
  for (const auto& [tier, name] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(gm_dictionary::search_tier_name(tier), name);
    EXPECT_EQ(gm_dictionary::search_tier_from_name(name), tier);
    // The enumerator's own integer value must convert back to the same tier, so renumbering the
    // enum and this conversion have to go together.
    EXPECT_EQ(gm_dictionary::search_tier_from_number(static_cast<int>(tier)), tier);
  }
  // Names match case-sensitively.
  EXPECT_EQ(gm_dictionary::search_tier_from_name("case"), std::nullopt);
  // Numbers that belong to no tier, above or below, give nullopt instead of an out-of-range enum
  // value.
  EXPECT_EQ(gm_dictionary::search_tier_from_number(4), std::nullopt);
  EXPECT_EQ(gm_dictionary::search_tier_from_number(-1), std::nullopt);
}

TEST(ContextTokenSet, HoldsEveryKeyOfEveryToken) {
  // Bank gives Bank and bank, the quoted “river” gives itself and river, and the blank token gives
  // no key.
  const std::vector<std::string> tokens = {"Bank", "\u201criver\u201d", "  "};
  const ContextTokenSet set = ContextTokenSet::build("en", tokens);
  for (const char* text : {"Bank", "bank", "\u201criver\u201d", "river"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(set.contains(text));
  }
  // The query is compared as given, without folding, so a caller has to look up keys and not raw
  // terms.
  EXPECT_FALSE(set.contains("River"));
  // The blank token must not leave an empty string in the set.
  EXPECT_FALSE(set.contains(""));
  // 2 + 2 + 0 keys from the three tokens.
  EXPECT_EQ(set.size(), 4u);

  EXPECT_TRUE(ContextTokenSet::build("en", {}).empty());

  // The temporary vector is gone before the set is queried, so the set can't depend on the token
  // strings staying alive.
  ContextTokenSet weak = ContextTokenSet::build("en", std::vector<std::string>{"bank", "shore"});
  // Removal works on key text, whatever tier it came from: bank is an Exact key here but a Case
  // key of Bank in `set`. Only shore remains.
  weak.remove_all_in(set);
  EXPECT_FALSE(weak.contains("bank"));
  EXPECT_TRUE(weak.contains("shore"));
  EXPECT_EQ(weak.size(), 1u);
}

}  // namespace
