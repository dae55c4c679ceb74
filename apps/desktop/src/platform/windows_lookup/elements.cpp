#include "platform/windows_lookup/elements.hpp"

#include <algorithm>

namespace glimmary::platform::windows_lookup::elements {

RunFont run_font(RunStyle style) {
  switch (style) {
    case RunStyle::Headword:
      return {20, 600, false, false};
    case RunStyle::Translation:
      return {22, 600, false, false};
    case RunStyle::Gloss:
      return {15, 400, false, false};
    case RunStyle::Label:
      return {12, 600, false, true};
    case RunStyle::Body:
      return {14, 400, false, false};
    case RunStyle::Example:
      return {13, 400, true, true};
    case RunStyle::Secondary:
      return {12, 400, false, true};
    case RunStyle::Caption:
      return {11, 400, false, true};
  }
  return {};
}

void append_line(std::vector<TextRun>& runs, TextRun piece) {
  if (!runs.empty()) runs.push_back({"\n", RunStyle::Body});
  runs.push_back(std::move(piece));
}

std::string plain_text(const std::vector<TextRun>& runs) {
  std::string out;
  for (const auto& run : runs) out += run.text;
  return out;
}

Handle make(Kind kind, std::string name) {
  auto e = std::make_shared<Element>();
  e->kind = kind;
  e->name = std::move(name);
  return e;
}

namespace {

void shift(Element& e, double dy) {
  e.frame.y += dy;
  for (auto& child : e.children) shift(*child, dy);
}

// Places `e` with its margin box at (x, y) within `available` width; returns the margin box's
// height (0 when collapsed).
double arrange(Element& e, double x, double y, double available, const Measure& measure) {
  if (!e.visible) {
    e.frame = {x, y, 0, 0};
    return 0;
  }
  const double inner = std::max(0.0, available - e.margin.left - e.margin.right);
  double width = e.width ? std::min(*e.width, inner) : inner;
  double height = 0;
  const double left = x + e.margin.left;
  const double top = y + e.margin.top;
  switch (e.kind) {
    case Kind::Text: {
      const TextSize size = measure(e.runs, width, e.centred_text);
      if (e.align != Align::Stretch && !e.width) width = std::min(width, size.width);
      height = size.height;
      break;
    }
    case Kind::Button: {
      const double pad_x = e.padding.left + e.padding.right;
      const double pad_y = e.padding.top + e.padding.bottom;
      const TextSize size = measure(e.runs, std::max(0.0, width - pad_x), false);
      if (e.align != Align::Stretch && !e.width) width = std::min(width, size.width + pad_x);
      height = size.height + pad_y;
      break;
    }
    case Kind::Spinner:
    case Kind::Bar:
    case Kind::Divider:
      height = 0;
      break;
    case Kind::Stack: {
      double cursor = 0;
      bool first = true;
      for (auto& child : e.children) {
        if (!child->visible) {
          arrange(*child, left, top + cursor, width, measure);
          continue;
        }
        if (!first) cursor += e.spacing;
        first = false;
        cursor += arrange(*child, left, top + cursor, width, measure);
      }
      height = cursor;
      break;
    }
    case Kind::Grid: {
      for (auto& child : e.children) {
        height = std::max(height, arrange(*child, left, top, width, measure));
      }
      break;
    }
  }
  if (e.height) height = *e.height;
  height = std::max(height, e.min_height);
  double offset = 0;
  if (e.align == Align::Center) offset = (inner - width) / 2;
  if (offset != 0) {
    // Children were placed from the left edge: move the whole subtree across.
    const auto move_x = [&](auto&& self, Element& node) -> void {
      node.frame.x += offset;
      for (auto& child : node.children) self(self, *child);
    };
    for (auto& child : e.children) move_x(move_x, *child);
  }
  e.frame = {left + offset, top, width, height};
  return height + e.margin.top + e.margin.bottom;
}

}  // namespace

double layout(Element& root, double width, double min_height, const Measure& measure) {
  const double desired = arrange(root, 0, 0, width, measure);
  const double final_height = std::max(desired, min_height);
  // Grids stretch to the final height; their vertically centred children centre in it.
  const auto centre = [&](auto&& self, Element& e, double available) -> void {
    if (e.kind == Kind::Grid) {
      const double grid_height = std::max(e.frame.height, available);
      for (auto& child : e.children) {
        if (!child->visible) continue;
        if (child->centre_vertically) {
          const double outer = child->frame.height + child->margin.top + child->margin.bottom;
          shift(*child, std::max(0.0, (grid_height - outer) / 2));
        }
        self(self, *child, grid_height);
      }
      return;
    }
    for (auto& child : e.children) self(self, *child, 0);
  };
  centre(centre, root, final_height);
  return desired;
}

void visit(const Element& root, const std::function<void(const Element&)>& f) {
  if (!root.visible) return;
  f(root);
  for (const auto& child : root.children) visit(*child, f);
}

const Element* find(const Element& root, std::string_view name) {
  if (root.name == name) return &root;
  for (const auto& child : root.children) {
    if (const Element* found = find(*child, name)) return found;
  }
  return nullptr;
}

const Element* button_at(const Element& root, double x, double y) {
  const Element* hit = nullptr;
  visit(root, [&](const Element& e) {
    if (e.kind == Kind::Button && e.action && e.frame.contains(x, y)) hit = &e;
  });
  return hit;
}

bool set_runs(Element& text, std::vector<TextRun> runs) {
  if (text.runs == runs) return false;
  text.runs = std::move(runs);
  text.selection_start = text.selection_end = 0;
  return true;
}

bool has_selection(const Element& text) {
  return text.selection_end > text.selection_start;
}

std::string selected_text(const Element& text) {
  if (!has_selection(text)) return {};
  const std::string all = plain_text(text.runs);
  const std::size_t end = std::min(text.selection_end, all.size());
  const std::size_t start = std::min(text.selection_start, end);
  return all.substr(start, end - start);
}

bool track_selection(Element& text, std::size_t start, std::size_t end, std::uint64_t& counter) {
  if (start > end) std::swap(start, end);
  if (start == end) {
    if (!has_selection(text)) return false;
    text.selection_start = text.selection_end = 0;
    return true;
  }
  if (has_selection(text) && text.selection_start == start && text.selection_end == end) {
    return false;
  }
  text.selection_start = start;
  text.selection_end = end;
  text.selection_seq = ++counter;
  return true;
}

Handle text_at(const Handle& root, double x, double y) {
  Handle hit;
  const auto walk = [&](auto&& self, const Handle& e) -> void {
    if (!e->visible) return;
    if (e->kind == Kind::Text && e->selectable && e->frame.contains(x, y)) hit = e;
    for (const auto& child : e->children) self(self, child);
  };
  walk(walk, root);
  return hit;
}

void sync_children(Element& panel, const std::vector<Handle>& wanted) {
  auto& children = panel.children;
  for (std::size_t i = children.size(); i-- > 0;) {
    if (std::find(wanted.begin(), wanted.end(), children[i]) == wanted.end()) {
      children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (i < children.size() && children[i] == wanted[i]) continue;
    const auto at = std::find(children.begin(), children.end(), wanted[i]);
    if (at != children.end()) children.erase(at);
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(std::min(i, children.size())),
                    wanted[i]);
  }
  while (children.size() > wanted.size()) children.pop_back();
}

}  // namespace glimmary::platform::windows_lookup::elements
