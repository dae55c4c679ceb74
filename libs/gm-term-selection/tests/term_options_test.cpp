#include "gm-term-selection/term_options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using gm_term_selection::LineToken;
using gm_term_selection::TermOption;
using gm_term_selection::TermSpan;
using gm_term_selection::WordVariant;
namespace to = gm_term_selection::term_options;

LineToken word(std::string text, double x, double width, bool joined = true,
               std::uint64_t line = 0) {
  LineToken t;
  t.text = std::move(text);
  t.x = x;
  t.y = 0;
  t.width = width;
  t.height = 10;
  t.line = line;
  t.joined = joined;
  return t;
}

std::vector<std::string> texts(const std::vector<TermOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.text);
  return out;
}

const to::VariantsFn kNoVariants = [](std::string_view) { return std::vector<std::string>{}; };

TEST(PushOption, DropsBlankFullAndRepeatedTexts) {
  std::vector<TermOption> options;
  to::push_option(options, "", {});
  to::push_option(options, " \t", {});
  to::push_option(options, "\u3000\u00a0", {});  // Unicode white space only
  EXPECT_TRUE(options.empty());

  to::push_option(options, " cat ", {1, 1, 0, 0});
  to::push_option(options, " cat ", {2, 2, 0, 0});
  to::push_option(options, "cat", {3, 3, 0, 0});
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0], (TermOption{" cat ", {1, 1, 0, 0}}));  // stored untrimmed, first span kept
  EXPECT_EQ(options[1].text, "cat");

  for (int i = 0; options.size() < to::kMaxOptions; ++i)
    to::push_option(options, std::to_string(i), {});
  to::push_option(options, "one more", {});
  EXPECT_EQ(options.size(), to::kMaxOptions);
  EXPECT_NE(options.back().text, "one more");
}

TEST(PointerChar, FollowsTheReadingAxisAndClamps) {
  struct Case {
    const char* name;
    LineToken token;
    double coordinate;
    std::uint64_t expected;
  };
  LineToken vertical = word("縦書き文", 0, 10);
  vertical.vertical = true;
  vertical.y = 100;
  vertical.height = 40;
  const std::vector<Case> cases = {
      {"first character", word("abcd", 10, 40), 10, 0},
      {"middle", word("abcd", 10, 40), 31, 2},
      {"right edge is last", word("abcd", 10, 40), 50, 3},
      {"left of box", word("abcd", 10, 40), -100, 0},
      {"right of box", word("abcd", 10, 40), 1e9, 3},
      {"zero width", word("abcd", 10, 0), 30, 0},
      {"negative width", word("abcd", 10, -5), 30, 0},
      {"NaN coordinate", word("abcd", 10, 40), std::nan(""), 0},
      {"empty text", word("", 10, 40), 30, 0},
      {"code points, not bytes", word("日本語", 0, 30), 25, 2},
      {"vertical uses y", vertical, 125, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to::pointer_char(c.token, c.coordinate), c.expected);
  }
}

TEST(BuildOptions, RanksSpansAndAddsVariantsOnWordStarts) {
  struct Case {
    const char* name;
    std::vector<LineToken> tokens;
    std::size_t cursor;
    double coordinate;
    std::size_t max_len;
    std::vector<TermOption> expected;
  };
  const std::vector<Case> cases = {
      {"whole words first, then length, then distance to the cursor token",
       {word("ab", 0, 20, false), word("cd", 20, 20)},
       1,
       21,
       3,
       {{"cd", {1, 1, 0, 0}},
        {"cd+", {1, 1, 0, 0}},
        {"bcd", {0, 1, 1, 0}},
        {"abc", {0, 1, 0, 1}},
        {"abc+", {0, 1, 0, 1}},
        {"bc", {0, 1, 1, 1}},
        {"c", {1, 1, 0, 1}},
        {"c+", {1, 1, 0, 1}}}},
      {"equal length and distance keep generation order",
       {word("ab", 0, 20, false), word("cd", 20, 20), word("ef", 40, 20)},
       1,
       31,
       3,
       {{"cd", {1, 1, 0, 0}},
        {"cd+", {1, 1, 0, 0}},
        {"cde", {1, 2, 0, 1}},
        {"cde+", {1, 2, 0, 1}},
        {"bcd", {0, 1, 1, 0}},
        {"def", {1, 2, 1, 0}},
        {"de", {1, 2, 1, 1}},
        {"d", {1, 1, 1, 0}}}},
      {"run stops at an unjoined token and at a line change",
       {word("x", 0, 10), word("ab", 10, 20, false), word("c", 30, 10), word("z", 40, 10, true, 1)},
       1,
       10,
       8,
       {{"abc", {1, 2, 0, 0}},
        {"abc+", {1, 2, 0, 0}},
        {"ab", {1, 1, 0, 0}},
        {"ab+", {1, 1, 0, 0}},
        {"a", {1, 1, 0, 1}},
        {"a+", {1, 1, 0, 1}}}},
      {"empty cursor token at the end of the run gives nothing",
       {word("ab", 0, 20, false), word("", 20, 20)},
       1,
       25,
       16,
       {}},
  };
  const to::VariantsFn plus = [](std::string_view text) {
    return std::vector<std::string>{std::string(text) + "+", std::string(text)};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TermOption> options;
    to::build_options(options, c.tokens, c.cursor, c.coordinate, c.max_len, plus);
    EXPECT_EQ(options, c.expected);
  }
}

