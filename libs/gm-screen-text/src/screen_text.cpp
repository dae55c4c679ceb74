#include "gm-screen-text/screen_text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace gm_screen_text {
namespace {

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

bool finite(double value) {
  return std::isfinite(value);
}

std::optional<ScreenTextError> check_word(const ObservedWord& word, std::size_t index,
                                          const ObservedWord* previous, std::uint32_t crop_width,
                                          std::uint32_t crop_height) {
  if (text::trim_white_space(word.text).empty() ||
      text::scalar_count(word.text) != text::scalar_count(word.source.as_str())) {
    return ScreenTextError::empty_word(index);
  }
  if (!CropMapping::rect_in_bounds(word.bounds, crop_width, crop_height)) {
    return ScreenTextError::invalid_bounds(index);
  }
  if (word.confidence) {
    const float value = word.confidence->value;
    if (!std::isfinite(value) || value < 0.0f || value > 1.0f) {
      return ScreenTextError::invalid_confidence(index);
    }
  }
  if (word.joined && (word.gap_has_text || previous == nullptr)) {
    return ScreenTextError::inconsistent_order(index);
  }
  if (previous != nullptr) {
    const ObservedWord& p = *previous;
    const bool same_text = word.source.text() == p.source.text();
    if (word.line < p.line || (same_text && word.source.start() < p.source.end()) ||
        (word.line == p.line && word.vertical != p.vertical) ||
        (word.line > p.line && word.joined)) {
      return ScreenTextError::inconsistent_order(index);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ScreenTextError::display() const {
  const std::size_t word = word_.value_or(0);
  switch (kind_) {
    case Kind::ZeroCrop:
      return "crop dimensions must be nonzero";
    case Kind::InvalidRange:
      return "text range is empty, outside the observation, or splits a Unicode scalar";
    case Kind::EmptyWord:
      return fmt::format("word {} is empty or its repaired spelling changes scalar alignment",
                         word);
    case Kind::InvalidBounds:
      return fmt::format("word {} has nonfinite, empty or out-of-crop bounds", word);
    case Kind::InvalidConfidence:
      return fmt::format("word {} has invalid confidence", word);
    case Kind::InconsistentOrder:
      return fmt::format("word {} has inconsistent source order or boundaries", word);
    case Kind::InvalidGeometry:
      return "invalid crop-to-desktop geometry";
  }
  return {};
}

std::expected<SourceSpan, ScreenTextError> ScreenTextObservation::check_range(SharedText text,
                                                                              std::size_t start,
                                                                              std::size_t end) {
  if (!text) return std::unexpected(ScreenTextError::invalid_range());
  const std::string& s = *text;
  if (start >= end || end > s.size() || (start != 0 && is_continuation(s[start])) ||
      (end != s.size() && is_continuation(s[end]))) {
    return std::unexpected(ScreenTextError::invalid_range());
  }
  return SourceSpan(std::move(text), start, end);
}

std::expected<ScreenTextObservation, ScreenTextError> ScreenTextObservation::create(
    std::uint32_t crop_width, std::uint32_t crop_height, std::vector<ObservedWord> words) {
  if (crop_width == 0 || crop_height == 0) return std::unexpected(ScreenTextError::zero_crop());
  for (std::size_t j = 0; j < words.size(); ++j) {
    const ObservedWord* previous = j == 0 ? nullptr : &words[j - 1];
    if (auto error = check_word(words[j], j, previous, crop_width, crop_height)) {
      return std::unexpected(*error);
    }
  }
  return ScreenTextObservation(crop_width, crop_height, std::move(words));
}

std::expected<CropMapping, ScreenTextError> CropMapping::create(CropPoint origin, CropSize size,
                                                                std::uint32_t width,
                                                                std::uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected(ScreenTextError::zero_crop());
  const CropPoint scale{static_cast<double>(width) / size.width,
                        static_cast<double>(height) / size.height};
  const bool all_finite = finite(origin.x) && finite(origin.y) && finite(size.width) &&
                          finite(size.height) && finite(origin.x + size.width) &&
                          finite(origin.y + size.height) && finite(scale.x) && finite(scale.y);
  if (!all_finite || !(size.width > 0) || !(size.height > 0) || !(scale.x > 0) || !(scale.y > 0)) {
    return std::unexpected(ScreenTextError::invalid_geometry());
  }
  return CropMapping(origin, size, width, height, scale);
}

std::expected<CropPoint, ScreenTextError> CropMapping::to_crop(CropPoint point) const {
  const CropPoint crop{(point.x - origin_.x) * scale_.x, (point.y - origin_.y) * scale_.y};
  if (!finite(crop.x) || !finite(crop.y)) {
    return std::unexpected(ScreenTextError::invalid_geometry());
  }
  return crop;
}

std::expected<CropRect, ScreenTextError> CropMapping::to_desktop(const CropRect& rect) const {
  if (!rect_in_bounds(rect, width_, height_)) {
    return std::unexpected(ScreenTextError::invalid_geometry());
  }
  const CropRect desktop{rect.x / scale_.x + origin_.x, rect.y / scale_.y + origin_.y,
                         rect.width / scale_.x, rect.height / scale_.y};
  if (!finite(desktop.x) || !finite(desktop.y) || !finite(desktop.width) ||
      !finite(desktop.height) || !(desktop.width > 0) || !(desktop.height > 0)) {
    return std::unexpected(ScreenTextError::invalid_geometry());
  }
  return desktop;
}

bool CropMapping::rect_in_bounds(const CropRect& rect, std::uint32_t width, std::uint32_t height) {
  return finite(rect.x) && finite(rect.y) && finite(rect.width) && finite(rect.height) &&
         rect.width > 0 && rect.height > 0 && rect.x >= 0 && rect.y >= 0 &&
         rect.x + rect.width <= static_cast<double>(width) &&
         rect.y + rect.height <= static_cast<double>(height);
}

}  // namespace gm_screen_text
