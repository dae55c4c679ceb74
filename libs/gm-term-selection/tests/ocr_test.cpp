#include "gm-term-selection/ocr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using gm_term_selection::LineToken;
using gm_term_selection::TermSpan;
using gm_term_selection::ocr::Rect;
using gm_term_selection::ocr::selection_rect;
using gm_term_selection::ocr::word_span;

LineToken box(std::string text, double x, double y, double width, double height,
              std::uint64_t line = 0) {
  LineToken t;
  t.text = std::move(text);
  t.x = x;
  t.y = y;
  t.width = width;
  t.height = height;
  t.line = line;
  return t;
}

TEST(WordSpan, CutsByCharactersAndClampsToTheEnd) {
  struct Case {
    std::string text;
    std::uint64_t start;
    std::uint64_t end;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abcde", 2, 9, "cde"},       {"abcde", 7, 9, ""}, {"abcde", 0, 0, ""}, {"abcde", 1, 3, "bc"},
      {"日本語です", 1, 3, "本語"}, {"", 0, 4, ""},      {"añb", 1, 2, "ñ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.start) + ".." + std::to_string(c.end));
    const auto slice = word_span(c.text, c.start, c.end);
    EXPECT_EQ(slice, c.expected);
    // A slice of the same string, not a copy.
    EXPECT_GE(slice.data(), c.text.data());
    EXPECT_LE(slice.data() + slice.size(), c.text.data() + c.text.size());
  }
  const std::string text = "abcde";
  EXPECT_EQ(word_span(text, 7, 9).data(), text.data() + text.size());
}

TEST(WordSpanDeathTest, StartAfterEndIsRefused) {
  EXPECT_DEATH(word_span("abc", 2, 1), "start is greater than end");
}

TEST(SelectionRect, Examples) {
  LineToken vertical = box("縦書きの文", 50, 0, 20, 100);
  vertical.vertical = true;
  struct Case {
    const char* name;
    std::vector<LineToken> tokens;
    TermSpan span;
    std::size_t line_token;
    std::optional<Rect> expected;
  };
  const std::vector<Case> cases = {
      {"part of one horizontal token",
       {box("abcdefghij", 10, 5, 100, 12)},
       {0, 0, 2, 3},
       0,
       Rect{30, 5, 50, 12}},
      {"whole tokens give the union of their boxes",
       {box("ice", 0, 10, 30, 12), box("cream", 40, 8, 50, 16)},
       {0, 1, 0, 0},
       1,
       Rect{0, 8, 90, 16}},
      {"tokens outside the span do not count",
       {box("the", 0, 0, 30, 10), box("cat", 40, 0, 30, 10), box("sat", 80, 0, 30, 10)},
       {1, 1, 0, 0},
       0,
       Rect{40, 0, 30, 10}},
      {"partial first and last tokens",
       {box("abcd", 0, 0, 40, 10), box("efgh", 50, 0, 40, 10)},
       {0, 1, 3, 2},
       0,
       Rect{30, 0, 40, 10}},
      {"skip_start past the first token selects nothing",
       {box("abc", 0, 0, 30, 10)},
       {0, 0, 5, 0},
       0,
       std::nullopt},
      {"skip_end past the last token's length",
       {box("abc", 0, 0, 30, 10)},
       {0, 0, 1, 9},
       0,
       std::nullopt},
      {"only the asked line",
       {box("exam", 0, 0, 40, 10, 0), box("ple", 0, 14, 30, 10, 1)},
       {0, 1, 0, 0},
       0,
       Rect{0, 0, 40, 10}},
      {"the other line when asked",
       {box("exam", 0, 0, 40, 10, 0), box("ple", 0, 14, 30, 10, 1)},
       {0, 1, 0, 0},
       1,
       Rect{0, 14, 30, 10}},
      {"empty token never contributes",
       {box("", 0, 0, 400, 400), box("ab", 10, 10, 20, 10)},
       {0, 1, 0, 0},
       1,
       Rect{10, 10, 20, 10}},
      {"vertical token divides its height", {vertical}, {0, 0, 1, 2}, 0, Rect{50, 20, 20, 40}},
      {"line token out of range", {box("abc", 0, 0, 30, 10)}, {0, 0, 0, 0}, 1, std::nullopt},
      {"first token after last token",
       {box("abc", 0, 0, 30, 10), box("d", 40, 0, 10, 10)},
       {1, 0, 0, 0},
       0,
       std::nullopt},
      {"a coordinate that is not a number leaves the bound",
       {box("ab", 0, 0, 20, 10), box("cd", std::nan(""), 0, 20, 12)},
       {0, 1, 0, 0},
       0,
       Rect{0, 0, 20, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selection_rect(c.tokens, c.span, c.line_token), c.expected);
  }
}

}  // namespace
