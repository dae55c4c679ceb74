/*
 * Pins down the JSON form of dictionary articles: the exact text written, the variations accepted
 * when reading, and the exact wording and position of read errors. The ArticleJson tests go
 * through write_record and read_record, which work on the record alone, while the ArticleDecode
 * test goes through DictionaryArticle::decode, which adds a size limit, checks on the pack's
 * metadata and validation of the content. full_article and kFullArticleJson describe the same
 * article and must be changed together.
 */
#include "gm-dictionary/article_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace gm_dictionary;

// Every member present, so every key is written.
DictionaryArticle full_article() {
  // Used in both a variant and an equivalent, so its JSON appears twice in the expected text.
  DictionaryPronunciation ipa{"b\u00e6\u014bk", "IPA", "US", {"careful"}};
  DictionaryArticle article;
  article.variants = {
      DictionaryVariant{1, "bank", "en", 0, "Latn", {"common"}, {ipa}},
      DictionaryVariant{-2, "banks", "en", 4, std::nullopt, {}, {}},
  };
  DictionarySense sense;
  sense.id = 7;
  sense.role = 2;
  // The repeated id is deliberate: writing and reading must keep the list as it is, without
  // merging duplicates.
  sense.included_variant_ids = {1, 1};
  sense.excluded_variant_ids = {-2};
  sense.part_of_speech = "noun";
  sense.definitions = {DictionaryLocalizedText{"en", "land \"beside\"\ta river", {"geo"}}};
  sense.equivalents = {DictionaryEquivalent{"fr", "rive", {ipa}, {"f."}}};
  sense.examples = {DictionaryExample{{"en", "the river bank", {}},
                                      DictionaryLocalizedText{"fr", "la rive", {}}}};
  sense.labels = {"literal"};
  // The highest value that reads, as 65536 fails in ReadErrors; the weight of 255 below is
  // likewise the highest for its member.
  sense.prior = 65535;
  sense.context_terms = {{"river", 255}, {"\u5ddd", 0}};
  article.senses = {sense};
  return article;
}

// The same letter means different members at different levels: "v" is the variant list at the top,
// the included ids in a sense and the value in a pronunciation. The second variant shows that its
// empty members leave no key behind.
constexpr const char* kFullArticleJson =
    R"({"v":[{"i":1,"t":"bank","l":"en","k":0,"s":"Latn","g":["common"],)"
    R"("p":[{"v":"b\u00e6\u014bk","n":"IPA","r":"US","g":["careful"]}]},)"
    R"({"i":-2,"t":"banks","l":"en","k":4}],)"
    R"("s":[{"i":7,"o":2,"v":[1,1],"n":[-2],"p":"noun",)"
    R"("d":[{"l":"en","t":"land \"beside\"\ta river","g":["geo"]}],)"
    R"("e":[{"l":"fr","t":"rive","r":[{"v":"b\u00e6\u014bk","n":"IPA","r":"US","g":["careful"]}],"g":["f."]}],)"
    R"("x":[{"s":{"l":"en","t":"the river bank"},"t":{"l":"fr","t":"la rive"}}],)"
    R"("g":["literal"],"r":65535,"c":[{"t":"river","w":255},{"t":"\u5ddd","w":0}]}]})";

TEST(ArticleJson, WritesEveryKeyInFieldOrderAndReadsBack) {
  // The raw-string escapes above stand for the characters themselves in the written text.
  std::string expected = kFullArticleJson;
  const std::vector<std::pair<std::string, std::string>> characters = {
      {"\\u00e6", "\u00e6"}, {"\\u014b", "\u014b"}, {"\\u5ddd", "\u5ddd"}};
  for (const auto& [escape, character] : characters) {
    // Loops because the pronunciation occurs twice; it ends because no replacement contains an
    // escape.
    for (auto at = expected.find(escape); at != std::string::npos; at = expected.find(escape)) {
      expected.replace(at, escape.size(), character);
    }
  }
  const DictionaryArticle article = full_article();
  // Compared as text, so key order counts and not just content.
  EXPECT_EQ(write_record(article), expected);
  EXPECT_EQ(read_record<DictionaryArticle>(expected), article);
  // Escapes read as the characters they stand for.
  EXPECT_EQ(read_record<DictionaryArticle>(kFullArticleJson), article);
  // Indented text reads back the same.
  EXPECT_EQ(read_record<DictionaryArticle>(write_record(article, gm_json::Style::pretty_lf())),
            article);
}

