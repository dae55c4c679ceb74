/*
 * Feeds pixel buffers of right and wrong length to from_rgba and checks the resulting image or
 * error. It also checks how a CaptureError joins the prefix of its kind to a detail text. The
 * buffer test is table-driven, and an empty error string in a row selects the success branch.
 */
#include "gm-capture/image.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gm_capture::CaptureError;
using gm_capture::image::CapturedImage;

TEST(CapturedImage, FromRgbaChecksInOrder) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    std::string error;  // empty: accepted
  };
  // Some rows break two rules at once to pin the order: 0x5 with 20 bytes must report zero
  // dimensions, and the 2^31 square with 4 bytes must report the size limit, not a mismatch.
  const std::vector<Case> cases = {
      {2, 2, 16, ""},
      {2, 2, 15, "RGBA dimensions do not match its buffer"},
      {2, 2, 17, "RGBA dimensions do not match its buffer"},
      {0, 5, 0, "RGBA image has zero dimensions"},
      {0, 5, 20, "RGBA image has zero dimensions"},
      {5, 0, 20, "RGBA image has zero dimensions"},
      // 2^31 × 2^31 = 2^62 pixels, one more than addressable storage allows.
      {1u << 31, 1u << 31, 4, "RGBA dimensions exceed addressable storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " with " << c.bytes);
    auto image = CapturedImage::from_rgba(std::vector<std::uint8_t>(c.bytes, 7), c.width, c.height);
    if (c.error.empty()) {
      ASSERT_TRUE(image.has_value());
      EXPECT_EQ(image->width(), c.width);
      EXPECT_EQ(image->bytes().size(), c.bytes);
    } else {
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error(), CaptureError::capture_failed(c.error));
      EXPECT_EQ(image.error().display(), "Failed to capture screenshot: " + c.error);
    }
  }
}

TEST(CaptureError, DisplayPutsTheKindsPrefixFirst) {
  EXPECT_EQ(CaptureError::cursor_position("x").display(), "Failed to get cursor position: x");
  EXPECT_EQ(CaptureError::monitor_lookup("x").display(), "Failed to find monitor at cursor: x");
  EXPECT_EQ(CaptureError::capture_failed("x").display(), "Failed to capture screenshot: x");
}

}  // namespace
