#pragma once

// Line recognition: the recogniser's input tensor, the decoded text of one line crop and the
// placement of every character on it.

#include <gm-ocr/error.hpp>
#include <gm-ocr/image.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <gm-ocr/detect.hpp>

namespace gm_ocr::recognize {

inline constexpr std::uint32_t kLineHeight = 48;
inline constexpr std::uint32_t kMaxLineSide = 960;

struct RecognizedChar {
  char32_t ch = 0;
  float confidence = 0;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const RecognizedChar&, const RecognizedChar&) = default;
};

struct DecodedText {
  std::vector<RecognizedChar> chars;
  std::string text;
  float confidence = 0;
};

struct RecognizedLine {
  std::string text;
  std::vector<RecognizedChar> chars;
  std::array<detect::Point, 4> quad;
  float confidence = 0;
  bool vertical = false;
};

// The line crop's rectangle in image pixels before any rotation.
struct RecognitionBounds {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

namespace preprocess {

struct LineTensor {
  std::vector<float> data;  // [1, 3, 48, width], channels blue, green, red in [-1, 1]
  std::uint32_t width = 1;
};

// Image "line crop has zero dimensions" or "line exceeds recognition input budget".
std::expected<LineTensor, OcrError> line_tensor(const Image& crop);

}  // namespace preprocess

}  // namespace gm_ocr::recognize

namespace gm_ocr::ctc {

// The recogniser's probabilities: dims [N, T, K]; strides in elements (empty for row-major).
struct ProbabilityArray {
  std::span<const float> data;
  std::vector<std::int64_t> dims;
  std::vector<std::int64_t> strides;
};

// Best-path decoding of the full contract and placement along the reading axis. Between two
// characters of a script written with spaces, a blank run where the space class still scored
// clearly is read as a space (the recogniser often drops them). Every failure is Inference
// with the decoder's text.
std::expected<recognize::DecodedText, OcrError> decode(const ProbabilityArray& probabilities,
                                                       std::span<const char32_t> alphabet,
                                                       std::uint32_t input_width,
                                                       const recognize::RecognitionBounds& bounds,
                                                       bool vertical);

}  // namespace gm_ocr::ctc

namespace gm_ocr::reduced {

// Decoding of the reduced contract: per step the winning class and its probability; classes
// are text tokens.
std::expected<recognize::DecodedText, OcrError> decode_reduced_output(
    std::span<const std::int64_t> indices, std::span<const float> probabilities,
    std::span<const std::string> tokens, const recognize::RecognitionBounds& bounds, bool vertical);

}  // namespace gm_ocr::reduced
