#include <gm-ocr/recognize.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace gm_ocr::recognize::preprocess {

std::expected<LineTensor, OcrError> line_tensor(const Image& crop) {
  if (crop.width == 0 || crop.height == 0) {
    return std::unexpected(OcrError::image("line crop has zero dimensions"));
  }
  if (crop.width > kMaxLineSide || crop.height > kMaxLineSide) {
    return std::unexpected(OcrError::image("line exceeds recognition input budget"));
  }
  if (!crop.valid()) return std::unexpected(OcrError::image("pixel buffer does not match size"));
  const float scale = static_cast<float>(kLineHeight) / static_cast<float>(crop.height);
  const float target = std::round(static_cast<float>(crop.width) * scale);
  LineTensor tensor;
  tensor.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(target));

  // The filter works per channel, so converting to RGB first gives the same values.
  const Image rgb = image::resize_triangle(crop.to_rgb(), tensor.width, kLineHeight);
  std::array<float, 256> table{};
  for (int v = 0; v < 256; ++v) table[v] = (static_cast<float>(v) / 255.0f - 0.5f) / 0.5f;

  const std::size_t plane = static_cast<std::size_t>(tensor.width) * kLineHeight;
  tensor.data.resize(3 * plane);
  for (std::size_t i = 0; i < plane; ++i) {
    const std::uint8_t* p = rgb.pixels.data() + 3 * i;
    tensor.data[i] = table[p[2]];              // blue
    tensor.data[plane + i] = table[p[1]];      // green
    tensor.data[2 * plane + i] = table[p[0]];  // red
  }
  return tensor;
}

}  // namespace gm_ocr::recognize::preprocess