TEST(ArticleJson, LeavesOutEmptyOptionalMembers) {
  DictionaryArticle article;
  article.variants = {DictionaryVariant{1, "bank", "en", 0, {}, {}, {}}};
  DictionarySense sense;
  sense.id = 1;
  sense.prior = 5;
  sense.examples = {DictionaryExample{{"en", "a bank", {}}, std::nullopt}};
  sense.equivalents = {DictionaryEquivalent{"fr", "banque", {}, {}}};
  sense.definitions = {DictionaryLocalizedText{"en", "x", {}}};
  article.senses = {sense};
  const std::string written = write_record(article);
  // Empty optional lists and absent values vanish, but required members stay even at zero or
  // empty: "o":0 and "c":[] are written, and a reader would refuse a sense without "c".
  EXPECT_EQ(written, R"({"v":[{"i":1,"t":"bank","l":"en","k":0}],"s":[{"i":1,"o":0,)"
                     R"("d":[{"l":"en","t":"x"}],"e":[{"l":"fr","t":"banque"}],)"
                     R"("x":[{"s":{"l":"en","t":"a bank"}}],"r":5,"c":[]}]})");
  EXPECT_EQ(read_record<DictionaryArticle>(written), article);

  // Both lists are required on reading, so even an empty article writes them.
  EXPECT_EQ(write_record(DictionaryArticle{}), R"({"v":[],"s":[]})");
  EXPECT_EQ(write_record(DictionaryPronunciation{"v", "n", {}, {}}), R"({"v":"v","n":"n"})");
}

TEST(ArticleJson, WriterReplacesInvalidUtf8) {
  // Two kinds of bad byte: 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte sequence that
  // the end of the text cuts off. Each becomes one U+FFFD.
  DictionaryContextTerm term{"ba\xffnk\xc3", 3};
  const std::string written = write_record(term);
  EXPECT_EQ(written, "{\"t\":\"ba\ufffdnk\ufffd\",\"w\":3}");
  const auto back = read_record<DictionaryContextTerm>(written);
  // The replaced text has to be valid for the reader, which refuses a raw 0xFF byte in ReadErrors.
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->text, "ba\ufffdnk\ufffd");
}

