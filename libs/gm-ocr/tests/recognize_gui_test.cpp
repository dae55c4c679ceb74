// Detection and line recognition with the real runtime and PP-OCRv4 models (staged by
// tools/setup) on screenshots of real text that Qt draws here: several fonts, 11 to 20 px,
// light and dark themes, a menu row over a wrapped paragraph.

#include <fmt/format.h>
#include <gm-log/log.hpp>
#include <gm-ocr/engine.hpp>
#include <gm-ocr/text.hpp>

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <set>

#include "screen_render.hpp"
#include "staged_engine.hpp"

namespace {

namespace fs = std::filesystem;
using gm_ocr::Image;
using gm_ocr::PixelFormat;
using gm_ocr::detect::DetectedBox;
using gm_ocr::engine::OcrEngine;

using Environment = gm_ocr::testing::StagedEngineEnvironment;
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment("gm_ocr_recognize_gui_test", true));

std::expected<gm_ocr::detect::Detection, gm_ocr::OcrError> detect(const Image& image) {
  auto session = Environment::engine().lock_detection();
  return OcrEngine::detect(*session, image);
}

TEST(RecognizeScreens, EnglishCharacterErrorRateIsUnderTwoPercent) {
  const std::vector<std::string> fonts{"Noto Sans", "DejaVu Sans", "Noto Serif", "DejaVu Serif",
                                       "DejaVu Sans Mono"};
  const std::vector<int> sizes{11, 13, 15, 17, 20};
  std::size_t errors = 0, total = 0;
  int screen = 0;
  for (const auto& font : fonts) {
    for (int size : sizes) {
      for (bool dark : {false, true}) {
        const std::string name = fmt::format("{} {}px {}", font, size, dark ? "dark" : "light");
        SCOPED_TRACE(name);
        auto rendered = gm_ocr::testing::render_screen(
            {.family = font, .pixel_size = size, .dark = dark, .corpus_offset = 9 * screen++});
        auto found = detect(rendered.image);
        ASSERT_TRUE(found) << found.error().display();
        std::string expected, recognized;
        for (const auto& line : rendered.lines) expected += line;
        for (const DetectedBox& box : found->boxes) {
          auto line = Environment::engine().recognize_line(rendered.image, box);
          ASSERT_TRUE(line) << line.error().display();
          recognized += line->text;
          // Every character lies on its line, left to right.
          float previous = -1;
          for (const auto& ch : line->chars) {
            EXPECT_GE(ch.x, previous);
            EXPECT_GE(ch.x, box.left() - 1);
            EXPECT_LE(ch.x + ch.width, box.right() + 1);
            previous = ch.x;
          }
        }
        const auto want = gm_ocr::testing::without_spaces(expected);
        const std::size_t distance =
            gm_ocr::testing::edit_distance(want, gm_ocr::testing::without_spaces(recognized));
        errors += distance;
        total += want.size();
        if (distance * 20 > want.size()) {
          std::cout << name << ": " << distance << " errors in " << want.size() << "\n  want "
                    << expected << "\n  got  " << recognized << "\n";
        }
      }
    }
  }
  const double rate = static_cast<double>(errors) / static_cast<double>(total);
  std::cout << fmt::format(
      "English character error rate: {:.3f}% ({} of {} characters, {} screens)\n", rate * 100.0,
      errors, total, screen);
  ::testing::Test::RecordProperty("english_cer_percent", fmt::format("{:.3f}", rate * 100.0));
  EXPECT_LT(rate, 0.02);
}

// Words split on spaces, as term selection sees them.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + ' ') {
    if (c != ' ') {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  return words;
}

