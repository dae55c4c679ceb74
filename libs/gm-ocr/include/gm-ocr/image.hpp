#pragma once

// An image as the OCR engine takes it: width, height, pixel format and tightly packed rows.
// The engine converts every format to 8-bit RGB itself.

#include <cstdint>
#include <span>
#include <vector>

namespace gm_ocr {

enum class PixelFormat { Gray8, Rgb8, Rgba8, Bgra8 };

inline constexpr std::uint32_t bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::Gray8:
      return 1;
    case PixelFormat::Rgb8:
      return 3;
    case PixelFormat::Rgba8:
    case PixelFormat::Bgra8:
      return 4;
  }
  return 1;
}

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Rgb8;
  std::vector<std::uint8_t> pixels;  // height rows of width * bytes_per_pixel(format) bytes

  // A zero-filled image; the caller fills the pixels.
  static Image blank(std::uint32_t width, std::uint32_t height, PixelFormat format);

  // False when the pixel buffer does not hold exactly height full rows.
  bool valid() const;

  // The same picture as 8-bit RGB (alpha dropped).
  Image to_rgb() const;
  // The rectangle (x, y, width, height), which must lie inside the image, in the same format.
  Image crop(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const;
  // Rotated by 270 degrees clockwise: the pixel (x, y) goes to (y, width - 1 - x).
  Image rotate270() const;
};

namespace image {

// Separable triangle-filter resize of an RGB image to exactly width x height, vertical pass
// first, intermediate values in floating point; the filter's support widens with the ratio when
// shrinking. An image already of that size is copied unchanged.
Image resize_triangle(const Image& rgb, std::uint32_t width, std::uint32_t height);

}  // namespace image

}  // namespace gm_ocr
