#pragma once

// The popup's own small retained element tree: stack panels with spacing and margins, grids that
// overlay their children, text blocks made of styled runs, buttons, dividers, placeholder bars
// and the spinner. Elements are shared handles, so a panel's children can be moved between
// updates without being recreated. Layout is pure: text is measured through a callback (pango on
// the native thread, fixed numbers in tests).

#include "platform/windows_lookup/inbox.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glimmary::platform::windows_lookup::elements {

enum class RunStyle : std::uint8_t {
  Headword = 0,
  Translation = 1,
  Gloss = 2,
  Label = 3,
  Body = 4,
  Example = 5,
  Secondary = 6,
  Caption = 7,
};

// How a run is set: size in logical pixels, weight (400 regular, 600 semibold), italic, and
// whether it takes the secondary text colour instead of the block's own.
struct RunFont {
  double size = 14;
  int weight = 400;
  bool italic = false;
  bool secondary = false;
  friend bool operator==(const RunFont&, const RunFont&) = default;
};
RunFont run_font(RunStyle style);

struct TextRun {
  std::string text;
  RunStyle style = RunStyle::Body;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

// Appends a piece on a new line: a line feed in Body first when the list is not empty.
void append_line(std::vector<TextRun>& runs, TextRun piece);
// The whole text of a list of runs.
std::string plain_text(const std::vector<TextRun>& runs);

struct Thickness {
  double left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Thickness&, const Thickness&) = default;
};

enum class Kind : std::uint8_t { Stack, Grid, Text, Button, Divider, Bar, Spinner };
enum class Align : std::uint8_t { Stretch, Left, Center };

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(double px, double py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Element;
using Handle = std::shared_ptr<Element>;

struct Element {
  Kind kind = Kind::Stack;
  std::string name;
  double spacing = 0;  // between visible children of a stack
  Thickness margin;
  Thickness padding;  // buttons
  double min_height = 0;
  std::optional<double> width, height;
  Align align = Align::Stretch;
  bool centre_vertically = false;  // inside a grid taller than the element
  bool visible = true;
  // Text blocks and buttons.
  std::vector<TextRun> runs;
  bool centred_text = false;
  bool selectable = false;
  double corner_radius = 0;
  std::optional<LookupOverlayAction> action;
  // Selectable text blocks: the selected byte range of plain_text(runs) (empty when start equals
  // end), and the sequence number of the block's latest selection change, 0 before the first.
  std::size_t selection_start = 0, selection_end = 0;
  std::uint64_t selection_seq = 0;
  std::vector<Handle> children;
  // Written by layout: the border box in content coordinates.
  Rect frame;
};

Handle make(Kind kind, std::string name);

// The width and height of text laid out with wrapping at `max_width`.
struct TextSize {
  double width = 0;
  double height = 0;
};
using Measure =
    std::function<TextSize(const std::vector<TextRun>& runs, double max_width, bool centred)>;

// Lays `root` out at (0, 0) with the given width; the root is stretched to at least
// `min_height` so that vertically centred children of a grid centre in the viewport. Returns the
// root's desired height (without the stretch).
double layout(Element& root, double width, double min_height, const Measure& measure);

// Depth-first, visible elements only, parents before children.
void visit(const Element& root, const std::function<void(const Element&)>& f);
const Element* find(const Element& root, std::string_view name);
// The topmost visible button under a point.
const Element* button_at(const Element& root, double x, double y);

// Writes a text block's runs unless they equal the current ones; a rewrite drops the selection.
// Returns whether anything changed.
bool set_runs(Element& text, std::vector<TextRun> runs);

bool has_selection(const Element& text);
std::string selected_text(const Element& text);
// A selection change of a text block: an unchanged range changes nothing; a new non-empty range
// takes the next number of the content's shared counter; clearing takes none. Returns whether
// the popup must be drawn again.
bool track_selection(Element& text, std::size_t start, std::size_t end, std::uint64_t& counter);

// The topmost visible selectable text block under a point.
Handle text_at(const Handle& root, double x, double y);

// Makes `panel`'s children exactly `wanted`, in order, moving the ones already there instead of
// recreating them (identity is the handle).
void sync_children(Element& panel, const std::vector<Handle>& wanted);

}  // namespace glimmary::platform::windows_lookup::elements
