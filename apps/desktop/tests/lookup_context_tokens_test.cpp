#include "lookup/context_tokens.hpp"

#include <gtest/gtest.h>
#include <velm/testing.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace glimmary::lookup::flow {
namespace {

using Tokens = std::vector<std::string>;

struct TokenCase {
  std::string text;
  std::string language;
  Tokens expected;
};

TEST(ContextTokens, TokenizersYieldTheTokensOfEachLanguage) {
  const std::vector<TokenCase> cases = {
      {"The cat's toy", "en", {"cat's", "toy"}},
      {"'tis dogs' play", "en", {"tis", "dogs", "play"}},
      {"l\u2019homme", "fr", {"l\u2019homme"}},
      {"e-mail", "en", {"mail"}},
      {"2024/3", "en", {"2024"}},
      {"Apple apple APPLE apple", "en", {"Apple", "apple", "APPLE"}},
      {"der Hund und die Katze", "de", {"Hund", "Katze"}},
      {"для дома и сада", "ru", {"дома", "сада"}},
      {"日本語の辞書",
       "ja",
       {"日本", "本語", "語の", "の辞", "辞書", "日", "本", "語", "辞", "書"}},
      {"iPhone 日本", "ja", {"日本", "日", "本"}},
      {"東京タワー", "zh-Hans", {"東京", "東", "京"}},
      {"東京タワー", "ja", {"東京", "京タ", "タワ", "ワー", "東", "京"}},
      {"東京", "en", {"東京"}},
      {"안녕하세요 세계", "ko", {"안녕", "녕하", "하세", "세요", "세계"}},
      {"a [[run]] b", "en", {"run"}},
      {"走る[[犬]]猫", "ja", {"走る", "走", "犬", "猫"}},
      {"bad\xff"
       "bytes",
       "en",
       {"bad", "bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.text, c.language));
    Tokens tokens;
    collect_context_tokens(tokens, c.text, c.language, 32);
    EXPECT_EQ(tokens, c.expected);
  }
}

TEST(ContextTokens, CollectingSkipsKnownTokensAndStopsAtTheLimit) {
  Tokens tokens{"cat"};
  collect_context_tokens(tokens, "cat dog cat bird fish", "en", 3);
  EXPECT_EQ(tokens, (Tokens{"cat", "dog", "bird"}));
  // A full list is left alone.
  collect_context_tokens(tokens, "zebra", "en", 3);
  EXPECT_EQ(tokens, (Tokens{"cat", "dog", "bird"}));
}

TEST(ContextTokens, FlushDiscardsShortAndStopWordsAndEmptiesTheWord) {
  Tokens candidates;
  std::string word = "x";
  filter_stop_words(candidates, word, "en");
  EXPECT_TRUE(word.empty());
  word = "AND";
  filter_stop_words(candidates, word, "en");
  word = "AND";
  filter_stop_words(candidates, word, "es");  // not a Spanish stop word
  EXPECT_EQ(candidates, (Tokens{"AND"}));
  EXPECT_TRUE(word.empty());
}

std::string numbered(const char* prefix, int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += fmt::format("{}{} ", prefix, i);
  return text;
}

model::LookupRun run_with(std::optional<std::string> ocr_context,
                          std::optional<gm_source_context::SourceContext> source) {
  velm::TestApp t;
  snapshot::LookupSnapshot snap;
  snap.recognition = snapshot::RecognitionOutcome::make("run", "Screen OCR");
  if (ocr_context) snap.recognition.set_ocr_context(*ocr_context);
  snap.source_context = std::move(source);
  return model::LookupRun(model::LookupTrigger::Hotkey, std::move(snap), t.app.clock());
}

TEST(ContextTokens, BuildFillsStrongFromTheContextAndWeakFromTheSource) {
  auto source = gm_source_context::SourceContext::make("Word Reader", "reader-app-id",
                                                       numbered("t", 0, 20) + "Reader");
  auto run = run_with(numbered("w", 0, 40) + "[[run]]", source);
  const ContextTokens tokens = build_context_tokens(run, "en");
  ASSERT_EQ(tokens.strong.size(), 32u);
  EXPECT_EQ(tokens.strong.front(), "w0");
  EXPECT_EQ(tokens.strong.back(), "w31");
  // The name's two tokens first, then the title fills the remaining 14; the id adds nothing.
  ASSERT_EQ(tokens.weak.size(), 16u);
  EXPECT_EQ(tokens.weak[0], "Word");
  EXPECT_EQ(tokens.weak[1], "Reader");
  EXPECT_EQ(tokens.weak.back(), "t13");
  EXPECT_EQ(std::count(tokens.weak.begin(), tokens.weak.end(), "reader-app-id"), 0);

  const ContextTokens none = build_context_tokens(run_with(std::nullopt, std::nullopt), "en");
  EXPECT_TRUE(none.strong.empty());
  EXPECT_TRUE(none.weak.empty());

  auto no_word = run_with(std::nullopt, std::nullopt);
  no_word.snapshot.recognition =
      snapshot::RecognitionOutcome::make("No word", "Screen OCR", "nothing near the pointer");
  EXPECT_TRUE(build_context_tokens(no_word, "en").strong.empty());
}

}  // namespace
}  // namespace glimmary::lookup::flow