// Screens cut at several columns, so that lines start inside a word as they do when the
// capture is taken around the pointer. A word counts as read when the recognised text holds
// it as a word of its own: a lost space (two words run together) or a false one (a word cut
// in two) loses it.
TEST(RecognizeScreens, EnglishWordsKeepTheirSpaces) {
  const std::vector<std::string> fonts{"Noto Sans", "DejaVu Sans", "Noto Serif", "DejaVu Serif",
                                       "DejaVu Sans Mono"};
  const std::vector<int> sizes{11, 13, 15, 17, 20};
  const std::vector<std::uint32_t> cuts{0, 17, 40, 73};
  std::size_t words = 0, read = 0, char_errors = 0, chars = 0;
  int screen = 0;
  for (const auto& font : fonts) {
    for (int size : sizes) {
      for (std::uint32_t cut : cuts) {
        const bool dark = screen % 3 == 2;
        const std::string name = fmt::format("{} {}px cut {}", font, size, cut);
        SCOPED_TRACE(name);
        const auto rendered = gm_ocr::testing::render_screen(
            {.family = font, .pixel_size = size, .dark = dark, .corpus_offset = 7 * screen++});
        const Image image =
            rendered.image.crop(cut, 0, rendered.image.width - cut, rendered.image.height);
        auto found = detect(image);
        ASSERT_TRUE(found) << found.error().display();
        std::string recognized;
        for (const DetectedBox& box : found->boxes) {
          auto line = Environment::engine().recognize_line(image, box);
          ASSERT_TRUE(line) << line.error().display();
          recognized += recognized.empty() ? "" : " ";
          recognized += line->text;
        }
        std::multiset<std::string> got;
        for (auto& word : split_words(recognized)) got.insert(std::move(word));
        std::string expected;
        std::size_t screen_words = 0, screen_read = 0;
        for (std::size_t l = 0; l < rendered.lines.size(); ++l) {
          const auto line_words = split_words(rendered.lines[l]);
          for (std::size_t w = 0; w < line_words.size(); ++w) {
            const auto [left, right] = rendered.word_columns[l][w];
            if (left < static_cast<int>(cut)) continue;  // cut off or partly hidden
            expected += expected.empty() ? "" : " ";
            expected += line_words[w];
            ++screen_words;
            if (auto it = got.find(line_words[w]); it != got.end()) {
              ++screen_read;
              got.erase(it);
            }
          }
        }
        words += screen_words;
        read += screen_read;
        if (cut == 0) {
          const auto want = QString::fromStdString(expected).toStdU32String();
          char_errors += gm_ocr::testing::edit_distance(
              want, QString::fromStdString(recognized).toStdU32String());
          chars += want.size();
        }
        if (screen_read * 10 < screen_words * 9) {
          std::cout << name << ": " << screen_read << " of " << screen_words << " words\n  want "
                    << expected << "\n  got  " << recognized << "\n";
        }
      }
    }
  }
  const double accuracy = static_cast<double>(read) / static_cast<double>(words);
  const double cer = static_cast<double>(char_errors) / static_cast<double>(chars);
  std::cout << fmt::format(
      "English word accuracy: {:.2f}% ({} of {} words, {} screens); character error rate with "
      "spaces: {:.3f}%\n",
      accuracy * 100.0, read, words, screen, cer * 100.0);
  ::testing::Test::RecordProperty("english_word_accuracy_percent",
                                  fmt::format("{:.2f}", accuracy * 100.0));
  ::testing::Test::RecordProperty("english_cer_with_spaces_percent",
                                  fmt::format("{:.3f}", cer * 100.0));
  EXPECT_GT(accuracy, 0.95);
  EXPECT_LT(cer, 0.01);
}

