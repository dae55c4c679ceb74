#include "history/store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace glimmary::history::store {
namespace {

using gm_dictionary::DictionaryLookup;

TEST(HistoryNormalizeText, CollapsesUnicodeWhiteSpace) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"  bank \n  account ", "bank account"},
      {" \t\u3000 ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"a\u00a0b", "a b"},
      {"a\u200bb", "a\u200bb"},  // not White_Space: kept
      {"\u2028x\u2000\u200ay\u0085\u205f\u202f\u1680", "x y"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(normalize_text(c.in), c.out);
  }
}

TEST(HistoryAiContext, NormalisesAndDropsEmptyParts) {
  auto context = HistoryAiContext::make(" ", std::nullopt, {"", "  two  words ", "one"}, "\t");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->entry, std::nullopt);
  EXPECT_EQ(context->explanation, std::nullopt);
  EXPECT_EQ(context->alternatives, (std::vector<std::string>{"two words", "one"}));

  EXPECT_FALSE(HistoryAiContext::make("  ", "\n", {" ", "\u3000"}, ""));
}

DictionaryLookup one_entry_lookup() {
  DictionaryLookup lookup;
  lookup.query = "bank";
  lookup.normalized_query = "bank";
  gm_dictionary::DictionaryEntry entry;
  entry.id = 1;
  entry.headword = "bank";
  entry.matched_form.search_key = "bank";
  lookup.entries.push_back(entry);
  return lookup;
}