TEST(BuildOptions, LongRunIsBoundedAndCapped) {
  // 40 distinct characters in five joined words of eight.
  std::vector<LineToken> tokens;
  char32_t next = U'一';
  for (int w = 0; w < 5; ++w) {
    std::u32string chars;
    for (int i = 0; i < 8; ++i) chars.push_back(next++);
    std::string utf8;
    for (char32_t c : chars) {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    tokens.push_back(word(utf8, w * 80.0, 80, w > 0));
  }
  // Pointer on the fourth character of the third word: run offset 19. The 136 spans alone stay
  // below the cap; the forms of the spans that start on a word boundary take it past 200.
  const to::VariantsFn forms = [](std::string_view text) {
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) out.push_back(std::string(text) + "#" + std::to_string(i));
    return out;
  };
  std::vector<TermOption> options;
  to::build_options(options, tokens, 2, 160 + 35, 16, forms);
  ASSERT_EQ(options.size(), to::kMaxOptions);
  // The longest whole-word span nearest the start of the cursor word comes first.
  EXPECT_EQ(options[0].span, (TermSpan{2, 3, 0, 0}));
  EXPECT_EQ(options[11].span, (TermSpan{1, 2, 0, 0}));
  for (const auto& o : options) {
    const auto first = o.span.first_token * 8 + o.span.skip_start;
    const auto last = o.span.last_token * 8 + 7 - o.span.skip_end;
    EXPECT_LE(last - first + 1, 16u) << o.text;
    EXPECT_LE(first, 19u) << o.text;
    EXPECT_GE(last, 19u) << o.text;
  }

  std::vector<TermOption> nearly_full;
  for (int i = 0; i < 199; ++i) to::push_option(nearly_full, std::to_string(i), {});
  const to::VariantsFn more = [](std::string_view) {
    return std::vector<std::string>{"never added"};
  };
  to::build_options(nearly_full, tokens, 2, 195, 16, more);
  ASSERT_EQ(nearly_full.size(), to::kMaxOptions);
  EXPECT_EQ(nearly_full.back().span, (TermSpan{2, 3, 0, 0}));
}

TEST(BuildOptions, VerticalTokensUseY) {
  LineToken a = word("縦書", 0, 10, false);
  LineToken b = word("き", 0, 10);
  a.vertical = b.vertical = true;
  a.x = b.x = 100;  // read along x, the pointer would sit on the first character
  a.y = 0;
  a.height = 20;
  b.y = 20;
  b.height = 10;
  std::vector<TermOption> options;
  to::build_options(options, std::vector{a, b}, 0, 15, 16, kNoVariants);
  ASSERT_FALSE(options.empty());
  EXPECT_EQ(texts(options), (std::vector<std::string>{"縦書き", "縦書", "書き", "書"}));
}

TEST(BuildOptionsDeathTest, CursorTokenMustBeValid) {
  std::vector<TermOption> options;
  const std::vector<LineToken> tokens = {word("ab", 0, 20)};
  EXPECT_DEATH(to::build_options(options, tokens, 1, 0, 16, kNoVariants), "cursor token");
}

TEST(IsArticle, ListsPerTwoLetterCode) {
  struct Case {
    const char* language;
    const char* word;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"en", "The", true},  {"es", "EL", true},      {"de", "einem", true}, {"it", "gli", true},
      {"pt", "uma", true},  {"fr", "Les", true},     {"eng", "the", false}, {"ja", "the", false},
      {"en", "thé", false}, {"en", "the ", false},   {"", "a", false},      {"ru", "a", false},
      {"en", "", false},    {"zh-Hans", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.word);
    EXPECT_EQ(to::is_article(c.language, c.word), c.expected);
  }
}

