#include <gm-screen-text/screen_text.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using gm_screen_text::CropMapping;
using gm_screen_text::CropRect;
using gm_screen_text::ObservedWord;
using gm_screen_text::ScreenTextError;
using gm_screen_text::ScreenTextObservation;
using gm_screen_text::SharedText;
using gm_screen_text::WordConfidence;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SharedText line_text(std::string text) {
  return std::make_shared<const std::string>(text);
}

// A word over bytes [start, end) of `line`, 10 px wide per word slot on a 100 x 50 crop.
ObservedWord word(const SharedText& line, std::size_t start, std::size_t end,
                  std::size_t line_index = 0) {
  auto span = ScreenTextObservation::check_range(line, start, end);
  EXPECT_TRUE(span);
  return ObservedWord{.text = std::string(span->as_str()),
                      .confidence = WordConfidence{0.9f, 1},
                      .source = *span,
                      .bounds = {static_cast<double>(start), 10, 10, 10},
                      .line = line_index};
}

TEST(ScreenTextError, DisplayTexts) {
  const std::vector<std::pair<ScreenTextError, std::string>> cases{
      {ScreenTextError::zero_crop(), "crop dimensions must be nonzero"},
      {ScreenTextError::invalid_range(),
       "text range is empty, outside the observation, or splits a Unicode scalar"},
      {ScreenTextError::empty_word(3),
       "word 3 is empty or its repaired spelling changes scalar alignment"},
      {ScreenTextError::invalid_bounds(0), "word 0 has nonfinite, empty or out-of-crop bounds"},
      {ScreenTextError::invalid_confidence(12), "word 12 has invalid confidence"},
      {ScreenTextError::inconsistent_order(1),
       "word 1 has inconsistent source order or boundaries"},
      {ScreenTextError::invalid_geometry(), "invalid crop-to-desktop geometry"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(ScreenTextObservation, CheckRange) {
  const auto text = line_text("a\xC3\xA9z");  // a, é (two bytes), z
  struct Case {
    std::size_t start, end;
    bool ok;
  };
  const std::vector<Case> cases{
      {0, 4, true},  {1, 3, true}, {3, 4, true},  // whole text, é, z
      {1, 1, false},                              // empty
      {0, 5, false},                              // one past the end
      {2, 4, false},                              // starts inside é
      {0, 2, false},                              // ends inside é
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
    auto span = ScreenTextObservation::check_range(text, c.start, c.end);
    ASSERT_EQ(span.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(span->as_str(), std::string_view(*text).substr(c.start, c.end - c.start));
      EXPECT_EQ(span->text(), text);
    } else {
      EXPECT_EQ(span.error().display(),
                "text range is empty, outside the observation, or splits a Unicode scalar");
    }
  }
  // A failed check releases the reference it was given.
  auto owned = line_text("ab");
  std::weak_ptr<const std::string> watch = owned;
  EXPECT_FALSE(ScreenTextObservation::check_range(std::move(owned), 2, 2));
  EXPECT_TRUE(watch.expired());
}

TEST(ScreenTextObservation, EmptyObservations) {
  auto zero = ScreenTextObservation::create(0, 50, {});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "crop dimensions must be nonzero");
  EXPECT_EQ(ScreenTextObservation::create(40, 0, {}).error(), ScreenTextError::zero_crop());
  auto empty = ScreenTextObservation::create(100, 50, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->words().empty());
  EXPECT_EQ(empty->crop_width(), 100u);
  EXPECT_EQ(empty->crop_height(), 50u);
}

TEST(ScreenTextObservation, WordRules) {
  const auto first = line_text("ab  cd ef");
  const auto second = line_text("gh ij");
  // Three valid words, two on line 0 and one on line 1; each case breaks one rule.
  const auto base = [&] {
    return std::vector<ObservedWord>{word(first, 0, 2), word(first, 4, 6), word(second, 0, 2, 1)};
  };
  struct Case {
    std::string name;
    std::function<void(std::vector<ObservedWord>&)> change;
    std::optional<ScreenTextError> error;
  };
  const std::vector<Case> cases{
      {"valid", [](auto&) {}, std::nullopt},
      {"spaces only", [](auto& w) { w[0].text = "  "; }, ScreenTextError::empty_word(0)},
      {"one scalar more", [](auto& w) { w[1].text = "cde"; }, ScreenTextError::empty_word(1)},
      {"one scalar less", [](auto& w) { w[1].text = "c"; }, ScreenTextError::empty_word(1)},
      {"repaired, same count",
       [](auto& w) {
         w[1].text =
             "\xC3\xA7"
             "d";
       },
       std::nullopt},
      {"on the right and bottom edges",
       [](auto& w) {
         w[2].bounds = {90, 40, 10, 10};
       },
       std::nullopt},
      {"past the right edge",
       [](auto& w) {
         w[2].bounds = {90.5, 40, 10, 10};
       },
       ScreenTextError::invalid_bounds(2)},
      {"past the bottom edge",
       [](auto& w) {
         w[2].bounds = {0, 41, 10, 10};
       },
       ScreenTextError::invalid_bounds(2)},
      {"zero width", [](auto& w) { w[0].bounds.width = 0; }, ScreenTextError::invalid_bounds(0)},
      {"negative x", [](auto& w) { w[1].bounds.x = -1; }, ScreenTextError::invalid_bounds(1)},
      {"nan y", [](auto& w) { w[1].bounds.y = kNan; }, ScreenTextError::invalid_bounds(1)},
      {"infinite height", [](auto& w) { w[1].bounds.height = kInf; },
       ScreenTextError::invalid_bounds(1)},
      {"confidence 0",
       [](auto& w) {
         w[0].confidence = WordConfidence{0.0f, 7};
       },
       std::nullopt},
      {"confidence 1",
       [](auto& w) {
         w[0].confidence = WordConfidence{1.0f, 1};
       },
       std::nullopt},
      {"no confidence", [](auto& w) { w[0].confidence.reset(); }, std::nullopt},
      {"confidence above 1",
       [](auto& w) {
         w[1].confidence = WordConfidence{std::nextafter(1.0f, 2.0f), 1};
       },
       ScreenTextError::invalid_confidence(1)},
      {"nan confidence",
       [](auto& w) {
         w[1].confidence = WordConfidence{std::numeric_limits<float>::quiet_NaN(), 1};
       },
       ScreenTextError::invalid_confidence(1)},
      {"joined first word", [](auto& w) { w[0].joined = true; },
       ScreenTextError::inconsistent_order(0)},
      {"joined with text in the gap",
       [](auto& w) {
         w[1].joined = true;
         w[1].gap_has_text = true;
       },
       ScreenTextError::inconsistent_order(1)},
      {"joined on the same line", [](auto& w) { w[1].joined = true; }, std::nullopt},
      {"joined across lines", [](auto& w) { w[2].joined = true; },
       ScreenTextError::inconsistent_order(2)},
      {"line goes back", [](auto& w) { w[1].line = 1, w[2].line = 0; },
       ScreenTextError::inconsistent_order(2)},
      {"source before the previous end", [&](auto& w) { w[1] = word(first, 1, 2); },
       ScreenTextError::inconsistent_order(1)},
      {"equal text, other instance", [&](auto& w) { w[1] = word(line_text("ab  cd ef"), 1, 2); },
       std::nullopt},
      {"vertical changes within a line", [](auto& w) { w[1].vertical = true; },
       ScreenTextError::inconsistent_order(1)},
      {"vertical changes with the line", [](auto& w) { w[2].vertical = true; }, std::nullopt},
      {"first failure wins",
       [](auto& w) {
         w[1].bounds.width = 0;
         w[2].text = " ";
       },
       ScreenTextError::invalid_bounds(1)},
      {"rules in order within a word",
       [](auto& w) {
         w[1].bounds.width = 0;
         w[1].confidence = WordConfidence{2.0f, 1};
         w[1].text = "";
       },
       ScreenTextError::empty_word(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto words = base();
    c.change(words);
    const auto expected_words = words.size();
    auto observation = ScreenTextObservation::create(100, 50, std::move(words));
    if (c.error) {
      ASSERT_FALSE(observation);
      EXPECT_EQ(observation.error(), *c.error);
      EXPECT_EQ(observation.error().display(), c.error->display());
    } else {
      ASSERT_TRUE(observation) << observation.error().display();
      EXPECT_EQ(observation->words().size(), expected_words);
    }
  }
}

TEST(CropMapping, Example) {
  auto mapping = CropMapping::create({100, 50}, {200, 100}, 400, 200);
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->scale(), (gm_screen_text::CropPoint{2, 2}));
  EXPECT_EQ(mapping->to_desktop({10, 20, 40, 10}), (CropRect{105, 60, 20, 5}));
  EXPECT_EQ(mapping->to_crop({150, 75}), (gm_screen_text::CropPoint{100, 50}));
  // Points outside the crop map too; rectangles must lie inside it.
  EXPECT_EQ(mapping->to_crop({0, 0}), (gm_screen_text::CropPoint{-200, -100}));
  EXPECT_EQ(mapping->to_desktop({0, 0, 400, 200}), (CropRect{100, 50, 200, 100}));
  auto past = mapping->to_desktop({361, 0, 40, 10});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "invalid crop-to-desktop geometry");
  EXPECT_FALSE(mapping->to_desktop({0, 0, 0, 10}));
  EXPECT_EQ(mapping->to_crop({kInf, 0}).error(), ScreenTextError::invalid_geometry());

  // Unequal axes stay unrounded.
  auto uneven = CropMapping::create({0.5, 0}, {3, 7}, 10, 10);
  ASSERT_TRUE(uneven);
  EXPECT_DOUBLE_EQ(uneven->to_desktop({1, 1, 3, 7})->width, 0.9);
  EXPECT_DOUBLE_EQ(uneven->to_crop({2, 3.5})->x, 5.0);
}

TEST(CropMapping, InvalidGeometry) {
  struct Case {
    std::string name;
    gm_screen_text::CropPoint origin;
    gm_screen_text::CropSize size;
    std::uint32_t width, height;
    ScreenTextError error;
  };
  const double huge = std::numeric_limits<double>::max();
  const std::vector<Case> cases{
      {"zero pixel width", {0, 0}, {10, 10}, 0, 10, ScreenTextError::zero_crop()},
      {"zero pixel height", {0, 0}, {10, 10}, 10, 0, ScreenTextError::zero_crop()},
      {"zero logical width", {0, 0}, {0, 10}, 10, 10, ScreenTextError::invalid_geometry()},
      {"negative logical height", {0, 0}, {10, -1}, 10, 10, ScreenTextError::invalid_geometry()},
      {"nan origin", {kNan, 0}, {10, 10}, 10, 10, ScreenTextError::invalid_geometry()},
      {"infinite origin", {0, -kInf}, {10, 10}, 10, 10, ScreenTextError::invalid_geometry()},
      {"far edge overflows", {huge, 0}, {huge, 10}, 10, 10, ScreenTextError::invalid_geometry()},
      {"scale overflows", {0, 0}, {5e-324, 10}, 10, 10, ScreenTextError::invalid_geometry()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapping = CropMapping::create(c.origin, c.size, c.width, c.height);
    ASSERT_FALSE(mapping);
    EXPECT_EQ(mapping.error(), c.error);
  }
}

TEST(CropMapping, RectInBounds) {
  struct Case {
    CropRect rect;
    bool inside;
  };
  const std::vector<Case> cases{
      {{0, 0, 40, 20}, true},      {{39, 19, 1, 1}, true},    {{0.5, 0, 39.5, 20}, true},
      {{0, 0, 40.001, 20}, false}, {{0, 0.1, 40, 20}, false}, {{-0.1, 0, 1, 1}, false},
      {{0, 0, 0, 1}, false},       {{0, 0, 1, -1}, false},    {{kNan, 0, 1, 1}, false},
      {{0, 0, kInf, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height);
    EXPECT_EQ(CropMapping::rect_in_bounds(c.rect, 40, 20), c.inside);
  }
}

TEST(Text, UnicodeHelpers) {
  using namespace gm_screen_text::text;
  EXPECT_EQ(scalar_count("a\xC3\xA9\xE6\x9D\xB1"), 3u);
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t a b\xC2\xA0\n"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero width space is not one
  EXPECT_TRUE(is_white_space(0x202F));
  EXPECT_FALSE(is_white_space(U'-'));
}

}  // namespace
