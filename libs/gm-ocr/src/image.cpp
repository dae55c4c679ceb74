#include <gm-ocr/image.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace gm_ocr {

Image Image::blank(std::uint32_t width, std::uint32_t height, PixelFormat format) {
  Image image{width, height, format, {}};
  image.pixels.assign(static_cast<std::size_t>(width) * height * bytes_per_pixel(format), 0);
  return image;
}

bool Image::valid() const {
  return pixels.size() == static_cast<std::size_t>(width) * height * bytes_per_pixel(format);
}

Image Image::to_rgb() const {
  if (format == PixelFormat::Rgb8) return *this;
  Image out = blank(width, height, PixelFormat::Rgb8);
  const std::size_t n = static_cast<std::size_t>(width) * height;
  const std::uint8_t* in = pixels.data();
  std::uint8_t* o = out.pixels.data();
  for (std::size_t i = 0; i < n; ++i) {
    switch (format) {
      case PixelFormat::Gray8:
        o[0] = o[1] = o[2] = in[i];
        break;
      case PixelFormat::Rgba8:
        o[0] = in[4 * i];
        o[1] = in[4 * i + 1];
        o[2] = in[4 * i + 2];
        break;
      case PixelFormat::Bgra8:
        o[0] = in[4 * i + 2];
        o[1] = in[4 * i + 1];
        o[2] = in[4 * i];
        break;
      case PixelFormat::Rgb8:
        break;
    }
    o += 3;
  }
  return out;
}

Image Image::crop(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const {
  Image out = blank(w, h, format);
  const std::size_t bpp = bytes_per_pixel(format);
  for (std::uint32_t row = 0; row < h; ++row) {
    const auto* from = pixels.data() + ((static_cast<std::size_t>(y) + row) * width + x) * bpp;
    std::copy_n(from, w * bpp, out.pixels.data() + static_cast<std::size_t>(row) * w * bpp);
  }
  return out;
}

Image Image::rotate270() const {
  Image out = blank(height, width, format);
  const std::size_t bpp = bytes_per_pixel(format);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t nx = y;
      const std::size_t ny = width - 1 - x;
      std::copy_n(pixels.data() + (static_cast<std::size_t>(y) * width + x) * bpp, bpp,
                  out.pixels.data() + (ny * out.width + nx) * bpp);
    }
  }
  return out;
}

namespace image {
namespace {

// Per output index: the first source index and the normalised weights of the sources.
struct Taps {
  std::vector<std::size_t> first;
  std::vector<std::size_t> count;
  std::vector<float> weights;  // count[i] weights per output, back to back
  std::vector<std::size_t> offset;
};

Taps triangle_taps(std::uint32_t in, std::uint32_t out) {
  Taps taps;
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float scale = std::max(ratio, 1.0f);  // the support widens when shrinking
  const float support = scale;
  for (std::uint32_t i = 0; i < out; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(centre - support));
    const auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t lo = std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(in) - 1);
    const std::int64_t hi = std::clamp<std::int64_t>(right, lo + 1, static_cast<std::int64_t>(in));
    taps.offset.push_back(taps.weights.size());
    float sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      const float t = std::fabs((static_cast<float>(j) + 0.5f - centre) / scale);
      const float w = t < 1.0f ? 1.0f - t : 0.0f;
      taps.weights.push_back(w);
      sum += w;
    }
    const std::size_t n = static_cast<std::size_t>(hi - lo);
    if (sum > 0) {
      for (std::size_t k = 0; k < n; ++k) taps.weights[taps.offset.back() + k] /= sum;
    } else {
      // No source falls under the filter (only for extreme ratios): take the nearest one.
      for (std::size_t k = 0; k < n; ++k)
        taps.weights[taps.offset.back() + k] = k == 0 ? 1.0f : 0.0f;
    }
    taps.first.push_back(static_cast<std::size_t>(lo));
    taps.count.push_back(n);
  }
  return taps;
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

}  // namespace

Image resize_triangle(const Image& rgb, std::uint32_t width, std::uint32_t height) {
  if (rgb.width == width && rgb.height == height) return rgb;
  if (width == 0 || height == 0 || rgb.width == 0 || rgb.height == 0) {
    return Image::blank(width, height, PixelFormat::Rgb8);
  }
  // Vertical pass: rgb.width x height in floats.
  const Taps vt = triangle_taps(rgb.height, height);
  std::vector<float> mid(static_cast<std::size_t>(rgb.width) * height * 3, 0.0f);
  const std::size_t in_row = static_cast<std::size_t>(rgb.width) * 3;
  for (std::uint32_t y = 0; y < height; ++y) {
    float* dst = mid.data() + y * in_row;
    for (std::size_t k = 0; k < vt.count[y]; ++k) {
      const float w = vt.weights[vt.offset[y] + k];
      const std::uint8_t* src = rgb.pixels.data() + (vt.first[y] + k) * in_row;
      for (std::size_t i = 0; i < in_row; ++i) dst[i] += w * static_cast<float>(src[i]);
    }
  }
  // Horizontal pass.
  const Taps ht = triangle_taps(rgb.width, width);
  Image out = Image::blank(width, height, PixelFormat::Rgb8);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* src = mid.data() + y * in_row;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      for (std::size_t k = 0; k < ht.count[x]; ++k) {
        const float w = ht.weights[ht.offset[x] + k];
        const float* p = src + (ht.first[x] + k) * 3;
        r += w * p[0];
        g += w * p[1];
        b += w * p[2];
      }
      dst[3 * x] = to_byte(r);
      dst[3 * x + 1] = to_byte(g);
      dst[3 * x + 2] = to_byte(b);
    }
  }
  return out;
}

}  // namespace image
}  // namespace gm_ocr
