// CTC decoding and character placement under both output contracts, and the recogniser's
// input tensor, on hand-made outputs and crops.

#include <gm-ocr/recognize.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using gm_ocr::Image;
using gm_ocr::PixelFormat;
using gm_ocr::recognize::DecodedText;
using gm_ocr::recognize::RecognitionBounds;
using gm_ocr::recognize::RecognizedChar;

constexpr char32_t kBlank = U' ';

// Probabilities [1, T, K] with the best class of each step at `p` (0.9 unless given).
struct Outputs {
  std::int64_t classes;
  std::vector<float> values;
  std::int64_t steps = 0;

  Outputs(std::int64_t k, const std::vector<int>& path, const std::vector<float>& p = {})
      : classes(k) {
    for (std::size_t t = 0; t < path.size(); ++t) {
      std::vector<float> row(static_cast<std::size_t>(k), 0.0f);
      row[static_cast<std::size_t>(path[t])] = p.empty() ? 0.9f : p[t];
      values.insert(values.end(), row.begin(), row.end());
      ++steps;
    }
  }
  gm_ocr::ctc::ProbabilityArray array() const { return {values, {1, steps, classes}, {}}; }
};

// An alphabet of `k` classes: blank, then a, b, c, ...
std::vector<char32_t> latin(std::size_t k) {
  std::vector<char32_t> a{kBlank};
  for (std::size_t i = 1; i < k; ++i) a.push_back(U'a' + static_cast<char32_t>(i - 1));
  return a;
}

struct Span {
  float start, length;
};

std::vector<Span> spans(const DecodedText& d, bool vertical = false) {
  std::vector<Span> out;
  for (const auto& c : d.chars) out.push_back(vertical ? Span{c.y, c.height} : Span{c.x, c.width});
  return out;
}

void expect_spans(const DecodedText& d, const std::vector<Span>& expected, bool vertical = false) {
  const auto got = spans(d, vertical);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].start, expected[i].start, 1e-4) << "char " << i;
    EXPECT_NEAR(got[i].length, expected[i].length, 1e-4) << "char " << i;
  }
}

TEST(CtcDecode, BestPathCollapseAndPlacement) {
  // The worked example: W = 64, 8 steps, a (class 5) on steps 1-2, b (class 7) on steps 4-6.
  auto alphabet = latin(8);
  alphabet[5] = U'a';
  alphabet[7] = U'b';
  const Outputs example(8, {0, 5, 5, 0, 7, 7, 7, 0});
  auto d = gm_ocr::ctc::decode(example.array(), alphabet, 64, {0, 0, 64, 20}, false);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->text, "ab");
  expect_spans(*d, {{0, 30}, {30, 34}});
  EXPECT_EQ(d->chars[0].y, 0.0f);
  EXPECT_EQ(d->chars[0].height, 20.0f);
  EXPECT_FLOAT_EQ(d->confidence, 0.9f);

  // Vertical text: the same steps along y, the whole crop width across.
  d = gm_ocr::ctc::decode(example.array(), alphabet, 64, {5, 10, 20, 64}, true);
  ASSERT_TRUE(d);
  expect_spans(*d, {{10, 30}, {40, 34}}, true);
  EXPECT_EQ(d->chars[1].x, 5.0f);
  EXPECT_EQ(d->chars[1].width, 20.0f);
}

