// Detection without the model: the input tensor, borders, box scoring and expansion,
// suppression and both box orders, on hand-made probability maps and boxes.

#include <gm-ocr/detect.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace gm_ocr::detect;
using postprocess::ProbabilityMap;

// Stands for a broken coordinate or score in the order tests. Comparing it with anything using <
// or > is false, so a sort meets it as neither smaller nor larger than its neighbour.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A map of `w` x `h` background values with filled rectangles [x0, x1) x [y0, y1).
struct MapBuilder {
  std::uint32_t w, h;
  std::vector<float> values;
  // The width is widened before the multiplication, so the element count is computed in size_t
  // rather than in 32 bits. The values are stored row by row, which is the layout fill relies on.
  MapBuilder(std::uint32_t width, std::uint32_t height, float background = 0.0f)
      : w(width), h(height), values(static_cast<std::size_t>(width) * height, background) {}
  // The end coordinates are exclusive: fill(10, 20, 51, 31, v) sets columns 10 to 50 and rows 20
  // to 30. Nothing checks the rectangle against the map, so callers must keep x1 <= w and y1 <= h.
  MapBuilder& fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                   float v) {
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) values[y * w + x] = v;
    // Returning the builder lets calls be chained. A later fill overwrites an earlier one, which
    // is how a hole is cut into a block.
    return *this;
  }
  ProbabilityMap map() const { return {values, w, h}; }
};

// A box with the given centre (a score to tell boxes apart).
DetectedBox centred(float cx, float cy, float score = 0.9f) {
  // The box is 10 wide and 4 high, so its edges average back to (cx, cy). The order tests vary
  // only the centres and the scores.
  return DetectedBox::from_edges(cx - 5, cy - 2, cx + 5, cy + 2, score);
}

// Each side is checked against the limit by itself: 961 fails although the height is only 10. An
// empty image is refused with its own message before any tensor exists.
TEST(DetectPreprocess, RejectsBadSizesAndPadsToMultiplesOf32) {
  auto too_wide =
      preprocess::image_tensor(gm_ocr::Image::blank(961, 10, gm_ocr::PixelFormat::Rgb8));
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().display(), "image error: dimensions 961x10 exceed 960px limit");
  auto empty = preprocess::image_tensor(gm_ocr::Image::blank(0, 10, gm_ocr::PixelFormat::Rgb8));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "image has zero dimensions");

  // The limit is inclusive, and 960 = 30 * 32, so the largest image gets no padding.
  auto largest =
      preprocess::image_tensor(gm_ocr::Image::blank(960, 960, gm_ocr::PixelFormat::Rgb8));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->padded_width, 960u);
  EXPECT_EQ(largest->padded_height, 960u);

  // A red pixel at (1, 0) of a 100 x 37 RGBA image: channel 0 is blue, 2 is red.
  auto image = gm_ocr::Image::blank(100, 37, gm_ocr::PixelFormat::Rgba8);
  // RGBA takes four bytes per pixel, so pixel (1, 0) starts at byte 4 with red, and byte 7 is its
  // alpha. Green and blue stay 0.
  image.pixels[4] = 255;
  image.pixels[7] = 255;
  auto tensor = preprocess::image_tensor(image);
  ASSERT_TRUE(tensor);
  // Each side is rounded up by itself: 100 becomes 4 * 32 = 128 and 37 becomes 2 * 32 = 64.
  EXPECT_EQ(tensor->padded_width, 128u);
  EXPECT_EQ(tensor->padded_height, 64u);
  // The tensor holds one whole channel after another, so channel c of pixel (x, y) is at c * plane
  // + y * 128 + x. The row stride is the padded width, not the image's 100.
  const std::size_t plane = 128 * 64;
  // The means and deviations go by channel position, not by colour: blue, in channel 0, is
  // normalised with 0.485 and 0.229. A blue of 0 gives about -2.12, and the red 255 below is
  // scaled to 1 first and gives 2.64.
  EXPECT_FLOAT_EQ(tensor->data[1], (0.0f - 0.485f) / 0.229f);
  EXPECT_FLOAT_EQ(tensor->data[2 * plane + 1], (1.0f - 0.406f) / 0.225f);
  EXPECT_FLOAT_EQ(tensor->data[plane + 0], (0.0f - 0.456f) / 0.224f);
  // Index 100 is the first column after the image in row 0. Padding is a plain 0 in the finished
  // tensor, unlike a black image pixel, which normalises to about -2.12 in this channel.
  EXPECT_EQ(tensor->data[100], 0.0f);           // right padding
  EXPECT_EQ(tensor->data[37 * 128 + 5], 0.0f);  // bottom padding
}