TEST(HistoryAnswer, ConstructorChecksInOrder) {
  const auto context = HistoryAiContext::make({}, "Ufer", {}, {});
  auto dictionaries =
      std::vector{*HistoryDictionaryResult::make("T", "en", "de", one_entry_lookup())};

  auto ok = HistoryAnswer::make(" \n bank \t account  ", context, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->term, "bank account");

  struct Case {
    std::string term;
    bool with_content;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {" \t\u3000 ", true, "lookup term"},
      {"", false, "lookup term"},  // the term is checked first
      {"bank", false, "history answer has no user-visible content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    auto answer =
        HistoryAnswer::make(c.term, std::nullopt,
                            c.with_content ? dictionaries : std::vector<HistoryDictionaryResult>{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().reason(), c.reason);
  }
}

TEST(HistoryDictionaryResult, ChecksTextsThenEntries) {
  struct Case {
    std::string title, source, target;
    bool entries;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {" ", "", "", false, "dictionary title"},
      {"T", "\t", "", false, "dictionary source language"},
      {"T", "en", " ", false, "dictionary target language"},
      {"T", "en", "de", false, "dictionary lookup has no user-visible entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto result = HistoryDictionaryResult::make(
        c.title, c.source, c.target, c.entries ? one_entry_lookup() : DictionaryLookup{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason(), c.reason);
    EXPECT_EQ(result.error().display(), "invalid history entry: " + std::string(c.reason));
  }
  auto ok = HistoryDictionaryResult::make("  Word  Net ", " en", "en ", one_entry_lookup());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->title, "Word Net");
}

// A lookup that uses every kind of member: absent optionals, empty lists, escapes, raw UTF-8.
DictionaryLookup full_lookup() {
  using namespace gm_dictionary;
  DictionaryLookup lookup;
  lookup.query = "\u9280\u884c";
  lookup.normalized_query = "\u9280\u884c";
  DictionaryEntry entry;
  entry.id = 7;
  entry.headword = "\u9280\u884c";
  entry.matched_form = {"\u9280\u884c", SearchTier::Case, 70, 0, -1};
  DictionaryVariant plain{70, "\u9280\u884c", "ja", 0, std::nullopt, {}, {}};
  DictionaryVariant kana{71,
                         "\u304e\u3093\u3053\u3046",
                         "ja",
                         1,
                         "Hira",
                         {"kana"},
                         {DictionaryPronunciation{"gi\u014bko\u02d0", "IPA", std::nullopt, {}}}};
  DictionarySense sense;
  sense.id = 700;
  sense.part_of_speech = "noun";
  sense.definitions = {DictionaryLocalizedText{"en", "a\tbank", {}}};
  sense.examples = {DictionaryExample{{"ja", "\u9280\u884c\u306b\u884c\u304f", {}}, std::nullopt}};
  sense.prior = 3;
  entry.article.variants = {plain, kana};
  entry.article.senses = {sense};
  lookup.entries = {entry};
  lookup.ranked_senses = {RankedDictionarySense{7, 700, -5}};
  return lookup;
}

HistoryAnswer full_answer() {
  auto result = HistoryDictionaryResult::make("JMdict", "ja", "en", full_lookup());
  auto answer =
      HistoryAnswer::make("bank \"x\" \\ /\x01",
                          HistoryAiContext::make({}, "Ufer", {"Bank", "Sitzbank"}, {}), {*result});
  return *answer;
}

TEST(HistoryAnswerJson, WritesTheGoldenCompactText) {
  const std::string expected =
      R"({"term":"bank \"x\" \\ /\u0001","ai_context":{"entry":null,"translation":"Ufer",)"
      R"("alternatives":["Bank","Sitzbank"],"explanation":null},"dictionaries":[{"title":"JMdict",)"
      R"("source_language":"ja","target_language":"en","lookup":{"query":"銀行",)"
      R"("normalized_query":"銀行","entries":[{"id":7,"headword":"銀行","matched_form":)"
      R"({"search_key":"銀行","tier":"Case","variant_id":70,"kind":0,"priority":-1},)"
      R"("article":{"v":[{"i":70,"t":"銀行","l":"ja","k":0},{"i":71,"t":"ぎんこう","l":"ja",)"
      R"("k":1,"s":"Hira","g":["kana"],"p":[{"v":"giŋkoː","n":"IPA"}]}],"s":[{"i":700,"o":0,)"
      R"("p":"noun","d":[{"l":"en","t":"a\tbank"}],"x":[{"s":{"l":"ja","t":"銀行に行く"}}],)"
      R"("r":3,"c":[]}]}}],"ranked_senses":[{"entry_id":7,"sense_id":700,"score":-5}]}}]})";
  EXPECT_EQ(full_answer().to_json(), expected);

  auto no_ai = HistoryAnswer::make(
      "x", std::nullopt, {*HistoryDictionaryResult::make("T", "en", "en", one_entry_lookup())});
  auto text = no_ai->to_json();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"term":"x","ai_context":null,"dictionaries":[{"title":"T",)"))
      << *text;
}

TEST(HistoryAnswerJson, InvalidUtf8IsTheWritersError) {
  auto answer = full_answer();
  answer.term = "bad \xff";
  EXPECT_FALSE(answer.to_json());
}

TEST(HistoryAnswerJson, RoundTrips) {
  const std::vector<HistoryAnswer> answers = {
      full_answer(),
      *HistoryAnswer::make("only ai", HistoryAiContext::make({}, {}, {"alt"}, {}), {}),
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.term);
    auto text = answer.to_json();
    ASSERT_TRUE(text);
    auto back = HistoryAnswer::from_json(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, answer);
  }
}

const std::string kLookup =
    R"({"query":"a","normalized_query":"a","entries":[{"id":1,"headword":"a","matched_form":)"
    R"({"search_key":"a","tier":"Exact","variant_id":1,"kind":0,"priority":0},)"
    R"("article":{"v":[],"s":[]}}],"ranked_senses":[]})";

std::string dictionary(const std::string& title, const std::string& lookup = kLookup) {
  return R"({"title":")" + title + R"(","source_language":"en","target_language":"de","lookup":)" +
         lookup + "}";
}

TEST(HistoryAnswerJson, ReaderAcceptsWhatTheRulesAllow) {
  const auto with_null = HistoryAnswer::from_json(
      R"({"term":"a","ai_context":null,"dictionaries":[)" + dictionary("T") + "]}");
  ASSERT_TRUE(with_null) << with_null.error().display();
  struct Case {
    std::string name, json;
  };
  const std::vector<Case> same = {
      {"missing ai_context", R"({"dictionaries":[)" + dictionary("T") + R"(],"term":"a"})"},
      {"unknown key", R"({"term":"a","later":{"x":[1]},"dictionaries":[)" + dictionary("T") + "]}"},
      {"padded title", R"( {"term":" a ","dictionaries":[)" + dictionary("  T ") + "]} \n"},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.name);
    auto answer = HistoryAnswer::from_json(c.json);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, *with_null);
  }
  auto partial = HistoryAnswer::from_json(
      R"({"term":"a","ai_context":{"alternatives":[" x "]},"dictionaries":[]})");
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_EQ(partial->ai_context, HistoryAiContext::make({}, {}, {"x"}, {}));
}