TEST(CtcDecode, Cases) {
  struct Case {
    std::string name;
    Outputs outputs;
    std::uint32_t width;
    RecognitionBounds bounds;
    std::string text;
    std::vector<Span> spans;
    float confidence;
  };
  std::vector<Case> cases;
  {
    // Equal maxima at one step go to the highest class.
    Outputs tie(10, {0});
    tie.values = std::vector<float>(10, 0.1f);
    tie.values[3] = tie.values[9] = 0.4f;
    cases.push_back({"ties go to the highest class", tie, 8, {0, 0, 8, 20}, "i", {{0, 8}}, 0.4f});
  }
  cases.push_back({"one class over every step spans the crop",
                   Outputs(5, {2, 2, 2, 2}),
                   32,
                   {7, 0, 40, 20},
                   "b",
                   {{7, 40}},
                   0.9f});
  cases.push_back({"a blank between equal classes gives two characters",
                   Outputs(6, {0, 4, 0, 4}),
                   32,
                   {0, 0, 32, 20},
                   "dd",
                   {{0, 20}, {20, 12}},
                   0.9f});
  cases.push_back({"confidence is the mean over the run",
                   Outputs(5, {1, 1, 0, 2}, {0.6f, 0.8f, 0.5f, 1.0f}),
                   32,
                   {0, 0, 32, 20},
                   "ab",
                   {{0, 18}, {18, 14}},
                   0.85f});
  cases.push_back({"a squeezed character still gets length 1",
                   Outputs(5, {1, 2, 1}),
                   24,
                   {0, 0, 1, 20},
                   "aba",
                   {{0, 1}, {1.0f / 3, 1}, {2.0f / 3, 1}},
                   0.9f});
  cases.push_back({"only blanks", Outputs(5, {0, 0, 0, 0}), 32, {0, 0, 32, 20}, "", {}, 0.0f});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d =
        gm_ocr::ctc::decode(c.outputs.array(), latin(static_cast<std::size_t>(c.outputs.classes)),
                            c.width, c.bounds, false);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->text, c.text);
    expect_spans(*d, c.spans);
    EXPECT_FLOAT_EQ(d->confidence, c.confidence);
  }
}

// Where the blank won the step between two words, the space class still scores well above its
// level inside a word; that step is read as a space in scripts written with spaces.
TEST(CtcDecode, WordGapsTheBlankWon) {
  const std::vector<char32_t> alphabet{kBlank, U'a',  U'b', U' ', U'東', U'の',
                                       U'.',   U'한', U'(', U'c', U'\'', U'-'};
  struct Case {
    std::string name;
    std::vector<int> path;
    std::vector<std::pair<int, float>> space;  // step, space probability
    std::string text;
  };
  const std::vector<Case> cases{
      {"clear gap", {1, 0, 0, 2}, {{1, 0.02f}, {2, 0.3f}}, "a b"},
      {"two gaps", {1, 0, 2, 0, 9}, {{1, 0.05f}, {3, 0.2f}}, "a b c"},
      {"letter spacing", {1, 0, 0, 2}, {{1, 0.005f}, {2, 0.001f}}, "ab"},
      {"recogniser's own space", {1, 3, 0, 2}, {{2, 0.3f}}, "a b"},
      {"no blank between", {1, 1, 2, 2}, {{1, 0.3f}, {2, 0.3f}}, "ab"},
      {"ideographs", {4, 0, 4}, {{1, 0.4f}}, "東東"},
      {"kana", {5, 0, 5}, {{1, 0.4f}}, "のの"},
      {"hangul", {7, 0, 7}, {{1, 0.4f}}, "한한"},
      {"latin next to an ideograph", {1, 0, 4}, {{1, 0.4f}}, "a東"},
      {"before a full stop", {1, 0, 6}, {{1, 0.4f}}, "a."},
      {"after a full stop", {6, 0, 2}, {{1, 0.4f}}, ". b"},
      {"after an opening parenthesis", {8, 0, 1}, {{1, 0.4f}}, "(a"},
      // Monospaced fonts leave wide gaps round apostrophes and hyphens inside a word.
      {"before an apostrophe", {1, 0, 10, 0, 2}, {{1, 0.4f}, {3, 0.4f}}, "a'b"},
      {"round a hyphen", {1, 0, 11, 0, 2}, {{1, 0.4f}, {3, 0.4f}}, "a-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outputs outputs(static_cast<std::int64_t>(alphabet.size()), c.path);
    for (const auto& [step, p] : c.space) {
      outputs.values[static_cast<std::size_t>(step) * alphabet.size() + 3] = p;
    }
    const auto width = static_cast<std::uint32_t>(8 * c.path.size());
    auto d = gm_ocr::ctc::decode(outputs.array(), alphabet, width,
                                 {0, 0, static_cast<float>(width), 20}, false);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->text, c.text);
  }

  // The space takes the step where it scored best, with that score, and is placed like any
  // character: u = 8, centres 4, 20 and 28.
  Outputs outputs(static_cast<std::int64_t>(alphabet.size()), {1, 0, 0, 2});
  outputs.values[1 * alphabet.size() + 3] = 0.02f;
  outputs.values[2 * alphabet.size() + 3] = 0.3f;
  auto d = gm_ocr::ctc::decode(outputs.array(), alphabet, 32, {0, 0, 32, 20}, false);
  ASSERT_TRUE(d) << d.error().display();
  ASSERT_EQ(d->chars.size(), 3u);
  EXPECT_EQ(d->chars[1].ch, U' ');
  EXPECT_FLOAT_EQ(d->chars[1].confidence, 0.3f);
  expect_spans(*d, {{0, 12}, {12, 12}, {24, 8}});
  EXPECT_FLOAT_EQ(d->confidence, (0.9f + 0.3f + 0.9f) / 3.0f);
}

