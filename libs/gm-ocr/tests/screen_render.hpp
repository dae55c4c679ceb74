#pragma once

// Screenshots of real text drawn with Qt (needs a QGuiApplication, e.g. on the offscreen
// platform): a UI-like crop with a menu row and a wrapped paragraph, with the text it shows.

#include <gm-ocr/image.hpp>

#include <string>
#include <utility>
#include <vector>

namespace gm_ocr::testing {

struct ScreenStyle {
  std::string family;
  int pixel_size = 14;
  bool dark = false;
  int width = 480;
  int height = 270;
  int max_lines = 8;           // menu row included
  int corpus_offset = 0;       // where in the sample text the paragraph starts (in words)
  std::string paragraph = {};  // the paragraph's text; the built-in sample when empty
};

struct RenderedScreen {
  Image image;                     // RGB
  std::vector<std::string> lines;  // in reading order
  // Per line, the left and right pixel column of each of its words (split on spaces).
  std::vector<std::vector<std::pair<int, int>>> word_columns;
  // Per line, its top and bottom pixel row (the font's ascent above the baseline, its descent
  // below).
  std::vector<std::pair<int, int>> line_rows;
};

RenderedScreen render_screen(const ScreenStyle& style);

// Levenshtein distance over Unicode scalars.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b);

// The text with every white space removed, as scalars: line breaks and spaces are not
// what the error rate measures.
std::u32string without_spaces(const std::string& utf8);

}  // namespace gm_ocr::testing
