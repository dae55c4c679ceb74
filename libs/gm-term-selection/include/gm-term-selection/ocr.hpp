#pragma once

// Placing a chosen term on the recognised words. Character geometry inside a word is
// proportional: its box is divided evenly among its characters along the reading axis.

#include "gm-term-selection/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace gm_term_selection::ocr {

struct Rect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// Characters [start, end) of text as a slice of it; a bound past the end stands for the end.
// start must not be greater than end.
std::string_view word_span(std::string_view text, std::uint64_t start, std::uint64_t end);

// The smallest rectangle around the span's characters on the line of tokens[line_token];
// nothing for an invalid line_token or when no selected character lies on that line.
std::optional<Rect> selection_rect(std::span<const LineToken> tokens, const TermSpan& span,
                                   std::size_t line_token);

}  // namespace gm_term_selection::ocr