TEST(CtcDecode, IdeographsShareTheirTypicalWidth) {
  const std::vector<char32_t> alphabet{kBlank, U'一', U'二', U'三', U'x'};
  // Runs of 2, 3 and 1 steps with u = 10 (W = 48, L = 60): typical width 25, clipped to the crop.
  auto d = gm_ocr::ctc::decode(Outputs(5, {1, 1, 2, 2, 2, 3}).array(), alphabet, 48, {0, 0, 60, 30},
                               false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "一二三");
  expect_spans(*d, {{0, 22.5f}, {22.5f, 25}, {42.5f, 17.5f}});

  // Only one-step ideographs: L / n; a Latin neighbour still splits at the midpoints.
  d = gm_ocr::ctc::decode(Outputs(5, {1, 2}).array(), alphabet, 16, {0, 0, 20, 30}, false);
  ASSERT_TRUE(d);
  expect_spans(*d, {{0, 10}, {10, 10}});
  d = gm_ocr::ctc::decode(Outputs(5, {4, 4, 1, 1}).array(), alphabet, 32, {0, 0, 32, 30}, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "x一");
  expect_spans(*d, {{0, 16}, {16, 16}});
}

// A real alphabet has thousands of classes, read several at a time: wherever in a step the winner,
// a tie or a bad score lies (first, last, or in a remainder that fills no block), it counts.
TEST(CtcDecode, EveryClassOfAWideStepCounts) {
  constexpr std::int64_t kClasses = 23;
  const auto alphabet = latin(kClasses);
  const auto step = [&](const std::vector<std::pair<std::int64_t, float>>& set) {
    std::vector<float> row(kClasses, 0.1f);
    for (const auto& [at, p] : set) row[static_cast<std::size_t>(at)] = p;
    return gm_ocr::ctc::decode({row, {1, 1, kClasses}, {}}, alphabet, 8, {0, 0, 8, 20}, false);
  };
  const auto letter = [&](std::int64_t c) {
    return c == 0 ? std::string() : std::string(1, static_cast<char>('a' + c - 1));
  };
  for (std::int64_t at = 0; at < kClasses; ++at) {
    SCOPED_TRACE(at);
    auto d = step({{at, 0.5f}});
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->text, letter(at));
    for (std::int64_t later = at + 1; later < kClasses; ++later) {
      d = step({{at, 0.5f}, {later, 0.5f}});
      ASSERT_TRUE(d);
      EXPECT_EQ(d->text, letter(later)) << "tie with " << later;
    }
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity(), 1.5f, -0.5f}) {
      d = step({{(at + 5) % kClasses, 0.5f}, {at, bad}});
      ASSERT_FALSE(d) << "bad score " << bad;
      EXPECT_EQ(d.error().message(), "invalid CTC probability");
    }
  }
}