// The words of single lines as term selection gets them, with the line cut at the crop's left
// edge as a capture around the pointer cuts it: every word that is fully visible comes out as
// a word of its own, placed over the pixels where it was drawn.
TEST(RecognizeScreens, WordsOfCutLines) {
  struct Case {
    std::string font;
    int size;
    std::uint32_t cut;
    std::string text;
  };
  const std::string lanterns = "Bright lanterns glow near the harbor";
  const std::string menu = "Open the file menu and choose Save as";
  const std::vector<Case> cases{
      {"DejaVu Sans", 15, 0, lanterns},   {"DejaVu Sans", 15, 22, lanterns},
      {"DejaVu Sans", 15, 40, lanterns},  {"DejaVu Sans", 15, 60, lanterns},
      {"Noto Sans", 11, 30, lanterns},    {"Noto Sans", 17, 45, lanterns},
      {"Noto Serif", 13, 35, menu},       {"DejaVu Serif", 20, 50, menu},
      {"DejaVu Sans Mono", 14, 25, menu}, {"Noto Sans", 20, 0, menu},
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("{} {}px cut {}: {}", c.font, c.size, c.cut, c.text);
    SCOPED_TRACE(name);
    const auto rendered = gm_ocr::testing::render_screen({.family = c.font,
                                                          .pixel_size = c.size,
                                                          .height = 3 * c.size + 20,
                                                          .max_lines = 2,
                                                          .paragraph = c.text});
    ASSERT_EQ(rendered.lines.size(), 2u);
    const Image image =
        rendered.image.crop(c.cut, 0, rendered.image.width - c.cut, rendered.image.height);
    auto found = detect(image);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_FALSE(found->boxes.empty());
    // The paragraph's line is the last one in reading order, under the menu row.
    auto line = Environment::engine().recognize_line(image, found->boxes.back());
    ASSERT_TRUE(line) << line.error().display();
    std::vector<gm_screen_text::ObservedWord> words;
    auto made = gm_ocr::text::observed_words(*line, 0, image.width, image.height, words);
    ASSERT_TRUE(made) << made.error().display();

    std::vector<std::string> want;
    std::vector<std::pair<int, int>> columns;
    const auto line_words = split_words(rendered.lines[1]);
    for (std::size_t w = 0; w < line_words.size(); ++w) {
      const auto [left, right] = rendered.word_columns[1][w];
      if (left < static_cast<int>(c.cut)) continue;
      want.push_back(line_words[w]);
      columns.emplace_back(left - static_cast<int>(c.cut), right - static_cast<int>(c.cut));
    }
    if (words.size() < want.size()) {
      ADD_FAILURE() << "too few words in " << line->text;
      continue;
    }
    const std::size_t first = words.size() - want.size();  // a cut word may lead the line
    for (std::size_t w = 0; w < want.size(); ++w) {
      const auto& word = words[first + w];
      EXPECT_EQ(word.text, want[w]) << line->text;
      EXPECT_NEAR(word.bounds.x, columns[w].first, 0.7 * c.size) << word.text;
      EXPECT_NEAR(word.bounds.x + word.bounds.width, columns[w].second, 0.7 * c.size) << word.text;
    }
  }
}

// The word whose box holds the point, read as the lookup task reads it: detection over the
// whole crop, recognition of the lines through the point.
std::string word_at(const Image& image, double x, double y, std::string& seen) {
  auto found = detect(image);
  EXPECT_TRUE(found) << found.error().display();
  if (!found) return {};
  std::vector<gm_screen_text::ObservedWord> words;
  for (std::size_t i = 0; i < found->boxes.size(); ++i) {
    const DetectedBox& box = found->boxes[i];
    seen += fmt::format(" [{:.0f},{:.0f} {:.0f}x{:.0f}]", box.left(), box.top(),
                        box.right() - box.left(), box.bottom() - box.top());
    if (x < box.left() || x > box.right() || y < box.top() || y > box.bottom()) continue;
    auto line = Environment::engine().recognize_line(image, box);
    EXPECT_TRUE(line) << line.error().display();
    if (!line) continue;
    seen += " " + line->text;
    EXPECT_TRUE(gm_ocr::text::observed_words(*line, i, image.width, image.height, words));
  }
  for (const auto& word : words) {
    const auto& b = word.bounds;
    if (x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height) return word.text;
  }
  return {};
}

