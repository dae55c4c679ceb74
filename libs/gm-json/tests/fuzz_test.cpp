// Random and truncated inputs: every read must end with a value or an error, never a crash or
// a hang, and whatever parses must write back to text that parses to the same tree.

#include <gm-json/json.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fixture_records.hpp"

namespace {

// Compact seed whose `c` list holds one term as an object and one as an array, `["money",7]`, so
// both spellings get cut and mutated. It also carries raw UTF-8 and a null.
const std::string kArticle =
    R"({"v":[{"i":1,"t":"bank","k":0,"s":null,"g":["a"],"p":[{"v":"bæŋk","n":"IPA","r":"US"}]}],)"
    R"("s":[{"i":2,"r":10,"c":[{"t":"river","w":5},["money",7]]}]})";
// Seed with mixed line ends, a surrogate pair escape and a trailing newline, none of which the
// compact seed has.
const std::string kSettings =
    "{\r\n  \"hotkey\": {\"key\": \"s\", \"shift\": true},\n  \"theme\": "
    "\"x\\u00e9\\ud83d\\ude00\","
    "\n  \"ids\": [\"a\", \"b\"], \"other\": [1.5e3, -0, null, {\"z\": []}]\n}\n";

// Runs every reader over the text; only termination and consistency are checked.
void read_everything(std::string_view text) {
  auto v = gm_json::parse_value(text);
  if (v) {
    auto back = gm_json::parse_value(gm_json::to_text(*v));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, *v);
  } else {
    // Each parse error must carry a position. A column counts bytes within one line, so it can't
    // exceed the length of the whole text.
    ASSERT_TRUE(v.error().position().has_value());
    EXPECT_LE(v.error().position()->column, text.size());
  }
  (void)gm_json::from_json<fixture::Article>(text);
  (void)gm_json::from_json<fixture::Settings>(text);
  (void)gm_json::from_json<fixture::DownloadAsset>(text);
  (void)gm_json::from_json<fixture::FormMatch>(text);
  gm_json::Reader r(text);
  (void)r.skip_value();
}

TEST(FuzzTest, EveryTruncationFails) {
  for (const std::string* doc : {&kArticle, &kSettings}) {
    // The uncut text must parse first; otherwise the failures below would prove nothing about the
    // cut.
    ASSERT_TRUE(gm_json::parse_value(*doc).has_value());
    // A strict prefix of an object document is never a whole document.
    const std::size_t full = doc->find_last_not_of(" \r\n") + 1;
    for (std::size_t n = 0; n < full; ++n) {
      SCOPED_TRACE(n);
      // The view ends at n but the rest of the document still follows in memory, so a reader that
      // ignored the length would parse on and fail the check below.
      std::string_view prefix(doc->data(), n);
      EXPECT_FALSE(gm_json::parse_value(prefix).has_value());
      read_everything(prefix);
    }
  }
  EXPECT_TRUE(gm_json::from_json<fixture::Article>(kArticle).has_value());
  EXPECT_TRUE(gm_json::from_json<fixture::Settings>(kSettings).has_value());
}

TEST(FuzzTest, MutatedDocuments) {
  // A fixed seed makes `mt19937` give the same sequence on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(20240611);
  const std::string alphabet = "{}[]:,\"\\ \t\r\nnultrefas0123456789.eE+-uU\x01\x7f\xc3\xa9\xff";
  for (const std::string* doc : {&kArticle, &kSettings}) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = *doc;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // The emptiness check keeps `rng() % text.size()` from dividing by zero after erasures.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            text[at] = c;
            break;
          case 1:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          default:
            // Removes one to three bytes; `erase` clamps the count at the end of the text.
            text.erase(at, 1 + rng() % 3);
        }
      }
      SCOPED_TRACE(text);
      read_everything(text);
    }
  }
}

TEST(FuzzTest, RandomBytes) {
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]:,\"\\ 0-1.eEnulltrue";
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const std::size_t len = rng() % 40;
    // Odd rounds draw from all 256 byte values, even rounds from JSON characters, which get
    // further into the grammar.
    for (std::size_t i = 0; i < len; ++i)
      text += (round % 2) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    SCOPED_TRACE(text);
    read_everything(text);
  }
}

}  // namespace
