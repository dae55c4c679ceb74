#include "gm-ocr-layout/layout.hpp"

#include <gm-term-selection/ocr.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

namespace gm_ocr_layout {
namespace {

using gm_screen_text::ObservedWord;
namespace text = gm_screen_text::text;

constexpr double kMaxIndent = 160.0;
constexpr double kMaxBlankLines = 3.0;

struct LayoutSegment {
  double x, y, width, height;
  std::string_view text;
  bool vertical;  // of its word
  bool marked;
  bool attached;
};

struct Item {
  double along, across, length, thickness;
  std::string_view text;
  std::size_t order;
  bool marked;
  bool attached;

  double centre() const { return across + 0.5 * thickness; }
};

struct LayoutLine {
  std::vector<Item> items;
  double centre = 0;
  double height = 0;
};

// Orders two floats, an unordered pair counting as equal; 0 when equal.
int compare(double a, double b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

void segments_of(const ObservedWord& word, std::size_t i, const TermWordSpan& term,
                 std::vector<LayoutSegment>& out) {
  const std::uint64_t n = text::scalar_count(word.text);
  const bool in_term = term.first_token <= i && i <= term.last_token;
  std::uint64_t a = 0, b = n;
  if (in_term) {
    if (i == term.first_token) a = std::min<std::uint64_t>(term.skip_start, n);
    if (i == term.last_token) b = std::max(term.skip_end > n ? 0 : n - term.skip_end, a);
  }
  const auto add = [&](std::uint64_t first, std::uint64_t last, bool marked) {
    if (first >= last) return;
    const auto slice = gm_term_selection::ocr::word_span(word.text, first, last);
    const auto& box = word.bounds;
    if (first == 0 && last == n) {
      out.push_back(
          {box.x, box.y, box.width, box.height, slice, word.vertical, marked, word.joined});
      return;
    }
    // A piece of a word gets its share of the box along the word's own axis.
    const double unit = (word.vertical ? box.height : box.width) /
                        static_cast<double>(std::max<std::uint64_t>(n, 1));
    const double offset = static_cast<double>(first) * unit;
    const double extent = static_cast<double>(last - first) * unit;
    LayoutSegment segment{box.x, box.y,         box.width, box.height,
                          slice, word.vertical, marked,    first > 0 || word.joined};
    if (word.vertical) {
      segment.y += offset;
      segment.height = extent;
    } else {
      segment.x += offset;
      segment.width = extent;
    }
    out.push_back(segment);
  };
  add(0, a, false);
  add(a, b, in_term);
  add(b, n, false);
}

std::vector<LayoutLine> group_lines(std::vector<Item> items) {
  std::stable_sort(items.begin(), items.end(), [](const Item& l, const Item& r) {
    if (int c = compare(l.centre(), r.centre())) return c < 0;
    if (int c = compare(l.along, r.along)) return c < 0;
    return l.order < r.order;
  });
  std::vector<LayoutLine> lines;
  for (const Item& item : items) {
    const double c = item.centre();
    if (!lines.empty()) {
      LayoutLine& last = lines.back();
      const double h = std::max(last.height, item.thickness);
      const double tolerance = std::max(0.75 * h, 8.0);
      if (std::abs(c - last.centre) <= tolerance) {
        const auto k = static_cast<double>(last.items.size());
        last.centre = (last.centre * k + c) / (k + 1);
        last.height = h;
        last.items.push_back(item);
        continue;
      }
    }
    lines.push_back({{item}, c, item.thickness});
  }
  for (LayoutLine& line : lines) {
    std::stable_sort(line.items.begin(), line.items.end(), [](const Item& l, const Item& r) {
      if (int c = compare(l.along, r.along)) return c < 0;
      return l.order < r.order;
    });
  }
  return lines;
}

// The median width per character of the window's items (the upper middle for an even count).
std::optional<double> character_width(std::span<const LayoutLine> window) {
  std::vector<double> samples;
  for (const auto& line : window) {
    for (const auto& item : line.items) {
      const auto n = text::scalar_count(item.text);
      if (n == 0) continue;
      const double sample = item.length / static_cast<double>(n);
      if (std::isfinite(sample) && sample > 0) samples.push_back(sample);
    }
  }
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

std::string render_line(const LayoutLine& line, double left, double width) {
  std::string out;
  std::size_t col = 0;
  const auto& items = line.items;
  for (std::size_t j = 0; j < items.size();) {
    const Item& item = items[j];
    if (j == 0 || !item.attached) {
      const double t = (item.along - left) / width;
      std::optional<std::size_t> target;
      if (std::isfinite(t) && t > 0) {
        target = static_cast<std::size_t>(std::min(std::round(t), kMaxIndent));
      }
      if (out.empty()) {
        col = target.value_or(0);
        out.append(col, ' ');
      } else {
        const std::size_t spaces = target && *target > col ? *target - col : 1;
        out.append(spaces, ' ');
        col += spaces;
      }
    }
    if (!item.marked) {
      out += item.text;
      col += text::scalar_count(item.text);
      ++j;
      continue;
    }
    // A run of marked items is one bracketed group; only its first item was spaced.
    std::string joined;
    std::size_t k = j;
    for (; k < items.size() && items[k].marked; ++k) {
      if (k > j && !items[k].attached) joined += ' ';
      joined += items[k].text;
    }
    out += "[[";
    out += joined;
    out += "]]";
    col += text::scalar_count(joined);
    j = k;
  }
  return out;
}

double bottom_of(const LayoutLine& line) {
  double bottom = -INFINITY;
  for (const auto& item : line.items) bottom = std::max(bottom, item.across + item.thickness);
  return bottom;
}

double top_of(const LayoutLine& line) {
  double top = INFINITY;
  for (const auto& item : line.items) top = std::min(top, item.across);
  return top;
}

}  // namespace

std::optional<std::string> TextLayout::build(std::span<const ObservedWord> words,
                                             const TermWordSpan& term) {
  if (term.first_token >= words.size()) return std::nullopt;
  const bool vertical = words[term.first_token].vertical;

  std::vector<LayoutSegment> segments;
  for (std::size_t i = 0; i < words.size(); ++i) segments_of(words[i], i, term, segments);

  std::vector<Item> items;
  for (const auto& s : segments) {
    const auto trimmed = text::trim_white_space(s.text);
    if (trimmed.empty() || s.vertical != vertical) continue;
    Item item{s.x, s.y, s.width, s.height, trimmed, items.size(), s.marked, s.attached};
    if (vertical) {
      // Columns further right come first; characters run downwards.
      item.along = s.y;
      item.across = -(s.x + s.width);
      item.length = s.height;
      item.thickness = s.width;
    }
    items.push_back(item);
  }
  if (items.empty()) return std::nullopt;

  const auto lines = group_lines(std::move(items));
  std::size_t first = 0, last = lines.size() - 1;
  const auto term_line = std::find_if(lines.begin(), lines.end(), [](const LayoutLine& line) {
    return std::any_of(line.items.begin(), line.items.end(),
                       [](const Item& item) { return item.marked; });
  });
  if (term_line != lines.end()) {
    const auto k = static_cast<std::size_t>(term_line - lines.begin());
    first = k == 0 ? 0 : k - 1;
    last = std::min(k + 1, lines.size() - 1);
  }
  const std::span<const LayoutLine> window(lines.data() + first, last - first + 1);

  const auto width = character_width(window);
  if (!width) return std::nullopt;
  double left = INFINITY;
  for (const auto& line : window) {
    for (const auto& item : line.items) left = std::min(left, item.along);
  }

  std::vector<std::string> output;
  for (std::size_t r = 0; r < window.size(); ++r) {
    const LayoutLine& line = window[r];
    if (r >= 1) {
      const LayoutLine& previous = window[r - 1];
      const double gap = std::max(top_of(line) - bottom_of(previous), 0.0);
      const double q = gap / std::max({previous.height, line.height, 1.0});
      if (q != 0 && std::isfinite(q)) {
        const auto blank = static_cast<std::size_t>(std::min(std::round(q), kMaxBlankLines));
        output.insert(output.end(), blank, std::string());
      }
    }
    auto rendered = render_line(line, left, *width);
    if (!rendered.empty()) output.push_back(std::move(rendered));
  }
  if (output.empty()) return std::nullopt;

  std::string result;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (i > 0) result += '\n';
    result += output[i];
  }
  return result;
}

}  // namespace gm_ocr_layout
