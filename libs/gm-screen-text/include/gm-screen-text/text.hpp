#pragma once

// Source spans: where a recognised word sits in the text of its line, plus the few Unicode
// helpers that everything built on recognised text shares (counts are in scalar values).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace gm_screen_text {
class ScreenTextObservation;
}  // namespace gm_screen_text

namespace gm_screen_text::text {

// The whole recognised text of one line; every word of the line refers to the same instance.
using SharedText = std::shared_ptr<const std::string>;

// Byte range [start, end) of a line text, non-empty and on character boundaries. Only
// ScreenTextObservation::check_range makes one, so the slice is always valid.
class SourceSpan {
 public:
  const SharedText& text() const { return text_; }
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  std::string_view as_str() const { return std::string_view(*text_).substr(start_, end_ - start_); }

 private:
  friend class gm_screen_text::ScreenTextObservation;
  SourceSpan(SharedText text, std::size_t start, std::size_t end)
      : text_(std::move(text)), start_(start), end_(end) {}

  SharedText text_;
  std::size_t start_;
  std::size_t end_;
};

// Unicode White_Space.
bool is_white_space(char32_t ch);

// Number of Unicode scalar values of UTF-8 text (an ill-formed sequence counts as one).
std::size_t scalar_count(std::string_view text);

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace gm_screen_text::text
