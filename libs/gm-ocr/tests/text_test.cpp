/*
 * Checks how a recognised line, given as text plus one box per character, is cut into words, and
 * how the punctuation of Latin lines is rewritten first. The cases build lines with evenly spaced
 * boxes, run them through observed_words, and compare text, flags, bounds and errors. Successful
 * splits are also handed to ScreenTextObservation::create, so the two sets of rules must agree.
 * The punctuation cases feed their result back into observed_words, which rejects text and boxes
 * that have drifted apart.
 */
#include <gm-ocr/text.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using gm_ocr::recognize::RecognizedChar;
using gm_ocr::recognize::RecognizedLine;
using gm_ocr::text::observed_words;
using gm_screen_text::ObservedWord;

// A small UTF-8 decoder for well-formed test strings; it does not validate its input. The lead
// byte gives the length n, and 0x7F >> n masks off its length bits. For "é", bytes C3 A9, n is 2,
// the lead leaves 3, and (3 << 6) | 0x29 is 0xE9.
std::u32string scalars(const std::string& utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t ch = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) ch = (ch << 6) | (utf8[i + k] & 0x3F);
    out.push_back(ch);
    i += n;
  }
  return out;
}

// A horizontal line: character i at x = 10 i, 10 px wide, 20 px tall, confidence 0.5.
RecognizedLine line_of(const std::string& text) {
  // Boxes follow scalars, not bytes, so "café" gets four boxes and ends at x = 40. The boxes span
  // y = 5 to 25, which the edge cases below rely on.
  RecognizedLine line;
  line.text = text;
  float x = 0;
  for (char32_t ch : scalars(text)) {
    line.chars.push_back({.ch = ch, .confidence = 0.5f, .x = x, .y = 5, .width = 10, .height = 20});
    x += 10;
  }
  return line;
}

// The flags default to false, so a case spells out only those it expects to be set, in the order
// joined, gap_has_text, hyphen_after.
struct Expected {
  std::string text;
  bool joined = false;
  bool gap_has_text = false;
  bool hyphen_after = false;
};

