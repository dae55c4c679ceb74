#include <gm-ocr/detect.hpp>

#include <fmt/format.h>

#include <array>

namespace gm_ocr::detect::preprocess {
namespace {

std::uint32_t round_up(std::uint32_t v) {
  return (v + kPadMultiple - 1) / kPadMultiple * kPadMultiple;
}

// Tensor channel 0 is blue, 1 green, 2 red; each with its own mean and deviation.
constexpr std::array<float, 3> kMean{0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kStd{0.229f, 0.224f, 0.225f};

}  // namespace

std::expected<DetectionTensor, OcrError> image_tensor(const Image& image) {
  if (image.width == 0 || image.height == 0) {
    return std::unexpected(OcrError::image("image has zero dimensions"));
  }
  if (image.width > kMaxSide || image.height > kMaxSide) {
    return std::unexpected(OcrError::image(
        fmt::format("dimensions {}x{} exceed {}px limit", image.width, image.height, kMaxSide)));
  }
  if (!image.valid()) return std::unexpected(OcrError::image("pixel buffer does not match size"));
  const Image rgb = image.to_rgb();
  DetectionTensor tensor;
  tensor.padded_width = round_up(image.width);
  tensor.padded_height = round_up(image.height);
  const std::size_t plane = static_cast<std::size_t>(tensor.padded_width) * tensor.padded_height;
  tensor.data.assign(3 * plane, 0.0f);
  // Per channel and component value, the normalised value.
  std::array<std::array<float, 256>, 3> table{};
  for (std::size_t c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) {
      table[c][v] = (static_cast<float>(v) / 255.0f - kMean[c]) / kStd[c];
    }
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = rgb.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
    const std::size_t base = static_cast<std::size_t>(y) * tensor.padded_width;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = row + 3 * x;
      tensor.data[base + x] = table[0][p[2]];
      tensor.data[plane + base + x] = table[1][p[1]];
      tensor.data[2 * plane + base + x] = table[2][p[0]];
    }
  }
  return tensor;
}

}  // namespace gm_ocr::detect::preprocess
