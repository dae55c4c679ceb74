#include <gm-ocr/detect.hpp>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

#include "detect/stable_order.hpp"

namespace gm_ocr::detect {

DetectedBox DetectedBox::from_edges(float x0, float y0, float x1, float y1, float score) {
  return DetectedBox{{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}}, score};
}

namespace postprocess {
namespace {

float half_sum(float a, float b) {
  return static_cast<float>((static_cast<double>(a) + static_cast<double>(b)) / 2.0);
}

float centre_y(const DetectedBox& b) {
  return half_sum(b.corners[0].y, b.corners[2].y);
}
float centre_x(const DetectedBox& b) {
  return half_sum(b.corners[0].x, b.corners[1].x);
}

// Negative and not-a-number areas count as 0.
float ranking_area(const DetectedBox& b) {
  const float area = (b.corners[2].y - b.corners[0].y) * (b.corners[1].x - b.corners[0].x);
  return area > 0.0f ? area : 0.0f;
}

float clamped_area(const DetectedBox& b) {
  const float area = (b.right() - b.left()) * (b.bottom() - b.top());
  return area > 0.0f ? area : 0.0f;
}

}  // namespace

std::vector<std::vector<Point>> outer_borders(const ProbabilityMap& map) {
  if (map.width == 0 || map.height == 0) return {};
  cv::Mat mask(static_cast<int>(map.height), static_cast<int>(map.width), CV_8UC1);
  for (std::uint32_t y = 0; y < map.height; ++y) {
    auto* row = mask.ptr<std::uint8_t>(static_cast<int>(y));
    for (std::uint32_t x = 0; x < map.width; ++x) row[x] = map.at(x, y) > kThreshold ? 1 : 0;
  }
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  cv::findContours(mask, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE);

  // The library's own contour order is not the raster order, so order the outer borders by
  // their first pixel in raster order: for an outer border that is its topmost, leftmost point.
  struct Found {
    int y, x;
    std::size_t index;
  };
  std::vector<Found> found;
  for (std::size_t i = 0; i < contours.size(); ++i) {
    if (hierarchy[i][3] >= 0 || contours[i].size() < 4) continue;
    const auto first = std::min_element(contours[i].begin(), contours[i].end(),
                                        [](const cv::Point& a, const cv::Point& b) {
                                          return std::tie(a.y, a.x) < std::tie(b.y, b.x);
                                        });
    found.push_back({first->y, first->x, i});
  }
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });

  std::vector<std::vector<Point>> borders;
  borders.reserve(found.size());
  for (const Found& f : found) {
    std::vector<Point> points;
    points.reserve(contours[f.index].size());
    for (const cv::Point& p : contours[f.index]) {
      points.push_back({static_cast<float>(p.x), static_cast<float>(p.y)});
    }
    borders.push_back(std::move(points));
  }
  return borders;
}

float unclip_distance(float w, float h) {
  const float d = w * h * kUnclipRatio / (2.0f * (w + h));
  return d >= 1.0f ? d : 1.0f;
}

std::optional<DetectedBox> candidate(const ProbabilityMap& map, std::span<const Point> border) {
  if (border.size() < 4) return std::nullopt;
  int minx = std::numeric_limits<int>::max(), miny = minx;
  int maxx = std::numeric_limits<int>::min(), maxy = maxx;
  for (const Point& p : border) {
    minx = std::min(minx, static_cast<int>(p.x));
    miny = std::min(miny, static_cast<int>(p.y));
    maxx = std::max(maxx, static_cast<int>(p.x));
    maxy = std::max(maxy, static_cast<int>(p.y));
  }
  if (!(maxx > minx && maxy > miny && maxx > 0 && maxy > 0)) return std::nullopt;

  // The last column and row of the bounding values are not counted.
  const int x_end = std::min(maxx, static_cast<int>(map.width));
  const int y_end = std::min(maxy, static_cast<int>(map.height));
  double sum = 0;
  std::size_t count = 0;
  for (int y = std::max(miny, 0); y < y_end; ++y) {
    for (int x = std::max(minx, 0); x < x_end; ++x) {
      sum += map.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      ++count;
    }
  }
  const float score = count ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
  if (!(score >= kBoxThreshold)) return std::nullopt;

  const float w = static_cast<float>(maxx - minx);
  const float h = static_cast<float>(maxy - miny);
  const float d = unclip_distance(w, h);
  const float x0 = std::max(static_cast<float>(minx) - d, 0.0f);
  const float y0 = std::max(static_cast<float>(miny) - d, 0.0f);
  const float x1 = std::min(static_cast<float>(maxx) + d, static_cast<float>(map.width));
  const float y1 = std::min(static_cast<float>(maxy) + d, static_cast<float>(map.height));
  if ((x1 - x0) * (y1 - y0) < kMinArea) return std::nullopt;
  return DetectedBox::from_edges(x0, y0, x1, y1, score);
}

