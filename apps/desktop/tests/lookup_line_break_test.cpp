// Where the other half of a word broken across lines lies when the crop cuts its line, which
// detected box of the strip holds the line's end, and which recognised word is the half.

#include "lookup/line_break.hpp"

#include <gm-ocr/text.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using glimmary::lookup::line_break::Area;
using glimmary::lookup::line_break::half_of;
using glimmary::lookup::line_break::line_end_box;
using glimmary::lookup::line_break::plan;
using glimmary::lookup::line_break::Side;
using glimmary::lookup::line_break::Strip;
using gm_ocr::detect::DetectedBox;
using gm_ocr::recognize::RecognizedLine;

constexpr float kCharWidth = 10;
constexpr float kHeight = 20;

// A recognised line of ASCII text from x on, 10 px a character, 20 px tall, its box the text's.
RecognizedLine line_at(const std::string& text, float x, float y) {
  RecognizedLine line;
  line.text = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    line.chars.push_back({static_cast<char32_t>(text[i]), 0.9f,
                          x + static_cast<float>(i) * kCharWidth, y, kCharWidth, kHeight});
  }
  const float right = x + static_cast<float>(text.size()) * kCharWidth;
  line.quad = DetectedBox::from_edges(x, y, right, y + kHeight, 1).corners;
  return line;
}

struct Screen {
  std::vector<RecognizedLine> lines;
  std::vector<gm_screen_text::ObservedWord> words;
  explicit Screen(std::vector<RecognizedLine> recognised) : lines(std::move(recognised)) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(gm_ocr::text::observed_words(lines[i], i, 480, 270, words));
    }
  }
  std::size_t word(const std::string& text) const {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i].text == text) return i;
    }
    ADD_FAILURE() << "no word " << text;
    return 0;
  }
};

constexpr Area kCrop{500, 300, 480, 270};

