#include <fmt/format.h>
#include <gm-ocr/recognize.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "geometry.hpp"

namespace gm_ocr::ctc {
namespace {

// The winning class of one step and its probability; nothing when a score of the step is not a
// probability (not a number, infinite, below 0 or above 1). Equal maxima go to the highest class.
// A step holds a score per class, thousands of them, and a line has a step per 8 input columns:
// the scores are read once for the check and the maximum, four at a time, then from the end
// until the maximum is met again.
std::optional<std::pair<std::int64_t, float>> best_class(const float* row, std::int64_t k) {
  std::int64_t j = 0;
  float best = row[0];
  bool valid = true;
#if defined(__SSE2__)
  if (k >= 4) {
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    __m128 top = _mm_loadu_ps(row);
    __m128 ok = _mm_cmpeq_ps(zero, zero);
    for (; j + 4 <= k; j += 4) {
      const __m128 x = _mm_loadu_ps(row + j);
      // Comparisons with not-a-number are false, and infinities fall outside [0, 1].
      ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(x, zero), _mm_cmple_ps(x, one)));
      top = _mm_max_ps(top, x);
    }
    valid = _mm_movemask_ps(ok) == 0xf;
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, top);
    best = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  }
#endif
  for (; j < k; ++j) {
    const float p = row[j];
    valid = valid && p >= 0.0f && p <= 1.0f;
    if (p > best) best = p;
  }
  if (!valid) return std::nullopt;
  std::int64_t c = k;
#if defined(__SSE2__)
  const __m128 wanted = _mm_set1_ps(best);
  for (; c >= 4; c -= 4) {
    const int hits = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(row + c - 4), wanted));
    if (hits != 0)
      return std::pair(c - 4 + (31 - __builtin_clz(static_cast<unsigned>(hits))), best);
  }
#endif
  while (--c > 0 && row[c] != best) {
  }
  return std::pair(std::max<std::int64_t>(c, 0), best);
}

// Scripts written with spaces between words, where a lost space is worth restoring: Latin,
// Greek and Cyrillic letters, digits and the ASCII signs. Ideographs, kana, Hangul and the
// full-width forms stay as the recogniser read them.
bool spaced_script(char32_t ch) {
  return (ch > U' ' && ch < 0x250) || (ch >= 0x370 && ch < 0x530);
}

// A sign that is never preceded (or followed) by a space in running text.
bool hugs_previous(char32_t ch) {
  return std::u32string_view(U".,;:!?)]}%").find(ch) != std::u32string_view::npos;
}
bool hugs_next(char32_t ch) {
  return std::u32string_view(U"([{").find(ch) != std::u32string_view::npos;
}
// Apostrophes and hyphens join the parts of one word ("author's", "e-mail"); monospaced fonts
// leave wide gaps round them, so no space is read beside them.
bool joins_word(char32_t ch) {
  return std::u32string_view(U"'\u2019-\u2010\u2011").find(ch) != std::u32string_view::npos;
}

// Between the letters of a word the space class scores about 1e-4; at a word gap that the
// blank won it scores from a few hundredths up to about one half. Measured on rendered English
// in several fonts at 11 to 20 px, word accuracy peaks with the threshold from 0.005 to 0.01.
constexpr float kSpaceEvidence = 0.01f;

// The recogniser often lets the blank win over the space between two words; the space class
// still stands out there, far above its level between the letters of a word. Where the blank
// run between two characters of a spaced script holds a step whose space probability reaches
// kSpaceEvidence, that step becomes a space, as if the recogniser had chosen it there, so the
// text, the words and the placement all see the same space.
void restore_word_gaps(std::vector<geometry::DecodedRun>& runs, std::span<const float> values,
                       std::int64_t classes, std::span<const char32_t> alphabet) {
  const auto space = std::find(alphabet.begin() + 1, alphabet.end(), U' ');
  if (space == alphabet.end()) return;
  const auto space_class = space - alphabet.begin();
  std::vector<geometry::DecodedRun> out;
  out.reserve(runs.size() * 2);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    out.push_back(runs[i]);
    if (i + 1 == runs.size()) break;
    const auto& a = runs[i];
    const auto& b = runs[i + 1];
    if (!spaced_script(a.ch) || !spaced_script(b.ch) || hugs_previous(b.ch) || hugs_next(a.ch) ||
        joins_word(a.ch) || joins_word(b.ch)) {
      continue;
    }
    std::int64_t at = -1;
    float best = 0;
    for (std::int64_t t = a.end; t < b.start; ++t) {
      const float p = values[static_cast<std::size_t>(t * classes + space_class)];
      if (p > best) {
        best = p;
        at = t;
      }
    }
    if (at >= 0 && best >= kSpaceEvidence) out.push_back({U' ', best, at, at + 1});
  }
  runs = std::move(out);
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
  // Best path.
  std::vector<std::int64_t> best(static_cast<std::size_t>(t_count));
  std::vector<float> best_p(static_cast<std::size_t>(t_count));
  for (std::int64_t t = 0; t < t_count; ++t) {
    const auto step = best_class(values.data() + t * k, k);
    if (!step) return std::unexpected(OcrError::inference("invalid CTC probability"));
    best[static_cast<std::size_t>(t)] = step->first;
    best_p[static_cast<std::size_t>(t)] = step->second;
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
  restore_word_gaps(runs, values, k, alphabet);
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