TEST(CtcDecode, Failures) {
  const auto alphabet = latin(5);
  const Outputs good(5, {0, 1, 2, 0});
  struct Case {
    std::string name;
    gm_ocr::ctc::ProbabilityArray array;
    std::uint32_t width;
    std::string message;
  };
  std::vector<float> nan_values = good.values;
  nan_values[7] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> over = good.values;
  over[3] = 1.0000001f;
  std::vector<float> negative = good.values;
  negative[19] = -0.01f;
  const std::vector<Case> cases{
      {"two dimensions",
       {good.values, {4, 5}, {}},
       32,
       "recognition output has 2 dimensions, expected 3 (batch, seq_len, num_classes)"},
      {"batch of 2",
       {good.values, {2, 2, 5}, {}},
       32,
       "CTC batch, sequence or alphabet dimensions do not match"},
      {"classes differ from the alphabet",
       {good.values, {1, 5, 4}, {}},
       40,
       "CTC batch, sequence or alphabet dimensions do not match"},
      {"no steps",
       {{}, {1, 0, 5}, {}},
       32,
       "CTC batch, sequence or alphabet dimensions do not match"},
      {"grid", good.array(), 100,
       "CTC spatial grid mismatch: input width 100 requires 12 columns, got 4"},
      {"width up to 4 needs 0 steps", good.array(), 4,
       "CTC spatial grid mismatch: input width 4 requires 0 columns, got 4"},
      {"not contiguous",
       {good.values, {1, 4, 5}, {20, 1, 4}},
       32,
       "output tensor is not contiguous in memory"},
      {"not a number", {nan_values, {1, 4, 5}, {}}, 32, "invalid CTC probability"},
      {"above 1", {over, {1, 4, 5}, {}}, 32, "invalid CTC probability"},
      {"below 0 on the last step", {negative, {1, 4, 5}, {}}, 32, "invalid CTC probability"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = gm_ocr::ctc::decode(c.array, alphabet, c.width, {0, 0, 32, 20}, false);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), gm_ocr::OcrError::Kind::Inference);
    EXPECT_EQ(d.error().message(), c.message);
  }
  // The ends of the range, negative zero included, are probabilities.
  std::vector<float> edges = good.values;
  edges[0] = 1.0f;
  edges[1] = -0.0f;
  EXPECT_TRUE(gm_ocr::ctc::decode({edges, {1, 4, 5}, {}}, alphabet, 32, {0, 0, 32, 20}, false));
}

TEST(ReducedDecode, TokensAndPlacement) {
  const std::vector<std::string> tokens{"", "ab", "c", "日本"};
  // One token of two characters over the crop 10 to 30.
  const std::vector<std::int64_t> one{1, 1};
  auto d = gm_ocr::reduced::decode_reduced_output(one, std::vector<float>{0.9f, 0.7f}, tokens,
                                                  {10, 0, 20, 16}, false);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->text, "ab");
  expect_spans(*d, {{10, 10}, {20, 10}});
  EXPECT_FLOAT_EQ(d->chars[1].confidence, 0.8f);

  // Two tokens over 8 steps of L = 80 (k = 10): centres 2 and 4.5, split at 32.5; the line
  // confidence counts each character of a token.
  const std::vector<std::int64_t> two{0, 1, 1, 0, 2, 0, 0, 0};
  const std::vector<float> p{0.5f, 0.9f, 0.9f, 0.5f, 0.6f, 0.5f, 0.5f, 0.5f};
  d = gm_ocr::reduced::decode_reduced_output(two, p, tokens, {0, 4, 80, 16}, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "abc");
  expect_spans(*d, {{0, 16.25f}, {16.25f, 16.25f}, {32.5f, 47.5f}});
  EXPECT_FLOAT_EQ(d->confidence, 0.8f);

  // Vertical, and ideographs split like any token.
  d = gm_ocr::reduced::decode_reduced_output(std::vector<std::int64_t>{3}, std::vector<float>{1.0f},
                                             tokens, {2, 10, 16, 40}, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "日本");
  expect_spans(*d, {{10, 20}, {30, 20}}, true);
  EXPECT_EQ(d->chars[0].x, 2.0f);
  EXPECT_EQ(d->chars[0].width, 16.0f);

  d = gm_ocr::reduced::decode_reduced_output(
      std::vector<std::int64_t>{0, 0}, std::vector<float>{0.0f, 1.0f}, tokens, {0, 0, 8, 8}, false);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->text.empty());
  EXPECT_EQ(d->confidence, 0.0f);
}