TEST(ObservedWords, Splitting) {
  struct Case {
    std::string name;
    std::string line;
    std::vector<Expected> words;
  };
  // A hyphen stays in the word when a letter follows directly, as in "rock-n-roll" or before an
  // ideograph. Followed by a space and more text, it only marks the next word's gap as having
  // text. A lone hyphen at the end of the line sets hyphen_after, even with spaces behind it.
  // Ideographs and kana each form their own word, joined to a neighbour they touch, and a
  // combining mark stays with the character before it.
  const std::vector<Case> cases{
      {"hyphen-minus between letters", "rock-n-roll", {{"rock-n-roll"}}},
      {"hyphen before a space", "rock- n", {{"rock", false, false, false}, {"n", false, true}}},
      {"apostrophe", "don't", {{"don't"}}},
      {"right single quotation mark", "don\u2019t", {{"don\u2019t"}}},
      {"apostrophe at the line end", "rock'", {{"rock"}}},
      {"ideographs", "日本語", {{"日"}, {"本", true}, {"語", true}}},
      {"ideographs then Latin", "東京Dome", {{"東"}, {"京", true}, {"Dome", true}}},
      {"hyphen before an ideograph", "abc-東", {{"abc-"}, {"東", true}}},
      {"combining accent", "abc\u0301def", {{"abc\u0301def"}}},
      {"kana with a combining voiced mark", "か\u3099な", {{"か\u3099"}, {"な", true}}},
      {"katakana", "カナ abc", {{"カ"}, {"ナ", true}, {"abc"}}},
      {"hyphen at the line end", "infor-", {{"infor", false, false, true}}},
      {"hyphen and spaces at the line end", "infor-  ", {{"infor", false, false, true}}},
      {"non-breaking hyphen at the line end", "infor\u2011", {{"infor", false, false, true}}},
      {"double hyphen is no lone hyphen", "infor--", {{"infor"}}},
      {"hyphen inside", "infor-x", {{"infor-x"}}},
      {"parentheses", "(word)", {{"word", false, true}}},
      {"two spaces", "a  b", {{"a"}, {"b"}}},
      {"digits and accented letters", "v2 café 12½", {{"v2"}, {"café"}, {"12½"}}},
      {"punctuation only", "... --- !?", {}},
      {"empty line", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ObservedWord> words;
    // The crop is far wider than any line here, which needs 10 px per character, so no case can
    // fail on its bounds.
    auto result = observed_words(line_of(c.line), 0, 1000, 100, words);
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(words.size(), c.words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      SCOPED_TRACE(c.words[i].text);
      EXPECT_EQ(words[i].text, c.words[i].text);
      EXPECT_EQ(words[i].source.as_str(), c.words[i].text);
      EXPECT_EQ(words[i].joined, c.words[i].joined);
      EXPECT_EQ(words[i].gap_has_text, c.words[i].gap_has_text);
      EXPECT_EQ(words[i].hyphen_after, c.words[i].hyphen_after);
    }
    // What the words build is what the observation accepts.
    auto observation = gm_screen_text::ScreenTextObservation::create(1000, 100, std::move(words));
    EXPECT_TRUE(observation) << observation.error().display();
  }
}

// Uneven boxes show that a word's bounds are the union of its characters' boxes. For "ab", x runs
// from 10 to 21 and y from 2 (the top of b) to 16 (the bottom of a), which gives {10, 2, 11, 14}.
TEST(ObservedWords, BoxesConfidenceAndSource) {
  RecognizedLine line;
  line.text = "ab cd";
  line.vertical = true;
  line.chars = {
      {U'a', 0.2f, 10, 4, 6, 12},    {U'b', 0.4f, 16, 2, 5, 12},     {U' ', 0.9f, 21, 4, 3, 12},
      {U'c', 1.0f, 24.5f, 3, 6, 14}, {U'd', 0.5f, 30, 4, 7.25f, 12},
  };
  std::vector<ObservedWord> words;
  ASSERT_TRUE(observed_words(line, 3, 40, 20, words));
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].bounds, (gm_screen_text::CropRect{10, 2, 11, 14}));
  EXPECT_EQ(words[1].bounds, (gm_screen_text::CropRect{24.5, 3, 12.75, 14}));
  // The confidence is the mean over the word's own characters: (0.2 + 0.4) / 2 = 0.3 and (1.0 +
  // 0.5) / 2 = 0.75. The space's 0.9 enters neither.
  EXPECT_FLOAT_EQ(words[0].confidence->value, 0.3f);
  EXPECT_FLOAT_EQ(words[1].confidence->value, 0.75f);
  for (const auto& word : words) {
    EXPECT_EQ(word.confidence->kind, 1);
    EXPECT_EQ(word.line, 3u);
    EXPECT_TRUE(word.vertical);
    EXPECT_EQ(word.bounds_accuracy, gm_screen_text::kBoundsProportional);
    EXPECT_EQ(*word.source.text(), "ab cd");
  }
  // One shared line text for the words of a line.
  EXPECT_EQ(words[0].source.text(), words[1].source.text());
  // Source offsets count bytes in the whole line, not in the word: "cd" covers [3, 5) of "ab cd".
  EXPECT_EQ(words[1].source.start(), 3u);
  EXPECT_EQ(words[1].source.end(), 5u);
}

TEST(ObservedWords, Failures) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<void(RecognizedLine&)> change;
    std::string message;
  };
  const std::string alignment = "inference failed: OCR scalar alignment does not match source text";
  const std::string invalid = "inference failed: invalid aligned OCR character";
  // Each change breaks one rule of a valid "ab cd" line in a 100 x 100 crop. Index 2 is the space
  // and index 3 is c. Moving c to x = 95 makes it end at 105, and a height of 96 from y = 5 ends
  // at 101, so both leave the crop.
  const std::vector<Case> cases{
      {"text has one character more", [](auto& l) { l.text += "x"; }, alignment},
      {"one box more", [](auto& l) { l.chars.push_back(l.chars.back()); }, alignment},
      {"different character", [](auto& l) { l.chars[1].ch = U'X'; }, alignment},
      {"ill-formed text", [](auto& l) { l.text[1] = '\xFF'; }, alignment},
      {"confidence 1.5", [](auto& l) { l.chars[2].confidence = 1.5f; }, invalid},
      {"negative confidence", [](auto& l) { l.chars[2].confidence = -0.1f; }, invalid},
      {"width 0", [](auto& l) { l.chars[0].width = 0; }, invalid},
      {"nan x", [](auto& l) { l.chars[0].x = nan; }, invalid},
      {"negative y", [](auto& l) { l.chars[3].y = -1; }, invalid},
      {"past the right edge", [](auto& l) { l.chars[3].x = 95; }, invalid},
      {"past the bottom edge", [](auto& l) { l.chars[3].height = 96; }, invalid},
      // A character that is no part of a word is checked all the same.
      {"bad box on a space", [](auto& l) { l.chars[2].height = 0; }, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = line_of("ab cd");
    c.change(line);
    std::vector<ObservedWord> words;
    // Puts one good word into the vector first, so the test can tell a failed line that adds
    // nothing from one that clears the earlier words.
    ASSERT_TRUE(observed_words(line_of("ok"), 0, 100, 100, words));
    auto result = observed_words(line, 1, 100, 100, words);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), gm_ocr::OcrError::Kind::Inference);
    EXPECT_EQ(result.error().display(), c.message);
    // Several changes hit index 3, after "ab" is already complete, so a count of 1 also shows that
    // the words before the bad character are not kept.
    ASSERT_EQ(words.size(), 1u);  // nothing of the failed line
  }
  // Ending exactly on the crop's edges is inside it.
  auto edge = line_of("ab");
  // Two characters end at x = 20 and y = 25, exactly the crop size, so the comparison with the
  // edges has to be inclusive.
  std::vector<ObservedWord> words;
  EXPECT_TRUE(observed_words(edge, 0, 20, 25, words));
}

}  // namespace