// The capture round the pointer cuts the lines at its edges wherever the pointer happens to
// be: whatever is left of a cut letter or a cut line must not cost the word under the pointer.
// The crop's left edge steps a pixel at a time across the last letter of the word before it;
// its top edge steps 2 px at a time across the line above, its bottom edge across the line
// below.
TEST(RecognizeScreens, TheWordUnderThePointerSurvivesEveryCutAtTheCropsEdges) {
  struct Style {
    std::string font;
    int size;
    bool dark;
  };
  // DejaVu Sans Mono 20 and DejaVu Serif 22 on dark lose the whole line when a cut letter's
  // remains outrank it.
  const std::vector<Style> styles{{"DejaVu Sans", 13, false},
                                  {"DejaVu Sans Mono", 20, true},
                                  {"DejaVu Serif", 22, true},
                                  {"Noto Serif", 17, false}};
  const std::string paragraph =
      "Bright lanterns glow near the harbor while quiet boats drift home under the evening "
      "clouds and gulls circle over the old stone pier";
  for (const auto& style : styles) {
    QFont font(QString::fromStdString(style.font));
    font.setPixelSize(style.size);
    font.setHintingPreference(QFont::PreferFullHinting);
    const QFontMetrics metrics(font);
    const std::string look =
        fmt::format("{} {}px {}", style.font, style.size, style.dark ? "dark" : "light");

    // Left edge: one long line, the pointer on "glow", the edge across the "s" of "lanterns".
    {
      const auto rendered = gm_ocr::testing::render_screen({.family = style.font,
                                                            .pixel_size = style.size,
                                                            .dark = style.dark,
                                                            .width = 700,
                                                            .height = 6 * style.size,
                                                            .max_lines = 2,
                                                            .paragraph = paragraph});
      ASSERT_EQ(rendered.lines.size(), 2u) << look;
      const auto [top, bottom] = rendered.line_rows[1];
      const auto [word_left, word_right] = rendered.word_columns[1][2];
      const int letter_right = rendered.word_columns[1][1].second;
      const int letter_left = letter_right - metrics.horizontalAdvance('s');
      const int crop_top = std::max(0, top - style.size);
      for (int x = letter_left; x <= letter_right; ++x) {
        SCOPED_TRACE(fmt::format("{}, left edge at {}", look, x));
        const Image image =
            rendered.image.crop(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(crop_top),
                                300, static_cast<std::uint32_t>(bottom - top + 2 * style.size));
        std::string seen;
        EXPECT_EQ(word_at(image, (word_left + word_right) / 2.0 - x,
                          (top + bottom) / 2.0 - crop_top, seen),
                  "glow")
            << seen;
      }
    }

    // Top and bottom edges: three lines, the pointer on the second word of the middle one.
    const auto rendered = gm_ocr::testing::render_screen({.family = style.font,
                                                          .pixel_size = style.size,
                                                          .dark = style.dark,
                                                          .width = 24 * style.size,
                                                          .height = 12 * style.size,
                                                          .max_lines = 4,
                                                          .paragraph = paragraph});
    ASSERT_EQ(rendered.lines.size(), 4u) << look;
    const std::string want = split_words(rendered.lines[2])[1];
    const auto [word_left, word_right] = rendered.word_columns[2][1];
    const double px = (word_left + word_right) / 2.0;
    const double py = (rendered.line_rows[2].first + rendered.line_rows[2].second) / 2.0;
    const auto [above_top, above_bottom] = rendered.line_rows[1];
    const auto [below_top, below_bottom] = rendered.line_rows[3];
    // Narrow crops keep the recognised lines short.
    const auto width = static_cast<std::uint32_t>(word_right + 3 * style.size);
    for (int y = above_top; y <= above_bottom; y += 2) {
      SCOPED_TRACE(fmt::format("{}, top edge at {}", look, y));
      const int end = below_bottom + style.size / 2;
      const Image image = rendered.image.crop(0, static_cast<std::uint32_t>(y), width,
                                              static_cast<std::uint32_t>(end - y));
      std::string seen;
      EXPECT_EQ(word_at(image, px, py - y, seen), want) << seen;
    }
    for (int y = below_top; y <= below_bottom; y += 2) {
      SCOPED_TRACE(fmt::format("{}, bottom edge at {}", look, y));
      const int start = above_top - style.size / 2;
      const Image image = rendered.image.crop(0, static_cast<std::uint32_t>(start), width,
                                              static_cast<std::uint32_t>(y - start));
      std::string seen;
      EXPECT_EQ(word_at(image, px, py - start, seen), want) << seen;
    }
  }
}

// Chinese is written without spaces and stays so, however wide the gaps between its
// characters.
TEST(RecognizeScreens, ChineseLineGetsNoSpaces) {
  const std::string text = "今天的天气很好我们去公园散步";
  const auto rendered = gm_ocr::testing::render_screen({.family = "Noto Sans CJK SC",
                                                        .pixel_size = 16,
                                                        .height = 100,
                                                        .max_lines = 2,
                                                        .paragraph = text});
  auto found = detect(rendered.image);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_FALSE(found->boxes.empty());
  // The boxes under the menu row.
  const float menu_bottom = found->boxes.front().bottom();
  std::string recognized;
  for (const DetectedBox& box : found->boxes) {
    if ((box.top() + box.bottom()) / 2 < menu_bottom) continue;
    auto line = Environment::engine().recognize_line(rendered.image, box);
    ASSERT_TRUE(line) << line.error().display();
    recognized += line->text;
  }
  EXPECT_EQ(recognized.find(' '), std::string::npos) << recognized;
  EXPECT_LE(gm_ocr::testing::edit_distance(QString::fromStdString(text).toStdU32String(),
                                           QString::fromStdString(recognized).toStdU32String()),
            2u)
      << recognized;
}

