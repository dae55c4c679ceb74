/*
 * Checks how typed records are read from JSON and written back, using the record types of the
 * fixture header. The tables call `from_json` and compare the full error text, so they fix which
 * problem is reported first and at which position as well as whether a text is accepted. Rules
 * differ by record: some refuse unknown keys and others skip them, some accept an array in place
 * of an object, and one merges a nested record's members into its own object. The later tests also
 * write records and compare the exact text or read it back.
 */
#include <gm-json/json.hpp>

#include "fixture_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Case {
  std::string input;
  std::string error;  // display text; empty: must read
};

// T can't be deduced from the table, so each call names the record type. The first case that is
// wrongly accepted ends its table.
template <class T>
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = gm_json::from_json<T>(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().display(), c.error);
    }
  }
}

// `r` may be absent or null, while `g` may be absent or empty but not null. A missing field is
// known only at the closing brace, so the error stands there: `{"v":"a"}` gives column 9. A
// duplicate is refused as soon as its key is read, here at the key's closing quote in column 12.
TEST(RecordTest, FieldPresenceAndDuplicates) {
  run_cases<fixture::Pronunciation>({
      {R"({"v":"a","n":"IPA"})", ""},
      {R"({"n":"IPA","v":"a","r":null,"g":[]})", ""},
      {R"({})", "missing field `v` at line 1 column 2"},
      {R"({"v":"a"})", "missing field `n` at line 1 column 9"},
      {"{\"v\":\"a\"\n  }", "missing field `n` at line 2 column 3"},
      {R"({"v":"a","v":"b","n":"x"})", "duplicate field `v` at line 1 column 12"},
      {R"({"v":"a","g":null,"n":"x"})",
       "invalid type: null, expected a sequence at line 1 column 17"},
  });
  // The first missing required key in field order, not in text order.
  run_cases<fixture::Sense>({{R"({"c":[]})", "missing field `i` at line 1 column 8"},
                             {R"({"i":1,"r":2})", "missing field `c` at line 1 column 13"}});
}

TEST(RecordTest, UnknownFieldsRefusedOrSkipped) {
  // Keys are compared by exact case, so `V` is unknown to a record that has `v`.
  run_cases<fixture::Article>({
      {R"({"v":[],"V":[]})", "unknown field `V`, expected `v` or `s` at line 1 column 11"},
  });
  run_cases<fixture::ContextTerm>(
      {{R"({"q":1})", "unknown field `q`, expected `t` or `w` at line 1 column 4"}});
  // The wording depends on the number of known keys: two are joined by `or`, while the six here
  // become a `one of` list in field order.
  run_cases<fixture::Variant>(
      {{R"({"i":1,"x":0})",
        "unknown field `x`, expected one of `i`, `t`, `k`, `s`, `g`, `p` at line 1 column 10"}});
  // This record ignores keys it doesn't know, at any depth of value, but a repeated known key is
  // still an error.
  run_cases<fixture::FormMatch>({
      {R"({"extra":{"deep":[1,{"a":null}]},"search_key":"a","tier":"Case","score":1})", ""},
      // A skipped value must still be well-formed JSON.
      {R"({"extra":[1,],"search_key":"a","tier":"Case","score":1})",
       "trailing comma at line 1 column 13"},
      {R"({"search_key":"a","search_key":"b"})",
       "duplicate field `search_key` at line 1 column 30"},
  });
}

// Elements fill the fields by position, so reordering a record's fields changes what an array
// means. Optional fields at the end may be left out: two elements are enough here, although the
// message for one element names all 4. A fifth element is reported as trailing characters at its
// own column, 20.
TEST(RecordTest, ArrayForm) {
  auto article = gm_json::from_json<fixture::Article>(R"([[{"i":1,"t":"a","k":0}],[]])");
  ASSERT_TRUE(article.has_value());
  EXPECT_EQ(article->variants.at(0).text, "a");
  run_cases<fixture::Pronunciation>({
      {R"(["a","IPA"])", ""},
      {R"(["a","IPA",null,["x"]])", ""},
      {R"(["a"])",
       "invalid length 1, expected struct DictionaryPronunciation with 4 elements at line 1 column "
       "5"},
      {R"([])",
       "invalid length 0, expected struct DictionaryPronunciation with 4 elements at line 1 column "
       "2"},
      {R"(["a","IPA",null,[],5])", "trailing characters at line 1 column 20"},
  });
  run_cases<fixture::FormMatch>({{R"(["k","Exact"])",
                                  "invalid length 2, expected struct DictionaryFormMatch with 3 "
                                  "elements at line 1 column 13"}});
  // This record has no array form, and the array is refused before any of it is consumed, hence
  // column 0.
  run_cases<fixture::Answer>(
      {{R"(["a"])", "invalid type: sequence, expected struct HistoryAnswer at line 1 column 0"}});
}

