#pragma once

// The words of a recognised line: the line's characters checked against its text, split into
// words (runs of letters and digits, with one word per Han, Hiragana or Katakana character),
// each with its box, mean confidence, source span and the flags that say how it touches its
// neighbours.

#include <gm-ocr/error.hpp>
#include <gm-ocr/recognize.hpp>
#include <gm-screen-text/screen_text.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

namespace gm_ocr::text {

// In a line whose letters are all Latin, full-width and ideographic punctuation becomes its
// ASCII form ("，" to ",", "）" to ")", "。" to ".") and a comma, colon or semicolon run into the
// next word gets its space back, with a box cut from its own; the characters stay aligned with
// the text. Lines with other letters (Chinese, Japanese) and lines without letters are kept.
void latin_punctuation(recognize::DecodedText& decoded);

// Appends the words of `line` (recognition index `line_index`) to `out`. A line whose
// characters do not match its text or lie outside the crop fails with Inference; nothing of
// that line is appended then.
std::expected<void, OcrError> observed_words(const recognize::RecognizedLine& line,
                                             std::size_t line_index, std::uint32_t crop_width,
                                             std::uint32_t crop_height,
                                             std::vector<gm_screen_text::ObservedWord>& out);

}  // namespace gm_ocr::text