namespace {

// A line of Latin letters comes back with the ASCII punctuation of its script and its spaces
// after separators; other scripts keep theirs. Every character keeps a box inside its old one.
TEST(LatinPunctuation, FullWidthMarksBecomeAsciiInLatinLinesOnly) {
  struct Case {
    std::string name;
    std::string recognised;
    std::string expected;
  };
  // A space is added after a comma, colon or semicolon that runs into a letter, but not between
  // digits as in "1,000", between doubled colons, or where one already stands. One Chinese
  // character is enough to leave the whole line alone, and so is a line without letters.
  const std::vector<Case> cases{
      {"full-width comma, space put back", "work\uFF0Cknowingly", "work, knowingly"},
      {"full-width parenthesis", "work\uFF09run", "work)run"},
      {"ASCII comma run into a word", "distribute,alongside", "distribute, alongside"},
      {"colon and semicolon", "note\uFF1Aone\uFF1Btwo", "note: one; two"},
      {"marks at the end", "Why\uFF1F Stop\uFF01 Done\u3002", "Why? Stop! Done."},
      {"opening parenthesis", "\uFF08see below\uFF09", "(see below)"},
      {"digits keep their comma", "1,000 and 10:30", "1,000 and 10:30"},
      {"a space already there", "one, two", "one, two"},
      {"doubled colons stay", "std::vector", "std::vector"},
      {"Chinese line keeps its marks", "\u4F60\u597D\uFF0C\u4E16\u754C\u3002",
       "\u4F60\u597D\uFF0C\u4E16\u754C\u3002"},
      {"mixed Chinese and Latin keeps its marks", "\u4F7F\u7528Python\uFF0C\u5F88\u597D",
       "\u4F7F\u7528Python\uFF0C\u5F88\u597D"},
      {"no letters at all", "\uFF08123\uFF09", "\uFF08123\uFF09"},
      {"full-width letters stay", "\uFF21\uFF22\uFF0Cab", "\uFF21\uFF22, ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecognizedLine line = line_of(c.recognised);
    gm_ocr::recognize::DecodedText decoded{line.chars, line.text, 0.5f};
    // Works in place and may lengthen the line: "distribute,alongside" grows from 20 to 21
    // characters, so the new space needs a box of its own as well.
    gm_ocr::text::latin_punctuation(decoded);
    EXPECT_EQ(decoded.text, c.expected);
    // Still one box per character of the text, each inside the line, none empty.
    RecognizedLine after = line_of("");
    after.text = decoded.text;
    after.chars = decoded.chars;
    std::vector<ObservedWord> words;
    EXPECT_TRUE(observed_words(after, 0, 1000, 100, words).has_value());
    // The loop below looks at boxes only, so this first ties their number to the scalars of the
    // text.
    ASSERT_EQ(decoded.chars.size(), scalars(decoded.text).size());
    float right = 0;
    for (const auto& ch : decoded.chars) {
      EXPECT_GT(ch.width, 0);
      // The small tolerance absorbs float rounding where x + width of one box should equal the x
      // of the next.
      EXPECT_GE(ch.x + 1e-3f, right);  // in reading order, never overlapping
      right = ch.x + ch.width;
    }
  }
}

}  // namespace