// Each case is a text that must read, with a check on the result. Records may be given as objects
// or as arrays whose elements follow the member order.
TEST(ArticleJson, AcceptedForms) {
  struct FormCase {
    // Shown through SCOPED_TRACE when a case fails.
    const char* name;
    const char* json;
    std::function<bool(const DictionaryArticle&)> check;
  };
  const std::vector<FormCase> cases = {
      {"array of the two lists", R"([[{"i":1,"t":"a","l":"en","k":0}],[]])",
       [](const DictionaryArticle& a) {
         return a.variants.size() == 1 && a.variants[0].text == "a" && a.senses.empty();
       }},
      {"variant array without its optional tail", R"({"v":[[1,"a","en",3]],"s":[]})",
       [](const DictionaryArticle& a) {
         // The four elements fill id, text, language and kind, and the missing tail takes its
         // empty defaults. Three elements are too few and fail in ReadErrors.
         return a.variants[0] == DictionaryVariant{1, "a", "en", 3, {}, {}, {}};
       }},
      {"variant with every member as an array",
       R"({"v":[[1,"a","en",0,"Latn",["g"],[["v","n",null,[]]]]],"s":[]})",
       [](const DictionaryArticle& a) {
         // A null holds the region's place in the pronunciation array so that the label list can
         // follow it.
         return a.variants[0].script == "Latn" && a.variants[0].pronunciations.size() == 1 &&
                !a.variants[0].pronunciations[0].region;
       }},
      {"null script reads as none", R"({"v":[{"i":1,"t":"a","l":"en","k":0,"s":null}],"s":[]})",
       [](const DictionaryArticle& a) { return !a.variants[0].script; }},
      {"highest kind and role, prior above validation, weight zero",
       R"({"v":[{"i":1,"t":"a","l":"en","k":4}],"s":[{"i":1,"o":2,"r":1001,"c":[{"t":"x","w":0}]}]})",
       [](const DictionaryArticle& a) {
         // Kind 4 and role 2 are the upper edges, since 5 and 3 fail in ReadErrors. The prior of
         // 1001 reads because read_record checks only that the number fits its type.
         return a.variants[0].kind == 4 && a.senses[0].role == 2 && a.senses[0].prior == 1001 &&
                a.senses[0].context_terms[0].weight == 0;
       }},
      {"sense with only its required members", R"({"v":[],"s":[{"i":-3,"o":0,"r":0,"c":[]}]})",
       [](const DictionaryArticle& a) {
         // Absent lists read as empty and an absent part of speech as none; the id may be
         // negative.
         return a.senses[0].id == -3 && a.senses[0].definitions.empty() &&
                !a.senses[0].part_of_speech;
       }},
      {"null example target and part of speech",
       R"({"v":[],"s":[{"i":1,"o":0,"p":null,"x":[{"s":{"l":"en","t":"a"},"t":null}],"r":0,"c":[]}]})",
       [](const DictionaryArticle& a) {
         // Null stands for none only where the member is an optional value; a list given as null,
         // such as "g":null, is an error.
         return !a.senses[0].part_of_speech && !a.senses[0].examples[0].target;
       }},
      {"white space round the value", " \r\n\t{\"v\" : [ ] ,\n\"s\":[]}\n \r\t",
       [](const DictionaryArticle& a) { return a.variants.empty(); }},
      {"texts kept as read", R"({"v":[{"i":1,"t":"  a ","l":" en","k":0}],"s":[]})",
       [](const DictionaryArticle& a) {
         // Nothing is trimmed on reading, so the spaces must survive in both members.
         return a.variants[0].text == "  a " && a.variants[0].language == " en";
       }},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto article = read_record<DictionaryArticle>(c.json);
    // ASSERT leaves the test at once, so the article is never dereferenced after a failed read,
    // but later cases do not run either.
    ASSERT_TRUE(article.has_value()) << article.error();
    EXPECT_TRUE(c.check(*article));
  }
}

// A variant and a sense that read, for building the failing texts round them.
#define VARIANT R"({"i":1,"t":"a","l":"en","k":0)"
// Both macros leave the object open so that a case can append members before closing it. Adjacent
// literals join, so columns count across the whole: 13 characters of {"v":[],"s":[ plus 18 of
// SENSE put the closing quote of ,"q" at column 35.
#define SENSE R"({"i":1,"o":0,"r":0)"