// A scalar is consumed before it is refused, so the position is its last byte: column 6 for
// `"text"` with its quotes. The messages use the record's declared name, which isn't always that
// of the C++ type.
TEST(RecordTest, OtherValuesWhereARecordIsExpected) {
  run_cases<fixture::Article>({
      {R"("text")",
       "invalid type: string \"text\", expected struct DictionaryArticle at line 1 column 6"},
      {R"(7)", "invalid type: integer `7`, expected struct DictionaryArticle at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct DictionaryArticle at line 1 column 4"},
      {R"({"v":[true],"s":[]})",
       "invalid type: boolean `true`, expected struct DictionaryVariant at line 1 column 10"},
  });
}

// Two errors are kept apart. A number that is an integer but doesn't fit is an `invalid value`;
// one of Float kind is an `invalid type`, even when it is whole, as `1.0` or `1e3` are. So 2^63 is
// a bad value for i64, while 2^64 no longer fits any 64-bit integer and is described as floating
// point.
TEST(RecordTest, IntegerWidthsAndRanges) {
  run_cases<fixture::Sense>({
      {R"({"i":9223372036854775807,"r":65535,"c":[]})", ""},
      {R"({"i":-9223372036854775808,"r":0,"c":[]})", ""},
      {R"({"i":1.0,"r":0,"c":[]})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 8"},
      {R"({"i":1e3,"r":0,"c":[]})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 8"},
      {R"({"i":-0,"r":0,"c":[]})",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 7"},
      {R"({"i":9223372036854775808,"r":0,"c":[]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {R"({"i":18446744073709551616,"r":0,"c":[]})",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 25"},
      {R"({"i":1,"r":65536,"c":[]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 16"},
      {R"({"i":1,"r":-1,"c":[]})", "invalid value: integer `-1`, expected u16 at line 1 column 13"},
      {R"({"i":"1","r":0,"c":[]})", "invalid type: string \"1\", expected i64 at line 1 column 8"},
      {R"({"i":1,"r":0,"c":[{"t":"x","w":256}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 34"},
  });
  // The size type takes the full unsigned 64-bit range, so 2^64-1 must be accepted.
  run_cases<fixture::Model>({
      {R"({"id":"m","classes":18446744073709551615})", ""},
      {R"({"id":"m","classes":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 22"},
      {R"({"id":"m","classes":2.5})",
       "invalid type: floating point `2.5`, expected usize at line 1 column 23"},
  });
  // 2147483648 is 2^31, one more than an i32 can hold.
  run_cases<fixture::FormMatch>({
      {R"({"search_key":"a","tier":"Case","score":-5})", ""},
      {R"({"search_key":"a","tier":"Case","score":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 50"},
  });
}

// A failed check has no position of its own and takes the reader's current one. In the second case
// the 5 is at column 20 and the brace at 21, so 21 is reported. In the array the 7 is at column 8,
// but the comma and the space after it have been passed, giving 10.
TEST(RecordTest, CustomChecksTakeTheRecordPosition) {
  run_cases<fixture::Variant>({
      {R"({"i":1,"t":"a","k":4})", ""},
      // The enclosing object closes right after the value: the position is after the brace.
      {R"({"i":1,"t":"a","k":5})", "invalid dictionary form kind 5 at line 1 column 21"},
      // Another member follows: the position stays after the value.
      {R"({"k":-1,"i":1,"t":"a"})", "invalid dictionary form kind -1 at line 1 column 7"},
      {R"([1,"a",7, null])", "invalid dictionary form kind 7 at line 1 column 10"},
  });
}

TEST(RecordTest, NamedVariants) {
  // The prefix is 35 bytes long, so a value of n bytes that is refused at its end gives column 35
  // + n: `"case"` with quotes is 6 bytes, hence 41.
  auto tier = [](std::string_view text) {
    return gm_json::from_json<fixture::FormMatch>(
        std::string(R"({"search_key":"a","score":0,"tier":)") + std::string(text) + "}");
  };
  // A variant may be written as its name or as an object with that name as the single key and null
  // as its value.
  EXPECT_EQ(tier(R"("Case")")->tier, fixture::Tier::Case);
  EXPECT_EQ(tier(R"({"Case": null})")->tier, fixture::Tier::Case);
  EXPECT_EQ(tier(R"("case")").error().display(),
            "unknown variant `case`, expected one of `Exact`, `Typographic`, `Case`, "
            "`CaseTypographic` at line 1 column 41");
  EXPECT_EQ(tier("2").error().display(),
            "invalid type: integer `2`, expected enum SearchTier at line 1 column 36");
  // Any other payload, or a second key, makes the object form invalid.
  EXPECT_FALSE(tier(R"({"Case": 1})").has_value());
  EXPECT_FALSE(tier(R"({"Case": null, "Exact": null})").has_value());
  // Writing uses the plain name, and the members follow the record's field order.
  EXPECT_EQ(gm_json::to_json(fixture::FormMatch{"k", fixture::Tier::CaseTypographic, -3}),
            R"({"search_key":"k","tier":"CaseTypographic","score":-3})");
}

TEST(RecordTest, DefaultsAndNestedSkippedKeys) {
  // `alt` is unknown inside the nested record and `unknown` in the outer one: both levels skip
  // such keys. The lookup flag and the theme are absent, so they must come out with their
  // defaults.
  auto s = gm_json::from_json<fixture::Settings>(
      R"({"hotkey":{"key":"s","shift":true,"alt":1},"ids":[],"unknown":{"x":[]}})");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_TRUE(s->use_native_lookup);
  EXPECT_EQ(s->theme, "Glimmary Light");
  EXPECT_TRUE(s->hotkey.shift);
  // Only some fields have defaults. `hotkey` and its `key` are required, and a key missing from
  // the nested record is reported at the inner brace, column 24.
  run_cases<fixture::Settings>({
      {R"({"hotkey":{"shift":true},"ids":[]})", "missing field `key` at line 1 column 24"},
      {R"({"ids":[]})", "missing field `hotkey` at line 1 column 10"},
      {R"({"hotkey":{"key":"s","shift":true},"ids":[null]})",
       "invalid type: null, expected a string at line 1 column 46"},
  });
}

// Null and an absent key both read as an empty optional, so the two can't be told apart
// afterwards.
TEST(RecordTest, OptionalNullAndAbsence) {
  auto v = gm_json::from_json<fixture::Variant>(R"({"i":1,"t":"a","k":0,"s":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->script.has_value());
  auto a = gm_json::from_json<fixture::Answer>(R"({"term":"x"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->context.has_value());
  // Without skip_if_empty an absent optional is written as null.
  EXPECT_EQ(gm_json::to_json(*a), R"({"term":"x","context":null})");
}

// The asset's members lie directly in the outer object, with no key of their own. Unknown keys
// such as `license` are skipped and don't return on writing, where the asset's members come before
// `url`.
TEST(RecordTest, FlattenedRecord) {
  auto d = gm_json::from_json<fixture::DownloadAsset>(
      R"({"file":"a.onnx","license":"MIT","url":"https://x","bytes":5})");
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->asset, (fixture::Asset{"a.onnx", 5}));
  EXPECT_EQ(gm_json::to_json(*d), R"({"file":"a.onnx","bytes":5,"url":"https://x"})");
  // A repeated `url` is refused at its key, column 16, but faults in the flattened members are
  // reported only at the closing brace: the second `file` gives column 43 and the bad `bytes`
  // column 33. Skipped values must still be valid JSON.
  run_cases<fixture::DownloadAsset>({
      // The enclosing record's own fields are checked first, then the flattened ones.
      {R"({"bytes":5})", "missing field `url` at line 1 column 11"},
      {R"({"url":"u","bytes":5})", "missing field `file` at line 1 column 21"},
      {R"({"url":"u","file":"a","file":"b","bytes":1})",
       "duplicate field `file` at line 1 column 43"},
      {R"({"url":"u","file":"a","bytes":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"url":"u","url":"v"})", "duplicate field `url` at line 1 column 16"},
      {R"({"url":"u","other":[1,})", "expected value at line 1 column 23"},
      {R"(["a",1,"u"])",
       "invalid type: sequence, expected struct DownloadAsset at line 1 column 0"},
  });
}

// The empty `s` and `g` are left out of the text, but the empty `c` is written as `[]`, because a
// sense without `c` can't be read back.
TEST(RecordTest, RoundTripKeepsFieldOrderAndOmissions) {
  fixture::Article article{
      {{7, "bank", 0, std::nullopt, {}, {{"bæŋk", "IPA", "US", {}}}}},
      {{3, 10, {}}},
  };
  const std::string text = gm_json::to_json(article);
  EXPECT_EQ(text, R"({"v":[{"i":7,"t":"bank","k":0,"p":[{"v":"bæŋk","n":"IPA","r":"US"}]}],)"
                  R"("s":[{"i":3,"r":10,"c":[]}]})");
  EXPECT_EQ(gm_json::from_json<fixture::Article>(text), article);
  const std::string pretty = gm_json::to_json(article, gm_json::Style::pretty_lf());
  EXPECT_EQ(gm_json::from_json<fixture::Article>(pretty), article);
}

}  // namespace
