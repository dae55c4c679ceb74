/*
 * Fixes the JSON form of a dictionary lookup in both directions. Writing is compared byte for byte
 * with a stored text, and reading is checked for the variations it accepts and for the exact
 * message and position of each error. The rows are built from two string helpers that paste JSON
 * pieces into a minimal lookup with one entry. The reader checks structure and types but leaves
 * the content rules of an article alone, and a nesting limit bounds its recursion.
 */
#include "gm-dictionary/lookup_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace gm_dictionary;

// Chosen to strain the writer: curly and escaped quotes, negative ids, priorities and scores, and
// the largest 64-bit id and 32-bit score.
DictionaryLookup sample_lookup() {
  DictionaryArticle article;
  article.variants = {DictionaryVariant{2, "Bank", "en", 1, {}, {}, {}}};
  DictionarySense sense;
  sense.id = 4;
  sense.definitions = {DictionaryLocalizedText{"en", "a \"money\" place", {}}};
  sense.prior = 300;
  article.senses = {sense};

  DictionaryLookup lookup;
  lookup.query = "\u201cBank\u201d";
  lookup.normalized_query = "bank";
  lookup.entries = {
      DictionaryEntry{-12, "bank", {"bank", SearchTier::CaseTypographic, 2, 1, -3}, article}};
  // The second item names an entry that is not in the list. That is fine here, since reading and
  // writing do not resolve references.
  lookup.ranked_senses = {{-12, 4, -5}, {9223372036854775807, 0, 2147483647}};
  return lookup;
}

// The match and the ranking use full member names while the article uses one-letter keys. The
// unset script, labels and pronunciations are left out, but an empty "c" is still written, and the
// reader rejects a sense without it.
constexpr const char* kSampleJson =
    "{\"query\":\"\u201cBank\u201d\",\"normalized_query\":\"bank\",\"entries\":[{\"id\":-12,"
    "\"headword\":\"bank\",\"matched_form\":{\"search_key\":\"bank\",\"tier\":"
    "\"CaseTypographic\",\"variant_id\":2,\"kind\":1,\"priority\":-3},\"article\":{\"v\":[{\"i\":"
    "2,\"t\":\"Bank\",\"l\":\"en\",\"k\":1}],\"s\":[{\"i\":4,\"o\":0,\"d\":[{\"l\":\"en\",\"t\":"
    "\"a \\\"money\\\" place\"}],\"r\":300,\"c\":[]}]}}],\"ranked_senses\":[{\"entry_id\":-12,"
    "\"sense_id\":4,\"score\":-5},{\"entry_id\":9223372036854775807,\"sense_id\":0,\"score\":"
    "2147483647}]}";

TEST(DictionaryLookupJson, RoundTrip) {
  DictionaryLookup lookup = sample_lookup();
  // An exact comparison, so the order of members and the lack of spaces are part of the format.
  EXPECT_EQ(lookup.serialize(), kSampleJson);
  EXPECT_EQ(DictionaryLookup::deserialize(kSampleJson), lookup);
  // The layout must not matter to the reader: indented text with CRLF line ends gives back an
  // equal lookup.
  EXPECT_EQ(DictionaryLookup::deserialize(lookup.serialize(gm_json::Style::pretty_crlf())), lookup);

  // The timings are not stored and read back as zero.
  DictionaryLookup timed = lookup;
  // Nonzero values in all four timings must leave the written text exactly as it was.
  timed.key_ms = 1.5;
  timed.query_ms = 2;
  timed.fetch_ms = 3;
  timed.decode_ms = 4;
  EXPECT_EQ(timed.serialize(), kSampleJson);

  DictionaryLookup empty;
  empty.query = "xyzzy";
  empty.normalized_query = "xyzzy";
  // Empty lists are written as [] and not dropped, because the reader treats a missing
  // ranked_senses as an error.
  EXPECT_EQ(empty.serialize(),
            R"({"query":"xyzzy","normalized_query":"xyzzy","entries":[],"ranked_senses":[]})");
  EXPECT_EQ(DictionaryLookup::deserialize(empty.serialize()), empty);
}

TEST(DictionaryLookupJson, WriterReplacesInvalidUtf8) {
  DictionaryLookup lookup;
  // A lone continuation byte becomes one replacement character. The escape ends at "n" because
  // that is not a hex digit; a letter from a to f there would be read as part of it.
  lookup.query = "ba\x80nk";
  // The first two bytes of a three-byte sequence, cut short. The pair gives one replacement
  // character, not two.
  lookup.normalized_query = "\xe2\x80";
  const std::string written = lookup.serialize();
  EXPECT_EQ(written,
            "{\"query\":\"ba\ufffdnk\",\"normalized_query\":\"\ufffd\",\"entries\":[],"
            "\"ranked_senses\":[]}");
  EXPECT_TRUE(DictionaryLookup::deserialize(written).has_value());
}

