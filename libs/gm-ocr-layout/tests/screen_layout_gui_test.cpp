// The real detector and recogniser (staged by tools/setup) on screenshots that Qt draws here:
// the words of every recognised line make a valid observation, and the layout round a term
// shows the lines as the screen shows them.

#include <fmt/format.h>
#include <gm-ocr-layout/layout.hpp>
#include <gm-ocr/engine.hpp>
#include <gm-ocr/text.hpp>

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "screen_render.hpp"
#include "staged_engine.hpp"

namespace {

namespace fs = std::filesystem;
using gm_ocr::engine::OcrEngine;
using gm_ocr_layout::TermWordSpan;
using gm_ocr_layout::TextLayout;
using gm_screen_text::ObservedWord;
using gm_screen_text::ScreenTextObservation;

using Environment = gm_ocr::testing::StagedEngineEnvironment;
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment("gm_ocr_layout_screen_gui_test"));

using gm_ocr::testing::observe;

// The text lines of a layout; blank lines between them are counted into `blank`.
std::vector<std::string> split_lines(const std::string& text, std::size_t* blank = nullptr) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    auto line = text.substr(start, end - start);
    if (!line.empty()) {
      out.push_back(std::move(line));
    } else if (blank) {
      ++*blank;
    }
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The line as plain words: brackets gone, runs of spaces made one.
std::string plain(std::string line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 2, "[[") == 0 || line.compare(i, 2, "]]") == 0) {
      ++i;
      continue;
    }
    if (line[i] == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += line[i];
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Letters and digits only: the words of a line leave its punctuation out.
std::u32string letters(const std::string& text) {
  std::u32string out;
  for (const char32_t ch : gm_ocr::testing::without_spaces(text)) {
    if ((ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z') || (ch >= U'0' && ch <= U'9')) {
      out.push_back(ch);
    }
  }
  return out;
}

double error_rate(const std::string& want, const std::string& got) {
  const auto a = letters(want);
  return static_cast<double>(gm_ocr::testing::edit_distance(a, letters(got))) /
         static_cast<double>(std::max<std::size_t>(a.size(), 1));
}

// The index of the screen line that the text matches best.
std::size_t best_line(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    if (error_rate(lines[k], text) < error_rate(lines[best], text)) best = k;
  }
  return best;
}

TEST(ScreenLayout, RecognisedScreensRenderAsShown) {
  const std::vector<gm_ocr::testing::ScreenStyle> styles{
      {.family = "Noto Sans", .pixel_size = 15},
      {.family = "DejaVu Serif", .pixel_size = 13, .dark = true, .corpus_offset = 20},
      {.family = "DejaVu Sans Mono", .pixel_size = 14, .corpus_offset = 40},
  };
  for (const auto& style : styles) {
    SCOPED_TRACE(fmt::format("{} {}px", style.family, style.pixel_size));
    const auto screen = gm_ocr::testing::render_screen(style);
    ASSERT_GE(screen.lines.size(), 5u);
    const auto observation = observe(screen.image);
    const auto& words = observation.words();
    ASSERT_FALSE(words.empty());

    // A term on a middle line of the paragraph: the word nearest the image's centre.
    std::size_t term = 0;
    double nearest = 1e300;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const auto& b = words[i].bounds;
      const double dx = b.x + b.width / 2 - screen.image.width / 2.0;
      const double dy = b.y + b.height / 2 - screen.image.height / 2.0;
      if (dx * dx + dy * dy < nearest) nearest = dx * dx + dy * dy, term = i;
    }
    const auto text = TextLayout::build(words, {term, term, 0, 0});
    ASSERT_TRUE(text);
    SCOPED_TRACE(*text);
    std::size_t blank = 0;
    const auto lines = split_lines(*text, &blank);
    ASSERT_EQ(lines.size(), 3u) << *text;  // one line either side
    // Line boxes of a paragraph differ in height a little: at most one blank line per gap.
    EXPECT_LE(blank, 2u) << *text;
    EXPECT_NE(lines[1].find("[[" + words[term].text + "]]"), std::string::npos) << lines[1];
    const std::size_t k = best_line(screen.lines, plain(lines[1]));
    ASSERT_GE(k, 1u);
    ASSERT_LT(k + 1, screen.lines.size());
    for (std::size_t r = 0; r < 3; ++r) {
      SCOPED_TRACE(lines[r]);
      EXPECT_LT(error_rate(screen.lines[k - 1 + r], plain(lines[r])), 0.05)
          << screen.lines[k - 1 + r];
      EXPECT_NE(lines[r].front(), ' ');  // the paragraph's lines share their left edge
    }

    // A term on the first paragraph line takes the menu row above it, with its items (each
    // a line box of its own) on one line and spaced apart as on screen.
    std::size_t first_term = words.size();
    for (std::size_t i = 0; i < words.size() && first_term == words.size(); ++i) {
      const auto found = split_lines(TextLayout::build(words, {i, i, 0, 0}).value_or(""));
      if (found.size() >= 2 && found[1].find("[[") != std::string::npos &&
          best_line(screen.lines, plain(found[1])) == 1) {
        first_term = i;
      }
    }
    ASSERT_LT(first_term, words.size());
    const auto top = split_lines(*TextLayout::build(words, {first_term, first_term, 0, 0}));
    EXPECT_EQ(plain(top.front()), screen.lines[0]);
    EXPECT_NE(top.front().find("File  "), std::string::npos) << top.front();
  }
}

}  // namespace
