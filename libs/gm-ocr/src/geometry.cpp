#include "geometry.hpp"

#include <algorithm>

namespace gm_ocr::geometry {

bool is_ideograph(char32_t ch) {
  return (ch >= 0x3400 && ch <= 0x4DBF) || (ch >= 0x4E00 && ch <= 0x9FFF) ||
         (ch >= 0x20000 && ch <= 0x2A6DF) || (ch >= 0x2A700 && ch <= 0x2B73F) ||
         (ch >= 0x2B740 && ch <= 0x2B81F);
}

recognize::RecognizedChar char_box(char32_t ch, float confidence, float start, float length,
                                   const recognize::RecognitionBounds& bounds, bool vertical) {
  if (vertical) return {ch, confidence, bounds.x, start, bounds.width, length};
  return {ch, confidence, start, bounds.y, length, bounds.height};
}

std::vector<recognize::RecognizedChar> place(const std::vector<DecodedRun>& runs,
                                             std::uint32_t input_width,
                                             const recognize::RecognitionBounds& bounds,
                                             bool vertical) {
  const float o = vertical ? bounds.y : bounds.x;
  const float L = vertical ? bounds.height : bounds.width;
  const float u = 8.0f * L / static_cast<float>(input_width);
  const std::size_t n = runs.size();

  std::vector<float> centre(n);
  for (std::size_t i = 0; i < n; ++i) {
    centre[i] = static_cast<float>(runs[i].start + runs[i].end) * 0.5f * u + o;
  }

  // Ideographs share one width, measured on those that covered at least two steps.
  float width_sum = 0;
  std::size_t width_count = 0;
  for (const DecodedRun& run : runs) {
    if (is_ideograph(run.ch) && run.end - run.start >= 2) {
      width_sum += static_cast<float>(run.end - run.start) * u;
      ++width_count;
    }
  }
  const float typical =
      width_count ? width_sum / static_cast<float>(width_count) : L / static_cast<float>(n);

  std::vector<recognize::RecognizedChar> placed;
  placed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    float start, end;
    if (is_ideograph(runs[i].ch)) {
      start = std::max(centre[i] - typical * 0.5f, o);
      end = std::min(centre[i] + typical * 0.5f, o + L);
    } else {
      start = i == 0 ? o : midpoint(centre[i - 1], centre[i]);
      end = i + 1 == n ? o + L : midpoint(centre[i], centre[i + 1]);
    }
    const float length = std::max(end - start, 1.0f);
    placed.push_back(char_box(runs[i].ch, runs[i].confidence, start, length, bounds, vertical));
  }
  return placed;
}

void append_utf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    char32_t ch = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      ch = (ch << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(ch);
    i += len;
  }
  return out;
}

}  // namespace gm_ocr::geometry
