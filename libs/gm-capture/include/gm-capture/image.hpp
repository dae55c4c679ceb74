#pragma once

// Packed 8-bit RGBA pictures: the captured monitor image and the plain images cut from it.

#include "gm-capture/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace gm_capture::image {

// The byte-count checks every RGBA picture passes, in this order: non-zero size, a pixel count
// within addressable storage, and exactly width × height × 4 bytes.
std::expected<void, CaptureError> check_rgba(std::uint32_t width, std::uint32_t height,
                                             std::size_t byte_count);

// A captured picture, rows from the top, 4 bytes per pixel. Width and height are non-zero and
// the byte count is width × height × 4.
class CapturedImage {
 public:
  // On failure the bytes are released with the rejected argument.
  static std::expected<CapturedImage, CaptureError> from_rgba(std::vector<std::uint8_t> bytes,
                                                              std::uint32_t width,
                                                              std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  CapturedImage(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height)
      : bytes_(std::move(bytes)), width_(width), height_(height) {}
  std::vector<std::uint8_t> bytes_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// An owned RGBA picture (sRGB), as text recognition takes it.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  // Nothing when width × height × 4 overflows or exceeds the buffer.
  static std::optional<RgbaImage> from_buffer(std::uint32_t width, std::uint32_t height,
                                              std::vector<std::uint8_t> pixels);
};

// Appends the rows [row, row + height) of columns [column, column + width) of a packed RGBA
// picture of `image_width` pixels per row to `out`. The caller has checked the bounds.
void copy_rows(std::span<const std::uint8_t> image, std::uint32_t image_width, std::uint32_t column,
               std::uint32_t row, std::uint32_t width, std::uint32_t height,
               std::vector<std::uint8_t>& out);

}  // namespace gm_capture::image
