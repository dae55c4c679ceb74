#include "lookup/line_break.hpp"

#include <gm-ocr/text.hpp>
#include <gm-term-selection/term_options.hpp>

#include <algorithm>
#include <cmath>

namespace glimmary::lookup::line_break {
namespace {

using gm_ocr::detect::DetectedBox;
using gm_ocr::recognize::RecognizedLine;

// A line box that starts (ends) within this share of its height of the crop's edge is taken as
// cut by it: a detected box reaches about that far beyond its first (last) letter.
constexpr double kCutShare = 0.5;
// The strip reaches this many line heights into the crop, so the line it follows meets its end.
constexpr double kOverlapLines = 2.0;
// Boxes of one line further apart than this many line heights are different texts (the next
// window, another column).
constexpr double kGapLines = 1.0;
// The boxes of one line share their middle to within this share of its height.
constexpr double kMiddleShare = 0.25;
// The line end that is recognised: enough for the longest words, far less than a whole line.
constexpr double kEndLines = 16.0;
// Above and below the line's box: the detector reads a strip of one line poorly (it splits
// the line and misses parts of it), a strip with its neighbours round it as well as a crop.
constexpr double kMarginLines = 1.0;

struct Edges {
  double left, top, right, bottom;
  double height() const { return bottom - top; }
};

Edges edges(const RecognizedLine& line) {
  return {line.quad[0].x, line.quad[0].y, line.quad[1].x, line.quad[2].y};
}

Edges edges(const DetectedBox& box) {
  return {box.left(), box.top(), box.right(), box.bottom()};
}

bool overlaps_across(const Edges& a, const Edges& b) {
  return a.left < b.right && b.left < a.right;
}

// The nearest line below (Next) or above (Previous) the word's line that shares its columns, in
// the band where a continued line can lie (as the line-continuation test measures it).
std::optional<Edges> neighbour(std::span<const RecognizedLine> lines, std::size_t own,
                               const gm_screen_text::CropRect& word, Side side) {
  const Edges mine = edges(lines[own]);
  std::optional<Edges> best;
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (j == own || lines[j].vertical) continue;
    const Edges other = edges(lines[j]);
    if (!overlaps_across(mine, other)) continue;
    const bool in_band = side == Side::Next ? other.top > word.y + 0.5 * word.height &&
                                                  other.top < word.y + 2.5 * word.height
                                            : word.y > other.top + 0.5 * other.height() &&
                                                  word.y < other.top + 2.5 * other.height();
    if (!in_band) continue;
    const bool nearer =
        !best || (side == Side::Next ? other.top < best->top : other.top > best->top);
    if (nearer) best = other;
  }
  return best;
}

std::uint32_t clamp_to(double value, std::uint32_t limit) {
  if (!(value > 0.0)) return 0;
  return static_cast<std::uint32_t>(std::min(std::floor(value), static_cast<double>(limit)));
}

// The rows of a neighbouring line (crop pixels) on the monitor, with a margin.
std::optional<std::pair<std::uint32_t, std::uint32_t>> rows(const Edges& line, Area crop,
                                                            std::uint32_t monitor_height) {
  const double margin = kMarginLines * line.height();
  const auto top = clamp_to(crop.y + line.top - margin, monitor_height);
  const auto bottom = clamp_to(std::ceil(crop.y + line.bottom + margin), monitor_height);
  if (bottom <= top) return std::nullopt;
  return std::pair{top, bottom - top};
}

}  // namespace