TEST(DetectPostprocess, UnclipDistance) {
  // The distance is 1.5 * area / perimeter: 1.5 * 400 / 100 = 6. For a 2 x 2 box it would be 1.5 *
  // 4 / 8 = 0.75, which the lower bound lifts to 1.
  EXPECT_FLOAT_EQ(postprocess::unclip_distance(40, 10), 6.0f);
  EXPECT_FLOAT_EQ(postprocess::unclip_distance(2, 2), 1.0f);  // raised to at least 1
}

TEST(DetectPostprocess, OuterBordersComeInRasterOrderOfTheirFirstPixel) {
  // A ring whose hole holds an island, and a block further left that starts lower than the ring.
  MapBuilder m(64, 48);
  // The order of the fills matters: the block is drawn first, the hole is cut out of it, and the
  // island goes into the hole. Any other order would wipe out one of the shapes.
  m.fill(20, 10, 40, 30, 1.0f).fill(24, 14, 36, 26, 0.0f).fill(28, 18, 32, 22, 1.0f);
  m.fill(2, 12, 7, 17, 1.0f);
  const auto borders = postprocess::outer_borders(m.map());
  ASSERT_EQ(borders.size(), 3u);  // the hole is not an outer border
  std::vector<Point> firsts;
  for (const auto& border : borders) {
    // The smallest point by y, then x, is the border's first pixel in raster order, wherever in
    // the list the tracing put it.
    firsts.push_back(*std::min_element(border.begin(), border.end(), [](Point a, Point b) {
      return a.y != b.y ? a.y < b.y : a.x < b.x;
    }));
  }
  // The ring starts in row 10, the left block in row 12 and the island in row 18. The order
  // therefore follows y before x, and the nested island takes its turn like an outer shape.
  EXPECT_EQ(firsts, (std::vector<Point>{{20, 10}, {2, 12}, {28, 18}}));
}

TEST(DetectPostprocess, BoxesFromAMap) {
  struct Case {
    std::string name;
    MapBuilder map;
    std::vector<DetectedBox> expected;
  };
  std::vector<Case> cases;
  // The comparison with the threshold is strict: 0.3 itself is not text, so a uniform map at that
  // value yields no region.
  cases.push_back({"every value at the threshold is background", MapBuilder(64, 64, 0.3f), {}});
  // Box sizes are the differences between the outermost pixel coordinates, not pixel counts. One
  // pixel spans 10..10 and has width and height 0, so it is dropped.
  cases.push_back({"a single pixel", MapBuilder(64, 64).fill(10, 10, 11, 11, 1.0f), {}});
  cases.push_back(
      {"a one-pixel line has no height", MapBuilder(64, 64).fill(5, 5, 30, 6, 1.0f), {}});
  // Bounding values 10..50 x 20..30: w 40, h 10, d 6.
  cases.push_back({"one line",
                   MapBuilder(96, 64).fill(10, 20, 51, 31, 0.8f),
                   {DetectedBox::from_edges(4, 14, 56, 36, 0.8f)}});
  // At 0.45 the region passes the 0.3 pixel threshold and is found. It then falls at the second
  // check, where the box's score has to reach 0.5.
  cases.push_back(
      {"a weak region scores below 0.5", MapBuilder(96, 64).fill(10, 20, 51, 31, 0.45f), {}});
  // Expansion stops at the map's edges (the map is the padded input).
  cases.push_back({"clamped to the map",
                   MapBuilder(64, 32).fill(1, 1, 64, 11, 0.9f),
                   {DetectedBox::from_edges(0, 0, 64, 10 + 837.0f / 142.0f, 0.9f)}});
  // The lower line is found first in raster order but a row ends up by centre height.
  cases.push_back(
      {"reading order",
       MapBuilder(128, 96)
           .fill(60, 10, 101, 21, 0.7f)
           .fill(5, 12, 46, 23, 0.9f)
           .fill(5, 60, 46, 71, 0.6f),
       {DetectedBox::from_edges(-1, 6, 51, 28, 0.9f), DetectedBox::from_edges(54, 4, 106, 26, 0.7f),
        DetectedBox::from_edges(-1, 54, 51, 76, 0.6f)}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reading order case lists unclamped left edges: 5 - 6 = -1. They are raised to 0 here
    // because boxes stops at the map's edge. No expected y is below 0, so only x needs this.
    for (auto& b : c.expected)
      for (auto& p : b.corners) p.x = std::max(p.x, 0.0f);
    const auto found = postprocess::boxes(c.map.map());
    // Fatal on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      for (std::size_t k = 0; k < 4; ++k) {
        // Corners are compared pairwise, so their order within a box counts too. The small
        // tolerances allow for float rounding in the expansion and in the averaged score.
        EXPECT_NEAR(found[i].corners[k].x, c.expected[i].corners[k].x, 1e-4) << i << "/" << k;
        EXPECT_NEAR(found[i].corners[k].y, c.expected[i].corners[k].y, 1e-4) << i << "/" << k;
      }
      EXPECT_NEAR(found[i].score, c.expected[i].score, 1e-6);
    }
  }
}

