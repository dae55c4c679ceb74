#pragma once

// The shared element builders of the main window's pages: the page skeleton (content columns,
// headers, sections, cards, boxes, captions, the id slug) and the row and control helpers (info,
// value and settings rows, keycaps, the progress bar, the empty state). Each builds a new widget
// tree from its arguments and the current theme and keeps nothing.
//
// Lengths are given in px at the 14 px root text size and scaled with the theme's text size.

#include "settings/record.hpp"

#include <QColor>
#include <QFrame>
#include <QLabel>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QBoxLayout;
class QPushButton;

namespace glimmary::ui {

// A built element: a widget without a parent until the caller places it.
using Element = std::unique_ptr<QWidget>;

// ---- Theme and lengths ----

// The colour of a key of the active theme (`foreground` when the theme lacks it).
QColor theme_color(std::string_view key);
// The colour of a key, or that of `fallback_key` when the theme lacks it.
QColor theme_color(std::string_view key, std::string_view fallback_key);
// The theme's `radius` and `radius.lg` in px.
double theme_radius();
double theme_radius_lg();
// A length of `px` at the 14 px root size, in device-independent pixels at the theme's size.
int len(double px);
// The same for a length given in rem.
int rem(double rem);
QString qstr(std::string_view text);

// ---- Boxes and texts ----

enum BorderSide : std::uint8_t { kTop = 1, kRight = 2, kBottom = 4, kLeft = 8, kAllSides = 15 };

// A flex container: a box layout with gap and padding, and its own fill, border and corner
// radius, painted by itself so that no style sheet reaches its children.
class Box : public QFrame {
 public:
  Box(Qt::Orientation orientation, std::string_view id = {}, std::string_view label = {});

  QBoxLayout& box_layout() const { return *layout_; }
  Box& gap(int px);
  Box& padding(int left, int top, int right, int bottom);
  Box& padding(int all) { return padding(all, all, all, all); }
  Box& background(const QColor& color);
  Box& border(const QColor& color, std::uint8_t sides = kAllSides);
  Box& radius(double px);
  Box& align(Qt::Alignment alignment);
  // Adds a child (taking it over), with a stretch factor and an alignment inside the box.
  QWidget* add(Element child, int stretch = 0, Qt::Alignment alignment = {});
  void add_stretch(int stretch = 1);

  const QColor& fill() const { return background_; }
  const QColor& border_color() const { return border_; }
  std::uint8_t border_sides() const { return sides_; }
  double corner_radius() const { return radius_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QBoxLayout* layout_;
  QColor background_;
  QColor border_;
  std::uint8_t sides_ = 0;
  double radius_ = 0;
};

// A box that acts on a pointer click, and on Enter or Space while it has the keyboard focus.
class ClickableBox : public Box {
 public:
  ClickableBox(Qt::Orientation orientation, std::string_view id, std::string_view label,
               std::function<void()> on_click);
  void click() const {
    if (on_click_) on_click_();
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<void()> on_click_;
};

std::unique_ptr<Box> row(std::string_view id = {}, std::string_view label = {});
std::unique_ptr<Box> column(std::string_view id = {}, std::string_view label = {});

struct TextStyle {
  double size_px = 14;
  int weight = 400;
  double line_height = 1.2;
  QColor color = theme_color("foreground");
  int max_lines = 0;   // 0: wraps freely
  bool elide = false;  // one line ending in "…" when too long
  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
  std::string font_family = {};  // empty: inherited
};

// A label of plain text (never rich text), drawn in its style; an elided label keeps its whole
// text and shortens only what it paints.
class TextLabel : public QLabel {
 public:
  TextLabel(std::string_view text, const TextStyle& style);
  const TextStyle& style() const { return style_; }
  // The text as painted at the current width ("…" at the end when cut).
  QString shown_text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TextStyle style_;
};

std::unique_ptr<TextLabel> text(std::string_view text, const TextStyle& style = {},
                                std::string_view id = {}, std::string_view label = {});
// The muted foreground, the usual colour of details.
TextStyle muted(TextStyle style = {});

// A kit button: visible label, element id, accessible name (the label when empty) and an
// optional icon (an embedded SVG path) in the button's text colour. Variants: "" (secondary),
// "primary", "outline", "ghost", "danger".
std::unique_ptr<QPushButton> button(std::string_view id, std::string_view label,
                                    std::string_view name = {}, std::string_view icon = {},
                                    std::string_view variant = {});
// A kit icon button: the icon alone, square, with the name as tooltip and accessible name.
std::unique_ptr<QPushButton> icon_button(std::string_view id, std::string_view name,
                                         std::string_view icon, int size_px);

// ---- Page structure ----

std::unique_ptr<Box> content_column(std::string_view id, std::string_view label,
                                    float max_width_px);
// `content` across the width of its parent up to its own maximum width, centred beyond it;
// with a vertical alignment it keeps its own height there.
Element centered(Element content, Qt::Alignment vertical = {});
std::unique_ptr<Box> header_text(std::string_view title, std::string_view subtitle);
std::unique_ptr<Box> page_header(std::string_view id, std::string_view title,
                                 std::string_view subtitle, Element actions);
std::unique_ptr<Box> section_header(std::string_view id, std::string_view title,
                                    std::string_view subtitle, float max_width_px);
std::unique_ptr<Box> section(std::string_view id, std::string_view title);
std::unique_ptr<Box> card(std::string_view id, std::string_view label);
std::unique_ptr<Box> bordered_box();
Element caption_label(std::string_view text);
// One output character per input character: ASCII letters lower-cased, ASCII digits kept, every
// other character "-".
std::string id_slug(std::string_view text);

// ---- Rows and controls ----

// ASCII letters lower-cased and each space replaced by "-"; everything else kept.
std::string row_slug(std::string_view text);

std::unique_ptr<Box> info_row(std::string_view prefix, std::string_view label,
                              std::string_view value);
std::unique_ptr<Box> value_row(std::string_view id, std::string_view title, std::string_view value,
                               std::string_view detail, bool top_border);
std::unique_ptr<Box> settings_row(std::string_view id, std::string_view title, std::string detail,
                                  bool top_border, Element control);
std::unique_ptr<Box> keycap(std::string_view prefix, std::string shown, std::string name);
std::unique_ptr<Box> shortcut_keycaps(std::string_view prefix,
                                      const settings::LookupHotkey& hotkey);

// A track with a fill of `fraction` of its width.
class ProgressBar : public QWidget {
 public:
  explicit ProgressBar(float fraction);
  float fraction() const { return fraction_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  float fraction_;
  QColor track_;
  QColor fill_;
};
std::unique_ptr<ProgressBar> progress_bar(float fraction);

std::unique_ptr<Box> empty_state(std::string_view id, std::string_view label, Element icon,
                                 std::string_view title, std::string_view detail);

}  // namespace glimmary::ui
