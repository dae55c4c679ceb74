#include "gm-term-selection/ocr.hpp"

#include "text.hpp"

#include <algorithm>
#include <cmath>

namespace gm_term_selection::ocr {
namespace {

// Byte offset of character index `chars`, or the text length when it has fewer characters.
std::size_t byte_offset(const std::vector<std::size_t>& offsets, std::uint64_t chars) {
  const std::uint64_t count = offsets.size() - 1;
  return offsets[static_cast<std::size_t>(std::min(chars, count))];
}

// The rectangle of characters [s, e) of a token with n characters.
Rect piece_rect(const LineToken& token, std::uint64_t s, std::uint64_t e, std::uint64_t n) {
  if (s == 0 && e == n) return Rect{token.x, token.y, token.width, token.height};
  const double extent = token.vertical ? token.height : token.width;
  const double step = extent / static_cast<double>(std::max<std::uint64_t>(n, 1));
  const double offset = static_cast<double>(s) * step;
  const double size = static_cast<double>(e - s) * step;
  if (token.vertical) return Rect{token.x, token.y + offset, token.width, size};
  return Rect{token.x + offset, token.y, size, token.height};
}

void widen_min(double& running, double value) {
  if (!std::isnan(value) && value < running) running = value;
}

void widen_max(double& running, double value) {
  if (!std::isnan(value) && value > running) running = value;
}

}  // namespace

std::string_view word_span(std::string_view text, std::uint64_t start, std::uint64_t end) {
  text::expects(start <= end, "word_span: start is greater than end");
  const auto offsets = text::char_offsets(text);
  const auto from = byte_offset(offsets, start);
  const auto to = byte_offset(offsets, end);
  return text.substr(from, to - from);
}

std::optional<Rect> selection_rect(std::span<const LineToken> tokens, const TermSpan& span,
                                   std::size_t line_token) {
  if (line_token >= tokens.size()) return std::nullopt;
  const auto line = tokens[line_token].line;

  std::optional<Rect> result;
  double left = 0, top = 0, right = 0, bottom = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i < span.first_token || i > span.last_token) continue;  // nothing of it is selected
    const auto& token = tokens[i];
    if (token.line != line) continue;
    const std::uint64_t n = text::char_count(token.text);
    const std::uint64_t c = i == span.first_token ? std::min(n, span.skip_start) : 0;
    const std::uint64_t kept = span.skip_end > n ? 0 : n - span.skip_end;
    const std::uint64_t d = i == span.last_token ? std::max(c, kept) : n;
    if (c >= d) continue;
    const Rect r = piece_rect(token, c, d, n);
    if (!result) {
      left = r.x;
      top = r.y;
      right = r.x + r.width;
      bottom = r.y + r.height;
      result = r;
      continue;
    }
    widen_min(left, r.x);
    widen_min(top, r.y);
    widen_max(right, r.x + r.width);
    widen_max(bottom, r.y + r.height);
  }
  if (!result) return std::nullopt;
  return Rect{left, top, right - left, bottom - top};
}

}  // namespace gm_term_selection::ocr
