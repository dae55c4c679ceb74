#include <gm-ocr/recognize.hpp>

#include <cmath>

#include "geometry.hpp"

namespace gm_ocr::reduced {
namespace {

struct TokenRun {
  std::string_view token;
  float centre = 0;  // in steps
  float confidence = 0;
};

}  // namespace

std::expected<recognize::DecodedText, OcrError> decode_reduced_output(
    std::span<const std::int64_t> indices, std::span<const float> probabilities,
    std::span<const std::string> tokens, const recognize::RecognitionBounds& bounds,
    bool vertical) {
  const auto fail = [](const char* text) { return std::unexpected(OcrError::inference(text)); };
  const std::size_t t_count = indices.size();
  if (t_count == 0 || probabilities.size() != t_count) {
    return fail("empty or unequal reduced CTC outputs");
  }
  if (!(std::isfinite(bounds.x) && std::isfinite(bounds.y) && std::isfinite(bounds.width) &&
        std::isfinite(bounds.height) && bounds.x >= 0 && bounds.y >= 0 && bounds.width > 0 &&
        bounds.height > 0)) {
    return fail("invalid recognition bounds");
  }

  std::vector<TokenRun> runs;
  for (std::size_t s = 0; s < t_count;) {
    const std::int64_t c = indices[s];
    if (c < 0) return fail("negative CTC class");
    if (static_cast<std::uint64_t>(c) >= tokens.size()) return fail("CTC class outside alphabet");
    std::size_t e = s;
    float sum = 0;
    while (e < t_count && indices[e] == c) {
      const float p = probabilities[e];
      if (!(std::isfinite(p) && p >= 0.0f && p <= 1.0f)) return fail("invalid CTC probability");
      sum += p;
      ++e;
    }
    if (c != 0) {
      const std::string& token = tokens[static_cast<std::size_t>(c)];
      if (token.empty()) return fail("empty nonblank CTC token");
      runs.push_back({token, static_cast<float>(s + e) * 0.5f, sum / static_cast<float>(e - s)});
    }
    s = e;
  }

  const float o = vertical ? bounds.y : bounds.x;
  const float L = vertical ? bounds.height : bounds.width;
  const float k = L / static_cast<float>(t_count);
  recognize::DecodedText out;
  float total = 0;
  for (std::size_t j = 0; j < runs.size(); ++j) {
    const float left = j == 0 ? 0.0f : geometry::midpoint(runs[j - 1].centre, runs[j].centre) * k;
    const float right =
        j + 1 == runs.size() ? L : geometry::midpoint(runs[j].centre, runs[j + 1].centre) * k;
    const auto chars = geometry::scalars(runs[j].token);
    const auto q = static_cast<float>(chars.size());
    for (std::size_t r = 0; r < chars.size(); ++r) {
      const float start = o + left + static_cast<float>(r) * (right - left) / q;
      const float end = o + left + static_cast<float>(r + 1) * (right - left) / q;
      out.chars.push_back(
          geometry::char_box(chars[r], runs[j].confidence, start, end - start, bounds, vertical));
      total += runs[j].confidence;
    }
    out.text += runs[j].token;
  }
  if (!out.chars.empty()) out.confidence = total / static_cast<float>(out.chars.size());
  return out;
}

}  // namespace gm_ocr::reduced
