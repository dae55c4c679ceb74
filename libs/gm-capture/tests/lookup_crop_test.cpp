#include "gm-capture/lookup_crop.hpp"

#include "gm-log/log.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {

using gm_capture::LookupCrop;
using gm_capture::image::CapturedImage;

// Every byte tells its position: pixel (x, y) holds x, y, x ^ y, 255.
CapturedImage numbered_image(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                 static_cast<std::uint8_t>(x ^ y), 255});
    }
  }
  return *CapturedImage::from_rgba(std::move(bytes), width, height);
}

std::vector<std::uint8_t> expected_pixels(std::uint32_t column, std::uint32_t row,
                                          std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t y = row; y < row + height; ++y) {
    for (std::uint32_t x = column; x < column + width; ++x) {
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                 static_cast<std::uint8_t>(x ^ y), 255});
    }
  }
  return bytes;
}

TEST(LookupCrop, RectanglesInsideTheImageAreCopiedRowByRow) {
  struct Case {
    double x, y, width, height;
    std::uint32_t column, row, pixel_width, pixel_height;
  };
  const std::vector<Case> cases = {
      {60, 0, 40, 80, 60, 0, 40, 80},  // ends exactly on the right edge
      {0, 0, 100, 80, 0, 0, 100, 80},
      {10.7, 3.2, 5.9, 2.0, 10, 3, 5, 2},  // fractional origin and size are cut toward zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.width << "x" << c.height);
    LookupCrop crop(numbered_image(100, 80), c.x, c.y, c.width, c.height);
    const auto rgba = crop.rgba();
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ(*rgba, expected_pixels(c.column, c.row, c.pixel_width, c.pixel_height));
    const auto image = crop.rgba_image();
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, c.pixel_width);
    EXPECT_EQ(image->height, c.pixel_height);
    EXPECT_EQ(image->pixels, *rgba);
  }
}

TEST(LookupCrop, RectanglesOutsideTheImageAreRefusedAndLoggedOnce) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> rects = {
      {61, 0, 40, 80}, {0, 0, 0.5, 10}, {-1, 0, 10, 10}, {nan, 0, 10, 10},
      {0, 0, inf, 10}, {0, 1, 10, 80},  {0, 0, 10, 0},
  };
  for (const auto& r : rects) {
    SCOPED_TRACE(testing::Message() << r[0] << "," << r[1] << " " << r[2] << "x" << r[3]);
    gm_log::Capture logs;
    LookupCrop crop(numbered_image(100, 80), r[0], r[1], r[2], r[3]);
    EXPECT_EQ(crop.rgba(), nullptr);
    EXPECT_FALSE(crop.rgba_image().has_value());
    EXPECT_EQ(crop.png(), nullptr);
    EXPECT_EQ(logs.count("Failed to extract lookup crop RGBA"), 1u);
    EXPECT_TRUE(logs.find("Failed to extract lookup crop RGBA",
                          {{"operation", "lookup_crop_rgba"},
                           {"error",
                            "Failed to capture screenshot: Crop region is outside the captured "
                            "image"}})
                    .has_value());
    // The PNG that could not be made is not reported on its own.
    EXPECT_EQ(logs.count("Failed to encode lookup crop to PNG"), 0u);
  }
}

std::vector<std::uint8_t> decode_png(const std::vector<std::uint8_t>& png, std::uint32_t& width,
                                     std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

TEST(LookupCrop, PngIsEncodedOnceAndHoldsTheCrop) {
  LookupCrop crop(numbered_image(100, 80), 20, 10, 48, 30);
  const auto first = crop.png();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(crop.png(), first);  // the same block: encoded once
  std::uint32_t width = 0, height = 0;
  EXPECT_EQ(decode_png(*first, width, height), expected_pixels(20, 10, 48, 30));
  EXPECT_EQ(width, 48u);
  EXPECT_EQ(height, 30u);
}

TEST(LookupCrop, ConcurrentCallersShareOneResult) {
  const auto crop = std::make_shared<LookupCrop>(numbered_image(100, 80), 0, 0, 100, 80);
  std::vector<gm_capture::SharedBytes> pngs(8);
  std::vector<std::thread> threads;
  for (auto& slot : pngs) threads.emplace_back([&crop, &slot] { slot = crop->png(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(pngs[0], nullptr);
  for (const auto& p : pngs) EXPECT_EQ(p, pngs[0]);
}

}  // namespace
