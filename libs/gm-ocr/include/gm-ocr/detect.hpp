#pragma once

// Text detection: the detector's input tensor and the postprocessing of its probability map
// into axis-aligned line boxes in reading order (OcrEngine::detect runs both around one
// inference).

#include <gm-ocr/error.hpp>
#include <gm-ocr/image.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace gm_ocr::detect {

inline constexpr std::uint32_t kMaxSide = 960;
inline constexpr std::uint32_t kPadMultiple = 32;
inline constexpr float kThreshold = 0.3f;
inline constexpr float kBoxThreshold = 0.5f;
inline constexpr float kUnclipRatio = 1.5f;
inline constexpr float kMinArea = 16.0f;
inline constexpr float kIouThreshold = 0.3f;
inline constexpr float kCandidateOverlap = 0.5f;
inline constexpr float kKeptOverlap = 0.7f;
inline constexpr float kRowTolerance = 10.0f;

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Corners top-left, top-right, bottom-right, bottom-left, in map pixels (the map has the padded
// input's resolution, so these are image pixels and may reach into the padding).
struct DetectedBox {
  std::array<Point, 4> corners;
  float score = 0;  // mean text probability inside the unexpanded box

  static DetectedBox from_edges(float x0, float y0, float x1, float y1, float score);
  float left() const { return corners[0].x; }
  float top() const { return corners[0].y; }
  float right() const { return corners[1].x; }
  float bottom() const { return corners[2].y; }
  friend bool operator==(const DetectedBox&, const DetectedBox&) = default;
};

struct Detection {
  std::vector<DetectedBox> boxes;  // reading order
};

namespace preprocess {

struct DetectionTensor {
  std::vector<float> data;  // [1, 3, padded_height, padded_width]
  std::uint32_t padded_width = 0;
  std::uint32_t padded_height = 0;
};

// Image "image has zero dimensions" or "dimensions {w}x{h} exceed 960px limit".
std::expected<DetectionTensor, OcrError> image_tensor(const Image& image);

}  // namespace preprocess

namespace postprocess {

// A probability map of height rows of width values.
struct ProbabilityMap {
  std::span<const float> values;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float at(std::uint32_t x, std::uint32_t y) const {
    return values[static_cast<std::size_t>(y) * width + x];
  }
};

// The outer borders of the mask's 8-connected text regions (value > threshold), each as its
// points, in the raster order of each border's first pixel.
std::vector<std::vector<Point>> outer_borders(const ProbabilityMap& map);

// The candidate box of one border, or nothing when the border is too small, scores below the
// box threshold or expands to less than the minimum area.
std::optional<DetectedBox> candidate(const ProbabilityMap& map, std::span<const Point> border);

// The expansion distance of a w x h bounding rectangle: w h 1.5 / (2 (w + h)), at least 1.
float unclip_distance(float w, float h);

// Sorts candidate indices strongest first: score, then area, then the current order.
void candidate_order(std::vector<std::size_t>& order, std::span<const DetectedBox> candidates);

// Sorts kept boxes into rows (centre heights closer than `row_tolerance`) top to bottom, left
// to right within a row. The comparison is not transitive; the result depends on the input order.
void reading_order(std::vector<DetectedBox>& boxes, float row_tolerance);

// How a lower-ranked candidate b overlaps a higher-ranked box a: a duplicate (intersection over
// union above 0.3, or more than half of b inside a), or a box holding a fragment (more than 70 %
// of a inside b, but neither of the former).
enum class Overlap { None, Duplicate, Fragment };
Overlap overlap(const DetectedBox& a, const DetectedBox& b);

// Greedy suppression of overlapping candidates walked in `order`: each kept box suppresses the
// later candidates that duplicate it; a box that is a fragment of a later candidate is dropped
// for it. The kept boxes in walking order.
std::vector<DetectedBox> suppress(std::span<const DetectedBox> candidates,
                                  std::span<const std::size_t> order);

// Everything after the inference: borders, candidates, suppression and reading order.
std::vector<DetectedBox> boxes(const ProbabilityMap& map);

}  // namespace postprocess

}  // namespace gm_ocr::detect