Plan plan(const std::vector<gm_screen_text::ObservedWord>& words, std::size_t cursor,
          std::span<const RecognizedLine> lines, Area crop, std::uint32_t monitor_width,
          std::uint32_t monitor_height) {
  Plan result;
  if (cursor >= words.size()) return result;
  const auto& word = words[cursor];
  if (word.vertical || word.line >= lines.size()) return result;
  const Edges own = edges(lines[word.line]);
  const double height = word.bounds.height;
  const double crop_width = crop.width;

  const bool starts_line = cursor == 0 || words[cursor - 1].line != word.line;
  const bool ends_line = cursor + 1 == words.size() || words[cursor + 1].line != word.line;
  const bool lower = gm_term_selection::term_options::starts_lower(word.text);
  // A line of one lower-case word without a hyphen read is looked at as a line's start.
  if (ends_line && (word.hyphen_after || !(starts_line && lower))) {
    // A hyphen at the crop's right edge may be followed by more of the line beyond it.
    if (own.right > crop_width - kCutShare * height) return result;
    auto next = neighbour(lines, word.line, word.bounds, Side::Next);
    if (next && next->left >= kCutShare * next->height()) return result;
    const bool in_crop = next.has_value();
    if (!next) {
      // A short last line lies wholly beside the crop: one line pitch on from the pointer's.
      const auto above = neighbour(lines, word.line, word.bounds, Side::Previous);
      if (!above) return result;
      const double pitch = own.top - above->top;
      next = Edges{own.left, own.top + pitch, own.right, own.bottom + pitch};
    }
    result.marks.next_line_cut = in_crop;
    if (crop.x == 0) return result;  // the monitor's edge cuts the line, not the crop
    // The strip runs on into the crop past the end of the next line's first word there, which
    // the crop cuts: a strip that stopped inside it would read only the word's start.
    double first_word_end = 0.0;
    for (const auto& other : words) {
      if (other.line < lines.size() && edges(lines[other.line]).top == next->top &&
          edges(lines[other.line]).left == next->left) {
        first_word_end = other.bounds.x + other.bounds.width + height;
        break;
      }
    }
    const double reach =
        in_crop
            ? std::clamp(std::min(next->right, std::max(kOverlapLines * height, first_word_end)),
                         1.0, crop_width)
            : 1.0;
    const auto right = clamp_to(crop.x + reach, monitor_width);
    const auto left = right > gm_ocr::detect::kMaxSide ? right - gm_ocr::detect::kMaxSide : 0;
    const auto band = rows(*next, crop, monitor_height);
    if (!band || right <= left) return result;
    result.strip = Strip{Side::Next, {left, band->first, right - left, band->second}, in_crop};
    if (!word.hyphen_after) {
      result.recheck =
          DetectedBox::from_edges(static_cast<float>(word.bounds.x), static_cast<float>(own.top),
                                  static_cast<float>(std::min(crop_width, own.right + height)),
                                  static_cast<float>(own.bottom), 1.0f);
    }
    return result;
  }

  if (!starts_line || own.left < kCutShare * height || !lower) {
    return result;
  }
  const auto previous = neighbour(lines, word.line, word.bounds, Side::Previous);
  if (!previous || previous->right <= crop_width - kCutShare * previous->height()) return result;
  result.marks.previous_line_cut = true;
  if (crop.x + crop.width >= monitor_width) return result;
  const double from = std::clamp(std::max(previous->left, crop_width - kOverlapLines * height), 0.0,
                                 crop_width - 1.0);
  const auto left = clamp_to(crop.x + from, monitor_width);
  const auto right =
      std::min<std::uint64_t>(std::uint64_t{left} + gm_ocr::detect::kMaxSide, monitor_width);
  const auto band = rows(*previous, crop, monitor_height);
  if (!band || right <= left) return result;
  result.strip = Strip{Side::Previous,
                       {left, band->first, static_cast<std::uint32_t>(right - left), band->second}};
  return result;
}

std::optional<DetectedBox> line_end_box(std::span<const DetectedBox> boxes, const Strip& strip,
                                        std::uint32_t monitor_width) {
  const double width = strip.area.width;
  const double middle = strip.area.height / 2.0;
  // Only boxes of the strip's own line, across its middle; its neighbours lie above and below.
  std::vector<Edges> own;
  for (const auto& box : boxes) {
    const Edges e = edges(box);
    if (e.height() > 0 && std::abs((e.top + e.bottom) / 2 - middle) <= kMiddleShare * e.height()) {
      own.push_back(e);
    }
  }
  const bool next = strip.side == Side::Next;
  // The box that meets the strip's crop side, then each box that continues it away from there.
  std::optional<Edges> current;
  for (const auto& e : own) {
    const double reach = kOverlapLines * e.height();
    // A line beside the crop: the box nearest the crop is where it ends (starts).
    const bool meets = !strip.line_in_crop || (next ? e.right >= width - reach : e.left <= reach);
    if (!meets) continue;
    if (!current || (next ? e.right > current->right : e.left < current->left)) current = e;
  }
  if (!current) return std::nullopt;
  for (bool moved = true; moved;) {
    moved = false;
    const double gap = kGapLines * current->height();
    std::optional<Edges> further;
    for (const auto& e : own) {
      const bool beyond = next ? e.left < current->left && e.right >= current->left - gap
                               : e.right > current->right && e.left <= current->right + gap;
      if (beyond && (!further || (next ? e.left < further->left : e.right > further->right))) {
        further = e;
      }
    }
    if (further) {
      current = further;
      moved = true;
    }
  }
  const double span = kEndLines * current->height();
  // A line's outermost mark (a hyphen at its end) is dropped by the recogniser when it touches
  // the edge of what it reads: the end is read with a line height of room beyond it.
  const double room = current->height();
  if (next) {
    if (current->left <= 1.0 && strip.area.x > 0) return std::nullopt;
    return DetectedBox::from_edges(
        static_cast<float>(std::max(0.0, current->left - room)), static_cast<float>(current->top),
        static_cast<float>(std::min(current->right, current->left + span)),
        static_cast<float>(current->bottom), 1.0f);
  }
  if (current->right >= width - 1.0 && strip.area.x + strip.area.width < monitor_width) {
    return std::nullopt;
  }
  return DetectedBox::from_edges(static_cast<float>(std::max(current->left, current->right - span)),
                                 static_cast<float>(current->top),
                                 static_cast<float>(std::min(width, current->right + room)),
                                 static_cast<float>(current->bottom), 1.0f);
}

std::optional<std::string> half_of(const RecognizedLine& line, Side side, std::uint32_t strip_width,
                                   std::uint32_t strip_height) {
  std::vector<gm_screen_text::ObservedWord> words;
  if (!gm_ocr::text::observed_words(line, 0, strip_width, strip_height, words) || words.empty()) {
    return std::nullopt;
  }
  if (side == Side::Next) {
    if (!gm_term_selection::term_options::starts_lower(words.front().text)) return std::nullopt;
    return words.front().text;
  }
  if (!words.back().hyphen_after) return std::nullopt;
  return words.back().text;
}

}  // namespace glimmary::lookup::line_break