TEST(LineBreakPlan, StripBesideTheCropWhereTheOtherHalfLies) {
  struct Case {
    std::string name;
    std::vector<RecognizedLine> lines;
    std::string pointer;
    Area crop;
    bool next_cut, previous_cut;
    std::optional<Strip> strip;
  };
  const std::vector<Case> cases{
      {"line end, next line cut at the left",
       {line_at("changes to the ar-", 0, 100), line_at("guments given", 0, 125)},
       "ar",
       kCrop,
       true,
       false,
       // Into the crop a line height past the end of the next line's first word there, from as
       // far left as the detector takes; the next line's rows with a line height above and
       // below.
       Strip{Side::Next, {0, 405, 590, 60}}},
      {"line end far right on the monitor",
       {line_at("changes to the ar-", 0, 100), line_at("guments given", 0, 125)},
       "ar",
       {1500, 300, 480, 270},
       true,
       false,
       Strip{Side::Next, {630, 405, 960, 60}}},
      {"next line starts in the crop",
       {line_at("changes to the ar-", 0, 100), line_at("guments given", 30, 125)},
       "ar",
       kCrop,
       false,
       false,
       std::nullopt},
      {"hyphen at the crop's right edge",
       {line_at("changes to the long ar-", 250, 100), line_at("guments given", 0, 125)},
       "ar",
       kCrop,
       false,
       false,
       std::nullopt},
      {"the monitor's left edge cuts the line",
       {line_at("changes to the ar-", 0, 100), line_at("guments given", 0, 125)},
       "ar",
       {0, 300, 480, 270},
       true,
       false,
       std::nullopt},
      {"line start, previous line cut at the right",
       {line_at("so that we will not take any part of the copy", 30, 100),
        line_at("right and", 30, 125)},
       "right",
       kCrop,
       false,
       true,
       Strip{Side::Previous, {940, 380, 960, 60}}},
      {"previous line ends in the crop",
       {line_at("the copy-", 30, 100), line_at("right and", 30, 125)},
       "right",
       kCrop,
       false,
       false,
       std::nullopt},
      {"line start in upper case",
       {line_at("so that we will not take any part of the copy", 30, 100),
        line_at("Right and", 30, 125)},
       "Right",
       kCrop,
       false,
       false,
       std::nullopt},
      {"not the line's first word",
       {line_at("so that we will not take any part of the copy", 30, 100),
        line_at("and right now", 30, 125)},
       "right",
       kCrop,
       false,
       false,
       std::nullopt},
      {"the monitor's right edge cuts the line",
       {line_at("so that we will not take any part of the copy", 30, 100),
        line_at("right and", 30, 125)},
       "right",
       {1440, 300, 480, 270},
       false,
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Screen screen(c.lines);
    const auto result =
        plan(screen.words, screen.word(c.pointer), screen.lines, c.crop, 1920, 1080);
    EXPECT_EQ(result.marks.next_line_cut, c.next_cut);
    EXPECT_EQ(result.marks.previous_line_cut, c.previous_cut);
    EXPECT_EQ(result.strip, c.strip);
  }
}

// The recogniser often drops a line's last hyphen: a line's last word is read again alone before
// its next line is looked for; a short next line beside the crop is one line pitch further on.
TEST(LineBreakPlan, ALineEndWithoutAHyphenIsReadAgainAndAShortNextLineIsInferred) {
  const Screen screen(
      {line_at("so that we will not take any", 0, 75), line_at("changes to the ar", 0, 100)});
  const auto result = plan(screen.words, screen.word("ar"), screen.lines, kCrop, 1920, 1080);
  ASSERT_TRUE(result.strip);
  EXPECT_EQ(result.strip->area, (Area{0, 405, 501, 60}));  // 25 px below, at the crop's edge
  EXPECT_FALSE(result.strip->line_in_crop);
  EXPECT_FALSE(result.marks.next_line_cut);
  ASSERT_TRUE(result.recheck);
  EXPECT_EQ(result.recheck->left(), 150);
  EXPECT_EQ(result.recheck->right(), 190);
}

DetectedBox box(float left, float right, float top = 4, float bottom = 24) {
  return DetectedBox::from_edges(left, top, right, bottom, 0.9f);
}

// The end is read with a line height of room beyond it, inside the strip.
TEST(LineBreakPlan, TheLineEndIsTheFarEndOfTheBoxesThatRunIntoTheCrop) {
  const Strip next{Side::Next, {200, 400, 540, 28}};
  const Strip previous{Side::Previous, {1000, 400, 600, 28}};
  struct Case {
    std::string name;
    Strip strip;
    std::vector<DetectedBox> boxes;
    std::optional<DetectedBox> end;
  };
  const std::vector<Case> cases{
      {"two boxes of one line", next, {box(300, 540), box(100, 290)}, box(80, 290)},
      {"a long line start: only its first words", next, {box(10, 540)}, box(0, 330)},
      {"a far box is another text", next, {box(300, 540), box(0, 200)}, box(280, 540)},
      {"the line runs on past the strip", next, {box(0, 540)}, std::nullopt},
      {"nothing meets the crop side", next, {box(100, 400)}, std::nullopt},
      {"a sliver of the line above is not the line", next, {box(0, 540, 0, 6)}, std::nullopt},
      {"line end of the line above", previous, {box(0, 200), box(210, 420)}, box(210, 440)},
      {"the line ends past the strip", previous, {box(0, 600)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto end = line_end_box(c.boxes, c.strip, 1920);
    ASSERT_EQ(end.has_value(), c.end.has_value());
    if (end) {
      EXPECT_EQ(end->corners, c.end->corners);
    }
  }
  // At the monitor's edge the line cannot run on: its box there is its end.
  const auto at_edge =
      line_end_box(std::vector{box(0, 540)}, Strip{Side::Next, {0, 400, 540, 28}}, 1920);
  ASSERT_TRUE(at_edge);
  EXPECT_EQ(at_edge->corners, box(0, 320).corners);
}

TEST(LineBreakPlan, TheHalfIsTheLowerCaseStartOrTheHyphenatedEnd) {
  EXPECT_EQ(half_of(line_at("guments given", 0, 4), Side::Next, 540, 28), "guments");
  EXPECT_EQ(half_of(line_at("(ences) and", 0, 4), Side::Next, 540, 28), "ences");
  EXPECT_EQ(half_of(line_at("Guments given", 0, 4), Side::Next, 540, 28), std::nullopt);
  EXPECT_EQ(half_of(line_at("take the copy-", 0, 4), Side::Previous, 540, 28), "copy");
  EXPECT_EQ(half_of(line_at("take the copy", 0, 4), Side::Previous, 540, 28), std::nullopt);
  EXPECT_EQ(half_of(line_at("", 0, 4), Side::Next, 540, 28), std::nullopt);
}

}  // namespace