void candidate_order(std::vector<std::size_t>& order, std::span<const DetectedBox> candidates) {
  detail::stable_order(order, [&](std::size_t a, std::size_t b) {
    const float sa = candidates[a].score;
    const float sb = candidates[b].score;
    if (sa > sb) return true;
    if (sb > sa) return false;  // otherwise equal, or a score is not a number
    return ranking_area(candidates[a]) > ranking_area(candidates[b]);
  });
}

void reading_order(std::vector<DetectedBox>& boxes, float row_tolerance) {
  detail::stable_order(boxes, [row_tolerance](const DetectedBox& a, const DetectedBox& b) {
    const float ya = centre_y(a);
    const float yb = centre_y(b);
    const float dy = std::fabs(ya - yb);
    if (row_tolerance > dy) return centre_x(a) < centre_x(b);
    return ya < yb;
  });
}

Overlap overlap(const DetectedBox& a, const DetectedBox& b) {
  const float iw = std::min(a.right(), b.right()) - std::max(a.left(), b.left());
  const float ih = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
  const float inter = iw > 0.0f && ih > 0.0f ? iw * ih : 0.0f;
  const float area_a = clamped_area(a);
  const float area_b = clamped_area(b);
  const float uni = area_a + area_b - inter;
  if ((inter > 0.0f && uni > 0.0f && inter / uni > kIouThreshold) ||
      (area_b > 0.0f && inter / area_b > kCandidateOverlap)) {
    return Overlap::Duplicate;
  }
  if (area_a > 0.0f && inter / area_a > kKeptOverlap) return Overlap::Fragment;
  return Overlap::None;
}

std::vector<DetectedBox> suppress(std::span<const DetectedBox> candidates,
                                  std::span<const std::size_t> order) {
  std::vector<bool> suppressed(candidates.size(), false);
  std::vector<DetectedBox> kept;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (suppressed[order[i]]) continue;
    const DetectedBox& a = candidates[order[i]];
    // What is left of a letter cut by the crop's edge scores higher than its whole line; the
    // line, which covers it, would otherwise be dropped with all its words. The fragment yields
    // to the line instead.
    bool fragment = false;
    for (std::size_t j = i + 1; j < order.size() && !fragment; ++j) {
      fragment = !suppressed[order[j]] && overlap(a, candidates[order[j]]) == Overlap::Fragment;
    }
    if (fragment) continue;
    kept.push_back(a);
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      if (!suppressed[order[j]] && overlap(a, candidates[order[j]]) != Overlap::None) {
        suppressed[order[j]] = true;
      }
    }
  }
  return kept;
}

std::vector<DetectedBox> boxes(const ProbabilityMap& map) {
  std::vector<DetectedBox> candidates;
  for (const auto& border : outer_borders(map)) {
    if (auto box = candidate(map, border)) candidates.push_back(*box);
  }
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  candidate_order(order, candidates);
  auto kept = suppress(candidates, order);
  reading_order(kept, kRowTolerance);
  return kept;
}

}  // namespace postprocess
}  // namespace gm_ocr::detect
