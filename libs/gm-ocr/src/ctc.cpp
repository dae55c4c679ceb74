#include <fmt/format.h>
#include <gm-ocr/recognize.hpp>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "geometry.hpp"

namespace gm_ocr::ctc {
namespace {

bool valid_probability(float p) {
  return std::isfinite(p) && p >= 0.0f && p <= 1.0f;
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