TEST(RecognizeScreens, DetectionResultsAndFailures) {
  auto blank = detect(Image::blank(64, 64, PixelFormat::Rgb8));
  ASSERT_TRUE(blank) << blank.error().display();
  EXPECT_TRUE(blank->boxes.empty());
  auto too_tall = detect(Image::blank(10, 961, PixelFormat::Rgb8));
  ASSERT_FALSE(too_tall);
  EXPECT_EQ(too_tall.error().display(), "image error: dimensions 10x961 exceed 960px limit");

  // Lines come in reading order; boxes are axis-aligned and may reach into the padding.
  auto rendered =
      gm_ocr::testing::render_screen({.family = "Noto Sans", .pixel_size = 15, .width = 470});
  gm_log::Capture capture;
  auto found = detect(rendered.image);
  ASSERT_TRUE(found);
  ASSERT_GE(found->boxes.size(), rendered.lines.size());
  for (std::size_t i = 1; i < found->boxes.size(); ++i) {
    const auto& a = found->boxes[i - 1];
    const auto& b = found->boxes[i];
    EXPECT_TRUE(b.top() + b.bottom() >= a.top() + a.bottom() - 20) << i;
  }
  for (const auto& box : found->boxes) {
    EXPECT_GE(box.score, 0.5f);
    EXPECT_LE(box.right(), 480.0f);
    EXPECT_EQ(box.corners[0].y, box.corners[1].y);
    EXPECT_EQ(box.corners[1].x, box.corners[2].x);
  }
  EXPECT_TRUE(capture.find("detection preprocessing complete", {{"size", "470x270"}}));
  EXPECT_TRUE(capture.find("detection inference complete", {{"shape", "[1, 1, 288, 480]"}}));
  EXPECT_TRUE(capture.find("detection postprocessing complete",
                           {{"lines", std::to_string(found->boxes.size())}}));
}