TEST(ReducedDecode, Failures) {
  const std::vector<std::string> tokens{"", "a", "", "b"};
  struct Case {
    std::string name;
    std::vector<std::int64_t> indices;
    std::vector<float> p;
    RecognitionBounds bounds;
    std::string message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases{
      {"empty", {}, {}, {0, 0, 8, 8}, "empty or unequal reduced CTC outputs"},
      {"unequal", {1, 1}, {0.5f}, {0, 0, 8, 8}, "empty or unequal reduced CTC outputs"},
      {"zero width", {1}, {0.5f}, {0, 0, 0, 8}, "invalid recognition bounds"},
      {"negative x", {1}, {0.5f}, {-1, 0, 8, 8}, "invalid recognition bounds"},
      {"not-a-number height", {1}, {0.5f}, {0, 0, 8, nan}, "invalid recognition bounds"},
      {"class -1", {1, -1}, {0.5f, 0.5f}, {0, 0, 8, 8}, "negative CTC class"},
      {"class C", {4}, {0.5f}, {0, 0, 8, 8}, "CTC class outside alphabet"},
      {"empty token", {2}, {0.5f}, {0, 0, 8, 8}, "empty nonblank CTC token"},
      {"probability above 1", {1, 1}, {0.5f, 1.0000001f}, {0, 0, 8, 8}, "invalid CTC probability"},
      {"probability in a blank run", {0, 1}, {nan, 0.5f}, {0, 0, 8, 8}, "invalid CTC probability"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = gm_ocr::reduced::decode_reduced_output(c.indices, c.p, tokens, c.bounds, false);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), gm_ocr::OcrError::Kind::Inference);
    EXPECT_EQ(d.error().message(), c.message);
  }
}

Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image image = Image::blank(w, h, PixelFormat::Rgb8);
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
  }
  return image;
}

TEST(LineTensor, WidthAndNormalisation) {
  struct Case {
    std::string name;
    Image crop;
    std::uint32_t width;
    std::array<float, 3> channels;  // blue, green, red at every position
  };
  const std::vector<Case> cases{
      {"white, resized up", solid(100, 24, 255, 255, 255), 200, {1, 1, 1}},
      {"black, unchanged size", solid(96, 48, 0, 0, 0), 96, {-1, -1, -1}},
      {"red, resized down to one column", solid(10, 480, 255, 0, 0), 1, {-1, -1, 1}},
      {"blue", solid(31, 17, 0, 0, 255), 88, {1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tensor = gm_ocr::recognize::preprocess::line_tensor(c.crop);
    ASSERT_TRUE(tensor) << tensor.error().display();
    EXPECT_EQ(tensor->width, c.width);
    const std::size_t plane = std::size_t{48} * c.width;
    ASSERT_EQ(tensor->data.size(), 3 * plane);
    for (std::size_t ch = 0; ch < 3; ++ch) {
      for (std::size_t i = 0; i < plane; ++i) {
        ASSERT_EQ(tensor->data[ch * plane + i], c.channels[ch]) << "channel " << ch << " at " << i;
      }
    }
  }
  auto zero = gm_ocr::recognize::preprocess::line_tensor(Image::blank(0, 5, PixelFormat::Rgb8));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "line crop has zero dimensions");
  auto wide = gm_ocr::recognize::preprocess::line_tensor(Image::blank(961, 5, PixelFormat::Rgb8));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "line exceeds recognition input budget");
}

TEST(LineTensor, TriangleFilterAveragesWhenShrinking) {
  // Columns alternating black and white, halved: every output column is mid grey; a step edge
  // stays where it was.
  Image stripes = Image::blank(96, 96, PixelFormat::Gray8);
  for (std::uint32_t y = 0; y < 96; ++y)
    for (std::uint32_t x = 0; x < 96; ++x) stripes.pixels[y * 96 + x] = x % 2 ? 255 : 0;
  auto tensor = gm_ocr::recognize::preprocess::line_tensor(stripes);
  ASSERT_TRUE(tensor);
  ASSERT_EQ(tensor->width, 48u);
  for (std::size_t x = 1; x + 1 < 48; ++x) EXPECT_NEAR(tensor->data[10 * 48 + x], 0.0f, 0.02f) << x;

  Image doubled = Image::blank(192, 96, PixelFormat::Gray8);
  for (std::uint32_t y = 0; y < 96; ++y)
    for (std::uint32_t x = 96; x < 192; ++x) doubled.pixels[y * 192 + x] = 255;
  tensor = gm_ocr::recognize::preprocess::line_tensor(doubled);
  ASSERT_TRUE(tensor);
  ASSERT_EQ(tensor->width, 96u);
  EXPECT_EQ(tensor->data[5 * 96 + 46], -1.0f);
  EXPECT_EQ(tensor->data[5 * 96 + 49], 1.0f);
}

}  // namespace
