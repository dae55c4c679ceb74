#pragma once

// The recognised words of one lookup crop in validated form, and the mapping between crop
// pixels and desktop logical units. Everything here is silent: values or errors, no logging.
//
//   auto line = std::make_shared<const std::string>("hello world");
//   auto span = ScreenTextObservation::check_range(line, 0, 5);
//   auto observation = ScreenTextObservation::create(400, 200, std::move(words));
//   auto mapping = CropMapping::create({100, 50}, {200, 100}, 400, 200);
//   auto desktop = mapping->to_desktop(observation->words()[0].bounds);

#include <gm-screen-text/text.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace gm_screen_text {

using text::SharedText;
using text::SourceSpan;

// An axis-aligned rectangle, in crop pixels (origin at the crop's top-left pixel, y down) or in
// desktop logical units.
struct CropRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};

struct CropPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const CropPoint&, const CropPoint&) = default;
};

struct CropSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const CropSize&, const CropSize&) = default;
};

struct WordConfidence {
  float value = 0;
  std::uint8_t kind = 0;  // 1: mean of the recogniser's character confidences
  friend bool operator==(const WordConfidence&, const WordConfidence&) = default;
};

// Values of term selection's pick method.
inline constexpr std::uint8_t kBoundsRecognizer = 0;
inline constexpr std::uint8_t kBoundsProportional = 1;

struct ObservedWord {
  std::string text;  // the looked-up form: as many scalars as its source slice
  std::optional<WordConfidence> confidence;
  SourceSpan source;
  CropRect bounds;  // crop pixels
  std::size_t line = 0;
  std::uint8_t bounds_accuracy = kBoundsProportional;
  bool vertical = false;
  bool joined = false;        // nothing at all between the previous word of the line and this
  bool gap_has_text = false;  // something other than white space precedes it on its line
  bool hyphen_after = false;  // a lone hyphen follows it
};

class ScreenTextError {
 public:
  enum class Kind {
    ZeroCrop,
    InvalidRange,
    EmptyWord,
    InvalidBounds,
    InvalidConfidence,
    InconsistentOrder,
    InvalidGeometry,
  };

  static ScreenTextError zero_crop() { return {Kind::ZeroCrop, std::nullopt}; }
  static ScreenTextError invalid_range() { return {Kind::InvalidRange, std::nullopt}; }
  static ScreenTextError empty_word(std::size_t word) { return {Kind::EmptyWord, word}; }
  static ScreenTextError invalid_bounds(std::size_t word) { return {Kind::InvalidBounds, word}; }
  static ScreenTextError invalid_confidence(std::size_t word) {
    return {Kind::InvalidConfidence, word};
  }
  static ScreenTextError inconsistent_order(std::size_t word) {
    return {Kind::InconsistentOrder, word};
  }
  static ScreenTextError invalid_geometry() { return {Kind::InvalidGeometry, std::nullopt}; }

  Kind kind() const { return kind_; }
  // The zero-based index of the offending word, for the word variants.
  std::optional<std::size_t> word() const { return word_; }
  std::string display() const;

  friend bool operator==(const ScreenTextError&, const ScreenTextError&) = default;

 private:
  ScreenTextError(Kind kind, std::optional<std::size_t> word) : kind_(kind), word_(word) {}
  Kind kind_;
  std::optional<std::size_t> word_;
};

// The words recognised on one crop image, in source order, with the crop's pixel size. Only
// exists validated and never changes afterwards.
class ScreenTextObservation {
 public:
  // The span of bytes [start, end) of a line text: non-empty, inside it, on scalar boundaries.
  static std::expected<SourceSpan, ScreenTextError> check_range(SharedText text, std::size_t start,
                                                                std::size_t end);

  // Validates the words in order and reports the first offending one.
  static std::expected<ScreenTextObservation, ScreenTextError> create(
      std::uint32_t crop_width, std::uint32_t crop_height, std::vector<ObservedWord> words);

  const std::vector<ObservedWord>& words() const { return words_; }
  std::uint32_t crop_width() const { return crop_width_; }
  std::uint32_t crop_height() const { return crop_height_; }

 private:
  ScreenTextObservation(std::uint32_t width, std::uint32_t height, std::vector<ObservedWord> words)
      : words_(std::move(words)), crop_width_(width), crop_height_(height) {}

  std::vector<ObservedWord> words_;
  std::uint32_t crop_width_;
  std::uint32_t crop_height_;
};

// Crop pixels <-> desktop logical units; all in 64-bit floats, nothing rounded.
class CropMapping {
 public:
  // origin and size of the crop in desktop logical units; width and height its pixel size.
  static std::expected<CropMapping, ScreenTextError> create(CropPoint origin, CropSize size,
                                                            std::uint32_t width,
                                                            std::uint32_t height);

  // A desktop point in crop pixels; it need not lie inside the crop.
  std::expected<CropPoint, ScreenTextError> to_crop(CropPoint point) const;
  // A rectangle inside the crop in desktop logical units.
  std::expected<CropRect, ScreenTextError> to_desktop(const CropRect& rect) const;

  // Finite, non-empty and inside a width x height pixel area.
  static bool rect_in_bounds(const CropRect& rect, std::uint32_t width, std::uint32_t height);

  CropPoint origin() const { return origin_; }
  CropSize size() const { return size_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  CropPoint scale() const { return scale_; }  // pixels per logical unit

 private:
  CropMapping(CropPoint origin, CropSize size, std::uint32_t width, std::uint32_t height,
              CropPoint scale)
      : origin_(origin), size_(size), width_(width), height_(height), scale_(scale) {}

  CropPoint origin_;
  CropSize size_;
  std::uint32_t width_;
  std::uint32_t height_;
  CropPoint scale_;
};

}  // namespace gm_screen_text
