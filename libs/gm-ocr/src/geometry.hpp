#pragma once

// Placement of decoded characters along the line's reading axis, and the UTF-8 helpers of the
// decoders.

#include <gm-ocr/recognize.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gm_ocr::geometry {

// One decoded character before placement: the steps [start, end) it came from.
struct DecodedRun {
  char32_t ch = 0;
  float confidence = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

bool is_ideograph(char32_t ch);

// The full contract's placement with u = 8 L / W (the crop length of one output step).
std::vector<recognize::RecognizedChar> place(const std::vector<DecodedRun>& runs,
                                             std::uint32_t input_width,
                                             const recognize::RecognitionBounds& bounds,
                                             bool vertical);

// A character's box from its span along the axis; across the axis the whole crop.
recognize::RecognizedChar char_box(char32_t ch, float confidence, float start, float length,
                                   const recognize::RecognitionBounds& bounds, bool vertical);

// The sum of two values halved in double precision, rounded to float32.
inline float midpoint(float a, float b) {
  return static_cast<float>((static_cast<double>(a) + static_cast<double>(b)) * 0.5);
}

void append_utf8(std::string& out, char32_t ch);
// The scalars of valid UTF-8 text (the alphabet reader has checked it).
std::vector<char32_t> scalars(std::string_view text);

}  // namespace gm_ocr::geometry