// Two rules are covered. Boxes that overlap by an IoU above 0.3 leave only the higher-ranked one.
// Below that, a box lying almost wholly inside another yields to it, even when the inner one ranks
// higher. In both rules the box that wins must itself still be kept.
TEST(DetectPostprocess, Suppression) {
  struct Case {
    std::string name;
    std::vector<DetectedBox> candidates;
    std::vector<std::size_t> kept;  // indices into candidates, in kept order
  };
  // In the first case the overlap is 100 and the union 300, so IoU is 1/3 and one box falls; one
  // unit further apart gives 90 / 310 = 0.29 and both stay. The first fragment has area 80 inside
  // a line of 6600, so IoU is only 0.012 and containment decides. In the suppressed-line case, box
  // 0 removes box 2 at 6600 / 9000 = 0.73, and box 1, only 40% covered by box 0, survives.
  const std::vector<Case> cases{
      {"IoU 1/3: the higher score stays",
       {DetectedBox::from_edges(10, 0, 30, 10, 0.7f), DetectedBox::from_edges(0, 0, 20, 10, 0.8f)},
       {1}},
      {"IoU 1/3 with equal scores: the larger stays",
       {DetectedBox::from_edges(0, 0, 20, 10, 0.8f), DetectedBox::from_edges(10, 0, 31, 10, 0.8f)},
       {1}},
      {"IoU 0.29 and little cover: both stay",
       {DetectedBox::from_edges(0, 0, 20, 10, 0.8f), DetectedBox::from_edges(11, 0, 31, 10, 0.7f)},
       {0, 1}},
      {"inside a higher-ranked box",
       {DetectedBox::from_edges(0, 0, 100, 20, 0.9f),
        DetectedBox::from_edges(10, 5, 30, 15, 0.85f)},
       {0}},
      {"IoU 0.35: the higher score stays",
       {DetectedBox::from_edges(0, 0, 27, 10, 0.7f), DetectedBox::from_edges(13, 0, 40, 10, 0.8f)},
       {1}},
      {"IoU 0.35 with equal scores: the larger stays",
       {DetectedBox::from_edges(0, 0, 27, 10, 0.8f), DetectedBox::from_edges(13, 0, 41, 10, 0.8f)},
       {1}},
      {"covering 100% of a higher-ranked box at IoU above 0.3",
       {DetectedBox::from_edges(0, 0, 10, 10, 0.9f), DetectedBox::from_edges(0, 0, 15, 15, 0.8f)},
       {0}},
      // What is left of a letter cut by the crop's edge, inside the expanded box of its line.
      {"a fragment yields to the line that holds it",
       {DetectedBox::from_edges(0, 5, 8, 15, 0.95f), DetectedBox::from_edges(0, 0, 300, 22, 0.8f)},
       {1}},
      {"every fragment of a line yields to it",
       {DetectedBox::from_edges(0, 5, 8, 15, 0.95f), DetectedBox::from_edges(0, 0, 300, 22, 0.8f),
        DetectedBox::from_edges(290, 2, 300, 20, 0.9f)},
       {1}},
      {"a fragment of a box suppressed before stays",
       {DetectedBox::from_edges(0, 0, 300, 24, 0.99f), DetectedBox::from_edges(0, 20, 8, 30, 0.95f),
        DetectedBox::from_edges(0, 2, 300, 30, 0.8f)},
       {0, 1}},
      {"covering 60% of a higher-ranked box",
       {DetectedBox::from_edges(0, 0, 10, 10, 0.9f), DetectedBox::from_edges(4, 0, 40, 10, 0.8f)},
       {0, 1}},
      {"a suppressed box suppresses nothing",
       {DetectedBox::from_edges(0, 0, 20, 10, 0.9f), DetectedBox::from_edges(10, 0, 30, 10, 0.8f),
        DetectedBox::from_edges(20, 0, 40, 10, 0.7f)},
       {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> order(c.candidates.size());
    // The indices start in discovery order, which is what candidate_order falls back on for full
    // ties. It must run before suppress, which takes the rank of each box from this list.
    std::iota(order.begin(), order.end(), std::size_t{0});
    postprocess::candidate_order(order, c.candidates);
    const auto kept = postprocess::suppress(c.candidates, order);
    std::vector<DetectedBox> expected;
    for (std::size_t i : c.kept) expected.push_back(c.candidates[i]);
    // Whole boxes are compared in sequence, so the test also fails if the right boxes come back in
    // the wrong order.
    EXPECT_EQ(kept, expected);
  }
}

TEST(BoxOrder, CandidateOrder) {
  struct Case {
    std::string name;
    std::vector<DetectedBox> candidates;
    std::vector<std::size_t> expected;
  };
  // In the negative-area case the first box is 5 high and -5 wide; it and the NaN box both count
  // as 0, so they follow the unit box in discovery order. In the NaN-score case the areas are 100,
  // 400 and 50: the NaN box leads by area, and 0.9 then goes before 0.8.
  const std::vector<Case> cases{
      {"score first",
       {DetectedBox::from_edges(0, 0, 50, 50, 0.6f), DetectedBox::from_edges(0, 0, 5, 5, 0.9f)},
       {1, 0}},
      {"equal scores: larger area",
       {DetectedBox::from_edges(0, 0, 5, 5, 0.7f), DetectedBox::from_edges(0, 0, 6, 5, 0.7f)},
       {1, 0}},
      {"equal scores and areas: found first",
       {DetectedBox::from_edges(0, 0, 5, 5, 0.7f), DetectedBox::from_edges(9, 9, 14, 14, 0.7f)},
       {0, 1}},
      {"negative and not-a-number areas count as 0",
       {DetectedBox::from_edges(5, 5, 0, 10, 0.7f), DetectedBox::from_edges(kNaN, 0, 5, 5, 0.7f),
        DetectedBox::from_edges(0, 0, 1, 1, 0.7f)},
       {2, 0, 1}},
      {"a not-a-number score is placed by area",
       {DetectedBox::from_edges(0, 0, 10, 10, 0.8f), DetectedBox::from_edges(0, 0, 20, 20, kNaN),
        DetectedBox::from_edges(0, 0, 5, 10, 0.9f)},
       {1, 2, 0}},
      {"one candidate", {DetectedBox::from_edges(0, 0, 5, 5, 0.7f)}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> order(c.candidates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    postprocess::candidate_order(order, c.candidates);
    EXPECT_EQ(order, c.expected);
  }
  // An empty list must come back empty, without any access to a first element.
  std::vector<std::size_t> none;
  postprocess::candidate_order(none, {});
  EXPECT_TRUE(none.empty());
}

// The centres are 8, 8 and 16 apart in y, against a row limit of 10. By x, C goes before B and B
// before A, yet by y A goes before C. That is a cycle with no single right answer, so the result
// depends on the input. The expected strings match an insertion sort: for ABC, B moves before A,
// then C is compared with A only and stays, giving BAC.
TEST(BoxOrder, ReadingOrderOfThreeBoxesInEveryInputOrder) {
  // A and B share a row, B and C share a row, A and C do not.
  const DetectedBox a = centred(100, 0, 0.1f), b = centred(50, 8, 0.2f), c = centred(0, 16, 0.3f);
  const auto name = [&](const DetectedBox& x) { return x == a ? 'A' : x == b ? 'B' : 'C'; };
  const std::vector<std::pair<std::string, std::string>> cases{{"ABC", "BAC"}, {"ACB", "ACB"},
                                                               {"BAC", "BAC"}, {"BCA", "CBA"},
                                                               {"CAB", "ACB"}, {"CBA", "CBA"}};
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    std::vector<DetectedBox> boxes;
    for (char ch : input) boxes.push_back(ch == 'A' ? a : ch == 'B' ? b : c);
    postprocess::reading_order(boxes, kRowTolerance);
    std::string result;
    for (const auto& box : boxes) result += name(box);
    EXPECT_EQ(result, expected);
  }
}

TEST(BoxOrder, ReadingOrderRowTolerance) {
  struct Case {
    std::string name;
    std::vector<DetectedBox> boxes;
    std::vector<float> expected_scores;
  };
  // The limit is strict: 9.9 apart is still one row, 10.0 is not. In the 10.0 case the left box
  // comes first in the input and has to move back, so sorting by x would be noticed. The NaN
  // centre lies in the same row as its neighbour, where the x comparison is false both ways and
  // nothing moves.
  const std::vector<Case> cases{
      {"9.9 apart: by centre x", {centred(50, 0, 0.1f), centred(10, 9.9f, 0.2f)}, {0.2f, 0.1f}},
      {"9 apart: by centre x", {centred(50, 0, 0.1f), centred(10, 9, 0.2f)}, {0.2f, 0.1f}},
      {"10.0 apart: by centre y", {centred(10, 10, 0.1f), centred(50, 0, 0.2f)}, {0.2f, 0.1f}},
      {"equal centre x keeps the order",
       {centred(10, 0, 0.9f), centred(10, 3, 0.8f)},
       {0.9f, 0.8f}},
      {"a not-a-number centre keeps the order",
       {DetectedBox::from_edges(kNaN, 0, kNaN, 4, 0.5f), centred(10, 0, 0.4f)},
       {0.5f, 0.4f}},
      {"one box", {centred(10, 0, 0.3f)}, {0.3f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto boxes = c.boxes;
    postprocess::reading_order(boxes, kRowTolerance);
    std::vector<float> scores;
    // The score serves as the box's identity. Sorting only moves boxes, so exact float comparison
    // is sound here.
    for (const auto& box : boxes) scores.push_back(box.score);
    EXPECT_EQ(scores, c.expected_scores);
  }
}

TEST(BoxOrder, LongListsUseAStableMergeSort) {
  // 6 rows of 5 boxes given bottom row first and right to left, with each box doubled (same
  // centre): rows top to bottom, left to right, and each pair in its given order.
  std::vector<DetectedBox> boxes;
  for (int row = 5; row >= 0; --row) {
    for (int col = 4; col >= 0; --col) {
      // Encodes the grid position: row 5, column 4 is 0.54 and its twin 0.541. The expected list
      // uses the same expression, so the floats match exactly.
      const float id = static_cast<float>(row * 10 + col) / 100.0f;
      boxes.push_back(centred(static_cast<float>(col) * 30, static_cast<float>(row) * 25, id));
      boxes.push_back(
          centred(static_cast<float>(col) * 30, static_cast<float>(row) * 25, id + 0.001f));
    }
  }
  // The grid gives 6 * 5 * 2 = 60 boxes. This guard keeps the list longer than 20 if the grid is
  // ever made smaller. Rows are 25 apart, well beyond the row limit, so no ordering cycle can
  // arise.
  ASSERT_GT(boxes.size(), 20u);
  postprocess::reading_order(boxes, kRowTolerance);
  std::vector<float> expected;
  for (int row = 0; row < 6; ++row) {
    for (int col = 0; col < 5; ++col) {
      const float id = static_cast<float>(row * 10 + col) / 100.0f;
      expected.push_back(id);
      expected.push_back(id + 0.001f);
    }
  }
  std::vector<float> scores;
  for (const auto& box : boxes) scores.push_back(box.score);
  EXPECT_EQ(scores, expected);

  // Candidates: 25 of equal score and area keep their discovery order, others go by score.
  std::vector<DetectedBox> candidates(25, DetectedBox::from_edges(0, 0, 5, 5, 0.6f));
  // One better score in the middle must move to the front without disturbing the rest: the result
  // is 17, then 0 to 16, then 18 to 24.
  candidates[17].score = 0.9f;
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  postprocess::candidate_order(order, candidates);
  std::vector<std::size_t> want{17};
  for (std::size_t i = 0; i < 25; ++i)
    if (i != 17) want.push_back(i);
  EXPECT_EQ(order, want);
}

}  // namespace