// Each text must fail with precisely the given message.
TEST(ArticleJson, ReadErrors) {
  // Where an error is reported depends on its kind. A missing member is reported at the closing
  // brace, so {"s":[]} gives column 8; an unknown or duplicate key is reported at its closing
  // quote, so {"V" gives column 4. Columns start again after a line feed, as the case on two lines
  // shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"v":[],"s":[{"i":1,"o":0,"r":0}]})", "missing field `c` at line 1 column 32"},
      {R"({"s":[]})", "missing field `v` at line 1 column 8"},
      {R"({"v":[{"i":1,"t":"a","k":0}],"s":[]})", "missing field `l` at line 1 column 27"},
      {R"({"v":[)" VARIANT R"(,"g":null}],"s":[]})",
       "invalid type: null, expected a sequence at line 1 column 44"},
      {R"({"v":[{"i":1,"t":"a","l":"en","k":5}],"s":[]})",
       "invalid dictionary form kind 5 at line 1 column 36"},
      {R"({"v":[{"i":1,"t":"a","l":"en","k":-1}],"s":[]})",
       "invalid dictionary form kind -1 at line 1 column 37"},
      {R"({"v":[],"s":[{"i":1,"o":3,"r":0,"c":[]}]})",
       "invalid dictionary sense role 3 at line 1 column 25"},
      {R"({"v":[],"s":[{"i":1,"o":0,"r":65536,"c":[]}]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 35"},
      {R"({"v":[],"s":[)" SENSE R"(,"c":[{"t":"x","w":256}]}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 53"},
      {R"({"v":[],"s":[)" SENSE R"(,"c":[{"t":"x","w":-1}]}]})",
       "invalid value: integer `-1`, expected u8 at line 1 column 52"},
      {R"({"v":[{"i":1.0,"t":"a","l":"en","k":0}],"s":[]})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 14"},
      {R"({"v":[{"i":1e3,"t":"a","l":"en","k":0}],"s":[]})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 14"},
      {R"({"v":[{"i":9223372036854775808,"t":"a","l":"en","k":0}],"s":[]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {R"({"v":[],"s":[)" SENSE R"(,"v":[1.5],"c":[]}]})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 40"},
      {R"({"v":[{"i":1,"t":5,"l":"en","k":0}],"s":[]})",
       "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"v":[],"s":[)" SENSE R"(,"q":1,"c":[]}]})",
       "unknown field `q`, expected one of `i`, `o`, `v`, `n`, `p`, `d`, `e`, `x`, `g`, `r`, `c` "
       "at line 1 column 35"},
      {R"({"V":[],"s":[]})", "unknown field `V`, expected `v` or `s` at line 1 column 4"},
      {R"({"v":[)" VARIANT R"(,"x":1}],"s":[]})",
       "unknown field `x`, expected one of `i`, `t`, `l`, `k`, `s`, `g`, `p` at line 1 column 39"},
      {R"({"v":[],"s":[)" SENSE R"(,"c":[{"t":"x","w":1,"W":1}]}]})",
       "unknown field `W`, expected `t` or `w` at line 1 column 55"},
      {R"({"v":[],"s":[)" SENSE R"(,"x":[{"s":{"l":"en","t":"a"},"u":1}],"c":[]}]})",
       "unknown field `u`, expected `s` or `t` at line 1 column 64"},
      {R"({"v":[],"s":[)" SENSE R"(,"d":[{"l":"en","t":"a","r":1}],"c":[]}]})",
       "unknown field `r`, expected one of `l`, `t`, `g` at line 1 column 58"},
      {R"({"v":[{"i":1,"t":"a","t":"b","l":"en","k":0}],"s":[]})",
       "duplicate field `t` at line 1 column 24"},
      {R"({"v":[],"s":[]} x)", "trailing characters at line 1 column 17"},
      {R"({"v":[],"s":[]}})", "trailing characters at line 1 column 16"},
      {R"("article")",
       "invalid type: string \"article\", expected struct DictionaryArticle at line 1 column 9"},
      {R"({"v":[5],"s":[]})",
       "invalid type: integer `5`, expected struct DictionaryVariant at line 1 column 7"},
      {R"([[]])",
       "invalid length 1, expected struct DictionaryArticle with 2 elements at line 1 "
       "column 4"},
      {R"({"v":[[1,"a","en"]],"s":[]})",
       "invalid length 3, expected struct DictionaryVariant with 7 elements at line 1 column 18"},
      {R"([[],[],[]])", "trailing characters at line 1 column 8"},
      {R"({"v":[],"s":[)", "EOF while parsing a list at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"v\":[],\n\"s\":[{\"i\":1,\"o\":0,\"r\":0}]}", "missing field `c` at line 2 column 24"},
      {"{\"v\":[{\"i\":1,\"t\":\"\xff\",\"l\":\"en\",\"k\":0}],\"s\":[]}",
       "invalid unicode code point at line 1 column 19"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    const auto article = read_record<DictionaryArticle>(json);
    // Stops here if the text was read after all, since there would be no error to compare.
    ASSERT_FALSE(article.has_value());
    EXPECT_EQ(article.error(), message);
  }
}

#undef VARIANT
#undef SENSE