TEST(HistoryAnswerJson, ReaderRejections) {
  struct Case {
    std::string name, json;
    HistoryError::Kind kind;
    std::string text;  // part of the display text
  };
  const auto K = HistoryError::Kind::Json;
  const auto I = HistoryError::Kind::InvalidEntry;
  const std::string d = dictionary("T");
  const std::vector<Case> cases = {
      {"array", "[]", K, "invalid type: sequence, expected struct HistoryAnswer"},
      {"term twice", R"({"term":"a","term":"b","dictionaries":[]})", K, "duplicate field `term`"},
      {"no term", R"({"dictionaries":[)" + d + "]}", K, "missing field `term`"},
      {"no dictionaries", R"({"term":"a"})", K, "missing field `dictionaries`"},
      {"trailing", R"({"term":"a","dictionaries":[]} x)", K, "trailing characters"},
      {"null term", R"({"term":null,"dictionaries":[]})", K, "invalid type: null"},
      {"null alternatives", R"({"term":"a","ai_context":{"alternatives":null},"dictionaries":[]})",
       K, "invalid type: null, expected a sequence"},
      {"no alternatives", R"({"term":"a","ai_context":{"entry":"x"},"dictionaries":[]})", K,
       "missing field `alternatives`"},
      {"tier",
       R"({"term":"a","dictionaries":[)" +
           dictionary("T",
                      [] {
                        auto l = kLookup;
                        l.replace(l.find("Exact"), 5, "Fuzzy");
                        return l;
                      }()) +
           "]}",
       K, "unknown variant `Fuzzy`"},
      {"score width",
       R"({"term":"a","dictionaries":[)" +
           dictionary("T",
                      [] {
                        auto l = kLookup;
                        l.replace(
                            l.find("\"ranked_senses\":[]"), 18,
                            R"("ranked_senses":[{"entry_id":1,"sense_id":1,"score":2147483648}])");
                        return l;
                      }()) +
           "]}",
       K, "expected i32"},
      {"blank title", R"({"term":"a","dictionaries":[)" + dictionary(" \\t\\u3000") + "]}", I,
       "invalid history entry: dictionary title"},
      {"no entries",
       R"({"term":"a","dictionaries":[)" +
           dictionary("T",
                      [] {
                        auto l = kLookup;
                        l.replace(l.find("[{\"id\""), l.find("],\"ranked") - l.find("[{\"id\"") + 1,
                                  "[]");
                        return l;
                      }()) +
           "]}",
       I, "invalid history entry: dictionary lookup has no user-visible entries"},
      {"blank term", R"({"term":" ","dictionaries":[)" + d + "]}", I,
       "invalid history entry: lookup term"},
      {"empty ai",
       R"({"term":"a","ai_context":{"entry":" ","alternatives":[" "]},"dictionaries":[]})", I,
       "invalid history entry: history answer has no user-visible content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = HistoryAnswer::from_json(c.json);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), c.kind);
    EXPECT_NE(answer.error().display().find(c.text), std::string::npos) << answer.error().display();
  }
}

TEST(HistoryError, DisplayAndDebugTexts) {
  struct Case {
    HistoryError error;
    std::string display, debug;
  };
  const std::vector<Case> cases = {
      {HistoryError::invalid_entry("monitor name"), "invalid history entry: monitor name",
       R"(InvalidEntry { reason: "monitor name" })"},
      {HistoryError::UnsupportedSchemaVersion{5, -1},
       "unsupported history schema version -1; expected 5",
       "UnsupportedSchemaVersion { expected: 5, found: -1 }"},
      {SqliteError{1, "no such table: t"}, "SQLite error: no such table: t",
       R"(Sqlite(1: "no such table: t"))"},
      {HistoryError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "IO error: No such file or directory", R"(Io("No such file or directory"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(HistoryError::invalid_entry("filename").cause(), std::nullopt);
  EXPECT_EQ(HistoryError(SqliteError{1, "x"}).cause(), "x");
}

}  // namespace
}  // namespace glimmary::history::store
