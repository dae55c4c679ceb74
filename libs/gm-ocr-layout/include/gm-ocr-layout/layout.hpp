#pragma once

// The OCR context of a chosen term: a small plain-text picture of the recognised words round
// the term, lines in reading order (vertical columns from right to left), horizontal positions
// as runs of spaces in median character widths, vertical gaps as at most three blank lines,
// and the term wrapped in "[[" and "]]".

#include <gm-screen-text/screen_text.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace gm_ocr_layout {

// The term's position among the observation's words; counts are in scalar values.
struct TermWordSpan {
  std::uint64_t start_word = 0;  // word in which the term begins
  std::uint64_t end_word = 0;    // word in which it ends (not before start_word)
  std::uint64_t start_char = 0;  // characters of start_word before the term
  std::uint64_t end_trim = 0;    // characters of end_word after the term

  friend bool operator==(const TermWordSpan&, const TermWordSpan&) = default;
};

class TextLayout {
 public:
  // The term's line with at most one line before and one after, joined with "\n"; nothing
  // when start_word is no word, no visible text has the term's orientation, or no character
  // width can be measured.
  static std::optional<std::string> build(std::span<const gm_screen_text::ObservedWord> words,
                                          const TermWordSpan& term);
};

}  // namespace gm_ocr_layout
