#include <fmt/format.h>
#include <gm-ocr/recognize.hpp>

#include <cmath>

#include "geometry.hpp"

namespace gm_ocr::ctc {
namespace {

bool valid_probability(float p) {
  return std::isfinite(p) && p >= 0.0f && p <= 1.0f;
}

}  // namespace

std::expected<recognize::DecodedText, OcrError> decode(const ProbabilityArray& probabilities,
                                                       std::span<const char32_t> alphabet,
                                                       std::uint32_t input_width,
                                                       const recognize::RecognitionBounds& bounds,
                                                       bool vertical) {
  const auto& dims = probabilities.dims;
  if (dims.size() != 3) {
    return std::unexpected(OcrError::inference(fmt::format(
        "recognition output has {} dimensions, expected 3 (batch, seq_len, num_classes)",
        dims.size())));
  }
  const std::int64_t n = dims[0], t_count = dims[1], k = dims[2];
  if (!(k > 0 && static_cast<std::uint64_t>(k) == alphabet.size() && t_count > 0 && n == 1)) {
    return std::unexpected(
        OcrError::inference("CTC batch, sequence or alphabet dimensions do not match"));
  }
  // One output step per 8 input columns.
  const std::int64_t steps = ((static_cast<std::int64_t>(input_width) + 3) / 4) / 2;
  if (t_count != steps) {
    return std::unexpected(OcrError::inference(
        fmt::format("CTC spatial grid mismatch: input width {} requires {} columns, got {}",
                    input_width, steps, t_count)));
  }
  const auto& st = probabilities.strides;
  const bool row_major = st.empty() || (st.size() == 3 && st[2] == 1 && st[1] == k &&
                                        (n == 1 || st[0] == t_count * k));
  if (!row_major || probabilities.data.size() < static_cast<std::size_t>(t_count * k)) {
    return std::unexpected(OcrError::inference("output tensor is not contiguous in memory"));
  }
  const std::span<const float> values =
      probabilities.data.first(static_cast<std::size_t>(t_count * k));
  for (float p : values) {
    if (!valid_probability(p))
      return std::unexpected(OcrError::inference("invalid CTC probability"));
  }

  // Best path; equal maxima go to the highest class.
  std::vector<std::int64_t> best(static_cast<std::size_t>(t_count));
  std::vector<float> best_p(static_cast<std::size_t>(t_count));
  for (std::int64_t t = 0; t < t_count; ++t) {
    const float* row = values.data() + t * k;
    std::int64_t c = 0;
    for (std::int64_t j = 1; j < k; ++j) {
      if (row[j] >= row[c]) c = j;
    }
    best[static_cast<std::size_t>(t)] = c;
    best_p[static_cast<std::size_t>(t)] = row[c];
  }

  std::vector<geometry::DecodedRun> runs;
  for (std::int64_t s = 0; s < t_count;) {
    const std::int64_t c = best[static_cast<std::size_t>(s)];
    std::int64_t e = s;
    float sum = 0;
    while (e < t_count && best[static_cast<std::size_t>(e)] == c) {
      sum += best_p[static_cast<std::size_t>(e)];
      ++e;
    }
    if (c != 0) {
      runs.push_back(
          {alphabet[static_cast<std::size_t>(c)], sum / static_cast<float>(e - s), s, e});
    }
    s = e;
  }
  recognize::DecodedText out;
  if (runs.empty()) return out;
  float total = 0;
  for (const auto& run : runs) {
    geometry::append_utf8(out.text, run.ch);
    total += run.confidence;
  }
  out.confidence = total / static_cast<float>(runs.size());
  out.chars = geometry::place(runs, input_width, bounds, vertical);
  return out;
}

}  // namespace gm_ocr::ctc
