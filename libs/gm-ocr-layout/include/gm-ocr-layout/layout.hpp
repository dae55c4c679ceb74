#pragma once

// The OCR context of a chosen term: a small plain-text picture of the recognised words round
// the term, lines in reading order (vertical columns from right to left), horizontal positions
// as runs of spaces in median character widths, vertical gaps as at most three blank lines,
// and the term wrapped in "[[" and "]]".

#include <gm-screen-text/screen_text.hpp>
#include <gm-term-selection/types.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace gm_ocr_layout {

// The term's position among the observation's words, exactly as term selection picks it:
// the words it begins and ends in (first_token, last_token) and the characters of those two
// words it leaves out (skip_start, skip_end); counts are in scalar values.
using TermWordSpan = gm_term_selection::TermSpan;

class TextLayout {
 public:
  // The term's line with at most one line before and one after, joined with "\n"; nothing
  // when first_token is no word, no visible text has the term's orientation, or no character
  // width can be measured.
  static std::optional<std::string> build(std::span<const gm_screen_text::ObservedWord> words,
                                          const TermWordSpan& term);
};

}  // namespace gm_ocr_layout