// Checks the order in which decode refuses an article (size, reading, metadata, content) and how
// the entry number and the inner message are joined in the error text.
TEST(ArticleDecode, WrapsReadAndValidationErrors) {
  const DictionaryPackMeta meta{"en", "English", "en", "en", 4, 1, 1};
  const std::string valid =
      R"({"v":[{"i":1,"t":"bank","l":"en","k":0}],)"
      R"("s":[{"i":1,"o":0,"d":[{"l":"en","t":"land beside a river"}],"r":10,"c":[{"t":"river","w":5}]}]})";

  // The first argument is the entry number that the error messages repeat, which is why it varies
  // between the calls below.
  const auto article = DictionaryArticle::decode(9, "bank", valid, meta);
  ASSERT_TRUE(article.has_value()) << article.error().display();
  EXPECT_EQ(article->senses[0].context_terms[0].text, "river");

  // An article over the size limit is refused before it is read; padding with white space
  // keeps it valid JSON, so only the limit can refuse it.
  std::string padded = valid + std::string(kMaxArticleJsonBytes - valid.size(), ' ');
  // A text of exactly the limit is still accepted.
  EXPECT_TRUE(DictionaryArticle::decode(9, "bank", padded, meta).has_value());
  // One more space makes 1048577 bytes, the smallest size that must be refused.
  padded += ' ';
  const auto oversized = DictionaryArticle::decode(9, "bank", padded, meta);
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().display(),
            "invalid dictionary article for entry 9: article must be at most 1048576 bytes");

  // The object is 15 characters long, so the stray "x" is at column 16. The negative entry number
  // must be printed with its sign.
  const auto unread = DictionaryArticle::decode(-9, "bank", R"({"v":[],"s":[]}x)", meta);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().display(),
            "invalid dictionary article for entry -9: trailing characters at line 1 column 16");

  // A kind outside its range is a read error, carried inside the article error.
  const auto bad_kind = DictionaryArticle::decode(
      3, "bank", R"({"v":[{"i":1,"t":"bank","l":"en","k":7}],"s":[]})", meta);
  ASSERT_FALSE(bad_kind.has_value());
  // The column is three higher than the 36 for a bad kind in ReadErrors because "bank" is three
  // letters longer than "a".
  EXPECT_EQ(bad_kind.error().display(),
            "invalid dictionary article for entry 3: invalid dictionary form kind 7 at line 1 "
            "column 39");

  // Reading comes before the pack's own language check.
  DictionaryPackMeta unsupported = meta;
  unsupported.source_language = "xx";
  // Both the text and the metadata are bad here, so the kind of error shows which was looked at
  // first.
  const auto read_first = DictionaryArticle::decode(3, "bank", "[", unsupported);
  ASSERT_FALSE(read_first.has_value());
  // get returns a pointer to the requested alternative, and null would mean that the error is of
  // another kind.
  EXPECT_NE(read_first.error().get<DictionaryPackError::InvalidArticle>(), nullptr);
  const auto meta_error = DictionaryArticle::decode(3, "bank", valid, unsupported);
  ASSERT_FALSE(meta_error.has_value());
  // With readable text the same metadata now fails, and the error stands on its own without the
  // entry number.
  EXPECT_EQ(meta_error.error(), DictionaryPackError(DictionaryPackError::InvalidMetadata{
                                    "meta.source_language", "must be a supported language code"}));

  // The two terms differ as strings, so reading succeeds and validation has to refuse them. In
  // English, "Bank" also has the case key "bank", which is the other term's exact key.
  const std::string overlapping =
      R"({"v":[{"i":1,"t":"bank","l":"en","k":0}],)"
      R"("s":[{"i":1,"o":0,"d":[{"l":"en","t":"x"}],"r":10,"c":[{"t":"Bank","w":5},{"t":"bank","w":5}]}]})";
  const auto overlap = DictionaryArticle::decode(12, "bank", overlapping, meta);
  ASSERT_FALSE(overlap.has_value());
  EXPECT_EQ(overlap.error().display(),
            "invalid dictionary article for entry 12: context terms must not overlap after "
            "reviewed normalization");
}

}  // namespace