// One entry whose pieces the rows replace.
std::string lookup_with(std::string_view form, std::string_view article = R"({"v":[],"s":[]})",
                        std::string_view ranked = "[]") {
  // The pieces are pasted in as they are, so callers pass finished JSON, quotes included. Error
  // columns count from this text: 85 characters come before the form and 25 more before its tier,
  // so a bad tier of 2 is reported at column 111. Changing any literal here shifts the expected
  // columns.
  return std::string(R"({"query":"q","normalized_query":"q","entries":[{"id":1,"headword":"h",)") +
         R"("matched_form":)" + std::string(form) + R"(,"article":)" + std::string(article) +
         R"(}],"ranked_senses":)" + std::string(ranked) + "}";
}

// The tier brings its own quotes because rows also pass a number or an object in its place. Kind
// and id are strings for the same reason: rows need values such as 5, -1 or 1.0 that test the
// reader's type and range checks.
std::string form_with(std::string_view tier, std::string_view kind = "0",
                      std::string_view id = "1") {
  return std::string(R"({"search_key":"k","tier":)") + std::string(tier) + R"(,"variant_id":)" +
         std::string(id) + R"(,"kind":)" + std::string(kind) + R"(,"priority":0})";
}

TEST(DictionaryLookupJson, AcceptedForms) {
  const std::string base = lookup_with(form_with(R"("Exact")"));
  // Read from the plain form, so rows compared with it show that another spelling of the same data
  // gives an equal lookup.
  const DictionaryLookup expected = *DictionaryLookup::deserialize(base);

  struct Row {
    const char* name;
    std::string json;
    std::function<bool(const DictionaryLookup&)> check;
  };
  // In the array form members go by position, so a match is ["k","Exact",1,0,0]: key, tier,
  // variant id, kind, priority. Unknown members are skipped in the lookup, the entry and the
  // match, whereas an article rejects them, as the error rows show.
  const std::vector<Row> rows = {
      {"unknown members skipped at every lookup level",
       R"({"x":{"deep":[1,{"a":null}]},"query":"q","normalized_query":"q","entries":[{"id":1,)"
       R"("extra":true,"headword":"h","matched_form":{"search_key":"k","tier":"Exact","y":1,)"
       R"("variant_id":1,"kind":0,"priority":0},"article":{"v":[],"s":[]}}],"ranked_senses":[]})",
       [&](const DictionaryLookup& l) { return l == expected; }},
      {"array form", R"(["q","q",[[1,"h",["k","Exact",1,0,0],[[],[]]]],[]])",
       [&](const DictionaryLookup& l) { return l == expected; }},
      {"tier by name", lookup_with(form_with(R"("Case")")),
       [](const DictionaryLookup& l) {
         return l.entries[0].matched_form.tier == SearchTier::Case;
       }},
      {"tier as a unit object", lookup_with(form_with(R"({"Case": null})")),
       [](const DictionaryLookup& l) {
         return l.entries[0].matched_form.tier == SearchTier::Case;
       }},
      {"kind 4", lookup_with(form_with(R"("Exact")", "4")),
       [](const DictionaryLookup& l) { return l.entries[0].matched_form.kind == 4; }},
      {"largest id", lookup_with(form_with(R"("Exact")", "0", "9223372036854775807")),
       [](const DictionaryLookup& l) {
         return l.entries[0].matched_form.variant_id == 9223372036854775807;
       }},
      {"negative score",
       lookup_with(form_with(R"("Exact")"), R"({"v":[],"s":[]})",
                   R"([{"entry_id":1,"sense_id":2,"score":-5}])"),
       [](const DictionaryLookup& l) { return l.ranked_senses[0].score == -5; }},
      // Stored articles are read, not validated: weights, references and ids are left alone.
      {"article kept as stored",
       lookup_with(form_with(R"("Exact")", "0", "77"),
                   R"({"v":[{"i":-1,"t":"","l":"zz","k":0,"s":null}],)"
                   R"("s":[{"i":1,"o":0,"v":[9],"n":[9],"r":65535,"c":[{"t":"","w":0}]}]})",
                   R"([{"entry_id":5,"sense_id":6,"score":0}])"),
       [](const DictionaryLookup& l) {
         // The stored script is null and reads as unset. Weight 0 and prior 65535 lie outside what
         // article validation allows, yet both must survive the read unchanged.
         const auto& article = l.entries[0].article;
         return !article.variants[0].script && article.senses[0].context_terms[0].weight == 0 &&
                article.senses[0].prior == 65535;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto lookup = DictionaryLookup::deserialize(row.json);
    // Stops before the lookup is dereferenced and prints the reader's message, which tells where
    // the row went wrong.
    ASSERT_TRUE(lookup.has_value()) << lookup.error();
    EXPECT_TRUE(row.check(*lookup));
  }
}

TEST(DictionaryLookupJson, ReadErrors) {
  const std::string ok_form = form_with(R"("Exact")");
  // A position marks the end of the token at fault: in the first row the second "query" key closes
  // at column 20, and 1.0 as an id spans columns 132 to 134 and is reported at 134. Kind 5 and -1
  // fail here, while 4 is accepted above.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"query":"a","query":"b"})", "duplicate field `query` at line 1 column 20"},
      {R"({"query":"q","normalized_query":"q","entries":[]})",
       "missing field `ranked_senses` at line 1 column 49"},
      {R"({"query":"q","normalized_query":"q","entries":[{"matched_form":null}],"ranked_senses":[]})",
       "invalid type: null, expected struct DictionaryFormMatch at line 1 column 67"},
      {R"({"query":"q","normalized_query":"q","entries":[{}],"ranked_senses":[]})",
       "missing field `id` at line 1 column 49"},
      {R"(["q","q",[]])",
       "invalid length 3, expected struct DictionaryLookup with 4 elements at line 1 column 12"},
      {R"(["q","q",[],[],[]])", "trailing characters at line 1 column 16"},
      {"5", "invalid type: integer `5`, expected struct DictionaryLookup at line 1 column 1"},
      {lookup_with(form_with(R"("case")")),
       "unknown variant `case`, expected one of `Exact`, `Typographic`, `Case`, "
       "`CaseTypographic` at line 1 column 116"},
      {lookup_with(form_with("2")),
       "invalid type: integer `2`, expected enum SearchTier at line 1 column 111"},
      {lookup_with(form_with(R"({"Case":1})")),
       "invalid type: integer `1`, expected unit at line 1 column 119"},
      {lookup_with(form_with(R"("Exact")", "5")),
       "invalid dictionary form kind 5 at line 1 column 141"},
      {lookup_with(form_with(R"("Exact")", "-1")),
       "invalid dictionary form kind -1 at line 1 column 142"},
      {lookup_with(ok_form, R"({"v":[],"s":[{"i":1,"o":3,"r":0,"c":[]}]})"),
       "invalid dictionary sense role 3 at line 1 column 191"},
      {lookup_with(ok_form, R"({"v":[],"s":[],"z":1})"),
       "unknown field `z`, expected `v` or `s` at line 1 column 184"},
      {lookup_with(ok_form, R"({"v":[{"i":1,"t":"a","l":"en","k":0,"q":1}],"s":[]})"),
       "unknown field `q`, expected one of `i`, `t`, `l`, `k`, `s`, `g`, `p` at line 1 column "
       "205"},
      {lookup_with(ok_form, R"({"v":[{"i":1,"t":"a","l":"en","k":0,"g":null}],"s":[]})"),
       "invalid type: null, expected a sequence at line 1 column 210"},
      {lookup_with(ok_form, R"({"v":[],"s":[{"i":1,"o":0,"r":0}]})"),
       "missing field `c` at line 1 column 198"},
      {lookup_with(ok_form, R"({"v":[],"s":[]})",
                   R"([{"entry_id":1,"sense_id":2,"score":2147483648}])"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 246"},
      {lookup_with(form_with(R"("Exact")", "0", "1.0")),
       "invalid type: floating point `1.0`, expected i64 at line 1 column 134"},
      {lookup_with(form_with(R"("Exact")", "0", "1e3")),
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 134"},
      {R"({"query":"q","normalized_query":"q","entries":[],"ranked_senses":[]} )"
       "\r\n x",
       "trailing characters at line 2 column 2"},
      {R"({"normalized_query":"q","entries":[],"ranked_senses":[]})",
       "missing field `query` at line 1 column 56"},
  };
  for (const auto& [json, message] : rows) {
    SCOPED_TRACE(json);
    const auto lookup = DictionaryLookup::deserialize(json);
    // Needed before error() is read; a row that parses by mistake ends the test here.
    ASSERT_FALSE(lookup.has_value());
    EXPECT_EQ(lookup.error(), message);
  }
}

TEST(DictionaryLookupJson, NestingBeyondTheDepthLimitFailsCleanly) {
  // 200 is moderately over the limit, while 100000 would risk exhausting the stack if skipping an
  // unknown value recursed without a bound.
  for (std::size_t depth : {200u, 100000u}) {
    SCOPED_TRACE(depth);
    // The deep value belongs to an unknown member, so the limit must hold while skipping too. It
    // comes before the required members, so the depth error is met before their absence can be
    // reported.
    const std::string deep =
        R"({"query":"q","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    const auto lookup = DictionaryLookup::deserialize(deep);
    ASSERT_FALSE(lookup.has_value());
    // Only the start is compared, which keeps the exact limit and its column out of the test.
    EXPECT_TRUE(lookup.error().starts_with("recursion limit exceeded at line 1 column "))
        << lookup.error();
  }
  // Within the limit the unknown member is skipped as usual.
  const std::string shallow = R"({"query":"q","normalized_query":"q","entries":[],)"
                              R"("ranked_senses":[],"extra":)" +
                              std::string(100, '[') + std::string(100, ']') + "}";
  // Here all required members are present, so 100 nested arrays inside the outer object must be
  // skipped without error. Together with the 200 above, this places the limit between the two.
  EXPECT_TRUE(DictionaryLookup::deserialize(shallow).has_value());
}

}  // namespace