TEST(RecognizeScreens, LineGeometry) {
  // One word drawn near the left of a 200 x 40 image.
  auto rendered = gm_ocr::testing::render_screen(
      {.family = "DejaVu Sans", .pixel_size = 16, .width = 200, .height = 40, .max_lines = 1});
  const Image& image = rendered.image;
  OcrEngine& engine = Environment::engine();
  const float nan = std::numeric_limits<float>::quiet_NaN();

  // x from 10.2 to 50.7 crops columns 10 to 50; y 1.5 to 30 rows 1 to 29.
  gm_log::Capture capture;
  auto line =
      engine.recognize_line(image, DetectedBox::from_edges(10.2f, 1.5f, 50.7f, 30.0f, 0.9f));
  ASSERT_TRUE(line) << line.error().display();
  EXPECT_FALSE(line->vertical);
  EXPECT_EQ(line->quad, DetectedBox::from_edges(10.2f, 1.5f, 50.7f, 30.0f, 0.9f).corners);
  ASSERT_FALSE(line->chars.empty());
  EXPECT_EQ(line->chars.front().x, 10.0f);
  EXPECT_FLOAT_EQ(line->chars.back().x + line->chars.back().width, 51.0f);
  EXPECT_EQ(line->chars.front().y, 1.0f);
  EXPECT_EQ(line->chars.front().height, 29.0f);
  EXPECT_TRUE(capture.find("line recognized", {{"chars", std::to_string(line->chars.size())}}));

  // Corners outside the image are clamped to it.
  line = engine.recognize_line(image, DetectedBox::from_edges(-30, -5, 900, 60, 0.9f));
  ASSERT_TRUE(line) << line.error().display();
  ASSERT_FALSE(line->chars.empty());
  EXPECT_EQ(line->chars.front().x, 0.0f);
  EXPECT_FLOAT_EQ(line->chars.back().x + line->chars.back().width, 200.0f);

  // A crop at least 1.5 times as tall as wide is read as vertical text.
  capture.clear();
  line = engine.recognize_line(image, DetectedBox::from_edges(100, 5, 120, 35, 0.9f));
  ASSERT_TRUE(line) << line.error().display();
  EXPECT_TRUE(line->vertical);
  EXPECT_TRUE(
      capture.find("rotating tall crop 270° (vertical text)", {{"width", "20"}, {"height", "30"}}));
  line = engine.recognize_line(image, DetectedBox::from_edges(100, 5, 120, 34, 0.9f));
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->vertical);

  // A blank crop: no characters, still logged.
  capture.clear();
  line = engine.recognize_line(Image::blank(200, 40, PixelFormat::Rgb8),
                               DetectedBox::from_edges(0, 0, 200, 40, 0.9f));
  ASSERT_TRUE(line) << line.error().display();
  EXPECT_TRUE(line->text.empty());
  EXPECT_TRUE(line->chars.empty());
  EXPECT_EQ(line->confidence, 0.0f);
  EXPECT_TRUE(capture.find("line recognized", {{"chars", "0"}, {"confidence", "0.000"}}));

  struct Failure {
    std::string name;
    Image image;
    DetectedBox box;
    std::string message;
  };
  const std::vector<Failure> failures{
      {"right of the image", image, DetectedBox::from_edges(210, 0, 260, 30, 0.9f),
       "empty detection geometry"},
      {"no width", image, DetectedBox::from_edges(20, 0, 20, 30, 0.9f), "empty detection geometry"},
      {"not a number", image, DetectedBox::from_edges(nan, 0, 20, 30, 0.9f),
       "nonfinite detection geometry"},
      {"empty image", Image::blank(0, 40, PixelFormat::Rgb8),
       DetectedBox::from_edges(0, 0, 20, 30, 0.9f), "line crop has zero dimensions"},
      {"image too wide", Image::blank(961, 40, PixelFormat::Rgb8),
       DetectedBox::from_edges(0, 0, 20, 30, 0.9f), "line exceeds recognition input budget"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto failed = engine.recognize_line(f.image, f.box);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), gm_ocr::OcrError::Kind::Image);
    EXPECT_EQ(failed.error().message(), f.message);
  }
}

}  // namespace

// The settings the fixed options leave open change how the runtime waits and allocates, never
// what it reads: an engine with each reads a screen exactly as the program's own does.
TEST(RecognizeScreens, EverySessionTuningReadsTheSameText) {
  const auto rendered =
      gm_ocr::testing::render_screen({.family = "DejaVu Serif", .pixel_size = 14});
  const auto read = [&](OcrEngine& engine) {
    auto found = [&] {
      auto session = engine.lock_detection();
      return OcrEngine::detect(*session, rendered.image);
    }();
    EXPECT_TRUE(found) << found.error().display();
    std::string text;
    for (std::size_t i = 0; found && i < found->boxes.size(); ++i) {
      auto line = engine.recognize_line(rendered.image, found->boxes[i]);
      EXPECT_TRUE(line) << line.error().display();
      if (line) text += line->text + "\n";
    }
    return text;
  };
  const std::string own = read(Environment::engine());
  ASSERT_GT(own.size(), 100u);
  auto resolved =
      gm_ocr::pack::ModelPack::resolve_language(gm_ocr::testing::staged_pack_folder(), "en");
  ASSERT_TRUE(resolved) << resolved.error().display();
  struct Case {
    const char* name;
    gm_ocr::engine::SessionTuning tuning;
  };
  for (const Case& c :
       {Case{"no spin, no memory plans", {0, false, false}},
        Case{"the runtime's spin, stopped after each run", {-1, true, true}},
        Case{"a short spin without memory plans", {200, false, false}},
        Case{"denormals flushed, the work split dynamically", {100, false, true, true, 4}}}) {
    SCOPED_TRACE(c.name);
    auto engine = OcrEngine::create(gm_ocr::pack::EngineConfig::from_pack(*resolved), c.tuning);
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_EQ(read(**engine), own);
  }
}
