#include <gm-ocr-layout/layout.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using gm_ocr_layout::TermWordSpan;
using gm_ocr_layout::TextLayout;
using gm_screen_text::ObservedWord;
using gm_screen_text::ScreenTextObservation;

struct W {
  std::string text;
  double x, y, width, height;
  bool vertical = false;
  bool joined = false;
};

std::vector<ObservedWord> words_of(const std::vector<W>& spec) {
  std::vector<ObservedWord> out;
  for (const auto& w : spec) {
    auto line = std::make_shared<const std::string>(w.text);
    auto span = ScreenTextObservation::check_range(line, 0, line->size());
    EXPECT_TRUE(span) << w.text;
    out.push_back(ObservedWord{.text = w.text,
                               .confidence = std::nullopt,
                               .source = *span,
                               .bounds = {w.x, w.y, w.width, w.height},
                               .vertical = w.vertical,
                               .joined = w.joined});
  }
  return out;
}

// One word per line, each 20 px tall, with `gap` px between lines: "l0", "l1", ...
std::vector<W> stacked(std::size_t count, double gap = 0) {
  std::vector<W> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"l" + std::to_string(i), 0, static_cast<double>(i) * (20 + gap), 20, 20});
  }
  return out;
}

struct Case {
  std::string name;
  std::vector<W> words;
  TermWordSpan term;
  std::optional<std::string> expected;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto words = words_of(c.words);
    EXPECT_EQ(TextLayout::build(words, c.term), c.expected);
  }
}

TEST(TextLayout, SpacingWithinLines) {
  const std::string far(160, ' ');
  run({
      {"no such word", {{"hello", 0, 0, 50, 20}}, {1, 1, 0, 0}, std::nullopt},
      {"no visible text", {{"  ", 0, 0, 20, 20}}, {0, 0, 0, 0}, std::nullopt},
      {"part of one word", {{"unbelievable", 0, 0, 120, 20}}, {0, 0, 2, 4}, "un[[believ]]able"},
      {"trim larger than the word", {{"abc", 0, 0, 30, 20}}, {0, 0, 1, 9}, "abc"},
      {"one space",
       {{"hello", 0, 0, 50, 20}, {"world", 60, 0, 50, 20}},
       {1, 1, 0, 0},
       "hello [[world]]"},
      {"five spaces",
       {{"hello", 0, 0, 50, 20}, {"world", 100, 0, 50, 20}},
       {1, 1, 0, 0},
       "hello     [[world]]"},
      {"baseline jitter stays on the line",
       {{"hello", 0, 0, 50, 20}, {"world", 100, 6, 50, 20}},
       {0, 0, 0, 0},
       "[[hello]]     world"},
      {"term over two words of a line",
       {{"New", 0, 0, 30, 20}, {"York", 40, 0, 40, 20}, {"City", 90, 0, 40, 20}},
       {0, 1, 0, 0},
       "[[New York]] City"},
      {"joined run after the indentation",
       {{"left", 0, 0, 40, 20},
        {"a", 40, 20, 10, 20},
        {"b", 50, 20, 10, 20, false, true},
        {"c", 60, 20, 10, 20, false, true}},
       {2, 2, 0, 0},
       "left\n    a[[b]]c"},
      {"text wider than its gap gets one space",
       {{"wideword", 0, 0, 40, 20}, {"x", 45, 0, 10, 20}},
       {1, 1, 0, 0},
       "wideword [[x]]"},
      {"at the left edge mid-line",
       {{"ab", 0, 0, 20, 20}, {"cd", 0, 0, 20, 20}},
       {0, 0, 0, 0},
       "[[ab]] cd"},
      {"under half a character from the edge",
       {{"abcd", 0, 0, 40, 20}, {"efgh", 4, 20, 40, 20}},
       {1, 1, 0, 0},
       "abcd\n[[efgh]]"},
      {"indentation capped at 160",
       {{"a", 0, 0, 10, 20}, {"b", 2000, 20, 10, 20}},
       {1, 1, 0, 0},
       "a\n" + far + "[[b]]"},
      {"mid-line target capped at 160",
       {{"a", 0, 0, 10, 20}, {"b", 3000, 0, 10, 20}},
       {0, 0, 0, 0},
       "[[a]]" + std::string(159, ' ') + "b"},
      {"median of two samples is the upper",
       {{"ab", 0, 0, 16, 20}, {"cd", 48, 20, 24, 20}},
       {0, 0, 0, 0},
       "[[ab]]\n    cd"},
      {"white space term marks nothing",
       {{"ab cd", 0, 0, 50, 20}, {"next", 0, 20, 40, 20}},
       {0, 0, 2, 2},
       "abcd\nnext"},
  });
}

TEST(TextLayout, LinesAndWindow) {
  const auto with_gap = [](double gap) {
    return std::vector<W>{{"top", 0, 0, 30, 20}, {"low", 0, 20 + gap, 30, 20}};
  };
  run({
      {"no gap", with_gap(0), {0, 0, 0, 0}, "[[top]]\nlow"},
      {"gap under half a line", with_gap(9), {0, 0, 0, 0}, "[[top]]\nlow"},
      {"gap of half a line rounds up", with_gap(10), {0, 0, 0, 0}, "[[top]]\n\nlow"},
      {"gap of two lines", with_gap(40), {0, 0, 0, 0}, "[[top]]\n\n\nlow"},
      {"gap of ten lines", with_gap(200), {0, 0, 0, 0}, "[[top]]\n\n\n\nlow"},
      {"middle of five lines", stacked(5), {2, 2, 0, 0}, "l1\n[[l2]]\nl3"},
      {"first line", stacked(5), {0, 0, 0, 0}, "[[l0]]\nl1"},
      {"last line", stacked(5), {4, 4, 0, 0}, "l3\n[[l4]]"},
      {"term over two lines", stacked(5), {2, 3, 0, 0}, "l1\n[[l2]]\n[[l3]]"},
      {"no marked item shows every line",
       {{"l0", 0, 0, 20, 20}, {"l1", 0, 20, 20, 20}, {"  ", 0, 40, 20, 20}, {"l3", 0, 60, 20, 20}},
       {2, 2, 0, 0},
       "l0\nl1\n\nl3"},
      // Lines are read top to bottom whatever the word order.
      {"reading order",
       {{"second", 0, 20, 60, 20}, {"first", 0, 0, 50, 20}},
       {0, 0, 0, 0},
       "first\n[[second]]"},
  });
}

TEST(TextLayout, VerticalColumns) {
  run({
      {"right to left, top to bottom",
       {{"horizontal", 0, 0, 100, 20},
        {"左右", 80, 0, 20, 40, true},
        {"上下", 100, 0, 20, 40, true},
        {"中", 60, 20, 20, 20, true}},
       {1, 1, 0, 0},
       "上下\n[[左右]]\n 中"},
      {"part of a column", {{"上中下", 100, 0, 20, 60, true}}, {0, 0, 1, 1}, "上[[中]]下"},
      {"horizontal term leaves the columns out",
       {{"左右", 80, 0, 20, 40, true}, {"word", 0, 100, 40, 20}},
       {1, 1, 0, 0},
       "[[word]]"},
  });
}

}  // namespace
