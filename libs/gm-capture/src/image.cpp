/*
 * Checks that RGBA buffers fit their dimensions and copies rectangles out of them. CapturedImage
 * demands an exact, non-empty match through check_rgba, while RgbaImage accepts a buffer that is
 * longer than needed. copy_rows does no checking and relies on its caller for the bounds.
 */
#include "gm-capture/image.hpp"

#include <algorithm>
#include <limits>

namespace gm_capture::image {

std::expected<void, CaptureError> check_rgba(std::uint32_t width, std::uint32_t height,
                                             std::size_t byte_count) {
  if (width == 0 || height == 0) {
    return std::unexpected(CaptureError::capture_failed("RGBA image has zero dimensions"));
  }
  const std::uint64_t pixels = std::uint64_t{width} * std::uint64_t{height};
  // The largest pixel count whose fourfold is still below 2^64. Testing it first keeps the
  // multiplication by 4 below from wrapping and matching a small buffer by accident.
  constexpr std::uint64_t kMaxPixels = (std::uint64_t{1} << 62) - 1;
  if (pixels > kMaxPixels) {
    return std::unexpected(
        CaptureError::capture_failed("RGBA dimensions exceed addressable storage"));
  }
  if (static_cast<std::uint64_t>(byte_count) != pixels * 4) {
    return std::unexpected(CaptureError::capture_failed("RGBA dimensions do not match its buffer"));
  }
  return {};
}

std::expected<CapturedImage, CaptureError> CapturedImage::from_rgba(std::vector<std::uint8_t> bytes,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height) {
  if (auto checked = check_rgba(width, height, bytes.size()); !checked) {
    return std::unexpected(checked.error());
  }
  return CapturedImage(std::move(bytes), width, height);
}

std::optional<RgbaImage> RgbaImage::from_buffer(std::uint32_t width, std::uint32_t height,
                                                std::vector<std::uint8_t> pixels) {
  const std::uint64_t count = std::uint64_t{width} * std::uint64_t{height};
  // The division guards count * 4 against overflow before that product is compared with the buffer
  // size.
  if (count > std::numeric_limits<std::uint64_t>::max() / 4 || count * 4 > pixels.size()) {
    return std::nullopt;
  }
  return RgbaImage{width, height, std::move(pixels)};
}

// Appends to out without clearing it. The rectangle must lie inside the image, as no bounds are
// tested here.
void copy_rows(std::span<const std::uint8_t> image, std::uint32_t image_width, std::uint32_t column,
               std::uint32_t row, std::uint32_t width, std::uint32_t height,
               std::vector<std::uint8_t>& out) {
  const std::size_t stride = std::size_t{image_width} * 4;
  const std::size_t row_bytes = std::size_t{width} * 4;
  for (std::uint32_t r = 0; r < height; ++r) {
    // With an image 100 pixels wide, column 10 and row 2, the first byte is 2 * 400 + 40 = 840.
    const std::size_t start = (std::size_t{row} + r) * stride + std::size_t{column} * 4;
    const auto first = image.begin() + static_cast<std::ptrdiff_t>(start);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(row_bytes));
  }
}

}  // namespace gm_capture::image