TEST(ContinuesOnNextLine, NeedsHyphenNextLineAndLowerCaseStart) {
  auto pair = [](std::string next_text, double next_y, bool hyphen, std::uint64_t next_line) {
    LineToken t = word("exam", 0, 40, false, 0);
    t.y = 100;
    t.height = 10;
    t.ends_with_hyphen = hyphen;
    LineToken u = word(std::move(next_text), 0, 40, false, next_line);
    u.y = next_y;
    return std::vector<LineToken>{t, u};
  };
  struct Case {
    const char* name;
    std::vector<LineToken> tokens;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"continues", pair("ple", 112, true, 1), true},
      {"non-ASCII lower case", pair("éclair", 112, true, 1), true},
      {"upper case start", pair("Ple", 112, true, 1), false},
      {"digit start", pair("1st", 112, true, 1), false},
      {"empty next text", pair("", 112, true, 1), false},
      {"no hyphen", pair("ple", 112, false, 1), false},
      {"same line", pair("ple", 112, true, 0), false},
      {"not far enough down", pair("ple", 105, true, 1), false},
      {"too far down", pair("ple", 125, true, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = to::continues_on_next_line(c.tokens, 0);
    EXPECT_EQ(result.continues, c.expected);
    EXPECT_EQ(result.next, 1u);
  }
  const auto tokens = pair("ple", 112, true, 1);
  EXPECT_EQ(to::continues_on_next_line(tokens, 1).continues, false);
  EXPECT_EQ(to::continues_on_next_line(tokens, 1).next, 2u);
  EXPECT_EQ(to::continues_on_next_line(tokens, 7).next, 2u);
}

TEST(SplitElision, FirstApostropheAndListedPrefix) {
  const std::vector<std::string_view> italian = {"dell", "l", "d"};
  const std::vector<std::string_view> french = {"qu", "l"};
  struct Case {
    const char* word;
    const std::vector<std::string_view>* prefixes;
    std::optional<WordVariant> expected;
  };
  const std::vector<Case> cases = {
      {"l’amico", &italian, WordVariant{"amico", 2, 0}},
      {"dell'arte", &italian, WordVariant{"arte", 5, 0}},
      {"DELL’Arte", &italian, WordVariant{"Arte", 5, 0}},
      {"dell'", &italian, std::nullopt},
      {"xy'abc", &italian, std::nullopt},
      {"amico", &italian, std::nullopt},
      {"qu'aujourd'hui", &french, WordVariant{"aujourd'hui", 3, 0}},
      {"aujourd'hui", &french, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(to::split_elision(c.word, *c.prefixes), c.expected);
  }
}

TEST(CompoundCandidates, ArbeitszimmerFromFirstLetter) {
  const std::vector<WordVariant> expected = {
      {"Arbeitszimme", 0, 1}, {"Arbeitszimm", 0, 2}, {"Arbeitszim", 0, 3}, {"Arbeitszi", 0, 4},
      {"Arbeitsz", 0, 5},     {"Arbeits", 0, 6},     {"Arbeit", 0, 6},     {"Arbeit", 0, 7},
      {"Arbei", 0, 8},        {"Arbe", 0, 9},
  };
  EXPECT_EQ(to::compound_candidates("Arbeitszimmer", 0), expected);
}

TEST(CompoundCandidates, PartsHoldThePointerAndKeepTheirSourceRange) {
  const auto parts = to::compound_candidates("HAUSTÜREN", 6);  // pointer on R
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.front(), (WordVariant{"Haustüre", 0, 1}));
  EXPECT_EQ(parts[1], (WordVariant{"Austüren", 1, 0}));
  for (const auto& p : parts) {
    SCOPED_TRACE(p.text);
    EXPECT_LE(p.skip_start, 6u);
    EXPECT_LE(p.skip_end, 2u);
    const auto length = 9 - p.skip_start - p.skip_end;
    EXPECT_TRUE(length >= 4 || (length == 3 && p.skip_end == 0));  // 3 letters only at the end
  }
  EXPECT_EQ(parts.back(), (WordVariant{"Ren", 6, 0}));
}

TEST(CompoundCandidates, LinkingElementsKeepThePartsRange) {
  const auto parts = to::compound_candidates("Straßenbahn", 0);
  const std::vector<WordVariant> expected = {
      {"Straßen", 0, 4}, {"Straße", 0, 4}, {"Straß", 0, 4}, {"Straße", 0, 5}};
  const auto at = std::search(parts.begin(), parts.end(), expected.begin(), expected.end());
  EXPECT_NE(at, parts.end());
}

TEST(CompoundCandidates, RefusesShortOrNonLetterWordsAndOutsidePointer) {
  for (auto [word, cursor] :
       std::vector<std::pair<const char*, std::uint64_t>>{{"Garten", 0},
                                                          {"Garten1x", 0},
                                                          {"Haus-tür", 0},
                                                          {"Arbeitszimmer", 13},
                                                          {"Arbeitszimmer", UINT64_MAX},
                                                          {"", 0}}) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(to::compound_candidates(word, cursor).empty());
  }
}

TEST(CompoundCandidates, LongWordStopsNearTheCap) {
  const std::string word(60, 'a');
  const auto parts = to::compound_candidates(word, 30);
  EXPECT_GE(parts.size(), 200u);
  EXPECT_LE(parts.size(), 204u);
}

TEST(SpanText, LowerCasesThenUpperCasesTheFirstCharacter) {
  const std::vector<std::pair<std::u32string, std::string>> cases = {
      {U"", ""},           {U"STRASSE", "Strasse"}, {U"straße", "Straße"}, {U"ßtadt", "SStadt"},
      {U"ÉCOLE", "École"}, {U"ǆungla", "Ǆungla"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(to::span_text(input), expected);
  }
}

}  // namespace
